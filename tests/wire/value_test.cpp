#include "ostrel/wire/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ostrel {
namespace {

TEST(Value, NumbersCompareByValueAcrossKinds)
{
    struct Case {
        Value a, b;
        bool equal;
    };
    const Case cases[] = {
        {Value(1), Value(1.0), true},
        {Value(1), Value(1.5), false},
        {Value(true), Value(1), false},  // bool never equals a number
        {Value(BigInt{"9223372036854775808"}), Value(9223372036854775807LL), false},
        {Value(BigInt{"9223372036854775808"}), Value(BigInt{"9223372036854775808"}), true},
        {Value("1"), Value(1), false},
        {Value(), Value(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.a.repr() << " vs " << c.b.repr();
}

TEST(Value, BigIntInsideTheRangeIsAnInteger)
{
    EXPECT_TRUE(Value(BigInt{"-42"}).is_int());
    EXPECT_TRUE(Value(BigInt{"-9223372036854775809"}).is_big_int());
    EXPECT_TRUE(Value(18446744073709551615ULL).is_big_int());
    EXPECT_THROW(Value(BigInt{"12a"}), std::invalid_argument);
}

TEST(Value, OrderingSortsNumbersThenKinds)
{
    EXPECT_LT(Value(BigInt{"-99999999999999999999"}), Value(-5));
    EXPECT_LT(Value(-5), Value(2.5));
    EXPECT_LT(Value(2.5), Value(BigInt{"99999999999999999999"}));
    EXPECT_LT(Value("abc"), Value("abd"));
    EXPECT_LT((Value(List{1, 2})), (Value(List{1, 2, 0})));
}

TEST(Value, WrongKindAccessNamesBothKinds)
{
    try {
        Value("x").as_int();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "expected int, got string");
    }
}

TEST(Map, KeepsInsertionOrderAndReplacesInPlace)
{
    Map m{{"b", 1}, {"a", 2}};
    m.set("c", 3);
    m.set("b", 10);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k.as_string());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(m.at("b"), 10);
    EXPECT_THROW(m.at("zz"), std::out_of_range);
}

TEST(Map, LookupsStayRightPastTheIndexThreshold)
{
    Map m;
    for (int i = 0; i < 200; ++i) m.set(Value(i), Value(i * 2));
    // Equal numbers of another kind find the same entry through the index.
    ASSERT_NE(m.find(Value(150.0)), nullptr);
    EXPECT_EQ(*m.find(Value(150.0)), 300);
    EXPECT_TRUE(m.erase(Value(10)));
    EXPECT_FALSE(m.contains(Value(10)));
    EXPECT_EQ(m.at(Value(11)), 22);
    EXPECT_EQ(m.size(), 199u);
    // A copy keeps working lookups of its own.
    Map copy = m;
    copy.set(Value(1000), "x");
    EXPECT_FALSE(m.contains(Value(1000)));
    EXPECT_EQ(copy.at(Value(1000)), "x");
}

// Each entry as "kind:key=value", in iteration order: shows order, the kind
// of each stored key (1 and 1.0 print alike) and the values at once.
std::vector<std::string> listing(const Map& m)
{
    std::vector<std::string> out;
    for (const auto& [k, v] : m)
        out.push_back(std::string(Value::kind_name(k.kind())) + ":" + k.repr() + "=" + v.repr());
    return out;
}

// The first entry whose key equals `key`, walking in insertion order: what
// every lookup must answer, whether or not the map keeps an index.
const Value* first_equal(const Map& m, const Value& key)
{
    for (const auto& [k, v] : m)
        if (k == key) return &v;
    return nullptr;
}

// Sizes on both sides of where maps start keeping an index.
constexpr std::size_t SIZES[] = {0, 1, 15, 16, 17, 18, 31, 32, 33, 64, 65, 1000};

// Keys of mixed kinds, all different from each other.
Value mixed_key(std::size_t i)
{
    switch (i % 4) {
        case 0:
            return Value(static_cast<long long>(i));
        case 1:
            return Value("key " + std::to_string(i));
        case 2:
            return Value(static_cast<double>(i) + 0.5);
        default:
            return Value(List{static_cast<long long>(i), "x"});
    }
}

TEST(Map, EveryKeyIsFoundAfterManyInserts)
{
    for (const std::size_t size : SIZES) {
        Map m;
        for (std::size_t i = 0; i < size; ++i) m.set(mixed_key(i), static_cast<long long>(i));
        ASSERT_EQ(m.size(), size);
        std::size_t i = 0;
        for (const auto& [k, v] : m) {
            // Iteration is insertion order, and every key finds its own value.
            ASSERT_EQ(k, mixed_key(i)) << size;
            const Value* found = m.find(mixed_key(i));
            ASSERT_NE(found, nullptr) << size << " " << k.repr();
            EXPECT_EQ(*found, static_cast<long long>(i)) << size;
            ++i;
        }
        for (std::size_t j = size; j < size + 8; ++j) EXPECT_FALSE(m.contains(mixed_key(j))) << size;
        // Integral doubles find integer keys; operator[] adds only what is missing.
        if (size > 4) {
            EXPECT_EQ(m.at(Value(4.0)), 4);
        }
        m[mixed_key(size)] = "added";
        EXPECT_EQ(m.size(), size + 1);
        EXPECT_EQ(std::prev(m.end())->second, "added");
        if (size > 0) {
            m[mixed_key(0)] = "changed";
            EXPECT_EQ(m.size(), size + 1);
            EXPECT_EQ(m.begin()->second, "changed");
        }
    }
}

TEST(Map, EqualNumbersAreOneKeyWhateverTheMapSize)
{
    const double nan_a = std::numeric_limits<double>::quiet_NaN();
    const double nan_b = -std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Value stored, other;
    };
    const Case cases[] = {
        {"int and double", Value(7), Value(7.0)},
        {"zero and negative zero", Value(0), Value(-0.0)},
        {"big integer and the double it is", Value(BigInt{"100000000000000000000"}), Value(1e20)},
        {"NaNs of different bits", Value(nan_a), Value(nan_b)},
        {"int near the top of the range", Value(9210000000000000000LL), Value(9.21e18)},
        {"int 2^53 and double", Value(9007199254740992LL), Value(9007199254740992.0)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.stored, c.other) << c.name;
        EXPECT_EQ(c.stored.hash(), c.other.hash()) << c.name;
        for (const std::size_t fillers : {0, 40}) {
            Map m;
            for (std::size_t i = 0; i < fillers; ++i) m.set("filler " + std::to_string(i), Value());
            m.set(c.stored, "first");
            const Value* found = m.find(c.other);
            ASSERT_NE(found, nullptr) << c.name << " with " << fillers << " fillers";
            EXPECT_EQ(*found, "first") << c.name;
            // Setting through the other form replaces in place and keeps the stored key.
            m.set(c.other, "second");
            EXPECT_EQ(m.size(), fillers + 1) << c.name;
            EXPECT_EQ(m.at(c.stored), "second") << c.name;
            EXPECT_EQ(std::prev(m.end())->first.kind(), c.stored.kind()) << c.name;
        }
    }
}

TEST(Map, LookupFindsTheEarliestOfTwoKeysEqualToIt)
{
    // Ints compare exactly with each other but with a double through their
    // nearest double: 2^54 + 4k and 2^54 + 4k + 1 differ, yet both equal the
    // double 2^54 + 4k. A lookup must find whichever went in first, as the
    // linear scan does, however the index has moved its slots since:
    // regrowing and erasing both do. Many pairs, so that some sit where a run
    // of slots wraps past the end of the table.
    constexpr long long BASE = 1LL << 54;
    for (long long k = 0; k < 300; ++k) {
        const Value low(BASE + 4 * k);
        const Value high(BASE + 4 * k + 1);
        const Value probe(static_cast<double>(BASE + 4 * k));
        ASSERT_NE(low, high);
        ASSERT_EQ(low, probe);
        ASSERT_EQ(high, probe);
        for (const bool high_first : {true, false}) {
            const Value& earlier = high_first ? high : low;
            const Value& later = high_first ? low : high;
            Map m;
            const auto expect_found = [&](const char* stage, const char* value) {
                const Value* found = m.find(probe);
                ASSERT_NE(found, nullptr) << stage << " " << k;
                EXPECT_EQ(*found, value) << stage << " " << k << " " << high_first;
                EXPECT_EQ(found, first_equal(m, probe)) << stage << " " << k << " " << high_first;
            };
            for (int i = 0; i < 20; ++i) m.set(i, Value());
            m.set(earlier, "earlier");
            m.set(later, "later");
            expect_found("inserted", "earlier");
            for (int i = 20; i < 80; ++i) m.set(i, Value());
            expect_found("regrown", "earlier");
            EXPECT_TRUE(m.erase(0));
            expect_found("after erasing another key", "earlier");
            EXPECT_TRUE(m.erase(earlier));
            expect_found("after erasing the earlier key", "later");
        }
    }
    // Small maps scan in order, the same answer.
    Map small;
    small.set(Value(BASE + 1), "earlier");
    small.set(Value(BASE), "later");
    EXPECT_EQ(small.at(Value(static_cast<double>(BASE))), "earlier");
}

TEST(Value, BigIntegersAgainstSpecialDoubles)
{
    const Value big(BigInt{"100000000000000000000"});
    const Value huge(BigInt{"1" + std::string(400, '0')});
    const Value nan(std::numeric_limits<double>::quiet_NaN());
    // NaN sorts after every number and equals none of them.
    EXPECT_NE(big, nan);
    EXPECT_LT(big, nan);
    EXPECT_LT(Value(BigInt{"-" + std::string(400, '9')}), nan);
    // Beyond the double range a big integer is still finite.
    EXPECT_LT(huge, Value(INFINITY));
    EXPECT_GT(huge, Value(-INFINITY));
    EXPECT_NE(huge, Value(INFINITY));
    EXPECT_GT(huge, Value(1e308));
    EXPECT_LT(Value(BigInt{"-" + std::string(400, '9')}), Value(-1e308));
    // Neither is mistaken for it in an indexed map.
    Map m;
    for (int i = 0; i < 40; ++i) m.set(i, i);
    m.set(huge, "huge");
    m.set(Value(INFINITY), "inf");
    m.set(nan, "nan");
    m.set(big, "big");
    EXPECT_EQ(m.size(), 44u);
    EXPECT_EQ(m.at(huge), "huge");
    EXPECT_EQ(m.at(Value(INFINITY)), "inf");
    EXPECT_EQ(m.at(Value(-std::numeric_limits<double>::quiet_NaN())), "nan");
    EXPECT_EQ(m.at(Value(1e20)), "big");
}

TEST(Map, BuiltWholeAsSetWouldBuildIt)
{
    // Each case lists pairs with repeated keys; the map built whole must
    // match set() on each pair in turn: first place, first key, last value.
    const auto repeats = [](std::size_t distinct, std::size_t rounds) {
        std::vector<Map::Entry> pairs;
        for (std::size_t r = 0; r < rounds; ++r)
            for (std::size_t i = 0; i < distinct; ++i)
                pairs.emplace_back(mixed_key(i), static_cast<long long>(r * 1000 + i));
        return pairs;
    };
    struct Case {
        const char* name;
        std::vector<Map::Entry> pairs;
        std::vector<std::string> expected;  // empty: only compare with set()
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"repeat moves nothing", {{"a", 1}, {"b", 2}, {"a", 3}}, {"string:'a'=3", "string:'b'=2"}},
        {"thrice, last wins", {{"a", 1}, {"a", 2}, {"b", 0}, {"a", 3}}, {"string:'a'=3", "string:'b'=0"}},
        {"equal number of another kind keeps the first key",
         {{1, "int"}, {1.0, "double"}, {Value(BigInt{"100000000000000000000"}), "big"}, {1e20, "double"}},
         {"int:1='double'", "int:100000000000000000000='double'"}},
        {"small, repeated", repeats(5, 3), {}},
        {"crosses the index size only with repeats", repeats(10, 2), {}},
        {"large, no repeats", repeats(300, 1), {}},
        {"large, repeated", repeats(40, 4), {}},
        {"large, repeats shrink it below the index size", repeats(3, 20), {}},
    };
    for (const auto& c : cases) {
        Map by_set;
        for (const auto& [k, v] : c.pairs) by_set.set(k, v);
        const Map whole(c.pairs);
        EXPECT_EQ(listing(whole), listing(by_set)) << c.name;
        if (!c.expected.empty() || c.pairs.empty()) {
            EXPECT_EQ(listing(whole), c.expected) << c.name;
        }
        // Lookups agree with the linear definition.
        for (const auto& [k, v] : c.pairs) {
            ASSERT_NE(whole.find(k), nullptr) << c.name;
            EXPECT_EQ(whole.find(k), first_equal(whole, k)) << c.name;
        }
        // And the map stays usable for more inserts and erases.
        Map more = whole;
        more.set("new", 1);
        if (!c.pairs.empty()) {
            EXPECT_TRUE(more.erase(c.pairs.front().first)) << c.name;
            EXPECT_FALSE(more.contains(c.pairs.front().first)) << c.name;
        }
        EXPECT_EQ(more.at("new"), 1) << c.name;
    }
    EXPECT_THROW(Map(std::vector<Map::Entry>{{"a", 1}, {Value(Map{}), 2}}), std::invalid_argument);
    Map m;
    EXPECT_THROW(m[Value(Map{})], std::invalid_argument);
    EXPECT_TRUE(m.empty());
}

