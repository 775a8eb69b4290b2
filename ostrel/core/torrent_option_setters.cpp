// Torrent: its options. Each option that reaches the engine has a setter,
// found by key in one table; add_options_to puts the same settings into
// the engine's add, for the torrents added with their options.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_info.hpp>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_log.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/constants.hpp"

namespace lt = libtorrent;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_log::LOGGER_NAME);

// repr puts the offending value in the message, so a caller sees exactly what was refused.
std::invalid_argument bad_option(std::string_view key, const Value& value)
{
    return std::invalid_argument(fmt::format("Invalid value for torrent option {}: {}", key, value.repr()));
}

// A float is truncated toward zero, so 2.7 gives 2. Infinity and NaN are refused, as are strings
// and bools.
std::int64_t whole_option(std::string_view key, const Value& value)
{
    if (value.is_int()) return value.as_int();
    if (value.is_float() && std::isfinite(value.as_float())) return static_cast<std::int64_t>(value.as_float());
    throw bad_option(key, value);
}

// Ints are accepted and read as double, so 100 gives 100.0.
double number_option(std::string_view key, const Value& value)
{
    if (value.is_int() || value.is_float()) return value.as_float();
    throw bad_option(key, value);
}

// Ints count as flags, 0 as false and anything else as true. Anything else throws.
bool flag_option(std::string_view key, const Value& value)
{
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int() != 0;
    throw bad_option(key, value);
}

std::string text_option(std::string_view key, const Value& value)
{
    if (value.is_string()) return value.as_string();
    throw bad_option(key, value);
}

const List& list_option(std::string_view key, const Value& value)
{
    if (value.is_list()) return value.as_list();
    throw bad_option(key, value);
}

