/*
 * Tests the logging module through its public functions and handlers. It covers line layout, level
 * names, the logger hierarchy with cached effective levels, escaping and caller locations, batched
 * lines and plugin logger names. It also covers setup_logger's choice of handlers, file and
 * rotating-file handlers, and the logging.conf file. RootLog removes every handler and sets the
 * root to ERROR around each test, and LogFiles adds a temporary folder. File-handler timing tests
 * give the handler a clock lambda over a local time point, so the reopen interval is stepped
 * exactly instead of waited out.
 */
#include "ostrel/log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrel/log/log_handlers.hpp"
#include "ostrel/log/logging_setup.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::log {
namespace {

namespace fs = std::filesystem;

// Today at that local time of day.
std::chrono::system_clock::time_point local_time(int hour, int minute, int second, int millisecond)
{
    // Keeps today's date, replaces the time of day and lets mktime settle daylight saving
    // (tm_isdst = -1); the milliseconds are added afterwards because tm has no field for them.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millisecond);
}

// Returns an empty string for a file that cannot be opened.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

Record record_of(std::string message)
{
    return {INFO, "ostrel.test", __FILE__, 1, {}, std::move(message)};
}

// Starts every test with an empty root log at its default level, and leaves
// it that way for the tests of other modules.
class RootLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts with no handlers and the root at ERROR; TearDown restores the level saved here.
        remove_all_handlers();
        saved_level_ = root().level();
        root().set_level(ERROR);
    }
    void TearDown() override
    {
        remove_all_handlers();
        root().set_level(saved_level_);
    }

private:
    int saved_level_ = ERROR;
};

