// The "core" methods that bring torrents in and take them out: adds from
// torrent files, URLs and magnets, metadata prefetches, removals and
// torrent creation.
//
// Torrent files travel as Base64 text. The name a client gives a torrent
// file is kept only as a clean base name: it names the copy in
// torrentfiles_location, and nothing else. A URL may carry a tracker's
// passkey in its query, so it is logged without it.
//
// A call that adds or removes torrents answers only once torrents.state
// says so (or could not be written, which is logged): a daemon killed after
// the answer brings back what the client was told.
//
// Work that waits (an engine add, a state save, a download, the next loop
// turn, hashing on a worker) is a coroutine that keeps the caller's
// context with it and goes on on the loop thread. It awaits only named
// results: GCC 12 may destroy a temporary of an awaited expression twice.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/remote_file_progress.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_destinations.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/files/new_file.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/files/temp_folder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/http_downloader.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/torrent/metafile.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.core.core");

Pending<Value> answer_id(Pending<std::string> id)
{
    return id.then([](const std::string& torrent_id) { return Value(torrent_id); });
}

// Every failure, also of the argument checks, as a failed result. The RPC
// server logs the exceptions a method throws together with its arguments,
// and these arguments are torrent files and URLs, which often hold a
// tracker's passkey.
template <typename F>
MethodFunction answering_failures(F method)
{
    return [method = std::move(method)](const CallContext& caller, const BoundArgs& args) -> Pending<Value> {
        try {
            return method(caller, args);
        } catch (...) {
            return make_failed<Value>(Failure::current());
        }
    };
}

// Resumes on the loop's next turn.
Pending<void> next_turn()
{
    Pending<void> turn;
    Loop::current().call_soon([turn]() mutable { turn.resolve(); });
    return turn;
}

// ---- Arguments ----

// None stands for no options.
Map options_argument(const Value& value)
{
    return value.is_none() ? Map{} : map_argument(value, "options");
}

// Older clients send flags as whole numbers.
bool flag_argument(const Value& value, std::string_view name)
{
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int() != 0;
    throw TypeError(fmt::format("{} must be true or false, not {}", name, value.repr()));
}

std::string optional_text_argument(const Value& value, std::string_view name)
{
    return value.is_none() ? std::string() : text_argument(value, name);
}

Duration seconds_argument(const Value& value, std::string_view name)
{
    if ((!value.is_int() && !value.is_float()) || !std::isfinite(value.as_float()) || value.as_float() < 0)
        throw TypeError(fmt::format("{} must be a number of seconds, not {}", name, value.repr()));
    return Duration(value.as_float());
}

// Tiers of tracker URLs: a list of lists of texts, none for no trackers.
std::vector<std::vector<std::string>> tiers_argument(const Value& value)
{
    std::vector<std::vector<std::string>> tiers;
    if (value.is_none()) return tiers;
    if (!value.is_list())
        throw TypeError(fmt::format("trackers must be a list of tiers of URLs, not {}", value.repr()));
    for (const Value& tier : value.as_list()) {
        if (!tier.is_list())
            throw TypeError(fmt::format("each tier of trackers must be a list of URLs, not {}", tier.repr()));
        tiers.push_back(text_list_argument(tier, "a tracker URL"));
    }
    return tiers;
}

// Header name -> one text or a list of texts.
HTTPHeaders headers_argument(const Value& value)
{
    HTTPHeaders headers;
    if (value.is_none()) return headers;
    for (const auto& [name, values] : map_argument(value, "headers"))
        headers[text_argument(name, "a header name")] = text_or_list_argument(values, "a header value");
    return headers;
}

// ---- Torrent files ----

enum class BadBase64 { fail, pass_on };

