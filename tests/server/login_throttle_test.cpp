#include "ostrel/server/login_throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace ostrel {
namespace {

const LoginThrottleSettings SETTINGS{Duration(0.5), Duration(10), 3, Duration(600)};

TimePoint at(double seconds)
{
    return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(Duration(seconds));
}

TEST(LoginThrottle, EachFailureInARowDoublesTheWaitUpToTheCeiling)
{
    LoginThrottle throttle(SETTINGS);
    const double waits[] = {0.5, 1, 2, 4, 8, 10, 10};
    double now = 0;
    std::size_t failures = 0;
    for (const double wait : waits) {
        SCOPED_TRACE(wait);
        EXPECT_EQ(throttle.delay_after(++failures).count(), wait);
        // Guessing one by one: each guess once the one before is answered.
        EXPECT_EQ(throttle.record_failure("alice", at(now)), at(now + wait));
        now += wait;
    }
    EXPECT_EQ(throttle.delay_after(0).count(), 0);
    EXPECT_EQ(throttle.delay_after(1000).count(), 10);
    // Other keys have counts of their own.
    EXPECT_EQ(throttle.record_failure("bob", at(now)), at(now + 0.5));
}

TEST(LoginThrottle, FailuresOfOneKeyAtOnceAreAnsweredInTurn)
{
    LoginThrottle throttle(SETTINGS);
    // Five guesses at the same moment get the answers five guesses one
    // after another would have got.
    const double answers[] = {0.5, 1.5, 3.5, 7.5, 15.5};
    for (const double answer : answers) EXPECT_EQ(throttle.record_failure("alice", at(0)), at(answer)) << answer;
    // Another key is not held back by them.
    EXPECT_EQ(throttle.record_failure("bob", at(0)), at(0.5));
    // A failure long after the last answer waits only its own delay.
    EXPECT_EQ(throttle.record_failure("alice", at(100)), at(110));
}

TEST(LoginThrottle, KeysAreForgottenAfterAQuietWhile)
{
    LoginThrottle throttle(SETTINGS);
    throttle.record_failure("alice", at(0));
    throttle.record_failure("alice", at(1));
    // Still remembered just before the quiet time is over.
    EXPECT_EQ(throttle.record_failure("alice", at(600)), at(602));
    EXPECT_EQ(throttle.size(), 1u);
    EXPECT_EQ(throttle.record_failure("alice", at(1202)), at(1202.5));

    // Not while an answer still waits, however old the failure.
    LoginThrottle flooded(SETTINGS);
    for (int i = 0; i < 70; ++i) flooded.record_failure("alice", at(0));
    const TimePoint last = flooded.record_failure("alice", at(0));
    EXPECT_GT(last, at(600));
    EXPECT_EQ(flooded.record_failure("alice", at(600)), last + std::chrono::seconds(10));
}

TEST(LoginThrottle, TheKeyThatFailedLongestAgoMakesRoom)
{
    LoginThrottle throttle(SETTINGS);
    for (const char* key : {"a", "b", "c"}) throttle.record_failure(key, at(0));
    // A new failure makes "a" the most recent one.
    throttle.record_failure("a", at(1));
    throttle.record_failure("d", at(2));
    EXPECT_EQ(throttle.size(), 3u);
    // "b" made room: it starts over; "a" and "c" go on.
    EXPECT_EQ(throttle.record_failure("a", at(2)), at(2 + 2));
    EXPECT_EQ(throttle.record_failure("c", at(2)), at(2 + 1));
    EXPECT_EQ(throttle.record_failure("b", at(2)), at(2 + 0.5));
}

TEST(AddressGroup, CountsIPv6ByItsSlash64)
{
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& [host, group] : cases) EXPECT_EQ(address_group(host), group) << host;
}

TEST(MostCrowded, TheGroupHoldingTheMostThenTheOneWithTheOldest)
{
    std::map<std::string, std::set<std::int64_t>> groups{{"a", {5, 6}}, {"b", {3, 7, 9}}, {"c", {1, 8, 10}}};
    EXPECT_EQ(most_crowded(groups)->first, "c");
    groups["b"].insert(11);
    EXPECT_EQ(most_crowded(groups)->first, "b");
    std::unordered_map<std::string, std::set<std::int64_t>> none;
    EXPECT_EQ(most_crowded(none), none.end());
}

TEST(SparseLog, OneLineAnIntervalTellingHowManyCame)
{
    SparseLog log(Duration(60));
    EXPECT_EQ(log.count(at(0)), 1u);
    EXPECT_EQ(log.count(at(1)), 0u);
    EXPECT_EQ(log.count(at(59)), 0u);
    EXPECT_EQ(log.count(at(60)), 3u);
    EXPECT_EQ(log.count(at(200)), 1u);
}

}  // namespace
}  // namespace ostrel
