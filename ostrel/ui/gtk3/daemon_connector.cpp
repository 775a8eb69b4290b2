/*
 * Connects the client to host-list entries and starts or stops daemons. connect first ends any
 * live connection, then attempt connects with the stored or the given credentials. on_connected
 * records the autoconnect host, runs the hooks and starts every component. on_connect_failed
 * chooses between a login prompt, an incompatible-client error, a delayed retry and a final error
 * dialog. Each waiting callback reaches the connector through self_'s watch, so a callback that
 * fires after the connector is gone rejects the result instead. stop_daemon stops either the
 * connected daemon or another one through a separate client.
 */
#include "ostrel/ui/gtk3/daemon_connector.hpp"

#include <stdexcept>
#include <utility>

#include "ostrel/async/component.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/connection_loss.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.daemon_connector");

}  // namespace

DaemonConnector::DaemonConnector(ui::HostList& hostlist, Hooks hooks)
    : hostlist_(hostlist), hooks_(std::move(hooks)), config_(gtkui_config()), self_(this)
{
}

DaemonConnector::~DaemonConnector() = default;

bool DaemonConnector::start_daemon(int port, const std::filesystem::path& config)
{
    if (ui::client().start_daemon(port, config)) {
        logger().debug("Localhost daemon started");
        return true;
    }
    // The error dialog is shown without waiting for it; false is returned right away.
    std::make_shared<ErrorDialog>(_("Unable to start daemon!"),
                                  _("Check ostreld package is installed and logs for further details"), hooks_.parent())
        ->run()
        .add_callbacks([](int) {},
                       [](const Failure& f) { logger().debug("The error dialog failed: {}", f.describe()); });
    return false;
}

Pending<Value> DaemonConnector::connect(const std::string& host_id, int try_counter,
                                        std::optional<std::string> username, std::optional<std::string> password)
{
    // The result is returned now and settled later by the attempt, a retry or the login prompt.
    Pending<Value> result;
    // The connector is looked up only when go runs, because end_connection may finish after the
    // connector is gone.
    auto go = [weak = self_.watch(), host_id, try_counter, username, password, result]() mutable {
        if (auto* self = weak.get())
            self->attempt(host_id, try_counter, username, password, result);
        else
            result.reject(Failure(std::runtime_error("The connection manager is gone")));
    };
    if (ui::client().connected()) {
        // One connection at a time: the old one is closed before the new
        // one is tried, and its disconnect stops (and closes) what it
        // started.
        end_connection().add_callbacks([go](const Value&) mutable { go(); }, [go](const Failure&) mutable { go(); });
    } else {
        go();
    }
    return result;
}

void DaemonConnector::attempt(const std::string& host_id, int try_counter, const std::optional<std::string>& username,
                              const std::optional<std::string>& password, Pending<Value> result)
{
    Pending<Value> connection;
    // Without typed credentials, the host list connects with the stored ones. Otherwise a missing
    // username falls back to the stored one and a missing password to "". For example, a typed
    // password alone pairs it with the stored username.
    if (!username && !password) {
        connection = hostlist_.connect_host(host_id);
    } else {
        const auto info = hostlist_.get_host_info(host_id);
        if (!info) {
            // An unknown host id rejects the result without any connection being tried.
            result.reject(Failure(std::invalid_argument("Bad host id")));
            return;
        }
        connection =
            ui::client().connect(info->host, info->port, username.value_or(info->username), password.value_or(""));
    }
    connection.add_callbacks(
        [weak = self_.watch(), host_id, result, username, password](const Value& value) {
            auto* self = weak.get();
            if (!self) return;
            // Credentials typed at the login prompt worked: the entry keeps
            // them, so the next connection needs no prompt.
            if (username || password) self->keep_credentials(host_id, username, password);
            self->on_connected(host_id, result, value);
        },
        [weak = self_.watch(), host_id, try_counter, result](const Failure& failure) mutable {
            if (auto* self = weak.get())
                self->on_connect_failed(host_id, try_counter, failure, result);
            else
                result.reject(failure);
        });
}

void DaemonConnector::keep_credentials(const std::string& host_id, const std::optional<std::string>& username,
                                       const std::optional<std::string>& password)
{
    const auto info = hostlist_.get_host_info(host_id);
    if (!info) return;
    // Host and port are kept as they are, and a missing password is stored as "". A failure to
    // update the entry is only logged.
    log_failure(hostlist_.update_host(host_id, info->host, Value(info->port), username.value_or(info->username),
                                      password.value_or("")),
                logger(), "Keeping the password of the host");
}

