// The main window on a private X server, in standalone mode over a scripted
// daemon: geometry, close, drops, clipboard offers, the rate title, handler
// registration, the tray password and the bounded quit.
#include "ostrel/ui/gtk3/main_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/tray_password.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// Each test runs a standalone client over a ScriptedDaemon. The responder reads session_status and
// answer_shutdown, which a test may change at any time. A before-event trigger counts closes. The
// window is built only when make_window is called, so a case can set its config first.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Status queries get the current session_status, and daemon.shutdown gets an empty Value
        // while answer_shutdown is true. For any other call, std::nullopt leaves it unanswered,
        // which is how the silent-daemon case keeps the shutdown pending.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_session_status") return Value(session_status);
            if (call.method == "daemon.shutdown" && answer_shutdown) return Value();
            return std::nullopt;
        };
        ui::client().start_standalone(daemon.factory());
        // The trigger returns a ready result, so nothing waits on it. A test reads closes to tell
        // whether the close sequence ran and how often.
        close_trigger = add_before_event_trigger(GTKUI_CLOSE_EVENT, [this] {
            ++closes;
            return make_ready();
        });
        config = gtkui_config();
    }

    void TearDown() override
    {
        // Callbacks still queued are run first, so none of them runs after its window is gone. The
        // window then goes before the trigger and the client it was built on.
        drain();
        window.reset();
        remove_before_event_trigger(close_trigger);
        ui::client().stop_standalone();
    }

    // The process_args hook records each argument list it is given. The add_from_clipboard hook
    // records clipboard_now, which is the text the test last set, so an offer can be matched to a
    // step.
    MainWindow& make_window()
    {
        MainWindowHooks hooks;
        hooks.process_args = [this](const std::vector<std::string>& args) { processed.push_back(args); };
        hooks.add_from_clipboard = [this] { offered.push_back(clipboard_now); };
        window.make(parts, std::move(hooks));
        return *window;
    }

    // Stand-ins for the handlers the menu bar, toolbar and search box
    // register in the program, so that first_show can connect.
    void register_stand_in_handlers()
    {
        // Read from a builder of their own: reading the main builder's
        // signal table would use it up.
        auto files = Gtk::Builder::create();
        // main_window_builder_usage().files names the glade files. Each one is loaded from the
        // ostrel.ui.gtk3 resources under the glade folder.
        for (auto file : main_window_builder_usage().files)
            files->add_from_file(resource_filename("ostrel.ui.gtk3", std::filesystem::path("glade") / file).string());
        std::set<std::string> names;
        // The connect function only collects handler names and connects nothing. The std::set
        // merges a name that appears in more than one file or signal.
        gtk_builder_connect_signals_full(
            files->gobj(),
            [](GtkBuilder*, GObject*, const gchar*, const gchar* handler, GObject*, GConnectFlags, gpointer data) {
                static_cast<std::set<std::string>*>(data)->insert(handler);
            },
            &names);
        HandlerMap handlers;
        // An empty handler is registered for every collected name, so first_show finds each name
        // the builder files use.
        for (const auto& name : names) handlers.emplace(name, [](SignalArgs&) {});
        window->connect_signals(handlers);
        // GTK keeps toplevel windows alive until they are destroyed, so each toplevel this builder
        // made is destroyed here.
        for (const auto& object : files->get_objects())
            if (GTK_IS_WINDOW(object->gobj())) gtk_widget_destroy(GTK_WIDGET(object->gobj()));
    }

    void drain()
    {
        // run_ready returns how many callbacks it ran. Repeating until it returns 0 also runs the
        // callbacks queued by callbacks.
        while (loop->run_ready() > 0) {
        }
    }

    // Waits until every clipboard request made so far has answered: the
    // requests are served in order.
    void settle_clipboard()
    {
        auto probe = get_clipboard_text();
        ASSERT_TRUE(loop->run_until([&] { return probe.is_ready(); }, Duration(10)));
        drain();
    }

    // The text goes both to clipboard_now, which the hook reports, and to the real clipboard,
    // which the window reads on activation. The helper then waits until the window's read has
    // answered.
    void activate_with_clipboard(const std::string& text)
    {
        clipboard_now = text;
        Gtk::Clipboard::get()->set_text(text);
        window->on_active_changed(true);
        settle_clipboard();
    }

    test::TempConfigDir config_dir;
    // A ManualClock means loop->advance moves time at once, so waits such as QUIT_WAIT and
    // NEW_RELEASE_DELAY pass without real delay.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<Loop> loop = std::make_unique<Loop>(clock);
    // Members are destroyed in reverse order, so the glib scope ends before the loop it was given
    // is destroyed.
    GlibLoopScope glib{*loop};
    test::ScriptedDaemon daemon;
    Map session_status;
    bool answer_shutdown = true;
    int close_trigger = 0;
    int closes = 0;
    std::shared_ptr<Config> config;
    std::vector<std::vector<std::string>> processed;
    std::vector<std::string> offered;
    std::string clipboard_now;
    Parts parts;
    // This member is declared last, so the window is destroyed before every other member it might
    // use.
    OwnedPart<MainWindow> window{parts.main_window};
};