// A root log plus a scratch folder for log files.
class LogFiles : public RootLog {
protected:
    void SetUp() override
    {
        RootLog::SetUp();
        // mkdtemp fills in the XXXXXX in place; ASSERT ends SetUp early if it fails.
        std::string pattern = (fs::temp_directory_path() / "ostrel-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        RootLog::TearDown();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST(LogLineFormat, LaysOutTimeLevelNameAndLine)
{
    struct Case {
        int level;
        std::string name;
        unsigned line;
        std::size_t width;
        bool milliseconds;
        std::string expected;
    };
    // width is the name column: names are left-aligned and padded to it, line numbers to 4
    // characters, and levels to 8 inside brackets. With 11, ostrel.core fits exactly; with 10,
    // ostrel.ui (9 characters) gets one space; 12345 takes 5 characters uncut.
    const Case cases[] = {
        {INFO, "ostrel.core", 123, 11, false, "13:05:09 [INFO    ][ostrel.core:123 ] Torrent added"},
        {INFO, "ostrel.ui", 123, 10, false, "13:05:09 [INFO    ][ostrel.ui :123 ] Torrent added"},
        {INFO, "ostrel.core", 123, 11, true, "13:05:09.045 [INFO    ][ostrel.core:123 ] Torrent added"},
        {TRACE, "ostrel.core", 7, 20, false, "13:05:09 [TRACE   ][ostrel.core         :7   ] Torrent added"},
        {GARBAGE, "a", 0, 10, false, "13:05:09 [GARBAGE ][a         :0   ] Torrent added"},
        {CRITICAL, "ostrel.core", 12345, 11, false, "13:05:09 [CRITICAL][ostrel.core:12345] Torrent added"},
        // A name wider than the column is never cut.
        {WARNING, "ostrel.core.torrentmanager", 1, 10, false,
         "13:05:09 [WARNING ][ostrel.core.torrentmanager:1   ] Torrent added"},
    };
    for (const auto& c : cases) {
        const Record record{c.level, c.name, "x.cpp", c.line, local_time(13, 5, 9, 45), "Torrent added"};
        EXPECT_EQ(format_line(record, c.width, c.milliseconds), c.expected);
    }
}

TEST(LogLineFormat, MillisecondsKeepLeadingZeros)
{
    const Record record{ERROR, "ostrel", "x.cpp", 1, local_time(0, 0, 0, 7), "m"};
    // 7 ms prints as .007, zero-padded to three digits.
    EXPECT_EQ(format_line(record, 10, true), "00:00:00.007 [ERROR   ][ostrel    :1   ] m");
}

TEST(LogLevelNames, MapToLevelsAndUnknownMeansError)
{
    // Only the lower-case names are known; anything else, including upper case and "critical",
    // maps to ERROR, while "none" maps to CRITICAL.
    const std::pair<std::string_view, int> cases[] = {
        {"info", INFO},     {"warn", WARNING}, {"warning", WARNING}, {"error", ERROR},
        {"none", CRITICAL}, {"debug", DEBUG},  {"trace", TRACE},     {"garbage", GARBAGE},
        {"verbose", ERROR}, {"", ERROR},       {"INFO", ERROR},      {"critical", ERROR},
    };
    for (const auto& [name, level] : cases) EXPECT_EQ(level_from_name(name), level) << name;
    EXPECT_EQ(level_display_name(TRACE), "TRACE");
    EXPECT_EQ(level_display_name(GARBAGE), "GARBAGE");
}

TEST_F(RootLog, SetLoggerLevelTakesLevelNames)
{
    // Level names go through the same mapping, so "verbose" sets ERROR; with no logger name the
    // root is set.
    set_logger_level("debug", "ostrel.lt.setlevel");
    EXPECT_EQ(get_logger("ostrel.lt.setlevel").level(), DEBUG);
    set_logger_level("verbose", "ostrel.lt.setlevel");
    EXPECT_EQ(get_logger("ostrel.lt.setlevel").level(), ERROR);
    set_logger_level("trace");
    EXPECT_EQ(root().level(), TRACE);
}

TEST_F(RootLog, LevelsApplyToLoggersBelowThatHaveNone)
{
    Logger& parent = get_logger("ostrel.lt.hier");
    Logger& child = get_logger("ostrel.lt.hier.child.grandchild");
    Logger& own = get_logger("ostrel.lt.hier.own");
    // Shares a prefix with the parent but is expected to inherit the root's ERROR, not the
    // parent's DEBUG.
    Logger& lookalike = get_logger("ostrel.lt.hierarchy");
    own.set_level(WARNING);

    parent.set_level(DEBUG);
    EXPECT_EQ(child.effective_level(), DEBUG);
    EXPECT_EQ(own.effective_level(), WARNING);
    EXPECT_EQ(lookalike.effective_level(), ERROR);  // a longer name is no child

    // Effective levels are cached; a change above must still reach them.
    parent.set_level(INFO);
    EXPECT_EQ(child.effective_level(), INFO);
    // NOTSET clears the parent's own level, so the grandchild now follows the root.
    parent.set_level(NOTSET);
    root().set_level(CRITICAL);
    EXPECT_EQ(child.effective_level(), CRITICAL);
}

TEST_F(RootLog, LoggerRecordsTheCallersSourceLine)
{
    test::LogCapture capture;
    const Logger& logger = get_logger("ostrel.lt.caller");
    // The expected line is the one holding the info call just below.
    const unsigned line = __LINE__ + 1;
    logger.info("added {} torrents", 3);
    logger.emit(WARNING, std::source_location(), "from nowhere");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].line, line);
    EXPECT_EQ(lines[0].logger, "ostrel.lt.caller");
    EXPECT_EQ(lines[0].message, "added 3 torrents");
    EXPECT_EQ(lines[1].line, 0u);
}

TEST_F(RootLog, NulBytesAreEscapedSoNoHandlerCutsTheLineShort)
{
    test::LogCapture capture;
    // The argument is 7 bytes with two NULs, its length given explicitly; each NUL is expected as
    // the four characters \x00.
    get_logger("ostrel.lt.nul").warning("user {} logged in", std::string("ad\0min\0", 7));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "user ad\\x00min\\x00 logged in");
}