void DaemonConnector::on_connected(const std::string& host_id, Pending<Value> result, const Value& value)
{
    logger().debug("Connected to daemon: {}", value.repr());
    // autoconnect_host_id is written only while autoconnect is on.
    if (config_->get_item("autoconnect").as_bool()) config_->set_item("autoconnect_host_id", Value(host_id));
    if (const auto connection = ui::client().connection_info()) note_connection(*connection);
    // The connected hook runs before the components start. started runs only if they all start,
    // and a start failure is ignored.
    hooks_.connected();
    component::start().add_callbacks(
        [started = hooks_.started](const ComponentResults&) {
            if (started) started();
        },
        [](const Failure&) {});
    // This resolves before the components finish starting, so callers of connect do not wait for
    // started.
    result.resolve(value);
}

void DaemonConnector::on_connect_failed(const std::string& host_id, int try_counter, const Failure& failure,
                                        Pending<Value> result)
{
    Gtk::Window* parent = hooks_.parent();
    // The prompt appears only for the two login failures that carry a username. The username is
    // prefilled when the daemon sent it as a string.
    if (const auto* login = failure.get<UsernameBasedPasstroughError>();
        login && (failure.is<AuthenticationRequired>() || failure.is<BadLoginError>())) {
        const auto username =
            login->username().is_string() ? std::optional(login->username().as_string()) : std::optional<std::string>();
        auto dialog = std::make_shared<AuthenticationDialog>(failure.message(), username, parent);
        dialog->run().add_callbacks(
            [weak = self_.watch(), dialog, host_id, failure, result](int response) mutable {
                auto* self = weak.get();
                if (!self || response != RESPONSE_OK) {
                    result.reject(failure);
                    return;
                }
                // This is a fresh connect with no retries and the typed credentials, and its
                // outcome settles the original result. Cancelling, or a connector that is gone,
                // rejects the result with the first failure.
                self->connect(host_id, 0, dialog->get_username(), dialog->get_password()).forward_to(result);
            },
            [result, failure](const Failure&) mutable { result.reject(failure); });
        return;
    }
    // An incompatible client is never retried.
    if (failure.is<IncompatibleClient>()) {
        log_failure(std::make_shared<ErrorDialog>(_("Incompatible Client"), failure.message(), parent)->run(), logger(),
                    "The error dialog");
        result.reject(failure);
        return;
    }
    // For example, try_counter 2 allows up to three attempts, 0.5 seconds apart. Retries pass no
    // credentials, so they fall back to the stored ones even when the first attempt used typed
    // ones.
    if (try_counter > 0) {
        logger().info("Retrying connection.. Retries left: {}", try_counter);
        Loop::current().call_later(RETRY_DELAY,
                                   [weak = self_.watch(), host_id, try_counter, failure, result]() mutable {
                                       if (auto* self = weak.get())
                                           self->attempt(host_id, try_counter - 1, std::nullopt, std::nullopt, result);
                                       else
                                           result.reject(failure);
                                   });
        return;
    }
    std::string text = failure.message();
    // The hint is added only to the final error, and only when local auto-start is off.
    if (!config_->get_item("autostart_localhost").as_bool())
        text += "\n" + _("Auto-starting the daemon locally is not enabled. See \"Options\" on the \"Connection "
                         "Manager\".");
    log_failure(std::make_shared<ErrorDialog>(_("Failed To Connect"), text, parent)->run(), logger(),
                "The error dialog");
    result.reject(failure);
}

void DaemonConnector::stop_daemon(const std::string& host, int port, const std::string& username,
                                  const std::string& password, std::function<void()> answered)
{
    // Wrapping answered lets an empty function be passed.
    const auto then_query = [answered = std::move(answered)] {
        if (answered) answered();
    };
    // A match on host, port and username means the current connection is used. answered runs
    // whether the stop succeeds or fails.
    if (ui::client().connection_info() == ui::ConnectionInfo{host, port, username}) {
        stop_connected_daemon().add_callbacks([then_query](const Value&) { then_query(); },
                                              [then_query](const Failure&) { then_query(); });
        return;
    }
    // Without both credentials, nothing is sent and answered never runs.
    if (username.empty() || password.empty()) return;
    // Another daemon than the one this client talks to: a client of its own
    // logs in there just to ask it to stop.
    auto other = std::make_shared<ui::Client>();
    other->connect(host, port, username, password)
        .add_callbacks(
            [other, then_query](const Value&) {
                (*other)["daemon"]["shutdown"]().add_callbacks(
                    [other, then_query](const Value&) {
                        then_query();
                        log_failure(other->disconnect(), logger(), "Leaving the stopped daemon");
                    },
                    [other, then_query](const Failure& failure) {
                        logger().warning("The daemon refused to stop: {}", failure.describe());
                        then_query();
                        log_failure(other->disconnect(), logger(), "Leaving the daemon");
                    });
            },
            [other](const Failure& failure) { logger().warning("Unable to stop the daemon: {}", failure.describe()); });
}

}  // namespace ostrel::gtkui
