// What a real ostreld keeps across its end: after a clean stop every
// torrent comes back seeding on its resume data; after kill -9 at random
// moments every torrent whose add was answered comes back, its verified
// data is not fetched again, and the state files of the bad shutdown are
// archived.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <libtorrent/bdecode.hpp>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/daemon_torrent_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TorrentFile;
using test::TorrentFormat;

constexpr const char* BAD_SHUTDOWN_MESSAGE = "Bad shutdown detected so archiving state files";

// Changes one byte in the middle of a file, keeping its size and time: only
// reading the data again can tell.
void change_one_byte(const fs::path& path)
{
    const auto time = fs::last_write_time(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(fs::file_size(path) / 2));
    char byte = 0;
    file.get(byte);
    file.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
    file.put(static_cast<char>(~byte));
    file.close();
    fs::last_write_time(path, time);
}

// Torrent id -> bytes of the pieces that torrents.fastresume says are
// verified, for the torrents of `torrents` it holds.
std::map<std::string, std::int64_t> verified_bytes(const fs::path& fastresume,
                                                   const std::map<std::string, TorrentFile>& torrents)
{
    std::map<std::string, std::int64_t> out;
    const std::string text = test::read_file(fastresume);
    lt::error_code ec;
    const lt::bdecode_node table = lt::bdecode(text, ec);
    if (ec || table.type() != lt::bdecode_node::dict_t) return out;
    for (const auto& [id, torrent] : torrents) {
        const std::string resume_text(table.dict_find_string_value(id));
        const lt::bdecode_node resume = lt::bdecode(resume_text, ec);
        if (ec || resume.type() != lt::bdecode_node::dict_t) continue;
        // One byte per piece, its low bit set for a piece the engine has.
        const auto pieces = resume.dict_find_string_value("pieces");
        std::int64_t bytes = 0;
        for (int index = 0; index < static_cast<int>(pieces.size()) && index < torrent.num_pieces; ++index)
            if (pieces[static_cast<std::size_t>(index)] & 1) bytes += torrent.piece_size(index);
        out[id] = bytes;
    }
    return out;
}

// Whether an archive written at `since` or later holds the bad-shutdown
// message.
bool bad_shutdown_archived_since(const fs::path& archive_folder, fs::file_time_type since)
{
    if (!fs::is_directory(archive_folder)) return false;
    for (const auto& entry : fs::directory_iterator(archive_folder)) {
        if (entry.last_write_time() < since) continue;
        const auto message = test::run_command({"tar", "-xJOf", entry.path().string(), "archive_message.txt"});
        if (message.status == 0 && message.output.find(BAD_SHUTDOWN_MESSAGE) != std::string::npos) return true;
    }
    return false;
}

using TorrentRestartTest = test::DaemonTorrentTest;

TEST_F(TorrentRestartTest, CleanRestartBringsEveryTorrentBackSeedingWithoutARecheck)
{
    for (const auto* name : {"v1", "v2", "hybrid"}) test::write_album(source / name, 61);
    const std::vector<TorrentFile> downloaded{
        test::make_torrent_with_mktorrent(source / "v1", tracker.announce_url(), dir / "v1.torrent"),
        test::make_torrent_with_libtorrent(source / "v2", TorrentFormat::V2, tracker.announce_url(),
                                           dir / "v2.torrent"),
        test::make_torrent_with_libtorrent(source / "hybrid", TorrentFormat::HYBRID, tracker.announce_url(),
                                           dir / "hybrid.torrent"),
    };
    // One more that was never downloaded: its data was there before it was
    // added.
    test::write_album(downloads / "placed", 64);
    const TorrentFile placed =
        test::make_torrent_with_mktorrent(downloads / "placed", tracker.announce_url(), dir / "placed.torrent");
    auto seeder = std::make_unique<test::LibtorrentSeeder>(
        std::vector<std::pair<fs::path, fs::path>>{
            {downloaded[0].path, source}, {downloaded[1].path, source}, {downloaded[2].path, source}},
        dir / "seeder.txt");
    tracker.set_peers({seeder->port()});
    start_daemon();

    std::vector<std::pair<std::string, TorrentFile>> ids;
    for (const auto& torrent : downloaded) {
        ids.emplace_back(add_torrent_file(torrent), torrent);
        ASSERT_TRUE(await_finished(ids.back().first)) << seeder->output();
    }
    ids.emplace_back(add_torrent_file(placed), placed);
    ASSERT_TRUE(await_state(ids.back().first, "Seeding"));
    ASSERT_EQ(stop_daemon(), 0) << daemon->output();
    EXPECT_FALSE(fs::exists(config / "state" / ".safe_state_check"));

    // Without a peer, a torrent that read its data again would find the
    // changed piece bad and stay downloading; on its resume data it seeds
    // without reading.
    seeder.reset();
    for (const auto& [id, torrent] : ids) change_one_byte(downloads / torrent.files.front().first);
    start_daemon();
    for (const auto& [id, torrent] : ids) {
        EXPECT_EQ(await_state_in(id, {"Seeding", "Downloading", "Error"}), "Seeding") << torrent.name;
        EXPECT_EQ(status(id, {"progress", "total_done", "total_payload_download"}),
                  (Map{{"progress", 100.0}, {"total_done", torrent.content_size}, {"total_payload_download", 0}}))
            << torrent.name;
        // The engine may still be reading a torrent's resume data when the
        // torrent is started, which shows as a short "Checking" on a busy
        // machine; reading the data again would come after that, once the
        // torrent seeds.
        bool seeding = false;
        for (const auto& event : events->events()) {
            if (event.name != "TorrentStateChangedEvent" || event.args.size() != 2 || event.args[0] != Value(id))
                continue;
            EXPECT_FALSE(seeding && event.args[1] == Value("Checking")) << events->describe();
            seeding = seeding || event.args[1] == Value("Seeding");
        }
    }
    EXPECT_EQ(events->count("TorrentFinishedEvent"), 0u) << events->describe();
    EXPECT_FALSE(bad_shutdown_archived_since(config / "archive", fs::file_time_type::min()));
}

