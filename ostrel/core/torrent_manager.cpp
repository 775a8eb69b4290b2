#include "ostrel/core/torrent_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <string_view>
#include <utility>

#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/plugin_manager.hpp"
#include "ostrel/core/preferences_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_add_flags.hpp"
#include "ostrel/core/torrent_destinations.hpp"
#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/core/torrent_state_files.hpp"
#include "ostrel/core/torrent_status_keys.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/files/local_auth.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/hex.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_manager_log::LOGGER_NAME);

// Whole numbers from core.conf, which may hold them as fractions.
std::int64_t whole(const Value& value)
{
    if (value.is_int()) return value.as_int();
    if (value.is_float() && std::isfinite(value.as_float())) return static_cast<std::int64_t>(value.as_float());
    throw std::invalid_argument("not a number: " + value.repr());
}

double number(const Value& value)
{
    if (value.is_int() || value.is_float()) return value.as_float();
    throw std::invalid_argument("not a number: " + value.repr());
}

// core.conf's per-torrent limits and the setter each change goes through.
struct PerTorrentDefault {
    std::string_view conf_key;
    void (*apply)(Torrent&, const Value&);
};

constexpr std::array<PerTorrentDefault, 4> PER_TORRENT_DEFAULTS{{
    {"max_connections_per_torrent", [](Torrent& t, const Value& v) { t.set_max_connections(whole(v)); }},
    {"max_upload_slots_per_torrent", [](Torrent& t, const Value& v) { t.set_max_upload_slots(whole(v)); }},
    {"max_upload_speed_per_torrent", [](Torrent& t, const Value& v) { t.set_max_upload_speed(number(v)); }},
    {"max_download_speed_per_torrent", [](Torrent& t, const Value& v) { t.set_max_download_speed(number(v)); }},
}};

constexpr std::array<std::string_view, 4> STOP_AT_RATIO_SKIPPED_STATES{
    torrent_state::CHECKING, torrent_state::ALLOCATING, torrent_state::PAUSED, torrent_state::QUEUED};

// Whether a given option value has the kind the option's default has, so
// that the Torrent can apply it: a flag also takes a whole number, a
// number either kind of number. Options without a default take anything.
bool fits_option_kind(const Value& value, const Value& default_value)
{
    if (default_value.is_bool()) return value.is_bool() || value.is_int();
    if (default_value.is_int() || default_value.is_float())
        return value.is_int() || (value.is_float() && std::isfinite(value.as_float()));
    if (default_value.is_none()) return true;
    return value.kind() == default_value.kind();
}

// What the engine's torrent is right after an add, from the add itself:
// in the state the engine starts every torrent in, with the flags it was
// given and metadata when it was given metainfo. Asking the engine instead
// would cost a round trip to its thread for every torrent added.
lt::torrent_status status_as_added(const lt::add_torrent_alert& added)
{
    lt::torrent_status status;
    status.handle = added.handle;
    status.info_hashes = added.handle.info_hashes();
    status.flags = added.params.flags;
    status.state = lt::torrent_status::checking_resume_data;
    status.has_metadata = added.params.ti && added.params.ti->is_valid();
    status.save_path = added.params.save_path;
    status.storage_mode = added.params.storage_mode;
    status.name = added.params.ti && added.params.ti->is_valid() ? added.params.ti->name() : added.params.name;
    return status;
}

// The priority of each file of the engine right after an add with
// metainfo, as the torrent stores them: those the add gave (from resume
// data), the engine's default for the files it gave none, and 0 for the
// padding, which is never downloaded.
List file_priorities_as_added(const lt::add_torrent_params& params)
{
    const lt::file_storage& files = params.ti->files();
    List priorities;
    priorities.reserve(static_cast<std::size_t>(files.num_files()));
    for (const lt::file_index_t file : files.file_range()) {
        const auto index = static_cast<std::size_t>(static_cast<int>(file));
        const lt::download_priority_t priority = files.pad_file_at(file)                 ? lt::dont_download
                                                 : index < params.file_priorities.size() ? params.file_priorities[file]
                                                                                         : lt::default_priority;
        priorities.emplace_back(static_cast<int>(static_cast<std::uint8_t>(priority)));
    }
    return priorities;
}

AddTorrentError invalid_option(std::string_view key, const Value& value)
{
    return AddTorrentError(fmt::format("Invalid value for torrent option {}: {}", key, value.repr()));
}

