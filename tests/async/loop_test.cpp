/*
 * Tests the event loop: calls for the next turn, delayed calls, cancelling and moving timers,
 * LoopingCall grids and failures, worker-thread deferral, shutdown triggers, the turn hook and
 * which loop is current. LoopTest uses a VirtualLoop whose advance moves a virtual clock and runs
 * what comes due, so the timing checks are exact. The LoopRealTime tests run a plain Loop on the
 * real clock with short delays. Callbacks made by note append a label to trace, so tests compare
 * the order things ran.
 */
#include "ostrel/async/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

struct LoopTest : ::testing::Test {
    test::VirtualLoop vl;
    Loop& loop = vl.loop;
    std::vector<std::string> trace;
    auto note(std::string s)
    {
        // The label is captured by value, so it outlives the argument.
        return [this, s] { trace.push_back(s); };
    }
};

TEST_F(LoopTest, CallSoonRunsOnTheNextTurnInOrder)
{
    // The calls are queued, not run. Run_ready runs them in order and also runs d, which b queues
    // while running, before it returns.
    loop.call_soon(note("a"));
    loop.call_soon([this] {
        trace.push_back("b");
        loop.call_soon(note("d"));
    });
    loop.call_soon(note("c"));
    EXPECT_TRUE(trace.empty());
    loop.run_ready();
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(LoopTest, AFailingCallIsLoggedAndTheLoopGoesOn)
{
    test::LogCapture capture;
    // Exceptions from a ready call and from a timer are each logged once as errors, and the later
    // call still runs.
    loop.call_soon([] { throw std::runtime_error("call broke"); });
    loop.call_later(Duration(1), [] { throw std::runtime_error("timer broke"); });
    loop.call_soon(note("after"));
    loop.advance(Duration(2));
    EXPECT_EQ(trace, (std::vector<std::string>{"after"}));
    EXPECT_EQ(capture.count(log::ERROR, "call broke"), 1u);
    EXPECT_EQ(capture.count(log::ERROR, "timer broke"), 1u);
}

TEST_F(LoopTest, DelayedCallsRunInDeadlineOrderInVirtualTime)
{
    loop.call_later(Duration(2), note("2s"));
    loop.call_later(Duration(0.5), note("0.5s"));
    auto cancelled = loop.call_later(Duration(1), note("cancelled"));
    loop.call_later(Duration(1), note("1s"));
    cancelled.cancel();
    EXPECT_FALSE(cancelled.active());
    // Nothing is due by 0.4 s. By 1.4 s the 0.5 s and 1 s calls have run and the cancelled one has
    // not; the 2 s call is then 0.6 s away.
    loop.advance(Duration(0.4));
    EXPECT_TRUE(trace.empty());
    loop.advance(Duration(1.0));
    EXPECT_EQ(trace, (std::vector<std::string>{"0.5s", "1s"}));
    ASSERT_TRUE(loop.time_to_next_timer().has_value());
    EXPECT_NEAR(loop.time_to_next_timer()->count(), 0.6, 1e-9);
    loop.advance(Duration(10));
    EXPECT_EQ(trace.back(), "2s");
    EXPECT_FALSE(loop.time_to_next_timer().has_value());
}

TEST_F(LoopTest, ResetMovesADelayedCall)
{
    auto call = loop.call_later(Duration(5), note("fired"));
    loop.advance(Duration(4));
    // Reset counts from now: set at t = 4 for 5 s, the call moves from 5 to 9, so it is silent at
    // 8 and fires at 9.
    call.reset(Duration(5));
    loop.advance(Duration(4));
    EXPECT_TRUE(trace.empty());
    loop.advance(Duration(1));
    EXPECT_EQ(trace.size(), 1u);
    EXPECT_FALSE(call.active());
    // Once fired the call is inactive, and resetting it throws.
    EXPECT_THROW(call.reset(Duration(1)), std::logic_error);
}

// A server arms a time-out per request and cancels or moves it when the
// answer goes: the loop must not keep a slot for every such call until its
// time would have come.
TEST_F(LoopTest, CancelledAndMovedCallsDoNotPileUpInTheTimerQueue)
{
    auto kept = loop.call_later(Duration(50), note("kept"));
    auto moved = loop.call_later(Duration(120), note("moved"));
    // There are 100,000 cancelled calls and as many moves, yet the slot count stays bounded. When
    // both live timers have fired, no slots remain.
    for (int i = 0; i < 100'000; ++i) {
        loop.call_later(Duration(120), note("cancelled")).cancel();
        moved.reset(Duration(120));
    }
    EXPECT_LE(loop.timer_slots(), 2048u);
    loop.advance(Duration(60));
    EXPECT_EQ(trace, (std::vector<std::string>{"kept"}));
    loop.advance(Duration(60));
    EXPECT_EQ(trace, (std::vector<std::string>{"kept", "moved"}));
    EXPECT_EQ(loop.timer_slots(), 0u);
}

TEST_F(LoopTest, TimersScheduledByTimersDuringAdvanceRunAtTheirOwnTime)
{
    std::vector<double> at;
    const auto start = loop.now();
    std::function<void()> tick = [&] {
        at.push_back(std::chrono::duration<double>(loop.now() - start).count());
        // A timer queued by a running timer during one advance fires at its own time within that
        // same advance, giving 1, 2, 3 instead of all at once.
        if (at.size() < 3) loop.call_later(Duration(1), tick);
    };
    loop.call_later(Duration(1), tick);
    loop.advance(Duration(10));
    EXPECT_EQ(at, (std::vector<double>{1, 2, 3}));
}

TEST_F(LoopTest, ALoopingCallKeepsItsGridAndWaitsForPendingResults)
{
    Pending<void> slow;
    int calls = 0;
    LoopingCall lc(loop, [&]() -> Pending<void> {
        ++calls;
        // The second call returns a result that stays open until the test resolves it, and no
        // further call is made meanwhile.
        if (calls == 2) return slow;
        return make_ready();
    });
    lc.start(Duration(1));
    EXPECT_EQ(calls, 1);  // first call at once
    loop.advance(Duration(1));
    EXPECT_EQ(calls, 2);
    loop.advance(Duration(5));
    // Resolved at t = 6, the next call is not made at once but waits for the next whole-second
    // slot counted from the start.
    EXPECT_EQ(calls, 2);  // waits for the slow call
    slow.resolve();
    loop.advance(Duration(0.5));  // next slot on the grid: t = 7
    EXPECT_EQ(calls, 2);
    loop.advance(Duration(0.5));
    EXPECT_EQ(calls, 3);
}

// Timers started at different moments: on their own grids each comes due
// apart from the others, on the shared grid those of one interval (or a
// multiple of it) come due at the same moments. The virtual clock starts on
// a whole hour, a multiple of every interval here.
TEST_F(LoopTest, LoopingCallsOnTheSharedGridComeDueTogether)
{
    // One timer per case: when it starts, its interval, its grid and the times it is expected to
    // be called up to t = 7.
    struct Case {
        const char* name;
        double started_at;
        double interval;
        LoopingCall::Grid grid;
        std::vector<double> calls;
    };
    const std::vector<Case> cases = {
        {"from its start", 0.7, 2, LoopingCall::Grid::FROM_START, {0.7, 2.7, 4.7, 6.7}},
        {"shared, started early", 0.7, 2, LoopingCall::Grid::SHARED, {0.7, 2, 4, 6}},
        {"shared, started later", 1.3, 2, LoopingCall::Grid::SHARED, {1.3, 2, 4, 6}},
        {"shared, twice the interval", 0.2, 4, LoopingCall::Grid::SHARED, {0.2, 4}},
        {"shared, another interval", 0.2, 3, LoopingCall::Grid::SHARED, {0.2, 3, 6}},
    };
    const TimePoint epoch = loop.now();
    std::vector<std::vector<double>> calls(cases.size());
    std::vector<std::unique_ptr<LoopingCall>> timers;
    for (std::size_t i = 0; i < cases.size(); ++i)
        timers.push_back(std::make_unique<LoopingCall>(loop, [&, i]() -> Pending<void> {
            calls[i].push_back(std::round(Duration(loop.now() - epoch).count() * 10) / 10);
            return make_ready();
        }));
    std::vector<std::size_t> order(cases.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Timers are started in order of start time so the clock only moves forward.
    std::ranges::sort(order, {}, [&](std::size_t i) { return cases[i].started_at; });
    for (const std::size_t i : order) {
        // Advances by the gap between this case's start time and the time already elapsed.
        loop.advance(Duration(cases[i].started_at) - Duration(loop.now() - epoch));
        // The second argument asks for a call at once, which is why each list begins with its
        // start time.
        timers[i]->start(Duration(cases[i].interval), true, cases[i].grid);
    }
    // Runs to t = 7. A 4 s timer started at 0.2 gets only 0.2 and 4, while a 3 s timer gets 0.2, 3
    // and 6.
    loop.advance(Duration(7) - Duration(loop.now() - epoch));
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(calls[i], cases[i].calls) << cases[i].name;
}

TEST_F(LoopTest, ALoopingCallStopsOnFailureAndReportsIt)
{
    int calls = 0;
    LoopingCall lc(loop, [&]() -> Pending<void> {
        // The third call throws, which ends the timer and fails the result of start with that
        // message, so calls stays 3 after 10 s.
        if (++calls == 3) throw std::runtime_error("update broke");
        return make_ready();
    });
    std::string failure;
    lc.start(Duration(1)).add_callbacks([] {}, [&](const Failure& f) { failure = f.message(); });
    loop.advance(Duration(10));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(failure, "update broke");
    EXPECT_FALSE(lc.running());
}

TEST_F(LoopTest, StoppingALoopingCallFiresItsResult)
{
    int calls = 0;
    LoopingCall lc(loop, [&]() -> Pending<void> {
        ++calls;
        return make_ready();
    });
    bool stopped = false;
    // Passing false skips the call at once, so the first call comes at t = 2.
    lc.start(Duration(2), false).add_callbacks([&] { stopped = true; }, [](const Failure&) {});
    EXPECT_EQ(calls, 0);
    loop.advance(Duration(2));
    EXPECT_EQ(calls, 1);
    lc.stop();
    // Stop completes the result of start successfully and at once, and the next 10 s bring no more
    // calls.
    EXPECT_TRUE(stopped);
    loop.advance(Duration(10));
    EXPECT_EQ(calls, 1);
}

TEST_F(LoopTest, WorkerResultsComeBackOnTheLoopThread)
{
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id worker_thread, callback_thread;
    int got = 0;
    // The function runs on a worker thread, but its value or failure is delivered on the loop
    // thread.
    loop.defer_to_thread([&] {
            worker_thread = std::this_thread::get_id();
            return 6 * 7;
        })
        .add_callbacks(
            [&](int v) {
                callback_thread = std::this_thread::get_id();
                got = v;
            },
            [](const Failure&) {});
    std::string failure;
    loop.defer_to_thread([]() -> int { throw InvalidPathError("/nowhere is not a valid path"); })
        .add_callbacks([](int) {}, [&](const Failure& f) { failure = f.type_name() + ": " + f.message(); });
    ASSERT_TRUE(loop.run_until([&] { return got != 0 && !failure.empty(); }));
    EXPECT_EQ(got, 42);
    EXPECT_NE(worker_thread, loop_thread);
    EXPECT_EQ(callback_thread, loop_thread);
    EXPECT_EQ(failure, "InvalidPathError: /nowhere is not a valid path");
}

TEST(LoopRealTime, RunEndsAfterShutdownTriggersFinish)
{
    Loop loop;
    std::vector<std::string> trace;
    Pending<void> slow_trigger;
    // The first trigger returns a result that resolves 0.01 s later. Run does not end until it
    // has, even though the second trigger finishes at once.
    loop.add_shutdown_trigger([&] {
        trace.push_back("trigger 1");
        loop.call_later(Duration(0.01), [&] {
            trace.push_back("trigger 1 done");
            slow_trigger.resolve();
        });
        return slow_trigger;
    });
    loop.add_shutdown_trigger([&] {
        trace.push_back("trigger 2");
        return make_ready();
    });
    loop.call_later(Duration(0.01), [&] {
        trace.push_back("stop");
        loop.stop();
        loop.stop();  // a second request changes nothing
    });
    loop.run();
    // Stop starts the triggers in the order they were added. Run ends only after the slow
    // trigger's result has resolved.
    EXPECT_EQ(trace, (std::vector<std::string>{"stop", "trigger 1", "trigger 2", "trigger 1 done"}));
    EXPECT_FALSE(loop.running());
}

// A handler posted straight to the io_context (as socket callbacks are)
// that throws must not end run(): the shutdown triggers still run.
TEST(LoopRealTime, AThrowingIoHandlerIsLoggedAndShutdownStillRuns)
{
    test::LogCapture logs;
    Loop loop;
    bool triggered = false;
    loop.add_shutdown_trigger([&] {
        triggered = true;
        return make_ready();
    });
    // The handler goes straight to the io_context, bypassing call_soon. Its exception is logged
    // once and the run carries on to the stop posted after it.
    boost::asio::post(loop.io(), [] { throw std::runtime_error("socket handler failed"); });
    boost::asio::post(loop.io(), [&] { loop.stop(); });
    loop.run();
    EXPECT_TRUE(triggered);
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(logs.count(log::ERROR, "Unhandled error in the event loop: "), 1u);
}

TEST(LoopRealTime, TheTurnHookRunsAfterEachRunOfReadyHandlersNotAfterEachHandler)
{
    Loop loop;
    // Ten times the handler limit per run, so the hook must be called several times.
    constexpr std::size_t HANDLERS = 10 * Loop::TURN_HOOK_HANDLERS;
    std::size_t ran = 0;
    // How many handlers had run at each call of the hook.
    std::vector<std::size_t> hooked_at;
    loop.set_turn_hook([&] { hooked_at.push_back(ran); });
    for (std::size_t i = 0; i < HANDLERS; ++i)
        loop.call_soon([&] {
            // The last handler stops the loop, so run returns after exactly HANDLERS calls.
            if (++ran == HANDLERS) loop.stop();
        });
    loop.run();
    // Clears the hook before its captured locals go out of scope.
    loop.set_turn_hook({});
    ASSERT_EQ(ran, HANDLERS);
    ASSERT_FALSE(hooked_at.empty());
    // However long the handlers take, the hook is never kept waiting for
    // more than a run's worth of them.
    std::size_t before = 0;
    for (const std::size_t at : hooked_at) {
        EXPECT_LE(at - before, Loop::TURN_HOOK_HANDLERS);
        before = at;
    }
    EXPECT_LT(hooked_at.size(), HANDLERS / 2) << "the hook ran after nearly every handler";
}

TEST(LoopRealTime, DelayedCallsFireOnRealTime)
{
    Loop loop;
    std::vector<int> order;
    // Registered out of deadline order; they must still fire by deadline on the real clock.
    // run_until stops waiting after 5 s.
    loop.call_later(Duration(0.03), [&] { order.push_back(3); });
    loop.call_later(Duration(0.01), [&] { order.push_back(1); });
    loop.call_later(Duration(0.02), [&] { order.push_back(2); });
    ASSERT_TRUE(loop.run_until([&] { return order.size() == 3; }, Duration(5)));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(LoopCurrent, TheNewestLoopIsCurrentUntilItGoes)
{
    Loop outer;
    // The most recently constructed live loop is current, and the previous one becomes current
    // again when it is destroyed.
    EXPECT_EQ(&Loop::current(), &outer);
    {
        Loop inner;
        EXPECT_EQ(&Loop::current(), &inner);
    }
    EXPECT_EQ(&Loop::current(), &outer);
}

TEST(LoopCurrent, LoopsEndingOutOfOrderNeverLeaveADestroyedLoopCurrent)
{
    auto first = std::make_unique<Loop>();
    auto second = std::make_unique<Loop>();
    auto third = std::make_unique<Loop>();
    // Destroying the oldest loop leaves the newest current. Destroying the newest falls back to
    // the one still alive. With none left, current_or_null is null and current throws.
    first.reset();
    EXPECT_EQ(&Loop::current(), third.get());
    third.reset();
    EXPECT_EQ(&Loop::current(), second.get());
    second.reset();
    EXPECT_EQ(Loop::current_or_null(), nullptr);
    EXPECT_THROW(Loop::current(), std::logic_error);
}

}  // namespace
}  // namespace ostrel