// The run's random choices, seeded by OSTREL_E2E_SEED when set, so that a
// failed run can be repeated, else afresh; trace() names the seed.
struct RunRandom {
    static unsigned make_seed()
    {
        if (const char* given = std::getenv("OSTREL_E2E_SEED")) return static_cast<unsigned>(std::stoul(given));
        return std::random_device{}();
    }

    const unsigned seed = make_seed();
    std::mt19937 engine{seed};

    int draw(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine); }
    std::string trace() const
    {
        return "random seed " + std::to_string(seed) + "; OSTREL_E2E_SEED=" + std::to_string(seed) + " repeats the run";
    }
};

// Kill -9 at random moments while torrents download, are added and are
// removed (with or without data), each time followed by a restart.
TEST_F(TorrentRestartTest, KilledAtRandomMomentsKeepsEveryAnsweredTorrentAndItsVerifiedData)
{
    constexpr int KILLS = 20;
    constexpr int TORRENTS = 6;
    constexpr int UPLOAD_RATE = 2 * 1024 * 1024;
    constexpr int LONGEST_PAUSE_MS = 500;
    RunRandom random;
    SCOPED_TRACE(random.trace());
    const auto draw = [&](int low, int high) { return random.draw(low, high); };

    std::vector<TorrentFile> torrents;
    std::map<std::string, int> index_of;
    std::vector<std::pair<fs::path, fs::path>> seeded;
    for (int i = 0; i < TORRENTS; ++i) {
        const fs::path content = source / ("file-" + std::to_string(i) + ".bin");
        test::write_content(content, 512 * 1024 + 4099 * i, 100 + static_cast<unsigned>(i));
        torrents.push_back(test::make_torrent_with_mktorrent(content, tracker.announce_url(),
                                                             dir / ("file-" + std::to_string(i) + ".torrent")));
        index_of[torrents.back().v1_hash] = i;
        seeded.emplace_back(torrents.back().path, source);
    }
    std::map<std::string, TorrentFile> by_id;
    for (const auto& torrent : torrents) by_id.emplace(torrent.v1_hash, torrent);
    // Slow enough that most moments find something downloading.
    test::LibtorrentSeeder seeder(seeded, dir / "seeder.txt", UPLOAD_RATE);
    tracker.set_peers({seeder.port()});

    // Whether each torrent must be in the session after the next start:
    // known once its add or removal was answered, either way while in
    // flight at the kill.
    enum class Presence { IN, OUT, EITHER };
    std::vector<Presence> presence(TORRENTS, Presence::OUT);
    const fs::path state = config / "state";
    const List status_keys{"state", "total_payload_download"};
    fs::file_time_type killed_at;
    // What happened so far, for failure messages: torrents by index.
    std::string history;
    const auto failure_context = [&] { return "history:\n" + history + daemon->output(2); };

    for (int round = 0;; ++round) {
        SCOPED_TRACE("start " + std::to_string(round) + " of " + std::to_string(KILLS + 1));
        // What the new daemon will read: bytes it may never fetch again.
        const auto verified = verified_bytes(state / "torrents.fastresume", by_id);
        start_daemon();
        const Map statuses = call("core.get_torrents_status", {Map{}, status_keys}).as_map();
        history += fmt::format("start {}:", round);
        for (int i = 0; i < TORRENTS; ++i) {
            const std::string& id = torrents[i].v1_hash;
            const bool in = statuses.contains(id);
            if (in) history += fmt::format(" {}", i);
            if (in && verified.contains(id)) history += fmt::format(" (resume data: {} bytes)", verified.at(id));
            if (presence[i] != Presence::EITHER) {
                EXPECT_EQ(in, presence[i] == Presence::IN) << "torrent " << i << "\n" << failure_context();
            }
            presence[i] = in ? Presence::IN : Presence::OUT;
        }
        history += "\n";
        // Nothing here pauses a torrent: each one back runs, at every start.
        // A start that replayed the journal saves the records it loaded,
        // which the next start after a kill reads.
        for (int i = 0; i < TORRENTS; ++i) {
            if (presence[i] != Presence::IN) continue;
            const std::string reached =
                await_state_in(torrents[i].v1_hash, {"Allocating", "Checking", "Downloading", "Seeding", "Queued"});
            EXPECT_NE(reached, "") << "torrent " << i << " does not run\n" << failure_context();
        }
        if (round > 0) {
            EXPECT_TRUE(bad_shutdown_archived_since(config / "archive", killed_at)) << failure_context();
        }
        // What the daemon downloaded since it started, against what it
        // had verified: checked at the kill and at the very end.
        const auto check_downloads = [&](const Map& now) {
            for (const auto& [id, bytes] : verified) {
                const Value* torrent_status = now.find(id);
                if (!torrent_status || !statuses.contains(id)) continue;
                EXPECT_LE(torrent_status->as_map().at("total_payload_download").as_int(),
                          by_id.at(id).total_size - bytes)
                    << "torrent " << index_of.at(id) << " fetched again what it had verified\n"
                    << failure_context();
            }
        };
        if (round == KILLS) {
            for (int i = 0; i < TORRENTS; ++i) {
                if (presence[i] != Presence::IN) continue;
                EXPECT_TRUE(await_state(torrents[i].v1_hash, "Seeding"));
                EXPECT_TRUE(test::same_content(torrents[i], source, downloads)) << "torrent " << i << "\n"
                                                                                << failure_context();
            }
            check_downloads(call("core.get_torrents_status", {Map{}, status_keys}).as_map());
            break;
        }

        // Adds and removals left in flight: their answers, when they come
        // before the kill, settle what the next start must show.
        std::set<int> touched;
        for (int action = draw(1, 3); action > 0; --action) {
            const int i = draw(0, TORRENTS - 1);
            if (!touched.insert(i).second) continue;
            const std::string id = torrents[i].v1_hash;
            Pending<Value> answer;
            Presence answered = Presence::EITHER;
            if (presence[i] == Presence::IN) {
                const bool with_data = draw(0, 1) == 1;
                history += fmt::format("  remove {}{}\n", i, with_data ? " with its data" : "");
                answer = admin->call("core.remove_torrents", {List{id}, with_data});
                answered = Presence::OUT;
            } else {
                history += fmt::format("  add {}\n", i);
                answer = admin->call("core.add_torrent_file",
                                     {torrents[i].path.filename().string(), torrents[i].base64(), Map{}});
                answered = Presence::IN;
            }
            presence[i] = Presence::EITHER;
            answer.add_callbacks(
                [&presence, &history, i, answered](const Value& value) {
                    // A removal answers the ids it could not remove.
                    if (answered == Presence::IN || (value.is_list() && value.as_list().empty())) {
                        presence[i] = answered;
                        history += fmt::format("  {} answered\n", i);
                    }
                },
                [](const Failure&) {});
        }
        const int pause = draw(0, LONGEST_PAUSE_MS);
        test::run_loop_until([] { return false; }, std::chrono::milliseconds(pause));
        check_downloads(call("core.get_torrents_status", {Map{}, status_keys}).as_map());
        // No archive is due for a daemon that had not marked its state
        // in use yet.
        ASSERT_TRUE(fs::exists(state / ".safe_state_check"));
        history += fmt::format("  kill after {} ms\n", pause);
        killed_at = fs::file_time_type::clock::now();
        daemon->kill();
    }
}