TEST(Map, ReservedMapOverwritesAndErasesRight)
{
    for (const std::size_t room : {8, 17, 100, 5000}) {
        for (const std::size_t filled : {std::size_t{0}, std::size_t{10}, std::size_t{40}}) {
            Map m;
            for (std::size_t i = 0; i < filled; ++i) m.set(static_cast<long long>(i), "before");
            m.reserve(room);
            for (std::size_t i = filled; i < filled + 60; ++i) m.set(static_cast<long long>(i), "after");
            // Overwrite every third, erase every fifth (reversed so each erase
            // shifts the later entries once more).
            for (std::size_t i = 0; i < filled + 60; i += 3) m.set(static_cast<double>(i), "over");
            for (std::size_t i = filled + 60; i-- > 0;) {
                if (i % 5 == 0) {
                    EXPECT_TRUE(m.erase(static_cast<long long>(i)));
                }
            }
            std::vector<std::string> expected;
            for (std::size_t i = 0; i < filled + 60; ++i) {
                if (i % 5 == 0) continue;
                const char* value = i % 3 == 0 ? "over" : i < filled ? "before" : "after";
                expected.push_back("int:" + std::to_string(i) + "='" + value + "'");
                ASSERT_NE(m.find(static_cast<long long>(i)), nullptr) << room << " " << filled << " " << i;
                EXPECT_EQ(*m.find(static_cast<long long>(i)), value) << room << " " << filled << " " << i;
            }
            EXPECT_EQ(listing(m), expected) << room << " " << filled;
            for (std::size_t i = 0; i < filled + 60; i += 5) EXPECT_FALSE(m.contains(static_cast<long long>(i)));
            // Reserving less than the size changes nothing.
            m.reserve(1);
            EXPECT_EQ(listing(m), expected);
        }
    }
}

