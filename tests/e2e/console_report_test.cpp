// The console's reporting and settings commands run one-shot
// (`ostrel-console "info -v; status"`) against a real ostreld seeding real
// torrents: each run is judged by its exit status and by the lines it
// printed, and the settings commands also by what the daemon holds
// afterwards. One torrent's name holds colour markup, which every command
// must print as it stands.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/services/ui_tables.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::ConsoleRun;
using test::TorrentFile;

// SetUp generates two albums, copies each into the downloads directory before its torrent is
// added, and waits until both seed, so every test starts with two complete torrents and no
// traffic. The expected lines are built with the same fsize and fspeed formatting the console
// uses, and compared with each run's lines. Settings commands are also checked by asking the
// daemon directly through the fixture's admin connection, with config_value or status, so the
// console's claims are not trusted on their own. Success ends with status 0 and a refused or
// failed command with status 1; the markup name is expected back unchanged in every report.
const std::string HOSTILE = "{!red!}beta{!input!}";

std::string run_text(const ConsoleRun& run)
{
    // Used as the failure message of almost every check, so a mismatch shows the whole run.
    return fmt::format("exit status {}, output:\n{}", run.status, run.output);
}

// Two seeding torrents, "alpha" and one whose name holds markup, served by
// one daemon for every test of the suite would be faster, but each test
// changes settings; each gets its own daemon.
class ConsoleReportTest : public test::DaemonTorrentTest {
protected:
    const fs::path console_config = dir / "console";
    TorrentFile alpha;
    TorrentFile beta;
    // Filled in by SetUp from add_torrent_file; short_form and the manage checks expect these ids
    // in the output.
    std::string alpha_id;
    std::string beta_id;
    int runs = 0;

    void SetUp() override
    {
        DaemonTorrentTest::SetUp();
        // Seeds 21 and 22 also name the torrent files t21.torrent and t22.torrent, keeping them
        // apart in dir.
        alpha = seeded("alpha", 21);
        beta = seeded(HOSTILE, 22);
        // The torrents are made before the daemon starts but added after it, using the fixture's
        // tracker announce URL.
        start_daemon();
        alpha_id = add_torrent_file(alpha);
        beta_id = add_torrent_file(beta);
        // ASSERT in SetUp stops the test if either torrent never reaches Seeding, rather than
        // letting report checks fail on a half-ready state.
        ASSERT_TRUE(await_state(alpha_id, "Seeding"));
        ASSERT_TRUE(await_state(beta_id, "Seeding"));
    }

    TorrentFile seeded(const std::string& name, unsigned seed)
    {
        // The data sits in source for mktorrent and in downloads for the daemon. Its copy there
        // means the daemon finds every piece present, so the torrent reaches Seeding at 100% with
        // nothing downloaded.
        test::write_album(source / name, seed);
        fs::copy(source / name, downloads / name, fs::copy_options::recursive);
        return test::make_torrent_with_mktorrent(source / name, tracker.announce_url(),
                                                 dir / fmt::format("t{}.torrent", seed));
    }

    // One ostrel-console run of the command lines, logged in as the
    // administrator unless told otherwise; its output without log lines
    // (-L none).
    ConsoleRun console(const std::vector<std::string>& command_lines,
                       const std::string& user = test::DaemonProcess::ADMIN_USER,
                       const std::string& password = test::DaemonProcess::ADMIN_PASSWORD)
    {
        // Each run is a new process with the same config directory and options. Only the user and
        // password vary, for the test that logs in as a non-administrator.
        std::vector<std::string> args{test::CONSOLE_PROGRAM.string(),
                                      "-c",
                                      console_config.string(),
                                      "-L",
                                      "none",
                                      "-p",
                                      std::to_string(daemon->port()),
                                      "-U",
                                      user,
                                      "-P",
                                      password};
        args.insert(args.end(), command_lines.begin(), command_lines.end());
        ConsoleRun run = test::run_console(args, dir / fmt::format("console-{}.out", ++runs));
        return run;
    }

    // Asks the daemon itself, independently of any console output.
    Value config_value(const std::string& key) { return call("core.get_config_value", {key}); }

