// The tray on a real main window, in standalone mode over a scripted
// daemon, with a stand-in indicator library or the toolkit's status icon.
#include "ostrel/ui/gtk3/system_tray.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/icontheme.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// What the tray asked of the indicator library.
struct FakeIndicator {
    // Static so the plain function pointers in FAKE_API can record into them; reset() clears them
    // in SetUp because they outlive each test.
    static inline int created = 0;
    static inline std::string id;
    static inline std::string icon;
    static inline int category = -1;
    static inline std::string title;
    static inline GtkMenu* menu = nullptr;
    static inline int status = -1;
    static inline std::string theme_path;
    // Cleared when the indicator is finalized.
    static inline GObject* object = nullptr;

    static void reset()
    {
        created = 0;
        id.clear();
        icon.clear();
        category = -1;
        title.clear();
        menu = nullptr;
        status = -1;
        theme_path.clear();
        object = nullptr;
    }

    // Returns a plain GObject as the indicator handle, with a weak pointer on object so it turns
    // null when the last reference goes; tests read that null as the tray having released its
    // indicator.
    static void* create(const char* new_id, const char* icon_name, int new_category)
    {
        ++created;
        id = new_id;
        icon = icon_name;
        category = new_category;
        object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        g_object_add_weak_pointer(object, reinterpret_cast<gpointer*>(&object));
        return object;
    }
    static void set_status(void*, int new_status) { status = new_status; }
    static void set_menu(void*, GtkMenu* new_menu) { menu = new_menu; }
    static void set_title(void*, const char* new_title) { title = new_title; }
    static void set_icon_theme_path(void*, const char* path) { theme_path = path; }
};

// The table of FakeIndicator functions that build hands to the tray when the indicator library is
// reported present, filled in the order of AppIndicatorAPI's members.
const AppIndicatorAPI FAKE_API{&FakeIndicator::create,    &FakeIndicator::set_status,          &FakeIndicator::set_menu,
                               &FakeIndicator::set_title, &FakeIndicator::set_icon_theme_path, "fake"};

// Menu items the tray shows only while connected; ConnectedOnlyItemsFollowTheConnection checks
// that they hide once the tray component stops.
const std::vector<std::string> CONNECTED_ONLY = {
    "menuitem_add_torrent",  "menuitem_pause_session", "menuitem_resume_session", "menuitem_download_limit",
    "menuitem_upload_limit", "separatormenuitem1",     "separatormenuitem2",      "separatormenuitem3",
};
// Items hidden in standalone mode, where there is no separate daemon to quit.
const std::vector<std::string> DAEMON_ONLY = {"menuitem_quitdaemon", "separatormenuitem4"};

class SystemTrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Recorder state is cleared first, since earlier tests leave it set.
        FakeIndicator::reset();
        // Every daemon call in this fixture is answered by respond, from the daemon_config and
        // session members.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) { return respond(call); };
        ui::client().start_standalone(daemon.factory());
        // The main window exists before any tray, because build shows it and the tray's show item
        // follows its visibility.
        main_window.make(parts);
    }

    void TearDown() override
    {
        // Pending loop work runs before anything is destroyed; the standalone client is stopped
        // only after every widget has gone.
        drain();
        tray.reset();
        add_dialog.reset();
        PathChoosersHandler::destroy_instance();
        main_window.reset();
        ui::client().stop_standalone();
    }

    void build(bool indicator_library, bool status_icon_possible = true)
    {
        // Both backend checks are lambdas, so each test decides whether the indicator library
        // loads and whether a status icon can be shown.
        TrayBackends backends;
        backends.indicator = [indicator_library] { return indicator_library ? &FAKE_API : nullptr; };
        backends.status_icon_possible = [status_icon_possible] { return status_icon_possible; };
        // The tray is made with the settings already in place; the window is shown afterwards and
        // the drain lets the tray catch up with it.
        tray.make(parts, core_config, backends);
        main_window->show();
        drain();
    }

    std::optional<Value> respond(const test::ScriptedDaemon::Call& call)
    {
        // Only requested keys that daemon_config holds are returned, so a key missing there is
        // simply absent from the answer.
        if (call.method == "core.get_config_values") {
            Map answer;
            for (const auto& key : call.args.at(0).as_list())
                if (const Value* v = daemon_config.find(key)) answer.set(key, *v);
            return Value(answer);
        }
        if (call.method == "core.get_session_status") return Value(session);
        // Every other method gets a none value as its result, enough for pause, resume, set_config
        // and shutdown, which the tests check only by counting calls.
        return Value();
    }

    void drain()
    {
        // Runs ready loop work until a pass runs nothing, so callbacks that schedule further work
        // all finish.
        while (loop.run_ready() > 0) {
        }
    }

    void set_option(const std::string& key, bool on)
    {
        (*gtkui_config())[key] = on;
        drain();
    }

    template <typename T = Gtk::Widget>
    T& widget(const std::string& id)
    {
        // Widgets come from the tray's own builder, so the tray must have been built first.
        return *builder_widget<T>(tray->builder(), id);
    }

    Gtk::CheckMenuItem& show_item() { return widget<Gtk::CheckMenuItem>("menuitem_show_ostrel"); }

    std::vector<Map> config_sets()
    {
        std::vector<Map> out;
        // Each core.set_config call carries its settings as the first argument; an empty result
        // means no limit was sent.
        for (const auto& call : daemon.calls_to("core.set_config")) out.push_back(call.args.at(0).as_map());
        return out;
    }

    // Member order matters: the clock feeds the loop, the loop backs the GLib scope, and the
    // OwnedPart members come last so they are destroyed before the parts they are tied to.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    test::TempConfigDir config;
    Loop loop{clock};
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    ui::CoreConfig core_config;
    // -1.0 means unlimited for both speeds, which is why the download submenu starts with the
    // infinity entry checked.
    Map daemon_config{{"max_download_speed", -1.0}, {"max_upload_speed", -1.0}};
    Map session;
    Parts parts;
    OwnedPart<MainWindow> main_window{parts.main_window};
    OwnedPart<AddTorrentDialog> add_dialog{parts.add_torrent_dialog};
    OwnedPart<SystemTray> tray{parts.systemtray};
};

