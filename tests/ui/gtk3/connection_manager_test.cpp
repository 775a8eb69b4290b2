/*
 * Tests the connection manager dialog and the DaemonConnector behind it against fake daemons on
 * loopback ports. The fixture builds a Loop running the GLib loop, a fake daemon and a
 * ConnectionManager whose host list resolves names through a test resolver; two shared name sets
 * let a test make a host fail to resolve either for the status probe or only for the dialog's
 * button checks. SetUp clears the default host entry, and TearDown closes open dialogs,
 * disconnects the client and destroys the manager before the daemon. Tests drive the dialog
 * through its buttons and builder widgets, then run the loop until rows, dialogs, log lines or
 * daemon requests show the expected outcome.
 */
#include "ostrel/ui/gtk3/connection_manager.hpp"

#include <gtest/gtest.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/daemon_connector.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// Started with every component once a connection is made.
class Probe : public Component {
public:
    Probe() : Component("Probe") {}
};

// A component whose start ends only when the test says so, as the torrent
// list's ends once its first answer is in.
class HeldStart : public Component {
public:
    HeldStart() : Component("HeldStart") {}
    // Hands out the shared gate, so the component stays STARTING until the test resolves it.
    Pending<void> start() override { return gate; }
    Pending<void> gate;
};

// The visible top-level dialog of that title, or nullptr.
Gtk::Dialog* find_dialog(const std::string& title)
{
    // Walks all toplevel windows on each call, so it sees dialogs opened or closed since the last
    // call.
    for (auto* window : Gtk::Window::list_toplevels())
        if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
            dialog && dialog->get_visible() && dialog->get_title() == title)
            return dialog;
    return nullptr;
}

// Appends the text of every label under the widget, depth first, one per line.
void collect_label_text(Gtk::Widget& widget, std::string& out)
{
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) out += label->get_text() + "\n";
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (auto* child : container->get_children()) collect_label_text(*child, out);
}

std::string dialog_text(Gtk::Dialog& dialog)
{
    std::string out;
    collect_label_text(dialog, out);
    return out;
}

// The loopback address written so that it is not taken for this machine.
constexpr const char* REMOTE_HOST = "127.1";

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Names in `unresolvable` fail to resolve, which makes their probe
        // answer "Offline" without any connection attempt; names in
        // `unresolvable_for_buttons` fail only the dialog's own check.
        const auto resolver = [](std::shared_ptr<std::set<std::string>> failing) {
            // Holds the shared set, so names a test adds later still take effect.
            return [failing](const std::string& host) {
                // Unresolvable names give a failed Pending; any other name resolves to itself as
                // its single address.
                if (failing->contains(host))
                    return Pending<std::vector<std::string>>::failed(Failure(std::runtime_error("unknown host")));
                return make_ready(std::vector<std::string>{host});
            };
        };
        // The first resolver serves the host list's probes, the second the manager's own checks.
        manager = std::make_unique<ConnectionManager>(parts, std::make_unique<ui::HostList>(resolver(unresolvable)),
                                                      resolver(unresolvable_for_buttons));
        // The default entry names the standard port, which a daemon of the
        // machine may hold.
        for (const auto& host : manager->hostlist().get_hosts_info()) manager->hostlist().remove_host(host.host_id);
    }

    void TearDown() override
    {
        // Every visible dialog gets RESPONSE_CLOSE before the client disconnects.
        for (auto* window : Gtk::Window::list_toplevels())
            if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window); dialog && dialog->get_visible())
                dialog->response(RESPONSE_CLOSE);
        if (ui::client().connected()) {
            const auto gone = ui::client().disconnect();
            // A bounded wait, so a daemon that never answers cannot hang the teardown.
            loop.run_until([&] { return gone.is_ready(); }, Duration(10));
        }
        // The manager goes before the daemon, and run_ready runs the callbacks already queued
        // while the daemon still exists.
        manager.reset();
        loop.run_ready();
        daemon.reset();
    }

    std::string add_host(int port, const std::string& user = "", const std::string& host = "127.0.0.1")
    {
        // A password is given only with a user name; "secret" is what the editing test expects to
        // be kept.
        const auto added = manager->hostlist().add_host(host, Value(port), user, user.empty() ? "" : "secret");
        EXPECT_TRUE(loop.run_until([&] { return added.is_ready(); }));
        // The host list answers asynchronously with the new host id.
        return added.value();
    }

    template <typename T>
    T* widget(std::string_view id)
    {
        // Widgets of the main dialog; host_widget reads those of the add and edit dialog.
        return builder_widget<T>(manager->builder(), id);
    }
    template <typename T>
    T* host_widget(std::string_view id)
    {
        return builder_widget<T>(manager->addhost_builder(), id);
    }

    // The stored entry [id, host, port, user, password] of that host.
    List stored_entry(const std::string& host_id)
    {
        // Reads the stored list itself, so tests see exactly what was written, password included.
        for (const Value& entry : manager->hostlist().config().get_item("hosts").as_list())
            if (entry.as_list().at(0) == Value(host_id)) return entry.as_list();
        return {};
    }

    // Opens the add-host dialog (or the edit dialog of the selected row).
    Gtk::Dialog& open_host_dialog(std::string_view button)
    {
        widget<Gtk::Button>(button)->clicked();
        EXPECT_NE(manager->addhost_dialog(), nullptr);
        return *manager->addhost_dialog();
    }

    // A double click on the row of that host.
    void activate_row(const std::string& host_id)
    {
        // Selecting first gives a row whose path and first column are passed to row_activated, as
        // a double click would.
        manager->select_host(host_id);
        auto selected = manager->treeview()->get_selection()->get_selected();
        ASSERT_TRUE(selected);
        manager->treeview()->row_activated(manager->treeview()->get_model()->get_path(selected),
                                           *manager->treeview()->get_column(0));
    }

    void close_error(const std::string& title)
    {
        // The dialog may close only when the loop runs, so the loop runs until it is gone.
        if (Gtk::Dialog* error = find_dialog(title)) error->response(RESPONSE_CLOSE);
        loop.run_until([&] { return find_dialog(title) == nullptr; });
    }

    Failure await_failure(const Pending<Value>& result)
    {
        EXPECT_TRUE(loop.run_until([&] { return result.is_ready(); }));
        EXPECT_TRUE(result.has_failed());
        result.ignore_failure();
        return result.failure();
    }

    test::TempConfigDir config;
    Loop loop{nullptr, 1};
    // Declared after loop and before the daemon and manager, so everything built after it runs
    // with the GLib loop inside this Loop, and members are destroyed in reverse order.
    GlibLoopScope glib{loop};
    std::unique_ptr<test::FakeDaemon> daemon = std::make_unique<test::FakeDaemon>(loop, test::shared_certificate());
    std::shared_ptr<std::set<std::string>> unresolvable = std::make_shared<std::set<std::string>>();
    std::shared_ptr<std::set<std::string>> unresolvable_for_buttons = std::make_shared<std::set<std::string>>();
    // A manager of its own: no main window.
    Parts parts;
    std::unique_ptr<ConnectionManager> manager;
};

