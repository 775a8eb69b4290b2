// A real ostreld keeps torrent data out of its own configuration folder: a
// normal user who names that folder as a torrent's download location,
// hoping a file named "auth" replaces the daemon's accounts, is refused,
// and so is a relative folder for a move.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ostrel/wire/error.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* NORMAL_USER = "normal";
constexpr const char* NORMAL_PASSWORD = "normal-secret";

// The failure of a call as "<class>: <message>", or "no error".
std::string refusal_of(const Pending<Value>& call)
{
    try {
        test::await_value(call);
    } catch (const OstrelError& e) {
        return fmt::format("{}: {}", e.class_name(), e.what());
    }
    return "no error";
}

class TorrentDestinationTest : public test::DaemonTorrentTest {};

TEST_F(TorrentDestinationTest, ANormalUserCannotPutTorrentDataIntoTheConfigurationFolder)
{
    // Its one file is named like the daemon's auth file and would make
    // its holder an administrator.
    std::ofstream(source / "auth") << "intruder:intruder-secret:10\n";
    const test::TorrentFile auth_torrent =
        test::make_torrent_with_mktorrent(source / "auth", tracker.announce_url(), dir / "auth.torrent");
    const test::TorrentFile own = make_planned_torrent("own.bin", 20 * 1024, 7, false);

    daemon = std::make_unique<test::DaemonProcess>(config, test::torrent_core_conf(downloads));
    std::ofstream(config / "auth", std::ios::app) << NORMAL_USER << ":" << NORMAL_PASSWORD << ":5\n";
    start_daemon();
    const std::string auth_before = test::read_file(config / "auth");
    const std::unique_ptr<ui::Client> normal = daemon->connect(NORMAL_USER, NORMAL_PASSWORD);

    EXPECT_EQ(refusal_of(normal->call("core.add_torrent_file", {"auth.torrent", auth_torrent.base64(),
                                                                Map{{"download_location", config.string()}}})),
              fmt::format("AddTorrentError: download_location \"{}\" lies in the daemon's configuration folder, "
                          "where no torrent data may go",
                          config.string()));
    EXPECT_EQ(call("core.get_session_state"), Value(List{}));

    // The user's own torrent, in the daemon's download folder, moves only
    // to an absolute folder.
    const Value id = test::await_value(
        normal->call("core.add_torrent_file", {"own.bin.torrent", own.base64(), Map{{"add_paused", true}}}));
    EXPECT_EQ(refusal_of(normal->call("core.move_storage", {List{id}, "moved"})),
              "InvalidPathError: dest must be an absolute path, not \"moved\"");
    EXPECT_EQ(status(id.as_string(), {"download_location"}).at("download_location"), Value(downloads.string()));

    EXPECT_EQ(test::read_file(config / "auth"), auth_before);
    EXPECT_FALSE(fs::exists(config / "moved"));
    EXPECT_EQ(refusal_of(normal->call("core.get_known_accounts", {})),
              "NotAuthorizedError: Auth level too low: 5 < 10");
}

}  // namespace
}  // namespace ostrel
