/*
 * Checks the Value type through its comparison, ordering, conversion, JSON and repr behaviour, and
 * Map's behaviour as a keyed container. Numbers compare by value across int, double and
 * big-integer kinds, while bools and strings stay apart from numbers. Big integers that fit 64
 * bits are expected to become plain ints. Map is checked for insertion order, in-place
 * replacement, lookups on a large map and on a copy of it, order-free equality and which keys it
 * refuses. JSON is checked both as a tree round trip and through serialized text.
 */
#include "ostrel/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ostrel {
namespace {

TEST(Value, NumbersCompareByValueAcrossKinds)
{
    struct Case {
        Value a, b;
        bool equal;
    };
    // One comparison per case; on failure the repr of both sides identifies the row.
    // 9223372036854775808 is one past the largest signed 64-bit value, so it stays a BigInt and
    // must not equal that maximum.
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
    // -9223372036854775809 is one below the smallest signed 64-bit value and 18446744073709551615
    // the largest unsigned one; both stay big integers, while -42 folds into an int.
    EXPECT_TRUE(Value(BigInt{"-9223372036854775809"}).is_big_int());
    EXPECT_TRUE(Value(18446744073709551615ULL).is_big_int());
    // Text that is not all digits is rejected when the BigInt is built.
    EXPECT_THROW(Value(BigInt{"12a"}), std::invalid_argument);
}

TEST(Value, OrderingSortsNumbersThenKinds)
{
    EXPECT_LT(Value(BigInt{"-99999999999999999999"}), Value(-5));
    EXPECT_LT(Value(-5), Value(2.5));
    EXPECT_LT(Value(2.5), Value(BigInt{"99999999999999999999"}));
    EXPECT_LT(Value("abc"), Value("abd"));
    // A list that is a prefix of a longer one sorts before it.
    EXPECT_LT((Value(List{1, 2})), (Value(List{1, 2, 0})));
}

TEST(Value, WrongKindAccessNamesBothKinds)
{
    try {
        // FAIL() is reached only if as_int does not throw; the message must name the wanted kind
        // first and the actual kind second.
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
    // 200 integer keys, each mapped to twice itself, so key 150 holds 300 and key 11 holds 22.
    for (int i = 0; i < 200; ++i) m.set(Value(i), Value(i * 2));
    // Equal numbers of another kind find the same entry through the index.
    ASSERT_NE(m.find(Value(150.0)), nullptr);
    EXPECT_EQ(*m.find(Value(150.0)), 300);
    // Erasing must remove the key from lookups and leave its neighbours reachable; 200 minus one
    // entry leaves 199.
    EXPECT_TRUE(m.erase(Value(10)));
    EXPECT_FALSE(m.contains(Value(10)));
    EXPECT_EQ(m.at(Value(11)), 22);
    EXPECT_EQ(m.size(), 199u);
    // A copy keeps working lookups of its own.
    Map copy = m;
    copy.set(Value(1000), "x");
    // A key added to the copy must not show up in the original.
    EXPECT_FALSE(m.contains(Value(1000)));
    EXPECT_EQ(copy.at(Value(1000)), "x");
}

TEST(Map, EqualityIgnoresOrderAndMapKeysAreRefused)
{
    EXPECT_EQ((Map{{"a", 1}, {"b", 2}}), (Map{{"b", 2}, {"a", 1}}));
    EXPECT_NE((Map{{"a", 1}}), (Map{{"a", 2}}));
    Map m;
    // A map key is refused with invalid_argument, while a list key is accepted below.
    EXPECT_THROW(m.set(Value(Map{}), 1), std::invalid_argument);
    // Lists can be keys.
    m.set(Value(List{1, "x"}), "list key");
    EXPECT_EQ(m.at(Value(List{1, "x"})), "list key");
}

TEST(ValueJson, RoundTripsTheTree)
{
    // Mixes text, an integer past 32 bits, a double, a bool, the empty Value and nested lists and
    // maps in one tree.
    Value v = Map{{"name", "ubuntu"},
                  {"size", 123456789012LL},
                  {"ratio", 1.5},
                  {"paused", false},
                  {"none", Value()},
                  {"files", List{Value(List{"a", 1}), Value(Map{{"x", List{}}})}}};
    EXPECT_EQ(from_json(to_json(v)), v);
    // The second check also goes through dumped JSON text and nlohmann's parser, not just the
    // in-memory tree.
    EXPECT_EQ(from_json(nlohmann::json::parse(to_json(v).dump())), v);
}

TEST(ValueJson, EdgeKinds)
{
    // Unsigned 64-bit values survive; anything larger becomes decimal text.
    EXPECT_EQ(to_json(Value(18446744073709551615ULL)).dump(), "18446744073709551615");
    // Beyond the 64-bit range a BigInt is written as a JSON string of its decimal digits.
    EXPECT_EQ(to_json(Value(BigInt{"-99999999999999999999"})).dump(), "\"-99999999999999999999\"");
    // Parsing the largest unsigned 64-bit number gives a BigInt, matching what Value makes of that
    // unsigned value above.
    EXPECT_EQ(from_json(nlohmann::json::parse("18446744073709551615")), Value(BigInt{"18446744073709551615"}));
    // Non-text keys are written as their JSON text.
    EXPECT_EQ(to_json(Value(Map{{1, "a"}, {Value(true), "b"}})).dump(), R"({"1":"a","true":"b"})");
}

TEST(Value, ReprIsReadable)
{
    // repr uses single quotes, escapes an embedded single quote with a backslash and writes the
    // empty Value as None.
    EXPECT_EQ(Value(Map{{"a", List{1, "x'y", Value()}}}).repr(), R"({'a': [1, 'x\'y', None]})");
    EXPECT_EQ(Value(true).repr(), "True");
}

}  // namespace
}  // namespace ostrel