TEST_F(ConnectionManagerTest, DialogShowsEachHostsStatusAndOffersConnectOnlyToReachableOnes)
{
    // A reserved port that refuses connections, so its host probes offline.
    const test::HeldPort refusing;
    const std::string online = add_host(daemon->port());
    const std::string offline = add_host(refusing.port());
    manager->show();
    ASSERT_TRUE(manager->running());
    // Statuses come from probe answers, so the loop runs until both rows have theirs.
    ASSERT_TRUE(loop.run_until(
        [&] { return manager->row_status(online) == "online" && manager->row_status(offline) == "offline"; }));

    manager->select_host(online);
    // Connect is sensitive only for the reachable host.
    EXPECT_TRUE(manager->connect_button()->get_sensitive());
    manager->select_host(offline);
    EXPECT_FALSE(manager->connect_button()->get_sensitive());

    // A disconnection stops every component, which closes the dialog.
    EXPECT_TRUE(manager->stop().is_ready());
    EXPECT_FALSE(manager->running());
}

TEST_F(ConnectionManagerTest, SuccessfulConnectionClosesTheDialogStartsComponentsAndRemembersTheHost)
{
    // Both settings are tried in one test; each round ends by disconnecting and removing its host
    // so the next starts clean.
    for (const bool autoconnect : {true, false}) {
        SCOPED_TRACE(autoconnect);
        auto settings = gtkui_config();
        settings->set_item("autoconnect", Value(autoconnect));
        // Cleared, so the check below sees only what this connection wrote.
        settings->set_item("autoconnect_host_id", Value());
        const Probe probe;
        const std::string host_id = add_host(daemon->port());
        manager->show();

        const auto connected = manager->connect(host_id);
        // Components start after the connection resolves, so the loop waits for both the
        // connection and the Probe reaching STARTED.
        ASSERT_TRUE(loop.run_until([&] { return connected.is_ready() && probe.get_state() == Component::STARTED; }));
        EXPECT_TRUE(connected.has_value());
        EXPECT_TRUE(ui::client().connected());
        EXPECT_FALSE(manager->running());
        // The host is remembered for autoconnect only when autoconnect is on; otherwise the
        // setting stays empty.
        EXPECT_EQ(settings->get_item("autoconnect_host_id"), autoconnect ? Value(host_id) : Value());

        const auto gone = ui::client().disconnect();
        loop.run_until([&] { return gone.is_ready(); });
        manager->hostlist().remove_host(host_id);
    }
}