TEST_F(RootLog, UnknownLocationShowsUnknownFile)
{
    // A handler that records only each record's file name.
    struct Files : Handler {
        std::string_view kind() const override { return "capture"; }
        void emit(const Record& record, const std::string&) override { files.push_back(record.file); }
        std::vector<std::string> files;
    };
    auto handler = std::make_shared<Files>();
    add_handler(handler);
    root().set_level(INFO);
    // A default location gives "(unknown file)"; a normal call gives this source file's path.
    get_logger("ostrel.lt.file").emit(INFO, std::source_location(), "x");
    get_logger("ostrel.lt.file").info("y");
    ASSERT_EQ(handler->files.size(), 2u);
    EXPECT_EQ(handler->files[0], "(unknown file)");
    EXPECT_TRUE(handler->files[1].ends_with("log_test.cpp")) << handler->files[1];
}

TEST_F(RootLog, LevelsBelowTheEffectiveLevelAreDropped)
{
    // With the root at WARNING the four lower levels are dropped; after the root drops to GARBAGE,
    // the next two calls pass and become records 4 and 5.
    test::LogCapture capture(WARNING);
    const Logger& logger = get_logger("ostrel.lt.filter");
    logger.garbage("g");
    logger.trace("t");
    logger.debug("d");
    logger.info("i");
    logger.warn("w");
    logger.error("e");
    logger.critical("c");
    std::vector<std::string> messages;
    for (const auto& l : capture.lines()) messages.push_back(l.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"w", "e", "c"}));

    root().set_level(GARBAGE);
    logger.garbage("g");
    logger.trace("t");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].level, GARBAGE);
    EXPECT_EQ(lines[4].level, TRACE);
}

TEST_F(RootLog, ExceptionAppendsTheFailureBeingHandled)
{
    test::LogCapture capture;
    const Logger& logger = get_logger("ostrel.lt.exception");
    try {
        // The project's error type is expected as its type name and message after a newline; for
        // runtime_error only the message text is checked.
        throw InvalidTorrentError("no such torrent");
    } catch (...) {
        logger.exception("Removing {} failed", "abc");
    }
    try {
        throw std::runtime_error("disk on fire");
    } catch (...) {
        logger.exception("Saving failed");
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ERROR);
    EXPECT_EQ(lines[0].message, "Removing abc failed\nInvalidTorrentError: no such torrent");
    EXPECT_TRUE(lines[1].message.starts_with("Saving failed\n")) << lines[1].message;
    EXPECT_NE(lines[1].message.find("disk on fire"), std::string::npos) << lines[1].message;
}

