// ostrel-console run one-shot against a real ostreld: which commands of a
// shell command line run, how the connection is made (the -d/-p options or
// a first connect command), and that every way of failing ends the process
// with a message and a non-zero status instead of hanging or reporting
// success. The password never shows in the process's arguments or logs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/console_run.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"
#include "tests/support/loopback_port.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::CONSOLE_PROGRAM;
using test::ConsoleRun;

// Tests build an argument list from base_args (the program and a config directory of its own under
// dir), add connection options, append the command lines as further arguments, and hand the list
// to run_console. Each run writes its output to a new numbered file, console-N.out, in dir. The
// exit status tells the outcomes apart: 0 when every command succeeded, 1 when connecting or a
// command failed, and 2 when the parser refused a command line. One test spawns the console and
// finishes it in two separate steps, so that it can read /proc while the process is still waiting
// on a connection.
const std::string ONESHOT_ADMIN = test::DaemonProcess::ADMIN_USER;
const std::string ONESHOT_PASSWORD = test::DaemonProcess::ADMIN_PASSWORD;

class ConsoleOneShotTest : public test::DaemonTorrentTest {
protected:
    // The path is fixed when the fixture is built, from the base class's dir; the directory itself
    // is only created in SetUp, after the base SetUp has run.
    const fs::path console_config = dir / "console";
    // Shared by spawn and console, so output file numbers keep rising across both kinds of run and
    // no run overwrites another's output.
    int runs = 0;

    void SetUp() override
    {
        DaemonTorrentTest::SetUp();
        fs::create_directories(console_config);
    }

    // Holds no port, user or log level, so callers choose every connection option; the
    // connect-command cases give no -p at all.
    std::vector<std::string> base_args() const { return {CONSOLE_PROGRAM.string(), "-c", console_config.string()}; }

    // "-L none" keeps log lines out of the output the tests search; the port is a parameter so a
    // caller can name the daemon's port or one nobody serves.
    std::vector<std::string> admin_args(int port) const
    {
        auto args = base_args();
        args.insert(args.end(),
                    {"-L", "none", "-p", std::to_string(port), "-U", ONESHOT_ADMIN, "-P", ONESHOT_PASSWORD});
        return args;
    }

    // Starts the console without waiting for it to end; pair it with finish, which collects the
    // status and output.
    test::Process spawn(std::vector<std::string> args)
    {
        return test::spawn_process(std::move(args), dir / fmt::format("console-{}.out", ++runs));
    }

    ConsoleRun finish(test::Process& process) { return test::finish_console(process); }

    // Each entry of command_lines becomes its own argument after the options, so {"help 'pause'",
    // "help rm"} passes two command-line arguments to one process.
    ConsoleRun console(std::vector<std::string> args, const std::vector<std::string>& command_lines)
    {
        args.insert(args.end(), command_lines.begin(), command_lines.end());
        return test::run_console(std::move(args), dir / fmt::format("console-{}.out", ++runs));
    }

    ConsoleRun admin_console(const std::vector<std::string>& command_lines)
    {
        // Dereferences daemon, so start_daemon must have been called first.
        return console(admin_args(daemon->port()), command_lines);
    }
};