// The metainfo bytes of a filedump. A value that is not text is passed on
// as it stands, so that the add refuses it as metainfo it cannot read.
// Text that is not Base64 fails, or is passed on likewise.
std::optional<std::string> decode_filedump(const Value& filedump, BadBase64 bad)
{
    if (!filedump.is_string()) {
        logger().error("There was an error decoding the filedump string: {}",
                       fmt::format("Base64 text is needed, not {}", Value::kind_name(filedump.kind())));
        if (filedump.is_none()) return std::nullopt;
        return filedump.repr();
    }
    try {
        return base64_decode(filedump.as_string());
    } catch (const std::invalid_argument& e) {
        if (bad == BadBase64::fail) throw;
        logger().error("There was an error decoding the filedump string: {}", e.what());
        return filedump.as_string();
    }
}

// The name kept for the torrent's file. A magnet given as the name is
// passed on whole: the torrent manager takes it as the magnet and keeps no
// name.
std::string kept_filename(const Value& filename)
{
    const std::string given = optional_text_argument(filename, "filename");
    return is_magnet(given) ? given : clean_torrent_filename(given);
}

AddTorrentRequest file_request(std::string filename, std::optional<std::string> filedump, Map options,
                               bool save_state = true)
{
    AddTorrentRequest request;
    request.filename = std::move(filename);
    request.filedump = std::move(filedump);
    request.options = std::move(options);
    request.save_state = save_state;
    return request;
}

// One entry of add_torrent_files, checked before any file is added.
struct FileEntry {
    std::string filename;
    Value filedump;
    Map options;
};

std::vector<FileEntry> file_entries_argument(const Value& value)
{
    std::vector<FileEntry> entries;
    if (!value.is_list())
        throw TypeError(fmt::format("torrent_files must be a list of (filename, filedump, options), not {}",
                                    Value::kind_name(value.kind())));
    for (const Value& entry : value.as_list()) {
        if (!entry.is_list() || entry.as_list().size() != 3)
            throw TypeError(fmt::format("each of torrent_files must be (filename, filedump, options), not {}",
                                        Value::kind_name(entry.kind())));
        const List& parts = entry.as_list();
        entries.push_back({kept_filename(parts[0]), parts[1], options_argument(parts[2])});
    }
    return entries;
}

void log_add_failure(const std::string& filename, const std::string& message)
{
    logger().error("There was an error adding the torrent file {}: {}", filename, message);
}

Pending<std::string> add_file(TorrentManager& manager, AddTorrentRequest request, const CallContext& caller)
{
    const std::string filename = request.filename;
    try {
        return manager.add_saved(std::move(request), caller);
    } catch (const std::exception& e) {
        log_add_failure(filename, e.what());
        throw;
    }
}

// The files go to the engine together and are answered by its add alerts,
// so that a batch costs one pass of the engine's thread rather than a round
// trip per file. A file naming a torrent that an earlier file of the batch
// is still adding waits for those adds to end, so that it meets that
// torrent in the session (merging its trackers) as one added after the
// other would. The adds go to the saved state's journal together; the
// answer, with the errors in the files' order and also a failure, comes
// once they are on disk.
Pending<Value> add_files(TorrentManager& manager, std::vector<FileEntry> files, CallContext caller)
{
    const Pending<void> turn = next_turn();
    co_await turn;
    std::vector<Pending<std::string>> adds;
    adds.reserve(files.size());
    // Ids sent to the engine since the batch last waited for its adds.
    std::unordered_set<std::string> sent;
    std::exception_ptr failure;
    // The files' folders are resolved once per run of adds, and anew after
    // each wait; the checks each torrent of a run makes once the engine has
    // it take that run's folders up again.
    auto run_folders = std::make_shared<ResolvedFolders::FolderCache>();
    std::optional<ResolvedFolders> folders(std::in_place, run_folders);
    for (std::size_t i = 0; i < files.size() && !failure; ++i) {
        try {
            AddTorrentRequest request =
                file_request(std::move(files[i].filename), decode_filedump(files[i].filedump, BadBase64::fail),
                             std::move(files[i].options), false);
            const std::optional<std::string> id = manager.decode_request(request);
            if (id && !sent.insert(*id).second) {
                const Pending<void> earlier = all_settled(adds).discard_value();
                folders.reset();
                co_await earlier;
                run_folders = std::make_shared<ResolvedFolders::FolderCache>();
                folders.emplace(run_folders);
                sent = {*id};
            }
            request.folders = run_folders;
            adds.push_back(manager.add_async(std::move(request), caller));
        } catch (const AddTorrentError&) {
            adds.push_back(make_failed<std::string>(Failure::current()));
        } catch (...) {
            // The files before it stay in the session, and so in the state.
            failure = std::current_exception();
        }
    }
    folders.reset();
    const Pending<std::vector<Outcome<std::string>>> settled = all_settled(adds);
    const std::vector<Outcome<std::string>> outcomes = co_await settled;
    List errors;
    bool added = false;
    for (const Outcome<std::string>& outcome : outcomes) {
        added = added || outcome.ok;
        if (outcome.ok) continue;
        const auto* refused = outcome.failure.get<AddTorrentError>();
        if (!refused) {
            if (!failure) failure = outcome.failure.exception();
            continue;
        }
        logger().warning("Error when adding torrent: {}", refused->what());
        errors.emplace_back(refused->what());
    }
    if (added) {
        const Pending<void> saved = manager.changes_saved();
        co_await saved;
    }
    if (failure) std::rethrow_exception(failure);
    co_return Value(std::move(errors));
}