TEST_F(MainWindowTest, ParkedPositionResetsBothCoordinates)
{
    // Each case gives the stored x and y and the coordinates expected after the window is built. A
    // -32000 in either coordinate turns both into 0, as in the first two cases. The third case
    // keeps 40,30 as it is.
    struct Case {
        std::int64_t x, y, want_x, want_y;
    };
    for (const Case c : {Case{40, -32000, 0, 0}, Case{-32000, 30, 0, 0}, Case{40, 30, 40, 30}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        config->set_item("window_x_pos", c.x);
        config->set_item("window_y_pos", c.y);
        make_window();
        EXPECT_EQ(config->get("window_x_pos").as_int(), c.want_x);
        EXPECT_EQ(config->get("window_y_pos").as_int(), c.want_y);
        window.reset();
    }
}

TEST_F(MainWindowTest, MaximizedWindowKeepsTheLastUnmaximizedGeometry)
{
    config->set_item("window_width", 500);
    config->set_item("window_height", 400);
    auto& w = make_window();
    w.show();
    int width = 0;
    int height = 0;
    // The window is resized to 700x600 and the loop runs until the toolkit reports that width.
    w.window().resize(700, 600);
    ASSERT_TRUE(loop->run_until([&] {
        w.window().get_size(width, height);
        return width == 700;
    }));
    drain();
    // The last geometry stored before the window was maximized.
    config->set_item("window_width", 500);
    config->set_item("window_height", 400);

    // With true first, the window is stored as maximized and the earlier 500x400 stays as it is.
    w.store_position(true, true);
    EXPECT_TRUE(config->get("window_maximized").as_bool());
    EXPECT_EQ(config->get("window_width").as_int(), 500);
    EXPECT_EQ(config->get("window_height").as_int(), 400);

    // With false first, the current 700x600 size is written over the stored geometry.
    w.store_position(false, true);
    EXPECT_FALSE(config->get("window_maximized").as_bool());
    EXPECT_EQ(config->get("window_width").as_int(), 700);
    EXPECT_EQ(config->get("window_height").as_int(), 600);
}

TEST_F(MainWindowTest, CloseButtonHidesOnlyWhenTheTrayExists)
{
    struct Case {
        bool close_to_tray, tray, want_close;
    };
    // The window hides only when close_to_tray and enable_system_tray are both true. In the other
    // two cases the close event fires once and the window stays visible.
    for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{true, true, false}}) {
        SCOPED_TRACE(std::to_string(c.close_to_tray) + std::to_string(c.tray));
        config->set_item("close_to_tray", c.close_to_tray);
        config->set_item("enable_system_tray", c.tray);
        closes = 0;
        auto& w = make_window();
        w.show();
        ASSERT_TRUE(loop->run_until([&] { return w.visible(); }));
        w.window().close();
        if (c.want_close) {
            ASSERT_TRUE(loop->run_until([&] { return closes == 1; }, Duration(10)));
            EXPECT_TRUE(w.visible()) << "the close sequence, not the toolkit, destroys the window";
        } else {
            ASSERT_TRUE(loop->run_until([&] { return !w.visible(); }, Duration(10)));
            drain();
            EXPECT_EQ(closes, 0);
        }
        window.reset();
    }
}

