#include "ostrel/core/torrent_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <future>
#include <iterator>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/files/archive.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/files/unique_fd.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/text_decode.hpp"

// torrents.state is JSON: readable and repairable by hand, and the format
// the other files of the configuration folder use. Two things plain JSON
// cannot hold are escaped, so that every record comes back exactly:
//
//  - text that is not valid UTF-8 (Linux paths are bytes; a save_path
//    with such bytes must neither be lost nor altered) is written as
//    {"~bytes": "<hex>"};
//  - inside tracker maps (arbitrary values): whole numbers beyond 64 bits
//    as {"~int": "<digits>"}, NaN and infinities as {"~float": "nan"},
//    and maps whose keys are not all UTF-8 text, or whose only key begins
//    with "~", as {"~map": [[key, value], ...]}.
//
// An object with exactly one key that begins with "~" is always such an
// escape, never a map, so the reading is unambiguous. Fractions are
// written in their shortest exact decimal form (-1.0, 2.0, 1.5) and read
// back bit for bit.
//
// vexpack (the wire format, with 64-bit fractions and invalid UTF-8 kept)
// would also round-trip exactly, but makes an opaque binary file of what
// users may need to read or mend after years of use; libtorrent's bencode
// has no fractions; Value's JSON conversion is not lossless (it cannot
// hold bytes, and writes non-text keys as text).

namespace ostrel::core {

namespace fs = std::filesystem;
using JSON = nlohmann::ordered_json;

namespace {

const log::Logger& logger()
{
    return torrent_manager_logger();
}

// Tracker maps hold a few levels at most; the limit keeps decoding (which
// recurses per level) safe from a crafted file.
constexpr int MAX_VALUE_DEPTH = 32;
constexpr std::string_view ESCAPE_PREFIX = "~";
constexpr std::string_view BYTES_ESCAPE = "~bytes";
constexpr std::string_view INT_ESCAPE = "~int";
constexpr std::string_view FLOAT_ESCAPE = "~float";
constexpr std::string_view MAP_ESCAPE = "~map";
// The whole numbers of ostrel's values stay below this many characters.
constexpr std::size_t MAX_INT_DIGITS = 64;
// bdecode's default of two million tokens would refuse the resume file of
// a large session whose entries are dictionaries (older files); each token
// costs 8 bytes, and the file size limit bounds them anyway.
constexpr int RESUME_TOKEN_LIMIT = 50'000'000;
constexpr int RESUME_DEPTH_LIMIT = 100;

[[noreturn]] void format_error(std::string message)
{
    throw StateFormatError(std::move(message));
}

// ---------------------------------------------------------------------------
// Escapes

std::string to_hex(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 0xf]);
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0) format_error("odd number of hexadecimal digits");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) format_error("not a hexadecimal digit");
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

JSON escape(std::string_view tag, JSON payload)
{
    JSON out = JSON::object();
    out[std::string(tag)] = std::move(payload);
    return out;
}

// The tag and payload when `j` is an escape.
std::optional<std::pair<std::string_view, const JSON*>> as_escape(const JSON& j)
{
    if (!j.is_object() || j.size() != 1) return std::nullopt;
    const auto it = j.begin();
    const std::string_view key = it.key();
    if (!key.starts_with(ESCAPE_PREFIX)) return std::nullopt;
    return std::pair{key, &it.value()};
}

const std::string& escape_text(const JSON& payload, std::string_view tag)
{
    if (!payload.is_string()) format_error(fmt::format("{} holds {}, not text", tag, payload.type_name()));
    return payload.get_ref<const std::string&>();
}

std::string_view kind_of(const JSON& j)
{
    return j.type_name();
}

JSON encode_text(const std::string& s)
{
    if (is_valid_utf8(s)) return s;
    return escape(BYTES_ESCAPE, to_hex(s));
}

std::string decode_text(const JSON& j)
{
    if (j.is_string()) return j.get<std::string>();
    if (const auto e = as_escape(j); e && e->first == BYTES_ESCAPE) return from_hex(escape_text(*e->second, e->first));
    format_error(fmt::format("expected text, found {}", kind_of(j)));
}

