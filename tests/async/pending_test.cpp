/*
 * Tests Pending, a one-shot result with value or failure, along with its combinators, coroutines
 * returning Pending, and CoroutineDeferred. A CoroutineDeferred body starts when awaited, when a
 * callback is added, or on the next loop turn, whichever comes first. Most tests resolve or reject
 * a Pending by hand and check at once what the listeners saw, since firing runs them
 * synchronously. Only the CoroutineDeferred tests need the virtual loop's ready queue. LogCapture
 * checks which unconsumed failures reach the error log.
 */
#include "ostrel/async/pending.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/coroutine_deferred.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

TEST(Pending, ChainPassesValuesAndTurnsThrowsIntoFailures)
{
    Pending<int> p;
    std::vector<std::string> seen;
    // Resolving with 21 gives 42, which is over 10, so the second step throws. The value step is
    // skipped, and on_error records the failure and recovers, so the chain ends with a value.
    auto chain = p.then([](int v) { return v * 2; })
                     .then([](int v) -> std::string {
                         if (v > 10) throw std::runtime_error("too big");
                         return std::to_string(v);
                     })
                     .then([&](const std::string& s) { seen.push_back("value " + s); })
                     .on_error([&](const Failure& f) { seen.push_back("error " + f.message()); });
    EXPECT_TRUE(seen.empty());
    p.resolve(21);
    EXPECT_EQ(seen, (std::vector<std::string>{"error too big"}));
    EXPECT_TRUE(chain.has_value());  // recovered
}

TEST(Pending, CallbackAddedAfterFiringRunsAtOnce)
{
    // An already resolved result runs a new callback during add_callbacks.
    auto p = make_ready(5);
    int got = 0;
    p.add_callbacks([&](int v) { got = v; }, [](const Failure&) {});
    EXPECT_EQ(got, 5);
}

TEST(Pending, EveryListenerSeesTheSameOutcomeInOrder)
{
    Pending<int> p;
    std::vector<int> order;
    p.add_callbacks([&](int) { order.push_back(1); }, [](const Failure&) {});
    p.add_callbacks(
        [&](int) {
            order.push_back(2);
            // Added while firing: runs after the ones already waiting.
            p.add_callbacks([&](int) { order.push_back(4); }, [](const Failure&) {});
        },
        [](const Failure&) {});
    p.add_callbacks([&](int) { order.push_back(3); }, [](const Failure&) {});
    p.resolve(0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Pending, AWaitedPendingFromACallbackIsChained)
{
    Pending<int> outer;
    Pending<std::string> inner;
    std::string got;
    // A callback that returns a Pending makes the chain wait for it, so nothing arrives until
    // inner resolves.
    outer.then([&](int) { return inner; }).add_callbacks([&](const std::string& s) { got = s; }, [](const Failure&) {});
    outer.resolve(1);
    EXPECT_EQ(got, "");
    inner.resolve("done");
    EXPECT_EQ(got, "done");
}

TEST(Pending, FiringTwiceIsAProgrammingError)
{
    Pending<void> p;
    p.resolve();
    // A second resolve or reject throws logic_error instead of changing the outcome.
    EXPECT_THROW(p.resolve(), std::logic_error);
    EXPECT_THROW(p.reject(Failure(std::runtime_error("x"))), std::logic_error);
}

TEST(Pending, UnconsumedFailureIsLoggedOnce)
{
    test::LogCapture capture;
    {
        Pending<int> p;
        // A result destroyed holding a failure that no listener took is logged once as an error.
        p.reject(Failure(std::runtime_error("nobody listened")));
    }
    EXPECT_EQ(capture.count(log::ERROR, "nobody listened"), 1u);
    {
        Pending<int> p;
        p.on_error([](const Failure&) { return 0; });
        p.reject(Failure(std::runtime_error("recovered here")));
        // A failure passed down a chain is reported once, at its end.
        Pending<int> q;
        // A failure handled by on_error is never logged. One passed on through then is logged only
        // once, by the tail at its end.
        auto tail = q.then([](int v) { return v; });
        q.reject(Failure(std::runtime_error("passed on")));
    }
    EXPECT_EQ(capture.count(log::ERROR, "recovered here"), 0u);
    EXPECT_EQ(capture.count(log::ERROR, "passed on"), 1u);
}

TEST(Pending, FinallyRunsBothWaysAndPassesTheOutcome)
{
    int runs = 0;
    // Finally runs on both outcomes and passes the value or failure through unchanged.
    auto ok = make_ready(3).finally([&] { ++runs; });
    auto bad = make_failed<int>(Failure(std::runtime_error("x"))).finally([&] { ++runs; });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(ok.value(), 3);
    EXPECT_EQ(bad.failure().message(), "x");
    // Marks the failure as handled so destroying bad does not log it.
    bad.ignore_failure();
}

TEST(Pending, AThrowingCallbackNeitherJamsTheResultNorSilencesTheOthers)
{
    test::LogCapture capture;
    Pending<int> p;
    std::vector<std::string> seen;
    // The first listener throws. The exception is logged once, and the listeners after it, even
    // ones added later, still see 7.
    p.add_callbacks([](int) { throw std::runtime_error("terminal callback failed"); }, [](const Failure&) {});
    p.add_callbacks([&](int v) { seen.push_back("second " + std::to_string(v)); }, [](const Failure&) {});
    // Unlike a listener's throw, a throw from finally fails the result that finally returns.
    auto after_finally = p.finally([] { throw std::runtime_error("cleanup failed"); });
    p.resolve(7);
    // Listeners added after the throw still run, at once.
    p.add_callbacks([&](int v) { seen.push_back("late " + std::to_string(v)); }, [](const Failure&) {});
    EXPECT_EQ(seen, (std::vector<std::string>{"second 7", "late 7"}));
    EXPECT_EQ(capture.count(log::ERROR, "terminal callback failed"), 1u);
    // A throwing finally fails the result it derives.
    ASSERT_TRUE(after_finally.has_failed());
    EXPECT_EQ(after_finally.failure().message(), "cleanup failed");
    after_finally.ignore_failure();
    // Also when the callback runs at once on a result that already fired.
    make_ready(1).add_callbacks([](int) { throw std::runtime_error("at once"); }, [](const Failure&) {});
    EXPECT_EQ(capture.count(log::ERROR, "at once"), 1u);
}

TEST(PendingCombinators, AllSettledKeepsOrderAndNeverFails)
{
    Pending<int> a, b, c;
    std::vector<Outcome<int>> got;
    // The outcomes come back in input order however the inputs finish, a failed input is recorded
    // instead of failing the whole, and it fires only when all three have settled.
    all_settled<int>({a, b, c}).add_callbacks([&](const std::vector<Outcome<int>>& o) { got = o; },
                                              [](const Failure&) {});
    c.resolve(3);
    b.reject(Failure(std::runtime_error("b failed")));
    EXPECT_TRUE(got.empty());
    a.resolve(1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].value, 1);
    EXPECT_FALSE(got[1].ok);
    EXPECT_EQ(got[1].failure.message(), "b failed");
    EXPECT_EQ(got[2].value, 3);

    bool empty_fired = false;
    // An empty input fires at once with an empty list.
    all_settled<int>({}).add_callbacks([&](const auto& o) { empty_fired = o.empty(); }, [](const Failure&) {});
    EXPECT_TRUE(empty_fired);
}

