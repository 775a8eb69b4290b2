/*
 * Checks ArgParserBase's help and version output, how the logging options turn into a
 * LoggingSetup, and what parsing does to the running process: log level, config folder, pid file,
 * user and group, and detaching. Handling options changes state for the whole process, so those
 * tests run their body through in_child. The forked child sends what it reported, what it logged
 * and what it wrote to standard error back over a pipe, with a NUL byte between each part, and the
 * parent also gets its exit status. The privilege tests read the child's ids from
 * /proc/self/status and are skipped unless run as root.
 */
#include "ostrel/cli/arg_parser_base.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <libtorrent/version.hpp>
#include <set>
#include <sstream>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/human_size.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// In the test that uses this list, -h, --version and -V are left out of the remaining arguments,
// and the child still ends with status 0 instead of exiting to print help or the version.
const std::vector<std::string> AMBIGUOUS_CMD_ARGS{"-h", "--help", "-v", "-V", "--version"};

// The daemon's parser: common options and process control.
std::unique_ptr<ArgParserBase> daemon_parser(std::ostream& log_stream = std::cout)
{
    // Handling tests pass the child's logs stream here, so the parser's log messages come back as
    // ChildResult::logs.
    auto parser = std::make_unique<ArgParserBase>(ParserOptions{.prog = "ostreld"}, log_stream);
    // Adds the Process Control group shown in the expected help: -P, -d, -U and -g.
    parser->add_process_arg_group();
    return parser;
}