    // The disk cache keys the daemon answers, sorted.
    std::vector<std::string> cache_keys()
    {
        // Asks for every key in DISK_CACHE_KEYS; the answer may hold fewer keys, and only those it
        // holds are returned.
        const List asked(ui::DISK_CACHE_KEYS.begin(), ui::DISK_CACHE_KEYS.end());
        std::vector<std::string> keys;
        const Value answer = call("core.get_session_status", {Value(asked)});
        for (const auto& [key, value] : answer.as_map()) keys.push_back(key.str());
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // The two lines of the short form of a seeding torrent with no traffic.
    std::vector<std::string> short_form(const std::string& name, const std::string& id) const
    {
        // With no traffic both amounts are zero, so each is fsize(0, 1, true) followed by the same
        // value in parentheses.
        const std::string nothing = fsize(0, 1, true) + " (" + fsize(0, 1, true) + ")";
        // Three entries: two lines and the empty line that follows each torrent, so two torrents
        // give six lines.
        return {"[S]   100% " + name + " " + id, "    DL: " + nothing + " UL: " + nothing + " ETA: -", ""};
    }
};

TEST_F(ConsoleReportTest, InfoShortFormInNameOrderAndReversed)
{
    const ConsoleRun run = console({"info"});
    ASSERT_EQ(run.status, 0) << run_text(run);
    std::vector<std::string> expected = short_form("alpha", alpha_id);
    for (auto& line : short_form(HOSTILE, beta_id)) expected.push_back(line);
    EXPECT_EQ(run.lines, expected) << run_text(run);

    const ConsoleRun reversed = console({"info --sort-reverse name"});
    ASSERT_EQ(reversed.status, 0) << run_text(reversed);
    std::vector<std::string> expected_reversed = short_form(HOSTILE, beta_id);
    for (auto& line : short_form("alpha", alpha_id)) expected_reversed.push_back(line);
    EXPECT_EQ(reversed.lines, expected_reversed) << run_text(reversed);

    // --sort wins over --sort-reverse.
    const ConsoleRun both = console({"info --sort name --sort-reverse name"});
    // Both sort options are given; the expected result is name order, the same as the plain info
    // run.
    EXPECT_EQ(both.lines, expected) << run_text(both);
}

TEST_F(ConsoleReportTest, InfoSelectsByPatternAndState)
{
    struct Case {
        const char* command_line;
        std::vector<std::string> names;
    };
    // Patterns match names, and state names are accepted in any case ("seeding", "PAUSED").
    // Paused, active and unmatched patterns list nothing.
    const Case cases[] = {
        {"info alp*", {"alpha"}},    {"info *beta*", {HOSTILE}},  {"info -s seeding", {"alpha", HOSTILE}},
        {"info --state PAUSED", {}}, {"info --state active", {}}, {"info nothing*", {}},
    };
    for (const Case& c : cases) {
        const ConsoleRun run = console({c.command_line});
        ASSERT_EQ(run.status, 0) << c.command_line << "\n" << run_text(run);
        std::vector<std::string> expected;
        for (const std::string& name : c.names)
            for (auto& line : short_form(name, name == "alpha" ? alpha_id : beta_id)) expected.push_back(line);
        EXPECT_EQ(run.lines, expected) << c.command_line << "\n" << run_text(run);
    }

    const ConsoleRun bad_state = console({"info -s sleeping"});
    // Only the lines are checked here: the refusal and the list of accepted states.
    EXPECT_EQ(bad_state.lines, (std::vector<std::string>{
                                   "Invalid state: sleeping",
                                   "Possible values are: Active, Allocating, Checking, Downloading, Seeding, "
                                   "Paused, Error, Queued, Moving.",
                               }))
        << run_text(bad_state);
}

TEST_F(ConsoleReportTest, InfoWithUnknownSortKeySaysSoAndSortsByName)
{
    const ConsoleRun run = console({"info --sort colour"});
    // The unknown key makes the status 1, yet both torrents are still listed in name order after
    // an empty line and the message.
    EXPECT_EQ(run.status, 1) << run_text(run);
    std::vector<std::string> expected{"", "Unknown sort key: colour, will sort on name"};
    for (auto& line : short_form("alpha", alpha_id)) expected.push_back(line);
    for (auto& line : short_form(HOSTILE, beta_id)) expected.push_back(line);
    EXPECT_EQ(run.lines, expected) << run_text(run);
}

TEST_F(ConsoleReportTest, InfoVerboseAndDetailed)
{
    const ConsoleRun verbose = console({"info " + beta_id + " -v"});
    ASSERT_EQ(verbose.status, 0) << run_text(verbose);
    ASSERT_GE(verbose.lines.size(), 3u) << run_text(verbose);
    EXPECT_EQ(verbose.lines[0], "Name: " + HOSTILE);
    EXPECT_EQ(verbose.lines[1], "ID: " + beta_id);
    EXPECT_EQ(verbose.lines[2], "State: Seeding Up Speed: " + fspeed(0, 1, true));
    // Size comes from the generated content, while Downloaded stays zero because the data was
    // copied in, not downloaded.
    const std::string size = fsize(static_cast<double>(beta.content_size), 1, true);
    // line_starting yields an optional: compared here with the full expected line, and tested for
    // presence where only the line's existence matters.
    EXPECT_EQ(verbose.line_starting("Size: "), "Size: " + size + " Downloaded: " + fsize(0, 1, true) +
                                                   " Uploaded: " + fsize(0, 1, true) + " Share Ratio: 0.00");
    EXPECT_TRUE(verbose.line_starting("Seeds: ")) << run_text(verbose);
    EXPECT_TRUE(verbose.line_starting("Tracker: ")) << run_text(verbose);
    EXPECT_EQ(verbose.line_starting("Download Folder: "), "Download Folder: " + downloads.string());
    // Finished: no progress bar.
    EXPECT_FALSE(verbose.line_starting("Progress: ")) << run_text(verbose);
    EXPECT_FALSE(verbose.line_starting("Files in torrent")) << run_text(verbose);

    // Detailed form: a.bin and c.txt are indented by two, b.bin by four under sub, and each must
    // be complete with Normal priority.
    const ConsoleRun detailed = console({"info alpha -d"});
    ASSERT_EQ(detailed.status, 0) << run_text(detailed);
    EXPECT_TRUE(detailed.printed("Files in torrent")) << run_text(detailed);
    EXPECT_TRUE(detailed.printed("alpha")) << run_text(detailed);
    EXPECT_TRUE(detailed.printed("  sub")) << run_text(detailed);
    for (const char* file : {"  a.bin ", "  c.txt ", "    b.bin "}) {
        const auto line = detailed.line_starting(file);
        ASSERT_TRUE(line) << file << "\n" << run_text(detailed);
        EXPECT_NE(line->find("100.00% Priority: Normal"), std::string::npos) << *line;
    }
    const auto peers = std::ranges::find(detailed.lines, "Connected peers");
    ASSERT_NE(peers, detailed.lines.end()) << run_text(detailed);
    // Guards the dereference below; with no peers the line after the heading is "    None".
    ASSERT_NE(peers + 1, detailed.lines.end());
    EXPECT_EQ(*(peers + 1), "    None");
}

TEST_F(ConsoleReportTest, StatusTotalsAndTorrentCounts)
{
    const ConsoleRun run = console({"status"});
    ASSERT_EQ(run.status, 0) << run_text(run);
    // Totals use fspeed's default formatting, and the per-state counts add up to the two seeding
    // torrents.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "Total upload: " + fspeed(0),
                             "Total download: " + fspeed(0),
                             "DHT Nodes: 0",
                             "Total torrents: 2",
                             " Allocating: 0",
                             " Checking: 0",
                             " Downloading: 0",
                             " Seeding: 2",
                             " Paused: 0",
                             " Error: 0",
                             " Queued: 0",
                             " Moving: 0",
                         }))
        << run_text(run);

    // --raw prints unformatted numbers (0.000000) and --no-torrents drops the torrent count lines.
    const ConsoleRun raw = console({"status --raw --no-torrents"});
    ASSERT_EQ(raw.status, 0) << run_text(raw);
    EXPECT_EQ(raw.lines,
              (std::vector<std::string>{"Total upload: 0.000000", "Total download: 0.000000", "DHT Nodes: 0"}))
        << run_text(raw);
}

