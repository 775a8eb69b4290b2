/*
 * Adapts core::Daemon to StandaloneDaemon. It builds the daemon from LocalDaemonOptions, offers
 * its RPC methods as closures that bind the arguments on every call, and forwards interface event
 * handlers to the core's event manager. Each interface handler is wrapped in a daemon-side
 * handler, and the pair is kept in registrations_, which is what deregistration searches.
 */
#include "ostrel/ui/standalone/local_daemon.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/daemon.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::ui {

struct LocalDaemon::Registration {
    std::string event;
    EventHandler handler;
    core::EventHandlerPtr daemon_handler;
};

LocalDaemon::LocalDaemon(const LocalDaemonOptions& options)
    : daemon_(std::make_unique<core::Daemon>(options.listen_interface, options.outgoing_interface, std::string(), -1,
                                             true, options.read_only_config_keys))
{
}

LocalDaemon::~LocalDaemon() = default;

void LocalDaemon::start()
{
    daemon_->start();
}

StandaloneMethod LocalDaemon::get_object_method(const std::string& name)
{
    std::shared_ptr<const ExportedMethod> method = daemon_->rpcserver().get_object_method(name);
    // The closure holds the name and the shared method by value, so it does not depend on the
    // lookup; arguments are matched to method->params on every call.
    return [name, method](const CallContext& caller, const List& args, const Map& kwargs) {
        return method->call(caller, bind_arguments(name, method->params, args, kwargs));
    };
}

void LocalDaemon::register_event_handler(const std::string& event, const EventHandler& handler)
{
    const bool known = std::any_of(registrations_.begin(), registrations_.end(),
                                   [&](const auto& r) { return r.event == event && r.handler == handler; });
    // A second registration of the same event and handler is ignored, so the daemon never holds
    // two wrappers that would run the handler twice.
    if (known) return;
    // The wrapper keeps its own copy of the handler and calls through it with the event's
    // arguments.
    auto daemon_handler = core::make_event_handler("interface", [handler](const List& args) { (*handler)(args); });
    daemon_->core().eventmanager().register_event_handler(event, daemon_handler);
    registrations_.push_back({event, handler, std::move(daemon_handler)});
}

void LocalDaemon::deregister_event_handler(const std::string& event, const EventHandler& handler)
{
    const auto found = std::find_if(registrations_.begin(), registrations_.end(),
                                    [&](const auto& r) { return r.event == event && r.handler == handler; });
    // A pair that was never registered is ignored.
    if (found == registrations_.end()) return;
    daemon_->core().eventmanager().deregister_event_handler(event, found->daemon_handler);
    // The entry is erased only after the event manager has dropped the wrapper, since
    // found->daemon_handler is what it is given.
    registrations_.erase(found);
}

Map LocalDaemon::auth_levels_mapping() const
{
    return core::auth_levels_mapping();
}

Map LocalDaemon::auth_levels_mapping_reverse() const
{
    return core::auth_levels_mapping_reverse();
}

StandaloneDaemonFactory local_daemon_factory(LocalDaemonOptions options)
{
    return [options = std::move(options)]() -> std::unique_ptr<StandaloneDaemon> {
        return std::make_unique<LocalDaemon>(options);
    };
}

}  // namespace ostrel::ui