TEST_F(RootLog, TimeCarriesMillisecondsOnlyWhenSwitchedOn)
{
    std::ostringstream out;
    add_handler(std::make_shared<ConsoleHandler>(out));
    const Logger& logger = get_logger("ostrel.lt.ms");
    set_milliseconds(true);
    logger.error("with");
    set_milliseconds(false);
    logger.error("without");
    // Leaves milliseconds on only when the version text contains "dev", so this test's last switch
    // does not carry over to later tests.
    set_milliseconds(std::string_view(OSTREL_VERSION_TEXT).find("dev") != std::string_view::npos);

    std::istringstream lines(out.str());
    std::string with, without;
    std::getline(lines, with);
    std::getline(lines, without);
    EXPECT_TRUE(std::regex_match(with, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[ERROR   \]\[ostrel\.lt\.ms.*\] with)")))
        << with;
    EXPECT_TRUE(std::regex_match(without, std::regex(R"(\d\d:\d\d:\d\d \[ERROR   \]\[ostrel\.lt\.ms.*\] without)")))
        << without;
}

TEST_F(RootLog, NameColumnGrowsWithTheLongestLoggerCreatedAfterSetup)
{
    std::ostringstream out;
    // An empty file path and zero rotation give a console handler writing to out.
    setup_logger("info", {}, "w", 0, out);
    const std::size_t before = name_width();
    // The column starts at least MAX_LOGGER_NAME_LENGTH wide, so the new name is built longer than
    // the current width in order to grow it.
    ASSERT_GE(before, MAX_LOGGER_NAME_LENGTH);

    const std::string long_name = "ostrel.lt.width." + std::string(before, 'w');
    get_logger(long_name).info("long");
    EXPECT_EQ(name_width(), long_name.size());
    get_logger("ostrel.lt.width.short").info("short");
    EXPECT_EQ(name_width(), long_name.size());  // only grows

    std::istringstream lines(out.str());
    std::string long_line, short_line;
    std::getline(lines, long_line);
    std::getline(lines, short_line);
    EXPECT_NE(long_line.find("[" + long_name + ":"), std::string::npos) << long_line;
    // The later, shorter name must be padded to the grown width.
    const std::string padded = fmt::format("[{:<{}}:", "ostrel.lt.width.short", long_name.size());
    EXPECT_NE(short_line.find(padded), std::string::npos) << short_line;
}

TEST_F(RootLog, LinesFromManyThreadsStayWhole)
{
    std::ostringstream out;
    add_handler(std::make_shared<ConsoleHandler>(out));
    const Logger& logger = get_logger("ostrel.lt.threads");
    constexpr int THREADS = 8;
    constexpr int LINES = 300;
    {
        // jthreads join as the vector leaves scope at the closing brace, so every line is written
        // before the output is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < LINES; ++i) logger.error("thread {} line {} {}", t, i, std::string(40, 'x'));
            });
    }
    // Each line must match whole, so a line split or mixed with another thread's text fails.
    const std::regex whole(R"(.*\[ERROR   \]\[ostrel\.lt\.threads *:\d+ *\] thread \d line \d+ x{40})");
    std::istringstream lines(out.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) ASSERT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_EQ(count, THREADS * LINES);
}

TEST_F(RootLog, BatchedLinesReachEveryHandlerAsLoggedOnceFlushed)
{
    // Each line keeps the level, place and text it was logged with; a
    // handler that looks at records sees each one, those that write lines
    // get the batch's lines at once. Lines below the level never join.
    std::ostringstream out;
    add_handler(std::make_shared<ConsoleHandler>(out));
    test::LogCapture capture(INFO);
    const Logger& logger = get_logger("ostrel.lt.batch");
    int firsts = 0;
    std::vector<unsigned> places;
    {
        // The callback counts each time the batch gets its first line: once before the flush and
        // once again after it.
        LineBatch batch([&firsts] { ++firsts; });
        places.push_back(__LINE__ + 1);
        logger.log_into(&batch, INFO, "loaded {}", 1);
        logger.log_into(&batch, DEBUG, "not shown");
        places.push_back(__LINE__ + 1);
        logger.log_into(&batch, WARNING, "loaded {}", 2);
        places.push_back(__LINE__ + 1);
        // A null batch writes at once, so "at once" appears before the batched lines.
        logger.log_into(nullptr, INFO, "at once");
        EXPECT_EQ(firsts, 1);
        // Batched lines stay out of the console until the flush.
        EXPECT_TRUE(out.str().find("loaded") == std::string::npos) << out.str();
        batch.flush();
        EXPECT_TRUE(batch.empty());
        places.push_back(__LINE__ + 1);
        logger.log_into(&batch, INFO, "loaded {}", 3);
        EXPECT_EQ(firsts, 2);
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"INFO    ", "loaded 1"}, {"WARNING ", "loaded 2"}, {"INFO    ", "at once"}, {"INFO    ", "loaded 3"}};
    std::istringstream lines(out.str());
    std::vector<std::string> written;
    for (std::string line; std::getline(lines, line);) written.push_back(line);
    // Output order: "at once" (index 2) first, then loaded 1 and 2 from the flush, then loaded 3,
    // written when the batch is destroyed at the closing brace. Records arrive in that same order.
    const std::vector<std::size_t> order{2, 0, 1, 3};
    ASSERT_EQ(written.size(), order.size()) << out.str();
    const auto records = capture.lines();
    ASSERT_EQ(records.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& [level, text] = expected[order[i]];
        const std::regex whole(".*\\[" + level + "\\]\\[ostrel\\.lt\\.batch *:" + std::to_string(places[order[i]]) +
                               " *\\] " + text);
        EXPECT_TRUE(std::regex_match(written[i], whole)) << written[i];
        EXPECT_EQ(records[i].message, text);
        EXPECT_EQ(records[i].line, places[order[i]]);
    }
}

