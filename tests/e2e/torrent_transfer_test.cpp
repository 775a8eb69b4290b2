// Torrents travel between ostreld and other BitTorrent programs on
// loopback: downloads of each metainfo format from aria2c and libtorrent,
// an upload to aria2c, and magnets whose metadata comes from the seeder,
// found through the magnet's tracker or its peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon_torrent_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::DaemonTorrentTest;
using test::TorrentFile;
using test::TorrentFormat;

struct DownloadCase {
    const char* name;
    TorrentFormat format;
    // v1 torrents come from mktorrent, the others from libtorrent's creator.
    bool aria2_seeds;

    friend void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }
};

class DownloadTest : public DaemonTorrentTest, public ::testing::WithParamInterface<DownloadCase> {
protected:
    TorrentFile make_torrent(const fs::path& content, const fs::path& output) const
    {
        if (GetParam().format == TorrentFormat::V1)
            return test::make_torrent_with_mktorrent(content, tracker.announce_url(), output);
        return test::make_torrent_with_libtorrent(content, GetParam().format, tracker.announce_url(), output);
    }
};

TEST_P(DownloadTest, DownloadsEveryByteFromTheSeederAndFinishesOnce)
{
    test::write_album(source / "album", 7);
    const TorrentFile torrent = make_torrent(source / "album", dir / "album.torrent");
    std::unique_ptr<test::PeerProcess> seeder;
    if (GetParam().aria2_seeds)
        seeder = std::make_unique<test::Aria2Seeder>(torrent.path, source, dir / "seeder.txt");
    else
        seeder =
            std::make_unique<test::LibtorrentSeeder>(std::vector{std::pair{torrent.path, source}}, dir / "seeder.txt");
    tracker.set_peers({seeder->port()});
    start_daemon();

    const std::string id = add_torrent_file(torrent);
    if (!torrent.v1_hash.empty()) {
        EXPECT_EQ(id, torrent.v1_hash);
    }
    ASSERT_TRUE(await_finished(id)) << seeder->output();
    EXPECT_TRUE(test::same_content(torrent, source, downloads));

    const Map status_now = status(id, {"progress", "state", "total_done", "total_size", "name", "hash", "is_finished",
                                       "num_pieces", "piece_length", "download_location"});
    EXPECT_EQ(status_now, (Map{
                              {"progress", 100.0},
                              {"state", "Seeding"},
                              // Padding between the files of v2 and hybrid
                              // torrents is never downloaded, nor counted.
                              {"total_done", torrent.content_size},
                              {"total_size", torrent.content_size},
                              {"name", "album"},
                              {"hash", id},
                              {"is_finished", true},
                              {"num_pieces", torrent.num_pieces},
                              {"piece_length", torrent.piece_length},
                              {"download_location", downloads.string()},
                          }));
    // The files as the torrent names them: padding is no file of its own.
    const Map listed = status(id, {"files", "num_files"});
    std::vector<std::pair<std::string, std::int64_t>> files;
    for (const auto& file : listed.at("files").as_list())
        files.emplace_back(file.as_map().at("path").as_string(), file.as_map().at("size").as_int());
    EXPECT_EQ(files, torrent.files);
    EXPECT_EQ(listed.at("num_files"), Value(torrent.files.size()));

    // The status calls above came after the finish on the same connection:
    // a second finish sent by then would have arrived before its answer.
    EXPECT_EQ(events->count("TorrentFinishedEvent", {id}), 1u) << events->describe();
    EXPECT_EQ(events->count("TorrentAddedEvent", {id, false}), 1u) << events->describe();
}

