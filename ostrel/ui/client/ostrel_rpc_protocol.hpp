// The client end of the daemon RPC protocol: sends requests and turns the
// daemon's answers and events into fired pending results and handler calls.
// Knows nothing of sockets; the connection that owns it feeds it bytes and
// writes the frames it makes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/daemon_proxy.hpp"
#include "ostrel/ui/client/ostrel_rpc_request.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {

// Message codes, equal to the daemon's.
inline constexpr int RPC_RESPONSE = 1;
inline constexpr int RPC_ERROR = 2;
inline constexpr int RPC_EVENT = 3;

class OstrelRPCProtocol : public OstrelTransferProtocol {
public:
    // The proxy side: who waits for which answer, and who hears events.
    class Peer {
    public:
        // Takes the pending result of that request out of the table.
        // Throws KeyError for an id nobody waits for.
        virtual Pending<Value> pop_deferred(std::int64_t request_id) = 0;
        virtual const EventHandlerTable& event_handlers() const = 0;

    protected:
        ~Peer() = default;
    };

    // The peer may go away before the connection does; answers arriving
    // after that are dropped.
    OstrelRPCProtocol(Loop& loop, std::weak_ptr<Peer> peer);

    // Sends the request alone in one message. Throws when it cannot be
    // encoded or written.
    void send_request(const OstrelRPCRequest& request);

protected:
    void message_received(Value message) override;

private:
    void handle_event(const List& message) const;
    void handle_error(const List& message, Pending<Value> result, const OstrelRPCRequest* request) const;

    Loop& loop_;
    std::weak_ptr<Peer> peer_;
    // Sent requests by id, kept only to describe the call in error logs.
    std::map<std::int64_t, OstrelRPCRequest> requests_;
};

}  // namespace ostrel::ui