JSON encode_real(double d)
{
    if (std::isfinite(d)) return d;
    return escape(FLOAT_ESCAPE, std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf");
}

double decode_special_real(const std::string& text)
{
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    format_error(fmt::format("unknown fraction \"{}\"", text));
}

std::int64_t decode_whole_number(const JSON& j)
{
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            format_error("whole number out of range");
        return static_cast<std::int64_t>(u);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    format_error(fmt::format("expected a whole number, found {}", kind_of(j)));
}

int decode_int(const JSON& j)
{
    const std::int64_t v = decode_whole_number(j);
    if (v < INT_MIN || v > INT_MAX) format_error(fmt::format("{} is out of range", v));
    return static_cast<int>(v);
}

double decode_real(const JSON& j)
{
    if (j.is_number_float()) return j.get<double>();
    if (j.is_number_integer()) return static_cast<double>(decode_whole_number(j));
    if (const auto e = as_escape(j); e && e->first == FLOAT_ESCAPE)
        return decode_special_real(escape_text(*e->second, e->first));
    format_error(fmt::format("expected a number, found {}", kind_of(j)));
}

BigInt decode_big_int(const std::string& digits)
{
    const std::string_view magnitude = std::string_view(digits).substr(digits.starts_with('-') ? 1 : 0);
    const bool canonical = !magnitude.empty() && digits.size() < MAX_INT_DIGITS &&
                           magnitude.find_first_not_of("0123456789") == std::string_view::npos &&
                           (magnitude[0] != '0' || (magnitude.size() == 1 && magnitude == digits));
    if (!canonical) format_error(fmt::format("\"{}\" is not a whole number", digits));
    return BigInt{digits};
}

// ---------------------------------------------------------------------------
// Any value (tracker maps)

JSON encode_value(const Value& v, int depth);

bool map_fits_json_object(const Map& m)
{
    for (const auto& [key, value] : m)
        if (!key.is_string() || !is_valid_utf8(key.as_string())) return false;
    return !(m.size() == 1 && m.begin()->first.as_string().starts_with(ESCAPE_PREFIX));
}

JSON encode_map(const Map& m, int depth)
{
    if (map_fits_json_object(m)) {
        JSON out = JSON::object();
        for (const auto& [key, value] : m) out[key.as_string()] = encode_value(value, depth + 1);
        return out;
    }
    JSON pairs = JSON::array();
    for (const auto& [key, value] : m)
        pairs.push_back(JSON::array({encode_value(key, depth + 1), encode_value(value, depth + 1)}));
    return escape(MAP_ESCAPE, std::move(pairs));
}

JSON encode_value(const Value& v, int depth)
{
    if (depth > MAX_VALUE_DEPTH) format_error("value nested too deep");
    switch (v.kind()) {
        case Value::Kind::none:
            return nullptr;
        case Value::Kind::boolean:
            return v.as_bool();
        case Value::Kind::integer:
            return v.as_int();
        case Value::Kind::big_integer:
            return escape(INT_ESCAPE, v.as_big_int().digits);
        case Value::Kind::real:
            return encode_real(v.as_float());
        case Value::Kind::string:
            return encode_text(v.as_string());
        case Value::Kind::list: {
            JSON out = JSON::array();
            for (const auto& item : v.as_list()) out.push_back(encode_value(item, depth + 1));
            return out;
        }
        case Value::Kind::map:
            return encode_map(v.as_map(), depth);
    }
    format_error("unknown value kind");
}

Value decode_value(const JSON& j, int depth);

Value decode_escaped_map(const JSON& payload, int depth)
{
    if (!payload.is_array()) format_error("~map holds no list of pairs");
    std::vector<Map::Entry> entries;
    entries.reserve(payload.size());
    for (const auto& pair : payload) {
        if (!pair.is_array() || pair.size() != 2) format_error("~map holds something other than a pair");
        Value key = decode_value(pair[0], depth + 1);
        if (key.is_map()) format_error("a map key is a map");
        entries.emplace_back(std::move(key), decode_value(pair[1], depth + 1));
    }
    return Map(std::move(entries));
}

Value decode_escape(std::string_view tag, const JSON& payload, int depth)
{
    if (tag == BYTES_ESCAPE) return from_hex(escape_text(payload, tag));
    if (tag == INT_ESCAPE) return decode_big_int(escape_text(payload, tag));
    if (tag == FLOAT_ESCAPE) return decode_special_real(escape_text(payload, tag));
    if (tag == MAP_ESCAPE) return decode_escaped_map(payload, depth);
    format_error(fmt::format("unknown escape \"{}\"", tag));
}

Value decode_value(const JSON& j, int depth)
{
    if (depth > MAX_VALUE_DEPTH) format_error("value nested too deep");
    switch (j.type()) {
        case JSON::value_t::null:
            return {};
        case JSON::value_t::boolean:
            return j.get<bool>();
        case JSON::value_t::number_integer:
            return j.get<std::int64_t>();
        case JSON::value_t::number_unsigned:
            return Value(j.get<unsigned long long>());
        case JSON::value_t::number_float:
            return j.get<double>();
        case JSON::value_t::string:
            return j.get<std::string>();
        case JSON::value_t::array: {
            List out;
            out.reserve(j.size());
            for (const auto& item : j) out.push_back(decode_value(item, depth + 1));
            return out;
        }
        case JSON::value_t::object: {
            if (const auto e = as_escape(j)) return decode_escape(e->first, *e->second, depth);
            std::vector<Map::Entry> entries;
            entries.reserve(j.size());
            for (const auto& [key, value] : j.items()) entries.emplace_back(key, decode_value(value, depth + 1));
            return Map(std::move(entries));
        }
        default:
            format_error(fmt::format("unexpected {}", kind_of(j)));
    }
}

// ---------------------------------------------------------------------------
// Record fields: one codec per member type, one table row per field.

JSON encode_field(const std::string& s)
{
    return encode_text(s);
}
JSON encode_field(bool b)
{
    return b;
}
JSON encode_field(int i)
{
    return i;
}
JSON encode_field(double d)
{
    return encode_real(d);
}
JSON encode_field(const List& list)
{
    JSON out = JSON::array();
    for (const auto& item : list) out.push_back(encode_value(item, 1));
    return out;
}
JSON encode_field(const std::vector<int>& numbers)
{
    return numbers;
}
JSON encode_field(const std::optional<int>& number)
{
    return number ? JSON(*number) : JSON(nullptr);
}

void decode_field(const JSON& j, std::string& out)
{
    out = decode_text(j);
}
void decode_field(const JSON& j, bool& out)
{
    if (!j.is_boolean()) format_error(fmt::format("expected true or false, found {}", kind_of(j)));
    out = j.get<bool>();
}
void decode_field(const JSON& j, int& out)
{
    out = decode_int(j);
}
void decode_field(const JSON& j, double& out)
{
    out = decode_real(j);
}
void decode_field(const JSON& j, List& out)
{
    if (!j.is_array()) format_error(fmt::format("expected a list, found {}", kind_of(j)));
    out.clear();
    for (const auto& item : j) out.push_back(decode_value(item, 1));
}
void decode_field(const JSON& j, std::vector<int>& out)
{
    if (!j.is_array()) format_error(fmt::format("expected a list, found {}", kind_of(j)));
    out.clear();
    for (const auto& item : j) out.push_back(decode_int(item));
}
void decode_field(const JSON& j, std::optional<int>& out)
{
    out = j.is_null() ? std::nullopt : std::optional<int>(decode_int(j));
}

struct FieldCodec {
    std::string_view name;
    JSON (*encode)(const TorrentState&);
    void (*decode)(const JSON&, TorrentState&);
};

template <auto Member>
constexpr FieldCodec field(std::string_view name)
{
    return {name, [](const TorrentState& s) { return encode_field(s.*Member); },
            [](const JSON& j, TorrentState& s) { decode_field(j, s.*Member); }};
}

constexpr std::array<FieldCodec, 26> FIELDS{{
    field<&TorrentState::torrent_id>("torrent_id"),
    field<&TorrentState::filename>("filename"),
    field<&TorrentState::trackers>("trackers"),
    field<&TorrentState::storage_mode>("storage_mode"),
    field<&TorrentState::paused>("paused"),
    field<&TorrentState::save_path>("save_path"),
    field<&TorrentState::max_connections>("max_connections"),
    field<&TorrentState::max_upload_slots>("max_upload_slots"),
    field<&TorrentState::max_upload_speed>("max_upload_speed"),
    field<&TorrentState::max_download_speed>("max_download_speed"),
    field<&TorrentState::prioritize_first_last>("prioritize_first_last"),
    field<&TorrentState::sequential_download>("sequential_download"),
    field<&TorrentState::file_priorities>("file_priorities"),
    field<&TorrentState::queue>("queue"),
    field<&TorrentState::auto_managed>("auto_managed"),
    field<&TorrentState::is_finished>("is_finished"),
    field<&TorrentState::stop_ratio>("stop_ratio"),
    field<&TorrentState::stop_at_ratio>("stop_at_ratio"),
    field<&TorrentState::remove_at_ratio>("remove_at_ratio"),
    field<&TorrentState::move_completed>("move_completed"),
    field<&TorrentState::move_completed_path>("move_completed_path"),
    field<&TorrentState::magnet>("magnet"),
    field<&TorrentState::owner>("owner"),
    field<&TorrentState::shared>("shared"),
    field<&TorrentState::super_seeding>("super_seeding"),
    field<&TorrentState::name>("name"),
}};

// Fails to compile when a member is added to TorrentState without its row
// above (and the array's size) following.
[[maybe_unused]] void every_field_has_a_row(const TorrentState& s)
{
    [[maybe_unused]] const auto& [a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19,
                                  a20, a21, a22, a23, a24, a25, a26] = s;
    static_assert(FIELDS.size() == 26);
}

JSON encode_record(const TorrentState& s)
{
    JSON out = JSON::object();
    for (const auto& f : FIELDS) out[std::string(f.name)] = f.encode(s);
    return out;
}

SavedTorrentState decode_record(const JSON& j)
{
    if (!j.is_object()) format_error(fmt::format("expected a record, found {}", kind_of(j)));
    SavedTorrentState out;
    // One pass over the record's own fields, which come in table order
    // when this daemon wrote them: a start reads ten thousand records.
    std::bitset<FIELDS.size()> decoded;
    std::size_t next = 0;
    for (const auto& [key, value] : j.items()) {
        out.fields.insert(out.fields.end(), key);
        std::size_t row = next;
        if (row >= FIELDS.size() || FIELDS[row].name != key)
            row = static_cast<std::size_t>(std::ranges::find(FIELDS, std::string_view(key), &FieldCodec::name) -
                                           FIELDS.begin());
        if (row == FIELDS.size() || decoded[row]) continue;
        decoded.set(row);
        next = row + 1;
        try {
            FIELDS[row].decode(value, out.state);
        } catch (const StateFormatError& e) {
            format_error(fmt::format("field {}: {}", FIELDS[row].name, e.what()));
        }
    }
    return out;
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string json_failure(const nlohmann::json::exception& e)
{
    const std::string_view what = e.what();
    const auto end = what.find("] ");
    return std::string(end == std::string_view::npos ? what : what.substr(end + 2));
}

// ---------------------------------------------------------------------------
// Files

std::string errno_text(std::string_view what, int err = errno)
{
    return fmt::format("{}: {}", what, std::generic_category().message(err));
}

// The file's bytes, or none when it does not exist. Throws
// std::runtime_error with the reason, also for a file over `limit` bytes.
std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit)
{
    // Non-blocking so that a FIFO planted under the name cannot hang the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(errno_text("cannot open"));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(errno_text("cannot stat"));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
    const auto too_large = [limit] {
        return std::runtime_error(fmt::format("larger than the {} bytes this daemon reads", limit));
    };
    if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large();
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("cannot read"));
        }
        if (n == 0) break;
        // The file may have grown since fstat.
        if (content.size() + static_cast<std::size_t>(n) > limit) throw too_large();
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix)
{
    fs::path out = path;
    out += suffix;
    return out;
}

