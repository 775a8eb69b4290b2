// Engine alerts, handed from libtorrent to the event loop.
//
// A background thread, "alert-poller", waits for the engine's alerts and
// hands each batch to the loop, which calls the handlers registered for
// each alert type on later loop turns, as many calls a turn as fit in
// ALERT_CALLS_SLICE. The alerts of a batch stay
// valid until the engine is asked for the next batch, so the poller takes
// no new batch before every call of the last one has run or was dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/async/component.hpp"

namespace libtorrent {
struct session;
class alert;
}  // namespace libtorrent

namespace ostrel::core {

// An alert handler. Handlers are told apart by identity (the shared
// pointer); the name is what logs show.
struct AlertHandler {
    std::string name;
    std::function<void(const libtorrent::alert&)> call;
};
using AlertHandlerPtr = std::shared_ptr<const AlertHandler>;

// Called on its own loop turn once the last handler call of a batch of
// alerts has run: what the handlers gathered can be done for all of them at
// once.
using BatchEndHandlerPtr = std::shared_ptr<const std::function<void()>>;

inline AlertHandlerPtr make_alert_handler(std::string name, std::function<void(const libtorrent::alert&)> call)
{
    return std::make_shared<const AlertHandler>(AlertHandler{std::move(name), std::move(call)});
}

inline constexpr int DEFAULT_ALERT_QUEUE_SIZE = 10000;
// A handler call that has not started this long after its batch was taken
// is dropped when its alert is a pure notification; any other call is made
// late, with a warning.
inline constexpr Duration ALERT_HANDLERS_TIMEOUT{2};
// The loop time the handler calls of a batch take before the loop serves
// other work: the first call that ends past it ends the turn.
inline constexpr Duration ALERT_CALLS_SLICE{0.002};

// Whether calls for alerts of `type` (without "_alert") may be dropped:
// only alerts whose news a later alert brings again.
bool is_droppable_alert(std::string_view type);

class AlertManager : public Component {
public:
    // Applies the alert queue size and the alert mask to the session, which
    // must outlive the manager.
    explicit AlertManager(libtorrent::session& session);
    ~AlertManager() override;

    void set_alert_queue_size(int size);
    // The type is the alert's name with or without "_alert"
    // ("torrent_finished" or "torrent_finished_alert"). A handler
    // registered twice is called twice.
    void register_handler(std::string alert_type, AlertHandlerPtr handler);
    // Removes the handler from every type.
    void deregister_handler(const AlertHandlerPtr& handler);
    void register_batch_end_handler(BatchEndHandlerPtr handler);
    void deregister_batch_end_handler(const BatchEndHandlerPtr& handler);

    // Starts the poller thread, then lets it dispatch.
    Pending<void> start() override;
    // Cancels the handler calls still waiting; fires once the poller
    // thread has ended.
    Pending<void> stop() override;
    // Holds dispatch: alerts stay in the engine's queue until resume.
    Pending<void> pause() override;
    Pending<void> resume() override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::core