INSTANTIATE_TEST_SUITE_P(Formats, DownloadTest,
                         ::testing::Values(DownloadCase{"V1ByMktorrentFromAria2", TorrentFormat::V1, true},
                                           DownloadCase{"V2FromLibtorrent", TorrentFormat::V2, false},
                                           DownloadCase{"HybridFromLibtorrent", TorrentFormat::HYBRID, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using TransferTest = DaemonTorrentTest;

TEST_F(TransferTest, Aria2DownloadsWhatTheDaemonSeeds)
{
    test::write_album(downloads / "album", 11);
    const TorrentFile torrent =
        test::make_torrent_with_mktorrent(downloads / "album", tracker.announce_url(), dir / "album.torrent");
    start_daemon();
    const std::string id = add_torrent_file(torrent);
    ASSERT_TRUE(await_state(id, "Seeding"));

    // aria2c asks a tracker of its own, which names only the daemon, so
    // every byte aria2c gets came from it. The daemon never asks that one:
    // its announce to the torrent's tracker may come after this point, and
    // named to itself it would connect to itself and then refuse every
    // peer of 127.0.0.1, aria2c too.
    test::LoopbackTracker leecher_tracker;
    leecher_tracker.set_peers({static_cast<int>(call("core.get_listen_port").as_int())});
    const fs::path leeched = dir / "leecher";
    test::Aria2Leecher leecher(torrent.path, leeched, dir / "leecher.txt", leecher_tracker.announce_url());
    ASSERT_EQ(leecher.await_end(), 0) << leecher.output() << daemon->output()
                                      << "the daemon's announces: " << ::testing::PrintToString(tracker.announces())
                                      << "\naria2c's announces: "
                                      << ::testing::PrintToString(leecher_tracker.announces());
    EXPECT_TRUE(test::same_content(torrent, downloads, leeched));
    // It had the data before it was added: nothing was downloaded, so
    // nothing finished.
    EXPECT_EQ(events->count("TorrentFinishedEvent", {id}), 0u) << events->describe();
}

struct MagnetCase {
    const char* name;
    // The seeder is named by the magnet's peers (x.pe) instead of by the
    // magnet's tracker.
    bool peer_in_magnet;
    // The add dialogs ask for the file list before the add.
    bool prefetch_first;

    friend void PrintTo(const MagnetCase& c, std::ostream* out) { *out << c.name; }
};

class MagnetTest : public DaemonTorrentTest, public ::testing::WithParamInterface<MagnetCase> {};

TEST_P(MagnetTest, GetsItsMetadataFromTheSeederDownloadsAndSeeds)
{
    test::write_album(source / "album", 23);
    const TorrentFile torrent =
        test::make_torrent_with_mktorrent(source / "album", tracker.announce_url(), dir / "album.torrent");
    test::LibtorrentSeeder seeder({{torrent.path, source}}, dir / "seeder.txt");
    std::string magnet;
    if (GetParam().peer_in_magnet) {
        // No tracker names the seeder: the magnet alone does.
        magnet = "magnet:?xt=urn:btih:" + torrent.v1_hash + "&dn=album&x.pe=127.0.0.1:" + std::to_string(seeder.port());
    } else {
        tracker.set_peers({seeder.port()});
        magnet = torrent.magnet(tracker.announce_url());
    }
    start_daemon();

    if (GetParam().prefetch_first) {
        // A prefetch answers the info section alone, as soon as it is in
        // (the time-out is far beyond the test's own), and leaves no
        // torrent.
        EXPECT_EQ(call("core.prefetch_magnet_metadata", {magnet, 3600}),
                  Value(List{torrent.v1_hash, test::base64_of(torrent.info_section)}))
            << seeder.output();
        EXPECT_EQ(call("core.get_session_state"), Value(List{}));
    }

    const std::string id = call("core.add_torrent_magnet", {magnet, Map{}}).as_string();
    EXPECT_EQ(id, torrent.v1_hash);
    ASSERT_TRUE(await_finished(id)) << seeder.output();
    EXPECT_TRUE(test::same_content(torrent, source, downloads));
    // The metadata made it a torrent like one added from its file.
    EXPECT_EQ(status(id, {"name", "total_size", "progress", "state", "is_finished", "num_files", "num_pieces",
                          "piece_length", "queue"}),
              (Map{
                  {"name", "album"},
                  {"total_size", torrent.content_size},
                  {"progress", 100.0},
                  {"state", "Seeding"},
                  {"is_finished", true},
                  {"num_files", torrent.files.size()},
                  {"num_pieces", torrent.num_pieces},
                  {"piece_length", torrent.piece_length},
                  // A finished torrent leaves the download queue.
                  {"queue", -1},
              }));
    EXPECT_EQ(events->count("TorrentFinishedEvent", {id}), 1u) << events->describe();
}

INSTANTIATE_TEST_SUITE_P(Magnets, MagnetTest,
                         ::testing::Values(MagnetCase{"TrackerAfterPrefetch", false, true},
                                           MagnetCase{"TrackerAlone", false, false},
                                           MagnetCase{"PeerOfTheMagnetAfterPrefetch", true, true},
                                           MagnetCase{"PeerOfTheMagnetAlone", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