TEST_F(ConnectionManagerTest, StartedRunsOnceAfterEveryComponentHasStarted)
{
    // Until then the first answers are still being put in: giving the heap
    // back earlier would leave their memory to be kept again.
    int started = 0;
    // A connector with no parent window and no dialog; started counts its calls.
    DaemonConnector connector(
        manager->hostlist(),
        {.parent = [] { return nullptr; }, .connected = [] {}, .started = [&started] { ++started; }});
    HeldStart held;
    const auto connected = connector.connect(add_host(daemon->port()));
    // The connection has resolved while HeldStart is still STARTING.
    ASSERT_TRUE(loop.run_until([&] { return connected.is_ready() && held.get_state() == Component::STARTING; }));
    EXPECT_TRUE(connected.has_value());
    loop.run_ready();
    // started waits for every component, the held one included.
    EXPECT_EQ(started, 0);

    held.gate.resolve();
    ASSERT_TRUE(loop.run_until([&] { return held.get_state() == Component::STARTED; }));
    loop.run_ready();
    // Exactly one call once the last component has started.
    EXPECT_EQ(started, 1);
}

TEST_F(ConnectionManagerTest, ConnectingWhileConnectedLeavesTheFirstDaemon)
{
    test::FakeDaemon second(loop, test::shared_certificate());
    const std::string first_id = add_host(daemon->port());
    const std::string second_id = add_host(second.port());
    const auto first = manager->connect(first_id);
    ASSERT_TRUE(loop.run_until([&] { return first.is_ready(); }));
    ASSERT_TRUE(first.has_value());

    // Connecting to the second daemon while still connected to the first.
    const auto next = manager->connect(second_id);
    ASSERT_TRUE(loop.run_until([&] { return next.is_ready(); }));
    EXPECT_TRUE(next.has_value());
    EXPECT_EQ(ui::client().connection_info()->port, second.port());
    // The client now uses the second daemon's port, and the first daemon's connection 0 closes.
    EXPECT_TRUE(loop.run_until([&] { return !daemon->is_open(0); }));
}

TEST_F(ConnectionManagerTest, RefusedConnectionIsRetriedThenReportedWithTheAutostartHint)
{
    const test::HeldPort refusing;
    struct Case {
        bool autostart;
        bool hint;
    };
    // Autostart off: the error carries the hint to enable it; autostart on: no hint.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.autostart);
        gtkui_config()->set_item("autostart_localhost", Value(c.autostart));
        const std::string host_id = add_host(refusing.port());
        const test::LogCapture log(log::INFO);

        // With 2 retries the log counts "Retries left" down from 2 to 1 and never prints 0.
        const Failure failure = await_failure(manager->connect(host_id, 2));
        EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 2"), 1u);
        EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 1"), 1u);
        EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 0"), 0u);

        Gtk::Dialog* error = find_dialog("Failed To Connect");
        ASSERT_NE(error, nullptr);
        const std::string text = dialog_text(*error);
        // The error dialog includes the failure's own message.
        EXPECT_NE(text.find(failure.message()), std::string::npos) << text;
        EXPECT_EQ(text.find("Auto-starting the daemon locally is not enabled. See "
                            "\"Options\" on the \"Connection "
                            "Manager\".") != std::string::npos,
                  c.hint)
            << text;
        error->response(RESPONSE_CLOSE);
        loop.run_until([&] { return find_dialog("Failed To Connect") == nullptr; });
        manager->hostlist().remove_host(host_id);
    }
}

TEST_F(ConnectionManagerTest, RefusedLoginAsksForCredentialsAndTriesThemOnce)
{
    // Any login whose password is not "right" is refused with BadLoginError; every other request
    // gets the standard answer.
    daemon->responder = [](const test::ReceivedRequest& r) -> std::optional<Value> {
        if (r.method == "daemon.login" && r.args.at(1) != Value("right"))
            return test::error_message(r.id, "BadLoginError", List{"Password does not match", r.args.at(0)}, {}, "");
        return test::standard_answer(r);
    };
    const std::string host_id = add_host(daemon->port(), "wrong");
    const auto result = manager->connect(host_id);

    Gtk::Dialog* login = nullptr;
    ASSERT_TRUE(loop.run_until([&] {
        login = find_dialog("Authenticate");
        return login != nullptr;
    }));
    // Told apart by what they show, not by their order in the container.
    Gtk::Entry* username = nullptr;
    Gtk::Entry* password = nullptr;
    std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& widget) {
        // The visible entry holds the user name, the hidden one the password.
        if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget)) (entry->get_visibility() ? username : password) = entry;
        if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
            for (auto* child : container->get_children()) collect(*child);
    };
    collect(*login);
    ASSERT_NE(username, nullptr);
    ASSERT_NE(password, nullptr);
    // The user name the daemon refused is offered again, and only the
    // password is asked for.
    EXPECT_EQ(username->get_text(), "wrong");
    // The refused name is offered again, read-only.
    EXPECT_FALSE(username->get_editable());
    EXPECT_EQ(password->get_text(), "");
    password->set_text("right");
    login->response(RESPONSE_OK);

    ASSERT_TRUE(loop.run_until([&] { return result.is_ready(); }));
    EXPECT_TRUE(result.has_value());
    const auto logins = daemon->requests_for("daemon.login");
    // One refused login, then one with the typed password, and no further tries.
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].args, (List{"wrong", "right"}));
}

