#include "ostrel/core/alert_manager.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace lt = libtorrent;

namespace {

OSTREL_LOGGER("ostrel.core.alert_manager");

constexpr std::string_view ALERT_SUFFIX = "_alert";

// The poller sleeps until the engine tells it that alerts are queued, or
// until it is stopped: waking on a timer instead (it once looked every
// 50 ms) was most of what an idle daemon cost. After this long without a
// word it looks at the queue itself all the same.
constexpr auto ALERT_WAIT = std::chrono::milliseconds(1000);

// The alerts that only report something a later alert reports again
// (statistics, tracker replies, the external address, performance hints): a
// call of theirs that could not start in time may be dropped. Every other
// alert changes what the daemon holds (a torrent added, finished, moved,
// renamed, paused, its resume data...), and dropping it would leave a
// torrent or a shutdown waiting for good: a late call is logged and made.
constexpr std::array<std::string_view, 8> DROPPABLE{
    "session_stats", "performance",      "external_ip",     "file_completed",
    "tracker_reply", "tracker_announce", "tracker_warning", "tracker_error",
};

const lt::alert_category_t ALERT_MASK = lt::alert_category::error | lt::alert_category::port_mapping |
                                        lt::alert_category::storage | lt::alert_category::tracker |
                                        lt::alert_category::status | lt::alert_category::ip_block |
                                        lt::alert_category::performance_warning | lt::alert_category::file_progress;

// How many calls of one batch are still to run or drop, and how many were
// dropped: the drops are counted in one line when the batch is done.
struct BatchCount {
    std::size_t left = 0;
    std::size_t dropped = 0;
};

// A handler call waiting on the loop. `finished` is what the poller thread
// reads; everything else belongs to the loop thread.
struct ScheduledCall {
    std::atomic<bool> finished{false};
    AlertHandlerPtr handler;
    const lt::alert* alert = nullptr;
    std::string type;
    TimePoint taken;
    bool droppable = false;
    std::shared_ptr<BatchCount> batch;
};

}  // namespace

bool is_droppable_alert(std::string_view type)
{
    return std::find(DROPPABLE.begin(), DROPPABLE.end(), type) != DROPPABLE.end();
}

struct AlertManager::Shared : std::enable_shared_from_this<AlertManager::Shared> {
    Shared(Loop& loop, lt::session& session, Component& owner) : loop(loop), session(session), owner(&owner) {}

    Loop& loop;
    lt::session& session;

    // Loop thread only.
    Component* owner;
    int alert_queue_size = DEFAULT_ALERT_QUEUE_SIZE;
    std::vector<std::pair<std::string, std::vector<AlertHandlerPtr>>> handlers;
    std::vector<BatchEndHandlerPtr> batch_end_handlers;
    std::optional<Pending<void>> poller_ended;
    std::thread poller;
    // The calls waiting to run, in alert then handler order; those of one
    // ALERT_CALLS_SLICE run on one loop turn, the rest being posted after
    // it, so whatever else the loop has to do (RPC, timers) gets its turn
    // between slices.
    std::deque<std::shared_ptr<ScheduledCall>> waiting;
    bool next_call_posted = false;

    // Shared with the poller thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool polling = false;
    bool dispatch = false;
    // Set by the engine's thread when its queue gets its first alert.
    bool alerts_queued = false;
    std::vector<std::shared_ptr<ScheduledCall>> delayed_calls;

    void poll();
    bool wait_for_alert();
    void handle_batch();
    void schedule(const AlertHandlerPtr& handler, const lt::alert* alert, const std::string& type,
                  const std::shared_ptr<BatchCount>& batch);
    void post_next_call();
    void run_next_calls();
    // Runs the first waiting call and counts it finished, however it ends.
    void run_call();
    void post_batch_end();
    void cancel_calls();
    void stop_polling();
    void join_poller();
};

void AlertManager::Shared::poll()
{
    pthread_setname_np(pthread_self(), "alert-poller");
    for (;;) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] {
                std::erase_if(delayed_calls, [](const auto& c) { return c->finished.load(); });
                return !polling || delayed_calls.empty();
            });
            if (!polling) break;
        }
        if (!wait_for_alert()) continue;
        {
            std::unique_lock lock(mutex);
            if (polling && !dispatch) logger().debug("Alert dispatch is paused; waiting for it to resume");
            changed.wait(lock, [&] { return !polling || dispatch; });
            if (!polling) break;
        }
        // The batch is taken and scheduled on the loop; the poller waits
        // for that before it looks at the pending calls again.
        auto handed_off = std::make_shared<bool>(false);
        loop.call_soon_threadsafe([weak = weak_from_this(), handed_off] {
            auto self = weak.lock();
            if (!self) return;
            self->handle_batch();
            {
                std::lock_guard lock(self->mutex);
                *handed_off = true;
            }
            self->changed.notify_all();
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !polling || *handed_off; });
        if (!polling) break;
    }
    loop.call_soon_threadsafe([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->join_poller();
        if (auto ended = std::exchange(self->poller_ended, std::nullopt)) ended->resolve();
    });
}

