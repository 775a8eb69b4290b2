#include "ostrel/wire/value_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "ostrel/wire/value.hpp"

namespace ostrel {
namespace {

using nlohmann::ordered_json;

constexpr int DEPTH = 32;

// What plain JSON loses comes back from the exact form with its kind: the
// text is what a hand-edited file holds, so it is pinned too.
TEST(ExactValueJSON, KeepsWhatPlainJsonLoses)
{
    const struct {
        Value value;
        std::string text;
    } cases[] = {
        {Value("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
        {Value(std::string("\xff\0", 2)), R"({"~bytes":"ff00"})"},
        {Value(BigInt{"-99999999999999999999"}), R"({"~int":"-99999999999999999999"})"},
        {Value(18446744073709551615ULL), R"({"~int":"18446744073709551615"})"},
        {Value(-std::numeric_limits<double>::infinity()), R"({"~float":"-inf"})"},
        {Value(2.0), "2.0"},
        {Value(Map{{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})"},
        {Value(Map{{7, "x"}}), R"({"~map":[[7,"x"]]})"},
        {Value(Map{{"~int", "1"}}), R"({"~map":[["~int","1"]]})"},
        {Value(Map{{"~a", 1}, {"~b", 2}}), R"({"~a":1,"~b":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ordered_json j = to_exact_json(c.value, DEPTH);
        EXPECT_EQ(j.dump(), c.text);
        const Value back = from_exact_json(ordered_json::parse(c.text), DEPTH);
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(back.kind(), c.value.kind());
    }
    const Value nan = from_exact_json(ordered_json::parse(R"({"~float":"nan"})"), DEPTH);
    EXPECT_TRUE(nan.is_float() && std::isnan(nan.as_float()));
}

// Levels below the value count; the limit itself is still written and read.
TEST(ExactValueJSON, RefusesNestingBeyondTheLimit)
{
    Value deepest = List{};
    for (int level = 0; level < 3; ++level) deepest = List{deepest};
    EXPECT_NO_THROW(to_exact_json(deepest, 3));
    EXPECT_THROW(to_exact_json(deepest, 2), ExactJSONError);
    const ordered_json j = ordered_json::parse("[[[[]]]]");
    EXPECT_EQ(from_exact_json(j, 3), deepest);
    EXPECT_THROW(from_exact_json(j, 2), ExactJSONError);
}

TEST(ExactValueJSON, RefusesMalformedEscapesWithTheReason)
{
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {R"({"~what":1})", "unknown escape \"~what\""},
        {R"({"~bytes":1})", "~bytes holds number, not text"},
        {R"({"~bytes":"abc"})", "odd number of hexadecimal digits"},
        {R"({"~int":"007"})", "\"007\" is not a whole number"},
        {R"({"~float":"huge"})", "unknown fraction \"huge\""},
        {R"({"~map":{}})", "~map holds no list of pairs"},
        {R"({"~map":[[1]]})", "~map holds something other than a pair"},
        {R"({"~map":[[{"a":1},2]]})", "a map key is a map"},
    };
    for (const auto& c : cases) {
        try {
            from_exact_json(ordered_json::parse(c.text), DEPTH);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ExactJSONError& e) {
            EXPECT_EQ(std::string(e.what()).find(c.reason), 0u) << e.what();
        }
    }
}

// The web server writes its answers with append_json instead of dumping
// the tree of to_json: the bytes must be the same for every kind of value.
TEST(PlainValueJSON, WriterGivesTheBytesOfTheDumpedTree)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += "\x7f/";
    const struct {
        std::string name;
        Value value;
    } cases[] = {
        {"none", Value()},
        {"true", Value(true)},
        {"false", Value(false)},
        {"zero", Value(0)},
        {"negative", Value(-42)},
        {"smallest int", Value(std::numeric_limits<std::int64_t>::min())},
        {"largest int", Value(std::numeric_limits<std::int64_t>::max())},
        {"largest unsigned", Value(18446744073709551615ULL)},
        {"big positive", Value(BigInt{"99999999999999999999"})},
        {"big negative", Value(BigInt{"-99999999999999999999"})},
        {"zero fraction", Value(0.0)},
        {"negative zero", Value(-0.0)},
        {"whole fraction", Value(2.0)},
        {"negative fraction", Value(-1.5)},
        {"tenth", Value(0.1)},
        {"third", Value(1.0 / 3)},
        {"large whole fraction", Value(1e15)},
        {"beyond whole digits", Value(1e17)},
        {"huge", Value(1e100)},
        {"tiny", Value(1e-7)},
        {"small", Value(0.0001)},
        {"denormal", Value(5e-324)},
        {"largest double", Value(std::numeric_limits<double>::max())},
        {"nan", Value(std::numeric_limits<double>::quiet_NaN())},
        {"infinity", Value(inf)},
        {"negative infinity", Value(-inf)},
        {"empty text", Value("")},
        {"quote and backslash", Value("say \"hi\" \\ bye")},
        {"controls", Value(controls)},
        {"nul inside", Value(std::string("a\0b", 3))},
        {"utf-8", Value("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
        {"lone high byte", Value("a\xff"
                                 "b")},
        {"truncated at end", Value("a\xc3")},
        {"truncated in middle", Value("\xe2\x82x")},
        {"overlong", Value("\xc0\xaf\xe0\x80\xaf")},
        {"surrogate", Value("\xed\xa0\x80")},
        {"beyond unicode", Value("\xf4\x90\x80\x80")},
        {"continuation alone", Value("\x80\x80")},
        {"empty list", Value(List{})},
        {"mixed list", Value(List{1, "two", 3.5, Value(), List{true, List{}}})},
        {"empty map", Value(Map{})},
        {"keys sorted by bytes", Value(Map{{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"Z", 4}, {"", 5}})},
        {"escaped keys", Value(Map{{"tab\there", 1}, {"q\"", 2}})},
        {"invalid key", Value(Map{{"\xff", 1}, {"a", 2}})},
        {"keys that are not text", Value(Map{{7, "seven"}, {true, "yes"}, {1.5, "half"}, {Value(), "none"}})},
        {"keys naming the same", Value(Map{{"1", "first"}, {1, "second"}, {"x", 0}})},
        {"nested", Value(Map{{"rows", List{Map{{"name", "a\nb"}, {"ratio", 0.25}}, Map{}}}, {"id", 3}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string written = "prefix";
        append_json(written, c.value);
        EXPECT_EQ(written, "prefix" + to_json(c.value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

}  // namespace
}  // namespace ostrel