// The file renames of the option mapped_files: file index -> new path,
// each path cleaned. The index may come as a whole number or its text.
std::vector<std::pair<int, std::string>> mapped_file_renames(const Value& mapped_files, int num_files)
{
    std::vector<std::pair<int, std::string>> renames;
    for (const auto& [key, path] : mapped_files.as_map()) {
        std::int64_t index = -1;
        if (key.is_int()) {
            index = key.as_int();
        } else if (key.is_string() && !key.as_string().empty() &&
                   key.as_string().find_first_not_of("0123456789") == std::string::npos &&
                   key.as_string().size() < 10) {
            index = std::stoll(key.as_string());
        }
        const std::string clean = path.is_string() ? sanitize_filepath(path.as_string()) : std::string();
        if (index < 0 || index >= num_files || clean.empty()) throw invalid_option("mapped_files", mapped_files);
        renames.emplace_back(static_cast<int>(index), clean);
    }
    return renames;
}

// Refuses, for the caller, the folders a new torrent's data would go to:
// its download location, and where it moves once complete when it will
// move or the caller named that folder; and file renames of the add
// (`renamed`) that lead out through a link. A torrent loaded from the
// saved state is not refused here: its object stops it instead
// (Torrent::stop_if_location_unsafe), so that none is lost.
void check_new_torrent_folders(const Config& config, const Map& given, const Map& options,
                               const std::shared_ptr<const lt::torrent_info>& info,
                               const std::vector<std::string>& renamed, const CallContext& caller)
{
    const TorrentFileList files = [&info]() -> std::optional<std::vector<std::string>> {
        if (!info) return std::nullopt;
        return written_file_paths(info->files());
    };
    const auto check = [&](std::string_view key) {
        try {
            check_torrent_destination(config, option_of(options, key).string_or(), key, caller, files);
        } catch (const InvalidPathError& e) {
            // The error every client expects of an add, which a batch of
            // adds reports and goes on.
            throw AddTorrentError(e.what());
        }
    };
    check("download_location");
    if (given.contains("move_completed_path") || option_of(options, "move_completed") == Value(true))
        check("move_completed_path");
    try {
        if (!renamed.empty()) check_new_file_names(option_of(options, "download_location").string_or(), renamed);
    } catch (const InvalidPathError& e) {
        throw AddTorrentError(e.what());
    }
}

// Holds alert dispatch while a synchronous add makes the torrent's object,
// so that no alert of the torrent is handled before the object exists.
// Only a started alert manager is paused, and only that one is resumed.
class AlertPause {
public:
    explicit AlertPause(AlertManager& alerts) : alerts_(alerts)
    {
        if (alerts_.get_state() != Component::STARTED) return;
        alerts_.pause();
        paused_ = true;
    }
    ~AlertPause()
    {
        if (paused_) alerts_.resume();
    }
    AlertPause(const AlertPause&) = delete;
    AlertPause& operator=(const AlertPause&) = delete;

private:
    AlertManager& alerts_;
    bool paused_ = false;
};

}  // namespace

// An add under way: what the torrent object is made from once the engine
// has the torrent.
struct TorrentManager::LoadingAdd {
    Pending<std::string> result;
    Map options;
    std::optional<TorrentState> state;
    std::string filename;
    std::string magnet;
    std::optional<std::string> resume_data;
    std::optional<std::string> packed_resume_data;
    // What resume_data records, when it could be read.
    std::optional<ResumeMark> resume_mark;
    std::optional<std::string> filedump;
    bool save_state = true;
    std::shared_ptr<ResolvedFolders::FolderCache> folders;
    // The tracker list the engine makes of the add, when known here.
    std::optional<List> trackers;
    // A saved torrent's folder was checked before the add (see
    // AddTorrentRequest), and whether it entered the engine as saved.
    bool folder_checked = false;
    bool started_as_saved = false;
};

struct TorrentManager::Prepared {
    std::string torrent_id;
    lt::add_torrent_params params;
    LoadingAdd add;
};

// ---- Construction ----

// The collaborators' callbacks into the manager run only from within calls
// the manager makes (the store's load, the prefetch) or from alert handlers
// that are members of it: `this` is alive whenever they run.
TorrentManager::TorrentManager(Core& core)
    : Component("TorrentManager", TORRENT_MANAGER_UPDATE_INTERVAL, {"CorePluginManager", "AlertManager"}),
      core_(core),
      config_(config_manager("core.conf", PreferencesManager::default_prefs())),
      store_(core.session(), core.eventmanager(), *config_, torrents_,
             [this](AddTorrentRequest request) { return add_async(std::move(request), CallContext::local()); }),
      prefetcher_(core.session(), [this](const std::string& id) { return contains(id) || is_loading(id); }),
      status_batch_(core.session(), torrents_),
      alert_handlers_(core.session(), core.alertmanager(), core.eventmanager(), torrents_, store_, prefetcher_,
                      {[this](const lt::add_torrent_alert& added) { complete_async_add(added); },
                       [this] { return !torrents_loading_.empty(); }, [this] { status_batch_.on_state_update(); },
                       [this] { status_batch_.on_state_update_lost(); }})
{
    store_.take_read_ahead(core.take_saved_torrents_read());
    register_per_torrent_defaults();
    core.eventmanager().set_torrent_audience_lookup([this](const std::string& id) -> std::optional<TorrentAudience> {
        const Torrent* torrent = torrents_.find(id);
        if (!torrent) return std::nullopt;
        return audience_of(*torrent);
    });
}