// The texts that differ between the two files written by replace_keeping_backup.
struct ReplaceTexts {
    std::string_view set_failed;  // path, failure
    std::string_view restoring;   // backup path
};

constexpr ReplaceTexts STATE_TEXTS{"Failed to set new state file {}: {}", "Restoring backup of state from: {}"};
constexpr ReplaceTexts RESUME_TEXTS{"Failed to set new file {}: {}", "Restoring backup from: {}"};

void log_runtime(int level, std::string_view format, fmt::format_args args)
{
    logger().emit(level, std::source_location::current(), fmt::vformat(format, args));
}

// Writes `bytes` to "<path>.tmp", synced; moves the current file to
// "<path>.bak"; moves the new file into place (BackupRule::move_aside): at
// every moment the file or its backup holds a complete earlier version.
ReplaceOutcome replace_keeping_backup(const fs::path& path, std::string_view bytes, const ReplaceTexts& texts)
{
    const auto log_step = [&texts](const ReplaceNote& note) {
        const std::string path_text = note.path.string();
        const std::string backup_text = note.backup.string();
        switch (note.event) {
            case ReplaceEvent::write_failed:
                logger().error("Unable to save {}: {}", path_text, note.reason());
                break;
            case ReplaceEvent::backup_failed:
                logger().error("Unable to backup {} to {}: {}", path_text, backup_text, note.reason());
                break;
            case ReplaceEvent::place_failed: {
                const std::string failure = note.reason();
                log_runtime(log::ERROR, texts.set_failed, fmt::make_format_args(path_text, failure));
                break;
            }
            case ReplaceEvent::restoring:
                log_runtime(log::INFO, texts.restoring, fmt::make_format_args(backup_text));
                break;
            case ReplaceEvent::restore_failed:
                logger().error("Unable to restore {} to {}: {}", backup_text, path_text, note.reason());
                break;
            case ReplaceEvent::backing_up:
            case ReplaceEvent::writing:
            case ReplaceEvent::placing:
                break;
        }
    };
    return safe_replace(path, bytes, PRIVATE_FILE_MODE, BackupRule::move_aside, log_step);
}

