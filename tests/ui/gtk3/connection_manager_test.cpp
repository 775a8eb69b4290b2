#include "ostrel/ui/gtk3/connection_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtkui_config.hpp"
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

// The visible top-level dialog of that title, or nullptr.
Gtk::Dialog* find_dialog(const std::string& title)
{
    for (auto* window : Gtk::Window::list_toplevels())
        if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
            dialog && dialog->get_visible() && dialog->get_title() == title)
            return dialog;
    return nullptr;
}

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

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = std::make_unique<ConnectionManager>(std::make_unique<ui::HostList>(
            [](const std::string& host) { return make_ready(std::vector<std::string>{host}); }));
        // The default entry names the standard port, which a daemon of the
        // machine may hold.
        for (const auto& host : manager->hostlist().get_hosts_info()) manager->hostlist().remove_host(host.host_id);
    }

    void TearDown() override
    {
        for (auto* window : Gtk::Window::list_toplevels())
            if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window); dialog && dialog->get_visible())
                dialog->response(RESPONSE_CLOSE);
        if (ui::client().connected()) {
            const auto gone = ui::client().disconnect();
            loop.run_until([&] { return gone.is_ready(); }, Duration(10));
        }
        manager.reset();
        loop.run_ready();
        daemon.reset();
    }

    std::string add_host(int port, const std::string& user = "")
    {
        const auto added = manager->hostlist().add_host("127.0.0.1", Value(port), user, user.empty() ? "" : "secret");
        EXPECT_TRUE(loop.run_until([&] { return added.is_ready(); }));
        return added.value();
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
    GlibLoopScope glib{loop};
    std::unique_ptr<test::FakeDaemon> daemon = std::make_unique<test::FakeDaemon>(loop, test::shared_certificate());
    std::unique_ptr<ConnectionManager> manager;
};

TEST_F(ConnectionManagerTest, DialogShowsEachHostsStatusAndOffersConnectOnlyToReachableOnes)
{
    const test::HeldPort refusing;
    const std::string online = add_host(daemon->port());
    const std::string offline = add_host(refusing.port());
    manager->show();
    ASSERT_TRUE(manager->running());
    ASSERT_TRUE(loop.run_until(
        [&] { return manager->row_status(online) == "online" && manager->row_status(offline) == "offline"; }));

    manager->select_host(online);
    EXPECT_TRUE(manager->connect_button()->get_sensitive());
    manager->select_host(offline);
    EXPECT_FALSE(manager->connect_button()->get_sensitive());

    // A disconnection stops every component, which closes the dialog.
    EXPECT_TRUE(manager->stop().is_ready());
    EXPECT_FALSE(manager->running());
}

TEST_F(ConnectionManagerTest, SuccessfulConnectionClosesTheDialogStartsComponentsAndRemembersTheHost)
{
    for (const bool autoconnect : {true, false}) {
        SCOPED_TRACE(autoconnect);
        auto settings = gtkui_config();
        settings->set_item("autoconnect", Value(autoconnect));
        settings->set_item("autoconnect_host_id", Value());
        const Probe probe;
        const std::string host_id = add_host(daemon->port());
        manager->show();

        const auto connected = manager->connect(host_id);
        ASSERT_TRUE(loop.run_until([&] { return connected.is_ready() && probe.get_state() == Component::STARTED; }));
        EXPECT_TRUE(connected.has_value());
        EXPECT_TRUE(ui::client().connected());
        EXPECT_FALSE(manager->running());
        EXPECT_EQ(settings->get_item("autoconnect_host_id"), autoconnect ? Value(host_id) : Value());

        const auto gone = ui::client().disconnect();
        loop.run_until([&] { return gone.is_ready(); });
        manager->hostlist().remove_host(host_id);
    }
}

TEST_F(ConnectionManagerTest, ConnectingWhileConnectedLeavesTheFirstDaemon)
{
    test::FakeDaemon second(loop, test::shared_certificate());
    const std::string first_id = add_host(daemon->port());
    const std::string second_id = add_host(second.port());
    const auto first = manager->connect(first_id);
    ASSERT_TRUE(loop.run_until([&] { return first.is_ready(); }));
    ASSERT_TRUE(first.has_value());

    const auto next = manager->connect(second_id);
    ASSERT_TRUE(loop.run_until([&] { return next.is_ready(); }));
    EXPECT_TRUE(next.has_value());
    EXPECT_EQ(ui::client().connection_info()->port, second.port());
    EXPECT_TRUE(loop.run_until([&] { return !daemon->is_open(0); }));
}

TEST_F(ConnectionManagerTest, RefusedConnectionIsRetriedThenReportedWithTheAutostartHint)
{
    const test::HeldPort refusing;
    struct Case {
        bool autostart;
        bool hint;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.autostart);
        gtkui_config()->set_item("autostart_localhost", Value(c.autostart));
        const std::string host_id = add_host(refusing.port());
        const test::LogCapture log(log::INFO);

        const Failure failure = await_failure(manager->connect(host_id, 2));
        EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 2"), 1u);
        EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 1"), 1u);
        EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 0"), 0u);

        Gtk::Dialog* error = find_dialog("Failed To Connect");
        ASSERT_NE(error, nullptr);
        const std::string text = dialog_text(*error);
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
    EXPECT_FALSE(username->get_editable());
    EXPECT_EQ(password->get_text(), "");
    password->set_text("right");
    login->response(RESPONSE_OK);

    ASSERT_TRUE(loop.run_until([&] { return result.is_ready(); }));
    EXPECT_TRUE(result.has_value());
    const auto logins = daemon->requests_for("daemon.login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].args, (List{"wrong", "right"}));
}

}  // namespace
}  // namespace ostrel::gtkui