TEST_F(ConsoleReportTest, CacheListsTheDiskCacheKeysSorted)
{
    const ConsoleRun run = console({"cache"});
    ASSERT_EQ(run.status, 0) << run_text(run);
    // The keys the daemon answers: an engine without a read cache has no
    // count of its blocks.
    const std::vector<std::string> keys = cache_keys();
    // An empty answer would let the size check below pass with nothing printed.
    ASSERT_FALSE(keys.empty());
    ASSERT_EQ(run.lines.size(), keys.size()) << run_text(run);
    // Line i must start with key i and ": ", so the output has the same keys in the same sorted
    // order.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(run.lines[i].starts_with(keys[i] + ": ")) << run.lines[i];
}

TEST_F(ConsoleReportTest, ConfigShowsAndSetsDaemonSettings)
{
    // no_such_key is skipped without an error, and the shown keys come out sorted (dht before
    // max_active_seeding) whatever order they were asked in.
    const ConsoleRun shown = console({"config max_active_seeding dht no_such_key"});
    ASSERT_EQ(shown.status, 0) << run_text(shown);
    EXPECT_EQ(shown.lines, (std::vector<std::string>{
                               "dht: " + config_value("dht").str(),
                               "max_active_seeding: " + config_value("max_active_seeding").str(),
                           }))
        << run_text(shown);

    struct Case {
        std::string command_line;
        std::string key;
        Value expected;
        std::string setting_line;
    };
    // The daemon must end up holding the converted value: 17; the quoted text "23" as the number
    // 23; the parenthesised pair as a List shown in brackets; True as the boolean true.
    const Case cases[] = {
        {"config --set max_active_seeding 17", "max_active_seeding", 17, "Setting \"max_active_seeding\" to: 17"},
        // Text typed for a number is converted to the setting's type.
        {"config --set max_active_seeding '\"23\"'", "max_active_seeding", 23, "Setting \"max_active_seeding\" to: 23"},
        {"config --set outgoing_ports (40000, 40010)", "outgoing_ports", List{40000, 40010},
         "Setting \"outgoing_ports\" to: [40000, 40010]"},
        {"config -s prioritize_first_last_pieces True", "prioritize_first_last_pieces", true,
         "Setting \"prioritize_first_last_pieces\" to: True"},
    };
    for (const Case& c : cases) {
        const ConsoleRun run = console({c.command_line});
        EXPECT_EQ(run.status, 0) << c.command_line << "\n" << run_text(run);
        EXPECT_EQ(run.lines, (std::vector<std::string>{c.setting_line, "Configuration value successfully updated."}))
            << run_text(run);
        EXPECT_EQ(config_value(c.key), c.expected) << c.command_line;
    }

    struct Refused {
        std::string command_line;
        std::string line;
    };
    const Refused refused[] = {
        {"config --set no_such_key 1", "Invalid key: no_such_key"},
        {"config --set max_active_seeding (1, 2)", "Configuration value provided has incorrect type."},
    };
    // Each refusal is one line with status 1. The refused tuple leaves max_active_seeding at 23
    // from the second case above.
    for (const Refused& r : refused) {
        const ConsoleRun run = console({r.command_line});
        EXPECT_EQ(run.status, 1) << r.command_line << "\n" << run_text(run);
        EXPECT_EQ(run.lines, std::vector<std::string>{r.line}) << run_text(run);
    }
    // Text that is no number, for a number: the command fails and nothing
    // is sent.
    const ConsoleRun not_a_number = console({"config --set max_active_seeding many"});
    EXPECT_EQ(not_a_number.status, 1) << run_text(not_a_number);
    // 23 still comes from the earlier case, since no case after it set this key; the unconvertible
    // value changed nothing.
    EXPECT_EQ(config_value("max_active_seeding"), Value(23));
}

