/*
 * Tests Config, a key-value store saved as two JSON objects: a version object with "file" and
 * "format", then the data. Assigned values are converted to the stored type or refused. Set
 * functions and change callbacks run on the next loop turn. Changes lead to one save five seconds
 * after the first of them, which replaces the file atomically and keeps the old one as a backup.
 * Loading merges the file over the defaults, recovers from damage through the backup, and refuses
 * files over MAX_CONFIG_FILE_SIZE. Log masking and version converters are covered too. The
 * fixture's VirtualLoop lets tests move time forward by hand, and open() builds a Config for
 * test.conf in the temporary directory.
 */
#include "ostrel/files/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes text byte for byte, truncating whatever was there.
void spit(const fs::path& p, std::string_view text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Records a failed stat as a test failure but still returns the zeroed struct, so callers carry
// on.
struct stat stat_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

using test::names_in;

struct ConfigTest : ::testing::Test {
    test::VirtualLoop vl;
    Loop& loop = vl.loop;
    test::TempDir dir;
    fs::path file = dir / "test.conf";
    fs::path backup = dir / "test.conf.bak";

    // Builds the Config from defaults, the owner's file version (1 unless given) and log masks,
    // with dir as its folder.
    std::unique_ptr<Config> open(const Map& defaults = {}, std::int64_t file_version = 1, Config::LogMasks masks = {})
    {
        return std::make_unique<Config>("test.conf", defaults, dir.path(), file_version, std::move(masks));
    }
};

// ----- assignments ----------------------------------------------------------

TEST_F(ConfigTest, AssignmentsConvertToTheStoredTypeOrAreRefused)
{
    struct Case {
        const char* name;
        Value stored;
        Value assigned;
        // When expected is empty, the assignment must be refused.
        std::optional<Value> expected;  // none: refused
    };
    // The stored value fixes the type of k. For example, " -7 " is trimmed to -7, text beyond the
    // int64 range becomes a BigInt, 7.0 becomes 7 but 7.5 is refused, and a whole number replaces
    // a boolean without conversion.
    const std::vector<Case> cases = {
        {"text to whole", 5, "10", Value(10)},
        {"text with sign and blanks to whole", 5, " -7 ", Value(-7)},
        {"large text to whole", 5, "99999999999999999999", Value(BigInt{"99999999999999999999"})},
        {"non-numeric text to whole", 5, "abc", std::nullopt},
        {"fraction text to whole", 5, "1.5", std::nullopt},
        {"integral fraction to whole", 5, 7.0, Value(7)},
        {"fraction to whole would truncate", 5, 7.5, std::nullopt},
        {"boolean to whole", 5, true, Value(1)},
        {"list to whole", 5, List{1}, std::nullopt},
        {"whole to fraction", 1.5, 2, Value(2.0)},
        {"text to fraction", 1.5, "2.25", Value(2.25)},
        {"bad text to fraction", 1.5, "2,25", std::nullopt},
        {"boolean to fraction", 1.5, true, Value(1.0)},
        {"whole to text", "a", 5, Value("5")},
        {"fraction to text", "a", 2.5, Value("2.5")},
        {"integral fraction to text stays a fraction", "a", 5.0, Value("5.0")},
        {"boolean to text", "a", false, std::nullopt},
        {"list to text", "a", List{"x"}, std::nullopt},
        {"text false to boolean", true, "false", Value(false)},
        {"text TRUE to boolean", false, "TRUE", Value(true)},
        {"text 0 to boolean", true, "0", Value(false)},
        {"other text to boolean", true, "no", std::nullopt},
        {"whole replaces a boolean unconverted", false, 5, Value(5)},
        {"fraction 0 to boolean", true, 0.0, Value(false)},
        {"other fraction to boolean", true, 0.5, std::nullopt},
        {"text to list", List{"a"}, "abc", std::nullopt},
        {"list to list", List{"a"}, List{"b", "c"}, Value(List{"b", "c"})},
        {"text to map", Map{}, "x", std::nullopt},
        {"anything over none", Value(), "x", Value("x")},
        {"none over anything", 5, Value(), Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh config, so earlier cases cannot leave a value or a pending save
        // behind.
        auto config = open(Map{{"k", c.stored}});
        test::LogCapture logs;
        if (c.expected) {
            config->set_item("k", c.assigned);
            const Value& got = config->get_item("k");
            // The kind is compared apart from the value, which pins the stored type and not only
            // the content.
            EXPECT_EQ(got.kind(), c.expected->kind()) << got.repr();
            EXPECT_EQ(got, *c.expected) << got.repr();
            EXPECT_EQ(logs.count(log::WARNING, "invalid for key"), 0u);
        } else {
            try {
                config->set_item("k", c.assigned);
                ADD_FAILURE() << "accepted " << c.assigned.repr();
            } catch (const std::invalid_argument& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find("\"k\""), std::string::npos) << message;
                EXPECT_NE(message.find(Value::kind_name(c.stored.kind())), std::string::npos) << message;
                EXPECT_NE(message.find(Value::kind_name(c.assigned.kind())), std::string::npos) << message;
            }
            EXPECT_EQ(config->get_item("k"), c.stored);
            const std::string warning =
                std::string("Value Type \"") + Value::kind_name(c.assigned.kind()) + "\" invalid for key: k";
            EXPECT_EQ(logs.count(log::WARNING, warning), 1u);
            // When no next timer exists, nothing has been scheduled.
            EXPECT_FALSE(loop.time_to_next_timer()) << "a refused value must not schedule a save";
        }
    }
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsRefused)
{
    auto config = open(Map{{"k", "a"}});
    // Invalid UTF-8 is refused both as plain text and inside a list, and the old value stays.
    EXPECT_THROW(config->set_item("k", std::string("caf\xe9")), std::invalid_argument);
    EXPECT_THROW(config->set_item("k", List{std::string("\xff")}), std::invalid_argument);
    EXPECT_EQ(config->get_item("k"), Value("a"));
}

TEST_F(ConfigTest, SettingTheCurrentValueChangesNothing)
{
    auto config = open(Map{{"whole", 5}, {"flag", true}});
    int calls = 0;
    config->register_change_callback([&](const std::string&, const Value&) { ++calls; });
    // "5" and 5.0 convert to 5, which equals the stored value, so nothing counts as a change.
    for (const Value& same : {Value(5), Value("5"), Value(5.0)}) config->set_item("whole", same);
    for (const Value& same : {Value(true), Value(1), Value("true")}) config->set_item("flag", same);
    loop.run_ready();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(loop.time_to_next_timer());
    // Here 1 equals the current true, so flag stays a boolean, even though the case table shows a
    // whole number otherwise replacing a boolean.
    EXPECT_TRUE(config->get_item("flag").is_bool());
}

TEST_F(ConfigTest, LookupsAndIndexAccess)
{
    auto config = open(Map{{"k", 1}});
    EXPECT_TRUE(config->contains("k"));
    EXPECT_FALSE(config->contains("missing"));
    EXPECT_THROW(config->get_item("missing"), std::out_of_range);
    EXPECT_EQ(config->get("missing", "fallback"), Value("fallback"));
    EXPECT_TRUE(config->get("missing").is_none());

    (*config)["k"] = "7";
    // Index assignment goes through the same conversion as set_item, so "7" is stored as 7.
    EXPECT_EQ(config->get_item("k"), Value(7));
    EXPECT_EQ((*config)["k"].value(), Value(7));

    // In-place changes of the data map are silent.
    config->config().set(Value("k"), Value(8));
    loop.run_ready();
    // Writing to the data map directly bypasses callbacks and saving, so the loop turn has nothing
    // to run.
    EXPECT_EQ(config->get_item("k"), Value(8));
}

// ----- callbacks ------------------------------------------------------------

TEST_F(ConfigTest, SetFunctionsThenChangeCallbacksRunOnTheNextTurn)
{
    auto config = open(Map{{"k", 1}, {"other", "x"}});
    std::vector<std::string> trace;
    auto note = [&](std::string who) {
        return [&trace, who](const std::string& key, const Value& value) {
            trace.push_back(who + " " + key + "=" + value.repr());
        };
    };
    // Registering with apply_now left at its default calls the function at once with the current
    // value 1.
    config->register_set_function("k", note("set1"));
    EXPECT_EQ(trace, std::vector<std::string>{"set1 k=1"}) << "apply_now calls it at once";
    trace.clear();
    // This throwing set function only logs its error; set3, registered after it, still runs.
    config->register_set_function(
        "k", [](const std::string&, const Value&) { throw std::runtime_error("boom"); }, false);
    config->register_set_function("k", note("set3"), false);
    // change1 throws for k, which ends that key's run of change callbacks, so change2 hears only
    // other.
    config->register_change_callback([&](const std::string& key, const Value& value) {
        trace.push_back("change1 " + key + "=" + value.repr());
        if (key == "k") throw std::runtime_error("ends this run");
    });
    config->register_change_callback(note("change2"));

    test::LogCapture logs;
    config->set_item("k", 2);
    config->set_item("other", "y");
    EXPECT_TRUE(trace.empty());
    // set_item stores the value at once; only the callbacks wait for the loop.
    EXPECT_EQ(config->get_item("k"), Value(2)) << "stored at once";
    loop.run_ready();
    // For k, the set functions run in registration order before the change callbacks; keys follow
    // the order they were set.
    EXPECT_EQ(trace, (std::vector<std::string>{"set1 k=2", "set3 k=2", "change1 k=2", "change1 other='y'",
                                               "change2 other='y'"}));
    EXPECT_EQ(logs.count(log::ERROR, "boom"), 1u);
    EXPECT_EQ(logs.count(log::ERROR, "ends this run"), 1u);

    trace.clear();
    // The third argument marks the value as a default, which runs no set function or callback.
    config->set_item("k", 3, true);
    loop.run_ready();
    EXPECT_TRUE(trace.empty()) << "a default tells nobody";

    // other has no set functions, so applying them does nothing.
    config->apply_set_functions("other");
    EXPECT_TRUE(trace.empty());
}

TEST_F(ConfigTest, SetFunctionRegistration)
{
    auto config = open(Map{{"k", 1}});
    std::vector<Value> seen;
    auto record = [&](const std::string&, const Value& v) { seen.push_back(v); };

    // Registering on an unknown key throws, and the function must not be kept: setting that key
    // later calls nothing.
    EXPECT_THROW(config->register_set_function("missing", record, false), std::out_of_range);
    config->set_item("missing", 1);
    loop.run_ready();
    EXPECT_TRUE(seen.empty()) << "a refused registration must not stay registered";

    config->register_set_function("k", record, false);
    EXPECT_TRUE(seen.empty());
    config->config().set(Value("k"), Value(4));
    // apply_set_functions calls at once with the current value, including one written silently to
    // the map.
    config->apply_set_functions("k");
    EXPECT_EQ(seen, std::vector<Value>{Value(4)}) << "called at once with the current value";
}

// ----- delayed save ---------------------------------------------------------

TEST_F(ConfigTest, ChangesWithinFiveSecondsGiveOneSaveFiveSecondsAfterTheFirst)
{
    auto config = open(Map{{"a", 0}});
    test::LogCapture logs;
    // Changes at 0, 2 and 4 seconds; at 4.9 s no file exists yet, at 5.0 s it holds the last value
    // 3.
    config->set_item("a", 1);
    loop.advance(Duration(2));
    config->set_item("a", 2);
    loop.advance(Duration(2));
    config->set_item("a", 3);
    loop.advance(Duration(0.9));
    EXPECT_FALSE(fs::exists(file));
    loop.advance(Duration(0.1));
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(Config("test.conf", {}, dir.path()).get_item("a"), Value(3));
    EXPECT_FALSE(loop.time_to_next_timer());
    // A further 60 seconds brings no second save, since the only timer has fired.
    loop.advance(Duration(60));
    EXPECT_EQ(logs.count(log::DEBUG, "Saving new config file"), 1u);

    // Removing a key also schedules a save, and removing it again throws out_of_range.
    config->del_item("a");
    EXPECT_FALSE(config->contains("a"));
    EXPECT_THROW(config->del_item("a"), std::out_of_range);
    loop.advance(Duration(5));
    EXPECT_EQ(logs.count(log::DEBUG, "Saving new config file"), 2u) << "a removal is saved too";
    EXPECT_FALSE(Config("test.conf", {}, dir.path()).contains("a"));
}

// ----- the file -------------------------------------------------------------

TEST_F(ConfigTest, FileLayoutMatchesTheGoldenFile)
{
    // The data covers every kind, non-ASCII text, escapes, nested empty containers and mixed-case
    // key order, so that the golden file pins the layout byte for byte.
    const Map data{
        {"name", "ostrel"},
        {"port", 58846},
        {"ratio", 1.5},
        {"enabled", true},
        {"empty", Value()},
        {"label", "Ünïcödé ✓ 😀"},
        {"escaped", "quote\"back\\slash\ttab"},
        {"list", List{1, "two", List{}}},
        {"nested", Map{{"b", Map{}}, {"a", List{1}}}},
        {"Zeta", 0},
    };
    // Owner version 2 becomes the version object {"file": 2, "format": 1}.
    auto config = open(data, 2);
    ASSERT_TRUE(config->save());
    const std::string written = slurp(file);
    EXPECT_EQ(written, slurp(fs::path(OSTREL_TEST_DATA_DIR) / "config" / "layout.conf"));

    // An independent reader finds exactly two objects and nothing after.
    const fs::path script = dir / "check.py";
    // The script decodes two consecutive JSON objects with raw_decode and asserts that no text
    // follows them.
    spit(script,
         "import json, sys\n"
         "text = open(sys.argv[1], encoding='utf-8').read()\n"
         "decoder = json.JSONDecoder()\n"
         "version, end = decoder.raw_decode(text)\n"
         "data, end = decoder.raw_decode(text, end)\n"
         "assert end == len(text), 'text after the data object'\n"
         "print(json.dumps([version, data]))\n");
    // Both paths are single-quoted for the shell.
    const std::string command = "python3 '" + script.string() + "' '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // A zero status means the script's assertion held; its output is shown on failure.
    ASSERT_EQ(::pclose(pipe), 0) << output;
    const Value read_back = from_json(nlohmann::json::parse(output));
    EXPECT_EQ(read_back, Value(List{Map{{"file", 2}, {"format", 1}}, data}));
}

TEST_F(ConfigTest, SavingAnUnchangedConfigLeavesTheFileAlone)
{
    auto config = open(Map{{"a", 1}});
    ASSERT_TRUE(config->save());
    // An old time stamp shows any rewrite, without waiting for the clock.
    const timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    const auto before = stat_of(file);

    config->set_item("a", 2);
    // Changing the value and changing it back schedules a save, but the data then matches the file
    // again.
    config->set_item("a", 1);
    ASSERT_TRUE(loop.time_to_next_timer());
    EXPECT_TRUE(config->save());
    EXPECT_FALSE(loop.time_to_next_timer()) << "an up-to-date file cancels the pending save";
    // A fresh Config that only loaded the file also saves without rewriting it.
    EXPECT_TRUE(open()->save());

    const auto after = stat_of(file);
    // The same inode and the old time show the file was never replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(ConfigTest, SavingReplacesTheFileAndKeepsTheOldOneAsBackup)
{
    auto config = open(Map{{"a", 1}});
    ASSERT_TRUE(config->save());
    // A newly made file gets mode 0600.
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u) << "a new file is private";
    const std::string first = slurp(file);
    // The mode is widened by hand to check that a replacement keeps it.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    config->set_item("a", 2);
    test::LogCapture logs;
    ASSERT_TRUE(config->save());
    // The logged temporary name begins with the file's own path and a dot, so it lies in the same
    // folder.
    EXPECT_EQ(logs.count(log::DEBUG, "Saving new config file " + file.string() + "."), 1u)
        << "the new file is made beside the old one, so that the rename is atomic";
    EXPECT_EQ(slurp(backup), first);
    EXPECT_EQ(Config("test.conf", {}, dir.path()).get_item("a"), Value(2));
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0640u) << "the replacement keeps the file's mode";
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"test.conf", "test.conf.bak"})) << "no temporary file left";
}