// The bytes to write for `state`, checked to read back as the same bytes
// so that a fault of the encoder can never replace a good file by one that
// loses torrents at the next start.
std::string checked_state_bytes(const TorrentManagerState& state)
{
    std::string bytes = encode_state(state);
    if (bytes.size() > MAX_STATE_FILE_SIZE)
        format_error(
            fmt::format("{} bytes, more than the {} bytes the reader takes", bytes.size(), MAX_STATE_FILE_SIZE));
    if (encode_state(state_of(decode_state(bytes))) != bytes)
        format_error("the encoded state does not read back the same");
    return bytes;
}

// The resume data of one candidate file; throws std::runtime_error when it
// cannot be read or is not a bencoded dictionary.
std::optional<ResumeDataIndex> read_resume_data(const fs::path& path)
{
    auto bytes = read_bounded(path, MAX_RESUME_DATA_FILE_SIZE);
    if (!bytes) return std::nullopt;
    return ResumeDataIndex(std::move(*bytes));
}

std::string bencode_resume_data(ResumeData data)
{
    lt::entry dict(lt::entry::dictionary_t);
    auto& entries = dict.dict();
    for (auto& [id, bytes] : data) entries.emplace(id, lt::entry(std::move(bytes)));
    std::string out;
    lt::bencode(std::back_inserter(out), dict);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

const std::vector<std::string_view>& torrent_state_field_names()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& f : FIELDS) out.push_back(f.name);
        return out;
    }();
    return names;
}

