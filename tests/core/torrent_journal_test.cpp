// The journal of adds and removals on its own: what a replay makes of
// torrents.state and the journal, records cut short or damaged, and the
// file writer's appends and replaces.
#include "ostrel/core/torrent_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/core/torrent_state_files.hpp"
#include "ostrel/files/config_dir.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

TorrentState torrent_record(const std::string& id, std::optional<int> queue = std::nullopt,
                            const std::string& path = "/d")
{
    TorrentState r;
    r.torrent_id = id;
    r.save_path = path;
    r.queue = queue;
    return r;
}

std::string fake_id(char c)
{
    return std::string(40, c);
}

std::vector<std::string> listed_ids(const TorrentManagerState& state)
{
    std::vector<std::string> ids;
    for (const auto& r : state.torrents) ids.push_back(r.torrent_id);
    return ids;
}

std::string journal_bytes(const std::vector<std::string>& records)
{
    std::string bytes(JOURNAL_HEADER);
    for (const auto& r : records) bytes += r;
    return bytes;
}

void put_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(TorrentJournalTest, RecordsReadBackAsWritten)
{
    TorrentState added = torrent_record(fake_id('a'), 3, "/downloads");
    added.trackers = List{Map{{"url", "http://127.0.0.1/announce"}, {"tier", 0}}};
    added.paused = true;
    const std::string metainfo("d4:infod6:lengthi1eee\0bytes", 27);
    const JournalContent content =
        parse_journal(journal_bytes({encode_journal_add(added, metainfo), encode_journal_remove(fake_id('b'))}));
    EXPECT_FALSE(content.problem);
    ASSERT_EQ(content.entries.size(), 2u);
    const auto& add = std::get<JournalAdd>(content.entries[0]);
    EXPECT_EQ(add.record, added);
    EXPECT_EQ(add.metainfo, metainfo);
    EXPECT_EQ(std::get<JournalRemove>(content.entries[1]).torrent_id, fake_id('b'));
}

// A kill in the middle of an append leaves a torn last record; a damaged
// byte anywhere ends what can be trusted. The records before count, and
// whole_size is where the next append must go.
TEST(TorrentJournalTest, ATornOrDamagedRecordEndsTheJournalAfterTheWholeOnes)
{
    const std::string first = encode_journal_add(torrent_record(fake_id('a')), "");
    const std::string second = encode_journal_add(torrent_record(fake_id('b')), "meta");
    const std::string whole = journal_bytes({first, second});
    const std::size_t first_end = JOURNAL_HEADER.size() + first.size();
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t entries;
        std::size_t whole_size;
        bool problem;
    };
    std::string flipped = whole;
    flipped[first_end + 12] ^= 0x20;
    std::string flipped_length = whole;
    flipped_length[first_end] ^= 0x01;
    const std::vector<Case> cases{
        {"whole", whole, 2, whole.size(), false},
        {"header only", std::string(JOURNAL_HEADER), 0, JOURNAL_HEADER.size(), false},
        {"torn in the frame", whole.substr(0, first_end + 5), 1, first_end, true},
        {"torn in the payload", whole.substr(0, whole.size() - 1), 1, first_end, true},
        {"a payload byte changed", flipped, 1, first_end, true},
        {"a length byte changed", flipped_length, 1, first_end, true},
        {"header cut short", whole.substr(0, 3), 0, 0, false},
        {"not a journal", "{\"version\": 1}" + whole, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JournalContent content = parse_journal(c.bytes);
        EXPECT_EQ(content.entries.size(), c.entries);
        EXPECT_EQ(content.whole_size, c.whole_size);
        EXPECT_EQ(content.problem.has_value(), c.problem);
    }
}