TEST_F(RootLog, PluginLoggerNamesAndDeprecationWarning)
{
    // A bare name gets the ostrel.plugin. prefix; names that already read like plugin modules are
    // kept as given. Each call logs one deprecation warning.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Stats", "ostrel.plugin.Stats"},
        {"ostrel.plugins.stats.core", "ostrel.plugins.stats.core"},
        {"my.ostrel.plugins.x", "my.ostrel.plugins.x"},
    };
    for (const auto& [name, expected] : cases) {
        test::LogCapture capture(WARNING);
        // The warning must carry the line of the get_plugin_logger call, not a line inside the
        // logging code.
        const unsigned line = __LINE__ + 1;
        Logger& logger = get_plugin_logger(name);
        EXPECT_EQ(logger.name(), expected);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_EQ(lines[0].level, WARNING);
        EXPECT_EQ(lines[0].line, line);
        EXPECT_NE(lines[0].message.find("deprecated"), std::string::npos);
    }
}

TEST_F(LogFiles, SetupAddsASecondHandlerOnlyBesideAnotherKind)
{
    std::ostringstream out;
    const auto log_file = dir_ / "ostrel.log";
    struct Setup {
        fs::path file;
        std::uint64_t rotation;
    };
    // console has no file; file has a path and no rotation; rotating has a path and a 1000-byte
    // limit.
    const Setup console{{}, 0}, file{log_file, 0}, rotating{log_file, 1000};
    struct Case {
        std::vector<Setup> setups;
        std::vector<std::string_view> kinds;
    };
    // The same kind set up twice leaves one handler, while two kinds each keep theirs in call
    // order; file and rotating count as different kinds.
    const Case cases[] = {
        {{console, console}, {"console"}},      {{file, file}, {"file"}},
        {{rotating, rotating}, {"rotating"}},   {{console, file}, {"console", "file"}},
        {{file, console}, {"file", "console"}}, {{file, rotating}, {"file", "rotating"}},
    };
    for (const auto& c : cases) {
        remove_all_handlers();
        for (const auto& setup : c.setups) setup_logger("info", setup.file, "w", setup.rotation, out);
        std::vector<std::string_view> kinds;
        for (const auto& h : handlers()) kinds.push_back(h->kind());
        EXPECT_EQ(kinds, c.kinds);
    }
}

TEST_F(LogFiles, SetupSetsTheRootLevelEvenWhenNoHandlerIsAdded)
{
    std::ostringstream out;
    setup_logger("info", {}, "w", 0, out);
    setup_logger("debug", {}, "w", 0, out);
    EXPECT_EQ(root().level(), DEBUG);
    // An unknown name sets ERROR and "none" sets CRITICAL, even though no handler is added.
    setup_logger("no-such-level", {}, "w", 0, out);
    EXPECT_EQ(root().level(), ERROR);
    setup_logger("none", {}, "w", 0, out);
    EXPECT_EQ(root().level(), CRITICAL);
}