std::string encode_state(const TorrentManagerState& state)
{
    // One record per line: a file of thousands of torrents stays small and
    // can still be read, compared and mended line by line.
    std::string out = fmt::format("{{\"version\": {}, \"torrents\": [", STATE_FORMAT_VERSION);
    const char* separator = "\n";
    try {
        for (const auto& s : state.torrents) {
            out += separator;
            out += encode_record(s).dump();
            separator = ",\n";
        }
    } catch (const nlohmann::json::exception& e) {
        format_error(json_failure(e));
    }
    out += "\n]}\n";
    return out;
}

namespace {

// A state this large is parsed record by record on several threads: one
// parse of ten thousand records is most of a start's reading.
constexpr std::size_t SPLIT_DECODE_MIN_BYTES = std::size_t{256} << 10;
constexpr std::size_t MAX_DECODE_THREADS = 4;
constexpr std::size_t RECORDS_PER_DECODE_THREAD = 1000;

// Where the parts of a state file lie in its bytes, found without parsing
// them: the version's text and each record's text.
struct StateLayout {
    std::string_view version;
    std::vector<std::string_view> records;
};

// Finds the layout of the usual file shape: an object whose keys carry no
// escapes, with one "version" and one "torrents" list. The texts it hands
// out are not checked here: each is parsed on its own afterwards, and the
// whole file is valid JSON exactly when they all parse, since the scan
// checks everything between them. Any other shape answers none, and the
// file is parsed in one piece as before.
class StateScanner {
public:
    explicit StateScanner(std::string_view bytes) : bytes_(bytes) {}

    std::optional<StateLayout> layout()
    {
        StateLayout out;
        bool have_version = false;
        bool have_torrents = false;
        if (!eat('{')) return std::nullopt;
        if (eat('}')) return std::nullopt;
        do {
            const auto key = plain_key();
            if (!key || !eat(':')) return std::nullopt;
            skip_space();
            if (*key == "version") {
                if (std::exchange(have_version, true)) return std::nullopt;
                const auto value = value_text();
                if (!value) return std::nullopt;
                out.version = *value;
            } else if (*key == "torrents") {
                if (std::exchange(have_torrents, true) || !records(out.records)) return std::nullopt;
            } else {
                // Other keys are ignored, but the file must still parse.
                const auto value = value_text();
                if (!value || !JSON::accept(*value)) return std::nullopt;
            }
        } while (eat(','));
        if (!eat('}')) return std::nullopt;
        skip_space();
        if (at_ != bytes_.size() || !have_version || !have_torrents) return std::nullopt;
        return out;
    }

private:
    void skip_space()
    {
        while (at_ < bytes_.size() &&
               (bytes_[at_] == ' ' || bytes_[at_] == '\t' || bytes_[at_] == '\n' || bytes_[at_] == '\r'))
            ++at_;
    }

