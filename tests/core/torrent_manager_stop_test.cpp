// TorrentManager's clean stop on a real engine session: what every torrent
// accumulated while it ran reaches the saved files, and a crash at any
// point of the stop leaves a state folder that the next start reads whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_status.hpp>
#include <map>
#include <string>
#include <vector>

#include "ostrel/core/torrent_journal.hpp"
#include "ostrel/core/torrent_state_files.hpp"
#include "tests/support/torrent_manager_state_fixture.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::TorrentManagerStateTest;

// What a torrent accumulates while it runs, as the engine reports it now
// or as resume data records it.
struct Accumulated {
    std::int64_t active_s = 0;
    std::int64_t seeding_s = 0;
    std::int64_t finished_s = 0;
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;
};

Accumulated accumulated_now(const lt::torrent_handle& handle)
{
    const lt::torrent_status status = handle.status();
    return {status.active_duration.count(), status.seeding_duration.count(), status.finished_duration.count(),
            status.all_time_upload, status.all_time_download};
}

Accumulated accumulated_in(const std::string& resume_data)
{
    lt::error_code ec;
    const lt::add_torrent_params params = lt::read_resume_data(
        lt::span<const char>(resume_data.data(), static_cast<std::ptrdiff_t>(resume_data.size())), ec);
    EXPECT_FALSE(ec) << ec.message();
    return {params.active_time, params.seeding_time, params.finished_time, params.total_uploaded,
            params.total_downloaded};
}

// Every figure of `later` at least that of `earlier`.
void expect_kept(const Accumulated& later, const Accumulated& earlier)
{
    EXPECT_GE(later.active_s, earlier.active_s);
    EXPECT_GE(later.seeding_s, earlier.seeding_s);
    EXPECT_GE(later.finished_s, earlier.finished_s);
    EXPECT_GE(later.uploaded, earlier.uploaded);
    EXPECT_GE(later.downloaded, earlier.downloaded);
}

// A running torrent's times advance by whole seconds; the engine counts
// them while it runs, so the test waits for them rather than for a time.
constexpr std::int64_t ADVANCE_S = 2;

class TorrentManagerStopTest : public TorrentManagerStateTest {
protected:
    // A new daemon run on an empty state folder, its manager started.
    void start_afresh()
    {
        core.reset();
        fs::remove_all(state_dir());
        restart_core();
        start_manager();
    }
};

// The engine does not flag a torrent whose times alone advanced as
// needing its resume data saved: a stop that asked only torrents whose
// pieces or totals changed would write the times of the last save, and the
// seeding limits read them.
TEST_F(TorrentManagerStopTest, ACleanStopKeepsWhatEachTorrentAccumulated)
{
    struct Case {
        const char* name;
        bool with_data;
        bool paused;
        const char* state;
    };
    const std::vector<Case> cases{
        {"a running seed", true, false, "Seeding"},
        {"a running download with no peer", false, false, "Downloading"},
        {"a paused seed", true, true, "Paused"},
    };
    start_manager();
    std::map<std::string, const Case*> ids;
    for (const Case& c : cases) {
        Map options{{"add_paused", c.paused}};
        if (c.with_data) options.set("download_location", downloads.path().string());
        ids[add(*content(std::string("data of ") + c.name), options)] = &c;
    }
    const auto all_settled = [&] {
        return std::ranges::all_of(ids, [&](const auto& entry) {
            tm()[entry.first].update_state();
            return tm()[entry.first].state() == entry.second->state;
        });
    };
    ASSERT_TRUE(loop.run_until(all_settled));
    // This stop saves the resume data of each: the next one finds what it
    // recorded unchanged but for the times.
    stop_manager();
    restart_core();
    start_manager();
    ASSERT_TRUE(loop.run_until(all_settled));

    std::map<std::string, Accumulated> at_start;
    for (const auto& [id, c] : ids) at_start[id] = accumulated_now(tm()[id].handle());
    ASSERT_TRUE(loop.run_until(
        [&] {
            return std::ranges::all_of(ids, [&](const auto& entry) {
                const auto& [id, c] = entry;
                if (c->paused) return true;
                const Accumulated now = accumulated_now(tm()[id].handle());
                return now.active_s >= at_start[id].active_s + ADVANCE_S &&
                       (!c->with_data || now.seeding_s >= at_start[id].seeding_s + ADVANCE_S);
            });
        },
        Duration(60)));
    std::map<std::string, Accumulated> at_stop;
    for (const auto& [id, c] : ids) at_stop[id] = accumulated_now(tm()[id].handle());
    stop_manager();

    const ResumeData resume = load_resume_data_file(state_dir(), dir.path(), false);
    for (const auto& [id, c] : ids) {
        SCOPED_TRACE(c->name);
        ASSERT_TRUE(resume.contains(id));
        expect_kept(accumulated_in(resume.at(id)), at_stop[id]);
    }
    restart_core();
    start_manager();
    for (const auto& [id, c] : ids) {
        SCOPED_TRACE(std::string(c->name) + ", after the start");
        expect_kept(accumulated_now(tm()[id].handle()), at_stop[id]);
        EXPECT_EQ(paused(id), c->paused);
    }
}