enum class Shown { indicator, status_icon, nothing };

struct ChoiceCase {
    bool library;
    bool use_indicator;
    bool icon_possible;
    Shown expected;
};

TEST_F(SystemTrayTest, IndicatorOrStatusIconOrNothing)
{
    // Library and setting on give the indicator even when no icon is possible; without the
    // library, or with the setting off, the status icon is used if possible; with neither, nothing
    // is shown and menu() is null.
    const std::vector<ChoiceCase> cases = {
        {true, true, true, Shown::indicator},    {true, true, false, Shown::indicator},
        {true, false, true, Shown::status_icon}, {false, true, true, Shown::status_icon},
        {false, true, false, Shown::nothing},    {true, false, false, Shown::nothing},
    };
    for (const auto& c : cases) {
        const std::string name =
            fmt::format("library {} setting {} icon {}", c.library, c.use_indicator, c.icon_possible);
        (*gtkui_config())["enable_appindicator"] = c.use_indicator;
        drain();
        build(c.library, c.icon_possible);
        EXPECT_EQ(tray->uses_indicator(), c.expected == Shown::indicator) << name;
        EXPECT_EQ(tray->uses_status_icon(), c.expected == Shown::status_icon) << name;
        EXPECT_EQ(tray->menu() != nullptr, c.expected != Shown::nothing) << name;
        // Nothing shown: the periodic work and the blinking are harmless.
        const auto updated = tray->update();
        drain();
        EXPECT_TRUE(updated.is_ready()) << name;
        tray->blink(true);
        // Each case destroys its tray so the next build starts from nothing.
        tray.reset();
        drain();
    }
}

TEST_F(SystemTrayTest, IndicatorCarriesTheMenuAndFollowsTheWindow)
{
    build(true);
    EXPECT_EQ(FakeIndicator::created, 1);
    EXPECT_EQ(FakeIndicator::id, "ostrel");
    EXPECT_EQ(FakeIndicator::icon, "ostrel-panel");
    EXPECT_EQ(FakeIndicator::category, AppIndicatorAPI::CATEGORY_APPLICATION_STATUS);
    EXPECT_EQ(FakeIndicator::title, "Ostrel");
    EXPECT_EQ(FakeIndicator::menu, tray->menu()->gobj());
    EXPECT_EQ(FakeIndicator::status, AppIndicatorAPI::STATUS_ACTIVE);
    EXPECT_TRUE(show_item().get_active());

    // The show item mirrors the window's visibility without being clicked.
    main_window->hide();
    EXPECT_FALSE(show_item().get_active());
    main_window->show();
    EXPECT_TRUE(show_item().get_active());

    // shutdown only makes the indicator passive; disable then drops it, which finalizes the object
    // and clears the menu.
    tray->shutdown();
    EXPECT_EQ(FakeIndicator::status, AppIndicatorAPI::STATUS_PASSIVE);
    tray->disable();
    EXPECT_EQ(FakeIndicator::object, nullptr);
    EXPECT_EQ(tray->menu(), nullptr);
}