TEST_F(MainWindowTest, DroppedTextIsSplitAtWhiteSpaceUnlessUrisCame)
{
    auto& w = make_window();
    const std::string a = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    const std::string b = "magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef";
    // When no URIs come, the text is split at white space. Two magnet links on two lines therefore
    // make one process_args call with both links.
    w.on_drop({}, a + "\n" + b + "\n");
    // When URIs come, they are used and the text is ignored.
    w.on_drop({"file:///tmp/x.torrent"}, "not used");
    // Text that is only white space makes no call at all.
    w.on_drop({}, " \n ");
    const std::vector<std::vector<std::string>> want = {{a, b}, {"file:///tmp/x.torrent"}};
    EXPECT_EQ(processed, want);
}

TEST_F(MainWindowTest, ClipboardOffersTorrentLinksOnceAndNeverAtFirstActivation)
{
    config->set_item("detect_urls", true);
    make_window();
    const std::string url = "http://127.0.0.1/a.torrent";
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    struct Step {
        std::string text;
        bool offered;
    };
    // Steps run in order. A link is offered only when it differs from the text seen before it: the
    // second url is offered and its repeat is not. A .zip URL is never offered. After the magnet
    // link, the same url counts as new again.
    const std::vector<Step> steps = {
        {url, false},  // the first activation only ends the start-up
        {url, true},  {url, false}, {"http://127.0.0.1/a.zip", false}, {magnet, true}, {magnet, false}, {url, true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].text);
        offered.clear();
        activate_with_clipboard(steps[i].text);
        EXPECT_EQ(offered, steps[i].offered ? std::vector<std::string>{steps[i].text} : std::vector<std::string>{});
    }

    config->set_item("detect_urls", false);
    offered.clear();
    // With detect_urls off, a torrent URL that has not been seen before is still not offered.
    activate_with_clipboard("http://127.0.0.1/b.torrent");
    EXPECT_TRUE(offered.empty());

    // Deactivation reads nothing.
    config->set_item("detect_urls", true);
    clipboard_now = "http://127.0.0.1/c.torrent";
    Gtk::Clipboard::get()->set_text(clipboard_now);
    window->on_active_changed(false);
    settle_clipboard();
    EXPECT_TRUE(offered.empty());
}

TEST_F(MainWindowTest, RateTitleFollowsTheSetting)
{
    session_status.set("payload_download_rate", 2048);
    // The download rate is an integer and the upload rate a float. Both go through fspeed, so the
    // title must accept either type.
    session_status.set("payload_upload_rate", 512.0);
    auto& w = make_window();
    const std::string want = "D: " + fspeed(2048, 0, true) + " U: " + fspeed(512, 0, true) + " - Ostrel";

    (*config)["show_rate_in_title"] = true;
    // The title builds up from the rates asynchronously, so the loop runs until it matches.
    ASSERT_TRUE(loop->run_until([&] { return w.window().get_title() == want; }));

    (*config)["show_rate_in_title"] = false;
    drain();
    EXPECT_EQ(w.window().get_title(), "Ostrel");
    // An update while switched off asks nothing.
    const auto asked = daemon.calls_to("core.get_session_status").size();
    // The switched-off update resolves at once and sends no new core.get_session_status call.
    auto updated = w.update();
    drain();
    EXPECT_TRUE(updated.is_ready());
    EXPECT_EQ(daemon.calls_to("core.get_session_status").size(), asked);
    EXPECT_EQ(w.window().get_title(), "Ostrel");
}

