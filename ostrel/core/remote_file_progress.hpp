// Progress of a torrent being created in the daemon, sent to the one RPC
// session that asked for it.
#pragma once

#include <cstdint>

#include "ostrel/async/liveness.hpp"

namespace ostrel {
class Loop;
}

namespace ostrel::core {

class EventManager;

// A progress function for torrent creation. The hashing runs on a worker
// thread, so each report is handed to the loop thread, which sends
// CreateTorrentProgressEvent to the session the creation was asked by.
// That session is fixed when the request is dispatched: a later caller
// never gets another session's progress. The event manager and its RPC
// server are reached on the loop thread for each report, so a report that
// arrives after either has gone is dropped rather than sent through a
// dangling pointer.
class RemoteFileProgress {
public:
    // The loop must outlive every report; `events` need not.
    RemoteFileProgress(Loop& loop, const EventManager& events, std::int64_t session_id);

    // Callable from any thread.
    void operator()(std::int64_t hashed, std::int64_t total) const;

    std::int64_t session_id() const { return session_id_; }

private:
    Loop* loop_;
    Liveness<EventManager>::Watch events_;
    std::int64_t session_id_;
};

}  // namespace ostrel::core
