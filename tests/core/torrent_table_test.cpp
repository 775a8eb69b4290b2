// TorrentTable on real engine torrents: its array in order of addition
// stays the list's order through additions and removals, and the queue
// marks and their count follow marking, unmarking and removal.
#include "ostrel/core/torrent_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <libtorrent/info_hash.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "tests/support/engine_fixture.hpp"

namespace ostrel::core {
namespace {

using test_engine::id_of;
using test_engine::TorrentEngineFixture;

class TorrentTableTest : public TorrentEngineFixture {
protected:
    TorrentTable table;

    void TearDown() override
    {
        while (!table.empty()) table.erase(table.all().front()->torrent_id());
        TorrentEngineFixture::TearDown();
    }

    std::string add_torrent(const std::string& folder)
    {
        const auto info = make_content(folder, {{"a.bin", 1024}});
        table.insert(std::make_unique<Torrent>(*core, add(info), Map{}));
        return id_of(*info);
    }

    // The table's torrents by name, through the list and through the
    // array.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> names;
        for (const auto& torrent : table.all()) names.push_back(torrent->torrent_id());
        return names;
    }
    std::vector<std::string> arrayed() const
    {
        std::vector<std::string> names;
        for (const Torrent* torrent : table.in_order()) names.push_back(torrent->torrent_id());
        return names;
    }
};

TEST_F(TorrentTableTest, TheArrayInOrderOfAdditionFollowsAdditionsAndRemovals)
{
    std::vector<std::string> ids;
    for (const char* name : {"first", "second", "third", "fourth", "fifth"}) ids.push_back(add_torrent(name));
    EXPECT_EQ(arrayed(), ids);

    struct Step {
        const char* what;
        std::string erased;
        std::vector<std::string> left;
    };
    const Step steps[] = {
        {"one in the middle", ids[2], {ids[0], ids[1], ids[3], ids[4]}},
        {"the first", ids[0], {ids[1], ids[3], ids[4]}},
        {"the last", ids[4], {ids[1], ids[3]}},
        {"one not in the table", std::string(40, 'f'), {ids[1], ids[3]}},
        {"one already gone", ids[2], {ids[1], ids[3]}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        table.erase(step.erased);
        EXPECT_EQ(listed(), step.left);
        EXPECT_EQ(arrayed(), step.left);
        EXPECT_EQ(table.size(), step.left.size());
    }

    const std::string again = add_torrent("sixth");
    EXPECT_EQ(arrayed(), (std::vector<std::string>{ids[1], ids[3], again}));
    EXPECT_EQ(arrayed(), listed());
}

TEST_F(TorrentTableTest, TorrentsAreFoundByTheirIdTextOrByTheEnginesHashes)
{
    const std::string id = add_torrent("found");
    const Torrent* const torrent = table.find(id);
    ASSERT_NE(torrent, nullptr);
    const lt::sha1_hash v1 = torrent->handle().info_hashes().v1;
    std::string upper = id;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A v2 hash whose first 20 bytes are the id's stands for the same id.
    lt::sha256_hash v2_only;
    std::copy(v1.begin(), v1.end(), v2_only.begin());
    lt::sha256_hash other_v2;
    other_v2[0] = 1;

    struct ByText {
        std::string id;
        bool found;
    };
    const ByText texts[] = {
        {id, true},  {upper, false}, {id.substr(0, 39), false}, {id + "0", false}, {std::string(39, '0') + "g", false},
        {"", false},
    };
    for (const ByText& c : texts) {
        EXPECT_EQ(table.find(c.id) != nullptr, c.found) << c.id;
        EXPECT_EQ(table.contains(c.id), c.found) << c.id;
    }
    struct ByHashes {
        const char* what;
        lt::info_hash_t hashes;
        bool found;
    };
    const ByHashes hashes[] = {
        {"its v1 hash", lt::info_hash_t(v1), true},
        {"its v1 hash beside a v2 one", lt::info_hash_t(v1, other_v2), true},
        {"a v2 hash alone starting with the id", lt::info_hash_t(v2_only), true},
        {"another v2 hash alone", lt::info_hash_t(other_v2), false},
        {"another v1 hash", lt::info_hash_t(lt::sha1_hash("01234567890123456789")), false},
    };
    for (const ByHashes& c : hashes) EXPECT_EQ(table.find(c.hashes), c.found ? torrent : nullptr) << c.what;

    table.erase(id);
    EXPECT_EQ(table.find(lt::info_hash_t(v1)), nullptr);
    EXPECT_FALSE(table.contains(id));
}

TEST_F(TorrentTableTest, QueueMarksAndTheirCountFollowMarkingAndRemoval)
{
    const std::string a = add_torrent("queued-a");
    const std::string b = add_torrent("queued-b");
    const std::string unknown(40, 'f');
    // A new torrent counts as unfinished.
    EXPECT_TRUE(table.queued(a));
    EXPECT_TRUE(table.queued(b));
    EXPECT_EQ(table.queued_count(), 2u);

    struct Step {
        const char* what;
        std::string id;
        bool erase;  // else set the mark to `mark`
        bool mark;
        bool changed;
        bool a_queued, b_queued;
        std::size_t count;
    };
    const Step steps[] = {
        {"unmarking a", a, false, false, true, false, true, 1},
        {"unmarking a again", a, false, false, false, false, true, 1},
        {"marking b, already marked", b, false, true, false, false, true, 1},
        {"marking an id not in the table", unknown, false, true, false, false, true, 1},
        {"marking a text that is no id", "a", false, true, false, false, true, 1},
        {"marking a again", a, false, true, true, true, true, 2},
        {"removing b, marked", b, true, false, false, true, false, 1},
        {"unmarking b, gone", b, false, false, false, true, false, 1},
        {"unmarking a", a, false, false, true, false, false, 0},
        {"removing a, unmarked", a, true, false, false, false, false, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.erase)
            table.erase(step.id);
        else
            EXPECT_EQ(table.set_queued(step.id, step.mark), step.changed);
        EXPECT_EQ(table.queued(a), step.a_queued);
        EXPECT_EQ(table.queued(b), step.b_queued);
        EXPECT_FALSE(table.queued(unknown));
        EXPECT_EQ(table.queued_count(), step.count);
    }

    // A torrent added once the count went back to 0 is counted again.
    const std::string c = add_torrent("queued-c");
    EXPECT_TRUE(table.queued(c));
    EXPECT_EQ(table.queued_count(), 1u);
}

}  // namespace
}  // namespace ostrel::core
