#include "ostrel/core/remote_file_progress.hpp"

#include "ostrel/async/loop.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/wire/event.hpp"

namespace ostrel::core {

void RemoteFileProgress::operator()(std::int64_t hashed, std::int64_t total) const
{
    const std::int64_t session = session_id_;
    loop_->call_soon_threadsafe([session, hashed, total] {
        if (RPCServer* server = find_rpc_server())
            server->emit_event_for_session_id(session, CreateTorrentProgressEvent(hashed, total));
    });
}

}  // namespace ostrel::core