// A setting the daemon refuses: its reason is written, then the value it
// kept, and the run fails.
TEST_F(ConsoleReportTest, ConfigShowsTheDaemonsRefusalAndTheValueItKept)
{
    // The admin creates a NORMAL-level account, so the first case runs as a user who may not
    // change download_location.
    call("core.create_account", {"viewer", "viewer-secret", "NORMAL"});
    struct Case {
        std::string user;
        std::string password;
        std::string key;
        std::string typed;
        std::string shown;
        std::string reason;
    };
    // The shown value follows the type: the path is echoed quoted ('/elsewhere'), the number bare
    // (70000). The port case fails because 70000 is above 65535.
    const Case cases[] = {
        {"viewer", "viewer-secret", "download_location", "/elsewhere", "'/elsewhere'",
         "Only an administrator may change download_location: nothing was changed"},
        {test::DaemonProcess::ADMIN_USER, test::DaemonProcess::ADMIN_PASSWORD, "daemon_port", "70000", "70000",
         "daemon_port must be a port from 0 to 65535, not 70000"},
    };
    for (const Case& c : cases) {
        // Read before the run and compared after, to prove the refusal left the daemon's value as
        // it was.
        const Value kept = config_value(c.key);
        const ConsoleRun run = console({"config --set " + c.key + " " + c.typed}, c.user, c.password);
        EXPECT_EQ(run.status, 1) << c.key << "\n" << run_text(run);
        // Three lines: the setting attempt, the daemon's reason, then the key with the value it
        // kept.
        EXPECT_EQ(run.lines, (std::vector<std::string>{"Setting \"" + c.key + "\" to: " + c.shown, c.reason,
                                                       c.key + ": " + kept.str()}))
            << run_text(run);
        EXPECT_EQ(config_value(c.key), kept) << c.key;
    }
}