// Files that hold secrets turn private when rewritten, backup included,
// whatever mode they were given by hand; any other file keeps its mode.
TEST_F(ConfigTest, FilesHoldingSecretsAreRewrittenPrivate)
{
    struct Case {
        const char* name;
        mode_t mode;  // of the file and its backup after the save
    };
    // core.conf, hostlist.conf and web.conf are rewritten as 0600; test.conf keeps the 0644 it was
    // given.
    const Case cases[] = {{"core.conf", 0600}, {"hostlist.conf", 0600}, {"web.conf", 0600}, {"test.conf", 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        spit(path, "{\"file\": 1, \"format\": 1}{\"proxy\": {\"password\": \"\"}}");
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        Config config(c.name, {}, dir.path());
        config.set_item("proxy", Map{{"password", "secret"}});
        ASSERT_TRUE(config.save());
        EXPECT_EQ(stat_of(path).st_mode & 07777, c.mode);
        EXPECT_EQ(stat_of(path.string() + ".bak").st_mode & 07777, c.mode);
    }
}

TEST_F(ConfigTest, ASymlinkedConfigKeepsTheLink)
{
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path real = elsewhere / "real.conf";
    spit(real, "{\"file\": 1, \"format\": 1}{\"a\": 1}");
    // test.conf is a relative symlink to elsewhere/real.conf.
    fs::create_symlink(fs::path("elsewhere") / "real.conf", file);

    auto config = open(Map{{"a", 0}});
    EXPECT_EQ(config->get_item("a"), Value(1));
    config->set_item("a", 2);
    ASSERT_TRUE(config->save());

    // The save writes through the link to the target, so the backup sits next to real.conf, no
    // backup appears beside the link, and no temporary file is left in elsewhere.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(Config("real.conf", {}, elsewhere).get_item("a"), Value(2));
    EXPECT_EQ(slurp(elsewhere / "real.conf.bak"), "{\"file\": 1, \"format\": 1}{\"a\": 1}");
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
    EXPECT_EQ(names_in(elsewhere), (std::set<std::string>{"real.conf", "real.conf.bak"}));
}

TEST_F(ConfigTest, FailedSavesAnswerFalseAndKeepTheData)
{
    test::LogCapture logs;
    // The folder is missing: no temporary file can be made.
    Config lost("test.conf", Map{{"a", 1}}, dir / "missing");
    // dir/missing does not exist, so the save fails when making the temporary file; the in-memory
    // value survives.
    lost.set_item("a", 2);
    EXPECT_FALSE(lost.save());
    EXPECT_EQ(logs.count(log::ERROR, "Error writing new config file"), 1u);
    EXPECT_EQ(lost.get_item("a"), Value(2));

    // The path is a folder: the new file cannot be moved there.
    fs::create_directory(file);
    // test.conf is now a directory, so the rename onto it fails.
    auto blocked = open(Map{{"a", 1}});
    EXPECT_FALSE(blocked->save());
    EXPECT_EQ(logs.count(log::ERROR, "Error moving new config file"), 1u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"test.conf"})) << "the temporary file is removed";

    // The delayed save ran and failed; the next change schedules another.
    blocked->set_item("a", 5);
    // The delayed save fires at 5 s and fails again. The next change still schedules another, so a
    // failure does not stop later saves.
    loop.advance(Duration(5));
    EXPECT_EQ(logs.count(log::ERROR, "Error moving new config file"), 2u);
    blocked->set_item("a", 6);
    EXPECT_TRUE(loop.time_to_next_timer());
}