// The icon both kinds name, "ostrel-panel", is one of this program's own
// images: the indicator's panel is told the folder, and the status icon
// finds it in the toolkit's icon theme instead of drawing the missing-image
// placeholder.
TEST_F(SystemTrayTest, TheTrayIconNameLeadsToTheProgramsOwnImage)
{
    for (const bool indicator : {true, false}) {
        SCOPED_TRACE(indicator ? "indicator" : "status icon");
        build(indicator);
        EXPECT_EQ(tray->uses_status_icon(), !indicator);
        const auto theme = Gtk::IconTheme::get_default();
        // Forced to 22 pixels, the size the pixel check below assumes.
        const Gtk::IconInfo info = theme->lookup_icon(SystemTray::ICON_NAME, 22, Gtk::ICON_LOOKUP_FORCE_SIZE);
        ASSERT_TRUE(info);
        const std::filesystem::path file(info.get_filename());
        EXPECT_EQ(file.filename(), "ostrel-panel.png");
        if (indicator) {
            // The panel is told the folder where the theme found the image, along with the same
            // icon name.
            EXPECT_EQ(FakeIndicator::theme_path, file.parent_path().string());
            EXPECT_EQ(FakeIndicator::icon, SystemTray::ICON_NAME);
        }
        // Drawn, not blank: its middle is the mark's blue.
        const auto image = info.load_icon();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->get_width(), 22);
        // Pixel (11, 11), the middle of a 22-pixel image, lies at row times rowstride plus column
        // times channels; in the pixbuf's RGB order index 2 is blue and index 0 is red.
        const guint8* middle = image->get_pixels() + 11 * image->get_rowstride() + 11 * image->get_n_channels();
        EXPECT_GT(middle[2], middle[0]);
        tray.reset();
    }
}

TEST_F(SystemTrayTest, SwitchingTheTrayOffRemovesItAtOnce)
{
    build(false);
    ASSERT_TRUE(tray->status_icon_visible());
    // Switching the tray setting off takes effect after a drain, without rebuilding the tray.
    set_option("enable_system_tray", false);
    EXPECT_FALSE(tray->uses_status_icon());
    EXPECT_EQ(tray->menu(), nullptr);

    // The indicator setting alone never brings it back.
    set_option("enable_appindicator", false);
    set_option("enable_appindicator", true);
    EXPECT_FALSE(tray->uses_status_icon());
    EXPECT_FALSE(tray->uses_indicator());

    set_option("enable_system_tray", true);
    EXPECT_TRUE(tray->uses_status_icon());
}

TEST_F(SystemTrayTest, SwitchingTheIndicatorSettingSwapsTheKind)
{
    build(true);
    ASSERT_TRUE(tray->uses_indicator());
    set_option("enable_appindicator", false);
    EXPECT_TRUE(tray->uses_status_icon());
    EXPECT_FALSE(tray->uses_indicator());
    // Switching kind finalizes the indicator, and switching back creates a second one rather than
    // reusing it.
    EXPECT_EQ(FakeIndicator::object, nullptr);

    set_option("enable_appindicator", true);
    EXPECT_TRUE(tray->uses_indicator());
    EXPECT_FALSE(tray->uses_status_icon());
    EXPECT_EQ(FakeIndicator::created, 2);

    set_option("enable_system_tray", false);
    EXPECT_FALSE(tray->uses_indicator());
    EXPECT_EQ(FakeIndicator::object, nullptr);
}

TEST_F(SystemTrayTest, ConnectedOnlyItemsFollowTheConnection)
{
    build(false);
    for (const auto& id : CONNECTED_ONLY) EXPECT_TRUE(widget(id).get_visible()) << id;
    // Standalone: no daemon of its own to shut down.
    for (const auto& id : DAEMON_ONLY) EXPECT_FALSE(widget(id).get_visible()) << id;

    // Starting then stopping the tray component leaves it disconnected; both futures must have
    // completed after the drain.
    const auto started = component_registry().start(std::string("SystemTray"));
    drain();
    ASSERT_TRUE(started.is_ready());
    const auto stopped = component_registry().stop(std::string("SystemTray"));
    drain();
    ASSERT_TRUE(stopped.is_ready());
    for (const auto& id : CONNECTED_ONLY) EXPECT_FALSE(widget(id).get_visible()) << id;
    EXPECT_EQ(tray->tooltip(), "Ostrel\nNot Connected...");
    // The show item is not among the connected-only items and stays visible.
    EXPECT_TRUE(show_item().get_visible());
}