// ---- Adding from a URL ----

// A private folder with one file named "ostrel_url.XXXXXX.torrent" for a
// download: the torrent file may hold a passkey, and other users of the
// machine share the temporary folder. Both go with the object.
class URLDownloadFile {
public:
    URLDownloadFile()
    {
        std::string file = (folder_.path() / "ostrel_url.XXXXXX.torrent").string();
        const int fd = ::mkstemps(file.data(), static_cast<int>(std::strlen(".torrent")));
        if (fd < 0) throw fs::filesystem_error("Unable to create a temporary file", file, last_error());
        ::close(fd);
        path_ = file;
    }
    ~URLDownloadFile()
    {
        std::error_code ec;
        if (!path_.empty() && !fs::remove(path_, ec) && ec)
            logger().warning("Unable to delete the temporary file {}: {}", path_.string(), ec.message());
    }
    URLDownloadFile(const URLDownloadFile&) = delete;
    URLDownloadFile& operator=(const URLDownloadFile&) = delete;

    const fs::path& path() const { return path_; }

private:
    static std::error_code last_error() { return {errno, std::generic_category()}; }

    PrivateTempFolder folder_{"ostrel_url."};
    fs::path path_;
};

Pending<Value> add_url(TorrentManager& manager, BoundArgs args, CallContext caller)
{
    const std::string url = text_argument(args[0], "url");
    Map options = options_argument(args[1]);
    HTTPHeaders headers = headers_argument(args[2]);
    const std::string shown = url_for_log(url);
    logger().info("Attempting to add URL {}", shown);

    const URLDownloadFile temp;
    std::string path;
    try {
        // The name is forced: a name the server suggests would put the
        // file elsewhere.
        const Pending<std::string> downloaded = download_file(url, temp.path().string(), {}, std::move(headers), true);
        path = co_await downloaded;
    } catch (...) {
        logger().error("Failed to add torrent from URL {}", shown);
        throw;
    }
    std::string filedump = read_whole_file(path);
    const Pending<std::string> added =
        add_file(manager, file_request(clean_torrent_filename(path), std::move(filedump), std::move(options)), caller);
    co_return Value(co_await added);
}

// ---- Removing ----