TEST_F(MainWindowTest, HandlerNamesAreRegisteredOnce)
{
    auto& w = make_window();
    const SignalHandler nothing = [](SignalArgs&) {};
    w.connect_signals({{"on_a", nothing}});
    try {
        // The batch holds a new name and a name already registered. The whole batch is refused
        // with a runtime_error that names the duplicate, and on_b is not added either.
        w.connect_signals({{"on_b", nothing}, {"on_a", nothing}});
        FAIL() << "a second on_a was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A handler for signal 'on_a' has already been registered: on_a");
    }
    EXPECT_TRUE(w.has_handler("on_a"));
    EXPECT_FALSE(w.has_handler("on_b")) << "a refused registration adds nothing";
}

TEST_F(MainWindowTest, FirstShowFailsOnAHandlerNobodyRegistered)
{
    auto& w = make_window();
    // No handlers were registered, so the first name the builder needs makes first_show throw.
    EXPECT_THROW(w.first_show(), std::runtime_error);
}

TEST_F(MainWindowTest, StartInTrayNeedsTheTray)
{
    struct Case {
        bool start_in_tray, tray, want_visible;
    };
    // The window starts hidden only when start_in_tray and enable_system_tray are both true.
    for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, true, true}}) {
        SCOPED_TRACE(std::to_string(c.start_in_tray) + std::to_string(c.tray));
        config->set_item("start_in_tray", c.start_in_tray);
        config->set_item("enable_system_tray", c.tray);
        auto& w = make_window();
        register_stand_in_handlers();
        w.first_show();
        drain();
        EXPECT_EQ(w.visible(), c.want_visible);
        window.reset();
    }
}

// This makes the older stored form: a SHA-1 hex digest computed by GLib. GLib allocates the
// result, so it is copied into a std::string and then freed with g_free.
std::string legacy_digest(const std::string& password)
{
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA1, password.c_str(), -1);
    std::string out = digest;
    g_free(digest);
    return out;
}