// If the file can't be opened, nothing is read and the result is an empty string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(int fd, const std::string& text)
{
    // A single write may accept only part of the text, so the loop resumes at `done` until all of
    // it has gone out.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // On an error, or when nothing was written, it stops silently and the reader gets a short
        // text.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

struct ChildResult {
    // The child's exit code, or -1 if it did not exit normally, for example because a signal
    // killed it.
    int status;
    // Holds "exception: <message>" when the body threw anything other than ArgParseExit.
    std::string report;  // what the body wrote
    std::string logs;
    std::string err;  // standard error
};

// Handling the options changes the whole process (root log, configuration
// directory, ids), so it runs in a forked child that reports back.
ChildResult in_child(const std::function<void(std::ostream& report, std::ostream& log_stream)>& body)
{
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    // Child branch. It closes the read end so that only the parent holds one.
    if (pid == 0) {
        ::close(fds[0]);
        // Drops the log handlers inherited from the test process, so that only what the parser
        // sets up in the child writes logs.
        log::remove_all_handlers();
        std::ostringstream report;
        std::ostringstream logs;
        std::ostringstream err;
        // Swaps std::cerr's buffer so that usage and error messages from the parser are captured
        // in `err`.
        std::cerr.rdbuf(err.rdbuf());
        int status = 0;
        try {
            body(report, logs);
        } catch (const ArgParseExit& e) {
            // ArgParseExit carries the parser's status: 0 for help and version, 2 for argument
            // errors in these tests.
            status = e.status();
        } catch (const std::exception& e) {
            report << "exception: " << e.what();
            // Any other exception is reported with status 100, a value none of the tests expect
            // from the parser.
            status = 100;
        }
        // Three texts joined by NUL bytes. The parent can only split them correctly if none of
        // them contains a NUL.
        write_all(fds[1], report.str() + '\0' + logs.str() + '\0' + err.str());
        // _exit skips static destructors and atexit handlers, so the forked copy of the test
        // runner does no cleanup of its own.
        _exit(status);
    }
    ::close(fds[1]);
    // The parent closed its own write end first. Otherwise this read would never reach end of file
    // and would block forever.
    const std::string text = read_all(fds[0]);
    ::close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Starts with one empty part, and each NUL opens a new one. For example, "r\0l\0e" gives {"r",
    // "l", "e"}.
    std::vector<std::string> parts{""};
    for (const char c : text) {
        if (c == '\0')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    // Pads to three parts when the child died before writing. Empty text gives {"", "", ""}.
    parts.resize(3);
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, parts[0], parts[1], parts[2]};
}

// ----- help and version -------------------------------------------------------------

TEST(ArgParserBaseHelp, CommonAndProcessOptionsLayout)
{
    // The usage lines wrap, and each continuation is indented to line up after "usage: ostreld ".
    EXPECT_EQ(daemon_parser()->format_help(),
              "usage: ostreld [-h] [-V] [-c <config>] [-l <logfile>] [-L <level>]\n"
              "               [--logrotate [<max-size>]] [-q] [--profile [<profile-file>]] [-P <pidfile>]\n"
              "               [-d] [-U <user>] [-g <group>]\n"
              "\n"
              "Common Options:\n"
              "  -h, --help                  Print this help message\n"
              "  -V, --version               Print version information\n"
              "  -c, --config <config>       Set the config directory path\n"
              "  -l, --logfile <logfile>     Output to specified logfile instead of stdout\n"
              "  -L, --loglevel <level>      Set the log level (none, error, warning, info, debug)\n"
              "  --logrotate [<max-size>]    Enable logfile rotation, with optional maximum logfile size,\n"
              "                                default: 2M (Logfile rotation count is 5)\n"
              "  -q, --quiet                 Quieten logging output (Same as `--loglevel none`)\n"
              "  --profile [<profile-file>]  Profile ostreld. Outputs to stdout unless a filename is\n"
              "                                specified\n"
              "\n"
              "Process Control Options:\n"
              "  -P, --pidfile <pidfile>     Pidfile to store the process id\n"
              "  -d, --do-not-daemonize      Do not daemonize (fork) this process\n"
              "  -U, --user <user>           Change to this user on startup (Requires root)\n"
              "  -g, --group <group>         Change to this group on startup (Requires root)\n");
}

TEST(ArgParserBaseHelp, WithoutCommonHelpThereIsNoHelpOption)
{
    // With add_help false there is no -h or --help, so the usage starts at [-V].
    ArgParserBase parser({.prog = "ostrel gtk", .add_help = false});
    EXPECT_EQ(parser.format_usage(),
              "usage: ostrel gtk [-V] [-c <config>] [-l <logfile>] [-L <level>]\n"
              "                  [--logrotate [<max-size>]] [-q] [--profile [<profile-file>]]\n");
    // An unknown -h is neither an error nor a request for help. It is simply handed back in
    // remaining.
    EXPECT_EQ(parser.parse_known_args({"-h"}).remaining, std::vector<std::string>{"-h"});
}

TEST(ArgParserBaseHelp, HelpPrintsTheSubparsersHelpWhenThereIsOne)
{
    ArgParser commands(
        {.prog = "ostrel-console", .description = "Starts the Ostrel console interface", .add_help = false});
    // Runs once without a subparser and once with one. In both cases -h prints to stdout and exits
    // with status 0.
    for (const bool with_subparser : {false, true}) {
        ArgParserBase parser({.prog = "ostrel-console"});
        if (with_subparser) parser.set_subparser(&commands);
        test::StreamCapture out(std::cout);
        try {
            parser.parse_known_args({"-h"});
            ADD_FAILURE() << "-h did not exit";
        } catch (const ArgParseExit& e) {
            EXPECT_EQ(e.status(), 0);
        }
        EXPECT_EQ(out.text(), with_subparser ? commands.format_help() : parser.format_help());
    }
}

TEST(ArgParserBaseHelp, VersionOptionsPrintProgramAndVersionDetails)
{
    // version_details gives exactly four lines: the program version, then libtorrent, C++ and OS
    // lines.
    const std::string details = version_details();
    std::vector<std::string> lines;
    std::istringstream in(details);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << details;
    EXPECT_EQ(lines[0], get_version());
    EXPECT_EQ(lines[1], std::string("libtorrent: ") + LIBTORRENT_VERSION);
    EXPECT_TRUE(lines[2].starts_with("C++: ")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("OS: Linux ")) << lines[3];

    // Each spelling, including -v, which is not listed in the help, prints the program name
    // followed by those details.
    for (const char* option : {"-V", "--version", "-v"}) {
        auto parser = daemon_parser();
        test::StreamCapture out(std::cout);
        try {
            parser->parse_known_args({option});
            ADD_FAILURE() << option << " did not exit";
        } catch (const ArgParseExit& e) {
            EXPECT_EQ(e.status(), 0);
        }
        EXPECT_EQ(out.text(), "ostreld " + details) << option;
    }
}

// ----- logging options -------------------------------------------------------------

TEST(ArgParserBaseLogging, OptionsGiveTheLoggingSetup)
{
    struct Case {
        std::vector<std::string> args;
        LoggingSetup expected;
    };
    // The expected setups are, in order: level, log file, file mode, rotation size. -q wins over
    // -L whatever their order. Level names are lower-cased. --logrotate switches the mode from "w"
    // to "a".
    const std::vector<Case> cases{
        {{}, {"", "", "w", 0}},
        {{"-L", "DEBUG"}, {"debug", "", "w", 0}},
        {{"--loglevel", "warning"}, {"warning", "", "w", 0}},
        {{"-q", "-L", "debug"}, {"none", "", "w", 0}},
        {{"-L", "info", "--quiet"}, {"none", "", "w", 0}},
        {{"-l", "f.log"}, {"", "f.log", "w", 0}},
        // 2M is decimal: two million bytes, not 2 MiB.
        {{"-l", "f.log", "--logrotate"}, {"", "f.log", "a", 2000000}},
        {{"--logrotate=1MiB"}, {"", "", "a", 1048576}},
    };
    for (const auto& c : cases) {
        auto parser = daemon_parser();
        const auto options = parser->parse_known_args(c.args).options;
        EXPECT_EQ(logging_setup_for(options), c.expected) << ::testing::PrintToString(c.args);
    }
    auto parser = daemon_parser();
    // An unparsable rotation size gets through parsing and only fails when logging_setup_for
    // converts it.
    EXPECT_THROW(logging_setup_for(parser->parse_known_args({"--logrotate", "lots"}).options), InvalidSize);
}

TEST(ArgParserBaseLogging, LevelNamesAreAcceptedInLowerOrUpperCaseOnly)
{
    for (const char* level : {"info", "INFO", "warn", "WARNING", "error", "none", "NONE", "trace", "GARBAGE"}) {
        auto parser = daemon_parser();
        // Accepted values are stored exactly as given. Their case is not normalized at parse time.
        EXPECT_EQ(parser->parse_known_args({"-L", level}).options.get("loglevel"), level);
    }
    for (const char* level : {"Debug", "verbose"}) {
        auto parser = daemon_parser();
        test::StreamCapture err(std::cerr);
        // A refused level makes the parser exit and print an "invalid choice" message naming the
        // option and the value.
        EXPECT_THROW(parser->parse_known_args({"-L", level}), ArgParseExit) << level;
        EXPECT_NE(err.text().find("argument -L/--loglevel: invalid choice: '" + std::string(level) + "'"),
                  std::string::npos);
    }
}

// ----- handling the options --------------------------------------------------------------

TEST(ArgParserBaseHandling, ParseArgsSetsUpTheLogLevelAndConfigDir)
{
    struct Case {
        std::vector<std::string> args;
        int root_level;
        std::string loglevel;
    };
    // Without -L or -q the loglevel option is not a string, so the report shows "None" and the
    // root level is ERROR. With -q it is CRITICAL.
    const std::vector<Case> cases{
        {{"-L", "DEBUG"}, log::DEBUG, "debug"},
        {{"-q", "-L", "debug"}, log::CRITICAL, "none"},
        {{}, log::ERROR, "None"},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        const std::string config = (tmp / "config").string();
        const auto result = in_child([&](std::ostream& report, std::ostream& logs) {
            auto args = c.args;
            // -d keeps the child from detaching, so parse_args returns and the body can report. -c
            // points the config folder into the temporary folder.
            args.insert(args.end(), {"-d", "-c", config});
            const auto options = daemon_parser(logs)->parse_args(args);
            report << log::root().level() << "|" << get_config_dir().string() << "|"
                   << (options.get("loglevel").is_string() ? options.get("loglevel").as_string() : "None") << "|"
                   << options.get("remaining").repr();
        });
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.report, fmt::format("{}|{}|{}|[]", c.root_level, config, c.loglevel))
            << ::testing::PrintToString(c.args);
        // parse_args created the config folder, because it did not exist before.
        EXPECT_TRUE(fs::is_directory(config));
    }
}

TEST(ArgParserBaseHandling, ParseArgsRefusesUnknownArgumentsBeforeHandlingAnything)
{
    auto parser = daemon_parser();
    test::StreamCapture err(std::cerr);
    try {
        // The unknown option is refused with status 2, and the usage and error go to stderr. The
        // -d in the same list is never acted on.
        parser->parse_args({"-d", "--bogus"});
        ADD_FAILURE() << "--bogus was accepted";
    } catch (const ArgParseExit& e) {
        EXPECT_EQ(e.status(), 2);
    }
    EXPECT_TRUE(err.text().starts_with("usage: ostreld [-h]")) << err.text();
    EXPECT_TRUE(err.text().ends_with("\nostreld: error: unrecognized arguments: --bogus\n")) << err.text();
}

TEST(ArgParserBaseHandling, BadConfigDirOrRotationSizeEndsTheStartUp)
{
    test::TempDir tmp;
    // A regular file where the config folder should be.
    std::ofstream(tmp / "file") << "not a folder";
    const auto bad_dir = in_child([&](std::ostream&, std::ostream& logs) {
        daemon_parser(logs)->parse_args({"-d", "-c", (tmp / "file").string()});
    });
    // A config folder that can't be set up is logged and ends the start-up with status 1, not the
    // argument-error status 2.
    EXPECT_EQ(bad_dir.status, 1);
    EXPECT_NE(bad_dir.logs.find("There was an error setting the config dir! Exiting.."), std::string::npos)
        << bad_dir.logs;

    const auto bad_size = in_child([&](std::ostream&, std::ostream& logs) {
        // A bad rotation size given to parse_args is reported as an argument error for
        // --logrotate, with status 2.
        daemon_parser(logs)->parse_args({"-d", "--logrotate", "lots", "-c", (tmp / "config").string()});
    });
    EXPECT_EQ(bad_size.status, 2);
    EXPECT_NE(bad_size.err.find("ostreld: error: argument --logrotate: "), std::string::npos) << bad_size.err;
}

TEST(ArgParserBaseHandling, ParseKnownUiArgsWithholdsArgumentsAndKeepsTheRest)
{
    test::TempDir tmp;
    const std::string config = (tmp / "config").string();
    const auto result = in_child([&](std::ostream& report, std::ostream& logs) {
        ArgParserBase parser({.prog = "ostrel"}, logs);
        const auto options =
            parser.parse_known_ui_args({"-h", "-c", config, "--version", "info", "-x", "-V"}, AMBIGUOUS_CMD_ARGS);
        report << options.get("remaining").repr() << "|" << get_config_dir().string();
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.report, "['info', '-x']|" + config);
}

TEST(ArgParserBaseHandling, EachPartIsHandledOncePerParser)
{
    test::TempDir tmp;
    const auto result = in_child([&](std::ostream& report, std::ostream& logs) {
        auto parser = daemon_parser(logs);
        // A second call on the same parser does not handle its options again. The config folder
        // stays "first" and no second pid file appears.
        parser->parse_known_ui_args({"-d", "-c", (tmp / "first").string(), "-P", (tmp / "first.pid").string()});
        parser->parse_known_ui_args({"-d", "-c", (tmp / "second").string(), "-P", (tmp / "second.pid").string()});
        report << get_config_dir().string();
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.report, (tmp / "first").string());
    EXPECT_TRUE(fs::exists(tmp / "first.pid"));
    EXPECT_FALSE(fs::exists(tmp / "second.pid"));
}

TEST(ArgParserBaseHandling, PidFileHoldsThePidAndIsNeverWrittenThroughASymlink)
{
    test::TempDir tmp;
    const auto written = in_child([&](std::ostream& report, std::ostream& logs) {
        daemon_parser(logs)->parse_args({"-d", "-P", (tmp / "ostreld.pid").string(), "-c", (tmp / "config").string()});
        report << getpid();
    });
    EXPECT_EQ(written.status, 0) << written.err;
    // The pid file holds the child's pid followed by a newline.
    EXPECT_EQ(read_file(tmp / "ostreld.pid"), written.report + "\n");

    std::ofstream(tmp / "target") << "precious";
    // A pid path that is a symlink makes the start-up fail with status 1, and the file it points
    // at keeps its content.
    fs::create_symlink(tmp / "target", tmp / "link.pid");
    const auto through_link = in_child([&](std::ostream&, std::ostream& logs) {
        daemon_parser(logs)->parse_args({"-d", "-P", (tmp / "link.pid").string(), "-c", (tmp / "config").string()});
    });
    EXPECT_EQ(through_link.status, 1);
    EXPECT_NE(through_link.logs.find("Unable to write pid file " + (tmp / "link.pid").string()), std::string::npos)
        << through_link.logs;
    EXPECT_EQ(read_file(tmp / "target"), "precious");
}

// Without -d: a misspelt name must end the start-up while the caller still
// sees the exit status, before the process detaches.
TEST(ArgParserBaseHandling, UnknownUserOrGroupEndsTheStartUpBeforeDetaching)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"-U", "no-such-user-ostrel"}, "Unable to change to user \"no-such-user-ostrel\": there is no such user"},
        {{"-g", "no-such-group-ostrel"}, "Unable to change to group \"no-such-group-ostrel\": there is no such group"},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        const auto result = in_child([&](std::ostream&, std::ostream& logs) {
            auto args = c.args;
            // There is no -d here, so the process would detach once the names check out. Status 1
            // and the missing pid file show the check comes first.
            args.insert(args.end(), {"-c", (tmp / "config").string(), "-P", (tmp / "ostreld.pid").string()});
            daemon_parser(logs)->parse_args(args);
        });
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_NE(result.logs.find(c.message), std::string::npos) << result.logs;
        EXPECT_FALSE(fs::exists(tmp / "ostreld.pid"));
    }
}

