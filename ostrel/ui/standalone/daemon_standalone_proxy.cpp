/*
 * Puts an in-process StandaloneDaemon, made by a factory, behind the DaemonProxy interface. The
 * constructor starts the daemon, copies its auth-level tables and registers the caller's handlers.
 * call looks up the RPC method and runs it as the local caller, turning a failed lookup into a
 * failed pending result. disconnect drops the daemon; after that, call fails with
 * ConnectionLostError and handler changes do nothing.
 */
#include "ostrel/ui/standalone/daemon_standalone_proxy.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "ostrel/files/local_auth.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::ui {

namespace {

OSTREL_LOGGER("ostrel.ui.standalone.daemon_standalone_proxy");

}  // namespace

DaemonStandaloneProxy::DaemonStandaloneProxy(const EventHandlerTable& event_handlers,
                                             const StandaloneDaemonFactory& make_daemon)
    : daemon_(make_daemon())
{
    // The check comes before start so an empty pointer is never dereferenced; exceptions from the
    // factory itself reach the caller unchanged.
    if (!daemon_) throw std::logic_error("the standalone daemon factory made no daemon");
    daemon_->start();
    logger().debug("daemon created!");
    // The tables are copied once, so the accessors still answer after disconnect has dropped the
    // daemon.
    auth_levels_mapping_ = daemon_->auth_levels_mapping();
    auth_levels_mapping_reverse_ = daemon_->auth_levels_mapping_reverse();
    // Each handler in each event's list is registered on its own.
    for (const auto& [event, handlers] : event_handlers)
        for (const auto& handler : *handlers) daemon_->register_event_handler(event, handler);
}

DaemonStandaloneProxy::~DaemonStandaloneProxy() = default;

// Arguments arrive by value: the daemon works on copies of its own, so the
// caller may change or drop what it passed as soon as call returns.
Pending<Value> DaemonStandaloneProxy::call(const std::string& method, List args, Map kwargs)
{
    if (!daemon_)
        return Pending<Value>::failed(
            ConnectionLostError(fmt::format("Cannot call {}: the in-process daemon was stopped", method)));
    StandaloneMethod function;
    try {
        // This throws for a name with no registered method.
        function = daemon_->get_object_method(method);
    } catch (...) {
        // catch (...) turns any exception into a Failure with up to 16 frames of stack text, so
        // the caller gets a failed result rather than an exception.
        Failure failure = Failure::current();
        failure.set_traceback(stack_text(16));
        logger().error("Failed to call {} in standalone mode: {}", method, failure.describe());
        return Pending<Value>::failed(std::move(failure));
    }
    // The method sees CallContext::local() as its caller.
    return maybe_pending([&] { return function(CallContext::local(), args, kwargs); });
}

Pending<Value> DaemonStandaloneProxy::disconnect()
{
    connected_ = false;
    // Once the daemon is reset, call, register_event_handler and deregister_event_handler all find
    // daemon_ null.
    daemon_.reset();
    return Pending<Value>::ready(Value(true));
}

void DaemonStandaloneProxy::register_event_handler(const std::string& event, const EventHandler& handler)
{
    if (daemon_) daemon_->register_event_handler(event, handler);
}

void DaemonStandaloneProxy::deregister_event_handler(const std::string& event, const EventHandler& handler)
{
    if (daemon_) daemon_->deregister_event_handler(event, handler);
}

std::string DaemonStandaloneProxy::username() const
{
    return std::string(LOCALCLIENT_USERNAME);
}

std::string DaemonStandaloneProxy::daemon_version() const
{
    return get_version();
}

int DaemonStandaloneProxy::authentication_level() const
{
    return AUTH_LEVEL_ADMIN;
}

StandaloneProxyFactory standalone_proxy_factory(StandaloneDaemonFactory make_daemon)
{
    // The factory is moved into the closure; each call of the returned function builds a new
    // daemon and a new proxy.
    return [make_daemon = std::move(make_daemon)](const EventHandlerTable& event_handlers) {
        return std::make_shared<DaemonStandaloneProxy>(event_handlers, make_daemon);
    };
}

}  // namespace ostrel::ui
