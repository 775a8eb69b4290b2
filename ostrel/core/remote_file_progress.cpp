/*
 * Turns each progress report into a loop-thread task that emits CreateTorrentProgressEvent to the
 * one stored session.
 */
#include "ostrel/core/remote_file_progress.hpp"

#include "ostrel/async/loop.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/wire/event.hpp"

namespace ostrel::core {

RemoteFileProgress::RemoteFileProgress(Loop& loop, const EventManager& events, std::int64_t session_id)
    : loop_(&loop), events_(events.watch()), session_id_(session_id)
{
}

void RemoteFileProgress::operator()(std::int64_t hashed, std::int64_t total) const
{
    // The task captures copies rather than this, since it may run after this object is gone; the
    // watch yields null once the event manager has gone.
    loop_->call_soon_threadsafe([events = events_, session = session_id_, hashed, total] {
        if (EventManager* manager = events.get())
            manager->emit_to_session(session, CreateTorrentProgressEvent(hashed, total));
    });
}

}  // namespace ostrel::core
