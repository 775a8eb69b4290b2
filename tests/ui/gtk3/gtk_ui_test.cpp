/*
 * Drives the whole GTK interface on a test display, covering standalone and thin-client startup,
 * the mode-switch questions, closing, signal handling and dialogs built on first use. Each test
 * builds a GtkUI through make_ui, whose hooks only count loop stops and restarts. It then runs the
 * Loop, with GLib joined to it by GlibLoopScope, until a condition holds, and answers questions by
 * sending dialog responses directly. TearDown closes visible dialogs, destroys the interface, then
 * stops the process-wide client or disconnects it.
 */
#include "ostrel/ui/gtk3/gtk_ui.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/torrent/engine_check.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;

// A 40-character hash of one repeated letter. MAGNET wraps it so the added torrent can be found in
// the view under this id.
const std::string HASH(40, 'c');
const std::string MAGNET = "magnet:?xt=urn:btih:" + HASH + "&dn=gtkui";

// A component whose shutdown never finishes, as one waiting on a daemon
// that stopped answering.
class StuckComponent : public Component {
public:
    StuckComponent() : Component("Stuck") {}
    // never_ is never completed anywhere, so every shutdown call returns a result that stays
    // pending.
    Pending<void> shutdown() override { return never_; }

private:
    Pending<void> never_;
};

class GtkUITest : public ::testing::Test {
protected:
    // Each test writes its core configuration into the temporary folder before any interface reads
    // it.
    void SetUp() override { test::write_core_conf(config.path(), test::quiet_core_conf()); }

    void TearDown() override
    {
        // Visible dialogs are answered first so that no question is left waiting while the
        // interface is destroyed.
        for (auto* window : Gtk::Window::list_toplevels())
            if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window); dialog && dialog->get_visible())
                dialog->response(RESPONSE_CLOSE);
        // The interface goes before the client is touched, so its components shut down while the
        // connection still exists.
        ui.reset();
        auto& client = ui::client();
        // ui::client() is process-wide, so a standalone daemon or a live connection would carry
        // into the next test. A connected client gets up to ten seconds to finish disconnecting.
        if (client.is_standalone()) {
            client.stop_standalone();
        } else if (client.connected()) {
            const auto gone = client.disconnect();
            loop.run_until([&] { return gone.is_ready(); }, Duration(10));
        }
        // Runs handlers the shutdown left queued, so none of them fire during the next test.
        loop.run_ready();
    }

    // The settings are written into the shared stored configuration before GtkUI is built, so its
    // constructor already sees them. The hooks replace stopping the loop and restarting the
    // program with counters.
    void make_ui(const Map& settings = {}, Duration shutdown_timeout = Duration(10), bool handle_signals = false)
    {
        auto stored = gtkui_config();
        for (const auto& [key, value] : settings) stored->set_item(key.as_string(), value);
        ui = std::make_unique<GtkUI>(std::vector<std::string>{}, GtkUIHooks{.stop_loop = [this] { ++loop_stops; },
                                                                            .restart = [this] { ++restarts; },
                                                                            .shutdown_timeout = shutdown_timeout,
                                                                            .handle_signals = handle_signals});
    }

    template <class T>
    T& component(std::string_view name)
    {
        // Looks a component up by its registered name and type; the name must be one the interface
        // registered.
        return component_registry().get_as<T>(name);
    }

    // The visible question dialog of that title, or nullptr.
    static Gtk::Dialog* find_dialog(const std::string& title)
    {
        // Only visible dialogs count, so a hidden dialog of the same title is skipped.
        for (auto* window : Gtk::Window::list_toplevels())
            if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
                dialog && dialog->get_visible() && dialog->get_title() == title)
                return dialog;
        return nullptr;
    }

    // A host list of one entry on a port that refuses every connection.
    std::string use_refusing_host(const test::HeldPort& port)
    {
        // Every existing host is removed first, so the refusing host is the only entry autoconnect
        // can pick.
        auto& hostlist = component<ConnectionManager>("ConnectionManager").hostlist();
        for (const auto& host : hostlist.get_hosts_info()) hostlist.remove_host(host.host_id);
        const auto added = hostlist.add_host("127.0.0.1", Value(port.port()), "", "");
        // add_host completes asynchronously, so its new host id is read only once the result is
        // ready.
        EXPECT_TRUE(loop.run_until([&] { return added.is_ready(); }));
        return added.value();
    }

    test::TempConfigDir config;
    Loop loop{nullptr, 1};
    // Declared after loop and before ui, so GLib stays joined to the loop until the interface has
    // been destroyed.
    GlibLoopScope glib{loop};
    std::unique_ptr<GtkUI> ui;
    int loop_stops = 0;
    int restarts = 0;
};

