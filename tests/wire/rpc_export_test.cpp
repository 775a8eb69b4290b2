/*
 * Checks that bind_arguments matches positional and keyword arguments to a parameter list the way
 * a call would. It fills in defaults, and it hands leftover arguments to the catch-all parameters.
 * Calls that do not fit must throw ArgumentBindingError with an exact message.
 * bind_request_arguments must first check that the wire items are a list and a map, and throw
 * TypeError otherwise.
 */
#include "ostrel/wire/rpc_export.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(BindArguments, BindsLikeACall)
{
    // Only "torrent_id" has no default, so a call with just {"abc"} binds to "abc", Map{}, false.
    const std::vector<Param> params{{"torrent_id"}, {"options", Value(Map{})}, {"force", Value(false)}};
    struct Case {
        List args;
        Map kwargs;
        List bound;
    };
    const Case cases[] = {
        {{"abc"}, {}, {"abc", Map{}, false}},
        {{"abc", Map{{"x", 1}}}, {}, {"abc", Map{{"x", 1}}, false}},
        {{"abc"}, {{"force", true}}, {"abc", Map{}, true}},
        {{}, {{"torrent_id", "k"}, {"force", true}}, {"k", Map{}, true}},
    };
    // The bound list follows parameter order whether each value came from a position, a keyword or
    // a default.
    for (const auto& c : cases) EXPECT_EQ(bind_arguments("m", params, c.args, c.kwargs), c.bound);
}

TEST(BindArguments, CatchAllParametersTakeWhatIsLeft)
{
    const std::vector<Param> params{{"a", Value(0)}, {VAR_POSITIONAL}, {VAR_KEYWORD}};
    EXPECT_EQ(bind_arguments("m", params, {}, {}), (List{0, List{}, Map{}}));
    // 1 fills "a", while 2 and 3 have no named parameter left and gather into the VAR_POSITIONAL
    // list.
    EXPECT_EQ(bind_arguments("m", params, {1, 2, 3}, {{"x", true}}), (List{1, List{2, 3}, Map{{"x", true}}}));
    // "a" is taken by name, and only the unknown "y" goes into the VAR_KEYWORD map.
    EXPECT_EQ(bind_arguments("m", params, {}, {{"a", 5}, {"y", 1}}), (List{5, List{}, Map{{"y", 1}}}));
    // Without "**kwargs" unknown keywords are still refused.
    EXPECT_THROW(bind_arguments("m", {{"a"}, {VAR_POSITIONAL}}, {1}, {{"y", 1}}), ArgumentBindingError);
}

TEST(BindArguments, RefusesCallsThatDoNotFit)
{
    const std::vector<Param> params{{"a"}, {"b", Value(1)}};
    struct Case {
        List args;
        Map kwargs;
        std::string message;
    };
    // One failure of each kind: too many positionals, an unknown keyword, a position and a keyword
    // for the same parameter, and a required parameter left unfilled.
    const Case cases[] = {
        {{1, 2, 3}, {}, "m() takes 2 positional arguments but 3 were given"},
        {{1}, {{"c", 1}}, "m() got an unexpected keyword argument 'c'"},
        {{1}, {{"a", 1}}, "m() got multiple values for argument 'a'"},
        {{}, {{"b", 1}}, "m() missing required argument: 'a'"},
    };
    for (const auto& c : cases) {
        try {
            bind_arguments("m", params, c.args, c.kwargs);
            // Reaching this line means the call was bound when it should have been refused.
            ADD_FAILURE() << c.message;
        } catch (const ArgumentBindingError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// A request's argument items come off the wire as any value: only a list
// and a map get as far as binding.
TEST(BindArguments, RequestItemsMustBeAListAndAMap)
{
    const std::vector<Param> params{{"a"}};
    EXPECT_EQ(bind_request_arguments("m", params, Value(List{1}), Value(Map{})), (List{1}));
    struct Case {
        Value args;
        Value kwargs;
        std::string message;
    };
    // The message shows the offending value's repr, so an empty Value prints as None.
    const Case cases[] = {
        {Value(Map{}), Value(Map{}), "positional arguments must be a list, not {}"},
        {Value(), Value(Map{}), "positional arguments must be a list, not None"},
        {Value(List{1}), Value(List{}), "keyword arguments must be a map, not []"},
        {Value(List{1}), Value("a=1"), "keyword arguments must be a map, not 'a=1'"},
    };
    for (const auto& c : cases) {
        try {
            bind_request_arguments("m", params, c.args, c.kwargs);
            ADD_FAILURE() << c.message;
        } catch (const TypeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace ostrel