TEST(TorrentJournalTest, ReplayAppliesAddsAndRemovalsInOrder)
{
    const TorrentState a = torrent_record(fake_id('a'), 0);
    const TorrentState b = torrent_record(fake_id('b'), 1);
    struct Case {
        const char* what;
        std::vector<JournalEntry> entries;
        std::vector<std::string> ids;
        std::set<std::string> removed;
    };
    const std::vector<Case> cases{
        {"an add", {JournalAdd{torrent_record(fake_id('c'))}}, {fake_id('a'), fake_id('b'), fake_id('c')}, {}},
        {"a removal", {JournalRemove{fake_id('a')}}, {fake_id('b')}, {fake_id('a')}},
        // Added and removed before the fold: nothing comes back.
        {"added then removed",
         {JournalAdd{torrent_record(fake_id('c'))}, JournalRemove{fake_id('c')}},
         {fake_id('a'), fake_id('b')},
         {fake_id('c')}},
        {"removed then added again",
         {JournalRemove{fake_id('a')}, JournalAdd{torrent_record(fake_id('a'), std::nullopt, "/new")}},
         {fake_id('b'), fake_id('a')},
         {fake_id('a')}},
        // A journal the state already holds (killed between the fold and
        // the journal's replacement): the state's records stay.
        {"already folded", {JournalAdd{torrent_record(fake_id('a'), 7, "/old")}}, {fake_id('a'), fake_id('b')}, {}},
        {"a removal of a torrent not there",
         {JournalRemove{fake_id('z')}},
         {fake_id('a'), fake_id('b')},
         {fake_id('z')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TorrentManagerState state{{a, b}};
        const JournalReplay replay = apply_journal(state, c.entries, false);
        EXPECT_EQ(listed_ids(state), c.ids);
        EXPECT_EQ(replay.removed, c.removed);
    }
    TorrentManagerState state{{a, b}};
    apply_journal(state, {JournalAdd{torrent_record(fake_id('a'), 7, "/old")}}, false);
    EXPECT_EQ(state.torrents[0], a) << "the state's record is as new as the add or newer";
    apply_journal(state, {JournalRemove{fake_id('a')}, JournalAdd{torrent_record(fake_id('a'), std::nullopt, "/new")}},
                  false);
    EXPECT_EQ(state.torrents.back().save_path, "/new") << "the torrent added again is the journal's";
}

// A load sorts the records by queue position (descending with new
// torrents to the top) and adds them in that order: the journal's adds
// must come last, in the order they were made.
TEST(TorrentJournalTest, ReplayedAddsLoadAfterTheOthersInTheirOrder)
{
    for (const bool to_top : {false, true}) {
        SCOPED_TRACE(to_top ? "to top" : "to bottom");
        TorrentManagerState state{
            {torrent_record(fake_id('a'), 1), torrent_record(fake_id('b'), 0), torrent_record(fake_id('f'), -1)}};
        apply_journal(state, {JournalAdd{torrent_record(fake_id('c'), 0)}, JournalAdd{torrent_record(fake_id('d'), 0)}},
                      to_top);
        std::stable_sort(state.torrents.begin(), state.torrents.end(), [to_top](const auto& x, const auto& y) {
            return to_top ? x.queue.value_or(-1) > y.queue.value_or(-1) : x.queue.value_or(-1) < y.queue.value_or(-1);
        });
        const auto ids = listed_ids(state);
        ASSERT_EQ(ids.size(), 5u);
        EXPECT_EQ(ids[3], fake_id('c'));
        EXPECT_EQ(ids[4], fake_id('d'));
    }
}

class TorrentJournalFileTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Archives go to the configuration folder's archive.
    void SetUp() override { ASSERT_TRUE(set_config_dir(dir.path().string())); }
    fs::path journal() const { return dir.path() / JOURNAL_FILE; }
    TorrentManagerState replay(bool to_top = false, TorrentManagerState state = {})
    {
        replay_journal(dir.path(), state, to_top);
        return state;
    }
};

TEST_F(TorrentJournalFileTest, AppendsAndReplacesAreWhatAReplayFinds)
{
    JournalFile file(dir.path());
    ASSERT_TRUE(file.append({{fake_id('a'), "metainfo of a"}},
                            encode_journal_add(torrent_record(fake_id('a')), "metainfo of a")));
    ASSERT_TRUE(
        file.append({}, encode_journal_add(torrent_record(fake_id('b')), "") + encode_journal_remove(fake_id('a'))));
    EXPECT_EQ(test::read_file(dir.path() / (fake_id('a') + ".torrent")), "metainfo of a");
    EXPECT_EQ(listed_ids(replay()), std::vector<std::string>{fake_id('b')});

    // A fold keeps only what torrents.state lacks; an empty one goes.
    ASSERT_TRUE(file.replace(encode_journal_add(torrent_record(fake_id('c')), "")));
    EXPECT_EQ(listed_ids(replay()), std::vector<std::string>{fake_id('c')});
    ASSERT_TRUE(file.append({}, encode_journal_add(torrent_record(fake_id('d')), "")));
    EXPECT_EQ(listed_ids(replay()), (std::vector<std::string>{fake_id('c'), fake_id('d')}));
    ASSERT_TRUE(file.replace(""));
    EXPECT_FALSE(fs::exists(journal()));
    ASSERT_TRUE(file.append({}, encode_journal_remove(fake_id('c'))));
    EXPECT_EQ(listed_ids(replay(false, TorrentManagerState{{torrent_record(fake_id('c'))}})),
              std::vector<std::string>{});
}

// Only appends that wrote torrent files leave something to sync; a sync,
// or the replace that needs one, covers every file written before it.
TEST_F(TorrentJournalFileTest, TorrentFilesWaitForTheNextSyncOrReplace)
{
    JournalFile file(dir.path());
    EXPECT_FALSE(file.files_unsynced());
    ASSERT_TRUE(file.append({}, encode_journal_add(torrent_record(fake_id('a')), "")));
    EXPECT_FALSE(file.files_unsynced());
    ASSERT_TRUE(file.append({{fake_id('b'), "metainfo of b"}}, encode_journal_add(torrent_record(fake_id('b')), "")));
    EXPECT_TRUE(file.files_unsynced());
    ASSERT_TRUE(file.sync_files());
    EXPECT_FALSE(file.files_unsynced());
    // A later append's files wait for another sync.
    ASSERT_TRUE(file.append({{fake_id('c'), "metainfo of c"}}, ""));
    EXPECT_TRUE(file.files_unsynced());
    ASSERT_TRUE(file.replace(""));
    EXPECT_FALSE(file.files_unsynced());
    EXPECT_EQ(test::read_file(dir.path() / (fake_id('c') + ".torrent")), "metainfo of c");
}

// The torrent file was written without a sync: after a kill the journal's
// copy of the metainfo puts it back.
TEST_F(TorrentJournalFileTest, AReplayPutsBackAMissingTorrentFileOfATorrentItKeeps)
{
    put_bytes(journal(), journal_bytes({encode_journal_add(torrent_record(fake_id('a')), "bytes of a"),
                                        encode_journal_add(torrent_record(fake_id('b')), "bytes of b"),
                                        encode_journal_remove(fake_id('b'))}));
    EXPECT_EQ(listed_ids(replay()), std::vector<std::string>{fake_id('a')});
    EXPECT_EQ(test::read_file(dir.path() / (fake_id('a') + ".torrent")), "bytes of a");
    EXPECT_FALSE(fs::exists(dir.path() / (fake_id('b') + ".torrent")));
}

// A torn last record is cut off, so that the next run's appends follow the
// last whole one and are read; a journal that is not one is archived and
// removed, and torrents.state is never touched.
TEST_F(TorrentJournalFileTest, ATornJournalIsCutBackAndOneThatIsNotAJournalIsSetAside)
{
    const std::string whole = journal_bytes({encode_journal_add(torrent_record(fake_id('a')), "")});
    const std::string torn = encode_journal_add(torrent_record(fake_id('b')), "");
    put_bytes(journal(), whole + torn.substr(0, torn.size() / 2));
    EXPECT_EQ(listed_ids(replay()), std::vector<std::string>{fake_id('a')});
    EXPECT_EQ(fs::file_size(journal()), whole.size());
    {
        JournalFile file(dir.path());
        ASSERT_TRUE(file.append({}, encode_journal_add(torrent_record(fake_id('c')), "")));
    }
    EXPECT_EQ(listed_ids(replay()), (std::vector<std::string>{fake_id('a'), fake_id('c')}));

    const std::string state_bytes = encode_state(TorrentManagerState{{torrent_record(fake_id('s'))}});
    put_bytes(dir.path() / STATE_FILE, state_bytes);
    put_bytes(journal(), "garbage that is not a journal at all");
    EXPECT_EQ(listed_ids(replay(false, state_of(open_state(dir.path())))), std::vector<std::string>{fake_id('s')});
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::is_empty(dir.path() / "archive"));
    EXPECT_EQ(test::read_file(dir.path() / STATE_FILE), state_bytes);
    // The next run starts a new journal.
    JournalFile file(dir.path());
    ASSERT_TRUE(file.append({}, encode_journal_add(torrent_record(fake_id('d')), "")));
    EXPECT_EQ(listed_ids(replay()), std::vector<std::string>{fake_id('d')});
}

}  // namespace
}  // namespace ostrel::core
