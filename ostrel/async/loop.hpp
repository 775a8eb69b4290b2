// The event loop: one thread runs all application code.
//
// Work is queued with call_soon (next turn), call_later (a cancellable
// timer) and LoopingCall (a repeating timer); blocking work goes to a worker
// pool with defer_to_thread and its result comes back on the loop thread.
// Time comes from an injectable clock: with a ManualClock, tests move time
// with advance() and never sleep. Another main loop can drive this one with
// run_ready() and time_to_next_timer().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "ostrel/async/pending.hpp"

namespace boost::asio {
class io_context;
}

namespace ostrel {

// Seconds, whole or fractional.
using Duration = std::chrono::duration<double>;
using TimePoint = std::chrono::steady_clock::time_point;

class LoopClock {
public:
    virtual ~LoopClock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock final : public LoopClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Time that moves only when told to (virtual time for tests).
class ManualClock final : public LoopClock {
public:
    TimePoint now() const override { return now_; }
    void set(TimePoint t) { now_ = t; }

private:
    TimePoint now_{std::chrono::hours(1)};
};

class Loop;

namespace detail {
struct TimerEntry;

// Runs f (on a worker thread) and keeps its value or the failure it threw.
template <typename F>
auto outcome_of(F& f)
{
    using R = std::invoke_result_t<F&>;
    auto outcome = std::make_shared<Outcome<R>>();
    try {
        if constexpr (std::is_void_v<R>)
            f();
        else
            outcome->value = f();
        outcome->ok = true;
    } catch (...) {
        outcome->failure = Failure::current();
    }
    return outcome;
}

// Fires `out` with what outcome_of kept, on the loop thread.
template <typename R>
void settle(Pending<R>& out, Outcome<R>& outcome)
{
    if (!outcome.ok)
        out.reject(std::move(outcome.failure));
    else if constexpr (std::is_void_v<R>)
        out.resolve();
    else
        out.resolve(std::move(outcome.value));
}
}  // namespace detail

// Handle of a call_later: cancel it, or move it.
class DelayedCall {
public:
    DelayedCall() = default;
    // Not yet run and not cancelled.
    bool active() const;
    void cancel();
    // Moves the call to run `delay` from now.
    void reset(Duration delay);
    TimePoint deadline() const;

private:
    friend class Loop;
    DelayedCall(Loop* loop, std::shared_ptr<detail::TimerEntry> e) : loop_(loop), entry_(std::move(e)) {}
    Loop* loop_ = nullptr;
    std::shared_ptr<detail::TimerEntry> entry_;
};

class Loop {
public:
    // While handlers keep coming (thousands of torrents loading, each add
    // and alert a handler), the turn hook runs once for a run of them
    // rather than after each: servicing a toolkit's loop costs more than
    // most handlers. The limits keep the toolkit answering meanwhile.
    static constexpr std::size_t TURN_HOOK_HANDLERS = 32;
    static constexpr Duration TURN_HOOK_SLICE{0.001};

    // Without a clock the loop runs on real (steady) time. Zero worker
    // threads means one per core, at least two.
    explicit Loop(std::shared_ptr<LoopClock> clock = nullptr, unsigned worker_threads = 0);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The loop of this process: the most recently created one still alive
    // (loops may end in any order).
    static Loop& current();
    static Loop* current_or_null();
    // A number no other loop of this process had, even one at the same
    // address: what is kept on a loop's clock starts afresh with a new loop.
    std::uint64_t id() const;

    boost::asio::io_context& io();
    TimePoint now() const;
    LoopClock& clock() { return *clock_; }

    // Runs f on the next turn of the loop. Loop thread only.
    void call_soon(std::function<void()> f);
    // The same, callable from any thread.
    void call_soon_threadsafe(std::function<void()> f);
    // Runs f once `delay` has passed. Loop thread only.
    DelayedCall call_later(Duration delay, std::function<void()> f);

    // Runs f on a worker thread; its return value or exception comes back
    // as the pending result, on the loop thread.
    template <typename F>
    auto defer_to_thread(F f)
    {
        using R = std::invoke_result_t<F&>;
        static_assert(!detail::is_pending_v<R>, "worker functions answer plain values");
        Pending<R> out;
        run_in_worker([this, f = std::move(f), out]() mutable {
            auto outcome = detail::outcome_of(f);
            call_soon_threadsafe([out = std::move(out), outcome]() mutable { detail::settle(out, *outcome); });
        });
        return out;
    }

    // Work on a worker thread that does not answer (it posts back itself).
    void run_in_worker(std::function<void()> work);

    // Runs until stop() has finished its shutdown triggers.
    void run();
    // Runs the shutdown triggers (each may answer a pending result, which is
    // waited for), then ends run(). Safe to call more than once.
    void stop();
    bool running() const;
    bool stopping() const;
    // Called, in order of registration, when stop() is called.
    void add_shutdown_trigger(std::function<Pending<void>()> trigger);

    // Runs all ready work and every timer that is due, without blocking.
    // Answers how many handlers ran.
    std::size_t run_ready();
    // Time until the earliest timer, or none when there is no timer.
    std::optional<Duration> time_to_next_timer() const;
    // Slots of the timer queue: the calls waiting to run and the slots of
    // cancelled or moved ones not yet dropped (at most as many again).
    std::size_t timer_slots() const;
    // ManualClock only: moves time forward by d, running every timer that
    // falls due, in deadline order, with ready work in between.
    void advance(Duration d);
    // Runs the loop (real waits, for work from other threads) until done()
    // holds or the timeout passes. Answers done().
    bool run_until(const std::function<bool()>& done, Duration timeout = Duration(30));

    bool in_loop_thread() const;

    // Called on the loop thread by run() after each run of ready handlers,
    // and by run_ready() and run_until() after their rounds, so that another
    // event source (a GUI toolkit's) can be serviced from this loop. A run
    // ends when no handler is ready, after TURN_HOOK_HANDLERS handlers or
    // after TURN_HOOK_SLICE, whichever comes first. Without a hook, run()
    // hands the whole wait to asio. An empty function removes it.
    void set_turn_hook(std::function<void()> hook);

private:
    friend class DelayedCall;
    struct Impl;
    void schedule(const std::shared_ptr<detail::TimerEntry>& e);
    std::size_t run_due_timers();
    void call_turn_hook();
    void run_handlers();

    std::shared_ptr<LoopClock> clock_;
    std::unique_ptr<Impl> impl_;
};

// A function called every `interval`, first at once when started. When the
// function answers a pending result, the next call waits for it. A failure
// (thrown or pending) stops the calls and fails the result of start().
class LoopingCall {
public:
    using Function = std::function<Pending<void>()>;

    // Where the calls after the first fall: every `interval` from the start,
    // or on the multiples of `interval` of the loop's clock, which every
    // looping call of that interval (or a multiple of it) shares, so that
    // timers started at different moments come due in one wake of the loop
    // instead of one wake each.
    enum class Grid { FROM_START, SHARED };

    LoopingCall(Loop& loop, Function f);
    ~LoopingCall();
    LoopingCall(const LoopingCall&) = delete;
    LoopingCall& operator=(const LoopingCall&) = delete;

    // The result fires with nothing when stop() is called, or with the
    // failure that ended the calls.
    Pending<void> start(Duration interval, bool now = true, Grid grid = Grid::FROM_START);
    void stop();
    bool running() const;
    Duration interval() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrel
