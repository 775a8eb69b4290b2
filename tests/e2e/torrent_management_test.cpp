// Torrents enter and leave a real ostreld over RPC: from a URL, several
// files at once, removals with and without their data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_torrent_fixture.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TorrentFile;

class TorrentManagementTest : public test::DaemonTorrentTest {
protected:
    // A complete album in the daemon's downloads (a copy of one in the
    // source folder) and its v1 torrent: the daemon seeds it once checked.
    TorrentFile placed_album(const std::string& name, unsigned seed)
    {
        test::write_album(source / name, seed);
        fs::copy(source / name, downloads / name, fs::copy_options::recursive);
        return test::make_torrent_with_mktorrent(source / name, tracker.announce_url(), dir / (name + ".torrent"));
    }

    std::vector<std::string> session_ids()
    {
        const Value answer = call("core.get_session_state");
        std::vector<std::string> ids;
        for (const auto& id : answer.as_list()) ids.push_back(id.as_string());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(TorrentManagementTest, AddsFromAUrlWithoutLoggingItsQuery)
{
    const TorrentFile torrent = placed_album("album", 31);
    test::LoopbackHTTPServer server(test::http_response(404, "Not Found", {}, ""));
    server.route("/files/album.torrent",
                 test::http_response(200, "OK", {{"Content-Type", "application/x-bittorrent"}}, torrent.bytes));
    // The daemon's temporary files land in a folder of this test.
    const fs::path temporary = dir / "tmp";
    fs::create_directories(temporary);
    test::ScopedEnv tmpdir("TMPDIR", temporary.string());
    start_daemon({}, {"-L", "debug"});

    constexpr std::string_view PASSKEY = "passkey=s3cret-0f-the-user";
    const std::string id =
        call("core.add_torrent_url", {server.url("/files/album.torrent?" + std::string(PASSKEY)), Map{}}).as_string();
    EXPECT_EQ(id, torrent.v1_hash);
    ASSERT_TRUE(await_state(id, "Seeding"));
    EXPECT_EQ(test::read_file(config / "state" / (id + ".torrent")), torrent.bytes);

    // A URL that answers no torrent fails the call and adds nothing.
    EXPECT_THROW(call("core.add_torrent_url", {server.url("/files/gone.torrent?" + std::string(PASSKEY)), Map{}}),
                 std::exception);
    EXPECT_EQ(session_ids(), std::vector<std::string>{id});
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/files/album.torrent?" + std::string(PASSKEY),
                                                          "/files/gone.torrent?" + std::string(PASSKEY)}));
    EXPECT_TRUE(fs::is_empty(temporary)) << "the downloaded files were left behind";

    ASSERT_EQ(stop_daemon(), 0);
    const std::string output = daemon->output();
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
}

// The second of three files is already in the session: its text names it,
// and the other two are added.
TEST_F(TorrentManagementTest, AddTorrentFilesReportsTheDuplicateAndAddsTheRest)
{
    const std::vector<TorrentFile> torrents{placed_album("one", 41), placed_album("two", 42),
                                            placed_album("three", 43)};
    start_daemon();
    const std::string present = add_torrent_file(torrents[1]);

    List files;
    for (const auto& torrent : torrents)
        files.push_back(List{torrent.path.filename().string(), torrent.base64(), Map{}});
    const Value errors = call("core.add_torrent_files", {files});
    ASSERT_TRUE(errors.is_list()) << errors.repr();
    ASSERT_EQ(errors.as_list().size(), 1u) << errors.repr();
    EXPECT_NE(errors.as_list()[0].as_string().find(present), std::string::npos) << errors.repr();

    std::vector<std::string> expected{torrents[0].v1_hash, torrents[1].v1_hash, torrents[2].v1_hash};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(session_ids(), expected);
    for (const auto& torrent : torrents) {
        EXPECT_EQ(events->count("TorrentAddedEvent", {torrent.v1_hash}), 1u) << events->describe();
        EXPECT_TRUE(await_state(torrent.v1_hash, "Seeding"));
    }
}

TEST_F(TorrentManagementTest, RemovesTorrentsWithAndWithoutTheirData)
{
    const TorrentFile kept = placed_album("kept", 51);
    const TorrentFile deleted = placed_album("deleted", 52);
    start_daemon();
    const std::string kept_id = add_torrent_file(kept);
    const std::string deleted_id = add_torrent_file(deleted);
    ASSERT_TRUE(await_state(kept_id, "Seeding"));
    ASSERT_TRUE(await_state(deleted_id, "Seeding"));

    EXPECT_EQ(call("core.remove_torrents", {List{kept_id}, false}), Value(List{}));
    // An id not in the session is reported and does not stop the others.
    const std::string unknown(40, 'e');
    EXPECT_EQ(call("core.remove_torrents", {List{unknown, deleted_id}, true}),
              Value(List{List{unknown, "torrent_id " + unknown + " not in session."}}));

    ASSERT_TRUE(test::await_no_content(deleted, downloads)) << daemon->output();
    // The files of the other removal were left alone, also after the
    // engine deleted these.
    EXPECT_TRUE(test::same_content(kept, source, downloads));
    EXPECT_EQ(session_ids(), std::vector<std::string>{});
    for (const auto& id : {kept_id, deleted_id})
        EXPECT_EQ(events->count("TorrentRemovedEvent", {id}), 1u) << events->describe();
    EXPECT_FALSE(fs::exists(config / "state" / (kept_id + ".torrent")));
    EXPECT_FALSE(fs::exists(config / "state" / (deleted_id + ".torrent")));
}

// The engine converts file names by the locale variables. A daemon started
// with none of them set (as a service or a minimal system starts it) still
// checks and seeds files named with letters outside ASCII.
TEST_F(TorrentManagementTest, SeedsFilesWithNonASCIINamesWhenStartedWithoutLocaleVariables)
{
    const fs::path album = source / "\u00e9t\u00e9";
    fs::create_directories(album);
    std::ofstream(album / "caf\u00e9.bin", std::ios::binary) << std::string(300 * 1024, 'x');
    std::ofstream(album / "plain.bin", std::ios::binary) << std::string(70 * 1024, 'y');
    fs::copy(album, downloads / album.filename(), fs::copy_options::recursive);
    const TorrentFile torrent = test::make_torrent_with_mktorrent(album, tracker.announce_url(), dir / "ete.torrent");

    // The daemon inherits this process's environment; it is put back after.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        unsetenv(name);
    }
    start_daemon();
    for (const auto& [name, value] : saved)
        if (value) setenv(name.c_str(), value->c_str(), 1);

    const std::string id = add_torrent_file(torrent);
    ASSERT_TRUE(await_state(id, "Seeding")) << daemon->output();
    EXPECT_TRUE(test::same_content(torrent, source, downloads));
}

}  // namespace
}  // namespace ostrel