TEST_F(LogFiles, MissingLogFolderFallsBackToTheConsole)
{
    for (const std::uint64_t rotation : {0, 1000}) {
        remove_all_handlers();
        std::ostringstream out;
        const auto log_file = dir_ / "missing" / "ostrel.log";
        // The file's folder does not exist: setup falls back to the console, creates no file, and
        // writes one ERROR line to out naming the file.
        setup_logger("info", log_file, "w", rotation, out);

        const auto all = handlers();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]->kind(), "console");
        EXPECT_FALSE(fs::exists(log_file));
        const std::regex expected(
            R"(\d\d:\d\d:\d\d(\.\d{3})? \[ERROR   \]\[ostrel\.log\.logging_setup *:\d+ *\] )"
            R"(Unable to write to log file `)" +
            std::regex_replace(log_file.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "`\n");
        EXPECT_TRUE(std::regex_match(out.str(), expected)) << out.str();
    }
}

TEST_F(LogFiles, OtherFailuresToOpenTheLogFileAreThrown)
{
    std::ostringstream out;
    // A path that is a folder does not fall back; it is thrown as system_error and no handler is
    // left.
    EXPECT_THROW(setup_logger("info", dir_, "w", 0, out), std::system_error);  // a folder
    EXPECT_FALSE(has_handlers());
}

TEST_F(LogFiles, ModeWEmptiesTheFileAndModeAAppends)
{
    // w drops the earlier text; a keeps it in front of the new line.
    const std::pair<std::string_view, std::string_view> cases[] = {{"w", ""}, {"a", "earlier line\n"}};
    for (const auto& [mode, kept] : cases) {
        remove_all_handlers();
        const auto log_file = dir_ / ("mode-" + std::string(mode) + ".log");
        write_file(log_file, "earlier line\n");
        std::ostringstream out;
        setup_logger("info", log_file, mode, 0, out);
        get_logger("ostrel.lt.mode").info("new line");
        // The handlers are removed before the file is read back.
        remove_all_handlers();

        const auto text = read_file(log_file);
        EXPECT_TRUE(text.starts_with(kept)) << mode << ": " << text;
        EXPECT_TRUE(text.ends_with("] new line\n")) << mode << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kept.empty() ? 1 : 2) << mode;
        // The console stream stays empty because the file handler was the only one set up.
        EXPECT_TRUE(out.str().empty());
    }
}

TEST_F(LogFiles, FileHandlerReopensAFileMovedOrDeletedBySomeoneElse)
{
    // The handler looks at the file's name again only once the check
    // interval has passed since its last look: a line sooner than that
    // still goes to the file it has open, the first one after it to the
    // new file, and so do those after that.
    using std::chrono::milliseconds;
    const milliseconds interval = FileHandler::REPLACED_CHECK_INTERVAL;
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "moved");
        const auto log_file = dir_ / "watched.log";
        const auto moved = dir_ / "watched.log.old";
        // One hour past the clock's epoch; the handler reads the time only through the lambda, so
        // now can be stepped in exact steps.
        const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
        auto now = start;
        FileHandler handler(log_file, FileHandler::Mode::truncate, [&now] { return now; });
        handler.handle(record_of("first"), "first");
        if (deleted)
            fs::remove(log_file);
        else
            fs::rename(log_file, moved);
        // One millisecond short of the interval, "second" still goes to the moved or deleted file,
        // so no new file appears.
        now = start + interval - milliseconds(1);
        handler.handle(record_of("second"), "second");
        EXPECT_FALSE(fs::exists(log_file));
        // Exactly at the interval the name is checked: "third" opens a new file, and "fourth" goes
        // there too.
        now = start + interval;
        handler.handle(record_of("third"), "third");
        now = start + interval + milliseconds(1);
        handler.handle(record_of("fourth"), "fourth");

        EXPECT_EQ(read_file(log_file), "third\nfourth\n");
        if (!deleted) {
            EXPECT_EQ(read_file(moved), "first\nsecond\n");
        }
        fs::remove(log_file);
        fs::remove(moved);
    }
}