    bool eat(char c)
    {
        skip_space();
        if (at_ >= bytes_.size() || bytes_[at_] != c) return false;
        ++at_;
        return true;
    }

    // Past the string that begins at at_; false when it has no end.
    bool skip_string()
    {
        for (++at_; at_ < bytes_.size(); ++at_) {
            if (bytes_[at_] == '\\') {
                ++at_;
            } else if (bytes_[at_] == '"') {
                ++at_;
                return true;
            }
        }
        return false;
    }

    std::optional<std::string_view> plain_key()
    {
        if (!eat('"')) return std::nullopt;
        const std::size_t first = at_;
        while (at_ < bytes_.size() && bytes_[at_] != '"') {
            const auto c = static_cast<unsigned char>(bytes_[at_]);
            if (c == '\\' || c < 0x20 || c >= 0x7f) return std::nullopt;
            ++at_;
        }
        if (at_ >= bytes_.size()) return std::nullopt;
        return bytes_.substr(first, at_++ - first);
    }

    // The text of the value at at_, its brackets balanced (not matched by
    // kind: the parse of the text checks that).
    std::optional<std::string_view> value_text()
    {
        skip_space();
        const std::size_t first = at_;
        if (at_ >= bytes_.size()) return std::nullopt;
        if (bytes_[at_] == '"') {
            if (!skip_string()) return std::nullopt;
            return bytes_.substr(first, at_ - first);
        }
        int depth = 0;
        while (at_ < bytes_.size()) {
            const char c = bytes_[at_];
            if (c == '"') {
                if (!skip_string()) return std::nullopt;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                if (--depth == 0) {
                    ++at_;
                    break;
                }
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                break;
            }
            ++at_;
        }
        if (depth != 0 || at_ == first) return std::nullopt;
        return bytes_.substr(first, at_ - first);
    }

    bool records(std::vector<std::string_view>& out)
    {
        if (!eat('[')) return false;
        if (eat(']')) return true;
        do {
            const auto record = value_text();
            if (!record) return false;
            out.push_back(*record);
        } while (eat(','));
        return eat(']');
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
};

std::int64_t checked_version(const JSON& version)
{
    const std::int64_t v = decode_whole_number(version);
    if (v < 1) format_error(fmt::format("unknown format version {}", v));
    if (v > STATE_FORMAT_VERSION)
        format_error(fmt::format("format version {} is newer than this daemon reads ({})", v, STATE_FORMAT_VERSION));
    return v;
}

// One record's outcome when records are parsed apart.
struct SplitRecord {
    std::optional<SavedTorrentState> saved;
    bool parsed = false;
    std::string error;
};

// The records of a large file, parsed on several threads. None when a
// record's text is not JSON: the whole file's parse then tells where.
std::optional<SavedState> decode_split_state(const StateLayout& layout)
{
    JSON version;
    try {
        version = JSON::parse(layout.version);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    std::vector<SplitRecord> results(layout.records.size());
    const auto decode = [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            try {
                const JSON record = JSON::parse(layout.records[i]);
                results[i].parsed = true;
                results[i].saved = decode_record(record);
            } catch (const nlohmann::json::exception&) {
                // Not parsed: the whole file's parse reports it.
            } catch (const StateFormatError& e) {
                results[i].error = e.what();
            }
        }
    };
    const std::size_t count = layout.records.size();
    const std::size_t parts = std::clamp<std::size_t>(count / RECORDS_PER_DECODE_THREAD, 1, MAX_DECODE_THREADS);
    std::vector<std::future<void>> others;
    for (std::size_t part = 1; part < parts; ++part)
        others.push_back(std::async(std::launch::async, decode, count * part / parts, count * (part + 1) / parts));
    decode(0, count / parts);
    for (auto& other : others) other.get();

    // Checked in the order of the whole file's parse: its syntax, the
    // version, then the records in turn.
    if (!std::ranges::all_of(results, &SplitRecord::parsed)) return std::nullopt;
    checked_version(version);
    SavedState out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!results[i].saved) format_error(fmt::format("torrent {}: {}", i + 1, results[i].error));
        out.push_back(std::move(*results[i].saved));
    }
    return out;
}

}  // namespace