TEST(Map, ErasingEveryEntryKeepsTheRestFindable)
{
    for (const std::size_t size : {20, 100}) {
        Map m;
        for (std::size_t i = 0; i < size; ++i) m.set(mixed_key(i), static_cast<long long>(i));
        // From the middle outwards, so both ends shift.
        for (std::size_t step = 0; step < size; ++step) {
            const std::size_t gone = step % 2 == 0 ? size / 2 + step / 2 : size / 2 - 1 - step / 2;
            ASSERT_TRUE(m.erase(mixed_key(gone))) << size << " " << gone;
            EXPECT_FALSE(m.erase(mixed_key(gone)));
            for (const auto& [k, v] : m) ASSERT_EQ(m.at(k), v) << size << " after " << gone;
        }
        EXPECT_TRUE(m.empty());
        m.set("again", 1);
        EXPECT_EQ(m.at("again"), 1);
    }
}

TEST(Map, CopiesAreIndependentWithOrWithoutAnIndex)
{
    const auto make = [](std::size_t size) {
        Map m;
        for (std::size_t i = 0; i < size; ++i) m.set(mixed_key(i), static_cast<long long>(i));
        return m;
    };
    for (const std::size_t size : {3, 16, 17, 200}) {
        const Map original = make(size);
        const std::vector<std::string> before = listing(original);
        // Copy construction, and copy assignment over maps of both sizes.
        Map constructed = original;
        Map over_small = make(2);
        over_small = original;
        Map over_large = make(300);
        over_large = original;
        for (Map* copy : {&constructed, &over_small, &over_large}) {
            EXPECT_EQ(listing(*copy), before) << size;
            for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(copy->at(mixed_key(i)), static_cast<long long>(i)) << size;
            // Changing the copy leaves the original alone, and the other way round.
            copy->set(mixed_key(0), "changed");
            copy->set("only in the copy", 1);
            EXPECT_TRUE(copy->erase(mixed_key(size - 1)));
            for (std::size_t i = size; i < size + 30; ++i) copy->set(mixed_key(i), "grown");
            EXPECT_EQ(copy->at(mixed_key(size + 29)), "grown");
            EXPECT_FALSE(copy->contains(mixed_key(size - 1)));
            EXPECT_EQ(copy->at("only in the copy"), 1);
        }
        EXPECT_EQ(listing(original), before) << size;
        EXPECT_FALSE(original.contains("only in the copy"));
        EXPECT_TRUE(original.contains(mixed_key(size - 1)));
        // Self-assignment keeps the map.
        Map self = original;
        const Map& alias = self;
        self = alias;
        EXPECT_EQ(listing(self), before);
        // A moved map takes the lookups with it; the source is left empty and usable.
        Map moved = std::move(self);
        EXPECT_EQ(moved.at(mixed_key(size - 1)), static_cast<long long>(size - 1));
        EXPECT_TRUE(self.empty());  // NOLINT(bugprone-use-after-move)
        self.set("reused", 1);
        EXPECT_EQ(self.at("reused"), 1);
    }
}

