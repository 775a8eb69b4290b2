/*
 * Tests two helpers. proxy wraps a function so that each call is handed to a dispatcher, here the
 * loop's worker-thread deferral. warn_deprecated logs a warning naming the deprecated function at
 * its caller's location.
 */
#include "ostrel/async/decorators.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

TEST(Proxy, RoutesEveryCallThroughTheProxyFunction)
{
    test::VirtualLoop vl;
    const auto loop_thread = std::this_thread::get_id();
    auto on_worker = proxy([&](auto work) { return vl.loop.defer_to_thread(std::move(work)); },
                           [&](int a, std::string b) {
                               EXPECT_NE(std::this_thread::get_id(), loop_thread);
                               return b + std::to_string(a);
                           });
    std::string got;
    on_worker(7, std::string("x")).add_callbacks([&](const std::string& s) { got = s; }, [](const Failure&) {});
    // The result is delivered through the loop, so the loop is pumped until the callback has
    // stored it.
    ASSERT_TRUE(vl.loop.run_until([&] { return !got.empty(); }));
    EXPECT_EQ(got, "x7");
}

// The default argument is evaluated at each call site, so the warning carries the caller's line,
// which the test checks against __LINE__ + 1.
void old_function(std::source_location caller = std::source_location::current())
{
    warn_deprecated("old_function", caller);
}

TEST(Deprecated, WarnsOnEveryCallAtTheCallersLine)
{
    test::LogCapture capture;
    const unsigned line = __LINE__ + 1;
    old_function();
    old_function();
    EXPECT_EQ(capture.count(log::WARNING, "Call to deprecated function old_function."), 2u);
    EXPECT_EQ(capture.lines().front().line, line);
}

}  // namespace
}  // namespace ostrel
