// The daemon's event bus.
//
// Daemon code and core plugins emit events here; each event goes first to
// the RPC sessions interested in it, then to the handlers registered in
// this process (in standalone mode these include the desktop interface's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/core/torrent_audience.hpp"
#include "ostrel/wire/event.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::core {

class RPCServer;

// A local event handler. Handlers are told apart by identity (the shared
// pointer), so the same function registered twice is one handler; the name
// is what logs show.
struct EventHandler {
    std::string name;
    // Called with the event's arguments.
    std::function<void(const List& args)> call;
};
using EventHandlerPtr = std::shared_ptr<const EventHandler>;

inline EventHandlerPtr make_event_handler(std::string name, std::function<void(const List& args)> call)
{
    return std::make_shared<const EventHandler>(EventHandler{std::move(name), std::move(call)});
}

class EventManager : public Component {
public:
    EventManager();

    // Sends the event to interested RPC sessions, then runs the local
    // handlers of its name in registration order. A failing handler is
    // logged and the others still run. Loop thread only.
    //
    // An event naming a torrent reaches only the sessions that may see it:
    // the audience given, else the one the lookup answers for the torrent.
    // A torrent the lookup does not know (or no lookup) is shown to
    // administrators only, so that a private torrent never leaks.
    void emit(const OstrelEvent& event, std::optional<TorrentAudience> audience = std::nullopt);
    // Sends the event to that RPC session only; no local handler runs.
    void emit_to_session(std::int64_t session_id, const OstrelEvent& event);

    // The server whose sessions hear the events, or none: a manager tested
    // on its own, or one whose server has gone. The server made with this
    // manager attaches itself and detaches when it goes.
    void set_rpc_server(RPCServer* server) { rpc_server_ = server; }
    RPCServer* rpc_server() const { return rpc_server_; }

    // For work that may finish after the manager is gone.
    Liveness<EventManager>::Watch watch() const { return alive_.watch(); }

    using TorrentAudienceLookup = std::function<std::optional<TorrentAudience>(const std::string& torrent_id)>;
    // The torrent manager answers who may see each of its torrents.
    void set_torrent_audience_lookup(TorrentAudienceLookup lookup) { audience_lookup_ = std::move(lookup); }

    // Appends the handler unless it is already registered for the event.
    void register_event_handler(const std::string& event, EventHandlerPtr handler);
    // Removes the handler when registered.
    void deregister_event_handler(const std::string& event, const EventHandlerPtr& handler);

private:
    std::vector<std::pair<std::string, std::vector<EventHandlerPtr>>> handlers_;
    TorrentAudienceLookup audience_lookup_;
    RPCServer* rpc_server_ = nullptr;
    Liveness<EventManager> alive_{this};
};

}  // namespace ostrel::core