TorrentManager::~TorrentManager()
{
    core_.eventmanager().set_torrent_audience_lookup({});
    alive_.revoke();
    if (prev_status_cleanup_timer_) prev_status_cleanup_timer_->stop();
}

void TorrentManager::register_per_torrent_defaults()
{
    const auto weak = alive_.watch();
    for (const auto& limit : PER_TORRENT_DEFAULTS) {
        config_->register_set_function(limit.conf_key, [weak, &limit](const std::string& key, const Value& value) {
            TorrentManager* const alive = weak.get();
            if (!alive) return;
            logger().debug("{} set to {}...", key, value.repr());
            for (const auto& torrent : alive->torrents()) {
                try {
                    limit.apply(*torrent, value);
                } catch (const std::exception& e) {
                    logger().warning("Unable to apply {} to {}: {}", key, torrent->torrent_id(), e.what());
                }
            }
        });
    }
}

// ---- Lifecycle ----

Pending<void> TorrentManager::start()
{
    store_.start();
    const auto weak = alive_.watch();
    prev_status_cleanup_timer_ = std::make_unique<LoopingCall>(Loop::current(), [weak]() -> Pending<void> {
        if (TorrentManager* const alive = weak.get()) alive->cleanup_torrents_prev_status();
        return make_ready();
    });
    auto log_end = [](const Failure& f) { logger().error("The prev-status cleanup timer failed: {}", f.describe()); };
    prev_status_cleanup_timer_->start(PREV_STATUS_CLEANUP_INTERVAL, true).add_callbacks([] {}, log_end);
    return make_ready();
}

Pending<void> TorrentManager::stop()
{
    if (prev_status_cleanup_timer_) prev_status_cleanup_timer_->stop();
    return store_.stop();
}

// ---- Torrents ----

TorrentAudience TorrentManager::audience_of(const Torrent& torrent)
{
    const Map& options = torrent.get_options();
    return TorrentAudience{option_of(options, "owner").string_or(), option_of(options, "shared") == Value(true)};
}

bool TorrentManager::is_visible(const Torrent& torrent, const CallContext& caller) const
{
    const RPCServer* server = core_.eventmanager().rpc_server();
    const int level = session_auth_level(server, caller);
    return level >= AUTH_LEVEL_ADMIN || audience_of(torrent).admits(session_user(server, caller), level);
}

bool TorrentManager::is_visible(const std::string& torrent_id, const CallContext& caller) const
{
    const Torrent* torrent = torrents_.find(torrent_id);
    return torrent && is_visible(*torrent, caller);
}

Torrent& TorrentManager::visible_torrent(const std::string& torrent_id, const CallContext& caller)
{
    Torrent* torrent = torrents_.find(torrent_id);
    if (!torrent || !is_visible(*torrent, caller)) throw KeyError(torrent_id);
    return *torrent;
}

std::vector<std::string> TorrentManager::get_torrent_list(const CallContext& caller) const
{
    const std::vector<Torrent*> visible = visible_torrents(caller);
    std::vector<std::string> ids;
    ids.reserve(visible.size());
    for (const Torrent* torrent : visible) ids.push_back(torrent->torrent_id());
    return ids;
}

std::vector<Torrent*> TorrentManager::visible_torrents(const CallContext& caller) const
{
    const RPCServer* server = core_.eventmanager().rpc_server();
    if (session_auth_level(server, caller) >= AUTH_LEVEL_ADMIN) return torrents_.in_order();
    std::vector<Torrent*> visible;
    const Value user(session_user(server, caller));
    for (Torrent* torrent : torrents_.in_order()) {
        const Map& options = torrent->get_options();
        if (option_of(options, "shared") == Value(true) ||
            (!user.as_string().empty() && option_of(options, "owner") == user))
            visible.push_back(torrent);
    }
    return visible;
}

std::shared_ptr<lt::torrent_info> TorrentManager::get_torrent_info_from_file(const fs::path& path)
{
    // Read in one go: the engine's own reading of a file costs twice the
    // calls into the system, which a start makes for ten thousand files.
    std::optional<std::string> bytes;
    lt::error_code ec;
    try {
        bytes = read_bounded(path, static_cast<std::size_t>(lt::load_torrent_limits{}.max_buffer_size), true);
    } catch (const std::exception& e) {
        logger().warning("Unable to open torrent file {}: {}", path.string(), e.what());
        return nullptr;
    }
    if (!bytes) return nullptr;
    auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(*bytes), ec, lt::from_span);
    if (ec) {
        logger().warning("Unable to open torrent file {}: {}", path.string(), ec.message());
        return nullptr;
    }
    return info;
}

