// Progress of a torrent being created in the daemon, sent to the one RPC
// session that asked for it.
#pragma once

#include <cstdint>

namespace ostrel {
class Loop;
}

namespace ostrel::core {

// A progress function for torrent creation. The hashing runs on a worker
// thread, so each report is handed to the loop thread, which sends
// CreateTorrentProgressEvent to the session the creation was asked by.
// That session is fixed when the request is dispatched: a later caller
// never gets another session's progress. The RPC server is looked up on the
// loop thread for each report, so a report that arrives after the server
// has gone is dropped rather than sent through a dangling pointer.
class RemoteFileProgress {
public:
    // The loop must outlive every report.
    RemoteFileProgress(Loop& loop, std::int64_t session_id) : loop_(&loop), session_id_(session_id) {}

    // Callable from any thread.
    void operator()(std::int64_t hashed, std::int64_t total) const;

    std::int64_t session_id() const { return session_id_; }

private:
    Loop* loop_;
    std::int64_t session_id_;
};

}  // namespace ostrel::core