// Engine calls take int; 64-bit settings saturate, so 5000000000 becomes INT_MAX.
int clamp_to_int(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// Engine rate limit in bytes/s of a KiB/s option: -1 (unlimited) for a
// negative value.
int rate_limit(double kib_per_second)
{
    // Example: 1.5 KiB/s gives 1536 bytes/s, and 0.0005 KiB/s truncates to 0. Speeds from
    // INT_MAX/1024 KiB/s upward saturate at INT_MAX.
    if (kib_per_second < 0) return -1;
    const double bytes = std::trunc(kib_per_second * 1024);
    return bytes >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
}

// One priority per engine file, from one per engine file or one per content
// file in order; nullopt for another length. Padding gets 0 either way: the
// engine never downloads it, and stored as 0 it never reads as a skipped
// file wanted again.
std::optional<std::vector<lt::download_priority_t>> priorities_per_engine_file(
    const lt::file_storage& files, const std::vector<lt::download_priority_t>& wanted)
{
    // Example: three engine files with padding at index 1 give content [0, 2]. Two wanted values
    // map to files 0 and 2 in turn; three map by index. Either way file 1 stays 0.
    const auto num_files = static_cast<std::size_t>(files.num_files());
    const std::vector<lt::file_index_t> content = content_files_of(files);
    const bool one_per_engine_file = wanted.size() == num_files;
    // An empty list is refused even for a torrent whose files all match, so callers never apply
    // "nothing".
    if (wanted.empty() || (!one_per_engine_file && wanted.size() != content.size())) return std::nullopt;
    std::vector<lt::download_priority_t> per_file(num_files, lt::dont_download);
    for (std::size_t i = 0; i < content.size(); ++i) {
        const auto index = static_cast<std::size_t>(static_cast<int>(content[i]));
        per_file[index] = wanted[one_per_engine_file ? index : i];
    }
    return per_file;
}

using OptionSetter = void (*)(Torrent&, const Value&, const CallContext&);

// One table row: the option key and the setter that converts and applies its value.
struct OptionSetterEntry {
    std::string_view key;
    OptionSetter set;
};

// The options whose change reaches the engine. The others are only stored.
constexpr std::array<OptionSetterEntry, 16> OPTION_SETTERS{{
    {"max_connections",
     [](Torrent& t, const Value& v, const CallContext&) { t.set_max_connections(whole_option("max_connections", v)); }},
    {"max_upload_slots", [](Torrent& t, const Value& v,
                            const CallContext&) { t.set_max_upload_slots(whole_option("max_upload_slots", v)); }},
    {"max_upload_speed", [](Torrent& t, const Value& v,
                            const CallContext&) { t.set_max_upload_speed(number_option("max_upload_speed", v)); }},
    {"max_download_speed",
     [](Torrent& t, const Value& v, const CallContext&) {
         // Each setter converts its value with the strict helpers above, so a wrong kind throws
         // invalid_argument before the Torrent is touched.
         t.set_max_download_speed(number_option("max_download_speed", v));
     }},
    {"prioritize_first_last_pieces",
     [](Torrent& t, const Value& v, const CallContext&) {
         t.set_prioritize_first_last_pieces(flag_option("prioritize_first_last_pieces", v));
     }},
    {"sequential_download",
     [](Torrent& t, const Value& v, const CallContext&) {
         t.set_sequential_download(flag_option("sequential_download", v));
     }},
    {"auto_managed",
     [](Torrent& t, const Value& v, const CallContext&) { t.set_auto_managed(flag_option("auto_managed", v)); }},
    {"super_seeding",
     [](Torrent& t, const Value& v, const CallContext&) { t.set_super_seeding(flag_option("super_seeding", v)); }},
    {"stop_ratio",
     [](Torrent& t, const Value& v, const CallContext&) { t.set_stop_ratio(number_option("stop_ratio", v)); }},
    {"stop_at_ratio",
     [](Torrent& t, const Value& v, const CallContext&) { t.set_stop_at_ratio(flag_option("stop_at_ratio", v)); }},
    {"remove_at_ratio",
     [](Torrent& t, const Value& v, const CallContext&) { t.set_remove_at_ratio(flag_option("remove_at_ratio", v)); }},
    {"move_completed",
     [](Torrent& t, const Value& v, const CallContext&) { t.set_move_completed(flag_option("move_completed", v)); }},
    {"move_completed_path",
     [](Torrent& t, const Value& v, const CallContext&) {
         // Keys missing from this table, such as "shared" and "name", reach the torrent only
         // through options_.set in apply_option.
         t.set_move_completed_path(text_option("move_completed_path", v));
     }},
    {"download_location", [](Torrent& t, const Value& v,
                             const CallContext&) { t.set_download_location(text_option("download_location", v)); }},
    {"file_priorities",
     [](Torrent& t, const Value& v, const CallContext&) { t.set_file_priorities(list_option("file_priorities", v)); }},
    {"owner", [](Torrent& t, const Value& v, const CallContext& c) { t.set_owner(text_option("owner", v), c); }},
}};

// Linear search over the 16 rows. nullptr tells apply_option to store the value without any engine
// call.
OptionSetter option_setter(std::string_view key)
{
    for (const auto& entry : OPTION_SETTERS)
        if (entry.key == key) return entry.set;
    return nullptr;
}

}  // namespace

// ---- Options ----