// ---- Adding ----

Map TorrentManager::build_torrent_options(Map options, const CallContext& caller)
{
    // Made in one pass (a start makes thousands): each given option is
    // checked against its default before it takes the default's place.
    Map built = torrent_options_from(*config_, std::move(options),
                                     [](std::string_view key, const Value& value, const Value& default_value) {
                                         if (!fits_option_kind(value, default_value)) throw invalid_option(key, value);
                                     });
    const Value& owner = option_of(built, "owner");
    std::string name = owner.is_string() ? owner.as_string() : std::string();
    // Only an administrator may give a torrent to someone else, as with
    // changing the owner later: a normal user's torrent is their own.
    if (name.empty() || caller.auth_level < AUTH_LEVEL_ADMIN)
        name = session_user(core_.eventmanager().rpc_server(), caller);
    if (!core_.authmanager().has_account(name)) name = std::string(LOCALCLIENT_USERNAME);
    if (owner != Value(name)) built.set("owner", std::move(name));
    return built;
}

std::optional<std::string> TorrentManager::decode_request(AddTorrentRequest& request)
{
    // The metainfo object of a request decoded before is the decoding of
    // its bytes.
    if (request.filedump && !request.decoded) {
        lt::error_code ec;
        auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(*request.filedump), ec, lt::from_span);
        if (ec) throw AddTorrentError(fmt::format("Unable to add torrent, decoding filedump failed: {}", ec.message()));
        request.torrent_info = std::move(info);
        request.decoded = true;
    }
    if (!request.torrent_info) return std::nullopt;
    return torrent_id_of(request.torrent_info->info_hashes());
}

