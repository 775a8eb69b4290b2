#include "ostrel/ui/web/api/ordered_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::web {
namespace {

std::string digest_of(const std::vector<std::string>& ids)
{
    IdsDigest digest;
    for (const auto& id : ids) digest.add(id);
    return digest.hex();
}

// The digest stands for the page's torrents: any difference of the ids, of
// their order or of where one id ends and the next begins changes it.
TEST(IdsDigestTest, EveryDifferenceOfTheIdsChangesTheDigest)
{
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    std::string b_last_changed = b;
    b_last_changed.back() = 'c';
    std::string a_first_changed = a;
    a_first_changed.front() = 'b';
    const struct {
        const char* label;
        std::vector<std::string> one;
        std::vector<std::string> other;
    } cases[] = {
        {"one id more", {a, b}, {a}},
        {"none against one empty id", {}, {""}},
        {"the last character of one id", {a, b}, {a, b_last_changed}},
        {"the first character of one id", {a, b}, {a_first_changed, b}},
        {"the order", {a, b}, {b, a}},
        {"where an id ends", {"ab", "c"}, {"a", "bc"}},
        {"two ids swapped for two others", {a, b}, {b_last_changed, a_first_changed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_NE(digest_of(c.one), digest_of(c.other));
    }
    EXPECT_EQ(digest_of({a, b}), digest_of({a, b}));
    EXPECT_EQ(digest_of({a, b}).size(), 16u);
    EXPECT_EQ(digest_of({a, b}).find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::web
