#include "ostrel/log/throttled_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrel::log {
namespace {

class ThrottledLogTest : public ::testing::Test {
protected:
    // One place in the code, as a request handler logs a refusal.
    void refuse(int request) { throttled.warning("Refused request {}", request); }
    void other_place() { throttled.warning("Other refusal"); }

    std::size_t lines(const std::string& text) const { return logs.count(WARNING, text); }

    test::VirtualLoop vl;
    const test::LogCapture logs{INFO};
    ThrottledLogger throttled{get_logger("ostrel.test.throttled"), Duration(60)};
};

TEST_F(ThrottledLogTest, AFloodFromOnePlaceWritesABurstThenOneSummaryPerInterval)
{
    for (int i = 0; i < 1000; ++i) refuse(i);
    other_place();
    EXPECT_EQ(lines("Refused request"), ThrottledLogger::BURST);
    EXPECT_EQ(lines("Refused request 9"), 1u);
    EXPECT_EQ(lines("Refused request 10"), 0u);
    // Each place has its own count.
    EXPECT_EQ(lines("Other refusal"), 1u);
    EXPECT_EQ(lines("more messages"), 0u);

    vl.loop.advance(Duration(59.9));
    EXPECT_EQ(lines("more messages"), 0u);
    vl.loop.advance(Duration(0.1));
    EXPECT_EQ(lines("990 more messages from here were left out in the last 60 seconds"), 1u);
    const auto all = logs.lines();
    const auto summary = std::ranges::find_if(
        all, [](const auto& line) { return line.message.find("more messages") != std::string::npos; });
    ASSERT_NE(summary, all.end());
    EXPECT_EQ(summary->logger, "ostrel.test.throttled");

    // The next interval starts with the next line.
    refuse(2000);
    EXPECT_EQ(lines("Refused request 2000"), 1u);
    vl.loop.advance(Duration(120));
    EXPECT_EQ(lines("more messages"), 1u);
}

TEST_F(ThrottledLogTest, LinesBelowTheLoggersLevelAreNeitherWrittenNorCounted)
{
    for (int i = 0; i < 100; ++i) throttled.debug("Detail {}", i);
    vl.loop.advance(Duration(60));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ThrottledLogTest, ANewLoopStartsAfresh)
{
    for (int i = 0; i < 100; ++i) refuse(i);
    ASSERT_EQ(lines("Refused request"), ThrottledLogger::BURST);
    {
        // A loop made later (as each test makes its own) counts on its own
        // clock, from nothing.
        test::VirtualLoop later;
        refuse(500);
        EXPECT_EQ(lines("Refused request 500"), 1u);
    }
}

}  // namespace
}  // namespace ostrel::log
