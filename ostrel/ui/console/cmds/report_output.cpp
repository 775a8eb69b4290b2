/*
 * Turns daemon status maps into colored console lines for torrent, file, peer, session, cache and
 * config reports. Most readers go through field, which throws std::out_of_range on a missing key,
 * so a formatter given an incomplete status throws instead of printing a partial report. The
 * manage lines, the label line, sort_torrents and the state counts look keys up instead. Daemon
 * text passes through escape_markup before it is joined with unescaped color tags. Torrent lines
 * are fitted to INFO_LINE_WIDTH; pretty-printed config maps are fitted to a fixed 80 columns.
 */
#include "ostrel/ui/console/cmds/report_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/console/cmds/command_values.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::console {

namespace {

const Value& field(const Map& status, std::string_view key)
{
    const Value* value = status.find_string(key);
    if (!value) throw std::out_of_range("the torrent status lacks the key " + std::string(key));
    return *value;
}

// Booleans count as 1 or 0; any other kind goes through as_float.
double number(const Map& status, std::string_view key)
{
    const Value& value = field(status, key);
    return value.is_bool() ? (value.as_bool() ? 1.0 : 0.0) : value.as_float();
}

// The cast truncates toward zero, so 3.9 becomes 3 and -0.5 becomes 0.
std::int64_t whole(const Map& status, std::string_view key)
{
    return static_cast<std::int64_t>(number(status, key));
}

// Daemon text, safe inside markup.
std::string text(const Map& status, std::string_view key)
{
    return escape_markup(value_text(field(status, key)));
}

std::string size_text(double bytes)
{
    return fsize(bytes, 1, true);
}

std::string speed_text(double rate)
{
    return fspeed(rate, 1, true);
}

// Anything but a bool or a number is false, strings included, so the text "true" reads as false.
bool truth(const Value& value)
{
    if (value.is_bool()) return value.as_bool();
    if (value.is_number()) return value.as_float() != 0.0;
    return false;
}

std::string seed_color()
{
    return std::string(state_color(torrent_state::SEEDING));
}

std::string peer_color()
{
    return std::string(state_color(torrent_state::DOWNLOADING));
}

// A negative count gives an empty string, so callers can pass a width difference without checking
// its sign.
std::string spaces(int count)
{
    return std::string(static_cast<std::size_t>(std::max(count, 0)), ' ');
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Empty pieces are kept: "a//b" gives {"a","","b"} and "" gives {""}. The result therefore always
// has at least one element, which file_list_lines relies on when it takes back().
std::vector<std::string> split_at(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        // substr with npos as the length takes the rest of the text, so the last piece needs no
        // special case.
        parts.emplace_back(text.substr(start, found == std::string_view::npos ? found : found - start));
        if (found == std::string_view::npos) break;
        start = found + 1;
    }
    return parts;
}

// Tells trim_string whether the name holds double-width characters.
bool has_wide_chars(std::string_view text)
{
    const std::u32string chars = to_u32(text);
    return std::any_of(chars.begin(), chars.end(), is_wide_char);
}

// The widest parts a file line can have; lines whose name leaves room for
// them get their parts in aligned columns.
constexpr std::string_view WIDEST_SIZE = " (1000.0 MiB)";
constexpr std::string_view WIDEST_PROGRESS = " 100.00%";
constexpr std::string_view WIDEST_PRIORITY = " Priority: Normal";

// Builds "name (size) progress% Priority: p". When the name fits beside the widest possible parts,
// each part is padded to that widest width so rows line up in columns. Otherwise the parts keep
// their natural width and the name is padded or trimmed into the remaining room.
std::string file_line(const std::string& indented_name, double size, double progress, std::int64_t priority)
{
    const std::string size_part = " ({!cyan!}" + size_text(size) + "{!input!})";
    const std::string progress_part = fmt::format(" {{!input!}}{:.2f}%", progress * 100);
    // Finished files show their priority in the plain input color; unfinished ones are red at
    // priority 0 and green otherwise.
    const std::string priority_color = progress >= 1.0 ? "{!input!}" : priority == 0 ? "{!error!}" : "{!success!}";
    const std::string priority_part = " {!info!}Priority: " + priority_color + format_priority(priority);

    const int name_width = strwidth(indented_name);
    // The three widest parts are 13, 8 and 17 columns wide, so widest_room is INFO_LINE_WIDTH
    // minus 38.
    const int widest_room = INFO_LINE_WIDTH - strwidth(std::string(WIDEST_SIZE) + std::string(WIDEST_PROGRESS) +
                                                       std::string(WIDEST_PRIORITY));
    // The +1 keeps at least one column between the name and its parts.
    if (widest_room > name_width + 1) {
        // size_part starts with " (", which substr(2) removes; the padding is placed after " (" so
        // the size is right-aligned inside the parentheses. Progress is right-aligned the same
        // way, and priority is padded after, so it is left-aligned.
        const std::string parts = " (" + spaces(strwidth(WIDEST_SIZE) - get_line_width(size_part)) +
                                  size_part.substr(2) +
                                  spaces(strwidth(WIDEST_PROGRESS) - get_line_width(progress_part)) + progress_part +
                                  priority_part + spaces(strwidth(WIDEST_PRIORITY) - get_line_width(priority_part));
        return escape_markup(pad_string(indented_name, widest_room - 2)) + parts;
    }
    const std::string parts = size_part + progress_part + priority_part;
    const int room = INFO_LINE_WIDTH - get_line_width(parts);
    // When even the natural-width parts leave no room beside the name, the name is trimmed to room
    // columns.
    const std::string name = room > name_width + 1 ? pad_string(indented_name, room - 2)
                                                   : trim_string(indented_name, room, has_wide_chars(indented_name));
    return escape_markup(name) + parts;
}

std::string peer_address(const std::string& ip)
{
    // A single colon is read as "host:port" and returned unchanged. Otherwise everything before
    // the last colon is an IPv6 address: "::1:6881" splits into {"","","1","6881"} and becomes
    // "[::1]:6881".
    if (std::count(ip.begin(), ip.end(), ':') == 1) return ip;
    std::vector<std::string> parts = split_at(ip, ':');
    const std::string port = parts.back();
    parts.pop_back();
    return "[" + join(parts, ":") + "]:" + port;
}

}  // namespace