bool AlertManager::Shared::wait_for_alert()
{
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, ALERT_WAIT, [&] { return !polling || alerts_queued; });
        if (!polling) return false;
        if (std::exchange(alerts_queued, false)) return true;
    }
    // Not told within the wait: the queue itself says.
    return session.wait_for_alert(lt::milliseconds(0)) != nullptr;
}

void AlertManager::Shared::handle_batch()
{
    if (!owner || owner->get_state() != Component::STARTED) return;
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    if (alerts.empty()) return;
    logger().debug("Alerts queued: {}", alerts.size());
    if (alerts.size() * 10 > static_cast<std::size_t>(alert_queue_size) * 9)
        logger().warning("Warning total alerts queued, {}, passes 90% of queue size.", alerts.size());
    auto batch = std::make_shared<BatchCount>();
    for (const lt::alert* alert : alerts) {
        const std::string type = alert->what();
        if (logger().enabled_for(log::DEBUG)) logger().debug("{}: {}", type, alert->message());
        const auto entry =
            std::find_if(handlers.begin(), handlers.end(), [&](const auto& e) { return e.first == type; });
        if (entry == handlers.end()) continue;
        for (const auto& handler : entry->second) schedule(handler, alert, type, batch);
    }
    if (!waiting.empty()) post_next_call();
}

void AlertManager::Shared::schedule(const AlertHandlerPtr& handler, const lt::alert* alert, const std::string& type,
                                    const std::shared_ptr<BatchCount>& batch)
{
    auto scheduled = std::make_shared<ScheduledCall>();
    scheduled->handler = handler;
    scheduled->alert = alert;
    scheduled->type = type;
    scheduled->taken = loop.now();
    scheduled->droppable = is_droppable_alert(type);
    scheduled->batch = batch;
    ++batch->left;
    waiting.push_back(scheduled);
    std::lock_guard lock(mutex);
    delayed_calls.push_back(std::move(scheduled));
}

void AlertManager::Shared::post_next_call()
{
    if (next_call_posted) return;
    next_call_posted = true;
    loop.call_soon([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->run_next_calls();
    });
}

void AlertManager::Shared::run_next_calls()
{
    next_call_posted = false;
    // However the turn ends, a failing handler included (its failure goes
    // on to the loop's logging): the rest is posted behind whatever the
    // handlers queued, or the batch is done.
    struct EndTurn {
        Shared& self;
        ~EndTurn()
        {
            if (!self.waiting.empty()) {
                self.post_next_call();
                // The poller waits for the whole batch: waking it for each
                // turn would have it scan the batch once per turn.
                return;
            }
            self.post_batch_end();
            std::lock_guard lock(self.mutex);
            self.changed.notify_all();
        }
    } end_turn{*this};
    // A turn for each call would cost a look at every socket and timer per
    // alert, most of the loop's time while thousands of torrents load.
    const TimePoint slice_end = loop.now() + std::chrono::duration_cast<std::chrono::nanoseconds>(ALERT_CALLS_SLICE);
    while (!waiting.empty()) {
        run_call();
        if (loop.now() >= slice_end) break;
    }
}

void AlertManager::Shared::run_call()
{
    const std::shared_ptr<ScheduledCall> call = std::move(waiting.front());
    waiting.pop_front();
    struct Finish {
        ScheduledCall& call;
        ~Finish()
        {
            call.finished = true;
            BatchCount& batch = *call.batch;
            if (--batch.left == 0 && batch.dropped > 0)
                logger().warning("Alert handler calls dropped after waiting over {} s: {}",
                                 ALERT_HANDLERS_TIMEOUT.count(), batch.dropped);
        }
    } finish{*call};
    const Duration waited = loop.now() - call->taken;
    if (waited > ALERT_HANDLERS_TIMEOUT) {
        if (call->droppable) {
            // One line per batch at warning level; the count follows.
            const auto level = call->batch->dropped++ == 0 ? log::WARNING : log::DEBUG;
            logger().log(level, "Alert handler was timed-out before being called {} ({})", call->handler->name,
                         call->type);
            return;
        }
        logger().warning("Alert handler {} for {} was called {:.1f} s after its alert was taken", call->handler->name,
                         call->type, waited.count());
    }
    call->handler->call(*call->alert);
}