// A burst of adds, in batches and one by one, with removals among them,
// and kill -9 at a random moment of it: every add and removal that was
// answered holds after the restart. Each run starts on what the killed one
// left, so that starts replay journals that end anywhere in a write.
TEST_F(TorrentRestartTest, KilledInABurstOfAddsKeepsEveryAnsweredAddAndRemoval)
{
    constexpr int KILLS = 8;
    constexpr int TORRENTS = 48;
    constexpr int BATCH = 6;
    constexpr int LONGEST_PAUSE_MS = 400;
    RunRandom random;
    SCOPED_TRACE(random.trace());
    const auto draw = [&](int low, int high) { return random.draw(low, high); };

    std::vector<TorrentFile> torrents;
    for (int i = 0; i < TORRENTS; ++i) {
        const fs::path content = source / ("burst-" + std::to_string(i) + ".bin");
        test::write_content(content, 16 * 1024 + 31 * i, 300 + static_cast<unsigned>(i));
        torrents.push_back(test::make_torrent_with_mktorrent(content, tracker.announce_url(),
                                                             dir / ("burst-" + std::to_string(i) + ".torrent")));
    }
    enum class Presence { IN, OUT, EITHER };
    std::vector<Presence> presence(TORRENTS, Presence::OUT);
    std::string history;
    const auto failure_context = [&] { return "history:\n" + history + daemon->output(2); };
    const auto entry = [&](int i) { return List{torrents[i].path.filename().string(), torrents[i].base64(), Map{}}; };

    for (int round = 0;; ++round) {
        SCOPED_TRACE("start " + std::to_string(round) + " of " + std::to_string(KILLS + 1));
        start_daemon();
        const Map statuses = call("core.get_torrents_status", {Map{}, List{"state"}}).as_map();
        int present = 0;
        for (int i = 0; i < TORRENTS; ++i) {
            const bool in = statuses.contains(torrents[i].v1_hash);
            present += in ? 1 : 0;
            if (presence[i] != Presence::EITHER) {
                EXPECT_EQ(in, presence[i] == Presence::IN) << "torrent " << i << "\n" << failure_context();
            }
            presence[i] = in ? Presence::IN : Presence::OUT;
        }
        history += fmt::format("start {}: {} torrents\n", round, present);
        if (round == KILLS) break;

        // Everything not in the session is added, in batches and alone;
        // some of those in it are removed. All calls go at once.
        std::vector<int> absent;
        for (int i = 0; i < TORRENTS; ++i) {
            if (presence[i] == Presence::OUT) {
                absent.push_back(i);
            } else if (draw(0, 3) == 0) {
                presence[i] = Presence::EITHER;
                history += fmt::format("  remove {}\n", i);
                admin->call("core.remove_torrents", {List{torrents[i].v1_hash}, false})
                    .add_callbacks(
                        [&presence, &history, i](const Value& failed) {
                            if (!failed.is_list() || !failed.as_list().empty()) return;
                            presence[i] = Presence::OUT;
                            history += fmt::format("  {} removal answered\n", i);
                        },
                        [](const Failure&) {});
            }
        }
        std::shuffle(absent.begin(), absent.end(), random.engine);
        for (std::size_t at = 0; at < absent.size();) {
            const std::size_t count =
                std::min<std::size_t>(absent.size() - at, static_cast<std::size_t>(draw(1, BATCH)));
            const std::vector<int> batch(absent.begin() + static_cast<std::ptrdiff_t>(at),
                                         absent.begin() + static_cast<std::ptrdiff_t>(at + count));
            at += count;
            for (const int i : batch) presence[i] = Presence::EITHER;
            Pending<Value> answer;
            if (batch.size() == 1) {
                answer = admin->call("core.add_torrent_file", entry(batch.front()));
            } else {
                List files;
                for (const int i : batch) files.push_back(entry(i));
                answer = admin->call("core.add_torrent_files", {std::move(files)});
            }
            history += fmt::format("  add {}\n", fmt::join(batch, " "));
            answer.add_callbacks(
                [&presence, &history, batch](const Value& value) {
                    // A batch answers the errors of its files.
                    if (value.is_list() && !value.as_list().empty()) return;
                    for (const int i : batch) presence[i] = Presence::IN;
                    history += fmt::format("  {} answered\n", fmt::join(batch, " "));
                },
                [](const Failure&) {});
        }
        const int pause = draw(0, LONGEST_PAUSE_MS);
        test::run_loop_until([] { return false; }, std::chrono::milliseconds(pause));
        history += fmt::format("  kill after {} ms\n", pause);
        daemon->kill();
    }
}

}  // namespace
}  // namespace ostrel
