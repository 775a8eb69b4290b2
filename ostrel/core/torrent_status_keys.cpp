/*
 * Builds the fixed table of torrent status keys, each row pairing a key name with a plain function
 * that computes that key's Value for a Torrent. Row functions read the torrent's cached engine
 * status, its stored options or its metainfo. Small templates bind an option name, a status member
 * or a metainfo reader at compile time, so each row stays a function pointer rather than a
 * capturing lambda. A request's names are resolved once into rows by resolve_status_keys or
 * all_status_key_rows, then each row is called per torrent. A name index built on first lookup
 * serves find_torrent_status_key and Torrent::is_status_key.
 */
#include "ostrel/core/torrent_status_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"

namespace lt = libtorrent;

namespace ostrel::core {

namespace {

using EngineStatus = lt::torrent_status;

// Times a year or more away are answered as unknown.
constexpr std::int64_t ONE_YEAR_SECONDS = 31557600;

// An option name as a template argument, so that a row answering an
// option is one function per option rather than a lambda each.
template <std::size_t N>
struct OptionName {
    // N counts the literal's terminating null, so text is a null-terminated copy that option() can
    // take as a string_view.
    char text[N];
    // Implicit and constexpr, so a string literal written as a template argument converts to an
    // OptionName at compile time.
    constexpr OptionName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The result refers into the torrent's options or to a shared default, never to a copy. Callers
// must look the name up again after changing the options.
const Value& option(const Torrent& torrent, std::string_view name)
{
    // Looked up by its text: a Value of the name would be a string made
    // per key and torrent of every status request.
    static const Value none;
    const Value* value = torrent.get_options().find_string(name);
    return value ? *value : none;
}

template <OptionName NAME>
Value option_value(Torrent& torrent)
{
    // The copy into the returned Value is needed because a row answers by value.
    return option(torrent, NAME.text);
}

template <auto FIELD>
Value engine_value(Torrent& torrent)
{
    // FIELD is a pointer to a member of the engine status. Each field gets its own instantiation,
    // so the row stays a plain function.
    return torrent.lt_status().*FIELD;
}

// The metainfo, or nullptr while the torrent has none.
const lt::torrent_info* metainfo(const Torrent& torrent)
{
    // Without metadata, torrent_info() is not read at all.
    return torrent.has_metadata() ? torrent.torrent_info().get() : nullptr;
}

// A value read from the metainfo; WITHOUT while the torrent has none.
template <auto READ, auto WITHOUT>
Value metainfo_value(Torrent& torrent)
{
    const lt::torrent_info* info = metainfo(torrent);
    // WITHOUT is the row's answer before metadata arrives, for example 0 for num_pieces and false
    // for private.
    return info ? Value((info->*READ)()) : Value(WITHOUT);
}

// The first file that is not padding; listing all content files would
// cost a walk of the file list and an allocation.
std::optional<lt::file_index_t> first_content_file(const lt::file_storage& files)
{
    // Files are walked in engine index order, so the first non-padding file by index wins.
    for (const lt::file_index_t file : files.file_range())
        if (!files.pad_file_at(file)) return file;
    return std::nullopt;
}

template <auto READ>
Value metainfo_text(Torrent& torrent)
{
    const lt::torrent_info* info = metainfo(torrent);
    // Without metadata the answer is the empty string rather than a null Value.
    return info ? decode_bytes((info->*READ)()) : "";
}

bool has_flag(Torrent& torrent, lt::torrent_flags_t flag)
{
    // The masked flag set converts to true when the bit is present.
    return static_cast<bool>(torrent.lt_status().flags & flag);
}

// Seconds since the engine's time point, -1 for never.
std::int64_t seconds_since(lt::time_point when)
{
    // The engine reports "never" as its 32-bit time point's minimum, which
    // lies before the clock's epoch.
    if (when.time_since_epoch().count() <= 0) return -1;
    // Positive seconds from the engine time point to now.
    return lt::total_seconds(lt::clock_type::now() - when);
}

Value progress_of(Torrent& torrent)
{
    // A torrent in error is shown as complete rather than at whatever the engine reported.
    if (torrent.state() == torrent_state::ERROR) return 100.0;
    if (torrent.state() == torrent_state::MOVING) {
        const std::int64_t done = torrent.lt_status().total_done;
        // Nothing done yet would divide by zero, so the move counts as complete.
        if (done == 0) return 100.0;
        // The share of the data already at the destination.
        std::int64_t arrived = 0;
        const std::filesystem::path dest(torrent.moving_storage_dest_path());
        for (const std::string& path : torrent.file_paths(false)) {
            std::error_code ec;
            // A file missing or unreadable at the destination leaves ec set and adds nothing, so
            // it counts as not yet arrived.
            const auto size = std::filesystem::file_size(dest / path, ec);
            if (!ec) arrived += static_cast<std::int64_t>(size);
        }
        // For example, 400 bytes found at the destination out of 1000 done gives 40.0.
        return static_cast<double>(arrived) / static_cast<double>(done) * 100;
    }
    // The engine reports progress as 0 to 1; this scales it to a percentage.
    return static_cast<double>(torrent.lt_status().progress) * 100;
}

Value file_priorities_of(Torrent& torrent)
{
    // Before metadata there are no files to prioritise.
    if (!torrent.has_metadata()) return List{};
    const Value& stored = option(torrent, "file_priorities");
    // An empty list means none were set: take the engine's.
    if (!stored.is_list() || stored.as_list().empty()) torrent.set_file_priorities(List{});
    // This is looked up again so the answer reflects what set_file_priorities stored, not the
    // reference taken before the call.
    return option(torrent, "file_priorities");
}

Value eta_of(Torrent& torrent)
{
    const EngineStatus& st = torrent.lt_status();
    std::int64_t eta = 0;
    // floor_div rounds toward negative infinity: floor_div(-7, 2) is -4, where -7 / 2 truncates to
    // -3.
    const auto floor_div = [](std::int64_t a, std::int64_t b) {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
    };
    // A finished torrent that stops at a ratio is timed to reach that ratio, provided it is
    // uploading.
    if (torrent.is_finished() && option(torrent, "stop_at_ratio") == Value(true) && st.upload_payload_rate > 0) {
        const Value& stop_ratio = option(torrent, "stop_ratio");
        // A missing or non-numeric stop_ratio gives a target of 0.
        const double ratio = stop_ratio.is_number() ? stop_ratio.as_float() : 0.0;
        const auto target = static_cast<std::int64_t>(static_cast<double>(st.all_time_download) * ratio);
        // For example, downloaded 1000, ratio 2.0, uploaded 1500 and a rate of 100 give (2000 -
        // 1500) / 100 = 5 seconds.
        eta = floor_div(target - st.all_time_upload, st.upload_payload_rate);
    } else if (st.download_payload_rate > 0) {
        const std::int64_t left = st.total_wanted - st.total_wanted_done;
        // Truncating division: 250 bytes left at 100 per second gives 2.
        if (left > 0) eta = left / st.download_payload_rate;
    }
    // No rate leaves eta at 0. A year or more is reported as -1.
    return eta < ONE_YEAR_SECONDS ? eta : -1;
}

Value file_progress_of(Torrent& torrent)
{
    const lt::torrent_info* info = metainfo(torrent);
    if (!info) return List{};
    const lt::file_storage& files = info->files();
    std::vector<std::int64_t> progress;
    // A throwing engine call is treated like an empty answer, so it falls into the all-zero branch
    // below.
    try {
        torrent.handle().file_progress(progress);
    } catch (const std::exception&) {
        progress.clear();
    }
    List out;
    // A count that disagrees with the metainfo gives one 0.0 per engine file rather than
    // misaligned values.
    if (static_cast<int>(progress.size()) != files.num_files()) {
        out.assign(static_cast<std::size_t>(files.num_files()), Value(0.0));
        return out;
    }
    out.reserve(progress.size());
    for (const lt::file_index_t file : files.file_range()) {
        const std::int64_t size = files.file_size(file);
        // The list covers every engine file including padding, so its position matches the engine
        // index that files_of reports.
        const auto done = static_cast<double>(progress[static_cast<std::size_t>(static_cast<int>(file))]);
        // A fraction from 0 to 1. Zero-size files report 0.0 instead of dividing by zero.
        out.emplace_back(size ? done / static_cast<double>(size) : 0.0);
    }
    return out;
}

// The files under their current names, or under those of the metainfo.
// Padding is no file to the user; each file keeps the engine's index, by
// which file_progress, file_priorities and renames name it.
Value files_of(Torrent& torrent, bool original)
{
    const lt::torrent_info* info = metainfo(torrent);
    if (!info) return List{};
    // original chooses the names from the metainfo over the current, possibly renamed, ones.
    const lt::file_storage& files = original ? info->orig_files() : info->files();
    // Paths are indexed by engine file index. This local copy lets each path be moved into its
    // entry.
    std::vector<std::string> paths = torrent.file_paths(original);
    const std::vector<lt::file_index_t> content = torrent.content_files();
    List out;
    out.reserve(content.size());
    for (const lt::file_index_t file : content) {
        // file_index_t is a strong type, so it is converted through int to index the vector.
        const auto index = static_cast<std::size_t>(static_cast<int>(file));
        out.emplace_back(Map{
            {"index", static_cast<int>(file)},
            {"path", std::move(paths[index])},
            {"size", files.file_size(file)},
            {"offset", files.file_offset(file)},
        });
    }
    return out;
}

Value num_files_of(Torrent& torrent)
{
    // Padding files are not counted, matching the length of the files list.
    return static_cast<std::int64_t>(torrent.content_files().size());
}

// The engine's total_done leaves padding out, so a complete torrent shows
// total_done equal to this.
Value total_size_of(Torrent& torrent)
{
    const lt::torrent_info* info = metainfo(torrent);
    if (!info) return 0;
    std::int64_t size = 0;
    // For example, content files of 700 and 300 bytes next to a 24-byte pad file give 1000.
    for (const lt::file_index_t file : torrent.content_files()) size += info->files().file_size(file);
    return size;
}

Value peers_of(Torrent& torrent)
{
    std::vector<lt::peer_info> peers;
    // The engine fills the vector with one entry per peer it knows.
    torrent.handle().get_peer_info(peers);
    // With no GeoIP reader, country stays empty.
    const GeoIPReader* geoip = torrent.core().geoip_instance();
    List out;
    out.reserve(peers.size());
    for (const auto& peer : peers) {
        // Peers still connecting have told nothing worth showing.
        if (peer.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
        std::string client;
        try {
            // Client bytes that decode_bytes rejects by throwing are shown as "unknown".
            client = decode_bytes(peer.client);
        } catch (const std::exception&) {
            client = "unknown";
        }
        const std::string address = peer.ip.address().to_string();
        std::string country = geoip ? geoip->country_code(address) : std::string();
        for (char& c : country)
            if (!std::isalpha(static_cast<unsigned char>(c))) c = ' ';
        out.emplace_back(Map{
            {"client", std::move(client)},
            {"country", std::move(country)},
            {"down_speed", peer.payload_down_speed},
            {"ip", fmt::format("{}:{}", address, peer.ip.port())},
            {"progress", static_cast<double>(peer.progress)},
            {"seed", static_cast<std::int64_t>(static_cast<std::uint32_t>(peer.flags & lt::peer_info::seed))},
            {"up_speed", peer.payload_up_speed},
        });
    }
    return out;
}

// Each piece: 3 had, 2 being downloaded from a peer, 1 available from a
// peer, 0 not available. Nothing while seeding, when every piece is had.
Value pieces_of(Torrent& torrent)
{
    const lt::torrent_info* info = metainfo(torrent);
    // Both cases answer a default-constructed Value rather than a list.
    if (!info || torrent.lt_status().is_seeding) return Value();
    const int num_pieces = info->num_pieces();
    lt::typed_bitfield<lt::piece_index_t> have = torrent.lt_status().pieces;
    // The cached status may hold no piece bitfield, since that costs extra to query, so the pieces
    // are fetched explicitly.
    if (have.size() != num_pieces) have = torrent.handle().status(lt::torrent_handle::query_pieces).pieces;
    std::vector<int> availability;
    torrent.handle().piece_availability(availability);
    List out;
    out.reserve(static_cast<std::size_t>(num_pieces));
    for (int piece = 0; piece < num_pieces; ++piece) {
        const auto index = static_cast<std::size_t>(piece);
        // The size test guards get_bit against a bitfield that still does not match the piece
        // count.
        if (have.size() == num_pieces && have.get_bit(lt::piece_index_t{piece}))
            out.emplace_back(3);
        else
            out.emplace_back(index < availability.size() && availability[index] > 0 ? 1 : 0);
    }
    std::vector<lt::peer_info> peers;
    torrent.handle().get_peer_info(peers);
    for (const auto& peer : peers) {
        // A negative index means the peer is downloading no piece.
        const int piece = static_cast<int>(peer.downloading_piece_index);
        // Applied after the first pass, so a piece in progress from any peer shows 2 over its 1 or
        // 0.
        if (piece >= 0 && piece < num_pieces) out[static_cast<std::size_t>(piece)] = 2;
    }
    return out;
}

Value time_since_transfer_of(Torrent& torrent)
{
    const std::int64_t download = seconds_since(torrent.lt_status().last_download);
    const std::int64_t upload = seconds_since(torrent.lt_status().last_upload);
    // -1 stands for never, so one direction that never happened yields the other: download -1 and
    // upload 30 give 30.
    if (download == -1) return upload;
    if (upload == -1) return download;
    // Otherwise the more recent transfer, the smaller count, wins.
    return std::min(download, upload);
}

// The order is part of the answer: a request for every key lists them so.
constexpr std::array<TorrentStatusKey, 77> KEYS{{
    {"active_time", [](Torrent& t) -> Value { return std::int64_t{t.lt_status().active_duration.count()}; }},
    {"seeding_time", [](Torrent& t) -> Value { return std::int64_t{t.lt_status().seeding_duration.count()}; }},
    {"finished_time", [](Torrent& t) -> Value { return std::int64_t{t.lt_status().finished_duration.count()}; }},
    {"all_time_download", engine_value<&EngineStatus::all_time_download>},
    {"storage_mode",
     [](Torrent& t) -> Value {
         // Every mode other than allocate is reported as sparse.
         return t.lt_status().storage_mode == lt::storage_mode_allocate ? "allocate" : "sparse";
     }},
    {"distributed_copies",
     [](Torrent& t) -> Value { return std::max(0.0, static_cast<double>(t.lt_status().distributed_copies)); }},
    {"download_payload_rate", engine_value<&EngineStatus::download_payload_rate>},
    {"file_priorities", file_priorities_of},
    {"hash", [](Torrent& t) -> Value { return t.torrent_id(); }},
    {"auto_managed", option_value<"auto_managed">},
    {"is_auto_managed", option_value<"auto_managed">},
    {"is_finished", [](Torrent& t) -> Value { return t.is_finished(); }},
    {"max_connections", option_value<"max_connections">},
    {"max_download_speed", option_value<"max_download_speed">},
    {"max_upload_slots", option_value<"max_upload_slots">},
    {"max_upload_speed", option_value<"max_upload_speed">},
    {"message", [](Torrent& t) -> Value { return t.statusmsg(); }},
    {"move_on_completed_path", option_value<"move_completed_path">},
    {"move_completed_path", option_value<"move_completed_path">},
    {"move_on_completed", option_value<"move_completed">},
    {"move_completed", option_value<"move_completed">},
    {"next_announce", [](Torrent& t) -> Value { return lt::total_seconds(t.lt_status().next_announce); }},
    // Connected peers that are not seeds.
    {"num_peers",
     [](Torrent& t) -> Value {
         const EngineStatus& st = t.lt_status();
         // The engine's peer count includes seeds, which are subtracted here.
         return st.num_peers - st.num_seeds;
     }},
    {"num_seeds", engine_value<&EngineStatus::num_seeds>},
    {"owner", option_value<"owner">},
    {"paused", [](Torrent& t) -> Value { return has_flag(t, lt::torrent_flags::paused); }},
    {"prioritize_first_last", option_value<"prioritize_first_last_pieces">},
    {"prioritize_first_last_pieces", option_value<"prioritize_first_last_pieces">},
    {"sequential_download", option_value<"sequential_download">},
    {"progress", progress_of},
    {"shared", option_value<"shared">},
    {"remove_at_ratio", option_value<"remove_at_ratio">},
    {"save_path", option_value<"download_location">},
    {"download_location", option_value<"download_location">},
    {"seeds_peers_ratio",
     [](Torrent& t) -> Value {
         const EngineStatus& st = t.lt_status();
         // No incomplete peers known answers -1.0 rather than dividing by zero.
         if (st.num_incomplete == 0) return -1.0;
         // For example, 30 complete and 10 incomplete give 3.0.
         return static_cast<double>(st.num_complete) / st.num_incomplete;
     }},
    {"seed_rank", engine_value<&EngineStatus::seed_rank>},
    {"state", [](Torrent& t) -> Value { return t.state(); }},
    {"stop_at_ratio", option_value<"stop_at_ratio">},
    {"stop_ratio", option_value<"stop_ratio">},
    {"time_added", [](Torrent& t) -> Value { return static_cast<std::int64_t>(t.lt_status().added_time); }},
    {"total_done", engine_value<&EngineStatus::total_done>},
    {"total_payload_download", engine_value<&EngineStatus::total_payload_download>},
    {"total_payload_upload", engine_value<&EngineStatus::total_payload_upload>},
    // The swarm as the trackers count it, not the connected peers.
    {"total_peers", engine_value<&EngineStatus::num_incomplete>},
    {"total_seeds", engine_value<&EngineStatus::num_complete>},
    {"total_uploaded", engine_value<&EngineStatus::all_time_upload>},
    {"total_wanted", engine_value<&EngineStatus::total_wanted>},
    {"total_remaining",
     [](Torrent& t) -> Value {
         const EngineStatus& st = t.lt_status();
         // Bytes still to fetch among the wanted files.
         return st.total_wanted - st.total_wanted_done;
     }},
    {"tracker", engine_value<&EngineStatus::current_tracker>},
    {"tracker_host", [](Torrent& t) -> Value { return t.tracker_host(); }},
    {"trackers", [](Torrent& t) -> Value { return t.trackers(); }},
    {"tracker_status", [](Torrent& t) -> Value { return t.tracker_status(); }},
    {"upload_payload_rate", engine_value<&EngineStatus::upload_payload_rate>},
    {"comment", metainfo_text<&lt::torrent_info::comment>},
    {"creator", metainfo_text<&lt::torrent_info::creator>},
    {"num_files", num_files_of},
    {"num_pieces", metainfo_value<&lt::torrent_info::num_pieces, 0>},
    {"piece_length", metainfo_value<&lt::torrent_info::piece_length, 0>},
    {"private", metainfo_value<&lt::torrent_info::priv, false>},
    {"total_size", total_size_of},
    {"eta", eta_of},
    {"file_progress", file_progress_of},
    {"files", [](Torrent& t) { return files_of(t, false); }},
    {"orig_files", [](Torrent& t) { return files_of(t, true); }},
    {"is_seed", engine_value<&EngineStatus::is_seeding>},
    {"peers", peers_of},
    {"queue", [](Torrent& t) -> Value { return static_cast<int>(t.lt_status().queue_position); }},
    {"ratio", [](Torrent& t) -> Value { return share_ratio(t.lt_status()); }},
    {"completed_time", [](Torrent& t) -> Value { return static_cast<std::int64_t>(t.lt_status().completed_time); }},
    {"last_seen_complete",
     [](Torrent& t) -> Value { return static_cast<std::int64_t>(t.lt_status().last_seen_complete); }},
    {"name", [](Torrent& t) -> Value { return torrent_name(t); }},
    {"pieces", pieces_of},
    {"seed_mode", [](Torrent& t) -> Value { return has_flag(t, lt::torrent_flags::seed_mode); }},
    {"super_seeding", [](Torrent& t) -> Value { return has_flag(t, lt::torrent_flags::super_seeding); }},
    {"time_since_download", [](Torrent& t) -> Value { return seconds_since(t.lt_status().last_download); }},
    {"time_since_upload", [](Torrent& t) -> Value { return seconds_since(t.lt_status().last_upload); }},
    {"time_since_transfer", time_since_transfer_of},
}};

// Built at compile time from KEYS, so status_keys hands out a span without building anything per
// call.
constexpr std::array<std::string_view, KEYS.size()> NAMES = [] {
    std::array<std::string_view, KEYS.size()> names{};
    for (std::size_t i = 0; i < KEYS.size(); ++i) names[i] = KEYS[i].name;
    return names;
}();

}  // namespace

std::span<const TorrentStatusKey> torrent_status_keys()
{
    // The span views the static array, so it stays valid for the whole program.
    return KEYS;
}

const TorrentStatusKey* find_torrent_status_key(std::string_view name)
{
    // Status requests for thousands of torrents look keys up many times
    // each.
    static const std::unordered_map<std::string_view, const TorrentStatusKey*> index = [] {
        std::unordered_map<std::string_view, const TorrentStatusKey*> out;
        for (const auto& key : KEYS) out.emplace(key.name, &key);
        return out;
    }();
    const auto it = index.find(name);
    // An unknown name answers nullptr rather than throwing; resolve_status_keys turns that into
    // KeyError.
    return it == index.end() ? nullptr : it->second;
}

StatusKeyRows resolve_status_keys(std::span<const std::string> names)
{
    StatusKeyRows rows;
    rows.reserve(names.size());
    for (const std::string& name : names) {
        const TorrentStatusKey* row = find_torrent_status_key(name);
        // One unknown name fails the whole request, and no partial row list is returned.
        if (!row) throw KeyError(name);
        // Requests hold a few keys: a scan is cheaper than a set.
        if (std::ranges::find(rows, row) == rows.end()) rows.push_back(row);
    }
    return rows;
}

StatusKeyRows all_status_key_rows()
{
    StatusKeyRows rows;
    rows.reserve(KEYS.size());
    // Pointers into the static KEYS, in table order, without any lookup.
    for (const TorrentStatusKey& row : KEYS) rows.push_back(&row);
    return rows;
}

std::string torrent_name(Torrent& torrent)
{
    const Value& option_name = option(torrent, "name");
    // An empty name option falls through to the metainfo name.
    if (option_name.is_string() && !option_name.as_string().empty()) return option_name.as_string();
    const std::optional<std::string>& from_metainfo = torrent.metainfo_name();
    // The metainfo name is preferred; otherwise the engine's name is decoded to text.
    std::string name = from_metainfo ? *from_metainfo : decode_bytes(torrent.lt_status().name);
    // Still empty, the torrent id names it, so a name is never empty.
    return name.empty() ? torrent.torrent_id() : name;
}

std::optional<std::string> metainfo_name_of(const lt::file_storage& files)
{
    const std::optional<lt::file_index_t> first = first_content_file(files);
    // A torrent made only of padding has no name from its files.
    if (!first) return std::nullopt;
    std::string name = files.file_path(*first);
    // Valid UTF-8, as nearly every path is, decodes to itself: kept rather
    // than copied.
    if (!is_valid_utf8(name)) name = decode_bytes(name);
    // Turning the first backslash into a slash and then cutting at the first slash cuts at
    // whichever separator comes first: "Album\\cd1/x" and "Album/cd1\\x" both give "Album".
    if (const auto slash = name.find('\\'); slash != std::string::npos) name[slash] = '/';
    // A single-file torrent has no separator, so the whole file name stays, as with "song.mp3".
    if (const auto slash = name.find('/'); slash != std::string::npos) name.resize(slash);
    return name;
}

double share_ratio(const lt::torrent_status& status)
{
    // Nothing done answers -1.0 rather than dividing by zero.
    if (status.total_done <= 0) return -1.0;
    // For example, 500 uploaded over 1000 done gives 0.5.
    return static_cast<double>(status.all_time_upload) / static_cast<double>(status.total_done);
}

std::span<const std::string_view> Torrent::status_keys()
{
    // The names are in table order, matching torrent_status_keys.
    return NAMES;
}

bool Torrent::is_status_key(std::string_view key)
{
    return find_torrent_status_key(key) != nullptr;
}

}  // namespace ostrel::core
