/*
 * Checks the exact JSON form of a Value. Whatever plain JSON would lose is written as a one-key
 * object ("~bytes", "~int", "~float" or "~map") holding text or pairs. from_exact_json must
 * rebuild the same value and the same kind. Both directions throw ExactJSONError once nesting
 * passes the given depth. Malformed escapes must be refused with a message that begins with the
 * reason.
 */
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

// Deep enough for every case except the one that tests depth itself.
constexpr int DEPTH = 32;

// What plain JSON loses comes back from the exact form with its kind: the
// text is what a hand-edited file holds, so it is pinned too.
TEST(ExactValueJSON, KeepsWhatPlainJsonLoses)
{
    // A map whose only key is an escape name is written as "~map" so that it is not read back as
    // that escape. An object holding two "~" keys stays plain. 2.0 keeps its ".0" so that it reads
    // back as a float.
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
        // Equality alone could pass here, since Value compares numbers across kinds (1 equals
        // 1.0), so the kind is checked separately.
        EXPECT_EQ(back.kind(), c.value.kind());
    }
    // Only reading is checked for NaN: "nan" must come back as a float NaN.
    const Value nan = from_exact_json(ordered_json::parse(R"({"~float":"nan"})"), DEPTH);
    EXPECT_TRUE(nan.is_float() && std::isnan(nan.as_float()));
}

// Levels below the value count; the limit itself is still written and read.
TEST(ExactValueJSON, RefusesNestingBeyondTheLimit)
{
    Value deepest = List{};
    // Builds four nested lists, [[[[]]]]: three levels below the outer one, so a limit of 3 passes
    // and a limit of 2 throws.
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
            // A position of 0 means the message starts with the reason; more detail may follow it.
            EXPECT_EQ(std::string(e.what()).find(c.reason), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace ostrel