TEST_F(GtkUITest, StandaloneStartRunsTheDaemonInProcessAndListsItsTorrents)
{
    make_ui();
    // Startup is only scheduled here; components start as the loop turns.
    ui->schedule_startup();
    auto& view = component<TorrentView>("TorrentView");
    // The view reaching STARTED marks that the in-process daemon is running and the interface is
    // attached to it.
    ASSERT_TRUE(loop.run_until([&] { return view.get_state() == Component::STARTED; }));
    EXPECT_TRUE(ui::client().is_standalone());
    EXPECT_TRUE(component<MainWindow>("MainWindow").visible());
    EXPECT_FALSE(ui->thin_client_started());
    // Standalone startup creates the state folder inside the configuration directory.
    EXPECT_TRUE(fs::is_directory(config.path() / GTKUI_STATE_FOLDER));

    // The magnet goes through the standalone client; the view must then list HASH once its next
    // update arrives.
    const auto added = ui::client().call("core.add_torrent_magnet", {MAGNET, Map{}});
    ASSERT_TRUE(loop.run_until([&] { return added.is_ready(); }));
    ASSERT_TRUE(added.has_value()) << added.failure().message();
    EXPECT_TRUE(loop.run_until([&] {
        const auto ids = view.get_visible_torrents();
        return std::ranges::find(ids, HASH) != ids.end();
    }));
}

TEST_F(GtkUITest, StandaloneFailureMessageNamesTheCause)
{
    struct Case {
        std::exception_ptr error;
        std::string message;
    };
    // The two LibtorrentImportError cases differ only in their message. The expected texts show
    // that a missing library gets the install hint, while any other message is quoted back. Any
    // other exception type gets the generic wording.
    const Case cases[] = {
        {std::make_exception_ptr(DaemonRunningError(Value("running"))),
         "A Ostrel daemon (ostreld) is already running.\nTo use Standalone mode, "
         "stop local daemon and restart "
         "Ostrel."},
        {std::make_exception_ptr(LibtorrentImportError("No libtorrent library found: libtorrent-rasterbar.so")),
         "Only Thin Client mode is available because libtorrent is not "
         "installed.\nTo use Standalone mode, please "
         "install libtorrent package."},
        {std::make_exception_ptr(LibtorrentImportError("engine 1.2.0 is too old")),
         "Only Thin Client mode is available due to libtorrent import error: "
         "engine 1.2.0 is too old\nTo use "
         "Standalone mode, please see logs for error details."},
        {std::make_exception_ptr(std::runtime_error("boom")),
         "Only Thin Client mode is available due to unknown Import Error.\nTo "
         "use Standalone mode, please see logs "
         "for error details."},
    };
    for (const auto& c : cases) EXPECT_EQ(standalone_failure_message(c.error), c.message);
}

TEST_F(GtkUITest, DaemonOnTheFolderOffersThinClientMode)
{
    // A live process listening on the port its pid file names.
    const test::HeldPort listening(test::HeldPort::State::LISTENING);
    // Each answer to the mode question is tried on a fresh interface with the same pid file.
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        // The pid file names this test's own live pid and a listening port, written as pid;port,
        // so startup sees a daemon already running on the folder.
        std::ofstream(config.path() / "ostreld.pid") << ::getpid() << ";" << listening.port() << "\n";
        loop_stops = 0;
        make_ui({{"standalone", true}, {"show_connection_manager_on_start", true}});
        ui->schedule_startup();
        // Startup shows the mode question instead of starting standalone, and the client stays out
        // of standalone.
        ASSERT_TRUE(loop.run_until([&] { return ui->mode_dialog() != nullptr; }));
        EXPECT_FALSE(ui::client().is_standalone());
        Gtk::Dialog* question = find_dialog("Change User Interface Mode");
        ASSERT_NE(question, nullptr);

        // Yes switches to thin client, saving standalone as false and starting the connection
        // manager. No closes the interface, stops the loop once and keeps standalone true.
        question->response(yes ? RESPONSE_YES : RESPONSE_NO);
        if (yes) {
            ASSERT_TRUE(loop.run_until([&] { return ui->thin_client_started(); }));
            EXPECT_EQ(gtkui_config()->get_item("standalone"), Value(false));
            EXPECT_TRUE(component<ConnectionManager>("ConnectionManager").running());
        } else {
            ASSERT_TRUE(loop.run_until([&] { return ui->closed(); }));
            EXPECT_EQ(gtkui_config()->get_item("standalone"), Value(true));
            EXPECT_FALSE(ui->thin_client_started());
            EXPECT_EQ(loop_stops, 1);
        }
        // Dialogs are closed here rather than in TearDown because each pass builds and destroys
        // its own interface.
        for (auto* window : Gtk::Window::list_toplevels())
            if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window); dialog && dialog->get_visible())
                dialog->response(RESPONSE_CLOSE);
        ui.reset();
        // Restored because the yes pass saved false, and the next pass must start in standalone
        // again.
        gtkui_config()->set_item("standalone", Value(true));
    }
}

