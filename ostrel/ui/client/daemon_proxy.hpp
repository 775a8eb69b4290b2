// What the client facade needs of a daemon connection, whether the daemon
// is a separate process reached over TLS or lives in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {

// An event handler takes the event's argument list. Handlers are held by
// shared pointer because a handler is known by identity: registering the
// same one twice must not make it run twice, and deregistering must find
// exactly the one registered.
using EventHandlerFunction = std::function<void(const List& args)>;
using EventHandler = std::shared_ptr<const EventHandlerFunction>;

EventHandler make_event_handler(EventHandlerFunction function);

// Event name -> handlers in registration order, events in the order they
// were first registered. Copying a table shares the handler lists of the
// events it knows (a proxy made from the client's table sees handlers the
// client adds to those events later); an event first registered in one
// copy gets a list of that copy's own.
class EventHandlerTable {
public:
    using Handlers = std::vector<EventHandler>;

    // The event's handlers, or null when the event is unknown.
    std::shared_ptr<Handlers> find(std::string_view event) const;
    // The event's handlers, created empty for a new event; `second` tells
    // whether the event was new.
    std::pair<std::shared_ptr<Handlers>, bool> get_or_create(const std::string& event);
    // Every known event name, handlers or not.
    std::vector<std::string> events() const;
    bool empty() const { return entries_.empty(); }

    auto begin() const { return entries_.cbegin(); }
    auto end() const { return entries_.cend(); }

private:
    std::vector<std::pair<std::string, std::shared_ptr<Handlers>>> entries_;
};

// Adds the handler unless that very handler is already in the list.
bool add_handler_once(EventHandlerTable::Handlers& handlers, const EventHandler& handler);
// Removes the handler when present.
bool remove_handler(EventHandlerTable::Handlers& handlers, const EventHandler& handler);

// The daemon connection went away while a call waited for its answer, or
// a call was made after it went away. Local only: never sent by a daemon.
class ConnectionLostError : public OstrelError {
public:
    explicit ConnectionLostError(Value message = Value()) : OstrelError(List{message}, Map{}, message) {}
    std::string_view class_name() const override { return "ConnectionLostError"; }
};

class DaemonProxy {
public:
    DaemonProxy() = default;
    DaemonProxy(const DaemonProxy&) = delete;
    DaemonProxy& operator=(const DaemonProxy&) = delete;
    virtual ~DaemonProxy() = default;

    // Calls "object.method" with the arguments; always answers a pending
    // result.
    virtual Pending<Value> call(const std::string& method, List args = {}, Map kwargs = {}) = 0;
    virtual Pending<Value> disconnect() = 0;
    virtual void register_event_handler(const std::string& event, const EventHandler& handler) = 0;
    virtual void deregister_event_handler(const std::string& event, const EventHandler& handler) = 0;

    virtual bool connected() const = 0;
    virtual bool is_standalone() const = 0;
    virtual std::string host() const = 0;
    virtual int port() const = 0;
    virtual std::string username() const = 0;
    virtual std::string daemon_version() const = 0;
    virtual int authentication_level() const = 0;
    // Level name -> number, and number -> level name.
    virtual Map auth_levels_mapping() const = 0;
    virtual Map auth_levels_mapping_reverse() const = 0;
    virtual std::uint64_t get_bytes_recv() const = 0;
    virtual std::uint64_t get_bytes_sent() const = 0;
};

// Makes the proxy of a daemon built inside this process (standalone mode)
// and registers every handler of the table with it. The client knows only
// this: the in-process daemon and its proxy come from a library of their
// own, which only the programs that offer standalone mode link.
using StandaloneProxyFactory = std::function<std::shared_ptr<DaemonProxy>(const EventHandlerTable& event_handlers)>;

}  // namespace ostrel::ui