// ----- privileges ----------------------------------------------------------------------

struct Ids {
    // Each of the Uid and Gid lines in /proc/self/status lists four ids: real, effective, saved
    // and filesystem.
    std::vector<unsigned> uid;
    std::vector<unsigned> gid;
    std::set<unsigned> groups;
};

// The first word of each line is the key. The numbers after it are read until one fails to parse,
// so lines with text values add nothing.
Ids parse_ids(const std::string& status)
{
    Ids ids;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        unsigned id;
        while (fields >> id) {
            if (key == "Uid:") ids.uid.push_back(id);
            if (key == "Gid:") ids.gid.push_back(id);
            if (key == "Groups:") ids.groups.insert(id);
        }
    }
    return ids;
}

std::set<unsigned> groups_of(const std::string& user, gid_t gid)
{
    int count = 64;
    std::vector<gid_t> groups(count);
    // count passes in the buffer size and comes back as the number of groups found. The list
    // includes gid itself.
    getgrouplist(user.c_str(), gid, groups.data(), &count);
    return {groups.begin(), groups.begin() + count};
}

TEST(ArgParserBasePrivileges, SwitchesGroupsThenGroupThenUser)
{
    // Changing the user or group needs root, so the test is skipped for anyone else.
    if (geteuid() != 0) GTEST_SKIP() << "switching user and group needs root";
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    ASSERT_TRUE(nobody && nogroup);
    const unsigned nobody_uid = nobody->pw_uid;
    const unsigned nobody_gid = nobody->pw_gid;
    const unsigned nogroup_gid = nogroup->gr_gid;
    // There may be no account with uid 1000. In that case only group 1000 is expected.
    const passwd* user_1000 = getpwuid(1000);

    struct Case {
        std::vector<std::string> args;
        unsigned uid;
        unsigned gid;
        std::set<unsigned> groups;
    };
    const std::vector<Case> cases{
        {{"-U", "nobody", "-g", "nogroup"}, nobody_uid, nogroup_gid, groups_of("nobody", nogroup_gid)},
        // Root's own groups go even when only the group changes.
        {{"-g", "nogroup"}, 0, nogroup_gid, {nogroup_gid}},
        // A user alone brings its own group rather than keeping root's.
        {{"-U", "nobody"}, nobody_uid, nobody_gid, groups_of("nobody", nobody_gid)},
        {{"-U", "1000", "-g", "1000"},
         1000,
         1000,
         user_1000 ? groups_of(user_1000->pw_name, 1000) : std::set<unsigned>{1000}},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        const auto result = in_child([&](std::ostream& report, std::ostream& logs) {
            auto args = c.args;
            args.insert(args.end(), {"-d", "-c", (tmp / "config").string()});
            daemon_parser(logs)->parse_args(args);
            // Read after parse_args has switched ids, so it shows the ids the child ended up with.
            report << read_file("/proc/self/status");
        });
        ASSERT_EQ(result.status, 0) << result.logs << result.err;
        const Ids ids = parse_ids(result.report);
        // All four uids must match, so none of them can be left as root.
        EXPECT_EQ(ids.uid, std::vector<unsigned>(4, c.uid)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(ids.gid, std::vector<unsigned>(4, c.gid)) << ::testing::PrintToString(c.args);
        EXPECT_EQ(ids.groups, c.groups) << ::testing::PrintToString(c.args);
    }
}

// ----- detaching -----------------------------------------------------------------------

TEST(ArgParserBaseDetach, PidFileNamesTheDetachedProcess)
{
    test::TempDir tmp;
    const std::string config = (tmp / "config").string();
    // The detached process writes its pid and working directory into this pipe.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        log::remove_all_handlers();
        // A relative pid file must land where the process was started, not
        // in the folder it moves to.
        if (chdir(tmp.path().c_str()) != 0) _exit(3);
        // Static, so it stays alive for the whole life of the process, after parse_args and its
        // temporary parser are gone.
        static std::ostringstream logs;
        try {
            // No -d, so parse_args detaches the process.
            daemon_parser(logs)->parse_args({"-P", "ostreld.pid", "-c", config});
        } catch (...) {
            _exit(4);
        }
        // Only the detached process gets here.
        char cwd[PATH_MAX] = {};
        if (!getcwd(cwd, sizeof cwd)) _exit(5);
        write_all(ready[1], std::to_string(getpid()) + " " + cwd + "\n");
        // Stays alive until the test kills it with SIGKILL.
        for (;;) pause();
    }
    ::close(ready[1]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    // The forked child must end with status 0, leaving a different, detached process running.
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

    std::string line;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(ready[0]);
    std::istringstream reported(line);
    pid_t detached = 0;
    std::string cwd;
    // The pid and the working directory that the detached process wrote, separated by a space.
    reported >> detached >> cwd;
    ASSERT_GT(detached, 0) << "the detached process never reported";
    // It would otherwise outlive the test, holding its output open.
    const std::unique_ptr<void, std::function<void(void*)>> reaper(this,
                                                                   [detached](void*) { kill(detached, SIGKILL); });

    // After detaching, the process works from the config folder.
    EXPECT_EQ(cwd, config);
    EXPECT_EQ(read_file(tmp / "ostreld.pid"), std::to_string(detached) + "\n");
    EXPECT_NE(detached, child);
    EXPECT_EQ(kill(detached, 0), 0);
    // The detached process runs in a session of its own, apart from the test's session.
    EXPECT_NE(getsid(detached), getsid(0));
}

}  // namespace
}  // namespace ostrel