// A second daemon on this machine has a local account of its own: the
// password typed for it at the login prompt is kept with the host entry,
// so the next connection logs in without asking again.
TEST_F(ConnectionManagerTest, PasswordTypedAtTheLoginPromptIsKeptForTheHost)
{
    // Only "second-daemons" is accepted, so the stored password fails first and the prompt opens.
    daemon->responder = [](const test::ReceivedRequest& r) -> std::optional<Value> {
        if (r.method == "daemon.login" && r.args.at(1) != Value("second-daemons"))
            return test::error_message(r.id, "BadLoginError", List{"Password does not match", r.args.at(0)}, {}, "");
        return test::standard_answer(r);
    };
    const auto added = manager->hostlist().add_host("127.0.0.1", Value(daemon->port()), "localclient", "this-machines");
    ASSERT_TRUE(loop.run_until([&] { return added.is_ready(); }));
    const std::string host_id = added.value();
    const auto first = manager->connect(host_id);

    Gtk::Dialog* login = nullptr;
    ASSERT_TRUE(loop.run_until([&] { return (login = find_dialog("Authenticate")) != nullptr; }));
    std::function<Gtk::Entry*(Gtk::Widget&)> password_entry = [&](Gtk::Widget& widget) -> Gtk::Entry* {
        // The hidden entry is the password field.
        if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget); entry && !entry->get_visibility()) return entry;
        if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
            for (auto* child : container->get_children())
                if (auto* found = password_entry(*child)) return found;
        return nullptr;
    };
    Gtk::Entry* password = password_entry(*login);
    ASSERT_NE(password, nullptr);
    password->set_text("second-daemons");
    login->response(RESPONSE_OK);
    ASSERT_TRUE(loop.run_until([&] { return first.is_ready(); }));
    ASSERT_TRUE(first.has_value());
    // Once the login succeeds the typed password replaces the stored one, while the user name
    // stays.
    EXPECT_TRUE(loop.run_until([&] { return stored_entry(host_id).at(4) == Value("second-daemons"); }))
        << Value(stored_entry(host_id)).repr();
    EXPECT_EQ(stored_entry(host_id).at(3), Value("localclient"));

    const auto gone = ui::client().disconnect();
    ASSERT_TRUE(loop.run_until([&] { return gone.is_ready(); }));
    const auto second = manager->connect(host_id);
    ASSERT_TRUE(loop.run_until([&] { return second.is_ready(); }));
    EXPECT_TRUE(second.has_value());
    // The second connection logs in with the kept password, so no prompt opens.
    EXPECT_EQ(find_dialog("Authenticate"), nullptr);
    const auto logins = daemon->requests_for("daemon.login");
    // Three logins: the refused one, the one with the typed password, and the second connection's.
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(logins[0].args, (List{"localclient", "this-machines"}));
    EXPECT_EQ(logins[2].args, (List{"localclient", "second-daemons"}));
}