Pending<Value> remove_all(TorrentManager& manager, std::vector<std::string> ids, bool remove_data, CallContext caller)
{
    logger().info("Removing {} torrents from core.", ids.size());
    const Pending<void> turn = next_turn();
    co_await turn;
    List errors;
    std::exception_ptr failure;
    try {
        for (const std::string& id : ids) {
            try {
                manager.remove(id, caller, remove_data, false);
            } catch (const InvalidTorrentError& e) {
                errors.emplace_back(List{id, e.what()});
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // One save for them all, and the answer, also a failure, after it.
    const Pending<void> saved = manager.changes_saved();
    co_await saved;
    if (failure) std::rethrow_exception(failure);
    if (!errors.empty()) logger().warning("Failed to remove {} of {} torrents.", errors.size(), ids.size());
    co_return Value(std::move(errors));
}

// ---- Creating ----

struct CreateRequest {
    fs::path path;
    std::string tracker;
    std::int64_t piece_length = 0;
    MetafileOptions options;
    std::optional<fs::path> target;
    bool add_to_session = false;
    TorrentFormat format = TorrentFormat::v1;
};

// Absolute, and without a trailing separator, so that its parent is the
// folder that holds it.
fs::path content_path_argument(const Value& value)
{
    std::string text = text_argument(value, "path");
    while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
    if (text.empty()) throw InvalidPathError("The path of the content to make a torrent of is empty");
    // A relative path would be taken from the daemon's working folder.
    if (!fs::path(text).is_absolute())
        throw InvalidPathError(fmt::format("path must be an absolute path, not \"{}\"", text));
    return text;
}

CreateRequest create_request(const BoundArgs& args)
{
    CreateRequest request;
    request.path = content_path_argument(args[0]);
    request.tracker = optional_text_argument(args[1], "tracker");
    if (!args[2].is_int()) throw TypeError(fmt::format("piece_length must be a whole number, not {}", args[2].repr()));
    request.piece_length = args[2].as_int();
    request.options.comment = optional_text_argument(args[3], "comment");
    // Checked, as any destination, before the hashing (see create).
    if (const std::string target = optional_text_argument(args[4], "target"); !target.empty()) request.target = target;
    request.options.webseeds = text_list_argument(args[5], "webseeds");
    request.options.is_private = flag_argument(args[6], "private");
    request.options.created_by = optional_text_argument(args[7], "created_by");
    request.options.trackers = tiers_argument(args[8]);
    request.add_to_session = flag_argument(args[9], "add_to_session");
    request.format = torrent_format_from_text(text_argument(args[10], "torrent_format"));
    return request;
}

bool entry_exists(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

InvalidPathError target_taken(const fs::path& target)
{
    return InvalidPathError(fmt::format("The torrent file {} already exists: it is not replaced", target.string()));
}

// Hashes on a worker and writes the file there too; the add, when asked
// for, is the loop thread's.
Pending<Value> create(TorrentManager& manager, const Config& config, EventManager& events, CreateRequest request,
                      CallContext caller)
{
    // First, so that what the configuration folder holds is not told.
    check_torrent_content(request.path.string());
    if (!entry_exists(request.path))
        throw InvalidPathError(fmt::format("No such file or directory: {}", request.path.string()));
    const fs::path target = request.target.value_or(default_meta_file_path(request.path));
    const bool write_file = request.target || !request.add_to_session;
    if (write_file) check_destination(config, target.string(), "target", session_caller(events.rpc_server(), caller));
    // Known before hours of hashing; the write itself checks again.
    if (write_file && entry_exists(target)) throw target_taken(target);

    request.options.progress = RemoteFileProgress(Loop::current(), events, caller.session_id);
    const Pending<std::string> hashed = Loop::current().defer_to_thread([request, target, write_file] {
        std::string bytes = make_meta_file_content(request.path, request.tracker, request.piece_length, request.options,
                                                   request.format);
        if (write_file && !write_new_file(target, bytes)) throw target_taken(target);
        return bytes;
    });
    const std::string metainfo = co_await hashed;
    logger().debug("torrent created!");

    const std::string filename = target.filename().string();
    if (request.add_to_session) {
        Map options{{"download_location", request.path.parent_path().string()}};
        const Pending<std::string> added =
            add_file(manager, file_request(clean_torrent_filename(filename), metainfo, std::move(options)), caller);
        co_await added;
    }
    co_return Value(List{filename, base64_encode(metainfo)});
}

}  // namespace

MethodTable Core::torrent_add_methods()
{
    return {
        {"add_torrent_file_async",
         AUTH_LEVEL_DEFAULT,
         {{"filename"}, {"filedump"}, {"options"}, {"save_state", true}},
         answering_failures([this](const CallContext& caller, const BoundArgs& args) {
             AddTorrentRequest request = file_request(kept_filename(args[0]), decode_filedump(args[1], BadBase64::fail),
                                                      options_argument(args[2]), flag_argument(args[3], "save_state"));
             const std::string filename = request.filename;
             return answer_id(torrentmanager_->add_async(std::move(request), caller)
                                  .on_error([filename](const Failure& failure) -> std::string {
                                      log_add_failure(filename, failure.message());
                                      failure.rethrow();
                                  }));
         })},
        {"prefetch_magnet_metadata",
         AUTH_LEVEL_DEFAULT,
         {{"magnet"}, {"timeout", 30}},
         answering_failures([this](const CallContext&, const BoundArgs& args) {
             return torrentmanager_
                 ->prefetch_metadata(text_argument(args[0], "magnet"), seconds_argument(args[1], "timeout"))
                 .then([](const PrefetchResult& result) {
                     return Value(List{result.first, result.second});
                 });
         })},
        {"add_torrent_file",
         AUTH_LEVEL_DEFAULT,
         {{"filename"}, {"filedump"}, {"options"}},
         answering_failures([this](const CallContext& caller, const BoundArgs& args) {
             AddTorrentRequest request = file_request(
                 kept_filename(args[0]), decode_filedump(args[1], BadBase64::pass_on), options_argument(args[2]));
             return answer_id(add_file(*torrentmanager_, std::move(request), caller));
         })},
        {"add_torrent_files",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_files"}},
         answering_failures([this](const CallContext& caller, const BoundArgs& args) {
             return add_files(*torrentmanager_, file_entries_argument(args[0]), caller);
         })},
        {"add_torrent_url",
         AUTH_LEVEL_DEFAULT,
         {{"url"}, {"options"}, {"headers", Value()}},
         answering_failures([this](const CallContext& caller, const BoundArgs& args) {
             return add_url(*torrentmanager_, args, caller);
         })},
        {"add_torrent_magnet",
         AUTH_LEVEL_DEFAULT,
         {{"uri"}, {"options"}},
         answering_failures([this](const CallContext& caller, const BoundArgs& args) {
             AddTorrentRequest request;
             request.magnet = text_argument(args[0], "uri");
             request.options = options_argument(args[1]);
             return answer_id(torrentmanager_->add_saved(std::move(request), caller));
         })},
        {"remove_torrent",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_id"}, {"remove_data"}},
         answering_failures([this](const CallContext& caller, const BoundArgs& args) {
             return torrentmanager_
                 ->remove_saved(text_argument(args[0], "torrent_id"), caller, flag_argument(args[1], "remove_data"))
                 .then([](bool removed) { return Value(removed); });
         })},
        {"remove_torrents",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_ids"}, {"remove_data"}},
         answering_failures([this](const CallContext& caller, const BoundArgs& args) {
             return remove_all(*torrentmanager_, text_or_list_argument(args[0], "torrent_ids"),
                               flag_argument(args[1], "remove_data"), caller);
         })},
        {"create_torrent",
         AUTH_LEVEL_DEFAULT,
         {{"path"},
          {"tracker"},
          {"piece_length"},
          {"comment", Value()},
          {"target", Value()},
          {"webseeds", Value()},
          {"private", false},
          {"created_by", Value()},
          {"trackers", Value()},
          {"add_to_session", false},
          {"torrent_format", "v1"}},
         answering_failures([this](const CallContext& caller, const BoundArgs& args) {
             return create(*torrentmanager_, config(), *eventmanager_, create_request(args), caller);
         })},
    };
}

}  // namespace ostrel::core
