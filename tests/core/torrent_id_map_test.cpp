// TorrentIdMap and TorrentIdList give back every id exactly as it was
// given, whether it was kept as the 20 bytes of its hex digits or as its
// text: an id in upper case, of the wrong length or with other characters
// never meets the id of an info-hash, and no two ids share an entry.
#include "ostrel/core/torrent_id_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {
namespace {

const std::string HASHED = "0123456789abcdef0123456789abcdef01234567";

// Each id below is kept apart from the others, the first few as bytes.
const std::vector<std::string>& ids()
{
    static const std::vector<std::string> all = {
        HASHED,
        std::string(40, '0'),
        std::string(40, 'f'),
        // The same digits in upper case: text of its own, not the twin.
        "0123456789ABCDEF0123456789ABCDEF01234567",
        "0123456789abcdef0123456789abcdeF01234567",
        HASHED.substr(0, 39),
        HASHED + "8",
        "0123456789abcdef0123456789abcdef0123456g",
        std::string(40, ' '),
        "",
        "not-a-torrent",
    };
    return all;
}

TEST(TorrentIdMap, KeyOfAnIdIsItsBytesOnlyForFortyLowerCaseHexDigits)
{
    const auto key = torrent_key_of(HASHED);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(static_cast<unsigned char>((*key)[0]), 0x01);
    EXPECT_EQ(static_cast<unsigned char>((*key)[19]), 0x67);
    std::array<char, 40> text;
    EXPECT_EQ(torrent_id_text(*key, text), HASHED);
    for (std::size_t i = 3; i < ids().size(); ++i) EXPECT_FALSE(torrent_key_of(ids()[i]).has_value()) << ids()[i];
}

TEST(TorrentIdMap, EveryIdFindsItsOwnValueUntilErasedAndIsListedAsGiven)
{
    TorrentIdMap<int> map;
    for (std::size_t i = 0; i < ids().size(); ++i) map[ids()[i]] = static_cast<int>(i);
    ASSERT_EQ(map.size(), ids().size());
    for (std::size_t i = 0; i < ids().size(); ++i) {
        const int* value = map.find(ids()[i]);
        ASSERT_NE(value, nullptr) << ids()[i];
        EXPECT_EQ(*value, static_cast<int>(i)) << ids()[i];
    }
    map.insert_or_assign(HASHED, 100);
    EXPECT_EQ(*map.find(HASHED), 100);
    EXPECT_EQ(map.size(), ids().size());

    std::map<std::string, int> listed;
    map.for_each([&listed](std::string_view id, int value) { listed.emplace(std::string(id), value); });
    ASSERT_EQ(listed.size(), ids().size());
    EXPECT_EQ(listed.at(HASHED), 100);
    for (std::size_t i = 1; i < ids().size(); ++i) EXPECT_EQ(listed.at(ids()[i]), static_cast<int>(i)) << ids()[i];

    // Each erase takes its own entry only.
    for (std::size_t i = 0; i < ids().size(); ++i) {
        map.erase(ids()[i]);
        EXPECT_FALSE(map.contains(ids()[i])) << ids()[i];
        EXPECT_EQ(map.size(), ids().size() - i - 1);
        for (std::size_t j = i + 1; j < ids().size(); ++j) EXPECT_TRUE(map.contains(ids()[j])) << ids()[j];
    }
    EXPECT_TRUE(map.empty());
    map.erase(HASHED);
    EXPECT_EQ(map.find(HASHED), nullptr);
}

TEST(TorrentIdList, HoldsEveryIdAsGiven)
{
    TorrentIdList list;
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.any_of([](std::string_view) { return true; }));
    list.reserve(ids().size());
    for (const std::string& id : ids()) list.push_back(id);
    EXPECT_EQ(list.size(), ids().size());

    std::vector<std::string> seen;
    EXPECT_FALSE(list.any_of([&seen](std::string_view id) {
        seen.emplace_back(id);
        return false;
    }));
    std::vector<std::string> given = ids();
    std::ranges::sort(seen);
    std::ranges::sort(given);
    EXPECT_EQ(seen, given);
    for (const std::string& id : ids())
        EXPECT_TRUE(list.any_of([&id](std::string_view listed) { return listed == id; })) << id;
    EXPECT_FALSE(list.any_of([](std::string_view listed) { return listed == "0123456789abcdef"; }));

    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace ostrel::core