void Torrent::add_options_to(const Map& options, const std::optional<List>& trackers, lt::add_torrent_params& params)
{
    // Each as its setter converts it; see set_max_connections and the rest.
    const auto whole = [&options](std::string_view key) -> std::optional<std::int64_t> {
        // Unlike the setters, a missing or wrong-kind value here is skipped and never throws, so a
        // bad saved option leaves the engine's default in params.
        const Value* value = options.find(key);
        if (!value || !(value->is_int() || (value->is_float() && std::isfinite(value->as_float())))) return {};
        return whole_option(key, *value);
    };
    const auto number = [&options](std::string_view key) -> std::optional<double> {
        const Value* value = options.find(key);
        if (!value || !(value->is_int() || value->is_float())) return {};
        return value->as_float();
    };
    // A false value clears the flag, so a default set earlier in params is overridden and not just
    // left in place.
    const auto flag = [&options, &params](std::string_view key, lt::torrent_flags_t engine_flag) {
        const Value* value = options.find(key);
        if (!value || !(value->is_bool() || value->is_int())) return;
        if (flag_option(key, *value))
            params.flags |= engine_flag;
        else
            params.flags &= ~engine_flag;
    };
    // Same mapping as set_max_connections: 0 becomes -1 and 1 becomes 2, so 1 gives
    // params.max_connections 2.
    if (const auto connections = whole("max_connections"))
        params.max_connections = clamp_to_int(*connections == 0 ? -1 : *connections == 1 ? 2 : *connections);
    if (const auto slots = whole("max_upload_slots")) params.max_uploads = clamp_to_int(*slots);
    if (const auto up = number("max_upload_speed")) params.upload_limit = rate_limit(*up);
    if (const auto down = number("max_download_speed")) params.download_limit = rate_limit(*down);
    flag("sequential_download", lt::torrent_flags::sequential_download);
    flag("super_seeding", lt::torrent_flags::super_seeding);

    const Value* priorities = options.find("file_priorities");
    // File priorities need valid metadata to map onto engine files; a magnet without it gets none
    // here.
    if (params.ti && params.ti->is_valid() && priorities && priorities->is_list()) {
        std::vector<lt::download_priority_t> wanted;
        for (const Value& priority : priorities->as_list()) {
            // Reading stops at the first entry outside 0 to 7 or not an int. The size check below
            // then drops the whole list instead of applying only part of it.
            if (!priority.is_int() || priority.as_int() < 0 || priority.as_int() > 7) break;
            wanted.emplace_back(static_cast<std::uint8_t>(priority.as_int()));
        }
        auto per_file = wanted.size() == priorities->as_list().size()
                            ? priorities_per_engine_file(params.ti->files(), wanted)
                            : std::nullopt;
        if (per_file) params.file_priorities = std::move(*per_file);
    }
    // Without a tracker list, params keeps whatever trackers it already had.
    if (!trackers) return;
    std::vector<std::string> urls;
    std::vector<int> tiers;
    for (const Value& tracker : *trackers) {
        const Value* url = tracker.is_map() ? tracker.as_map().find("url") : nullptr;
        const Value* tier = tracker.is_map() ? tracker.as_map().find("tier") : nullptr;
        // Any malformed entry (no string url, or a tier outside 0 to 255) returns at once, leaving
        // params' trackers untouched; the list is taken all or nothing.
        if (!url || !url->is_string() || !tier || !tier->is_int() || tier->as_int() < 0 || tier->as_int() > 255) return;
        urls.push_back(url->as_string());
        tiers.push_back(static_cast<int>(tier->as_int()));
    }
    params.trackers = std::move(urls);
    params.tracker_tiers = std::move(tiers);
}

void Torrent::set_options(const Map& options, const CallContext& caller)
{
    // The constructor applies what the add or the saved state gave; a
    // stored folder that went bad stops the torrent instead
    // (stop_if_location_unsafe), so that no torrent is lost. A folder
    // given again unchanged is not the caller's choice.
    if (!creating_) {
        for (const std::string_view key : {"download_location", "move_completed_path"}) {
            const Value* folder = options.find(key);
            // The check runs only for a string that differs from the stored value, as the comment
            // above describes for an unchanged folder.
            if (folder && folder->is_string() && *folder != options_[key])
                check_data_folder(folder->as_string(), key, caller);
        }
    }
    const Value* priorities = options.find("file_priorities");
    const Value* first_last = options.find("prioritize_first_last_pieces");
    // The file-priority setter applies the flag after the new priorities,
    // which would undo it if it ran first.
    const bool flag_by_priorities = priorities && first_last;
    // Stored directly, with no engine work. The file-priority setter reads it at its end and
    // applies the piece boost once, after the new priorities.
    if (flag_by_priorities)
        options_.set("prioritize_first_last_pieces", flag_option("prioritize_first_last_pieces", *first_last));
    for (const auto& [key, value] : options) {
        if (flag_by_priorities && key == Value("prioritize_first_last_pieces")) continue;
        apply_option(key, value, caller);
    }
}

