/*
 * Tests LoginThrottle, which answers how long each address must wait after failed logins. The wait
 * doubles with each failure in a row up to a ceiling, each address keeps its own count, an address
 * quiet for long enough is forgotten, and when the table is full the address whose last failure is
 * oldest is dropped. record_failure both counts a failure and returns the new wait, while ready_at
 * only reads the time an address may try again and also drops quiet entries.
 */
#include "ostrel/core/login_throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ostrel::core {
namespace {

// First wait 0.5 s, ceiling 10 s, room for 3 addresses, forgotten after 600 s without a failure,
// as the tests below bear out.
const LoginThrottleSettings SETTINGS{Duration(0.5), Duration(10), 3, Duration(600)};

TimePoint at(double seconds)
{
    // Counts whole seconds from the zero TimePoint, so at(1.5) is 1.5 s after it.
    return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(Duration(seconds));
}

TEST(LoginThrottle, EachFailureInARowDoublesTheWaitUpToTheCeiling)
{
    LoginThrottle throttle(SETTINGS);
    // Doubling from 0.5 gives 0.5, 1, 2, 4, 8, and then 16 is cut to the 10 s ceiling. The exact
    // equality checks on doubles hold because every value here is exact in binary.
    const double waits[] = {0.5, 1, 2, 4, 8, 10, 10};
    double now = 0;
    std::size_t failures = 0;
    for (const double wait : waits) {
        SCOPED_TRACE(wait);
        EXPECT_EQ(throttle.delay_after(++failures).count(), wait);
        EXPECT_EQ(throttle.record_failure("10.0.0.1", at(now)).count(), wait);
        EXPECT_EQ(throttle.ready_at("10.0.0.1", at(now)), at(now + wait));
        // Each failure comes just as the previous wait ends, so the failures stay in a row.
        now += wait;
    }
    EXPECT_EQ(throttle.delay_after(0).count(), 0);
    EXPECT_EQ(throttle.delay_after(1000).count(), 10);
    // Other addresses have counts of their own.
    EXPECT_EQ(throttle.ready_at("10.0.0.2", at(now)), at(now));
    // A first failure of a fresh address gets the first wait, 0.5 s.
    EXPECT_EQ(throttle.record_failure("10.0.0.2", at(now)).count(), 0.5);
}

TEST(LoginThrottle, AddressesAreForgottenAfterAQuietWhile)
{
    LoginThrottle throttle(SETTINGS);
    throttle.record_failure("10.0.0.1", at(0));
    throttle.record_failure("10.0.0.1", at(1));
    // Still remembered just before the quiet time is over.
    EXPECT_EQ(throttle.record_failure("10.0.0.1", at(600)).count(), 2);
    EXPECT_EQ(throttle.size(), 1u);
    // 600 s after the last failure, at 600 s, the entry is gone. Here ready_at itself drops it, as
    // the size check on the next line shows.
    EXPECT_EQ(throttle.ready_at("10.0.0.1", at(1200)), at(1200));
    EXPECT_EQ(throttle.size(), 0u);
    EXPECT_EQ(throttle.record_failure("10.0.0.1", at(1200)).count(), 0.5);
}

TEST(LoginThrottle, TheAddressThatFailedLongestAgoMakesRoom)
{
    LoginThrottle throttle(SETTINGS);
    // All three addresses fail at 0 s, which fills the room of 3.
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) throttle.record_failure(address, at(0));
    // A new failure makes 10.0.0.1 the most recent one.
    throttle.record_failure("10.0.0.1", at(1));
    throttle.record_failure("10.0.0.4", at(2));
    EXPECT_EQ(throttle.size(), 3u);
    EXPECT_EQ(throttle.ready_at("10.0.0.2", at(2)), at(2));
    EXPECT_EQ(throttle.ready_at("10.0.0.1", at(2)), at(2));  // its second wait, 1 s from 1 s, is over
    EXPECT_EQ(throttle.record_failure("10.0.0.1", at(2)).count(), 2);
    EXPECT_EQ(throttle.record_failure("10.0.0.3", at(2)).count(), 1);
}

}  // namespace
}  // namespace ostrel::core