SavedState decode_state(std::string_view bytes)
{
    if (bytes.size() >= SPLIT_DECODE_MIN_BYTES) {
        if (const auto layout = StateScanner(bytes).layout())
            if (auto saved = decode_split_state(*layout)) return std::move(*saved);
    }
    JSON doc;
    try {
        doc = JSON::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        format_error(json_failure(e));
    }
    if (!doc.is_object()) format_error(fmt::format("expected an object, found {}", kind_of(doc)));
    const auto version = doc.find("version");
    if (version == doc.end()) format_error("no format version");
    checked_version(*version);
    const auto torrents = doc.find("torrents");
    if (torrents == doc.end() || !torrents->is_array()) format_error("no list of torrents");
    SavedState out;
    out.reserve(torrents->size());
    for (const auto& record : *torrents) {
        try {
            out.push_back(decode_record(record));
        } catch (const StateFormatError& e) {
            format_error(fmt::format("torrent {}: {}", out.size() + 1, e.what()));
        }
    }
    return out;
}

TorrentManagerState state_of(const SavedState& saved)
{
    TorrentManagerState out;
    out.torrents.reserve(saved.size());
    for (const auto& record : saved) out.torrents.push_back(record.state);
    return out;
}

TorrentManagerState state_of(SavedState&& saved)
{
    TorrentManagerState out;
    out.torrents.reserve(saved.size());
    for (auto& record : saved) out.torrents.push_back(std::move(record.state));
    return out;
}

SavedState open_state(const fs::path& state_folder)
{
    const fs::path main = state_folder / STATE_FILE;
    for (const fs::path& path : {main, with_suffix(main, ".bak")}) {
        logger().info("Loading torrent state: {}", path.string());
        try {
            const auto bytes = read_bounded(path, MAX_STATE_FILE_SIZE);
            if (!bytes) continue;
            SavedState state = decode_state(*bytes);
            logger().info("Successfully loaded {}", path.string());
            return state;
        } catch (const std::exception& e) {
            logger().error("Unable to load {}: {}", path.string(), e.what());
            if (path == main)
                archive_state(state_folder, fmt::format("Unable to load {}: {}", path.string(), e.what()));
        }
    }
    return {};
}

TorrentManagerState fixup_state(const fs::path& state_folder, const SavedState& saved)
{
    return fixup_state(state_folder, SavedState(saved));
}

TorrentManagerState fixup_state(const fs::path& state_folder, SavedState&& saved)
{
    if (!saved.empty()) {
        const auto& names = torrent_state_field_names();
        const std::set<std::string> current(names.begin(), names.end());
        if (saved.front().fields != current) {
            try {
                archive_state(state_folder, "Migration of TorrentState required.");
            } catch (const std::exception& e) {
                logger().error("Unable to update state file to a compatible version: {}", e.what());
            }
        }
    }
    // Decoding already left every missing field at its default.
    return state_of(std::move(saved));
}

bool write_state(const fs::path& state_folder, const TorrentManagerState& state,
                 const std::optional<TorrentManagerState>& previous)
{
    return write_state(state_folder, state, previous ? &*previous : nullptr);
}

bool write_state(const fs::path& state_folder, const TorrentManagerState& state, const TorrentManagerState* previous)
{
    if (previous && *previous == state) return false;
    const fs::path path = state_folder / STATE_FILE;
    std::string bytes;
    try {
        bytes = checked_state_bytes(state);
    } catch (const std::exception& e) {
        logger().error("Unable to save {}: {}", path.string(), e.what());
        return false;
    }
    logger().debug("Saving the state of {} torrents to {}", state.torrents.size(), path.string());
    return replace_keeping_backup(path, bytes, STATE_TEXTS) == ReplaceOutcome::replaced;
}