// ----- loading --------------------------------------------------------------

TEST_F(ConfigTest, LoadingMergesTheFileOverTheDefaults)
{
    // The file's text value replaces the numeric default unconverted, the extra key is added, and
    // defaults missing from the file stay.
    spit(file, "{\"file\": 1, \"format\": 1}{\"a\": \"from file\", \"extra\": [1]}");
    auto config = open(Map{{"a", 0}, {"kept", true}}, 3);
    EXPECT_EQ(config->get_item("a"), Value("from file")) << "no conversion when loading";
    EXPECT_EQ(config->get_item("extra"), Value(List{1}));
    EXPECT_EQ(config->get_item("kept"), Value(true));
    EXPECT_EQ(config->version().at(Value("file")), Value(1)) << "the file's version replaces the owner's";
    loop.run_ready();
    EXPECT_FALSE(loop.time_to_next_timer()) << "loading schedules no save";
}

TEST_F(ConfigTest, AFileWithOnlyADataObjectKeepsTheOwnersVersion)
{
    // A file with a single object is read as data, and the owner's version {"file": 3, "format":
    // 1} is kept.
    spit(file, "{\"a\": 5}");
    auto config = open(Map{{"a", 0}}, 3);
    EXPECT_EQ(config->get_item("a"), Value(5));
    EXPECT_EQ(config->version(), (Map{{"file", 3}, {"format", 1}}));
}

