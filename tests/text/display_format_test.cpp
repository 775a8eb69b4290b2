#include "ostrel/text/display_format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

constexpr double KIB = 1024.0;
constexpr double MIB = KIB * 1024;
constexpr double GIB = MIB * 1024;
constexpr double TIB = GIB * 1024;

struct SizeCase {
    double value;
    int precision;
    bool short_form;
    const char* expected;
};

TEST(DisplayFormat, Fsize)
{
    const SizeCase cases[] = {
        {0, 1, false, "0 B"},
        {1023, 1, false, "1023 B"},
        {1023.9, 1, false, "1023 B"},
        {512, 1, true, "512 B"},
        {1024, 1, false, "1.0 KiB"},
        {1536, 1, false, "1.5 KiB"},
        {MIB - 1, 1, false, "1024.0 KiB"},
        {MIB, 1, false, "1.0 MiB"},
        {1536, 1, true, "1.5 K"},
        {5 * GIB, 2, true, "5.00 G"},
        {5 * GIB, 2, false, "5.00 GiB"},
        {TIB, 1, false, "1.0 TiB"},
        {2048 * TIB, 0, true, "2048 T"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fsize(c.value, c.precision, c.short_form), c.expected) << c.value;
    }
}

TEST(DisplayFormat, Fspeed)
{
    const SizeCase cases[] = {
        {0, 1, false, "0.0 KiB/s"},          {500, 1, false, "0.5 KiB/s"}, {500, 1, true, "0.5 K/s"},
        {MIB - 1, 1, false, "1024.0 KiB/s"}, {MIB, 1, false, "1.0 MiB/s"}, {3 * MIB, 2, true, "3.00 M/s"},
        {GIB, 1, false, "1.0 GiB/s"},        {TIB, 1, false, "1.0 TiB/s"}, {TIB, 1, true, "1.0 T/s"},
        {1536, 0, false, "2 KiB/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fspeed(c.value, c.precision, c.short_form), c.expected) << c.value;
    }
}

TEST(DisplayFormat, Fpcnt)
{
    const struct {
        double ratio;
        int precision;
        const char* expected;
    } cases[] = {
        {1.0, 2, "100%"},
        {0.0, 2, "0%"},
        {0.5, 2, "50.00%"},
        {0.12345, 1, "12.3%"},
        // Rounds to 100 but is not 100: the decimals stay.
        {0.999999, 2, "100.00%"},
        {1.5, 2, "150.00%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fpcnt(c.ratio, c.precision), c.expected) << c.ratio;
    }
}

TEST(DisplayFormat, Fpeer)
{
    EXPECT_EQ(fpeer(5, 10), "5 (10)");
    EXPECT_EQ(fpeer(5, 0), "5 (0)");
    EXPECT_EQ(fpeer(5, -1), "5");
}

TEST(DisplayFormat, Ftime)
{
    constexpr double DAY = 86400;
    constexpr double WEEK = 7 * DAY;
    constexpr double YEAR = 52 * WEEK;
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {-5, ""},
        {0, ""},
        {0.9, ""},
        {1, "1s"},
        {59, "59s"},
        {59.9, "59s"},
        {60, "1m 0s"},
        {61.7, "1m 1s"},
        {3599, "59m 59s"},
        {3600, "1h 0m"},
        {3661, "1h 1m"},
        {DAY, "1d 0h"},
        {DAY + 3661, "1d 1h"},
        {WEEK, "1w 0d"},
        {WEEK + DAY + 3661, "1w 1d"},
        {YEAR - 1, "51w 6d"},
        {YEAR, "1y 0w"},
        {2 * YEAR + 3 * WEEK + DAY, "2y 3w"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ftime(c.seconds), c.expected) << c.seconds;
    }
}

// The expected texts come from strftime on the same local time, so the
// checks hold in any time zone and locale.
std::string local_strftime(std::time_t when, const char* layout)
{
    std::tm local{};
    localtime_r(&when, &local);
    std::array<char, 256> out{};
    return std::string(out.data(), std::strftime(out.data(), out.size(), layout, &local));
}

// A zone away from UTC shows whether local time is used; restored after.
class DisplayFormatFdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("TZ", "XST-5:30");
        tzset();
    }
    void TearDown() override
    {
        env_.restore();
        tzset();
    }

private:
    test::ScopedEnv env_;
};

TEST_F(DisplayFormatFdate, LocalDateAndTime)
{
    EXPECT_TRUE(fdate(0).ends_with(" 05:30")) << fdate(0);
    const std::time_t when = 1700000123;
    EXPECT_EQ(fdate(static_cast<double>(when)), local_strftime(when, "%x %H:%M"));
    EXPECT_EQ(fdate(static_cast<double>(when), false, true), local_strftime(when, "%x %X"));
    EXPECT_EQ(fdate(static_cast<double>(when), true), local_strftime(when, "%x"));
    EXPECT_EQ(fdate(static_cast<double>(when) + 0.75), local_strftime(when, "%x %H:%M"));
    EXPECT_EQ(fdate(0), local_strftime(0, "%x %H:%M"));
    EXPECT_EQ(fdate(-1), "");
    EXPECT_EQ(fdate(-1, true), "");
}

}  // namespace
}  // namespace ostrel