TEST_F(LogFiles, FileHandlerFollowsAFileReplacedWhileItWasQuiet)
{
    // Lines that come one at a time, further apart than the check
    // interval, each look at the name: the first line after a rotation by
    // an outside tool goes to the new file, and one after a second
    // rotation to the file made then.
    using std::chrono::seconds;
    const auto log_file = dir_ / "quiet.log";
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    FileHandler handler(log_file, FileHandler::Mode::truncate, [&now] { return now; });
    handler.handle(record_of("one"), "one");
    const std::pair<const char*, const char*> rotations[] = {{"quiet.log.1", "two"}, {"quiet.log.2", "three"}};
    for (const auto& [backup, line] : rotations) {
        fs::rename(log_file, dir_ / backup);
        write_file(log_file, "");
        // Each line comes 60 seconds after the last, a gap the test expects to exceed the check
        // interval.
        now += seconds(60);
        handler.handle(record_of(line), line);
        EXPECT_EQ(read_file(log_file), std::string(line) + "\n") << backup;
    }
    EXPECT_EQ(read_file(dir_ / "quiet.log.1"), "one\n");
    EXPECT_EQ(read_file(dir_ / "quiet.log.2"), "two\n");
}

TEST_F(LogFiles, NewLogFilesArePrivateToTheirOwner)
{
    const auto plain = dir_ / "private.log";
    const auto rotating = dir_ / "private-rotating.log";
    {
        // Opening in append mode creates the file.
        FileHandler file_handler(plain, FileHandler::Mode::append);
        // Rotation creates the file again: it must be private as well.
        RotatingFileHandler rotating_handler(rotating, 8, 1);
        rotating_handler.handle(record_of(""), "line-01");
        rotating_handler.handle(record_of(""), "line-02");
    }
    // The plain file, the rotating file and its .1 backup must each allow only owner read and
    // write.
    for (const auto& path : {plain, rotating, fs::path(rotating.string() + ".1")})
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << path;
}

TEST_F(LogFiles, RotationKeepsFiveOldFiles)
{
    const auto log_file = dir_ / "rotating.log";
    {
        // Each line with its newline is 8 bytes: two fill a file exactly.
        RotatingFileHandler handler(log_file, 16, 5);
        for (int i = 1; i <= 14; ++i) handler.handle(record_of(""), fmt::format("line-{:02}", i));
    }
    auto name = [&](int n) { return fs::path(log_file.string() + "." + std::to_string(n)); };
    EXPECT_EQ(read_file(log_file), "line-13\nline-14\n");
    EXPECT_EQ(read_file(name(1)), "line-11\nline-12\n");
    EXPECT_EQ(read_file(name(2)), "line-09\nline-10\n");
    EXPECT_EQ(read_file(name(3)), "line-07\nline-08\n");
    EXPECT_EQ(read_file(name(4)), "line-05\nline-06\n");
    EXPECT_EQ(read_file(name(5)), "line-03\nline-04\n");
    EXPECT_FALSE(fs::exists(name(6)));
}

TEST_F(LogFiles, RotationCountsWhatTheFileAlreadyHolds)
{
    const auto log_file = dir_ / "rotating.log";
    write_file(log_file, "earlier!\n");  // 9 bytes: one more line of 8 would pass 16
    {
        // The handler counts the 9 existing bytes: 9 + 8 = 17 > 16, so it rotates before writing
        // the first line.
        RotatingFileHandler handler(log_file, 16, 5);
        handler.handle(record_of(""), "line-01");
    }
    EXPECT_EQ(read_file(log_file), "line-01\n");
    EXPECT_EQ(read_file(log_file.string() + ".1"), "earlier!\n");
}