TEST_F(ConnectionManagerTest, ButtonsFollowTheSelectedRowsStatusAndHost)
{
    test::FakeDaemon second(loop, test::shared_certificate());
    const test::HeldPort refusing;
    const std::string connected = add_host(daemon->port());
    const std::string local_online = add_host(second.port());
    // A local host made unresolvable for the probe, so it shows offline without any connection
    // attempt.
    const std::string local_offline = add_host(refusing.port(), "", "::1");
    unresolvable->insert("::1");
    // The same daemon reached through a name not taken for this machine, so its row counts as
    // remote.
    const std::string remote_online = add_host(daemon->port(), "admin", REMOTE_HOST);
    // Connected before the dialog opens, so that row shows "connected".
    const auto connection = manager->connect(connected);
    ASSERT_TRUE(loop.run_until([&] { return connection.is_ready(); }));
    ASSERT_TRUE(connection.has_value());

    manager->show();
    ASSERT_TRUE(loop.run_until([&] {
        return manager->row_status(connected) == "connected" && manager->row_status(local_online) == "online" &&
               manager->row_status(local_offline) == "offline" && manager->row_status(remote_online) == "online";
    })) << *manager->row_status(connected)
        << " " << *manager->row_status(local_online) << " " << *manager->row_status(local_offline) << " "
        << *manager->row_status(remote_online);

    struct Case {
        std::string host_id;
        bool connect;
        std::string connect_label;
        bool start;
        std::string start_label;
        std::string start_icon;
        bool remove;
    };
    // Per row: connect sensitive and label, start or stop sensitive, label and icon, remove
    // sensitive. Start or stop is offered for the connected host and the offline local one, and
    // only the connected row cannot be removed.
    const Case cases[] = {
        {connected, true, "_Disconnect", true, "_Stop Daemon", "process-stop-symbolic", false},
        {local_online, true, "C_onnect", false, "_Stop Daemon", "process-stop-symbolic", true},
        {local_offline, false, "C_onnect", true, "_Start Daemon", "system-run-symbolic", true},
        {remote_online, true, "C_onnect", false, "_Stop Daemon", "process-stop-symbolic", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_id == connected       ? "connected"
                     : c.host_id == local_online  ? "local online"
                     : c.host_id == local_offline ? "::1 offline"
                                                  : "remote online");
        manager->select_host(c.host_id);
        EXPECT_EQ(widget<Gtk::Button>("button_connect")->get_sensitive(), c.connect);
        EXPECT_EQ(widget<Gtk::Button>("button_connect")->get_label(), c.connect_label);
        EXPECT_EQ(widget<Gtk::Button>("button_startdaemon")->get_sensitive(), c.start);
        EXPECT_EQ(widget<Gtk::Label>("label_startdaemon")->get_label(), c.start_label);
        EXPECT_EQ(widget<Gtk::Image>("image_startdaemon")->property_icon_name().get_value(), c.start_icon);
        EXPECT_TRUE(widget<Gtk::Button>("button_edithost")->get_sensitive());
        EXPECT_EQ(widget<Gtk::Button>("button_removehost")->get_sensitive(), c.remove);
    }

    // With no row selected every row button is off, while refresh stays on.
    manager->treeview()->get_selection()->unselect_all();
    for (const auto* id : {"button_connect", "button_startdaemon", "button_edithost", "button_removehost"})
        EXPECT_FALSE(widget<Gtk::Button>(id)->get_sensitive()) << id;
    EXPECT_TRUE(widget<Gtk::Button>("button_refresh")->get_sensitive());

    // The stop button of the connected host asks that daemon to stop.
    manager->select_host(connected);
    widget<Gtk::Button>("button_startdaemon")->clicked();
    // Only the connected daemon receives daemon.shutdown.
    EXPECT_TRUE(loop.run_until([&] { return daemon->requests_for("daemon.shutdown").size() == 1; }));
    EXPECT_TRUE(second.requests_for("daemon.shutdown").empty());
}

TEST_F(ConnectionManagerTest, AHostNameThatDoesNotResolveCannotBeConnectedTo)
{
    const std::string host_id = add_host(daemon->port());
    manager->show();
    ASSERT_TRUE(loop.run_until([&] { return manager->row_status(host_id) == "online"; }));
    manager->select_host(host_id);
    ASSERT_TRUE(widget<Gtk::Button>("button_connect")->get_sensitive());

    // Now the dialog's own check fails to resolve, while the probe still reaches the daemon.
    unresolvable_for_buttons->insert("127.0.0.1");
    const test::LogCapture log(log::ERROR);
    widget<Gtk::Button>("button_refresh")->clicked();
    ASSERT_TRUE(loop.run_until([&] { return log.count(log::ERROR, "Error resolving host 127.0.0.1 to ip") > 0; }));
    // The failure is logged first; run_ready then lets the button update finish.
    loop.run_ready();
    // Connect and start are off and the label falls back to Start Daemon; edit and remove stay on.
    EXPECT_FALSE(widget<Gtk::Button>("button_connect")->get_sensitive());
    EXPECT_FALSE(widget<Gtk::Button>("button_startdaemon")->get_sensitive());
    EXPECT_EQ(widget<Gtk::Label>("label_startdaemon")->get_label(), "_Start Daemon");
    EXPECT_TRUE(widget<Gtk::Button>("button_edithost")->get_sensitive());
    EXPECT_TRUE(widget<Gtk::Button>("button_removehost")->get_sensitive());
}