TEST_F(ConsoleReportTest, ManageShowsAndSetsTorrentOptions)
{
    const ConsoleRun shown = console({"manage alpha max_connections is_auto_managed"});
    ASSERT_EQ(shown.status, 0) << run_text(shown);
    const Map before = status(alpha_id, {"max_connections", "is_auto_managed"});
    // Unlike config, the options come in the order asked (max_connections, then is_auto_managed),
    // after an empty line and the name and id.
    EXPECT_EQ(shown.lines, (std::vector<std::string>{
                               "",
                               "Name: alpha",
                               "ID: " + alpha_id,
                               "max_connections: " + before.at("max_connections").str(),
                               "is_auto_managed: " + before.at("is_auto_managed").str(),
                           }))
        << run_text(shown);

    const ConsoleRun hostile = console({"manage *beta* stop_ratio"});
    ASSERT_EQ(hostile.status, 0) << run_text(hostile);
    ASSERT_GE(hostile.lines.size(), 2u) << run_text(hostile);
    EXPECT_EQ(hostile.lines[1], "Name: " + HOSTILE);

    // The console's names of the two options the daemon knows under other
    // names must still reach their torrent.
    struct Case {
        std::string command_line;
        std::string status_key;
        Value expected;
        std::string setting_line;
    };
    // is_auto_managed is held as auto_managed and prioritize_first_last as
    // prioritize_first_last_pieces; "false" and "TRUE" come back as False and True.
    const Case cases[] = {
        {"manage alpha --set is_auto_managed false", "auto_managed", false,
         "Setting is_auto_managed to False for torrents ['" + alpha_id + "'].."},
        {"manage alpha --set prioritize_first_last TRUE", "prioritize_first_last_pieces", true,
         "Setting prioritize_first_last to True for torrents ['" + alpha_id + "'].."},
        {"manage alpha --set max_connections 33", "max_connections", 33,
         "Setting max_connections to 33 for torrents ['" + alpha_id + "'].."},
        {"manage alpha --set stop_ratio 2.5", "stop_ratio", 2.5,
         "Setting stop_ratio to 2.5 for torrents ['" + alpha_id + "'].."},
    };
    for (const Case& c : cases) {
        const ConsoleRun run = console({c.command_line});
        EXPECT_EQ(run.status, 0) << c.command_line << "\n" << run_text(run);
        EXPECT_EQ(run.lines, (std::vector<std::string>{c.setting_line, "Torrent option successfully updated."}))
            << run_text(run);
        EXPECT_EQ(status(alpha_id, {c.status_key}).at(c.status_key), c.expected) << c.command_line;
    }
    // The other torrent kept its options.
    EXPECT_EQ(status(beta_id, {"auto_managed"}).at("auto_managed"), Value(true));

    struct Refused {
        std::string command_line;
        std::string line;
    };
    // A misspelt key is refused when setting; an unknown option is refused with its own message
    // when showing.
    const Refused refused[] = {
        {"manage alpha --set is_auto_manged false", "Invalid key: is_auto_manged"},
        {"manage alpha colour", "Unknown torrent option: colour"},
    };
    for (const Refused& r : refused) {
        const ConsoleRun run = console({r.command_line});
        EXPECT_EQ(run.status, 1) << r.command_line << "\n" << run_text(run);
        EXPECT_EQ(run.lines, std::vector<std::string>{r.line}) << run_text(run);
    }
    const ConsoleRun not_a_number = console({"manage alpha --set max_connections many"});
    EXPECT_EQ(not_a_number.status, 1) << run_text(not_a_number);
    // 33 was set by the max_connections case above; the unconvertible "many" changed nothing.
    EXPECT_EQ(status(alpha_id, {"max_connections"}).at("max_connections"), Value(33));
}

TEST_F(ConsoleReportTest, SeveralReportsInOneRun)
{
    const ConsoleRun run = console({"status -n; info alpha; cache"});
    ASSERT_EQ(run.status, 0) << run_text(run);
    // The first three lines are status without torrent counts, the next three are alpha's short
    // form, and the cache lines follow.
    ASSERT_GE(run.lines.size(), 6u) << run_text(run);
    EXPECT_TRUE(run.lines[0].starts_with("Total upload: "));
    EXPECT_EQ(run.lines[2], "DHT Nodes: 0");
    EXPECT_EQ(run.lines[3], "[S]   100% alpha " + alpha_id);
    // Six fixed lines plus one per cache key the daemon answers.
    EXPECT_EQ(run.lines.size(), 6u + cache_keys().size()) << run_text(run);
}

}  // namespace
}  // namespace ostrel