void Torrent::apply_option(const Value& key, const Value& value, const CallContext& caller)
{
    // Keys that are not strings, or are not torrent options, are dropped without any error.
    if (!key.is_string() || !is_torrent_option(key.as_string())) return;
    // The owner and sharing decide who sees the torrent.
    if (key.as_string() == "shared" || key.as_string() == "owner") core_.note_torrent_change();
    if (const OptionSetter set = option_setter(key.as_string()))
        set(*this, value, caller);
    else
        options_.set(key, value);
}

void Torrent::set_max_connections(std::int64_t max_connections)
{
    // Example: 0 is stored as -1 and 1 as 2. Other values, negatives included, pass through.
    if (max_connections == 0)
        max_connections = -1;
    else if (max_connections == 1)
        max_connections = 2;
    options_.set("max_connections", max_connections);
    // The option is always stored. The handle is told only while engine_has_options_ is false, and
    // the value is clamped to int.
    if (!engine_has_options_) handle_.set_max_connections(clamp_to_int(max_connections));
}

void Torrent::set_max_upload_slots(std::int64_t max_slots)
{
    options_.set("max_upload_slots", max_slots);
    if (!engine_has_options_) handle_.set_max_uploads(clamp_to_int(max_slots));
}

void Torrent::set_max_upload_speed(double kib_per_second)
{
    options_.set("max_upload_speed", kib_per_second);
    // The stored option keeps KiB/s. Only the engine gets bytes/s, with a negative value becoming
    // -1.
    if (!engine_has_options_) handle_.set_upload_limit(rate_limit(kib_per_second));
}

void Torrent::set_max_download_speed(double kib_per_second)
{
    options_.set("max_download_speed", kib_per_second);
    if (!engine_has_options_) handle_.set_download_limit(rate_limit(kib_per_second));
}