TEST(PendingCombinators, GatherFailsOnTheFirstFailure)
{
    test::LogCapture capture;
    Pending<int> a, b, c;
    std::string failure;
    gather<int>({a, b, c}).add_callbacks([&](const std::vector<int>&) { failure = "none"; },
                                         [&](const Failure& f) { failure = f.message(); });
    // Gather fails on the first rejection. Later failures go unreported, neither delivered nor
    // logged, and later values are ignored.
    b.reject(Failure(std::runtime_error("first")));
    EXPECT_EQ(failure, "first");
    c.reject(Failure(std::runtime_error("second")));
    a.resolve(1);
    EXPECT_EQ(failure, "first");
    EXPECT_EQ(capture.count(log::ERROR, "second"), 0u);

    std::vector<int> values;
    Pending<int> x, y;
    gather<int>({x, y}).add_callbacks([&](const std::vector<int>& v) { values = v; }, [](const Failure&) {});
    y.resolve(2);
    // The values come back in input order even though y resolved before x.
    x.resolve(1);
    EXPECT_EQ(values, (std::vector<int>{1, 2}));
}

// ----- coroutines -----------------------------------------------------------

Pending<int> add_later(Pending<int> a, Pending<int> b)
{
    // The coroutine runs synchronously until an await on an unresolved result, and resumes as each
    // one resolves, so the sum is ready only after both have.
    const int x = co_await a;
    const int y = co_await b;
    co_return x + y;
}

Pending<void> fail_after(Pending<void> p)
{
    co_await p;
    // An exception after an await fails the coroutine's Pending instead of escaping.
    throw InvalidTorrentError("bad torrent");
}

TEST(PendingCoroutine, RunsAtOnceAndResumesWhenResultsArrive)
{
    Pending<int> a, b;
    auto sum = add_later(a, b);
    EXPECT_FALSE(sum.is_ready());
    a.resolve(2);
    EXPECT_FALSE(sum.is_ready());
    b.resolve(40);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum.value(), 42);
}

