#include "ostrel/text/version_split.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {
namespace {

TEST(VersionSplit, Fields)
{
    const struct {
        const char* text;
        std::vector<std::uint64_t> version;
        std::optional<std::string> suffix;
        std::optional<std::uint64_t> dev;
    } cases[] = {
        {"1.2.0", {1, 2, 0}, std::nullopt, std::nullopt},
        {"1.2.0rc1", {1, 2, 0}, "rc1", std::nullopt},
        {"2.0b3.1", {2, 0}, "b3.1", std::nullopt},
        {"1.2.0rc1.dev3", {1, 2, 0}, "rc1", 3},
        {"2.0.0.post1.dev2", {2, 0, 0}, std::nullopt, 2},
        {"2.0.0.post1", {2, 0, 0}, std::nullopt, std::nullopt},
        // Not the standard layout: split at "-" and "_", lower-cased.
        {"1.3.0-dev", {1, 3, 0}, std::nullopt, 0},
        {"1.3.0-devx", {1, 3, 0}, std::nullopt, 0},
        {"1.3.0-dev12", {1, 3, 0}, std::nullopt, 12},
        {"1.3.0_RC2-dev7", {1, 3, 0}, "rc2", 7},
        {"1.0-beta2", {1, 0}, "beta2", std::nullopt},
        {"1.0-final", {1, 0}, std::nullopt, std::nullopt},
        {"1.x.3", {1, 3}, std::nullopt, std::nullopt},
        {"1", {1}, std::nullopt, std::nullopt},
        {"dev5", {}, std::nullopt, std::nullopt},
        {"99999999999999999999999.1", {std::numeric_limits<std::uint64_t>::max(), 1}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const VersionSplit v(c.text);
        EXPECT_EQ(v.version, c.version) << c.text;
        EXPECT_EQ(v.suffix, c.suffix) << c.text;
        EXPECT_EQ(v.dev, c.dev) << c.text;
    }
}

TEST(VersionSplit, Ordering)
{
    // Each pair in ascending order.
    const struct {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"1.1.14.0", "1.2.0.0"},
        {"1.9", "1.10"},
        {"1.2", "1.2.0"},
        {"2.0.0.dev5", "2.0.0"},
        {"2.0.0.dev5", "2.0.0.dev10"},
        {"1.2.0rc1", "1.2.0"},
        {"1.2.0rc1.dev3", "1.2.0rc1"},
        {"1.0a1", "1.0b1"},
        {"1.0b1", "1.0c1"},
        {"1.0c1", "1.0rc1"},
        {"1.0b2", "1.0b10"},
        {"1.0rc9", "1.0rc10"},
        {"1.0rc1", "1.0rc1.1"},
        {"1.0-beta2", "1.0-beta10"},
        {"1.3.0-dev", "1.3.0"},
        {"1.3.0-rc1", "1.3.0"},
        {"1.3.0", "1.3.1-dev"},
    };
    for (const auto& c : cases) {
        const VersionSplit a(c.lower);
        const VersionSplit b(c.higher);
        EXPECT_TRUE(a < b) << c.lower << " < " << c.higher;
        EXPECT_FALSE(b < a) << c.higher << " < " << c.lower;
        EXPECT_TRUE(b > a) << c.higher << " > " << c.lower;
        EXPECT_NE(a, b) << c.lower << " != " << c.higher;
    }
}

TEST(VersionSplit, Equality)
{
    const struct {
        const char* a;
        const char* b;
    } cases[] = {
        {"1.2.0.0", "1.2.0.0"}, {"2.0.0.post1", "2.0.0"},     {"1.0rc1", "1.0-rc1"},
        {"1.0_RC1", "1.0-rc1"}, {"2.0.0.dev5", "2.0.0-dev5"},
    };
    for (const auto& c : cases) {
        const VersionSplit a(c.a);
        const VersionSplit b(c.b);
        EXPECT_EQ(a, b) << c.a << " == " << c.b;
        EXPECT_FALSE(a < b) << c.a << " < " << c.b;
        EXPECT_FALSE(b < a) << c.b << " < " << c.a;
        EXPECT_TRUE(a <= b && a >= b);
    }
}

TEST(VersionSplit, DifferentSuffixesWithTheSameNumbersDoNotTie)
{
    EXPECT_NE(VersionSplit("1.0-b2x"), VersionSplit("1.0-b2"));
    EXPECT_NE(VersionSplit("1.0-rc1"), VersionSplit("1.0-rc01"));
}

}  // namespace
}  // namespace ostrel