TEST_F(ConfigTest, ADamagedFileIsReadFromItsBackup)
{
    struct Case {
        const char* name;
        std::string content;
        int with_backup;     // the value of "a" loaded when a .bak with a=1 exists
        int without_backup;  // ... and when there is none (the default is 0)
    };
    // A complete file with a equal to 2, used whole or cut.
    const std::string good = "{\n    \"file\": 1,\n    \"format\": 1\n}{\n    \"a\": 2\n}";
    // Truncated, broken or garbage files fall back to the backup's 1, or to the default 0 without
    // one. A byte order mark or trailing text after a complete pair still reads 2, and three
    // objects give 0 either way.
    const std::vector<Case> cases = {
        {"empty", "", 1, 0},
        {"cut in the data object", good.substr(0, good.size() - 4), 1, 0},
        {"cut after a nested object", "{\"file\": 1, \"format\": 1}{\"a\": 5, \"b\": {\"x\": 7}, \"c\": [", 1, 0},
        {"broken around a nested object", "{\"file\": 1, \"format\": 1}{\"a\": 5 \"b\": {\"x\": 7}}", 1, 0},
        {"no object", "garbage", 1, 0},
        {"byte order mark before a good file", "\xef\xbb\xbf" + good, 2, 2},
        {"text after a complete file", good + "\n{\"oops\": ", 2, 2},
        {"three objects", "{}{}{}", 0, 0},
    };
    for (const auto& c : cases) {
        for (const bool with_backup : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (with_backup ? " with backup" : " without backup"));
            // Each pass begins without a backup and writes one only when it is asked for.
            fs::remove(backup);
            if (with_backup) spit(backup, "{\"file\": 1, \"format\": 1}{\"a\": 1}");
            spit(file, c.content);
            test::LogCapture logs;
            auto config = open(Map{{"a", 0}});
            EXPECT_EQ(config->get_item("a"), Value(with_backup ? c.with_backup : c.without_backup));
            // Neither the nested object holding x nor the version object may be taken for the
            // settings.
            EXPECT_FALSE(config->contains("x")) << "a nested object was taken for the settings";
            EXPECT_FALSE(config->contains("file")) << "the version object was taken for the settings";
            if (with_backup && c.with_backup == 1) {
                // When the backup is used, one warning names its path.
                EXPECT_EQ(logs.count(log::WARNING, backup.string()), 1u) << "the log names the file used";
            }
        }
    }
}

