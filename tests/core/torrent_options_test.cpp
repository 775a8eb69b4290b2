// Option maps held in common: torrents with the same options share one map,
// and a change by one never shows in another.
#include "ostrel/core/torrent_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::core {
namespace {

Map defaults()
{
    return Map{{"max_connections", 50}, {"stop_ratio", 2.0}, {"file_priorities", List{4, 4}}, {"owner", "alice"}};
}

TEST(SharedOptionsTest, EqualOptionsShareOneMapUntilOneChanges)
{
    SharedOptions first(defaults());
    SharedOptions second(defaults());
    EXPECT_EQ(&first.map(), &second.map());

    second.set("max_connections", 80);
    EXPECT_NE(&first.map(), &second.map());
    EXPECT_EQ(first["max_connections"], Value(50));
    EXPECT_EQ(second["max_connections"], Value(80));
}

TEST(SharedOptionsTest, ValuesOfOtherKindsOrOrderAreOtherOptions)
{
    const SharedOptions base(defaults());
    struct Case {
        std::string what;
        Map options;
    };
    const std::vector<Case> cases{
        {"an int for a float",
         Map{{"max_connections", 50}, {"stop_ratio", 2}, {"file_priorities", List{4, 4}}, {"owner", "alice"}}},
        {"a float in a list",
         Map{{"max_connections", 50}, {"stop_ratio", 2.0}, {"file_priorities", List{4, 4.0}}, {"owner", "alice"}}},
        {"another order",
         Map{{"stop_ratio", 2.0}, {"max_connections", 50}, {"file_priorities", List{4, 4}}, {"owner", "alice"}}},
    };
    for (const Case& c : cases) {
        const SharedOptions other(c.options);
        EXPECT_NE(&base.map(), &other.map()) << c.what;
        EXPECT_EQ(other.map().begin()->first, c.options.begin()->first) << c.what;
    }
    // Setting an equal value of another kind stores that kind.
    SharedOptions changed(defaults());
    changed.set("stop_ratio", 2);
    EXPECT_TRUE(changed["stop_ratio"].is_int());
    EXPECT_TRUE(base["stop_ratio"].is_float());
}

TEST(SharedOptionsTest, AMapHeldByOneTorrentChangesInPlace)
{
    SharedOptions only(Map{{"owner", "nobody else has this"}, {"max_connections", 7}});
    const Map& before = only.map();
    const Value& owner = only["owner"];
    only.set("max_connections", 8);
    EXPECT_EQ(&only.map(), &before);
    EXPECT_EQ(owner, Value("nobody else has this"));
    EXPECT_EQ(only["max_connections"], Value(8));
    only.set("name", "appended");
    EXPECT_EQ(&only.map(), &before);
    EXPECT_EQ(only["name"], Value("appended"));
    EXPECT_TRUE(only["missing"].is_none());

    // A map it changed in place is found again by equal options.
    const SharedOptions joined(Map{{"owner", "nobody else has this"}, {"max_connections", 8}, {"name", "appended"}});
    EXPECT_EQ(&joined.map(), &only.map());
}

}  // namespace
}  // namespace ostrel::core
