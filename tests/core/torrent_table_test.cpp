// TorrentTable on real engine torrents: its array in order of addition
// stays the list's order through additions and removals.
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

}  // namespace
}  // namespace ostrel::core