// The damaged files of the folder by content.
std::set<std::string> damaged_copies(const fs::path& dir)
{
    // Copies are compared by content, so the suffix after damaged- does not matter.
    std::set<std::string> contents;
    for (const auto& name : names_in(dir))
        if (name.starts_with("test.conf.damaged-")) contents.insert(slurp(dir / name));
    return contents;
}

// Recovery leaves a good backup behind: the next save backs up what was
// recovered, so a second damage still finds the last good settings.
TEST_F(ConfigTest, ASecondDamageStillFindsTheLastGoodSettings)
{
    // The version object followed by a data object cut short.
    const std::string damage = "{\"file\": 1, \"format\": 1}{\"a\": ";
    {
        auto config = open(Map{{"a", 0}});
        config->set_item("a", 1);
        ASSERT_TRUE(config->save());
        config->set_item("a", 2);
        // After two saves the file holds 2 and the backup holds 1.
        ASSERT_TRUE(config->save());
    }
    spit(file, damage);
    // The damaged file is read from the backup (1) and rewritten to match it.
    auto recovered = open(Map{{"a", 0}});
    EXPECT_EQ(recovered->get_item("a"), Value(1));
    EXPECT_EQ(slurp(file), slurp(backup)) << "the file is whole again";
    recovered->set_item("a", 3);
    // This save backs up the recovered 1 and writes 3.
    ASSERT_TRUE(recovered->save());

    // A second damage still finds 1 in the backup, and each damaged content is kept as its own
    // copy.
    spit(file, damage + "9");
    EXPECT_EQ(open(Map{{"a", 0}})->get_item("a"), Value(1));
    EXPECT_EQ(damaged_copies(dir.path()), (std::set<std::string>{damage, damage + "9"}));
}