TEST(PendingCoroutine, ExceptionsBecomeFailuresAndAwaitRethrows)
{
    Pending<void> gate;
    auto r = fail_after(gate);
    gate.resolve();
    ASSERT_TRUE(r.has_failed());
    EXPECT_TRUE(r.failure().is<InvalidTorrentError>());

    auto catcher = [](Pending<void> inner) -> Pending<std::string> {
        try {
            co_await inner;
        } catch (const OstrelError& e) {
            // Awaiting a failed Pending rethrows its exception with its own type, so it is caught
            // here as OstrelError.
            co_return std::string("caught ") + e.what();
        }
        co_return std::string("not caught");
    };
    auto caught = catcher(r);
    EXPECT_EQ(caught.value(), "caught bad torrent");
}

struct MaybeCoroutineTest : ::testing::Test {
    test::VirtualLoop vl;
    std::vector<std::string> trace;

    // Traces its start and end around the await and returns the awaited value plus one.
    CoroutineDeferred<int> body(Pending<int> gate)
    {
        trace.push_back("body starts");
        const int v = co_await gate;
        trace.push_back("body ends");
        co_return v + 1;
    }
    CoroutineDeferred<int> failing()
    {
        trace.push_back("failing body");
        throw std::runtime_error("inside");
        // Never reached; the co_return makes this function a coroutine.
        co_return 0;
    }
};

TEST_F(MaybeCoroutineTest, DroppedResultStillRunsOnTheNextTurn)
{
    {
        // Dropping the result does not cancel the body: it is queued and runs on the next turn.
        auto ignored = body(make_ready(1));
    }
    EXPECT_TRUE(trace.empty());
    vl.loop.run_ready();
    EXPECT_EQ(trace, (std::vector<std::string>{"body starts", "body ends"}));
}

TEST_F(MaybeCoroutineTest, AddingACallbackStartsTheBodyBeforeTheCallbackIsAdded)
{
    Pending<int> gate;
    auto d = body(gate);
    int got = 0;
    // Adding a callback runs the body at once up to its first await, then attaches the callback.
    d.add_callbacks([&](int v) { got = v; }, [](const Failure&) {});
    EXPECT_EQ(trace, (std::vector<std::string>{"body starts"}));
    gate.resolve(41);
    EXPECT_EQ(got, 42);
    // The body already started, so the queued start does nothing and the trace keeps two entries.
    vl.loop.run_ready();  // the delayed activation does nothing now
    EXPECT_EQ(trace.size(), 2u);
}

TEST_F(MaybeCoroutineTest, AwaitedDirectlyRunsInPlace)
{
    auto outer = [this]() -> Pending<int> {
        auto inner = body(make_ready(9));
        trace.push_back("awaiting");
        const int v = co_await inner;
        trace.push_back("awaited");
        EXPECT_TRUE(inner.awaited_directly());
        // After a direct await, callbacks can no longer be added and then throws.
        EXPECT_THROW(inner.then([](int) {}), std::logic_error);
        co_return v;
    };
    auto r = outer();
    EXPECT_EQ(r.value(), 10);
    EXPECT_EQ(trace, (std::vector<std::string>{"awaiting", "body starts", "body ends", "awaited"}));
    vl.loop.run_ready();
    EXPECT_EQ(trace.size(), 4u);  // never run twice
}

TEST_F(MaybeCoroutineTest, CallbackOnAnAwaitedCoroutineFailsWithTheAssertionText)
{
    Pending<int> gate;
    auto inner = body(gate);
    auto outer = [](CoroutineDeferred<int> d) -> Pending<int> { co_return co_await d; }(inner);
    try {
        // Inner is already awaited by outer, so add_callbacks throws with this exact text, and
        // outer still gets 1 + 1.
        inner.add_callbacks([](int) {}, [](const Failure&) {});
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot add callbacks to an already awaited coroutine.");
    }
    gate.resolve(1);
    EXPECT_EQ(outer.value(), 2);
}

TEST_F(MaybeCoroutineTest, AwaitingAfterItBecamePendingAwaitsThatResult)
{
    Pending<int> gate;
    auto d = body(gate);
    // The loop turn starts the body on its own. A later await then waits on that running result
    // instead of starting the body again.
    vl.loop.run_ready();  // became a pending result on its own
    auto outer = [](CoroutineDeferred<int> d) -> Pending<int> { co_return co_await d; }(d);
    gate.resolve(5);
    EXPECT_EQ(outer.value(), 6);
}

TEST_F(MaybeCoroutineTest, FailuresReachEitherKindOfCaller)
{
    std::string message;
    // A throw before any await reaches a callback as a failure and a direct await as the original
    // exception.
    failing().add_callbacks([](int) {}, [&](const Failure& f) { message = f.message(); });
    EXPECT_EQ(message, "inside");

    auto outer = [this]() -> Pending<std::string> {
        try {
            co_await failing();
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return std::string();
    };
    EXPECT_EQ(outer().value(), "inside");
}

}  // namespace
}  // namespace ostrel
