/*
 * These tests cover the torrent-state codec and the files kept in the state folder. encode_state
 * and decode_state must round-trip every record field together with its value kind, write a fixed
 * byte layout with ~ escapes for what JSON cannot hold, and refuse malformed files with a reason
 * naming the torrent and field. Large inputs must give the same bytes and errors as small ones.
 * The StateFolder fixture points the config folder at a temporary directory and checks loading
 * with backups and archives, writing with backups and failure logs, resume-data candidates,
 * ResumeDataIndex, archive_state and the safe-state marker.
 */
#include "ostrel/core/torrent_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/torrent_state_files.hpp"
#include "ostrel/files/config_dir.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {

// GoogleTest finds this printer by argument-dependent lookup because it sits in TorrentState's
// namespace. It prints only the id and save path, not every field, in failure messages.
inline void PrintTo(const TorrentState& s, std::ostream* out)
{
    *out << "TorrentState{" << s.torrent_id << ", " << s.save_path << ", ...}";
}

namespace {

namespace fs = std::filesystem;

// Linux paths are bytes: invalid UTF-8, and an encoded surrogate that
// lenient decoders let through.
const std::string BYTES_PATH = "/srv/d\xff\xfe/caf\xc3\xa9/\xed\xa0\x80";

// Every field is set away from its default. Texts that are not valid UTF-8, a big integer, an
// infinity and tracker maps with non-string or ~-prefixed keys push each escape of the codec.
TorrentState full_record()
{
    TorrentState s;
    s.torrent_id = std::string(40, 'a');
    s.filename = "linux \xe9.torrent";
    s.trackers = List{
        Map{{"url", "udp://tracker.example:80/announce"}, {"tier", 0}},
        Map{{"url", "http://t.example/\xff"},
            {"tier", 1},
            {"ratio", 1.5},
            {"big", BigInt{"123456789012345678901234567890"}},
            {"inf", std::numeric_limits<double>::infinity()}},
        // Maps JSON objects cannot hold as they are: a number key, a key of
        // bytes, and a single key that looks like an escape.
        Map{{7, "seven"}, {"\xff", List{nullptr, true}}},
        Map{{"~bytes", "00"}},
    };
    s.storage_mode = "allocate";
    s.paused = true;
    s.save_path = BYTES_PATH;
    s.max_connections = 200;
    s.max_upload_slots = 4;
    s.max_upload_speed = 1.5;
    s.max_download_speed = 0.1;
    s.prioritize_first_last = true;
    s.sequential_download = true;
    s.file_priorities = {0, 1, 4, 7};
    s.queue = 3;
    s.auto_managed = false;
    s.is_finished = true;
    s.stop_ratio = 1.5;
    s.stop_at_ratio = true;
    s.remove_at_ratio = true;
    s.move_completed = true;
    // The length 9 keeps the embedded NUL and the byte after it; a plain C-string constructor
    // would stop at the NUL.
    s.move_completed_path = std::string("/done/\x80\0x", 9);
    s.magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
    s.owner = "alice";
    s.shared = true;
    s.super_seeding = true;
    s.name = "Name \xc0";
    return s;
}

// The second record keeps the defaults apart from its id, so its queue stays empty and the round
// trip must keep it empty.
TorrentManagerState sample_state()
{
    TorrentState defaults;
    defaults.torrent_id = std::string(40, 'b');
    return {{full_record(), defaults}};
}

// A file that cannot be opened reads as an empty string, because the unopened buffer reports end
// of input at once.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A binary stream writes the bytes unchanged. Errors are not checked here; the tests that follow
// read the file back.
void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// This uses libtorrent's own bencoder, so expected resume files match what the engine would
// produce.
std::string bencode(const lt::entry& e)
{
    std::string out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

// A file written by an older version: the current records without the
// named fields.
std::string older_state_file(const std::vector<std::string>& dropped)
{
    // ordered_json keeps the key order of the current encoding. Only the named fields are removed
    // from each record, so the rest still decodes exactly.
    auto doc = nlohmann::ordered_json::parse(encode_state(sample_state()));
    for (auto& record : doc["torrents"])
        for (const auto& name : dropped) record.erase(name);
    return doc.dump();
}

// ---------------------------------------------------------------------------

TEST(TorrentStateCodec, RoundTripsEveryFieldExactly)
{
    // Besides equality through state_of, the decoded records carry the names of the fields they
    // held.
    const TorrentManagerState state = sample_state();
    const SavedState saved = decode_state(encode_state(state));

    EXPECT_EQ(state_of(saved), state);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].state.save_path, BYTES_PATH);
    // 26 is the number of keys in one written record, the names listed in the byte layout test
    // below.
    EXPECT_EQ(saved[0].fields.size(), 26u);
    // Value equality lets 1 equal 1.0; the kinds must survive too.
    const auto& trackers = saved[0].state.trackers;
    EXPECT_TRUE(trackers[0].as_map().at("tier").is_int());
    EXPECT_TRUE(trackers[1].as_map().at("ratio").is_float());
    EXPECT_TRUE(trackers[1].as_map().at("big").is_big_int());
    EXPECT_TRUE(trackers[2].as_map().contains(7));
    // A queue with no value must come back with no value, not as 0.
    EXPECT_FALSE(saved[1].state.queue.has_value());
}