TEST_F(ConnectionManagerTest, AddedHostsAreStoredAndShownAndRefusedOnesReported)
{
    manager->show();
    // Refresh is off while the list is empty.
    EXPECT_FALSE(widget<Gtk::Button>("button_refresh")->get_sensitive());

    // Cancelling adds nothing.
    open_host_dialog("button_addhost").response(0);
    loop.run_ready();
    EXPECT_TRUE(manager->hostlist().get_hosts_info().empty());

    // Round 0 adds a host, round 1 repeats the same details.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "new" : "duplicate");
        auto& dialog = open_host_dialog("button_addhost");
        host_widget<Gtk::Entry>("entry_hostname")->set_text("127.0.0.1");
        host_widget<Gtk::SpinButton>("spinbutton_port")->set_value(daemon->port());
        host_widget<Gtk::Entry>("entry_username")->set_text("admin");
        host_widget<Gtk::Entry>("entry_password")->set_text("pw");
        // Response 1 accepts the dialog.
        dialog.response(1);
        if (round == 0) {
            ASSERT_TRUE(loop.run_until([&] { return manager->hostlist().get_hosts_info().size() == 1; }));
            const auto host = manager->hostlist().get_hosts_info().front();
            // Stored as [id, host, port, user, password]; the probe then marks the row online and
            // refresh turns on.
            EXPECT_EQ(stored_entry(host.host_id), (List{host.host_id, "127.0.0.1", daemon->port(), "admin", "pw"}));
            EXPECT_TRUE(loop.run_until([&] { return manager->row_status(host.host_id) == "online"; }));
            EXPECT_TRUE(widget<Gtk::Button>("button_refresh")->get_sensitive());
        } else {
            // Identical details are refused and reported, and neither the host list nor the rows
            // grow.
            ASSERT_TRUE(loop.run_until([&] { return find_dialog("Error Adding Host") != nullptr; }));
            EXPECT_NE(dialog_text(*find_dialog("Error Adding Host")).find("Host details already in hostlist"),
                      std::string::npos);
            close_error("Error Adding Host");
            EXPECT_EQ(manager->hostlist().get_hosts_info().size(), 1u);
            EXPECT_EQ(manager->treeview()->get_model()->children().size(), 1u);
        }
    }
}

TEST_F(ConnectionManagerTest, TheStopButtonLogsInWithTheCredentialsOfARowAddedHere)
{
    // A daemon this client is not connected to: a separate client logs in
    // with the credentials typed in the add dialog and asks it to stop.
    manager->show();
    auto& dialog = open_host_dialog("button_addhost");
    host_widget<Gtk::Entry>("entry_hostname")->set_text("localhost");
    host_widget<Gtk::SpinButton>("spinbutton_port")->set_value(daemon->port());
    host_widget<Gtk::Entry>("entry_username")->set_text("admin");
    host_widget<Gtk::Entry>("entry_password")->set_text("pw");
    dialog.response(1);
    ASSERT_TRUE(loop.run_until([&] { return manager->hostlist().get_hosts_info().size() == 1; }));
    const std::string host_id = manager->hostlist().get_hosts_info().front().host_id;
    ASSERT_TRUE(loop.run_until([&] { return manager->row_status(host_id) == "online"; }));
    manager->select_host(host_id);
    // Insensitive for a daemon that is only online, but the operation
    // itself still stops it when asked.
    EXPECT_FALSE(widget<Gtk::Button>("button_startdaemon")->get_sensitive());
    // Forced sensitive so the click reaches its handler.
    widget<Gtk::Button>("button_startdaemon")->set_sensitive(true);
    widget<Gtk::Button>("button_startdaemon")->clicked();
    ASSERT_TRUE(loop.run_until([&] { return daemon->requests_for("daemon.shutdown").size() == 1; }));
    const auto logins = daemon->requests_for("daemon.login");
    ASSERT_FALSE(logins.empty());
    // The daemon saw a login with the credentials typed in the dialog, and the shared client stays
    // disconnected.
    EXPECT_EQ(logins.back().args, (List{"admin", "pw"}));
    EXPECT_FALSE(ui::client().connected());
}

TEST_F(ConnectionManagerTest, EditingKeepsTheStoredPasswordUnlessANewOneIsTyped)
{
    struct Case {
        const char* name;
        std::string typed;
        std::string stored;
    };
    // An empty password field keeps "secret"; a typed one replaces it.
    for (const Case& c : {Case{"untouched", "", "secret"}, Case{"typed", "new", "new"}}) {
        SCOPED_TRACE(c.name);
        const std::string host_id = add_host(daemon->port(), "admin");
        manager->show();
        manager->select_host(host_id);
        // The edit dialog is filled from the selected entry, except for the password.
        auto& dialog = open_host_dialog("button_edithost");
        EXPECT_EQ(dialog.get_title(), "Edit Host");
        EXPECT_EQ(host_widget<Gtk::Entry>("entry_hostname")->get_text(), "127.0.0.1");
        EXPECT_EQ(host_widget<Gtk::SpinButton>("spinbutton_port")->get_value_as_int(), daemon->port());
        EXPECT_EQ(host_widget<Gtk::Entry>("entry_username")->get_text(), "admin");
        // The stored password is never shown.
        EXPECT_EQ(host_widget<Gtk::Entry>("entry_password")->get_text(), "");
        host_widget<Gtk::Entry>("entry_username")->set_text("other");
        host_widget<Gtk::Entry>("entry_password")->set_text(c.typed);
        dialog.response(1);
        // The loop runs until the new user name is stored, then the password is checked.
        ASSERT_TRUE(loop.run_until([&] { return stored_entry(host_id).at(3) == Value("other"); }));
        EXPECT_EQ(stored_entry(host_id).at(4), Value(c.stored));

        // Closing the manager dialog between rounds lets the next round open it fresh.
        manager->close_dialog(RESPONSE_CLOSE);
        manager->hostlist().remove_host(host_id);
    }
}