TorrentManager::Prepared TorrentManager::prepare(AddTorrentRequest request, const CallContext& caller)
{
    if (!request.torrent_info && !request.filedump && request.magnet.empty())
        throw AddTorrentError("You must specify a valid torrent_info, torrent state or magnet.");
    decode_request(request);

    Prepared prepared;
    // A saved add's options are not needed again: taken, not copied.
    prepared.add.options =
        build_torrent_options(request.state ? std::move(request.options) : Map(request.options), caller);
    const Map& options = prepared.add.options;
    lt::add_torrent_params& params = prepared.params;

    std::shared_ptr<const lt::torrent_info> info = std::move(request.torrent_info);
    if (info) {
        prepared.torrent_id = torrent_id_of(info->info_hashes());
        params.name = info->name();
        if (params.name.empty() && info->num_files() > 0) {
            const std::string first = info->files().file_path(lt::file_index_t(0));
            params.name = fs::path(first).begin()->string();
        }
    } else {
        const Map magnet = get_magnet_info(request.magnet);
        const Value* hash = magnet.find("info_hash");
        const bool usable = hash && hash->is_string() && hash->as_string().size() == 40;
        const auto hash_bytes = usable ? try_from_hex(hash->as_string()) : std::nullopt;
        if (!hash_bytes)
            throw AddTorrentError(fmt::format("Unable to add magnet, invalid magnet info: {}", request.magnet));
        prepared.torrent_id = hash->as_string();
        std::copy(hash_bytes->begin(), hash_bytes->end(), params.info_hashes.v1.begin());
        if (const Value* name = magnet.find("name"); name && name->is_string()) params.name = name->as_string();
        if (const Value* trackers = magnet.find("trackers"); trackers && trackers->is_map())
            for (const auto& [url, tier] : trackers->as_map())
                if (url.is_string()) params.trackers.push_back(url.as_string());
        // The peers the magnet names (x.pe), tried at once as a prefetch
        // tries them: a magnet without trackers may have no other way to
        // its swarm.
        lt::error_code ec;
        lt::add_torrent_params parsed = lt::parse_magnet_uri(request.magnet, ec);
        if (!ec) params.peers = std::move(parsed.peers);
    }
    const std::string& id = prepared.torrent_id;

    if (is_visible(id, caller)) {
        (*this)[id].merge_trackers(info);
        throw AddTorrentError(fmt::format("Torrent already in session ({}).", id));
    }
    if (torrents_loading_.contains(id)) throw AddTorrentError(fmt::format("Torrent already being added ({}).", id));
    if (prefetcher_.is_prefetching(id)) prefetcher_.cancel_prefetch(id);

    const Value& mapped = option_of(options, "mapped_files");
    std::vector<std::string> renamed_paths;
    if (info && mapped.is_map() && !mapped.as_map().empty()) {
        auto renamed = std::make_shared<lt::torrent_info>(*info);
        for (const auto& [index, path] : mapped_file_renames(mapped, info->num_files())) {
            logger().debug("renaming file index {} to {}", index, path);
            renamed->rename_file(lt::file_index_t(index), path);
            renamed_paths.push_back(path);
        }
        info = std::move(renamed);
    }
    if (!request.state)
        check_new_torrent_folders(*config_, request.options, options, info, renamed_paths,
                                  session_caller(core_.eventmanager().rpc_server(), caller));
    // The engine's add makes a copy of its own of the metainfo object, which
    // it changes (renames, say): the add's is not copied here first.
    if (info) params.ti = std::const_pointer_cast<lt::torrent_info>(std::move(info));

    if (const Value& location = option_of(options, "download_location"); location.is_string())
        params.save_path = location.as_string();
    if (const Value& name = option_of(options, "name"); name.is_string() && !name.as_string().empty())
        params.name = name.as_string();
    if (option_of(options, "pre_allocate_storage") == Value(true)) params.storage_mode = lt::storage_mode_allocate;
    if (request.resume_data || (request.packed_resume_data && request.read_resume_data)) {
        lt::error_code ec;
        lt::add_torrent_params resume = request.read_resume_data
                                            ? std::move(*request.read_resume_data)
                                            : lt::read_resume_data(lt::span<const char>(*request.resume_data), ec);
        if (ec) {
            // Bad resume data only costs a recheck.
            logger().warning("Unable to read the resume data of {}: {}", id, ec.message());
        } else {
            // The resume data may carry the metainfo and trackers of a
            // torrent added by magnet; what this add knows comes on top.
            if (params.ti) resume.ti = std::move(params.ti);
            if (!params.trackers.empty()) resume.trackers = std::move(params.trackers);
            if (!params.name.empty()) resume.name = std::move(params.name);
            resume.save_path = std::move(params.save_path);
            resume.storage_mode = params.storage_mode;
            prepared.add.resume_mark =
                ResumeMark{resume.have_pieces.count(), resume.total_uploaded, resume.total_downloaded};
            params = std::move(resume);
        }
    }
    prepared.add.folder_checked = request.state && request.folder_checked;
    prepared.add.started_as_saved = prepared.add.folder_checked && starts_as_saved(options);
    params.flags = prepared.add.started_as_saved ? saved_torrent_add_flags(options) : torrent_add_flags(options);
    Torrent::add_options_to(options, request.state ? std::optional<List>(request.state->trackers) : std::nullopt,
                            params);
    // A torrent given no file priorities stores the engine's, which are
    // those of the add: known here, they need not be asked of the engine's
    // thread (busy with the adds) once the torrent is in.
    if (const Value& priorities = option_of(options, "file_priorities");
        params.ti && params.ti->is_valid() && priorities.is_list() && priorities.as_list().empty())
        prepared.add.options.set("file_priorities", file_priorities_as_added(params));
    // Likewise its trackers, where the engine's list follows from the add:
    // reading them back would wait behind the adds.
    if (!request.state) prepared.add.trackers = trackers_as_added(params);

    prepared.add.state = std::move(request.state);
    prepared.add.filename = std::move(request.filename);
    prepared.add.magnet = std::move(request.magnet);
    prepared.add.resume_data = std::move(request.resume_data);
    prepared.add.packed_resume_data = std::move(request.packed_resume_data);
    prepared.add.filedump = std::move(request.filedump);
    prepared.add.save_state = request.save_state;
    prepared.add.folders = std::move(request.folders);
    return prepared;
}

TorrentManager::Added TorrentManager::add_now(AddTorrentRequest request, const CallContext& caller)
{
    Prepared prepared = prepare(std::move(request), caller);
    const AlertPause pause(core_.alertmanager());
    std::shared_ptr<const lt::torrent_info> metainfo = prepared.params.ti;
    lt::error_code ec;
    const lt::torrent_handle handle = core_.session().add_torrent(std::move(prepared.params), ec);
    if (ec || !handle.is_valid())
        throw AddTorrentError(
            fmt::format("Unable to add torrent to session: {}", ec ? ec.message() : "Torrent handle is invalid!"));
    return add_torrent_obj(handle, std::move(prepared.add), std::move(metainfo));
}

Pending<std::string> TorrentManager::add_saved(AddTorrentRequest request, const CallContext& caller)
{
    const Added added = add_now(std::move(request), caller);
    return added.state_saved.then([id = added.id] { return id; });
}