TEST(Map, StringLookupAndTryEmplaceAgreeWithFindOnBothSidesOfTheIndex)
{
    // Non-string keys that a string must never match: numbers whose hash
    // could collide, a list holding the text.
    for (const int size : {3, 24, 25, 200}) {
        Map m;
        for (int i = 0; i < size; ++i) m.set(i % 3 == 0 ? Value(i) : Value("key" + std::to_string(i)), i);
        m.set(List{"key1"}, -1);
        for (int i = 0; i < size + 2; ++i) {
            const std::string text = "key" + std::to_string(i);
            EXPECT_EQ(m.find_string(text), m.find(Value(text))) << size << " " << text;
        }
        EXPECT_EQ(m.find_string("0"), nullptr);

        const std::size_t before = m.size();
        auto [present, added_present] = m.try_emplace(Value("key1"));
        EXPECT_FALSE(added_present);
        EXPECT_EQ(present, 1);
        auto [fresh, added_fresh] = m.try_emplace(Value("new"));
        EXPECT_TRUE(added_fresh);
        EXPECT_TRUE(fresh.is_none());
        fresh = 42;
        EXPECT_EQ(m.size(), before + 1);
        EXPECT_EQ(*m.find_string("new"), 42);
        EXPECT_EQ(std::prev(m.end())->first, Value("new"));
        EXPECT_THROW(m.try_emplace(Value(Map{})), std::invalid_argument);
    }
}