// The bytes every earlier daemon wrote for these records, escapes and
// all: files already on disk are read with this codec, and a daemon run
// back to an older version reads what this one writes.
// Which fields a record held tells whether its file came from another
// version: each name once, in any order, names this daemon does not know
// included.
TEST(TorrentStateCodec, RecordsTellWhichFieldsTheyHeld)
{
    using JSON = nlohmann::ordered_json;
    // The record written for a default TorrentState serves as the template for every variant
    // below.
    const JSON written = JSON::parse(encode_state(TorrentManagerState{{TorrentState{}}}))["torrents"][0];
    JSON reversed = JSON::object();
    std::vector<std::pair<std::string, JSON>> fields;
    for (const auto& [key, value] : written.items()) fields.emplace_back(key, value);
    // The same keys inserted in reverse order give the same fields, to show that order does not
    // matter.
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) reversed[field->first] = field->second;
    JSON without_name = written;
    without_name.erase("name");
    JSON with_unknown = written;
    // Two names this daemon does not know make 28 fields. The next variant uses the same names
    // with other values and the other order, and its fields must compare equal.
    with_unknown["zeta"] = 1;
    with_unknown["alpha"] = JSON::array();
    JSON with_unknown_reversed = written;
    with_unknown_reversed["alpha"] = 2;
    with_unknown_reversed["zeta"] = "z";

    const JSON file = {
        {"version", 1},
        {"torrents", JSON::array({written, reversed, without_name, with_unknown, with_unknown_reversed})}};
    const SavedState saved = decode_state(file.dump());
    ASSERT_EQ(saved.size(), 5u);
    const struct {
        const char* what;
        bool current;
        std::size_t size;
        bool has_name;
        bool has_zeta;
    } expected[] = {
        {"as written", true, 26, true, false},
        {"in reverse", true, 26, true, false},
        {"without name", false, 25, false, false},
        {"with two unknown", false, 28, true, true},
        {"with the two unknown the other way", false, 28, true, true},
    };
    for (std::size_t i = 0; i < saved.size(); ++i) {
        const RecordFields& held = saved[i].fields;
        // current() holds only when the record has exactly the names this daemon writes. Both a
        // missing name and an extra one make it false.
        EXPECT_EQ(held.current(), expected[i].current) << expected[i].what;
        EXPECT_EQ(held.size(), expected[i].size) << expected[i].what;
        EXPECT_EQ(held.contains("name"), expected[i].has_name) << expected[i].what;
        EXPECT_EQ(held.contains("zeta"), expected[i].has_zeta) << expected[i].what;
        EXPECT_FALSE(held.contains("absent")) << expected[i].what;
        // Unknown fields are ignored and a missing name takes its default, so every variant
        // decodes to the default record.
        EXPECT_EQ(saved[i].state, TorrentState{}) << expected[i].what;
    }
    EXPECT_EQ(saved[0].fields, saved[1].fields);
    EXPECT_EQ(saved[3].fields, saved[4].fields);
    EXPECT_FALSE(saved[0].fields == saved[2].fields);
    EXPECT_FALSE(saved[0].fields == saved[3].fields);
}

TEST(TorrentStateCodec, WritesTheBytesEarlierVersionsWrote)
{
    TorrentState s;
    s.torrent_id = "c";
    s.save_path = "/d\xff";
    s.stop_ratio = std::numeric_limits<double>::quiet_NaN();
    s.max_upload_speed = -std::numeric_limits<double>::infinity();
    s.trackers = List{Map{{"url", "u\xfe"},
                          {"tier", 2},
                          {"big", BigInt{"-99999999999999999999"}},
                          {"z", -0.0},
                          {"r", 0.1},
                          {"k", Map{{"~", 1}}},
                          {"m", Map{{7, List{nullptr, true}}}}}};
    // The file has one header line, one line per record, and then the closing line. Texts that are
    // not UTF-8 become ~bytes with hexadecimal digits, a big integer becomes ~int, a non-finite
    // float becomes ~float, and a map with a ~ key or a non-string key becomes a ~map list of
    // pairs. -0.0 keeps its sign.
    const std::string bytes =
        R"({"version": 1, "torrents": [
{"torrent_id":"c","filename":"","trackers":[{"url":{"~bytes":"75fe"},"tier":2,"big":{"~int":"-99999999999999999999"},)"
        R"("z":-0.0,"r":0.1,"k":{"~map":[["~",1]]},"m":{"~map":[[7,[null,true]]]}}],"storage_mode":"sparse",)"
        R"("paused":false,"save_path":{"~bytes":"2f64ff"},"max_connections":-1,"max_upload_slots":-1,)"
        R"("max_upload_speed":{"~float":"-inf"},"max_download_speed":-1.0,"prioritize_first_last":false,)"
        R"("sequential_download":false,"file_priorities":[],"queue":null,"auto_managed":true,"is_finished":false,)"
        R"("stop_ratio":{"~float":"nan"},"stop_at_ratio":false,"remove_at_ratio":false,"move_completed":false,)"
        R"("move_completed_path":"","magnet":"","owner":"","shared":false,"super_seeding":false,"name":""}
]}
)";
    EXPECT_EQ(encode_state(TorrentManagerState{{s}}), bytes);
    // Decoding the fixed bytes must give back the original values. The NaN is checked with isnan
    // because NaN never equals itself.
    const TorrentState back = state_of(decode_state(bytes)).torrents.at(0);
    EXPECT_EQ(back.save_path, s.save_path);
    EXPECT_EQ(back.trackers, s.trackers);
    EXPECT_TRUE(std::isnan(back.stop_ratio));
}