// A file too damaged to be read at all is saved over without becoming the
// backup, which may be the only good copy left.
TEST_F(ConfigTest, ASaveOverADamagedFileKeepsTheBackup)
{
    const std::string good = "{\"file\": 1, \"format\": 1}{\"a\": 1}";
    spit(backup, good);
    // Three objects read as neither the file nor the backup, so this file must not become the
    // backup.
    spit(file, "{}{}{}");
    auto config = open(Map{{"a", 0}});
    config->set_item("a", 5);
    ASSERT_TRUE(config->save());
    EXPECT_EQ(slurp(backup), good);
    EXPECT_EQ(damaged_copies(dir.path()), (std::set<std::string>{"{}{}{}"}));
    EXPECT_EQ(Config("test.conf", {}, dir.path()).get_item("a"), Value(5));
}

TEST_F(ConfigTest, AnUnreadableFileKeepsTheDefaults)
{
    test::LogCapture logs;
    auto config = open(Map{{"a", 0}});
    // A missing file leaves only the defaults and logs one warning; load() then reports false.
    EXPECT_EQ(config->config(), (Map{{"a", 0}}));
    EXPECT_EQ(logs.count(log::WARNING, "Unable to open config file " + file.string()), 1u);
    EXPECT_FALSE(config->load()) << "a missing file loads nothing";
}