TEST_F(ConnectionManagerTest, EditingTheConnectedHostDisconnectsAndRefusedUpdatesAreReported)
{
    const std::string connected = add_host(daemon->port());
    const std::string other = add_host(daemon->port(), "admin");
    const auto connection = manager->connect(connected);
    ASSERT_TRUE(loop.run_until([&] { return connection.is_ready(); }));
    manager->show();
    ASSERT_TRUE(loop.run_until([&] { return manager->row_status(connected) == "connected"; }));
    // A copy of the entry before the refused edit.
    const List before = stored_entry(connected);

    // Made a duplicate of the other entry: refused, and still the client
    // leaves the daemon whose entry was edited.
    manager->select_host(connected);
    auto& dialog = open_host_dialog("button_edithost");
    // Now the entry would match the other one's host, port and user.
    host_widget<Gtk::Entry>("entry_username")->set_text("admin");
    dialog.response(1);
    ASSERT_TRUE(loop.run_until([&] { return find_dialog("Error Updating Host") != nullptr; }));
    EXPECT_NE(dialog_text(*find_dialog("Error Updating Host")).find("Host details already in hostlist"),
              std::string::npos);
    close_error("Error Updating Host");
    // The client disconnects although the update was refused, and both stored entries stay as they
    // were.
    EXPECT_TRUE(loop.run_until([&] { return !ui::client().connected(); }));
    EXPECT_EQ(stored_entry(connected), before);
    EXPECT_EQ(stored_entry(other).at(3), Value("admin"));
}

TEST_F(ConnectionManagerTest, RemovingAHostDropsItsEntryAndRow)
{
    const std::string first = add_host(daemon->port());
    const std::string second = add_host(daemon->port(), "admin");
    manager->show();
    manager->select_host(first);
    widget<Gtk::Button>("button_removehost")->clicked();
    // Removal needs no loop run: the entry and the row are gone at once.
    EXPECT_FALSE(manager->hostlist().get_host_info(first));
    EXPECT_TRUE(manager->hostlist().get_host_info(second));
    EXPECT_FALSE(manager->row_status(first));
    EXPECT_TRUE(manager->row_status(second));
}

TEST_F(ConnectionManagerTest, PastedAddressesAreSplitIntoTheFields)
{
    struct Case {
        std::string clipboard;
        std::string host;
        int port;
        std::string username;
        std::string password;
    };
    // User and password before @ are split out, the host name is lowercased, a bracketed IPv6 host
    // loses its brackets, surrounding spaces are trimmed, and with no port the spin button shows
    // 58846.
    const Case cases[] = {
        {"admin:s3cret@My.Daemon.Example:4321", "my.daemon.example", 4321, "admin", "s3cret"},
        {"https://[::1]:9000/some/path", "::1", 9000, "", ""},
        {"  Box  ", "box", 58846, "", ""},
        // No host name in it: pasted as it is.
        {"/some/folder", "/some/folder", 58846, "", ""},
    };
    manager->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clipboard);
        auto& dialog = open_host_dialog("button_addhost");
        auto* hostname = host_widget<Gtk::Entry>("entry_hostname");
        Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text(c.clipboard);
        // Emitted as a paste keybinding would; the clipboard text arrives asynchronously.
        g_signal_emit_by_name(hostname->gobj(), "paste-clipboard");
        // The fields fill in over more than one step, so the loop runs until text appears and then
        // runs what is left.
        ASSERT_TRUE(loop.run_until([&] { return !hostname->get_text().empty(); }));
        loop.run_ready();
        EXPECT_EQ(hostname->get_text(), c.host);
        EXPECT_EQ(host_widget<Gtk::SpinButton>("spinbutton_port")->get_value_as_int(), c.port);
        EXPECT_EQ(host_widget<Gtk::Entry>("entry_username")->get_text(), c.username);
        EXPECT_EQ(host_widget<Gtk::Entry>("entry_password")->get_text(), c.password);
        // Cancelled so the next case starts from a fresh dialog.
        dialog.response(0);
        loop.run_ready();
    }
}