TEST_F(SystemTrayTest, MenuHandlersActOnTheWindowAndTheDaemon)
{
    // The path-chooser singleton is created before the add dialog is made; TearDown destroys it.
    PathChoosersHandler::create(core_config);
    add_dialog.make(parts, core_config);
    build(false);
    widget<Gtk::MenuItem>("menuitem_pause_session").activate();
    widget<Gtk::MenuItem>("menuitem_resume_session").activate();
    drain();
    EXPECT_EQ(daemon.calls_to("core.pause_session").size(), 1u);
    EXPECT_EQ(daemon.calls_to("core.resume_session").size(), 1u);

    widget<Gtk::MenuItem>("menuitem_add_torrent").activate();
    drain();
    EXPECT_TRUE(add_dialog->dialog().get_visible());

    ASSERT_TRUE(main_window->visible());
    show_item().set_active(true);
    show_item().activate();  // unchecks it
    drain();
    EXPECT_FALSE(main_window->visible());
    show_item().activate();  // checks it again
    drain();
    EXPECT_TRUE(main_window->visible());

    // The quit item still works when activated although standalone mode hides it, and sends
    // exactly one daemon.shutdown.
    widget<Gtk::MenuItem>("menuitem_quitdaemon").activate();
    drain();
    EXPECT_EQ(daemon.calls_to("daemon.shutdown").size(), 1u);
}

TEST_F(SystemTrayTest, TooltipShowsThePreviousRoundsRatesAndLimits)
{
    daemon_config = Map{{"max_download_speed", 50.0}, {"max_upload_speed", -1.0}};
    session = Map{{"payload_download_rate", 204800}, {"payload_upload_rate", 1024}};
    build(false);
    // Each update's future must be ready after a drain, that is, its daemon calls were answered.
    const auto update = [&] {
        const auto done = tray->update();
        drain();
        ASSERT_TRUE(done.is_ready());
    };
    // The first round has no rates yet, only limits: 50.0 shows as "(50.0 K/s)" and -1.0 as
    // "(Unlimited)", with empty rate text before them.
    update();
    EXPECT_EQ(tray->tooltip(), "Ostrel\nDown:  (50.0 K/s)\nUp:  (Unlimited)");
    // The second round shows the 204800 and 1024 rates fetched in the first, formatted with fspeed
    // exactly as the tray formats them.
    update();
    EXPECT_EQ(tray->tooltip(), "Ostrel\nDown: " + fspeed(204800, 1, true) +
                                   " (50.0 K/s)\nUp: " + fspeed(1024, 1, true) + " (Unlimited)");
}

TEST_F(SystemTrayTest, IndicatorUpdateKeepsTheShowItemInStep)
{
    (*gtkui_config())["lock_tray"] = true;
    build(true);
    main_window->hide();
    drain();
    // Checking the item asks for the tray password; refused, the window
    // stays hidden while the item reads checked.
    show_item().activate();
    drain();
    ASSERT_NE(main_window->password_dialog(), nullptr);
    main_window->password_dialog()->respond(RESPONSE_CANCEL);
    drain();
    ASSERT_FALSE(main_window->visible());
    ASSERT_TRUE(show_item().get_active());

    // With the indicator the update brings the show item back in line with the hidden window, and
    // no session status is fetched.
    const auto done = tray->update();
    drain();
    ASSERT_TRUE(done.is_ready());
    EXPECT_FALSE(show_item().get_active());
    EXPECT_TRUE(daemon.calls_to("core.get_session_status").empty());
}

Gtk::MenuItem& submenu_item(Gtk::MenuItem& parent, const std::string& label)
{
    // Only direct children of the submenu are searched, matched by exact label; throwing gives the
    // test a clear failure instead of a null reference.
    for (auto* child : parent.get_submenu()->get_children())
        if (auto* entry = dynamic_cast<Gtk::MenuItem*>(child); entry && entry->get_label() == label) return *entry;
    throw std::runtime_error("no submenu item " + label);
}