// A file no owner could have written is neither parsed nor replaced: the
// refusal says why, the defaults stand in, and no save (delayed or asked
// for) touches the file, its backup or a damaged copy.
TEST_F(ConfigTest, AFileOverTheSizeBoundIsRefusedAndNeverSavedOver)
{
    const std::string objects = "{\"file\": 1, \"format\": 1}{\"a\": 7}";
    struct Case {
        const char* name;
        std::size_t size;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"at the bound", MAX_CONFIG_FILE_SIZE, false},
        {"one byte over", MAX_CONFIG_FILE_SIZE + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(backup);
        // The objects are padded with spaces to the exact size of the case.
        const std::string content = objects + std::string(c.size - objects.size(), ' ');
        spit(file, content);
        test::LogCapture logs;
        auto config = open(Map{{"a", 0}});
        EXPECT_EQ(config->refusal().has_value(), c.refused);
        EXPECT_EQ(config->get_item("a"), Value(c.refused ? 0 : 7));
        if (!c.refused) continue;
        // The refusal and its error log begin with the path and the bound in bytes.
        const std::string why = "The config file " + file.string() + " is larger than 16777216 bytes";
        EXPECT_TRUE(config->refusal()->starts_with(why)) << *config->refusal();
        EXPECT_EQ(logs.count(log::ERROR, why), 1u);

        // Neither the delayed save after 10 s nor an asked-for save touches the file, and no
        // backup, temporary or damaged copy appears.
        config->set_item("a", 8);
        loop.advance(Duration(10));
        EXPECT_FALSE(config->save());
        // EXPECT_TRUE is used so that a failure does not print 16 MB of content.
        EXPECT_TRUE(slurp(file) == content) << "the refused file was changed";
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"test.conf"}));
    }
}

// A backup over the bound is no better: a damaged file then keeps the
// defaults, as when there is no backup.
TEST_F(ConfigTest, ABackupOverTheSizeBoundIsNotRead)
{
    // The backup is padded past the bound, so the damaged file falls back to the default 0;
    // refusal reflects only the file itself.
    spit(backup, "{\"file\": 1, \"format\": 1}{\"a\": 1}" + std::string(MAX_CONFIG_FILE_SIZE, ' '));
    spit(file, "{\"file\": 1, \"format\": 1}{\"a\": ");
    auto config = open(Map{{"a", 0}});
    EXPECT_EQ(config->get_item("a"), Value(0));
    EXPECT_FALSE(config->refusal()) << "only its own file refuses a config";
}

// ----- masks ----------------------------------------------------------------

TEST_F(ConfigTest, LogsShowMaskedValuesWhileFileAndCallbacksGetTheRealOnes)
{
    // The hosts mask keeps each entry's first element and shows "*" for the second.
    Config::LogMasks masks{{"hosts", [](const Value& hosts) {
                                List shown;
                                for (const auto& host : hosts.as_list()) shown.push_back(List{host.at(0), "*"});
                                return Value(std::move(shown));
                            }}};
    test::LogCapture logs;
    auto config = open(Map{{"hosts", List{List{"host1", "hostSECRET1"}}},
                           {"daemon_password", "pwSECRET1"},
                           {"pwd_salt", "saltSECRET1"},
                           {"proxy", Map{{"hostname", "proxy.example"}, {"password", "proxySECRET1"}}}},
                       1, masks);
    std::vector<Value> heard;
    // Change callbacks receive the real, unmasked values.
    config->register_change_callback([&](const std::string&, const Value& v) { heard.push_back(v); });
    const Value hosts(List{List{"host2", "hostSECRET2"}});
    const Value proxy(Map{{"hostname", "proxy.example"}, {"password", "proxySECRET2"}});
    config->set_item("hosts", hosts);
    config->set_item("daemon_password", "pwSECRET2");
    config->set_item("proxy", proxy);
    loop.advance(Duration(5));
    // Reopening with the same masks loads the saved file, which produces the single "loaded:" log.
    open({}, 1, masks);

    EXPECT_EQ(heard, (std::vector<Value>{hosts, Value("pwSECRET2"), proxy}));
    const std::string saved = slurp(file);
    // The file keeps every real secret, including the salt that was never changed.
    for (const char* secret : {"hostSECRET2", "pwSECRET2", "proxySECRET2", "saltSECRET1"})
        EXPECT_NE(saved.find(secret), std::string::npos) << secret;
    // No log line carries any of the secrets.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    // The hosts value is logged through its mask.
    EXPECT_EQ(logs.count(log::DEBUG, "Setting key \"hosts\" to: [['host2', '*']] (of type: list)"), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "Setting key \"daemon_password\" to: ********"), 2u);
    // Masking hides only the secrets, so the proxy hostname stays readable.
    EXPECT_EQ(logs.count(log::DEBUG, "'hostname': 'proxy.example'"), 3u) << "masking keeps the rest readable";
    EXPECT_EQ(logs.count(log::DEBUG, "loaded: "), 1u);
}