TEST_F(MainWindowTest, TrayPasswordGuardsTheHiddenWindow)
{
    struct Case {
        std::string name;
        std::string stored;
        std::optional<std::string> entered;  // none: the dialog is cancelled
        bool want_shown;
    };
    // One case per path: the current hash with a right or wrong password, the legacy digest with a
    // right or wrong password, and a cancelled dialog. Only a correct password shows the window.
    const std::vector<Case> cases = {
        {"right", hash_tray_password("secret"), "secret", true},
        {"wrong", hash_tray_password("secret"), "Secret", false},
        {"legacy right", legacy_digest("secret"), "secret", true},
        {"legacy wrong", legacy_digest("secret"), "other", false},
        {"cancelled", hash_tray_password("secret"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->set_item("lock_tray", true);
        config->set_item("tray_password", c.stored);
        auto& w = make_window();
        // With lock_tray set, present opens the password dialog once the loop runs. It resolves to
        // whether the window was shown.
        auto presented = w.present();
        drain();
        ASSERT_NE(w.password_dialog(), nullptr);
        if (c.entered) {
            w.password_dialog()->password_entry().set_text(*c.entered);
            w.password_dialog()->respond(Gtk::RESPONSE_OK);
        } else {
            w.password_dialog()->respond(Gtk::RESPONSE_CANCEL);
        }
        ASSERT_TRUE(loop->run_until([&] { return presented.is_ready(); }));
        EXPECT_EQ(presented.value(), c.want_shown);
        EXPECT_EQ(w.visible(), c.want_shown);

        const std::string stored = config->get("tray_password").as_string();
        // Only a successful unlock of a legacy digest rewrites the stored value. The new value is
        // in the current form and still checks against the same password. Every other case leaves
        // the value as it was.
        if (c.want_shown && is_legacy_tray_password(c.stored)) {
            EXPECT_FALSE(is_legacy_tray_password(stored)) << "the digest is replaced after an unlock";
            EXPECT_TRUE(check_tray_password(stored, *c.entered));
        } else {
            EXPECT_EQ(stored, c.stored);
        }
        window.reset();
    }
}

TEST_F(MainWindowTest, LockedQuitNeedsThePassword)
{
    config->set_item("lock_tray", true);
    config->set_item("tray_password", hash_tray_password("secret"));
    auto& w = make_window();
    // quit asks for the password first. A wrong answer resolves to false, and the close sequence
    // never starts.
    auto refused = w.quit();
    drain();
    ASSERT_NE(w.password_dialog(), nullptr);
    w.password_dialog()->password_entry().set_text("wrong");
    w.password_dialog()->respond(Gtk::RESPONSE_OK);
    ASSERT_TRUE(loop->run_until([&] { return refused.is_ready(); }));
    drain();
    EXPECT_FALSE(refused.value());
    EXPECT_EQ(closes, 0);
}

TEST_F(MainWindowTest, QuitWithShutdownWaitsForTheDaemonAtMostABoundedTime)
{
    // If the daemon answers, the close follows its reply. If it stays silent, the close waits
    // until the clock passes QUIT_WAIT. Either way quit resolves to true and a restart is
    // requested.
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "daemon answers" : "daemon silent");
        answer_shutdown = answers;
        closes = 0;
        auto& w = make_window();
        auto quitting = w.quit(true, true);
        drain();
        ASSERT_FALSE(daemon.calls_to("daemon.shutdown").empty());
        if (!answers) {
            EXPECT_EQ(closes, 0) << "the close waits for the daemon first";
            loop->advance(MainWindow::QUIT_WAIT);
        }
        ASSERT_TRUE(loop->run_until([&] { return closes == 1; }, Duration(10)));
        EXPECT_TRUE(quitting.value());
        EXPECT_TRUE(w.restart_requested());
        // The recorded calls are cleared so the next iteration's check sees only its own shutdown
        // call.
        daemon.calls.clear();
        window.reset();
    }
}

// The connection may be gone by the time "Quit & Shutdown Daemon" is
// chosen: the interface still closes instead of throwing out of the quit.
TEST_F(MainWindowTest, QuitWithShutdownClosesWithoutADaemon)
{
    auto& w = make_window();
    // The client is stopped before quit, so there is no connection when shutdown is asked for.
    ui::client().stop_standalone();
    Pending<bool> quitting;
    ASSERT_NO_THROW(quitting = w.quit(true));
    ASSERT_TRUE(loop->run_until([&] { return closes == 1; }, Duration(10)));
    EXPECT_TRUE(quitting.value());
}

TEST_F(MainWindowTest, NewReleaseNoticeShowsAfterItsDelayWhenWanted)
{
    std::vector<std::string> shown;
    MainWindowHooks hooks;
    // The hooks are passed by lvalue to each make, so every window built in the loop gets the same
    // recorder.
    hooks.show_new_release = [&](const std::string& version) { shown.push_back(version); };
    for (const bool wanted : {true, false}) {
        SCOPED_TRACE(wanted);
        shown.clear();
        config->set_item("show_new_releases", wanted);
        window.make(parts, hooks);
        // Nothing is shown before NEW_RELEASE_DELAY has passed. After the delay the version is
        // shown only when show_new_releases is true.
        daemon.emit("NewVersionAvailableEvent", List{Value("9.9.9")});
        drain();
        EXPECT_TRUE(shown.empty());
        loop->advance(MainWindow::NEW_RELEASE_DELAY);
        drain();
        EXPECT_EQ(shown, wanted ? std::vector<std::string>{"9.9.9"} : std::vector<std::string>{});
        window.reset();
    }
}

}  // namespace
}  // namespace ostrel::gtkui