// The state's records wait for the engine's answers to the stop's requests
// for resume data: a torrent that cannot give its resume data must not
// hold them back, and neither may a session that has nothing to ask for.
TEST_F(TorrentManagerStopTest, ACleanStopWritesTheStateWhateverTheResumeDataRequestsGive)
{
    struct Case {
        const char* name;
        // Added and journaled, not yet in torrents.state.
        std::vector<const char*> added;
        // Of those, the ones put in error: they skip their resume data.
        std::vector<const char*> in_error;
    };
    const std::vector<Case> cases{
        {"every torrent answers", {"one", "two"}, {}},
        {"one torrent in error", {"fine", "broken"}, {"broken"}},
        {"every torrent in error", {"broken"}, {"broken"}},
        {"no torrent", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        std::map<std::string, std::string> ids;
        for (const char* name : c.added) ids[name] = add(*content(std::string(c.name) + " " + name));
        wait_for_saves();
        for (const char* name : c.in_error) tm()[ids[name]].force_error_state("broken on purpose", false);
        std::vector<std::string> session = tm().get_torrent_list(CallContext::local());
        std::ranges::sort(session);

        stop_manager();
        EXPECT_FALSE(fs::exists(state_dir() / JOURNAL_FILE));
        std::vector<std::string> in_file = state_file_ids();
        std::ranges::sort(in_file);
        EXPECT_EQ(in_file, session);
        const ResumeData resume = load_resume_data_file(state_dir(), dir.path(), false);
        for (const auto& [name, id] : ids) {
            const bool broken = std::ranges::find(c.in_error, name) != c.in_error.end();
            EXPECT_EQ(resume.contains(id), !broken) << name;
        }
        restart_core();
        start_manager();
        std::vector<std::string> listed = tm().get_torrent_list(CallContext::local());
        std::ranges::sort(listed);
        EXPECT_EQ(listed, session);
        stop_manager();
    }
}

// The stop pauses the session before it reads the torrents' records from
// the engine: each record still says paused or not as the torrent stood
// before that pause. A torrent the queue holds back is saved as not paused
// (the queue starts it again), unless the user had paused the session
// itself, where the engine's flags are all the record has.
TEST_F(TorrentManagerStopTest, ACleanStopSavesEachTorrentPausedOrNotAsBeforeItsPause)
{
    struct Case {
        const char* name;
        bool session_paused;
        // Saved paused: the running torrent, the paused one, the queued one.
        bool running, paused, queued;
    };
    const std::vector<Case> cases{
        {"a running session", false, false, true, false},
        {"a session the user paused", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        // One download at a time: the second running torrent waits.
        lt::settings_pack pack;
        pack.set_int(lt::settings_pack::active_downloads, 1);
        pack.set_int(lt::settings_pack::active_limit, 1);
        core->session().apply_settings(pack);
        const std::string running = add(*content(std::string(c.name) + " running"));
        const std::string stopped = add(*content(std::string(c.name) + " paused"), Map{{"add_paused", true}});
        const std::string queued = add(*content(std::string(c.name) + " queued"));
        ASSERT_TRUE(loop.run_until([&] {
            const lt::torrent_flags_t waiting = tm()[queued].handle().flags();
            return !paused(running) && (waiting & lt::torrent_flags::paused) &&
                   (waiting & lt::torrent_flags::auto_managed);
        }));
        if (c.session_paused) core->session().pause();

        stop_manager();
        std::map<std::string, bool> saved_paused;
        for (const TorrentState& record : state_of(open_state(state_dir())).torrents)
            saved_paused[record.torrent_id] = record.paused;
        EXPECT_EQ(saved_paused,
                  (std::map<std::string, bool>{{running, c.running}, {stopped, c.paused}, {queued, c.queued}}));
    }
}

// The state folder's files, name -> bytes.
using FolderCopy = std::map<std::string, std::string>;

// The state folder as a crash now would leave it. A stop's writes go on
// in worker threads meanwhile: the journal is read first and
// torrents.state before its backup, so that no copy pairs a file with a
// later one than a crash could (the journal is only emptied once the state
// that holds its changes is in place, and the state moves to its backup
// before the new one takes its name).
FolderCopy copy_of(const fs::path& folder)
{
    const auto rank = [](const std::string& name) {
        if (name == JOURNAL_FILE) return 0;
        if (name.rfind(STATE_FILE, 0) == 0) return 1;
        return 2;
    };
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names, [&](const std::string& a, const std::string& b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    FolderCopy copy;
    for (const std::string& name : names) {
        std::ifstream in(folder / name, std::ios::binary);
        // Renamed or removed since it was listed: a crash now would find
        // it gone as well.
        if (!in) continue;
        copy[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return copy;
}

void restore(const fs::path& folder, const FolderCopy& copy)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : copy) std::ofstream(folder / name, std::ios::binary) << bytes;
}

// Whatever point of a stop a crash interrupts, the next start brings back
// exactly the torrents of the session with their records: the stop below
// folds journaled adds and a removal whose resume data is on disk, and the
// state folder is copied after every turn of the loop while it runs.
TEST_F(TorrentManagerStopTest, AStartFromAnyPointOfAStopBringsBackTheSession)
{
    start_manager();
    const std::string kept = add(*content("kept"), Map{{"add_paused", true}});
    const std::string gone = add(*content("gone"), Map{{"add_paused", true}});
    ASSERT_TRUE(wait(tm().save_state()));
    ASSERT_TRUE(wait(tm().save_resume_data(std::vector<std::string>{kept, gone})));
    wait_for_saves();
    ASSERT_TRUE(load_resume_data_file(state_dir(), dir.path(), false).contains(gone));
    ASSERT_TRUE(tm().remove(gone, CallContext::local()));
    ASSERT_TRUE(loop.run_until([&] { return !tm().contains(gone); }));
    const std::string running = add(*content("running"));
    const std::string late = add(*content("late"), Map{{"add_paused", true}, {"max_connections", 7}});
    wait_for_saves();
    std::map<std::string, TorrentState> session;
    for (const auto& record : tm().create_state().torrents) session[record.torrent_id] = record;
    ASSERT_EQ(session.size(), 3u);

    std::vector<FolderCopy> copies;
    const auto take_copy = [&] {
        FolderCopy copy = copy_of(state_dir());
        if (copies.empty() || copies.back() != copy) copies.push_back(std::move(copy));
    };
    const auto stopped = component::stop({"TorrentManager"});
    ASSERT_TRUE(loop.run_until([&] {
        take_copy();
        return stopped.is_ready();
    }));
    take_copy();
    // Before the stop, its steps in between, and after it.
    ASSERT_GE(copies.size(), 3u);
    EXPECT_FALSE(copies.back().contains(std::string(SAFE_STATE_MARKER)));
    // The fold left nothing to replay.
    EXPECT_FALSE(copies.back().contains(std::string(JOURNAL_FILE)));

    for (std::size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE("the state folder as copied at turn " + std::to_string(i + 1) + " of " +
                     std::to_string(copies.size()));
        core.reset();
        restore(state_dir(), copies[i]);
        restart_core();
        start_manager();
        std::vector<std::string> listed = tm().get_torrent_list(CallContext::local());
        std::ranges::sort(listed);
        std::vector<std::string> wanted{kept, running, late};
        std::ranges::sort(wanted);
        EXPECT_EQ(listed, wanted);
        for (const auto& record : tm().create_state().torrents) {
            ASSERT_TRUE(session.contains(record.torrent_id));
            EXPECT_EQ(record, session.at(record.torrent_id)) << record.torrent_id;
        }
        // Resume data of the removed torrent is never handed to anything.
        EXPECT_FALSE(tm().resume_data().contains(gone));
        wait_for_saves();
    }
}

}  // namespace
}  // namespace ostrel::core