void Torrent::set_prioritize_first_last_pieces(bool prioritize)
{
    // Without metadata it returns before storing anything.
    if (!has_metadata_ || !torrent_info_) return;
    options_.set("prioritize_first_last_pieces", prioritize);
    // Turning the boost off re-runs the file priorities, which reset every piece priority and so
    // undo the raised ends.
    if (!prioritize) {
        // The file priorities set every piece priority again.
        set_file_priorities(options_["file_priorities"].is_list() ? options_["file_priorities"].as_list() : List{});
        return;
    }
    const lt::file_storage& files = torrent_info_->files();
    const std::int64_t piece_length = files.piece_length();
    const std::int64_t last_piece = static_cast<std::int64_t>(files.num_pieces()) - 1;
    // A torrent with no pieces or a zero piece length has nothing to boost.
    if (piece_length <= 0 || last_piece < 0) return;
    // The piece priorities the file priorities give (each piece takes the
    // highest priority of the files it holds, as the engine sets them). The
    // engine applies new file priorities to its pieces only after a disk
    // round trip, so its own piece list may still be the old one here;
    // building from the stored file priorities gives the same answer
    // whichever comes first.
    std::vector<lt::download_priority_t> file_priorities;
    // The stored list is used only when its length equals the engine file count; otherwise the
    // handle's current file priorities are used.
    if (const Value& stored = options_["file_priorities"];
        stored.is_list() && static_cast<int>(stored.as_list().size()) == files.num_files()) {
        for (const Value& priority : stored.as_list())
            file_priorities.emplace_back(static_cast<std::uint8_t>(priority.as_int()));
    } else {
        file_priorities = handle_.get_file_priorities();
    }
    // Pieces start at 0 and take the highest priority of any file they touch. Example: with 16 KiB
    // pieces, a file at priority 1 covering 0 to 20 KiB and a file at priority 4 starting at 20
    // KiB make piece 1 priority 4.
    std::vector<lt::download_priority_t> priorities(static_cast<std::size_t>(last_piece + 1), lt::dont_download);
    for (const lt::file_index_t file : files.file_range()) {
        const auto index = static_cast<std::size_t>(static_cast<int>(file));
        const std::int64_t size = files.file_size(file);
        // Empty files, padding files, and files beyond the priority list add nothing.
        if (size <= 0 || index >= file_priorities.size() || files.pad_file_at(file)) continue;
        const std::int64_t first = files.file_offset(file) / piece_length;
        const std::int64_t last = std::min((files.file_offset(file) + size - 1) / piece_length, last_piece);
        for (std::int64_t piece = first; piece <= last; ++piece) {
            auto& priority = priorities[static_cast<std::size_t>(piece)];
            priority = std::max(priority, file_priorities[index]);
        }
    }
    // An empty file at the very end lies at the torrent's size, one past
    // its last piece.
    const auto piece_at = [&](lt::file_index_t file, std::int64_t offset) {
        return std::min((files.file_offset(file) + offset) / piece_length, last_piece);
    };
    const auto raise = [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t piece = first; piece <= last; ++piece) {
            auto& priority = priorities[static_cast<std::size_t>(piece)];
            // Only pieces already wanted are raised, so a skipped file's ends are not downloaded.
            if (priority != lt::dont_download) priority = lt::top_priority;
        }
    };
    for (const lt::file_index_t file : content_files()) {
        const std::int64_t size = files.file_size(file);
        // Example: a 1000000-byte file at offset 0 with 16384-byte pieces has two_percent = 20000.
        // Its head covers pieces 0 to 1, and its tail, bytes 980000 to 999999, covers pieces 59 to
        // 61.
        const std::int64_t two_percent = static_cast<std::int64_t>(0.02 * static_cast<double>(size));
        raise(piece_at(file, 0), piece_at(file, two_percent));
        // max(size - 1, 0) keeps an empty file's tail at its own offset instead of one byte before
        // it.
        raise(piece_at(file, size - two_percent), piece_at(file, std::max<std::int64_t>(size - 1, 0)));
    }
    handle_.prioritize_pieces(priorities);
}

void Torrent::set_sequential_download(bool sequential)
{
    options_.set("sequential_download", sequential);
    // Stored always. The engine flag changes only while engine_has_options_ is false.
    if (!engine_has_options_) set_engine_flag(lt::torrent_flags::sequential_download, sequential);
}

void Torrent::set_auto_managed(bool auto_managed)
{
    options_.set("auto_managed", auto_managed);
    // While creating_ is set, known_flags_ is read in place of the handle's flags.
    const lt::torrent_flags_t flags = creating_ ? known_flags_ : handle_.flags();
    // A torrent paused and not auto-managed is left out of the engine's queue. Setting
    // auto_managed on it would let the queue start it, so only the option is stored.
    const bool user_paused = (flags & lt::torrent_flags::paused) && !(flags & lt::torrent_flags::auto_managed);
    if (user_paused) return;
    // A saved torrent that entered the engine running got the flag with its
    // add: telling the engine again, and reading the status back, would
    // cost two round trips to its thread per torrent of a start.
    if (creating_ && engine_has_options_ && static_cast<bool>(flags & lt::torrent_flags::auto_managed) == auto_managed)
        return;
    set_engine_flag(lt::torrent_flags::auto_managed, auto_managed);
    // From here creating_ is false, so later flag reads come from the handle and the shortcut
    // above no longer applies.
    creating_ = false;
    update_state();
}

