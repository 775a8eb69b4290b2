#include "ostrel/async/loop.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ostrel/log/log.hpp"

namespace ostrel {

namespace asio = boost::asio;

namespace detail {
struct TimerEntry {
    TimePoint deadline;
    std::function<void()> fn;
    // Bumped on reset and cancel so that queue slots of an older schedule
    // are skipped.
    std::uint64_t generation = 0;
    bool cancelled = false;
    bool called = false;
};
}  // namespace detail

namespace {

// The loops alive, oldest first: the current one is the newest. Loops may
// end in any order, so each removes itself wherever it stands.
std::mutex live_loops_lock;
std::vector<Loop*>& live_loops()
{
    static std::vector<Loop*> loops;
    return loops;
}

OSTREL_LOGGER("ostrel.async.loop");

struct QueueSlot {
    TimePoint deadline;
    std::uint64_t seq;
    std::uint64_t generation;
    std::shared_ptr<detail::TimerEntry> entry;
};

struct Later {
    bool operator()(const QueueSlot& a, const QueueSlot& b) const
    {
        return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
    }
};

// A slot whose call was cancelled, has run, or was moved to another time.
bool is_stale(const QueueSlot& slot)
{
    return slot.entry->cancelled || slot.entry->called || slot.generation != slot.entry->generation;
}

// Below this many slots the queue is never swept.
constexpr std::size_t MIN_SWEEP_SIZE = 1024;

// The timers by deadline. A cancelled or moved call leaves its slot behind
// until that slot reaches the front; a server that arms a time-out per
// request and cancels it when the answer goes would otherwise hold one slot
// per request of the last time-out period (millions under a flood). Once the
// queue has doubled since it was last swept, stale slots are swept out:
// linear work after as many insertions, so the queue stays within twice
// what is live.
class TimerQueue : public std::priority_queue<QueueSlot, std::vector<QueueSlot>, Later> {
public:
    void push_slot(QueueSlot slot)
    {
        push(std::move(slot));
        if (size() < sweep_at_) return;
        std::erase_if(c, is_stale);
        std::make_heap(c.begin(), c.end(), comp);
        sweep_at_ = std::max(MIN_SWEEP_SIZE, 2 * size());
    }

private:
    std::size_t sweep_at_ = MIN_SWEEP_SIZE;
};

}  // namespace

struct Loop::Impl {
    explicit Impl(unsigned workers) : wakeup(io), pool(workers) {}

    asio::io_context io;
    asio::steady_timer wakeup;
    asio::thread_pool pool;
    TimerQueue timers;
    std::uint64_t next_seq = 0;
    std::optional<TimePoint> armed_for;
    bool real_time = true;
    bool running = false;
    bool stopping = false;
    std::thread::id thread = std::this_thread::get_id();
    const std::uint64_t id = [] {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1);
    }();
    std::vector<std::function<Pending<void>()>> shutdown_triggers;
    std::function<void()> turn_hook;
    // Set when a hook is added or removed while run() is inside io.run(),
    // which is then left so that run() picks the matching way to run.
    bool hook_changed = false;

    void drop_stale()
    {
        while (!timers.empty()) {
            const auto& top = timers.top();
            if (!is_stale(top)) break;
            timers.pop();
        }
    }
};

// ----- DelayedCall ----------------------------------------------------------

bool DelayedCall::active() const
{
    return entry_ && !entry_->cancelled && !entry_->called;
}

void DelayedCall::cancel()
{
    if (!active()) return;
    entry_->cancelled = true;
    entry_->generation++;
    entry_->fn = nullptr;  // release what the call captured
}

void DelayedCall::reset(Duration delay)
{
    if (!active()) throw std::logic_error("cannot reset a delayed call that already ran or was cancelled");
    entry_->generation++;
    entry_->deadline = loop_->now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    loop_->schedule(entry_);
}

TimePoint DelayedCall::deadline() const
{
    return entry_ ? entry_->deadline : TimePoint{};
}

// ----- Loop -----------------------------------------------------------------

Loop::Loop(std::shared_ptr<LoopClock> clock, unsigned worker_threads)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      impl_(std::make_unique<Impl>(worker_threads ? worker_threads : std::max(2u, std::thread::hardware_concurrency())))
{
    impl_->real_time = dynamic_cast<ManualClock*>(clock_.get()) == nullptr;
    const std::lock_guard lock(live_loops_lock);
    live_loops().push_back(this);
}

Loop::~Loop()
{
    // Workers may still post results back: let them finish before the
    // io_context goes away, then drop what they posted.
    impl_->pool.join();
    const std::lock_guard lock(live_loops_lock);
    std::erase(live_loops(), this);
}

Loop& Loop::current()
{
    Loop* l = current_or_null();
    if (!l) throw std::logic_error("no event loop exists");
    return *l;
}

Loop* Loop::current_or_null()
{
    const std::lock_guard lock(live_loops_lock);
    return live_loops().empty() ? nullptr : live_loops().back();
}

std::size_t Loop::timer_slots() const
{
    return impl_->timers.size();
}

std::uint64_t Loop::id() const
{
    return impl_->id;
}