TEST_F(GtkUITest, ThinClientAutoconnectsOnlyToAHostStillInTheList)
{
    // Held but refusing, so every connection attempt and status probe fails quickly instead of
    // hanging.
    const test::HeldPort refusing;
    for (const bool known : {false, true}) {
        SCOPED_TRACE(known);
        make_ui({{"standalone", false},
                 {"autoconnect", true},
                 {"autostart_localhost", false},
                 {"show_connection_manager_on_start", true}});
        const std::string host_id = use_refusing_host(refusing);
        // The false pass points autoconnect at an id that is not in the list, so no connection may
        // be tried; the true pass uses the real host.
        gtkui_config()->set_item("autoconnect_host_id", Value(known ? host_id : std::string("gone")));
        const test::LogCapture log(log::INFO);
        ui->schedule_startup();

        auto& manager = component<ConnectionManager>("ConnectionManager");
        // The status probe goes out after the connection attempt and meets
        // the same refusal, so once it is answered an attempt has failed.
        ASSERT_TRUE(loop.run_until([&] { return manager.row_status(host_id) == "offline"; }));
        EXPECT_TRUE(ui->thin_client_started());
        EXPECT_TRUE(manager.running());
        // Only the known host gets a connection attempt, which logs exactly one retry line; the
        // stale id logs none.
        EXPECT_EQ(log.count(log::INFO, "Retrying connection.. Retries left: 6"), known ? 1u : 0u);
        ui.reset();
    }
}

TEST_F(GtkUITest, CloseRunsOnceAndRestartsOnlyWhenAsked)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart);
        loop_stops = 0;
        restarts = 0;
        make_ui({{"standalone", false}, {"show_connection_manager_on_start", false}});
        ui->schedule_startup();
        ASSERT_TRUE(loop.run_until([&] { return ui->thin_client_started(); }));

        // quit's own result is dropped; the close event fired next drives the close.
        component<MainWindow>("MainWindow").quit(false, restart).ignore_failure();
        fire_event(GTKUI_CLOSE_EVENT);
        ASSERT_TRUE(loop.run_until([&] { return ui->closed(); }));
        // A second close event after the interface has closed must not stop the loop again or
        // restart again.
        fire_event(GTKUI_CLOSE_EVENT);
        loop.run_ready();

        // In both passes the loop stops once, a restart happens only when quit asked for it, and
        // the configuration file has been saved.
        EXPECT_EQ(loop_stops, 1);
        EXPECT_EQ(restarts, restart ? 1 : 0);
        EXPECT_TRUE(fs::exists(config.path() / GTKUI_CONFIG_FILE));
        EXPECT_FALSE(component<MainWindow>("MainWindow").visible());
        ui.reset();
    }
}

TEST_F(GtkUITest, CloseDoesNotWaitForeverOnAStuckShutdown)
{
    // A shutdown timeout of 0.2 seconds bounds how long closing waits on component shutdowns.
    make_ui({{"standalone", false}, {"show_connection_manager_on_start", false}}, Duration(0.2));
    // Its shutdown never finishes, so the close can complete only because the 0.2-second timeout
    // passes.
    const StuckComponent stuck;
    ui->schedule_startup();
    ASSERT_TRUE(loop.run_until([&] { return ui->thin_client_started(); }));
    // fire_event returns a result that becomes ready when every handler of the close event has
    // finished.
    const auto closed = fire_event(GTKUI_CLOSE_EVENT);
    ASSERT_TRUE(loop.run_until([&] { return closed.is_ready(); }));
    EXPECT_TRUE(ui->closed());
    EXPECT_EQ(loop_stops, 1);
    ui.reset();
}

TEST_F(GtkUITest, InterruptSignalClosesTheInterface)
{
    // The last argument turns signal handling on, so the raised SIGINT below reaches the
    // interface.
    make_ui({{"standalone", false}, {"show_connection_manager_on_start", false}}, Duration(10), true);
    ui->schedule_startup();
    ASSERT_TRUE(loop.run_until([&] { return ui->thin_client_started(); }));
    ::raise(SIGINT);
    // The signal is turned into a close on the loop, which stops the loop exactly once.
    ASSERT_TRUE(loop.run_until([&] { return ui->closed(); }));
    EXPECT_EQ(loop_stops, 1);
}