// ----- converters -----------------------------------------------------------

struct ConverterTest : ConfigTest {
    // Each converter test starts from a version-1 file holding old=5.
    void SetUp() override { spit(file, "{\"file\": 1, \"format\": 1}{\"old\": 5}"); }
    int calls = 0;
    // Moves the value of old to new and counts its calls.
    Config::Converter rename_old = [this](const Map& data) {
        ++calls;
        Map out;
        out.set(Value("new"), data.at(Value("old")));
        return out;
    };
};

TEST_F(ConverterTest, TheOutputVersionMustBeAboveTheAcceptedOnes)
{
    auto config = open({}, 2);
    // The output version must exceed every accepted version: 1 over {0,1} and 2 over {1,2} or
    // {3,1} fail, and an empty range is refused too. The converter never runs.
    for (const auto& [range, output] : std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>>{
             {{0, 1}, 1}, {{1, 2}, 2}, {{3, 1}, 2}, {{}, 3}}) {
        try {
            config->run_converter(range, output, rename_old);
            ADD_FAILURE() << "accepted output version " << output;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "output_version needs to be greater than input_range");
        }
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(ConverterTest, AFileOfAnotherVersionIsLeftAlone)
{
    test::LogCapture logs;
    auto config = open({}, 4);
    // File version 1 is not in {2,3}, so the converter is skipped with a debug log and the file
    // stays as it was.
    config->run_converter({2, 3}, 4, rename_old);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(config->config(), (Map{{"old", 5}}));
    EXPECT_EQ(slurp(file), "{\"file\": 1, \"format\": 1}{\"old\": 5}");
    EXPECT_EQ(logs.count(log::DEBUG, "File version 1 is not in input_range (2, 3), ignoring converter function.."), 1u);
}

TEST_F(ConverterTest, AnAcceptedFileIsConvertedAndSavedAtOnce)
{
    auto config = open({}, 2);
    // Version 1 is accepted, so the data is converted, the version becomes 2, and the file is
    // rewritten at once in the indented layout.
    config->run_converter({0, 1}, 2, rename_old);
    EXPECT_EQ(config->config(), (Map{{"new", 5}}));
    EXPECT_EQ(config->version().at(Value("file")), Value(2));
    EXPECT_EQ(slurp(file), "{\n    \"file\": 2,\n    \"format\": 1\n}{\n    \"new\": 5\n}");
}

TEST_F(ConverterTest, AFailingConverterChangesNothingAndReachesTheCaller)
{
    test::LogCapture logs;
    auto config = open({}, 2);
    // A throwing converter logs an error, the exception reaches the caller, and the version, data
    // and file all stay unchanged.
    EXPECT_THROW(config->run_converter({0, 1}, 2, [](const Map&) -> Map { throw std::runtime_error("cannot"); }),
                 std::runtime_error);
    EXPECT_EQ(logs.count(log::ERROR, "There was an exception try to convert config file " + file.string() + " 1 to 2"),
              1u);
    EXPECT_EQ(config->version().at(Value("file")), Value(1));
    EXPECT_EQ(config->config(), (Map{{"old", 5}}));
    EXPECT_EQ(slurp(file), "{\"file\": 1, \"format\": 1}{\"old\": 5}");
}

}  // namespace
}  // namespace ostrel