asio::io_context& Loop::io()
{
    return impl_->io;
}

TimePoint Loop::now() const
{
    return clock_->now();
}

bool Loop::in_loop_thread() const
{
    return std::this_thread::get_id() == impl_->thread;
}

namespace {
// A failing call must not unwind out of the loop and stop every other
// piece of work: it is logged like a failed delayed call.
std::function<void()> guarded(std::function<void()> f)
{
    return [f = std::move(f)] {
        try {
            f();
        } catch (...) {
            logger().error("Unhandled error in loop call: {}", Failure::current().describe());
        }
    };
}
}  // namespace

void Loop::call_soon(std::function<void()> f)
{
    asio::post(impl_->io, guarded(std::move(f)));
}

void Loop::call_soon_threadsafe(std::function<void()> f)
{
    asio::post(impl_->io, guarded(std::move(f)));
}

DelayedCall Loop::call_later(Duration delay, std::function<void()> f)
{
    auto e = std::make_shared<detail::TimerEntry>();
    e->deadline = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(delay, Duration(0)));
    e->fn = std::move(f);
    schedule(e);
    return DelayedCall(this, e);
}

void Loop::schedule(const std::shared_ptr<detail::TimerEntry>& e)
{
    impl_->timers.push_slot(QueueSlot{e->deadline, impl_->next_seq++, e->generation, e});
    if (!impl_->real_time) return;
    // Re-arm the one real timer when this deadline is the new earliest.
    if (impl_->armed_for && *impl_->armed_for <= e->deadline) return;
    impl_->armed_for = e->deadline;
    impl_->wakeup.expires_at(e->deadline);
    impl_->wakeup.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;  // re-armed or loop destroyed
        impl_->armed_for.reset();
        run_due_timers();
        impl_->drop_stale();
        if (!impl_->timers.empty()) {
            // Re-arm for whatever is next.
            auto next = impl_->timers.top().entry;
            impl_->timers.pop();
            schedule(next);
        }
    });
}

std::size_t Loop::run_due_timers()
{
    const TimePoint t = now();
    std::vector<std::shared_ptr<detail::TimerEntry>> due;
    for (;;) {
        impl_->drop_stale();
        if (impl_->timers.empty() || impl_->timers.top().deadline > t) break;
        due.push_back(impl_->timers.top().entry);
        impl_->timers.pop();
    }
    std::size_t ran = 0;
    for (auto& e : due) {
        // An earlier call in this batch may have cancelled a later one.
        if (e->cancelled || e->called) continue;
        e->called = true;
        auto fn = std::move(e->fn);
        e->fn = nullptr;
        ++ran;
        try {
            fn();
        } catch (...) {
            logger().error("Unhandled error in delayed call: {}", Failure::current().describe());
        }
    }
    return ran;
}

void Loop::run_in_worker(std::function<void()> work)
{
    asio::post(impl_->pool, std::move(work));
}

void Loop::run()
{
    impl_->thread = std::this_thread::get_id();
    impl_->running = true;
    impl_->stopping = false;
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.restart();
    // A handler that throws leaves io.run(); the error is logged and the
    // loop goes on, so one failing callback never skips the shutdown work
    // (state saves) that only a stop runs.
    for (;;) {
        try {
            run_handlers();
            if (!impl_->hook_changed) break;
            impl_->hook_changed = false;
            impl_->io.restart();
        } catch (...) {
            logger().error("Unhandled error in the event loop: {}", Failure::current().describe());
        }
    }
    impl_->running = false;
}

void Loop::run_handlers()
{
    if (!impl_->turn_hook) {
        impl_->io.run();
        return;
    }
    while (impl_->turn_hook && !impl_->hook_changed) {
        if (impl_->io.run_one() == 0) return;
        const auto slice_end =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(TURN_HOOK_SLICE);
        for (std::size_t ran = 1; ran < TURN_HOOK_HANDLERS && !impl_->hook_changed; ++ran)
            if (std::chrono::steady_clock::now() >= slice_end || impl_->io.poll_one() == 0) break;
        call_turn_hook();
    }
}

void Loop::set_turn_hook(std::function<void()> hook)
{
    const bool had = static_cast<bool>(impl_->turn_hook);
    impl_->turn_hook = std::move(hook);
    if (impl_->running && had != static_cast<bool>(impl_->turn_hook)) {
        impl_->hook_changed = true;
        impl_->io.stop();
    }
}

void Loop::call_turn_hook()
{
    if (!impl_->turn_hook) return;
    // A copy: the hook may remove itself.
    const auto hook = impl_->turn_hook;
    try {
        hook();
    } catch (...) {
        logger().error("Unhandled error in the loop's turn hook: {}", Failure::current().describe());
    }
}

void Loop::stop()
{
    if (impl_->stopping) return;
    impl_->stopping = true;
    std::vector<Pending<void>> waits;
    for (auto& trigger : impl_->shutdown_triggers) waits.push_back(maybe_pending(trigger));
    all_settled(std::move(waits))
        .add_callbacks(
            [this](const std::vector<Outcome<void>>& outcomes) {
                for (const auto& o : outcomes)
                    if (!o.ok) logger().error("Shutdown trigger failed: {}", o.failure.describe());
                impl_->io.stop();
                impl_->running = false;
            },
            [](const Failure&) {});
}