TEST_F(ConnectionManagerTest, CheckBoxesShowAndStoreTheStartUpOptions)
{
    auto settings = gtkui_config();
    settings->set_item("autoconnect", Value(true));
    settings->set_item("autostart_localhost", Value(false));
    settings->set_item("show_connection_manager_on_start", Value(true));
    manager->show();
    EXPECT_TRUE(widget<Gtk::CheckButton>("chk_autoconnect")->get_active());
    EXPECT_FALSE(widget<Gtk::CheckButton>("chk_autostart")->get_active());
    // chk_donotshow shows the inverse of show_connection_manager_on_start.
    EXPECT_FALSE(widget<Gtk::CheckButton>("chk_donotshow")->get_active());

    widget<Gtk::CheckButton>("chk_donotshow")->set_active(true);
    widget<Gtk::CheckButton>("chk_autostart")->set_active(true);
    widget<Gtk::CheckButton>("chk_autoconnect")->set_active(false);
    // Toggling writes each setting at once.
    EXPECT_EQ(settings->get_item("show_connection_manager_on_start"), Value(false));
    EXPECT_EQ(settings->get_item("autostart_localhost"), Value(true));
    EXPECT_EQ(settings->get_item("autoconnect"), Value(false));
}

// A stand-in for the daemon program on the search path: it records its
// arguments and exits without serving anything.
class ConnectionManagerAutostartTest : public ConnectionManagerTest {
protected:
    void SetUp() override
    {
        ConnectionManagerTest::SetUp();
        const char* path = std::getenv("PATH");
        // Saved so TearDown can restore PATH.
        saved_path = path ? path : "";
        {
            std::ofstream script(bin / "ostreld");
            // The script writes its arguments into the args file beside it.
            script << "#!/bin/sh\necho \"$@\" > '" << (bin / "args").string() << "'\n";
        }
        // Executable for its owner only.
        std::filesystem::permissions(bin / "ostreld", std::filesystem::perms::owner_all);
    }
    void TearDown() override
    {
        ::setenv("PATH", saved_path.c_str(), 1);
        // The base teardown runs after PATH is restored.
        ConnectionManagerTest::TearDown();
    }
    void use_path(const std::filesystem::path& folder) { ::setenv("PATH", folder.c_str(), 1); }

    // With auto-start on: a selected local host whose port refuses.
    std::string show_offline_host()
    {
        gtkui_config()->set_item("autostart_localhost", Value(true));
        const std::string host_id = add_host(refusing.port());
        manager->show();
        EXPECT_TRUE(loop.run_until([&] { return manager->row_status(host_id) == "offline"; }));
        manager->select_host(host_id);
        return host_id;
    }

    // bin holds the script; empty is a folder with no daemon program in it.
    test::TempDir bin;
    test::TempDir empty;
    std::string saved_path;
    const test::HeldPort refusing;
};

TEST_F(ConnectionManagerAutostartTest, ConnectingToAnOfflineLocalHostStartsADaemonAndRetries)
{
    use_path(bin.path());
    const std::string host_id = show_offline_host();
    const test::LogCapture log(log::INFO);

    activate_row(host_id);
    // Starting the daemon and the retries take longer, so the wait is longer.
    ASSERT_TRUE(loop.run_until([&] { return find_dialog("Failed To Connect") != nullptr; }, Duration(20)));
    // After the start the retries count "Retries left" from 6 down to 1.
    EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 6"), 1u);
    EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 1"), 1u);
    EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 0"), 0u);
    // No autostart hint, since autostart is on.
    EXPECT_EQ(dialog_text(*find_dialog("Failed To Connect")).find("Auto-starting"), std::string::npos);
    close_error("Failed To Connect");
    EXPECT_TRUE(loop.run_until([&] { return std::filesystem::exists(bin / "args"); }));
    // The daemon program was started with the host's port.
    EXPECT_NE(test::read_file(bin / "args").find("--port=" + std::to_string(refusing.port())), std::string::npos);
}

TEST_F(ConnectionManagerAutostartTest, ADaemonThatCannotStartIsReportedAndNotConnectedTo)
{
    use_path(empty.path());
    const std::string host_id = show_offline_host();
    const test::LogCapture log(log::INFO);

    // With no daemon program on PATH, starting fails and is reported.
    widget<Gtk::Button>("button_startdaemon")->clicked();
    ASSERT_TRUE(loop.run_until([&] { return find_dialog("Unable to start daemon!") != nullptr; }));
    close_error("Unable to start daemon!");

    activate_row(host_id);
    ASSERT_TRUE(loop.run_until([&] { return find_dialog("Unable to start daemon!") != nullptr; }));
    close_error("Unable to start daemon!");
    loop.run_ready();
    // No retry and no connection error follow, and the manager stays open.
    EXPECT_EQ(log.count(log::INFO, "Retrying connection"), 0u);
    EXPECT_EQ(find_dialog("Failed To Connect"), nullptr);
    EXPECT_TRUE(manager->running());
}

}  // namespace
}  // namespace ostrel::gtkui