Pending<std::string> TorrentManager::add_async(AddTorrentRequest request, const CallContext& caller)
{
    std::optional<Prepared> prepared;
    try {
        prepared.emplace(prepare(std::move(request), caller));
    } catch (...) {
        return make_failed<std::string>(Failure::current());
    }
    const std::string id = prepared->torrent_id;
    auto loading = std::make_unique<LoadingAdd>(std::move(prepared->add));
    const Pending<std::string> result = loading->result;
    // The engine hands this back with the add alert, which tells the alert
    // of this add from those of other adds of the same torrent.
    prepared->params.userdata = lt::client_data_t(loading.get());
    torrents_loading_.emplace(id, std::move(loading));
    try {
        core_.session().async_add_torrent(std::move(prepared->params));
    } catch (const std::exception& e) {
        torrents_loading_.erase(id);
        return make_failed<std::string>(AddTorrentError(fmt::format("Unable to add torrent to session: {}", e.what())));
    }
    return result;
}

AddTorrentError TorrentManager::drop_unmade_torrent(const lt::torrent_handle& handle, const std::string& reason)
{
    logger().error("Unable to make the torrent object of an added torrent: {}", reason);
    try {
        core_.session().remove_torrent(handle);
    } catch (const std::exception& e) {
        logger().warning("Error removing torrent: {}", e.what());
    }
    return AddTorrentError(fmt::format("Unable to add torrent to session: {}", reason));
}

TorrentManager::Added TorrentManager::add_torrent_obj(const lt::torrent_handle& handle, LoadingAdd add,
                                                      std::shared_ptr<const lt::torrent_info> metainfo,
                                                      const lt::torrent_status* added)
{
    if (is_magnet(add.filename)) {
        add.magnet = std::move(add.filename);
        add.filename.clear();
    }
    std::unique_ptr<Torrent> made;
    try {
        made = std::make_unique<Torrent>(core_, handle, add.options, add.state, add.filename, add.magnet,
                                         std::move(metainfo), added, std::move(add.trackers));
    } catch (const std::exception& e) {
        // Options are checked before the engine is asked, so this is rare;
        // a torrent without its object would be lost on the next restart.
        throw drop_unmade_torrent(handle, e.what());
    }
    Torrent& torrent = *made;
    if (!torrent_hooks_) {
        TorrentManagerHooks hooks = store_.torrent_hooks();
        hooks.read_state_later = [weak = alive_.watch()](const Torrent& torrent) {
            TorrentManager* const alive = weak.get();
            return alive && alive->alert_handlers_.read_state_later(torrent);
        };
        torrent_hooks_ = std::make_shared<const TorrentManagerHooks>(std::move(hooks));
    }
    torrent.set_shared_manager_hooks(torrent_hooks_);
    const std::string id = torrent.torrent_id();
    torrents_.insert(std::move(made));
    core_.note_torrent_change();

    if (add.packed_resume_data && add.resume_mark)
        store_.set_packed_resume_data(id, std::move(*add.packed_resume_data), *add.resume_mark);
    else if (add.resume_data)
        store_.set_resume_data(id, std::move(*add.resume_data), add.resume_mark);
    else
        store_.mark_without_resume_data(id);
    if (config_->get("queue_new_to_top") == Value(true)) handle.queue_position_top();
    // Resuming checks where the data goes; a saved torrent that stays
    // paused is checked all the same, unless its folder was checked before
    // its add (then it entered the engine as saved). The saved torrents of a start, and
    // the torrents of one batch of adds, share the folders resolved for the
    // ones before (their adds complete one alert at a time): a few folders,
    // each resolved once, instead of one look at every part of the path per
    // torrent.
    {
        std::optional<ResolvedFolders> task_folders;
        if (add.state && store_.loading_folders())
            task_folders.emplace(store_.loading_folders());
        else if (add.folders)
            task_folders.emplace(std::move(add.folders));
        if (add.started_as_saved) {
            // In the engine already as the resume would leave it.
        } else if (option_of(torrent.get_options(), "add_paused") != Value(true)) {
            torrent.resume();
        } else if (add.state && !add.folder_checked) {
            torrent.stop_if_location_unsafe();
        }
    }

    const bool from_state = add.state.has_value();
    // Answered only once the saved state holds what came of this add.
    const auto saved = [&add](Pending<void> journaled) { return add.save_state ? journaled : make_ready(); };
    core_.eventmanager().emit(TorrentAddedEvent(id, from_state));
    // The engine tells of no resume of a torrent that entered it running:
    // the event a resume of a paused one brings is told here.
    if (add.started_as_saved && contains(id)) core_.eventmanager().emit(TorrentResumedEvent(id));
    // The event's handlers may have removed it again, which they journaled.
    if (!contains(id)) return {id, saved(store_.journal_synced())};
    // A start logs its thousands of lines in batches.
    logger().log_into(from_state ? store_.loading_log() : nullptr, log::INFO, "Torrent {} from user \"{}\" {}",
                      torrent_name(torrent), option_of(torrent.get_options(), "owner").str(),
                      from_state ? "loaded" : "added");
    // The torrent was made paused and the engine's resumed alert comes
    // later: without this the record saved below (or by the last add of a
    // batch) would say paused, and a start after a kill would keep the
    // torrent paused. A loaded torrent is not saved by its add.
    if (!from_state) {
        // Made from what the add told, the flags the resume just set
        // included: asking the engine would cost a round trip per torrent.
        if (added)
            torrent.update_known_state();
        else
            torrent.update_state();
    }
    // The torrent file is on disk before any torrents.state names the
    // torrent: a start finding the record without its file drops it. A
    // torrent given as a metainfo object alone has its file made by the
    // engine; one loaded from the state folder was read from its file.
    std::optional<std::string> journaled_file;
    if (add.filedump && !from_state && config_->get("copy_torrent_file") != Value(true)) {
        // The journal holds the bytes until a sync of the folder makes the
        // file durable: the adds of a batch cost one sync together.
        journaled_file = std::move(add.filedump);
    } else if (add.filedump) {
        torrent.write_torrentfile(add.filedump);
    } else if (!from_state && torrent.has_metadata()) {
        torrent.write_torrentfile();
    }
    // A loaded torrent is in torrents.state already.
    if (from_state) return {id};
    return {id, saved(store_.journal_add(torrent, std::move(journaled_file), add.save_state))};
}