TEST_F(LogFiles, OversizedLineGoesIntoAnEmptyFileWithoutRotating)
{
    const auto log_file = dir_ / "rotating.log";
    {
        RotatingFileHandler handler(log_file, 16, 5);
        // A 31-byte line into an empty file is written without rotating; the next line then
        // rotates it to .1.
        handler.handle(record_of(""), std::string(30, 'x'));
        EXPECT_FALSE(fs::exists(log_file.string() + ".1"));
        handler.handle(record_of(""), "line-02");
    }
    EXPECT_EQ(read_file(log_file), "line-02\n");
    EXPECT_EQ(read_file(log_file.string() + ".1"), std::string(30, 'x') + "\n");
}

TEST_F(LogFiles, SetupWithRotationAppendsAndRotates)
{
    const auto log_file = dir_ / "ostrel.log";
    write_file(log_file, "earlier line\n");
    std::ostringstream out;
    // Append mode with a 200-byte limit: the earlier line is kept, and ten 60-character lines
    // force at least one rotation.
    setup_logger("info", log_file, "a", 200, out);
    const Logger& logger = get_logger("ostrel.lt.rotate");
    logger.info("first");
    EXPECT_TRUE(read_file(log_file).starts_with("earlier line\n"));
    for (int i = 0; i < 10; ++i) logger.info("{}", std::string(60, 'r'));
    remove_all_handlers();
    EXPECT_TRUE(fs::exists(log_file.string() + ".1"));
    // After rotating, the live file stays within the limit.
    EXPECT_LE(fs::file_size(log_file), 200u);
}

class LoggingConf : public LogFiles {};

TEST_F(LoggingConf, LinesSetLoggerLevelsAndMalformedOnesAreSkipped)
{
    // Holds a blank line, comments (one after spaces), two colons, an unknown level, spaces around
    // the colon, a good line, a padded line ending in CRLF, and a later line for the same logger.
    write_file(dir_ / "logging.conf",
               "\n"
               "# ostrel.lt.conf.commented:debug\n"
               "   # ostrel.lt.conf.indented:debug\n"
               "ostrel.lt.conf.two:colons:debug\n"
               "ostrel.lt.conf.unknown:verbose\n"
               "ostrel.lt.conf.spaced : debug\n"
               "ostrel.lt.conf.one:debug\n"
               "  ostrel.lt.conf.later:info  \r\n"
               "ostrel.lt.conf.later:warning\n");
    test::LogCapture capture(WARNING);
    tweak_logging_levels(dir_);

    // Every malformed line leaves its logger NOTSET under either reading of its name. The padded
    // CRLF line still applies, and the later line for the same logger wins.
    const std::pair<std::string_view, int> expected[] = {
        {"ostrel.lt.conf.commented", NOTSET},  {"ostrel.lt.conf.indented", NOTSET}, {"ostrel.lt.conf.two", NOTSET},
        {"ostrel.lt.conf.two:colons", NOTSET}, {"ostrel.lt.conf.unknown", NOTSET},  {"ostrel.lt.conf.spaced", NOTSET},
        {"ostrel.lt.conf.spaced ", NOTSET},    {"ostrel.lt.conf.one", DEBUG},       {"ostrel.lt.conf.later", WARNING},
    };
    for (const auto& [name, level] : expected) EXPECT_EQ(get_logger(name).level(), level) << name;

    std::vector<std::string> messages;
    for (const auto& l : capture.lines()) messages.push_back(l.message);
    // Besides the line naming the file, only settings that were applied are logged; skipped lines
    // log nothing.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "logging.conf found! tweaking logging levels from " + (dir_ / "logging.conf").string(),
                            "Setting logger \"ostrel.lt.conf.one\" to logging level \"debug\"",
                            "Setting logger \"ostrel.lt.conf.later\" to logging level \"info\"",
                            "Setting logger \"ostrel.lt.conf.later\" to logging level \"warning\"",
                        }));
}

TEST_F(LoggingConf, NoFileChangesNothing)
{
    test::LogCapture capture;
    // Without logging.conf in the folder, nothing is logged at all.
    tweak_logging_levels(dir_);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace ostrel::log
