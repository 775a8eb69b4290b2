// ostrel-console run one-shot against a real ostreld, judged by what it
// reports: only what the daemon did (a move that did not happen is no
// "Moved"), a value or port it cannot use is an error, every call is
// answered before the run ends, each error is printed once on standard
// output and log records go to standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/console_run.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"
#include "tests/support/loopback_port.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::ConsoleRun;
using test::TorrentFile;

std::size_t outcome_occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class ConsoleOutcomeTest : public test::DaemonTorrentTest {
protected:
    const fs::path console_config = dir / "console";
    int runs = 0;

    // One run logged in as the administrator, at the default log level
    // unless `log_args` say otherwise, standard error kept apart.
    ConsoleRun console(const std::string& command_line, const std::vector<std::string>& log_args = {})
    {
        std::vector<std::string> args{test::CONSOLE_PROGRAM.string(), "-c", console_config.string()};
        args.insert(args.end(), log_args.begin(), log_args.end());
        args.insert(args.end(), {"-p", std::to_string(daemon->port()), "-U", test::DaemonProcess::ADMIN_USER, "-P",
                                 test::DaemonProcess::ADMIN_PASSWORD, command_line});
        ++runs;
        const ConsoleRun run = test::run_console(args, dir / fmt::format("console-{}.out", runs),
                                                 dir / fmt::format("console-{}.err", runs));
        call("daemon.get_version");
        return run;
    }

    // A torrent whose data is in the downloads, seeding.
    std::string seeding(const std::string& name, unsigned seed)
    {
        test::write_album(source / name, seed);
        fs::copy(source / name, downloads / name, fs::copy_options::recursive);
        const TorrentFile torrent =
            test::make_torrent_with_mktorrent(source / name, tracker.announce_url(), dir / (name + ".torrent"));
        const std::string id = add_torrent_file(torrent);
        EXPECT_TRUE(await_state(id, "Seeding"));
        return id;
    }
};

std::string outcome_report(const ConsoleRun& run)
{
    return fmt::format("exit status {}\n--- output:\n{}--- errors:\n{}", run.status, run.output, run.errors);
}

TEST_F(ConsoleOutcomeTest, WhatDidNotHappenIsReportedAsAFailure)
{
    start_daemon();
    const std::string id = seeding("movable", 71);
    const fs::path blocker = dir / "blocker";
    test::write_content(blocker, 10, 1);
    const Value max_active_before = call("core.get_config_value", {"max_active_downloading"});
    struct Case {
        std::string command_line;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"move nothing-like-it /tmp/anywhere", {"No torrent matches nothing-like-it: nothing was moved"}},
        // The daemon cannot make the folder: the data stays.
        {fmt::format("move movable '{}'", (blocker / "sub").string()),
         {fmt::format("Could not move \"movable\" to {0}: torrent {1}: {0} does not exist and could not be "
                      "created: Not a directory",
                      (blocker / "sub").string(), id)}},
        {"move movable relative/folder",
         {"Could not move \"movable\" to relative/folder: dest must be an absolute path, not \"relative/folder\""}},
        // A value the key cannot hold is not cut to one it can.
        {"config -s max_active_downloading 1.5", {" 1.5 is not a whole number"}},
        {"connect 127.0.0.1:abc; info", {" Invalid port \"abc\": a port is a number from 1 to 65535"}},
        // A refusal the command does not word itself is reported by the run.
        {"manage movable --set move_completed_path relative",
         {"Command \"manage\" failed: move_completed_path must be an absolute path, not \"relative\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line);
        const ConsoleRun run = console(c.command_line);
        EXPECT_EQ(run.status, 1) << outcome_report(run);
        for (const auto& line : c.shown) EXPECT_TRUE(run.printed(line)) << line << " missing:\n" << outcome_report(run);
        EXPECT_FALSE(run.shows("Moved")) << outcome_report(run);
        EXPECT_FALSE(run.shows("successfully updated")) << outcome_report(run);
        EXPECT_FALSE(run.shows("movable " + id)) << "a command after the failed connect ran:\n" << outcome_report(run);
    }
    EXPECT_EQ(status(id, {"download_location", "state"}),
              (Map{{"download_location", downloads.string()}, {"state", "Seeding"}}));
    EXPECT_TRUE(fs::exists(downloads / "movable" / "a.bin"));
    EXPECT_EQ(call("core.get_config_value", {"max_active_downloading"}), max_active_before);
}

// Commands whose daemon call was once left on its way: as the last
// command of a run, the run ended before the answer came, and the call
// failed with the lost connection.
TEST_F(ConsoleOutcomeTest, EveryCallIsAnsweredBeforeTheRunEnds)
{
    start_daemon();
    seeding("answered", 72);
    for (const std::string command_line :
         {"update_tracker *", "reannounce answered", "pause *", "resume *", "recheck *", "plugin -r"}) {
        SCOPED_TRACE(command_line);
        const ConsoleRun run = console(command_line);
        EXPECT_EQ(run.status, 0) << outcome_report(run);
        EXPECT_EQ(run.errors, "") << outcome_report(run);
        EXPECT_FALSE(run.shows("ConnectionLost")) << outcome_report(run);
    }
}

TEST_F(ConsoleOutcomeTest, EachErrorIsPrintedOnceAndLogRecordsGoToStandardError)
{
    start_daemon();
    test::write_album(source / "twice", 73);
    const TorrentFile twice =
        test::make_torrent_with_mktorrent(source / "twice", tracker.announce_url(), dir / "twice.torrent");
    const std::string id = add_torrent_file(twice);
    const test::HeldPort closed;
    const std::string url = fmt::format("http://127.0.0.1:{}/gone.torrent", closed.port());
    struct Case {
        std::string command_line;
        std::vector<std::string> lines;
        // Text of the error, printed once.
        std::string error;
    };
    const Case cases[] = {
        {"add '" + twice.path.string() + "'",
         {"Attempting to add torrent: " + twice.path.string(),
          fmt::format("Torrent was not added: Torrent already in session ({}).", id)},
         "Torrent already in session"},
        {"add " + url, {"Attempting to add torrent from URL: " + url}, fmt::format("port {}", closed.port())},
        {"manage twice --set max_upload_speed abc", {" could not convert text to a number: 'abc'"}, "'abc'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line);
        const ConsoleRun run = console(c.command_line);
        EXPECT_EQ(run.status, 1) << outcome_report(run);
        ASSERT_GE(run.lines.size(), c.lines.size()) << outcome_report(run);
        for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(run.lines[i], c.lines[i]) << outcome_report(run);
        EXPECT_EQ(outcome_occurrences(run.output, c.error), 1u) << outcome_report(run);
        // No log record among the results: a record starts with its time
        // and "[LEVEL".
        EXPECT_FALSE(run.shows(" [ERROR")) << outcome_report(run);
        EXPECT_FALSE(run.shows("RPCError")) << outcome_report(run);
    }

    // The daemon's refusal is still logged, on standard error, and with
    // logging off not at all.
    const ConsoleRun logged = console("add '" + twice.path.string() + "'");
    EXPECT_TRUE(logged.errors.find("RPCError Message Received!") != std::string::npos) << outcome_report(logged);
    const ConsoleRun quiet = console("add '" + twice.path.string() + "'", {"-L", "none"});
    EXPECT_EQ(quiet.errors, "") << outcome_report(quiet);
    EXPECT_EQ(quiet.output, logged.output);
}

}  // namespace
}  // namespace ostrel