bool Loop::running() const
{
    return impl_->running;
}

bool Loop::stopping() const
{
    return impl_->stopping;
}

void Loop::add_shutdown_trigger(std::function<Pending<void>()> trigger)
{
    impl_->shutdown_triggers.push_back(std::move(trigger));
}

std::size_t Loop::run_ready()
{
    std::size_t ran = 0;
    for (;;) {
        if (impl_->io.stopped()) impl_->io.restart();
        std::size_t n = impl_->io.poll();
        n += run_due_timers();
        if (impl_->turn_hook) {
            // The hook posts a handler when it found more work of its own,
            // so a round that ran nothing after it means both sides are idle.
            call_turn_hook();
            if (n == 0) {
                // A poll that ran out of work leaves the context stopped,
                // and a stopped context runs nothing the hook posted.
                if (impl_->io.stopped()) impl_->io.restart();
                n = impl_->io.poll();
            }
        }
        if (n == 0) break;
        ran += n;
    }
    return ran;
}

std::optional<Duration> Loop::time_to_next_timer() const
{
    impl_->drop_stale();
    if (impl_->timers.empty()) return std::nullopt;
    return std::max(Duration(0), std::chrono::duration_cast<Duration>(impl_->timers.top().deadline - now()));
}

void Loop::advance(Duration d)
{
    auto* manual = dynamic_cast<ManualClock*>(clock_.get());
    if (!manual) throw std::logic_error("advance() needs a ManualClock");
    const TimePoint target = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    run_ready();
    for (;;) {
        impl_->drop_stale();
        if (impl_->timers.empty() || impl_->timers.top().deadline > target) break;
        manual->set(std::max(now(), impl_->timers.top().deadline));
        run_ready();
    }
    manual->set(target);
    run_ready();
}

bool Loop::run_until(const std::function<bool()>& done, Duration timeout)
{
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    auto guard = asio::make_work_guard(impl_->io);
    while (!done()) {
        run_ready();
        if (done()) break;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        // Wait for the next handler, but not past the next timer or the
        // timeout.
        auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(Duration(0.05));
        if (auto next = time_to_next_timer(); next && impl_->real_time)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next));
        if (impl_->io.stopped()) impl_->io.restart();
        impl_->io.run_one_for(wait);
        call_turn_hook();
    }
    return true;
}

// ----- LoopingCall ----------------------------------------------------------

struct LoopingCall::State : std::enable_shared_from_this<LoopingCall::State> {
    Loop* loop;
    Function f;
    Duration interval{1};
    // The grid's origin: the start, or the clock's epoch for a shared grid.
    TimePoint origin;
    bool running = false;
    bool in_call = false;
    std::uint64_t run_id = 0;
    DelayedCall next;
    std::optional<Pending<void>> finished;

    void call()
    {
        const std::uint64_t id = run_id;
        in_call = true;
        Pending<void> result = maybe_pending([this] { return f(); });
        auto self = shared_from_this();
        result.add_callbacks(
            [self, id] {
                if (self->run_id != id) return;
                self->in_call = false;
                if (self->running) self->schedule_next();
            },
            [self, id](const Failure& failure) {
                if (self->run_id != id) return;
                self->in_call = false;
                self->running = false;
                if (auto done = std::exchange(self->finished, std::nullopt)) done->reject(failure);
            });
    }

    void schedule_next()
    {
        // Keep to the grid of origin + k * interval, skipping missed slots.
        const TimePoint t = loop->now();
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        TimePoint due = t;
        if (step.count() > 0) {
            const auto k = (t - origin) / step + 1;
            due = origin + k * step;
        }
        auto weak = weak_from_this();
        next = loop->call_later(std::chrono::duration_cast<Duration>(due - t), [weak] {
            if (auto self = weak.lock(); self && self->running) self->call();
        });
    }
};

LoopingCall::LoopingCall(Loop& loop, Function f) : state_(std::make_shared<State>())
{
    state_->loop = &loop;
    state_->f = std::move(f);
}

LoopingCall::~LoopingCall()
{
    state_->running = false;
    state_->next.cancel();
}

Pending<void> LoopingCall::start(Duration interval, bool now, Grid grid)
{
    if (state_->running) throw std::logic_error("looping call already running");
    if (interval < Duration(0)) throw std::invalid_argument("interval must be 0 or more");
    state_->interval = interval;
    state_->running = true;
    state_->run_id++;
    state_->origin = grid == Grid::SHARED ? TimePoint{} : state_->loop->now();
    Pending<void> finished;
    state_->finished = finished;
    if (now)
        state_->call();
    else
        state_->schedule_next();
    return finished;
}

void LoopingCall::stop()
{
    if (!state_->running) return;
    state_->running = false;
    state_->next.cancel();
    if (auto done = std::exchange(state_->finished, std::nullopt)) done->resolve();
}

bool LoopingCall::running() const
{
    return state_->running;
}

Duration LoopingCall::interval() const
{
    return state_->interval;
}

}  // namespace ostrel