// Each value kind gets its type color; none falls through to white on black bold.
std::string_view color_of_value(const Value& value)
{
    switch (value.kind()) {
        case Value::Kind::boolean:
            return type_color(ValueKind::BOOLEAN);
        case Value::Kind::integer:
        case Value::Kind::big_integer:
            return type_color(ValueKind::INTEGER);
        case Value::Kind::real:
            return type_color(ValueKind::REAL);
        case Value::Kind::string:
            return type_color(ValueKind::TEXT);
        case Value::Kind::list:
            return type_color(ValueKind::LIST);
        case Value::Kind::map:
            return type_color(ValueKind::MAP);
        case Value::Kind::none:
            break;
    }
    return "{!white,black,bold!}";
}

namespace {

constexpr std::size_t PRETTY_WIDTH = 80;
constexpr std::string_view PRETTY_INDENT = "  ";

// A value over as many lines as it needs to stay within the width: a map
// that does not fit on one line gets one entry per line, nested maps
// indented further.
void pretty_lines(const Value& value, const std::string& indent, std::string prefix, std::string suffix,
                  std::vector<std::string>& out)
{
    // The one-line repr decides the layout: non-maps and empty maps stay on one line even when
    // they are wider than PRETTY_WIDTH.
    const std::string flat = value.repr();
    if (!value.is_map() || value.as_map().empty() ||
        indent.size() + prefix.size() + flat.size() + suffix.size() <= PRETTY_WIDTH) {
        out.push_back(indent + prefix + flat + suffix);
        return;
    }
    out.push_back(indent + prefix + "{");
    const std::string inner = indent + std::string(PRETTY_INDENT);
    const Map& map = value.as_map();
    std::size_t left = map.size();
    // left counts down, so every entry but the last gets a comma. A three-entry map gives ",", ","
    // and "". Each child is laid out recursively with the deeper indent and its key's repr as
    // prefix, so the width test applies again at every level.
    for (const auto& [key, item] : map) pretty_lines(item, inner, key.repr() + ": ", --left ? "," : "", out);
    out.push_back(indent + "}" + suffix);
}

// Entries are sorted by the key's str() text; the pointers point into map and stay valid only
// while map is alive and unchanged.
std::vector<std::pair<std::string, const Value*>> sorted_entries(const Map& map)
{
    std::vector<std::pair<std::string, const Value*>> entries;
    for (const auto& [key, value] : map) entries.emplace_back(key.str(), &value);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

}  // namespace

// Capitalizes the first byte and lowercases the rest, so "seeding" and "SEEDING" both become
// "Seeding". The result is nullopt unless it matches an entry of STATES exactly.
std::optional<std::string> state_from_text(std::string_view typed)
{
    std::string state(typed);
    for (std::size_t i = 0; i < state.size(); ++i) {
        const auto c = static_cast<unsigned char>(state[i]);
        state[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    if (std::find(STATES.begin(), STATES.end(), state) == STATES.end()) return std::nullopt;
    return state;
}

// A non-map status becomes an empty map, and a missing key compares as a default Value.
// stable_sort keeps map order among equal values; reverse swaps the compared arguments, so ties
// keep that order in both directions.
std::vector<std::pair<std::string, Map>> sort_torrents(const Map& torrents, std::string_view key, bool reverse)
{
    std::vector<std::pair<std::string, Map>> sorted;
    for (const auto& [id, status] : torrents) sorted.emplace_back(id.str(), status.is_map() ? status.as_map() : Map{});
    const Value missing;
    const auto value_of = [&](const Map& status) -> const Value& {
        const Value* value = status.find_string(key);
        return value ? *value : missing;
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        return reverse ? value_of(b.second) < value_of(a.second) : value_of(a.second) < value_of(b.second);
    });
    return sorted;
}

// Returns two lines: the state letter, progress, name and id; then the totals, the rates (shown
// only when above zero) and the ETA. The trailing "\n" leaves a blank line after each torrent.
std::vector<std::string> info_short_lines(std::string_view torrent_id, const Map& status, bool interactive)
{
    const std::string state = value_text(field(status, "state"));
    const std::string name = value_text(field(status, "name"));
    std::string id(torrent_id);
    if (interactive) {
        // Only in interactive mode is the id shortened to the columns left after "[S] 99.99% " and
        // the name; the +1 keeps a separating space.
        const int room = INFO_LINE_WIDTH - strwidth("[S] 99.99% " + name);
        if (room < static_cast<int>(id.size()) + 1) id = shorten_hash(id, room);
    }
    // An empty state gives "[]" instead of failing on a missing first character.
    const std::string first_letter = state.empty() ? std::string() : char_substr(state, 0, 1);
    std::string first = std::string(state_color(state)) + "[" + escape_markup(first_letter) + "]" + " {!info!}" +
                        pad_string(format_progress(number(status, "progress")), 6, " ", PadSide::LEFT) + " {!input!}" +
                        escape_markup(name) + " {!cyan!}" + escape_markup(id);

    std::string second = "    {!info!}DL: {!input!}" +
                         ftotal_sized(number(status, "all_time_download"), number(status, "total_payload_download"));
    if (const double rate = number(status, "download_payload_rate"); rate > 0)
        second += " @ " + peer_color() + speed_text(rate);
    second += " {!info!}UL: {!input!}" +
              ftotal_sized(number(status, "total_uploaded"), number(status, "total_payload_upload"));
    if (const double rate = number(status, "upload_payload_rate"); rate > 0)
        second += " @ " + seed_color() + speed_text(rate);
    second += " {!info!}ETA: {!magenta!}" + format_time(number(status, "eta")) + "\n";
    return {std::move(first), std::move(second)};
}

// Which lines appear depends on the status. Down speed is shown only while Downloading, and up
// speed while Downloading or Seeding. The peers line appears only for Seeding, Downloading or
// Queued, and the progress line only while is_finished is false. The label appears only when
// present, and the file and peer listings only when detailed is set.
std::vector<std::string> info_long_lines(std::string_view torrent_id, const Map& status, bool detailed)
{
    std::vector<std::string> lines;
    const std::string state = value_text(field(status, "state"));
    lines.push_back("{!info!}Name: {!input!}" + text(status, "name"));
    lines.push_back("{!info!}ID: {!input!}" + escape_markup(torrent_id));

    std::string state_line = "{!info!}State: " + std::string(state_color(state)) + escape_markup(state);
    if (state == torrent_state::DOWNLOADING)
        state_line += " {!info!}Down Speed: {!input!}" + speed_text(number(status, "download_payload_rate"));
    if (state == torrent_state::DOWNLOADING || state == torrent_state::SEEDING)
        state_line += " {!info!}Up Speed: {!input!}" + speed_text(number(status, "upload_payload_rate"));
    lines.push_back(std::move(state_line));

    if (state == torrent_state::SEEDING || state == torrent_state::DOWNLOADING || state == torrent_state::QUEUED)
        lines.push_back(
            fmt::format("{{!info!}}Seeds: {{!input!}}{} ({}) {{!info!}}Peers: {{!input!}}{} ({}) "
                        "{{!info!}}Availability: {{!input!}}{:.2f} {{!info!}}Seed Rank: {{!input!}}{}",
                        whole(status, "num_seeds"), whole(status, "total_seeds"), whole(status, "num_peers"),
                        whole(status, "total_peers"), number(status, "distributed_copies"),
                        f_seedrank_dash(number(status, "seed_rank"), number(status, "seeding_time"))));

    const std::string done = size_text(number(status, "total_done"));
    const std::string total = size_text(number(status, "total_size"));
    // When done and total format identically, for example both "1.0 GiB", only the total is shown;
    // otherwise "done/total".
    lines.push_back("{!info!}Size: {!input!}" + (done == total ? total : done + "/" + total) +
                    " {!info!}Downloaded: {!input!}" + size_text(number(status, "all_time_download")) +
                    " {!info!}Uploaded: {!input!}" + size_text(number(status, "total_uploaded")) +
                    fmt::format(" {{!info!}}Share Ratio: {{!input!}}{:.2f}", number(status, "ratio")));
    lines.push_back("{!info!}ETA: {!input!}" + format_time(number(status, "eta")) + " {!info!}Seeding: {!input!}" +
                    format_time(number(status, "seeding_time")) + " {!info!}Active: {!input!}" +
                    format_time(number(status, "active_time")));
    lines.push_back("{!info!}Last Transfer: {!input!}" + format_time(number(status, "time_since_transfer")) +
                    " {!info!}Complete Seen: {!input!}" + format_date_never(number(status, "last_seen_complete")));
    lines.push_back("{!info!}Tracker: {!input!}" + text(status, "tracker_host"));
    lines.push_back("{!info!}Tracker status: {!input!}" + text(status, "tracker_status"));
    if (!truth(field(status, "is_finished"))) {
        const double progress = number(status, "progress");
        const std::string percent = fmt::format("{:.2f}%", progress);
        // The bar gets the line width less 13 columns and the percent text; "45.50%" is 6
        // characters, which leaves INFO_LINE_WIDTH minus 19 for the bar.
        const int bar_width = INFO_LINE_WIDTH - (13 + static_cast<int>(percent.size()));
        lines.push_back("{!info!}Progress: {!input!}" + percent + " " + f_progressbar(progress, bar_width));
    }
    lines.push_back("{!info!}Download Folder: {!input!}" + text(status, "download_location"));
    if (status.find_string("label")) lines.push_back("{!info!}Label: {!input!}" + text(status, "label"));

    if (detailed) {
        lines.emplace_back("\n{!info!}Files in torrent");
        for (auto& line : file_list_lines(status)) lines.push_back(std::move(line));
        lines.emplace_back("{!info!}Connected peers");
        const Value& peers = field(status, "peers");
        lines.push_back(peer_list_text(peers.is_list() ? peers.as_list() : List{}));
    }
    return lines;
}

std::vector<std::string> file_list_lines(const Map& status)
{
    // files, file_progress and file_priorities are read as lists.
    const List& files = field(status, "files").as_list();
    const List& progress = field(status, "file_progress").as_list();
    const List& priorities = field(status, "file_priorities").as_list();
    std::vector<std::string> lines;
    std::vector<std::string> previous_folders;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Map& file = files[i].as_map();
        std::vector<std::string> folders = split_at(value_text(field(file, "path")), '/');
        const std::string file_name = folders.back();
        folders.pop_back();

        // Once a folder differs, every deeper folder is a new one too,
        // even when it has the name of the previous file's folder there.
        bool same_so_far = true;
        // For example, "a/b/x" followed by "a/c/y" prints only "  c": depth 0 matches and depth 1
        // differs. "a/b/x" followed by "c/b/y" prints both "c" and "  b".
        for (std::size_t depth = 0; depth < folders.size(); ++depth) {
            same_so_far = same_so_far && depth < previous_folders.size() && previous_folders[depth] == folders[depth];
            if (!same_so_far) lines.push_back(std::string(2 * depth, ' ') + "{!cyan!}" + escape_markup(folders[depth]));
        }
        // A file's "index" picks its progress and priority when present, otherwise its position
        // does. An index past the end of either list gives progress 0 or priority -1.
        const std::size_t index =
            file.find_string("index") ? static_cast<std::size_t>(field(file, "index").as_int()) : i;
        const double file_progress = index < progress.size() ? progress[index].as_float() : 0.0;
        const std::int64_t priority = index < priorities.size() ? priorities[index].as_int() : -1;
        lines.push_back(
            file_line(std::string(2 * folders.size(), ' ') + file_name, number(file, "size"), file_progress, priority));
        previous_folders = std::move(folders);
    }
    return lines;
}

std::string peer_list_text(const List& peers)
{
    // An empty peer list is reported as an indented "None" rather than an empty string.
    if (peers.empty()) return "    None";
    std::vector<std::string> lines;
    for (const Value& entry : peers) {
        const Map& peer = entry.as_map();
        const std::string client = value_text(field(peer, "client"));
        // The columns are tab-separated: kind, country, address, client, up speed and down speed.
        std::string line =
            truth(field(peer, "seed")) ? seed_color() + "Seed\t{!input!}" : peer_color() + "Peer\t{!input!}";
        line += escape_markup(value_text(field(peer, "country"))) + "\t";
        line += escape_markup(peer_address(value_text(field(peer, "ip")))) + "\t";
        // Clients shorter than 16 characters get a second tab so that the speed columns stay
        // aligned.
        line += escape_markup(client) + (char_count(client) < 16 ? "\t\t" : "\t");
        line += seed_color() + speed_text(number(peer, "up_speed")) + "\t" + peer_color() +
                speed_text(number(peer, "down_speed"));
        lines.push_back(std::move(line));
    }
    return join(lines, "\n");
}

// raw prints the rates as plain numbers with six decimals; otherwise fspeed formats them.
// "dht.dht_nodes" is read as one literal key.
std::vector<std::string> session_status_lines(const Map& session, bool raw)
{
    const double up = number(session, "payload_upload_rate");
    const double down = number(session, "payload_download_rate");
    std::vector<std::string> lines;
    if (raw) {
        lines.push_back(fmt::format("{{!info!}}Total upload: {:.6f}", up));
        lines.push_back(fmt::format("{{!info!}}Total download: {:.6f}", down));
    } else {
        lines.push_back("{!info!}Total upload: " + fspeed(up));
        lines.push_back("{!info!}Total download: " + fspeed(down));
    }
    lines.push_back(fmt::format("{{!info!}}DHT Nodes: {}", whole(session, "dht.dht_nodes")));
    return lines;
}

std::vector<std::string> torrent_count_lines(const Map& torrents)
{
    std::vector<std::string> lines{fmt::format("{{!info!}}Total torrents: {}", torrents.size())};
    // STATES' first entry is skipped. A torrent whose status is not a map, or whose state is
    // missing or not a string, counts only in the total.
    for (auto state = STATES.begin() + 1; state != STATES.end(); ++state) {
        const auto count = std::count_if(torrents.begin(), torrents.end(), [&](const Map::Entry& entry) {
            const Value* value = entry.second.is_map() ? entry.second.as_map().find_string("state") : nullptr;
            return value && value->is_string() && value->as_string() == *state;
        });
        lines.push_back(fmt::format("{{!info!}} {}: {}", *state, count));
    }
    return lines;
}

std::vector<std::string> cache_lines(const Map& status)
{
    std::vector<std::string> lines;
    for (const auto& [key, value] : sorted_entries(status))
        lines.push_back("{!info!}" + escape_markup(key) + ": {!input!}" + escape_markup(value_text(*value)));
    return lines;
}

// Only keys listed in keys are printed, in sorted order, each colored by its value's kind. A map
// value is spread over lines by pretty_lines, and only its first line follows the key.
std::string config_text(const Map& config, std::span<const std::string> keys)
{
    std::string out;
    for (const auto& [key, value] : sorted_entries(config)) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        const std::string color(color_of_value(*value));
        std::vector<std::string> lines;
        if (value->is_map())
            pretty_lines(*value, "", "", "", lines);
        else
            lines.push_back(value_text(*value));
        out += escape_markup(key) + ": ";
        for (const std::string& line : lines) out += color + escape_markup(line) + "\n";
    }
    // Drops the final newline; the result is empty when no key matched.
    if (!out.empty()) out.pop_back();
    return out;
}

// A missing name is skipped, not thrown on, and every other entry follows the ID in the map's own
// order.
std::vector<std::string> manage_lines(std::string_view torrent_id, const Map& status)
{
    // The leading empty line separates each torrent's block from the previous output.
    std::vector<std::string> lines{""};
    if (const Value* name = status.find_string("name"))
        lines.push_back("{!info!}Name: {!input!}" + escape_markup(value_text(*name)));
    lines.push_back("{!info!}ID: {!input!}" + escape_markup(torrent_id));
    for (const auto& [key, value] : status) {
        if (key == Value("name")) continue;
        lines.push_back("{!info!}" + escape_markup(key.str()) + ": {!input!}" + escape_markup(value_text(value)));
    }
    return lines;
}

}  // namespace ostrel::console