TEST(TorrentStateCodec, FractionsComeBackBitForBit)
{
    TorrentManagerState state{{TorrentState{}}};
    // Each value must return with the same bits. -0.0 equals 0.0, so the sign is compared
    // separately, and 5e-324, the smallest subnormal double, checks that no precision is lost.
    for (const double d : {-1.0, 2.0, 1.5, 0.1, 1e300, -0.0, 5e-324}) {
        state.torrents[0].stop_ratio = d;
        const double back = state_of(decode_state(encode_state(state))).torrents[0].stop_ratio;
        EXPECT_EQ(std::signbit(back), std::signbit(d)) << d;
        EXPECT_EQ(back, d);
    }
}

TEST(TorrentStateCodec, RefusesMalformedFilesWithTheReason)
{
    // The record holds only torrent_id, so the next field a case adds is the one the error must
    // name. Torrents are numbered from 1.
    const std::string record_head = R"({"version": 1, "torrents": [{"torrent_id": "x", )";
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"", "unexpected end of input"},
        {std::string("\0garbage", 8), "syntax error"},
        {"[]", "expected an object, found array"},
        {R"({"torrents": []})", "no format version"},
        {R"({"version": 2, "torrents": []})", "format version 2 is newer than this daemon reads (1)"},
        {R"({"version": 1})", "no list of torrents"},
        {R"({"version": 1, "torrents": [3]})", "torrent 1: expected a record, found number"},
        {record_head + R"("paused": "yes"}]})", "torrent 1: field paused: expected true or false, found string"},
        {record_head + R"("max_connections": 4294967296}]})", "field max_connections: 4294967296 is out of range"},
        {record_head + R"("save_path": {"~bytes": "f"}}]})", "field save_path: odd number of hexadecimal digits"},
        {record_head + R"("save_path": {"~bytes": "zz"}}]})", "field save_path: not a hexadecimal digit"},
        {record_head + R"("trackers": [{"~what": 1}]}]})", "field trackers: unknown escape \"~what\""},
        {record_head + R"("trackers": [{"~int": "007"}]}]})", "field trackers: \"007\" is not a whole number"},
        {record_head + R"("file_priorities": [1, 2.5]}]})",
         "field file_priorities: expected a whole number, found number"},
        {record_head + R"("trackers": )" + std::string(40, '[') + std::string(40, ']') + "}]}",
         "field trackers: value nested too deep"},
    };
    for (const auto& c : cases) {
        try {
            // If decoding succeeds the case fails. An exception other than StateFormatError
            // escapes the loop and fails the test.
            decode_state(c.bytes);
            ADD_FAILURE() << "accepted: " << c.bytes;
        } catch (const StateFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

// Large states are encoded in parts on several threads: the file must be
// the one record-by-record encoding gives, whatever the part boundaries,
// and a record that cannot be written fails the whole state in any part.
TEST(TorrentStateCodec, LargeStatesEncodeAsEveryRecordInTurn)
{
    // A single-record encoding has its record on the second line, between the first and the second
    // newline.
    const auto line_of = [](const TorrentState& s) {
        const std::string one = encode_state(TorrentManagerState{{s}});
        const std::size_t first = one.find('\n') + 1;
        return one.substr(first, one.find('\n', first) - first);
    };
    for (const int count : {1999, 2000, 3001, 4003, 9000}) {
        SCOPED_TRACE(count);
        TorrentManagerState state;
        std::string expected = R"({"version": 1, "torrents": [)";
        for (int i = 0; i < count; ++i) {
            // Every third record is full and the rest are defaults. Each record gets a distinct id
            // and queue so that a record placed in the wrong slot is detected.
            TorrentState s = i % 3 == 0 ? full_record() : TorrentState{};
            s.torrent_id = std::to_string(i);
            s.queue = i;
            // The expected file joins the single-record lines with ",\n" after the header line,
            // which is the layout shown in the byte test.
            expected += (i == 0 ? "\n" : ",\n") + line_of(s);
            state.torrents.push_back(std::move(s));
        }
        expected += "\n]}\n";
        EXPECT_EQ(encode_state(state), expected);
        EXPECT_EQ(encode_checked_state(state), expected);

        // With 40 wraps around an empty list, plus the tracker list, the value is nested deeper
        // than the 40 brackets the decoder refuses. The encoder must refuse it too.
        Value deep = List{};
        for (int level = 0; level < 40; ++level) deep = List{deep};
        // The bad record is tried first, in the middle and last. Wherever it lands, the whole
        // encoding must throw and no partial file may come out.
        for (const int bad : {0, count / 2, count - 1}) {
            TorrentManagerState broken = state;
            broken.torrents.at(static_cast<std::size_t>(bad)).trackers = List{deep};
            EXPECT_THROW(encode_state(broken), StateFormatError) << bad;
            EXPECT_THROW(encode_checked_state(broken), StateFormatError) << bad;
        }
    }
}

// Large files are decoded in parts on several threads: every record comes
// back in its place whatever the part boundaries, and a bad record in the
// first, a middle or the last part is the one the error names.
TEST(TorrentStateCodec, LargeStatesDecodeInPartsAsEveryRecordInTurn)
{
    for (const int count : {2000, 3001, 9000}) {
        SCOPED_TRACE(count);
        TorrentManagerState state;
        for (int i = 0; i < count; ++i) {
            TorrentState s = i % 3 == 0 ? full_record() : TorrentState{};
            s.torrent_id = std::to_string(i);
            s.queue = i;
            state.torrents.push_back(std::move(s));
        }
        const std::string bytes = encode_state(state);
        // This makes sure the input is at least 256 KiB, so the test runs on a large file and not
        // a small one.
        ASSERT_GT(bytes.size(), std::size_t{256} << 10);
        EXPECT_EQ(state_of(decode_state(bytes)), state);

        for (const int bad : {0, count / 2, count - 1}) {
            // The closing quote in the searched text makes the match unique; for example, the
            // search for "1" cannot match "10". Turning the quoted id into a bare number breaks
            // only that one record, and the error must name torrent bad+1 because numbering starts
            // at 1.
            std::string broken = bytes;
            const std::string id = fmt::format(R"("torrent_id":"{}")", bad);
            const std::size_t at = broken.find(id);
            ASSERT_NE(at, std::string::npos);
            broken.replace(at, id.size(), fmt::format(R"("torrent_id":{})", bad));
            try {
                decode_state(broken);
                ADD_FAILURE() << bad << " read";
            } catch (const StateFormatError& e) {
                EXPECT_NE(std::string(e.what()).find(fmt::format("torrent {}: field torrent_id", bad + 1)),
                          std::string::npos)
                    << e.what();
            }
        }
    }
}

// The checked encoding is the plain one: each record read back equals
// itself, also one whose fractions are not numbers (a NaN never equals
// itself, but it reads back as the same bytes).
TEST(TorrentStateCodec, TheCheckedEncodingPassesEveryRecordThatReadsBackTheSame)
{
    // NaN in the ratio and in a tracker, plus -0.0, are values that would fail a plain equality
    // check after reading back.
    TorrentState nan = full_record();
    nan.stop_ratio = std::numeric_limits<double>::quiet_NaN();
    nan.max_upload_speed = -0.0;
    nan.trackers.push_back(Map{{"nan", std::numeric_limits<double>::quiet_NaN()}});
    // The empty state, the sample state and the NaN state must all encode under the check without
    // throwing and give the plain encoding's bytes.
    for (const TorrentManagerState& state : {TorrentManagerState{}, sample_state(), TorrentManagerState{{nan}}}) {
        SCOPED_TRACE(state.torrents.size());
        std::string bytes;
        ASSERT_NO_THROW(bytes = encode_checked_state(state));
        EXPECT_EQ(bytes, encode_state(state));
    }
}

// A save writes nothing when the digest of its records is that of the
// file's: any change a start would read differently must change it,
// including those Value equality overlooks (1 and 1.0, 0.0 and -0.0).
TEST(TorrentStateDigest, ChangesWithEveryChangeTheFileWouldShow)
{
    const TorrentManagerState base = sample_state();
    const StateDigest digest = state_digest(base.torrents);
    // A digest made again from an equal state must be the same, and the empty list must have its
    // own digest.
    EXPECT_EQ(state_digest(sample_state().torrents), digest);
    EXPECT_NE(state_digest({}), digest);

    using Change = void (*)(TorrentManagerState&);
    const std::vector<std::pair<const char*, Change>> changes{
        {"torrent_id", [](TorrentManagerState& s) { s.torrents[0].torrent_id.back() = 'c'; }},
        {"a byte moved between two texts",
         [](TorrentManagerState& s) {
             s.torrents[0].torrent_id.pop_back();
             s.torrents[0].filename = "a" + s.torrents[0].filename;
         }},
        {"tracker tier 0 as 0.0",
         [](TorrentManagerState& s) {
             // The value 0.0 equals 0 as a Value but is written differently, so the digest must
             // follow the written kind.
             s.torrents[0].trackers[0] = Map{{"url", "udp://tracker.example:80/announce"}, {"tier", 0.0}};
         }},
        {"tracker added",
         [](TorrentManagerState& s) {
             s.torrents[1].trackers.push_back(Map{{"tier", 0}});
         }},
        {"paused", [](TorrentManagerState& s) { s.torrents[0].paused = false; }},
        {"max_connections", [](TorrentManagerState& s) { s.torrents[0].max_connections = 201; }},
        {"max_download_speed", [](TorrentManagerState& s) { s.torrents[0].max_download_speed = 0.2; }},
        {"file_priorities", [](TorrentManagerState& s) { s.torrents[0].file_priorities.push_back(1); }},
        {"queue none", [](TorrentManagerState& s) { s.torrents[0].queue.reset(); }},
        {"queue 0 where none", [](TorrentManagerState& s) { s.torrents[1].queue = 0; }},
        {"stop_ratio", [](TorrentManagerState& s) { s.torrents[0].stop_ratio = 1.25; }},
        {"move_completed_path", [](TorrentManagerState& s) { s.torrents[0].move_completed_path.pop_back(); }},
        {"owner", [](TorrentManagerState& s) { s.torrents[1].owner = "bob"; }},
        {"super_seeding", [](TorrentManagerState& s) { s.torrents[1].super_seeding = true; }},
        {"name", [](TorrentManagerState& s) { s.torrents[1].name = "x"; }},
        {"records in another order", [](TorrentManagerState& s) { std::swap(s.torrents[0], s.torrents[1]); }},
        {"a record fewer", [](TorrentManagerState& s) { s.torrents.pop_back(); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        TorrentManagerState changed = sample_state();
        change(changed);
        // Each change must also change the encoded file. This way the digest is only required to
        // follow changes a start would actually read.
        EXPECT_NE(encode_state(changed), encode_state(base));
        EXPECT_NE(state_digest(changed.torrents), digest);
    }

    // 0.0 and -0.0 are equal as doubles but encode differently, so their digests must differ.
    TorrentManagerState zero = sample_state();
    zero.torrents[1].max_download_speed = 0.0;
    TorrentManagerState negative_zero = zero;
    negative_zero.torrents[1].max_download_speed = -0.0;
    ASSERT_NE(encode_state(zero), encode_state(negative_zero));
    EXPECT_NE(state_digest(zero.torrents), state_digest(negative_zero.torrents));
}

// Large files are read record by record on several threads: they must
// give the records and the reasons one parse of the whole file gives.
TEST(TorrentStateCodec, LargeFilesReadAsOneParseReadsThem)
{
    TorrentManagerState state;
    // Alternate full and default records make the file pass 256 KiB with 1500 records.
    for (int i = 0; i < 1500; ++i) {
        TorrentState s = i % 2 == 0 ? full_record() : TorrentState{};
        s.torrent_id = std::to_string(i);
        state.torrents.push_back(std::move(s));
    }
    const std::string bytes = encode_state(state);
    ASSERT_GT(bytes.size(), std::size_t{256} << 10);
    const SavedState saved = decode_state(bytes);
    EXPECT_EQ(state_of(saved), state);
    EXPECT_EQ(saved.at(1).fields.size(), 26u);

    // Every record of `state` and then the text given, as the list's end.
    const std::string records = bytes.substr(bytes.find('['), bytes.rfind("\n]") - bytes.find('['));
    // An extra record that starts like the others. The case completes it, so it becomes torrent
    // 1501.
    const std::string last = R"(,{"torrent_id": "x", )";
    const struct {
        std::string bytes;
        std::string reason;  // empty: read as `state` plus none or one record
    } cases[] = {
        {R"({"version": 1, "torr\u0065nts": )" + records + "]}", ""},
        {R"({"torrents": )" + records + R"(], "version": 1, "other": [{"a": "]"}]})", ""},
        {R"({"version": 1, "torrents": )" + records + last + R"("name": "n"}]})", ""},
        {R"({"version": 1, "torrents": )" + records + last + R"("paused": "yes"}]})",
         "torrent 1501: field paused: expected true or false, found string"},
        {R"({"version": 1, "torrents": )" + records + last + R"("paused": yes}]})", "syntax error"},
        {R"({"version": 1, "torrents": )" + records + ",3]}", "torrent 1501: expected a record, found number"},
        {R"({"version": 1, "torrents": )" + records + "]", "unexpected end of input"},
        {R"({"version": 1, "torrents": )" + records + "]} x", "syntax error"},
        {R"({"version": 1, "torrents": )" + records + "}]", "syntax error"},
        {R"({"version": 2, "torrents": )" + records + "]}", "format version 2 is newer than this daemon reads (1)"},
        {R"({"version": 2, "torrents": )" + records + last + R"("paused": yes}]})", "syntax error"},
        {R"({"version": "1", "torrents": )" + records + "]}", "expected a whole number, found string"},
        {R"({"torrents": )" + records + "]}", "no format version"},
        {R"({"version": 1, "torrents": )" + records + R"(], "other": [1,]})", "syntax error"},
    };
    for (const auto& c : cases) {
        // The last 40 bytes identify the case in the failure messages.
        const std::string tail = c.bytes.substr(c.bytes.size() - 40);
        try {
            const SavedState read = decode_state(c.bytes);
            EXPECT_EQ(c.reason, "") << tail;
            ASSERT_GE(read.size(), state.torrents.size()) << tail;
            // With 1501 records, index 1500 is the added "x" record. With 1500 records, 1500 %
            // 1500 is 0 and the record must have id "0".
            EXPECT_EQ(read.at(1500 % read.size()).state.torrent_id, read.size() == 1500 ? "0" : "x") << tail;
            EXPECT_EQ(read.at(2).state, state.torrents.at(2)) << tail;
        } catch (const StateFormatError& e) {
            EXPECT_NE(c.reason, "") << tail << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------

class StateFolder : public ::testing::Test {
protected:
    // The config folder points into the temporary root for each test, and the state folder is
    // created empty.
    void SetUp() override
    {
        ASSERT_TRUE(set_config_dir(config_.string()));
        fs::create_directories(state_);
    }

    // This lists the files in the archive folder, or nothing if no archive was ever made.
    std::vector<fs::path> archives() const
    {
        std::vector<fs::path> out;
        if (fs::exists(config_ / "archive"))
            for (const auto& e : fs::directory_iterator(config_ / "archive")) out.push_back(e.path());
        return out;
    }
    // tar extracts a single member of the xz archive to standard output, so its text can be
    // compared.
    static std::string archive_member(const fs::path& archive, const std::string& member)
    {
        return test::run_command({"tar", "-xOJf", archive.string(), member}).output;
    }

    // Members are initialized in declaration order, so root_ must come before the paths built from
    // it. log_ captures log lines for the whole test.
    test::TempDir root_;
    test::LogCapture log_;
    const fs::path config_ = root_ / "config";
    const fs::path state_ = config_ / "state";
    const fs::path state_file_ = state_ / "torrents.state";
    const fs::path resume_file_ = state_ / "torrents.fastresume";
};

TEST_F(StateFolder, CorruptStateFileIsArchivedAndTheBackupLoaded)
{
    write_file(state_file_, "{\"version\": 1, \"torr");
    write_file(state_ / "torrents.state.bak", encode_state(sample_state()));

    // The main file stops part-way through, so open_state falls back to the .bak copy.
    const SavedState saved = open_state(state_);

    EXPECT_EQ(state_of(saved), sample_state());
    const std::string failure = "Unable to load " + state_file_.string() + ": ";
    EXPECT_EQ(log_.count(log::ERROR, failure), 1u);
    EXPECT_EQ(log_.count(log::INFO, "Successfully loaded " + state_file_.string() + ".bak"), 1u);
    const auto written = archives();
    ASSERT_EQ(written.size(), 1u);
    // rfind at position 0 checks that the message starts with the logged failure text.
    EXPECT_EQ(archive_member(written[0], "archive_message.txt").rfind(failure, 0), 0u);
    // The archive keeps the corrupt bytes as they were.
    EXPECT_EQ(archive_member(written[0], "torrents.state"), "{\"version\": 1, \"torr");
}

TEST_F(StateFolder, NoReadableStateFileGivesTheEmptyState)
{
    EXPECT_TRUE(open_state(state_).empty());
    // With neither file present, two load attempts are logged: one for the main file and one for
    // the backup. The empty state comes back and nothing is archived.
    EXPECT_EQ(log_.count(log::INFO, "Loading torrent state: "), 2u);
    EXPECT_TRUE(archives().empty());

    // A corrupt backup alone is not archived: only the main file is.
    write_file(state_ / "torrents.state.bak", "not json");
    EXPECT_TRUE(open_state(state_).empty());
    EXPECT_EQ(log_.count(log::ERROR, "Unable to load " + state_file_.string() + ".bak"), 1u);
    EXPECT_TRUE(archives().empty());
}

TEST_F(StateFolder, OlderRecordsAreArchivedAndGetTheDefaults)
{
    // The records are missing super_seeding and name, as an older daemon would write them.
    write_file(state_file_, older_state_file({"super_seeding", "name"}));

    const SavedState saved = open_state(state_);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_FALSE(saved[0].fields.contains("super_seeding"));
    // fixup_state gives the missing fields their defaults, leaves the others as read, logs that a
    // migration is needed and archives the file with that message.
    const TorrentManagerState state = fixup_state(state_, saved);

    EXPECT_FALSE(state.torrents[0].super_seeding);
    EXPECT_EQ(state.torrents[0].name, "");
    EXPECT_EQ(state.torrents[0].save_path, BYTES_PATH);
    EXPECT_EQ(log_.count(log::WARNING, "Migration of TorrentState required."), 1u);
    const auto written = archives();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(archive_member(written[0], "archive_message.txt"), "Migration of TorrentState required.");
}

TEST_F(StateFolder, CurrentRecordsAreNotArchived)
{
    write_file(state_file_, encode_state(sample_state()));
    EXPECT_EQ(fixup_state(state_, open_state(state_)), sample_state());
    EXPECT_TRUE(archives().empty());
    // An empty saved state gives no torrents.
    EXPECT_TRUE(fixup_state(state_, {}).torrents.empty());
}

TEST_F(StateFolder, SavingAnUnchangedStateWritesOnce)
{
    const TorrentManagerState state = sample_state();
    EXPECT_TRUE(write_state(state_, state, std::nullopt));
    const std::string first = read_file(state_file_);

    // Passing the state last written as the previous one skips the write and returns false.
    EXPECT_FALSE(write_state(state_, state, state));

    // A second write would have moved the first file to the backup.
    EXPECT_FALSE(fs::exists(state_ / "torrents.state.bak"));
    EXPECT_EQ(read_file(state_file_), first);
    EXPECT_FALSE(fs::exists(state_ / "torrents.state.tmp"));
}

TEST_F(StateFolder, SavingAChangedStateKeepsThePreviousAsBackup)
{
    const TorrentManagerState old_state = sample_state();
    TorrentManagerState new_state = old_state;
    new_state.torrents.pop_back();
    ASSERT_TRUE(write_state(state_, old_state, std::nullopt));
    // The second write is given the first state as previous. Because the states differ, the
    // previous file moves to .bak.
    ASSERT_TRUE(write_state(state_, new_state, old_state));

    EXPECT_EQ(state_of(open_state(state_)), new_state);
    EXPECT_EQ(state_of(decode_state(read_file(state_ / "torrents.state.bak"))), old_state);
}

// Each writer, each way of failing before the new file is in place: the
// previous file stays as it was and the failure is logged with its step.
TEST_F(StateFolder, FailedWritesKeepThePreviousFile)
{
    const struct {
        const char* name;
        fs::path file;
        // Both writers are adapted to return true on failure, so one loop covers both.
        std::function<bool()> write;  // true when the writer reported failure
    } writers[] = {
        {"state", state_file_, [&] { return !write_state(state_, sample_state(), std::nullopt); }},
        {"resume", resume_file_,
         [&] {
             return write_resume_data_file(state_, {{std::string(40, 'a'), "d1:ai1ee"}}) == std::optional(false);
         }},
    };
    const struct {
        const char* name;
        // Blocks a step of the write of `file` (tests run as root, so
        // permissions cannot).
        std::function<void(const fs::path& file)> block;
        std::string logged;
    } failures[] = {
        {"temporary file", [](const fs::path& f) { fs::create_directories(f.string() + ".tmp/x"); }, "Unable to save "},
        {"backup", [](const fs::path& f) { fs::create_directories(f.string() + ".bak/x"); }, "Unable to backup "},
    };
    for (const auto& w : writers) {
        for (const auto& f : failures) {
            SCOPED_TRACE(std::string(w.name) + ", " + f.name);
            // Each combination starts from a fresh folder that holds only the "previous" file.
            fs::remove_all(state_);
            fs::create_directories(state_);
            write_file(w.file, "previous");
            f.block(w.file);
            // Errors are counted before the write, so exactly one new line must come from this
            // attempt.
            const auto errors = log_.count(log::ERROR, f.logged + w.file.string());

            EXPECT_TRUE(w.write());

            EXPECT_EQ(read_file(w.file), "previous");
            EXPECT_EQ(log_.count(log::ERROR, f.logged + w.file.string()), errors + 1);
        }
    }
}

TEST_F(StateFolder, WritesToAFolderThatCannotExistFail)
{
    // A plain file in the path makes the state folder impossible to create.
    write_file(root_ / "plain-file", "");
    const fs::path folder = root_ / "plain-file" / "state";

    EXPECT_FALSE(write_state(folder, sample_state(), std::nullopt));
    EXPECT_EQ(write_resume_data_file(folder, {{"id", "data"}}), std::optional(false));

    EXPECT_EQ(log_.count(log::ERROR, "Unable to save " + (folder / "torrents.state").string() + ": "), 1u);
    // The system's "Not a directory" reason appears once for each of the two writers.
    EXPECT_EQ(log_.count(log::ERROR, "Not a directory"), 2u);
}

// ---------------------------------------------------------------------------

TEST_F(StateFolder, ResumeDataRoundTripsThroughTheWriter)
{
    // Keys ordered by their bytes (a high byte after every ASCII one), an
    // empty entry and one with NULs: the file is what the engine's own
    // bencoding of the dictionary gives.
    const ResumeData data{{std::string(40, 'a'), "d4:infod6:lengthi1eee"},
                          {std::string(40, 'b'), std::string("\0\xff", 2)},
                          {"\xff" + std::string(39, 'c'), ""},
                          {std::string(12, 'z'), std::string(1000, 'x')}};
    EXPECT_EQ(write_resume_data_file(state_, data), std::optional(true));
    EXPECT_EQ(load_resume_data_file(state_, config_, true), data);
    // libtorrent orders dictionary keys by their bytes, so the written file must match the
    // engine's encoding of the same entries exactly.
    lt::entry engine(lt::entry::dictionary_t);
    for (const auto& [id, bytes] : data) engine[id] = bytes;
    EXPECT_EQ(read_file(resume_file_), bencode(engine));

    // Nothing to write is success, and leaves the file alone.
    EXPECT_EQ(write_resume_data_file(state_, {}), std::optional(true));
    EXPECT_FALSE(fs::exists(resume_file_.string() + ".bak"));
    EXPECT_EQ(load_resume_data_file(state_, config_, true), data);
}

TEST_F(StateFolder, ResumeDataComesFromTheFirstGoodCandidate)
{
    lt::entry older(lt::entry::dictionary_t);
    older["c"] = "from the configuration folder";
    // Older files held the dictionaries themselves.
    older["d"]["pieces"] = "\x01";
    lt::entry backup(lt::entry::dictionary_t);
    backup["b"] = "from the backup";

    // The main file is cut short and the backup holds a list. Only the older file in the config
    // folder is a valid dictionary.
    write_file(resume_file_, "d1:a");
    write_file(resume_file_.string() + ".bak", bencode(lt::entry(lt::entry::list_t)));
    write_file(config_ / "torrents.fastresume", bencode(older));

    // The value that was a dictionary comes back as its bencoded bytes.
    const ResumeData from_older{{"c", "from the configuration folder"}, {"d", std::string("d6:pieces1:\x01") + "e"}};
    // With no torrents in the session (false), skipping bad candidates logs no warnings.
    EXPECT_EQ(load_resume_data_file(state_, config_, false), from_older);
    EXPECT_EQ(log_.count(log::WARNING, "Unable to load"), 0u);
    EXPECT_EQ(
        log_.count(log::INFO, "Successfully loaded torrents.fastresume: " + (config_ / "torrents.fastresume").string()),
        1u);

    // With torrents in the session the skipped candidates are warnings.
    EXPECT_EQ(load_resume_data_file(state_, config_, true).size(), 2u);
    EXPECT_EQ(log_.count(log::WARNING, "Unable to load " + resume_file_.string() + ": "), 1u);
    EXPECT_EQ(log_.count(log::WARNING, "Unable to load " + resume_file_.string() + ".bak: not a bencoded dictionary"),
              1u);

    // The backup comes before the older location.
    write_file(resume_file_.string() + ".bak", bencode(backup));
    // With a valid backup, the older file is no longer read.
    EXPECT_EQ(load_resume_data_file(state_, config_, true), (ResumeData{{"b", "from the backup"}}));

    fs::remove(resume_file_.string() + ".bak");
    fs::remove(config_ / "torrents.fastresume");
    // The main file is still cut short and the other candidates are gone, so the result is empty.
    EXPECT_TRUE(load_resume_data_file(state_, config_, true).empty());
    const std::vector<std::string> opened{resume_file_.string(), resume_file_.string() + ".bak",
                                          (config_ / "torrents.fastresume").string()};
    std::vector<std::string> last_attempts;
    // Each "Opening" line ends with the path. The last three must be the main file, the backup and
    // the older file, in that order.
    for (const auto& line : log_.lines())
        if (line.message.starts_with("Opening "))
            last_attempts.push_back(line.message.substr(line.message.rfind(' ') + 1));
    ASSERT_GE(last_attempts.size(), 3u);
    EXPECT_EQ(std::vector(last_attempts.end() - 3, last_attempts.end()), opened);
}

TEST(ResumeDataIndexTest, FindsEachTorrentsResumeDataInTheFile)
{
    lt::entry file(lt::entry::dictionary_t);
    file[std::string(40, 'a')] = "d4:infod6:lengthi1eee";
    file[std::string(40, 'b')] = std::string("\0\xff", 2);
    // Older files held the dictionaries themselves.
    file["d"]["pieces"] = "\x01";
    // Neither a byte string nor a dictionary: left out.
    file["n"] = lt::entry(std::int64_t{7});
    // The views must outlive the index they were made in.
    std::optional<ResumeDataIndex> made(ResumeDataIndex(bencode(file)));
    // The index is moved out of the optional and the optional is reset, so each lookup must still
    // work after the index that parsed the bytes is gone.
    const ResumeDataIndex index = std::move(*made);
    made.reset();

    struct Case {
        std::string id;
        std::optional<std::string> data;
    };
    const std::vector<Case> cases{
        {std::string(40, 'a'), "d4:infod6:lengthi1eee"},
        {std::string(40, 'b'), std::string("\0\xff", 2)},
        {"d", std::string("d6:pieces1:\x01") + "e"},
        {"n", std::nullopt},
        {std::string(40, 'c'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto found = index.find(c.id);
        // A found entry is turned into a string so that missing ids compare as nullopt.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.data);
    }
    // The integer entry is left out, which leaves three entries.
    EXPECT_EQ(index.size(), 3u);
    EXPECT_EQ(index.copy(), (ResumeData{{std::string(40, 'a'), "d4:infod6:lengthi1eee"},
                                        {std::string(40, 'b'), std::string("\0\xff", 2)},
                                        {"d", std::string("d6:pieces1:\x01") + "e"}}));
}

TEST(ResumeDataIndexTest, RefusesWhatIsNotABencodedDictionary)
{
    // The inputs are empty, cut short, a list, an integer and a string. None is a complete
    // bencoded dictionary, so each must throw.
    for (const std::string bytes : {"", "d1:a", "le", "i1e", "4:spam"}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(ResumeDataIndex{bytes}, std::runtime_error);
    }
}

// ---------------------------------------------------------------------------

TEST_F(StateFolder, ArchiveHoldsTheStateFilesAndTheMessage)
{
    write_file(state_file_, "state");
    write_file(resume_file_.string() + ".bak", "resume backup");

    // Only files that exist are archived. Here these are the state file and the resume backup,
    // plus the message.
    archive_state(state_, "Bad shutdown detected so archiving state files");

    EXPECT_EQ(log_.count(log::WARNING, "Bad shutdown detected so archiving state files"), 1u);
    const auto written = archives();
    ASSERT_EQ(written.size(), 1u);
    // tar lists the members in the order they were added, with the message last.
    EXPECT_EQ(test::run_command({"tar", "-tJf", written[0].string()}).output,
              "torrents.fastresume.bak\ntorrents.state\narchive_message.txt\n");
    EXPECT_EQ(archive_member(written[0], "archive_message.txt"), "Bad shutdown detected so archiving state files");
}

TEST_F(StateFolder, SafeStateMarker)
{
    const fs::path marker = state_ / ".safe_state_check";
    EXPECT_FALSE(safe_state_marker_exists(state_));
    // Removing a marker that is not there still reports success.
    EXPECT_TRUE(remove_safe_state_marker(state_));

    ASSERT_TRUE(create_safe_state_marker(state_));
    EXPECT_TRUE(safe_state_marker_exists(state_));
    // The marker is an empty file.
    EXPECT_EQ(fs::file_size(marker), 0u);

    // An old marker gets the current time.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(marker, long_ago);
    ASSERT_TRUE(create_safe_state_marker(state_));
    // Creating a marker that already exists updates its time, so a year-old time moves forward by
    // more than a day.
    EXPECT_GT(fs::last_write_time(marker), long_ago + std::chrono::hours(24));

    EXPECT_TRUE(remove_safe_state_marker(state_));
    EXPECT_FALSE(safe_state_marker_exists(state_));
    // A folder that does not exist cannot hold the marker, so creating it fails.
    EXPECT_FALSE(create_safe_state_marker(root_ / "missing"));
}

}  // namespace
}  // namespace ostrel::core