ResumeDataIndex::ResumeDataIndex(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes)))
{
    lt::error_code ec;
    int error_pos = 0;
    const lt::bdecode_node dict = lt::bdecode(*bytes_, ec, &error_pos, RESUME_DEPTH_LIMIT, RESUME_TOKEN_LIMIT);
    if (ec) throw std::runtime_error(fmt::format("{} at byte {}", ec.message(), error_pos));
    if (dict.type() != lt::bdecode_node::dict_t) throw std::runtime_error("not a bencoded dictionary");
    entries_.reserve(static_cast<std::size_t>(dict.dict_size()));
    for (int i = 0; i < dict.dict_size(); ++i) {
        const auto [key, value] = dict.dict_at(i);
        // Entries are byte strings; older files held the dictionaries
        // themselves, whose bencoded bytes are the same resume data. Both
        // lie in bytes_, as does the key.
        const std::string_view id(key.data(), key.size());
        if (value.type() == lt::bdecode_node::string_t) {
            const auto data = value.string_value();
            entries_.emplace(id, std::string_view(data.data(), data.size()));
        } else if (value.type() == lt::bdecode_node::dict_t) {
            const auto section = value.data_section();
            entries_.emplace(id, std::string_view(section.data(), static_cast<std::size_t>(section.size())));
        } else {
            logger().debug("Skipping resume data of {}: not a byte string", std::string(key));
        }
    }
}

std::optional<std::string_view> ResumeDataIndex::find(std::string_view torrent_id) const
{
    const auto entry = entries_.find(torrent_id);
    if (entry == entries_.end()) return std::nullopt;
    return entry->second;
}

ResumeData ResumeDataIndex::copy() const
{
    ResumeData out;
    for (const auto& [id, data] : entries_) out.emplace(id, data);
    return out;
}

ResumeData load_resume_data_file(const fs::path& state_folder, const fs::path& config_folder, bool warn)
{
    return load_resume_data_index(state_folder, config_folder, warn).copy();
}

ResumeDataIndex load_resume_data_index(const fs::path& state_folder, const fs::path& config_folder, bool warn)
{
    const fs::path main = state_folder / RESUME_DATA_FILE;
    for (const fs::path& path : {main, with_suffix(main, ".bak"), config_folder / RESUME_DATA_FILE}) {
        logger().debug("Opening {} for load: {}", path.filename().string(), path.string());
        try {
            auto data = read_resume_data(path);
            if (!data) throw std::runtime_error(errno_text("cannot open", ENOENT));
            logger().info("Successfully loaded {}: {}", path.filename().string(), path.string());
            return std::move(*data);
        } catch (const std::exception& e) {
            if (warn) {
                logger().warning("Unable to load {}: {}", path.string(), e.what());
            } else {
                logger().debug("Unable to load {}: {}", path.string(), e.what());
            }
        }
    }
    return {};
}

std::optional<bool> write_resume_data_file(const fs::path& state_folder, ResumeData data, bool write_empty)
{
    if (data.empty() && !write_empty) return true;
    const fs::path path = state_folder / RESUME_DATA_FILE;
    std::string bytes;
    try {
        bytes = bencode_resume_data(std::move(data));
        if (bytes.size() > MAX_RESUME_DATA_FILE_SIZE)
            throw std::runtime_error(fmt::format("{} bytes, more than the {} bytes the reader takes", bytes.size(),
                                                 MAX_RESUME_DATA_FILE_SIZE));
    } catch (const std::exception& e) {
        logger().error("Unable to save {}: {}", path.string(), e.what());
        return false;
    }
    switch (replace_keeping_backup(path, bytes, RESUME_TEXTS)) {
        case ReplaceOutcome::replaced:
            return true;
        case ReplaceOutcome::place_failed:
            return std::nullopt;
        case ReplaceOutcome::write_failed:
        case ReplaceOutcome::backup_failed:
            break;
    }
    return false;
}

void archive_state(const fs::path& state_folder, std::string_view message)
{
    logger().warning("{}", message);
    const fs::path resume = state_folder / RESUME_DATA_FILE;
    const fs::path state = state_folder / STATE_FILE;
    archive_files("state", {resume, with_suffix(resume, ".bak"), state, with_suffix(state, ".bak")},
                  std::string(message));
}

bool safe_state_marker_exists(const fs::path& state_folder)
{
    struct stat st {};
    return ::lstat((state_folder / SAFE_STATE_MARKER).c_str(), &st) == 0;
}

bool create_safe_state_marker(const fs::path& state_folder)
{
    const fs::path path = state_folder / SAFE_STATE_MARKER;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Null times mean now, for an old marker as for a new one.
    if (fd.get() < 0 || ::futimens(fd.get(), nullptr) != 0 || fd.close() != 0) {
        logger().warning("Unable to create {}: {}", path.string(), errno_text("open"));
        return false;
    }
    return true;
}

bool remove_safe_state_marker(const fs::path& state_folder)
{
    const fs::path path = state_folder / SAFE_STATE_MARKER;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger().warning("Unable to remove {}: {}", path.string(), errno_text("unlink"));
        return false;
    }
    return true;
}

}  // namespace ostrel::core
