#include "ostrel/core/alert_manager.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.core.alertmanager");
    return l;
}

constexpr std::string_view ALERT_SUFFIX = "_alert";

// The engine wait of one poller round, taken in short slices so that a
// stop is noticed at once.
constexpr auto ALERT_WAIT = std::chrono::milliseconds(1000);
constexpr auto ALERT_WAIT_SLICE = std::chrono::milliseconds(50);

// Dropping one of these loses a torrent or its resume data, and a shutdown
// waiting for resume data would never end; a late call is logged instead.
constexpr std::array<std::string_view, 4> NEVER_DROPPED{
    "add_torrent",
    "save_resume_data",
    "save_resume_data_failed",
    "state_update",
};

const lt::alert_category_t ALERT_MASK = lt::alert_category::error | lt::alert_category::port_mapping |
                                        lt::alert_category::storage | lt::alert_category::tracker |
                                        lt::alert_category::status | lt::alert_category::ip_block |
                                        lt::alert_category::performance_warning | lt::alert_category::file_progress;

// A handler call scheduled on the loop. `finished` is what the poller
// thread reads; the delayed call itself belongs to the loop thread.
struct ScheduledCall {
    std::atomic<bool> finished{false};
    DelayedCall call;
};

}  // namespace

struct AlertManager::Shared : std::enable_shared_from_this<AlertManager::Shared> {
    Shared(Loop& loop, lt::session& session, Component& owner) : loop(loop), session(session), owner(&owner) {}

    Loop& loop;
    lt::session& session;

    // Loop thread only.
    Component* owner;
    int alert_queue_size = DEFAULT_ALERT_QUEUE_SIZE;
    std::vector<std::pair<std::string, std::vector<AlertHandlerPtr>>> handlers;
    std::optional<Pending<void>> poller_ended;
    std::thread poller;

    // Shared with the poller thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool polling = false;
    bool dispatch = false;
    std::vector<std::shared_ptr<ScheduledCall>> delayed_calls;

    void poll();
    bool wait_for_alert();
    void handle_batch();
    void schedule(const AlertHandlerPtr& handler, const lt::alert* alert, const std::string& type);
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
    for (auto waited = std::chrono::milliseconds(0); waited < ALERT_WAIT; waited += ALERT_WAIT_SLICE) {
        {
            std::lock_guard lock(mutex);
            if (!polling) return false;
        }
        if (session.wait_for_alert(ALERT_WAIT_SLICE)) return true;
    }
    return false;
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
    for (const lt::alert* alert : alerts) {
        const std::string type = alert->what();
        if (logger().enabled_for(log::DEBUG)) logger().debug("{}: {}", type, alert->message());
        const auto entry =
            std::find_if(handlers.begin(), handlers.end(), [&](const auto& e) { return e.first == type; });
        if (entry == handlers.end()) continue;
        for (const auto& handler : entry->second) schedule(handler, alert, type);
    }
}

void AlertManager::Shared::schedule(const AlertHandlerPtr& handler, const lt::alert* alert, const std::string& type)
{
    auto scheduled = std::make_shared<ScheduledCall>();
    const TimePoint taken = loop.now();
    const bool never_drop = std::find(NEVER_DROPPED.begin(), NEVER_DROPPED.end(), type) != NEVER_DROPPED.end();
    std::weak_ptr<Shared> weak = weak_from_this();
    scheduled->call = loop.call_later(Duration(0), [weak, scheduled, handler, alert, type, taken, never_drop] {
        // Marked finished however the call ends, a failing handler included
        // (its failure goes on to the loop's logging).
        struct Finish {
            std::weak_ptr<Shared> weak;
            ScheduledCall& call;
            ~Finish()
            {
                call.finished = true;
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->mutex);
                    self->changed.notify_all();
                }
            }
        } finish{weak, *scheduled};
        auto self = weak.lock();
        if (!self) return;
        const Duration waited = self->loop.now() - taken;
        if (waited > ALERT_HANDLERS_TIMEOUT) {
            if (!never_drop) {
                logger().warning("Alert handler was timed-out before being called {} ({})", handler->name, type);
                return;
            }
            logger().warning("Alert handler {} for {} was called {:.1f} s after its alert was taken", handler->name,
                             type, waited.count());
        }
        handler->call(*alert);
    });
    std::lock_guard lock(mutex);
    delayed_calls.push_back(std::move(scheduled));
}

void AlertManager::Shared::cancel_calls()
{
    {
        std::lock_guard lock(mutex);
        for (auto& c : delayed_calls) {
            c->call.cancel();
            c->finished = true;
        }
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
}

AlertManager::~AlertManager()
{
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