struct SubmenuCase {
    const char* name;
    std::string menu;
    std::string choice;
    std::optional<double> typed;  // the number dialog's answer; none: cancelled
    // The set_config maps the choice must send, in order; empty means it sends nothing.
    std::vector<Map> expected;
};

TEST_F(SystemTrayTest, LimitSubmenusSetTheDaemonLimits)
{
    const std::vector<SubmenuCase> cases = {
        {"preset", "menuitem_download_limit", "30.0 K/s", {}, {{{"max_download_speed", 30.0}}}},
        {"unlimited", "menuitem_upload_limit", "∞", {}, {{{"max_upload_speed", -1.0}}}},
        {"other number", "menuitem_upload_limit", "Other...", 64.0, {{{"max_upload_speed", 64.0}}}},
        {"other zero", "menuitem_download_limit", "Other...", 0.0, {{{"max_download_speed", -1.0}}}},
        {"other cancelled", "menuitem_download_limit", "Other...", std::nullopt, {}},
    };
    // Non-default limits, so the Other dialog's starting value shows which menu opened it: 80 for
    // download, 10 for upload.
    daemon_config = Map{{"max_download_speed", 80.0}, {"max_upload_speed", 10.0}};
    build(false);
    for (const auto& c : cases) {
        // Calls are cleared for each case so config_sets sees only this choice's writes.
        daemon.calls.clear();
        submenu_item(widget<Gtk::MenuItem>(c.menu), c.choice).activate();
        drain();
        if (c.choice == "Other...") {
            auto dialog = tray->number_dialog();
            ASSERT_NE(dialog, nullptr) << c.name;
            EXPECT_EQ(dialog->spinbutton().get_value(), c.menu == "menuitem_download_limit" ? 80 : 10) << c.name;
            if (c.typed) {
                dialog->spinbutton().set_value(*c.typed);
                dialog->respond(RESPONSE_OK);
            } else {
                dialog->respond(RESPONSE_CANCEL);
            }
            drain();
        }
        // Typing 0 for download sends -1.0, the unlimited value, while 64 is sent as typed;
        // cancelling sends nothing.
        EXPECT_EQ(config_sets(), c.expected) << c.name;
    }
}

TEST_F(SystemTrayTest, LimitChangesRebuildTheSubmenus)
{
    build(false);
    auto& download = widget<Gtk::MenuItem>("menuitem_download_limit");
    EXPECT_TRUE(dynamic_cast<Gtk::CheckMenuItem&>(submenu_item(download, "∞")).get_active());
    // No drain is needed: the submenu is rebuilt with a checked "80.0 K/s" entry as soon as the
    // event is emitted.
    daemon.emit("ConfigValueChangedEvent", List{"max_download_speed", 80.0});
    EXPECT_TRUE(dynamic_cast<Gtk::CheckMenuItem&>(submenu_item(download, "80.0 K/s")).get_active());
    // Rebuilding from the daemon's value does not write it back.
    EXPECT_TRUE(config_sets().empty());
}

TEST_F(SystemTrayTest, StatusIconClickAndPopup)
{
    build(false);
    main_window->hide();
    // Button 3 opens the menu, and the show item is first brought in line with the hidden window.
    tray->on_status_icon_popup(3, GDK_CURRENT_TIME);
    EXPECT_FALSE(show_item().get_active());
    tray->menu()->popdown();

    tray->on_status_icon_activate();
    drain();
    EXPECT_TRUE(main_window->visible());
}

TEST_F(SystemTrayTest, RedrawOfTheWindowStopsBlinking)
{
    build(false);
    tray->blink(true);
    EXPECT_TRUE(tray->blinking());
    // Advancing the manual clock runs the blink timing; after 1.2 seconds the icon is visible.
    loop.advance(Duration(1.2));
    drain();
    EXPECT_TRUE(tray->status_icon_visible());

    // Drawing the window onto an 8 by 8 offscreen surface runs its draw handling without a
    // display, and that redraw ends the blinking.
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 8, 8);
    auto context = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(main_window->window().gobj()), context->cobj());
    EXPECT_FALSE(tray->blinking());

    tray->blink(true);
    // Activating the status icon ends blinking too.
    tray->on_status_icon_activate();
    EXPECT_FALSE(tray->blinking());
}

TEST_F(SystemTrayTest, ShutdownHidesTheStatusIcon)
{
    build(false);
    ASSERT_TRUE(tray->status_icon_visible());
    tray->shutdown();
    EXPECT_FALSE(tray->status_icon_visible());
}

}  // namespace
}  // namespace ostrel::gtkui