TEST(InitToolkitWithoutGL, LeavesTheEnvironmentAsItWas)
{
    // Programs the interface starts later (a daemon, a browser) must not
    // inherit the toolkit setting made for its own display.
    for (const char* before : {static_cast<const char*>(nullptr), "always"}) {
        SCOPED_TRACE(before ? before : "unset");
        if (before)
            g_setenv("GDK_GL", before, true);
        else
            g_unsetenv("GDK_GL");
        // Tried once with GDK_GL unset and once with it set; the call must leave the variable as
        // it found it.
        EXPECT_TRUE(init_toolkit_without_gl());
        const char* after = g_getenv("GDK_GL");
        if (before) {
            ASSERT_NE(after, nullptr);
            EXPECT_STREQ(after, before);
        } else {
            EXPECT_EQ(after, nullptr);
        }
    }
    // Unset again so later tests start without the variable.
    g_unsetenv("GDK_GL");
}

TEST_F(GtkUITest, DialogsAreBuiltWhenTheirShortcutFirstOpensThem)
{
    make_ui();
    ui->schedule_startup();
    auto& view = component<TorrentView>("TorrentView");
    ASSERT_TRUE(loop.run_until([&] { return view.get_state() == Component::STARTED; }));
    auto& prefs = component<Preferences>("Preferences");
    auto& add = component<AddTorrentDialog>("AddTorrentDialog");
    // Neither dialog exists until its shortcut opens it for the first time.
    EXPECT_FALSE(prefs.built());
    EXPECT_FALSE(add.built());

    // The daemon's download location, which each dialog's folder field must show after its first
    // opening.
    const auto location = ui::client().call("core.get_config_value", {"download_location"});
    ASSERT_TRUE(loop.run_until([&] { return location.is_ready(); }));
    ASSERT_TRUE(location.has_value());
    struct Case {
        const char* accelerator;
        std::function<Gtk::Window*()> window;
        std::function<std::string()> download_location;
    };
    // Each accessor returns nullptr until its dialog is built, so the condition below also waits
    // for the build.
    const Case cases[] = {
        {"<Primary>p", [&]() -> Gtk::Window* { return prefs.built() ? &prefs.window() : nullptr; },
         [&] { return prefs.download_chooser().get_text(); }},
        {"<Primary>o", [&]() -> Gtk::Window* { return add.built() ? &add.dialog() : nullptr; },
         [&] { return add.download_location_chooser().get_text(); }},
    };
    auto& main_window = component<MainWindow>("MainWindow").window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accelerator);
        guint key = 0;
        GdkModifierType mods{};
        // The accelerator text is parsed into a key and modifiers and activated on the main
        // window's accelerator groups, just as pressing the keys would.
        gtk_accelerator_parse(c.accelerator, &key, &mods);
        ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_window.gobj()), key, mods));
        ASSERT_TRUE(loop.run_until([&] { return c.window() && c.window()->get_visible(); }));
        // Filled from the daemon's settings at the first opening.
        EXPECT_TRUE(loop.run_until([&] { return Value(c.download_location()) == location.value(); }));
        // The dialog is hidden and opened again; the same window must come back rather than a
        // newly built one.
        Gtk::Window* const shown = c.window();
        shown->hide();
        ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_window.gobj()), key, mods));
        ASSERT_TRUE(loop.run_until([&] { return shown->get_visible(); }));
        EXPECT_EQ(c.window(), shown) << "one window for every opening";
        shown->hide();
    }
}

TEST_F(GtkUITest, PreferencesModeSwitchAsksBeforeRestarting)
{
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        restarts = 0;
        make_ui({{"standalone", true}});
        auto& prefs = component<Preferences>("Preferences");
        prefs.show();
        ASSERT_TRUE(prefs.radio_standalone()->get_active());

        // Selecting thin client alone asks nothing; the question comes only when the choice is
        // saved.
        prefs.radio_thinclient()->set_active(true);
        EXPECT_EQ(find_dialog("Switching Ostrel Client Mode..."), nullptr) << "asked before the choice is saved";
        prefs.save(true);
        Gtk::Dialog* question = find_dialog("Switching Ostrel Client Mode...");
        ASSERT_NE(question, nullptr);
        // Yes closes the interface with one restart and saves standalone as false. No puts the
        // radio back on standalone, keeps the setting and leaves the interface open.
        question->response(yes ? RESPONSE_YES : RESPONSE_NO);
        if (yes) {
            ASSERT_TRUE(loop.run_until([&] { return ui->closed(); }));
            EXPECT_EQ(gtkui_config()->get_item("standalone"), Value(false));
            EXPECT_EQ(restarts, 1);
        } else {
            ASSERT_TRUE(loop.run_until([&] { return prefs.radio_standalone()->get_active(); }));
            EXPECT_EQ(gtkui_config()->get_item("standalone"), Value(true));
            EXPECT_FALSE(ui->closing());
        }
        prefs.close();
        ui.reset();
        // Restored because the yes pass saved false.
        gtkui_config()->set_item("standalone", Value(true));
    }
}

}  // namespace
}  // namespace ostrel::gtkui