void TorrentManager::complete_async_add(const lt::add_torrent_alert& added)
{
    // Synchronous adds and prefetches raise the alert too, and one of them
    // may name a torrent that an asynchronous add is now adding: only the
    // alert carrying the recorded add's tag completes it.
    const LoadingAdd* tag = added.params.userdata.get<LoadingAdd>();
    auto recorded = [&](const std::string& id) {
        const auto it = torrents_loading_.find(id);
        return tag && it != torrents_loading_.end() && it->second.get() == tag;
    };
    if (added.error || !added.handle.is_valid()) {
        const std::string message = added.error ? added.error.message() : "Torrent handle is invalid!";
        logger().warning("Torrent handle is invalid: {}", message);
        const std::string id =
            torrent_id_of(added.params.ti ? added.params.ti->info_hashes() : added.params.info_hashes);
        if (recorded(id))
            torrents_loading_.extract(id).mapped()->result.reject(
                AddTorrentError(fmt::format("Unable to add torrent to session: {}", message)));
        return;
    }
    std::string id;
    try {
        id = torrent_id_of(added.handle.info_hashes());
    } catch (const std::exception& e) {
        logger().warning("Failed to get torrent id from handle: {}", e.what());
        return;
    }
    if (!recorded(id)) {
        logger().warning("Torrent id not in torrents loading list: {}", id);
        return;
    }
    auto node = torrents_loading_.extract(id);
    Pending<std::string> result = node.mapped()->result;
    try {
        const lt::torrent_status status = status_as_added(added);
        const Added made = add_torrent_obj(added.handle, std::move(*node.mapped()), added.params.ti, &status);
        made.state_saved.then([id = made.id] { return id; }).forward_to(result);
    } catch (...) {
        result.reject(Failure::current());
    }
}

// ---- Removing ----

Pending<bool> TorrentManager::remove_saved(const std::string& torrent_id, const CallContext& caller, bool remove_data)
{
    const Removed removal = remove_now(torrent_id, caller, remove_data, true);
    return removal.state_saved.then([removed = removal.removed] { return removed; });
}

TorrentManager::Removed TorrentManager::remove_now(const std::string& id, const CallContext& caller, bool remove_data,
                                                   bool save_state)
{
    // A copy: the caller's text may belong to the torrent that goes.
    const std::string torrent_id = id;
    if (!is_visible(torrent_id, caller))
        throw InvalidTorrentError(fmt::format("torrent_id {} not in session.", torrent_id));
    const std::vector<std::string> keys{"name"};
    const Value name = (*this)[torrent_id].get_status(keys).at("name");
    core_.eventmanager().emit(PreTorrentRemovedEvent(torrent_id));
    // A handler of the event may have removed it already.
    Torrent* const found = torrents_.find(torrent_id);
    if (!found) return {};
    Torrent& torrent = *found;

    try {
        core_.session().remove_torrent(torrent.handle(),
                                       remove_data ? lt::session::delete_files : lt::remove_flags_t{});
    } catch (const std::exception& e) {
        logger().warning("Error removing torrent: {}", e.what());
        return {};
    }

    // The event comes after the torrent is gone: only its audience is left.
    const TorrentAudience audience = audience_of(torrent);
    store_.forget(torrent_id);
    torrent.delete_torrentfile(config_->get("copy_torrent_file") == Value(true) &&
                               config_->get("del_copy_torrent_file") == Value(true));
    torrents_.erase(torrent_id);
    core_.note_torrent_change();

    core_.eventmanager().emit(TorrentRemovedEvent(torrent_id), audience);
    logger().info("Torrent {} removed by user: {}", name.str(),
                  session_user(core_.eventmanager().rpc_server(), caller));
    const Pending<void> journaled = store_.journal_remove(torrent_id, save_state);
    return {true, save_state ? journaled : make_ready()};
}