void AlertManager::Shared::post_batch_end()
{
    if (batch_end_handlers.empty()) return;
    // A copy: a handler may deregister itself or another.
    loop.call_soon([handlers = batch_end_handlers] {
        for (const auto& handler : handlers) (*handler)();
    });
}

void AlertManager::Shared::cancel_calls()
{
    waiting.clear();
    {
        std::lock_guard lock(mutex);
        for (auto& c : delayed_calls) c->finished = true;
        delayed_calls.clear();
    }
    changed.notify_all();
}

void AlertManager::Shared::stop_polling()
{
    {
        std::lock_guard lock(mutex);
        polling = false;
    }
    changed.notify_all();
}

void AlertManager::Shared::join_poller()
{
    if (poller.joinable()) poller.join();
}

// ----- AlertManager ---------------------------------------------------------

AlertManager::AlertManager(lt::session& session)
    : Component("AlertManager"), shared_(std::make_shared<Shared>(Loop::current(), session, *this))
{
    logger().debug("AlertManager init...");
    set_alert_queue_size(DEFAULT_ALERT_QUEUE_SIZE);
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(ALERT_MASK)));
    session.apply_settings(std::move(pack));
    // Called on the engine's thread, which holds its queue's lock meanwhile:
    // it only sets the flag and wakes the poller.
    session.set_alert_notify([weak = std::weak_ptr<Shared>(shared_)] {
        const auto shared = weak.lock();
        if (!shared) return;
        {
            std::lock_guard lock(shared->mutex);
            shared->alerts_queued = true;
        }
        shared->changed.notify_all();
    });
}

AlertManager::~AlertManager()
{
    shared_->session.set_alert_notify({});
    shared_->owner = nullptr;
    shared_->stop_polling();
    shared_->cancel_calls();
    shared_->join_poller();
}

void AlertManager::set_alert_queue_size(int size)
{
    shared_->alert_queue_size = size;
    logger().info("Alert Queue Size set to {}", size);
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::alert_queue_size, size);
    shared_->session.apply_settings(std::move(pack));
}

void AlertManager::register_handler(std::string alert_type, AlertHandlerPtr handler)
{
    if (alert_type.ends_with(ALERT_SUFFIX)) alert_type.resize(alert_type.size() - ALERT_SUFFIX.size());
    auto& handlers = shared_->handlers;
    auto entry = std::find_if(handlers.begin(), handlers.end(), [&](const auto& e) { return e.first == alert_type; });
    if (entry == handlers.end()) entry = handlers.insert(handlers.end(), {alert_type, {}});
    entry->second.push_back(std::move(handler));
    logger().debug("Registered handler for alert {}", alert_type);
}

void AlertManager::deregister_handler(const AlertHandlerPtr& handler)
{
    for (auto& [type, list] : shared_->handlers) std::erase(list, handler);
}

void AlertManager::register_batch_end_handler(BatchEndHandlerPtr handler)
{
    shared_->batch_end_handlers.push_back(std::move(handler));
}

void AlertManager::deregister_batch_end_handler(const BatchEndHandlerPtr& handler)
{
    std::erase(shared_->batch_end_handlers, handler);
}

Pending<void> AlertManager::start()
{
    // A poller of an earlier start that has not yet ended goes first: two
    // would take batches from under each other.
    shared_->join_poller();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->polling = true;
    }
    shared_->poller = std::thread([shared = shared_] { shared->poll(); });
    {
        std::lock_guard lock(shared_->mutex);
        shared_->dispatch = true;
    }
    shared_->changed.notify_all();
    return make_ready();
}

Pending<void> AlertManager::stop()
{
    shared_->stop_polling();
    shared_->cancel_calls();
    if (!shared_->poller.joinable()) return make_ready();
    if (!shared_->poller_ended) shared_->poller_ended.emplace();
    return *shared_->poller_ended;
}

Pending<void> AlertManager::pause()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->dispatch = false;
    }
    shared_->changed.notify_all();
    return make_ready();
}

Pending<void> AlertManager::resume()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->dispatch = true;
    }
    shared_->changed.notify_all();
    return make_ready();
}

}  // namespace ostrel::core