void Torrent::set_super_seeding(bool super_seeding)
{
    options_.set("super_seeding", super_seeding);
    if (!engine_has_options_) set_engine_flag(lt::torrent_flags::super_seeding, super_seeding);
}

void Torrent::set_stop_ratio(double ratio)
{
    // Stored only; no engine call is made for the ratio options.
    options_.set("stop_ratio", ratio);
}

void Torrent::set_stop_at_ratio(bool stop_at_ratio)
{
    options_.set("stop_at_ratio", stop_at_ratio);
}

void Torrent::set_remove_at_ratio(bool remove_at_ratio)
{
    options_.set("remove_at_ratio", remove_at_ratio);
}

void Torrent::set_move_completed(bool move_completed)
{
    options_.set("move_completed", move_completed);
}

// Stored only. Any folder check happened in set_options before this setter ran.
void Torrent::set_move_completed_path(std::string path)
{
    options_.set("move_completed_path", std::move(path));
}

// Stored only; the engine is not asked to move anything here. The folder check happens in
// set_options and is skipped while creating_.
void Torrent::set_download_location(std::string path)
{
    options_.set("download_location", std::move(path));
}

void Torrent::set_file_priorities(const List& priorities)
{
    // Without metadata the call does nothing, and the stored option keeps its old value.
    if (!has_metadata_ || !torrent_info_) return;
    std::vector<lt::download_priority_t> wanted;
    wanted.reserve(priorities.size());
    for (const Value& priority : priorities) {
        // The whole list is checked before anything changes, so one bad entry throws and leaves
        // the torrent as it was.
        if (!priority.is_int() || priority.as_int() < 0 || priority.as_int() > 7)
            throw std::invalid_argument(
                fmt::format("File priorities must be whole numbers from 0 to 7, not {}", priority.repr()));
        wanted.emplace_back(static_cast<std::uint8_t>(priority.as_int()));
    }

    const lt::file_storage& files = torrent_info_->files();
    auto per_file = priorities_per_engine_file(files, wanted);
    if (per_file) {
        if (!engine_has_options_) handle_.prioritize_files(*per_file);
    } else {
        logger().debug("Unable to set new file priorities.");
        per_file = priorities_per_engine_file(files, handle_.get_file_priorities());
    }
    List stored;
    if (per_file)
        for (const auto priority : *per_file)
            stored.emplace_back(static_cast<int>(static_cast<std::uint8_t>(priority)));

    // Example: old [0, 4] and new [4, 4] means file 0 went from skipped to wanted, so is_finished_
    // is cleared.
    const Value& previous = options_["file_priorities"];
    if (previous.is_list()) {
        const List& old = previous.as_list();
        for (std::size_t i = 0; i < old.size() && i < stored.size(); ++i) {
            if (old[i] == Value(0) && stored[i].as_int() > 0) {
                // A skipped file is wanted again: the torrent downloads.
                is_finished_ = false;
                update_state();
                break;
            }
        }
    }
    options_.set("file_priorities", std::move(stored));
    // Runs after the new priorities are stored, so the boost is built from them; set_options
    // relies on this order.
    if (options_["prioritize_first_last_pieces"] == Value(true)) set_prioritize_first_last_pieces(true);
}

void Torrent::on_file_priorities_applied()
{
    // Re-runs the piece boost from the stored file priorities when the flag is on.
    if (options_["prioritize_first_last_pieces"] == Value(true)) set_prioritize_first_last_pieces(true);
}

void Torrent::set_owner(std::string owner, const CallContext& caller)
{
    // Only an admin caller changes the owner. Others are ignored without an error, and no change
    // is noted.
    if (session_auth_level(core_.eventmanager().rpc_server(), caller) == AUTH_LEVEL_ADMIN) {
        options_.set("owner", std::move(owner));
        core_.note_torrent_change();
    }
}

}  // namespace ostrel::core
