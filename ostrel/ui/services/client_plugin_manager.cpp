/*
 * Keeps the plugins enabled on this side in step with the connected daemon. The constructor builds
 * two event handlers that pass the plugin name of PluginEnabledEvent and PluginDisabledEvent to
 * enable_plugin and disable_plugin. start asks core.get_enabled_plugins and enables each name it
 * gets back. stop unregisters the handlers before disabling everything. follow_events tracks
 * registration in following_, so the constructor, start, stop and detach can each call it without
 * registering twice. Handlers and continuations reach the manager only through alive_, and detach
 * revokes it.
 */
#include "ostrel/ui/services/client_plugin_manager.hpp"

#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"

namespace ostrel::ui {

namespace {

OSTREL_LOGGER("ostrel.ui.services.client_plugin_manager");

const std::string ENABLED_EVENT = "PluginEnabledEvent";
const std::string DISABLED_EVENT = "PluginDisabledEvent";

}  // namespace

ClientPluginManager::ClientPluginManager(std::string_view config_file, std::string entry_name,
                                         std::string component_name)
    : PluginManagerBase(config_file, std::move(entry_name)), Component(std::move(component_name)), alive_(this)
{
    // Turns a member pointer into an event handler that reads the plugin name from the first event
    // argument. An event with no arguments, or with a first argument that is not a string, is
    // ignored.
    const auto follow = [this](void (ClientPluginManager::*on_event)(const std::string&)) {
        return make_event_handler(alive_.guard([this, on_event](const List& args) {
            if (!args.empty() && args.front().is_string()) (this->*on_event)(args.front().as_string());
        }));
    };
    enabled_handler_ = follow(&ClientPluginManager::on_plugin_enabled_event);
    disabled_handler_ = follow(&ClientPluginManager::on_plugin_disabled_event);
    // Registers at once, so events that arrive before start are still followed; the later
    // follow_events(true) in start then returns early.
    follow_events(true);
}

ClientPluginManager::~ClientPluginManager()
{
    detach();
}

void ClientPluginManager::detach()
{
    follow_events(false);
    // Deregisters before revoking, so the client stops delivering events before the handlers lose
    // their way back to this manager.
    alive_.revoke();
}

void ClientPluginManager::follow_events(bool follow)
{
    // Keeps the handlers from being registered twice, or deregistered when they were never added.
    if (follow == following_) return;
    following_ = follow;
    if (follow) {
        client().register_event_handler(ENABLED_EVENT, enabled_handler_);
        client().register_event_handler(DISABLED_EVENT, disabled_handler_);
    } else {
        client().deregister_event_handler(ENABLED_EVENT, enabled_handler_);
        client().deregister_event_handler(DISABLED_EVENT, disabled_handler_);
    }
}

Pending<void> ClientPluginManager::start()
{
    follow_events(true);
    Pending<void> done;
    maybe_pending([] { return client().call("core.get_enabled_plugins"); })
        .add_callbacks(
            [watch = alive_.watch(), done](const Value& names) mutable {
                std::vector<Pending<bool>> answers;
                if (names.is_list())
                    for (const Value& name : names.as_list()) {
                        // Read again for each name, so once the manager is gone the remaining
                        // names are skipped and only the enables already started are awaited.
                        ClientPluginManager* self = watch.get();
                        if (self && name.is_string())
                            answers.push_back(maybe_pending([&] { return self->enable_plugin(name.as_string()); }));
                    }
                // all_settled waits for every enable, successful or not, so one failing plugin
                // never fails start; an empty or non-list answer leaves nothing to wait for.
                all_settled(std::move(answers)).discard_value().forward_to(done);
            },
            [done](const Failure& f) mutable {
                logger().error("Cannot get the daemon's enabled plugins: {}", f.describe());
                // Resolves instead of rejecting, so start fires even when the daemon cannot be
                // asked.
                done.resolve();
            });
    return done;
}

Pending<void> ClientPluginManager::stop()
{
    // First, so that no event enables a plugin again while they go.
    follow_events(false);
    return disable_plugins();
}

void ClientPluginManager::on_plugin_enabled_event(const std::string& name)
{
    // The hook is guarded by alive_ and runs on both paths below, so it follows every answered
    // enable.
    auto after = alive_.guard([this, name] { after_plugin_enabled_event(name); });
    maybe_pending([&] { return enable_plugin(name); })
        .add_callbacks([after](bool) mutable { after(); },
                       [after, name](const Failure& f) mutable {
                           logger().warning("Failed to enable plugin \"{}\": ex: {}", name, f.describe());
                           after();
                       });
}

void ClientPluginManager::on_plugin_disabled_event(const std::string& name)
{
    // A successful disable needs nothing more; a failure is only logged.
    maybe_pending([&] { return disable_plugin(name); })
        .add_callbacks(
            [](bool) {},
            [name](const Failure& f) { logger().warning("Disabling plugin {} failed: {}", name, f.describe()); });
}

}  // namespace ostrel::ui