TEST(Map, BuiltFromDistinctPairsIsTheMapSetWouldBuild)
{
    for (const int size : {0, 5, 24, 25, 100}) {
        std::vector<Map::Entry> pairs;
        Map expected;
        for (int i = 0; i < size; ++i) {
            pairs.emplace_back("k" + std::to_string(i), i);
            expected.set("k" + std::to_string(i), i);
        }
        Map built = Map::from_distinct(std::move(pairs));
        EXPECT_EQ(built, expected);
        EXPECT_TRUE(std::equal(built.begin(), built.end(), expected.begin(), expected.end()));
        for (int i = 0; i < size; ++i) EXPECT_EQ(built.at("k" + std::to_string(i)), i);
        // Stays editable: a known key is replaced in place, a new one added.
        built.set("k0", -1);
        built.set("extra", 1);
        EXPECT_EQ(built.size(), static_cast<std::size_t>(size) + (size == 0 ? 2 : 1));
        EXPECT_EQ(built.at("k0"), -1);
        EXPECT_EQ(built.begin()->first, Value("k0"));
    }
}

TEST(Map, EqualityIgnoresOrderAndMapKeysAreRefused)
{
    EXPECT_EQ((Map{{"a", 1}, {"b", 2}}), (Map{{"b", 2}, {"a", 1}}));
    EXPECT_NE((Map{{"a", 1}}), (Map{{"a", 2}}));
    Map m;
    EXPECT_THROW(m.set(Value(Map{}), 1), std::invalid_argument);
    // Lists can be keys.
    m.set(Value(List{1, "x"}), "list key");
    EXPECT_EQ(m.at(Value(List{1, "x"})), "list key");
}