TEST_F(ConsoleOneShotTest, CommandLinesRunInOrderAndQuitEndsTheList)
{
    start_daemon();
    struct Case {
        std::vector<std::string> command_lines;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    // A quit or exit stops the rest of its line, a trailing semicolon is accepted, quotes group a
    // command's argument, and two separate arguments both run in order.
    const Case cases[] = {
        {{"help pause; help rm"}, {"usage: pause", "usage: rm/del"}, {}},
        {{"help"}, {"For help on a specific command, use `<command> --help`"}, {}},
        {{"help pause;"}, {"usage: pause"}, {}},
        {{"help pause; quit; help rm"}, {"usage: pause"}, {"usage: rm/del"}},
        {{"help pause; exit; help rm"}, {"usage: pause"}, {"usage: rm/del"}},
        {{"help 'pause'", "help rm"}, {"usage: pause", "usage: rm/del"}, {}},
    };
    for (const Case& c : cases) {
        // Names the command lines of the failing case in each failure message.
        SCOPED_TRACE(::testing::PrintToString(c.command_lines));
        const ConsoleRun run = admin_console(c.command_lines);
        EXPECT_EQ(run.status, 0) << run.output;
        for (const auto& text : c.shown) EXPECT_TRUE(run.shows(text)) << text << " missing:\n" << run.output;
        for (const auto& text : c.not_shown) EXPECT_FALSE(run.shows(text)) << text << " shown:\n" << run.output;
        // Plain text: the markup never reaches the output.
        EXPECT_FALSE(run.shows("{!")) << run.output;
    }
}

// "-L info" is a log level, not the info command: the command lines still
// run.
TEST_F(ConsoleOneShotTest, OptionValuesThatAreCommandNamesNameNoCommand)
{
    start_daemon();
    auto args = base_args();
    // Identical to admin_args except for the log level, so the only thing tested is that "info" is
    // taken as the value of -L.
    args.insert(args.end(),
                {"-L", "info", "-p", std::to_string(daemon->port()), "-U", ONESHOT_ADMIN, "-P", ONESHOT_PASSWORD});
    const ConsoleRun run = console(args, {"help pause"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.shows("usage: pause")) << run.output;
}

TEST_F(ConsoleOneShotTest, ASessionPauseThroughTheConsoleReachesTheDaemon)
{
    start_daemon();
    // The recorder is set up on the fixture's admin connection before the console runs, so a pause
    // that happens at once is still seen.
    test::EventRecorder paused(*admin, {"SessionPausedEvent"});
    call("daemon.get_version");
    // The pause is judged by the event the daemon sends, not by anything the console prints.
    const ConsoleRun run = admin_console({"pause *; help pause"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(paused.await("SessionPausedEvent", {})) << run.output;
}

TEST_F(ConsoleOneShotTest, AFirstConnectCommandMakesTheConnection)
{
    start_daemon();
    const test::HeldPort refusing;
    test::EventRecorder paused(*admin, {"SessionPausedEvent"});
    call("daemon.get_version");
    // -p names a port nobody serves: only the connect command can reach
    // the daemon.
    auto args = base_args();
    // No -U or -P here: the user and password come only from the connect command.
    args.insert(args.end(), {"-L", "none", "-p", std::to_string(refusing.port())});
    const ConsoleRun run = console(
        args, {fmt::format("connect 127.0.0.1:{} {} {}; pause *", daemon->port(), ONESHOT_ADMIN, ONESHOT_PASSWORD)});
    EXPECT_EQ(run.status, 0) << run.output;
    // The failed -p attempt must leave no message, which shows the -p port was never dialled.
    EXPECT_FALSE(run.shows("Could not connect")) << run.output;
    EXPECT_TRUE(paused.await("SessionPausedEvent", {})) << run.output;
}

TEST_F(ConsoleOneShotTest, FailingToConnectEndsWithAMessageAndNoCommandRuns)
{
    start_daemon();
    const test::HeldPort refusing;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string command_line;
        std::vector<std::string> shown;
    };
    // Builds an otherwise complete argument list for the given port, user and password.
    auto with = [&](int port, const std::string& user, const std::string& password) {
        auto args = base_args();
        args.insert(args.end(), {"-L", "none", "-p", std::to_string(port), "-U", user, "-P", password});
        return args;
    };
    // The "\n " after the address shows the message goes on to a second line that begins with a
    // space. Cases that use a connect command must show both the connect failure and the final
    // message. The bad-password connect case checks only the prefix, without the address.
    const Case cases[] = {
        {"refused",
         with(refusing.port(), ONESHOT_ADMIN, ONESHOT_PASSWORD),
         "help pause; help rm",
         {fmt::format("Could not connect to daemon: 127.0.0.1:{}\n ", refusing.port())}},
        {"bad password",
         with(daemon->port(), ONESHOT_ADMIN, "wrong-password"),
         "help pause; help rm",
         {fmt::format("Could not connect to daemon: 127.0.0.1:{}\n ", daemon->port())}},
        {"unknown user",
         with(daemon->port(), "nobody", "x"),
         "help pause",
         {fmt::format("Could not connect to daemon: 127.0.0.1:{}\n ", daemon->port())}},
        {"connect command refused",
         base_args(),
         fmt::format("connect 127.0.0.1:{}; help pause", refusing.port()),
         {fmt::format("Failed to connect to 127.0.0.1:{} with reason: ", refusing.port()),
          fmt::format("Could not connect to daemon: 127.0.0.1:{}\n ", refusing.port())}},
        {"connect command with a bad password",
         base_args(),
         fmt::format("connect 127.0.0.1:{} {} wrong-password; help pause", daemon->port(), ONESHOT_ADMIN),
         {fmt::format("Failed to connect to 127.0.0.1:{} with reason: ", daemon->port()),
          "Could not connect to daemon: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleRun run = console(c.args, {c.command_line});
        // Every case ends with status 1, and neither usage text appears, so no command of the line
        // ran, not even those after the connection step.
        EXPECT_EQ(run.status, 1) << run.output;
        for (const auto& text : c.shown) EXPECT_TRUE(run.shows(text)) << text << " missing:\n" << run.output;
        EXPECT_FALSE(run.shows("usage: pause")) << run.output;
        EXPECT_FALSE(run.shows("usage: rm")) << run.output;
    }
}

TEST_F(ConsoleOneShotTest, FailedCommandsMakeTheStatusNonZeroButTheRunGoesOn)
{
    start_daemon();
    struct Case {
        std::string command_line;
        std::string shown;
    };
    const Case cases[] = {
        // No screens in one-shot mode: the handler fails.
        {"gui; help pause", "There are no screens in one-shot mode"},
        {"help frob; help pause", "Unknown command frob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line);
        const ConsoleRun run = admin_console({c.command_line});
        // Status 1 comes from the failed first command, yet "usage: pause" shows that the command
        // after it still ran.
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(run.shows(c.shown)) << run.output;
        EXPECT_TRUE(run.shows("usage: pause")) << run.output;
    }
}

TEST_F(ConsoleOneShotTest, BadCommandLinesEndWithTheUsageBeforeAnyConnection)
{
    // No daemon at all: the parse fails first.
    const test::HeldPort refusing;
    auto args = base_args();
    args.insert(args.end(), {"-p", std::to_string(refusing.port())});
    // "help; frob" shows that a valid first command does not run when a later one fails to parse:
    // the whole line is refused first.
    for (const std::string line : {"frob now", "help; frob", "pause --bogus x", "add 'unclosed"}) {
        SCOPED_TRACE(line);
        const ConsoleRun run = console(args, {line});
        // Status 2 with the usage, and no "Could not connect" even though -p names a refusing
        // port, so the console never tried to connect.
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_TRUE(run.shows("usage: ")) << run.output;
        EXPECT_FALSE(run.shows("Could not connect")) << run.output;
    }
}

TEST_F(ConsoleOneShotTest, ThePasswordShowsNeitherInLogsNorInTheProcessArguments)
{
    start_daemon();
    const fs::path log_file = dir / "console.log";
    auto args = base_args();
    // The password is given twice, with -P and in the connect command, and the debug level makes
    // the most logging happen.
    args.insert(args.end(), {"-L", "debug", "-l", log_file.string(), "-p", std::to_string(daemon->port()), "-U",
                             ONESHOT_ADMIN, "-P", ONESHOT_PASSWORD});
    const ConsoleRun run = console(
        args, {fmt::format("connect 127.0.0.1:{} {} {}; help pause", daemon->port(), ONESHOT_ADMIN, ONESHOT_PASSWORD)});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string log = test::read_file(log_file);
    // The log must hold the connection step, so the missing password means it was kept out of a
    // log that was really written.
    EXPECT_NE(log.find("Connect"), std::string::npos) << log;
    EXPECT_EQ(log.find(ONESHOT_PASSWORD), std::string::npos) << log;
    EXPECT_EQ(run.output.find(ONESHOT_PASSWORD), std::string::npos) << run.output;
}

TEST_F(ConsoleOneShotTest, ThePasswordIsMaskedInTheProcessArguments)
{
    // A listener that takes the connection and never answers holds the
    // console in its connection attempt while its arguments are read.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = test::loopback_address();
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    // Port 0 style binding is read back with getsockname below, and that port is the one given to
    // the console.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);

    auto args = base_args();
    args.insert(args.end(),
                {"-L", "none", "-p", std::to_string(port), "-U", ONESHOT_ADMIN, "-P", "hush-hush", "help pause"});
    // spawn rather than console, because the test must act while the console is still running.
    test::Process process = spawn(args);
    pollfd ready{listener, POLLIN, 0};
    // Waits up to E2E_TIMEOUT for the console's connection; a result of 1 means a connection is
    // pending on the listener.
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(test::E2E_TIMEOUT.count())), 1);
    // Accepting completes the TCP connection, so the console sits waiting for a reply that never
    // comes while /proc is read.
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);

    // /proc/<pid>/cmdline holds the arguments as the running process now has them.
    const std::string cmdline = test::read_file(fs::path("/proc") / std::to_string(process.pid) / "cmdline");
    EXPECT_EQ(cmdline.find("hush-hush"), std::string::npos);
    // Nine asterisks, the same length as "hush-hush", so the password was overwritten character
    // for character.
    EXPECT_NE(cmdline.find("*********"), std::string::npos);

    ::close(connection);
    ::close(listener);
    // Closing both sockets ends the console's attempt, so it exits with status 1 and the
    // connection message instead of hanging.
    const ConsoleRun run = finish(process);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(run.shows("Could not connect to daemon")) << run.output;
}

TEST_F(ConsoleOneShotTest, HaltShutsTheDaemonDown)
{
    start_daemon();
    // Read before the run, because the daemon process is expected to be gone afterwards.
    const pid_t daemon_pid = daemon->process().pid;
    const ConsoleRun run = admin_console({"halt"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.shows("Daemon was shutdown")) << run.output;
    EXPECT_TRUE(test::await_exit(daemon_pid)) << daemon->output();
}

// "debug on" lowers the log level for the rest of the run, "debug off"
// raises it to errors; anything else is refused by the parser.
TEST_F(ConsoleOneShotTest, DebugSwitchesTheLogLevel)
{
    start_daemon();
    const fs::path log_file = dir / "debug.log";
    auto args = base_args();
    args.insert(args.end(), {"-L", "error", "-l", log_file.string(), "-p", std::to_string(daemon->port()), "-U",
                             ONESHOT_ADMIN, "-P", ONESHOT_PASSWORD});
    // All three runs use the same args and log file. The error level alone must write no debug
    // lines.
    const ConsoleRun quiet = console(args, {"help pause"});
    EXPECT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_EQ(test::read_file(log_file).find("[DEBUG"), std::string::npos) << test::read_file(log_file);

    const ConsoleRun loud = console(args, {"debug on; help pause"});
    EXPECT_EQ(loud.status, 0) << loud.output;
    // "debug on" inside the line must produce debug lines even though -L error was given.
    EXPECT_NE(test::read_file(log_file).find("[DEBUG"), std::string::npos) << test::read_file(log_file);

    const ConsoleRun refused = console(args, {"debug maybe"});
    // A value other than on or off is a parse error, so the status is 2.
    EXPECT_EQ(refused.status, 2) << refused.output;
}

}  // namespace
}  // namespace ostrel
