// The record codec of torrents.state: each torrent's record as one JSON
// object per line, its fields in table order.
#include "ostrel/core/torrent_state.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "ostrel/wire/value_json.hpp"
#include "ostrel/wire/vexpack.hpp"

// torrents.state is JSON: readable and repairable by hand, and the format
// the other files of the configuration folder use. Records are written in
// the exact form of value_json.hpp, whose escapes give back every record
// exactly: a save_path that is not valid UTF-8 (Linux paths are bytes)
// must neither be lost nor altered, nor may a tracker map's values change
// kind.
//
// vexpack (the wire format, with 64-bit fractions and invalid UTF-8 kept)
// would also round-trip exactly, but makes an opaque binary file of what
// users may need to read or mend after years of use; libtorrent's bencode
// has no fractions; the plain JSON form is not lossless (it cannot hold
// bytes, and writes non-text keys as text).

namespace ostrel::core {

using JSON = nlohmann::ordered_json;

namespace {

// Tracker maps hold a few levels at most; the limit keeps decoding (which
// recurses per level) safe from a crafted file. Levels count from the
// field's list, so its items may nest one level less.
constexpr int MAX_VALUE_DEPTH = 32;
constexpr int MAX_ITEM_DEPTH = MAX_VALUE_DEPTH - 1;

[[noreturn]] void format_error(std::string message)
{
    throw StateFormatError(std::move(message));
}

std::string_view kind_of(const JSON& j)
{
    return j.type_name();
}

int decode_int(const JSON& j)
{
    const std::int64_t v = whole_from_exact_json(j);
    if (v < INT_MIN || v > INT_MAX) format_error(fmt::format("{} is out of range", v));
    return static_cast<int>(v);
}

// ---------------------------------------------------------------------------
// Record fields: one codec per member type, one table row per field.

JSON encode_field(const std::string& s)
{
    return exact_json_text(s);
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
    return exact_json_real(d);
}
JSON encode_field(const List& list)
{
    JSON out = JSON::array();
    for (const auto& item : list) out.push_back(to_exact_json(item, MAX_ITEM_DEPTH));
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
    out = text_from_exact_json(j);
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
    out = real_from_exact_json(j);
}
void decode_field(const JSON& j, List& out)
{
    if (!j.is_array()) format_error(fmt::format("expected a list, found {}", kind_of(j)));
    out.clear();
    for (const auto& item : j) out.push_back(from_exact_json(item, MAX_ITEM_DEPTH));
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

constexpr std::array<FieldCodec, TORRENT_STATE_FIELD_COUNT> FIELDS{{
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
    static_assert(FIELDS.size() == 26 && TORRENT_STATE_FIELD_COUNT == 26);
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
        std::size_t row = next;
        if (row >= FIELDS.size() || FIELDS[row].name != key)
            row = static_cast<std::size_t>(std::ranges::find(FIELDS, std::string_view(key), &FieldCodec::name) -
                                           FIELDS.begin());
        if (row == FIELDS.size()) {
            out.fields.add_other(key);
            continue;
        }
        out.fields.add_known(row);
        if (decoded[row]) continue;
        decoded.set(row);
        next = row + 1;
        try {
            FIELDS[row].decode(value, out.state);
        } catch (const StateFormatError& e) {
            format_error(fmt::format("field {}: {}", FIELDS[row].name, e.what()));
        } catch (const ExactJSONError& e) {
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

// Large states are encoded and decoded in parts, each on its own thread,
// with at least this many records in a part.
constexpr std::size_t MAX_STATE_THREADS = 4;
constexpr std::size_t RECORDS_PER_STATE_THREAD = 1000;

std::size_t state_part_count(std::size_t records)
{
    return std::clamp<std::size_t>(records / RECORDS_PER_STATE_THREAD, 1, MAX_STATE_THREADS);
}

// Calls `work(part, first, end)` for `parts` even slices of [0, count),
// the first on this thread and the others on threads of their own; a
// failure comes out of the first part that failed, in part order.
template <typename Work>
void run_in_parts(std::size_t count, std::size_t parts, const Work& work)
{
    std::vector<std::future<void>> others;
    for (std::size_t part = 1; part < parts; ++part)
        others.push_back(std::async(std::launch::async, [&work, part, count, parts] {
            work(part, count * part / parts, count * (part + 1) / parts);
        }));
    work(0, 0, count / parts);
    for (auto& other : others) other.get();
}

}  // namespace

void RecordFields::add_other(std::string_view name)
{
    const auto at = std::ranges::lower_bound(others_, name);
    if (at == others_.end() || *at != name) others_.emplace(at, name);
}

bool RecordFields::contains(std::string_view name) const
{
    const auto row = std::ranges::find(FIELDS, name, &FieldCodec::name);
    if (row != FIELDS.end()) return known_.test(static_cast<std::size_t>(row - FIELDS.begin()));
    return std::ranges::binary_search(others_, name);
}

const std::vector<std::string_view>& torrent_state_field_names()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& f : FIELDS) out.push_back(f.name);
        return out;
    }();
    return names;
}

namespace {

// A state's record lines as made by one thread: their text, and where each
// line lies in it.
struct EncodedPart {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> lines;
};

// Throws StateFormatError unless `line` reads back, as a start reads it,
// as `record` with every field of the table. A record holding a NaN never
// equals itself; it passes when what was read encodes to the same line.
void check_record_line(std::string_view line, const TorrentState& record)
{
    SavedTorrentState back;
    try {
        back = decode_record(JSON::parse(line));
    } catch (const nlohmann::json::exception& e) {
        format_error(json_failure(e));
    }
    if (back.fields.size() != FIELDS.size() || (back.state != record && encode_record(back.state).dump() != line))
        format_error(fmt::format("the record of {} does not read back the same", record.torrent_id));
}

// The lines of every record, made in parts on several threads: a stop
// writes the state while the daemon waits. With `check` each line is read
// back right after it is made, on the same thread.
std::vector<EncodedPart> encode_parts(const std::vector<TorrentState>& records, bool check)
{
    std::vector<EncodedPart> parts(state_part_count(records.size()));
    run_in_parts(records.size(), parts.size(), [&](std::size_t part, std::size_t first, std::size_t end) {
        EncodedPart& out = parts[part];
        out.lines.reserve(end - first);
        try {
            for (std::size_t i = first; i < end; ++i) {
                out.text += i == 0 ? "\n" : ",\n";
                const std::size_t begin = out.text.size();
                out.text += encode_record(records[i]).dump();
                out.lines.emplace_back(begin, out.text.size() - begin);
                if (check) check_record_line(std::string_view(out.text).substr(begin), records[i]);
            }
        } catch (const nlohmann::json::exception& e) {
            format_error(json_failure(e));
        } catch (const ExactJSONError& e) {
            format_error(e.what());
        }
    });
    return parts;
}

const std::string& state_file_head()
{
    static const std::string head = fmt::format("{{\"version\": {}, \"torrents\": [", STATE_FORMAT_VERSION);
    return head;
}

std::string join_parts(const std::vector<EncodedPart>& parts)
{
    std::size_t size = 0;
    for (const auto& part : parts) size += part.text.size();
    std::string out = state_file_head();
    out.reserve(out.size() + size + 4);
    for (const auto& part : parts) out += part.text;
    out += "\n]}\n";
    return out;
}

}  // namespace

std::string encode_state(const TorrentManagerState& state)
{
    // One record per line: a file of thousands of torrents stays small and
    // can still be read, compared and mended line by line.
    return join_parts(encode_parts(state.torrents, false));
}

namespace {

// A state this large is parsed record by record on several threads: one
// parse of ten thousand records is most of a start's reading.
constexpr std::size_t SPLIT_DECODE_MIN_BYTES = std::size_t{256} << 10;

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
    std::int64_t v = 0;
    try {
        v = whole_from_exact_json(version);
    } catch (const ExactJSONError& e) {
        format_error(e.what());
    }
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
    const auto decode = [&](std::size_t, std::size_t first, std::size_t end) {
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
    run_in_parts(count, state_part_count(count), decode);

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

std::string encode_checked_state(const TorrentManagerState& state)
{
    const std::vector<EncodedPart> parts = encode_parts(state.torrents, true);
    std::string out = join_parts(parts);
    // Each line reads back as its record; what is left to check is that a
    // start finds exactly those lines, in order, and this version. The
    // scan with each line parsed on its own accepts the same files as a
    // parse of the whole.
    const auto layout = StateScanner(out).layout();
    if (!layout || layout->version != std::to_string(STATE_FORMAT_VERSION) ||
        layout->records.size() != state.torrents.size())
        format_error("the encoded state does not read back as its records");
    std::size_t record = 0;
    std::size_t part_begin = state_file_head().size();
    for (const auto& part : parts) {
        for (const auto& [offset, size] : part.lines) {
            const std::string_view found = layout->records[record++];
            if (found.data() != out.data() + part_begin + offset || found.size() != size)
                format_error("the encoded state does not read back as its records");
        }
        part_begin += part.text.size();
    }
    return out;
}

namespace {

// The bytes state_digest hashes: every field of a record with its length
// or its exact bits, so that no two different records give the same bytes.
class DigestBytes {
public:
    void add(const std::string& text)
    {
        add_whole(static_cast<std::int64_t>(text.size()));
        out_ += text;
    }
    void add(bool b) { out_ += b ? '\1' : '\0'; }
    void add(int i) { add_whole(i); }
    void add(double d) { add_whole(std::bit_cast<std::int64_t>(d)); }
    void add(const List& list)
    {
        // The wire encoding keeps every value's kind and, with 64-bit
        // fractions, its exact value.
        std::vector<const Value*> items;
        items.reserve(list.size());
        for (const auto& item : list) items.push_back(&item);
        std::string packed;
        vexpack::dump_list_into(packed, items, 64);
        add(packed);
    }
    void add(const std::vector<int>& numbers)
    {
        add_whole(static_cast<std::int64_t>(numbers.size()));
        for (const int n : numbers) add_whole(n);
    }
    void add(const std::optional<int>& number)
    {
        add(number.has_value());
        if (number) add_whole(*number);
    }
    void add_record(const TorrentState& s)
    {
        const auto& [a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19, a20, a21,
                     a22, a23, a24, a25, a26] = s;
        [this](const auto&... field) { (add(field), ...); }(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14,
                                                            a15, a16, a17, a18, a19, a20, a21, a22, a23, a24, a25, a26);
    }
    std::string& bytes() { return out_; }

private:
    void add_whole(std::int64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }

    std::string out_;
};

}  // namespace

StateDigest state_digest(const std::vector<TorrentState>& records)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot start a SHA-256 digest");
    DigestBytes bytes;
    const auto flush = [&] {
        if (EVP_DigestUpdate(context.get(), bytes.bytes().data(), bytes.bytes().size()) != 1)
            throw std::runtime_error("cannot update a SHA-256 digest");
        bytes.bytes().clear();
    };
    for (const auto& record : records) {
        bytes.add_record(record);
        if (bytes.bytes().size() >= 65536) flush();
    }
    flush();
    StateDigest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size())
        throw std::runtime_error("cannot end a SHA-256 digest");
    return digest;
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

}  // namespace ostrel::core