// ---- Queue ----

int TorrentManager::get_queue_position(const std::string& torrent_id)
{
    return torrents_[torrent_id].get_queue_position();
}

bool TorrentManager::queue_move(const std::string& torrent_id, bool can_move, void (*move)(const lt::torrent_handle&))
{
    const lt::torrent_handle& handle = torrents_[torrent_id].handle();
    if (!can_move) return false;
    const lt::queue_position_t before = handle.queue_position();
    move(handle);
    // The engine applies the move before it answers the next question, so
    // this tells whether anything moved (queued_torrents may still count a
    // torrent that has left the engine's queue).
    if (handle.queue_position() == before) return false;
    status_batch_.mark_outdated();
    return true;
}

bool TorrentManager::queue_top(const std::string& torrent_id)
{
    return queue_move(torrent_id, get_queue_position(torrent_id) > 0,
                      [](const lt::torrent_handle& h) { h.queue_position_top(); });
}

bool TorrentManager::queue_up(const std::string& torrent_id)
{
    return queue_move(torrent_id, get_queue_position(torrent_id) > 0,
                      [](const lt::torrent_handle& h) { h.queue_position_up(); });
}

bool TorrentManager::queue_down(const std::string& torrent_id)
{
    const int position = get_queue_position(torrent_id);
    return queue_move(torrent_id, position >= 0 && position != static_cast<int>(torrents_.queued_count()) - 1,
                      [](const lt::torrent_handle& h) { h.queue_position_down(); });
}

bool TorrentManager::queue_bottom(const std::string& torrent_id)
{
    const int position = get_queue_position(torrent_id);
    return queue_move(torrent_id, position >= 0 && position != static_cast<int>(torrents_.queued_count()) - 1,
                      [](const lt::torrent_handle& h) { h.queue_position_bottom(); });
}

// ---- Periodic work ----

Pending<void> TorrentManager::update()
{
    const std::vector<std::string> keys{"ratio"};
    for (const auto& torrent : torrents()) {
        const Map& options = torrent->get_options();
        if (option_of(options, "stop_at_ratio") != Value(true)) continue;
        if (std::ranges::find(STOP_AT_RATIO_SKIPPED_STATES, torrent->state()) != STOP_AT_RATIO_SKIPPED_STATES.end())
            continue;
        try {
            const double ratio = torrent->get_status(keys).at("ratio").as_float();
            if (!torrent->is_finished() || ratio < number(option_of(options, "stop_ratio"))) continue;
            if (option_of(options, "remove_at_ratio") == Value(true)) {
                // Removing changes the table: the other torrents wait for
                // the next round.
                remove(std::string(torrent->torrent_id()), CallContext::local());
                break;
            }
            torrent->pause();
        } catch (const std::exception& e) {
            logger().warning("Stop at ratio check of {} failed: {}", torrent->torrent_id(), e.what());
        }
    }
    return make_ready();
}

Map TorrentManager::create_torrent_status(Torrent& torrent, const SeparatedKeys& keys, bool all_keys,
                                          std::optional<std::int64_t> diff_session, bool update)
{
    Map status = torrent.get_status(keys.torrent_keys, diff_session, update, all_keys);
    add_plugin_status(torrent.torrent_id(), keys.plugin_keys, all_keys, status);
    return status;
}

void TorrentManager::add_plugin_status(const std::string& torrent_id, std::span<const std::string> plugin_keys,
                                       bool all_keys, Map& status) const
{
    const PluginManager& plugins = core_.pluginmanager();
    if (!plugins.has_status_fields() || (!all_keys && plugin_keys.empty())) return;
    for (auto& [field, value] : plugins.get_status(torrent_id, all_keys ? std::span<const std::string>{} : plugin_keys))
        status.set(field, value);
}

bool TorrentManager::plugin_status_asked(std::span<const std::string> keys) const
{
    return core_.pluginmanager().has_status_fields() &&
           (keys.empty() ||
            !std::ranges::all_of(keys, [](const std::string& key) { return Torrent::is_status_key(key); }));
}

void TorrentManager::cleanup_torrents_prev_status()
{
    for (const auto& torrent : torrents()) torrent->cleanup_prev_status();
}

}  // namespace ostrel::core
