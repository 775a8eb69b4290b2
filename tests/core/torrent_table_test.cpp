// TorrentTable on real engine torrents: its array in order of addition
// stays the list's order through additions and removals.
#include "ostrel/core/torrent_table.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrel::core