TEST(ValueJSON, RoundTripsTheTree)
{
    Value v = Map{{"name", "ubuntu"}, {"size", 123456789012LL},
                  {"ratio", 1.5},     {"paused", false},
                  {"none", Value()},  {"files", List{Value(List{"a", 1}), Value(Map{{"x", List{}}})}}};
    EXPECT_EQ(from_json(to_json(v)), v);
    EXPECT_EQ(from_json(nlohmann::json::parse(to_json(v).dump())), v);
}

TEST(ValueJSON, EdgeKinds)
{
    // Unsigned 64-bit values survive; anything larger becomes decimal text.
    EXPECT_EQ(to_json(Value(18446744073709551615ULL)).dump(), "18446744073709551615");
    EXPECT_EQ(to_json(Value(BigInt{"-99999999999999999999"})).dump(), "\"-99999999999999999999\"");
    EXPECT_EQ(from_json(nlohmann::json::parse("18446744073709551615")), Value(BigInt{"18446744073709551615"}));
    // Non-text keys are written as their JSON text.
    EXPECT_EQ(to_json(Value(Map{{1, "a"}, {Value(true), "b"}})).dump(), R"({"1":"a","true":"b"})");
}

TEST(Value, ReprIsReadable)
{
    EXPECT_EQ(Value(Map{{"a", List{1, "x'y", Value()}}}).repr(), R"({'a': [1, 'x\'y', None]})");
    EXPECT_EQ(Value(true).repr(), "True");
}

}  // namespace
}  // namespace ostrel
