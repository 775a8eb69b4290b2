// The main window as a person meets it: its keyboard shortcuts, its tray
// icon, what it says when the daemon goes away, and how its panes and the
// windows it opens are laid out. The real GtkUI built in this process on a
// private X server, against a real ostreld on loopback; each test keeps a
// picture of the main window in <build>/artefacts/gtk/<test>.png.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/status_bar.hpp"
#include "tests/support/byte_units.hpp"
#include "tests/support/gtk_pump.hpp"
#include "tests/support/gtk_ui_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

using test::run_loop_until;

class GtkWindow : public test::GtkUITest {
protected:
    void start_connected()
    {
        start_daemon();
        create_ui_account();
        ASSERT_NO_FATAL_FAILURE(configure_thin_client());
        ASSERT_NO_FATAL_FAILURE(start_ui());
    }

    gtkui::ConnectionManager& manager()
    {
        return component_registry().get_as<gtkui::ConnectionManager>("ConnectionManager");
    }
    gtkui::Preferences& preferences() { return component_registry().get_as<gtkui::Preferences>("Preferences"); }

    // Hides every window the shortcut before opened, but the main one.
    void close_other_windows()
    {
        if (manager().running()) manager().dialog()->response(Gtk::RESPONSE_CLOSE);
        for (Gtk::Window* window : Gtk::Window::list_toplevels())
            if (window != &main_window().window() && window->get_visible()) window->hide();
        test::pump();
    }
};

// ----- keyboard shortcuts ----------------------------------------------------

TEST_F(GtkWindow, MenuShortcutsShowInTheMenusAndActOnTheWindowsKeys)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());

    struct Case {
        const char* item;
        guint key;
        GdkModifierType mods;
        // Pressed here; the others would stop the daemon or open a browser.
        bool press;
    };
    const auto ctrl = GDK_CONTROL_MASK;
    const Case cases[] = {
        {"menuitem_addtorrent", GDK_KEY_o, ctrl, true},
        {"menuitem_createtorrent", GDK_KEY_n, ctrl, true},
        {"menuitem_preferences", GDK_KEY_p, ctrl, true},
        {"menuitem_connectionmanager", GDK_KEY_m, ctrl, true},
        {"find_menuitem", GDK_KEY_f, ctrl, true},
        {"menuitem_quitdaemon", GDK_KEY_q, GdkModifierType(ctrl | GDK_SHIFT_MASK), false},
        {"menuitem_faq", GDK_KEY_F1, GdkModifierType(0), false},
        {"menuitem_quit", GDK_KEY_q, ctrl, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        auto& item = main_widget<Gtk::MenuItem>(c.item);
        // The menu shows a key beside the item: its label measures the key's
        // text when its size is asked for.
        auto* label = dynamic_cast<Gtk::AccelLabel*>(item.get_child());
        ASSERT_NE(label, nullptr);
        int minimum = 0;
        int natural = 0;
        label->get_preferred_width(minimum, natural);
        EXPECT_GT(label->get_accel_width(), 0u);
        if (!c.press) continue;

        int activated = 0;
        auto counting = item.signal_activate().connect([&] { ++activated; });
        EXPECT_TRUE(test::press_key(main_window().window(), c.key, c.mods));
        counting.disconnect();
        EXPECT_EQ(activated, 1);
    }
    // What the keys opened.
    EXPECT_NE(await_window("dialog_add_torrent"), nullptr);
    EXPECT_NE(await_window("create_torrent_dialog"), nullptr);
    EXPECT_TRUE(preferences().visible());
    EXPECT_TRUE(run_loop_until([&] { return manager().running(); }));
    EXPECT_TRUE(main_widget<Gtk::Widget>("search_box").get_visible());
    close_other_windows();

    screenshot();
    // Ctrl+Q ends the interface.
    EXPECT_TRUE(test::press_key(main_window().window(), GDK_KEY_q, ctrl));
    EXPECT_TRUE(run_loop_until([&] { return ui->closed(); }));
    close_ui();
}

// ----- the connection to the daemon ------------------------------------------

// The dialog of that title while it shows, or nullptr.
Gtk::Dialog* shown_dialog(const std::string& title)
{
    for (Gtk::Window* window : Gtk::Window::list_toplevels())
        if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
            dialog && dialog->get_visible() && dialog->get_title() == title)
            return dialog;
    return nullptr;
}

// The warnings of the interface's own connection handling. The downloads
// the window starts meanwhile (the tracker icon from a tracker host on
// 127.0.0.1 that serves no web page) warn when they fail, at a moment that
// depends on the machine's load, and are not what these tests look at.
std::vector<std::string> warnings(const test::LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.level >= log::WARNING && line.logger != "ostrel.platform.http_downloader") out.push_back(line.message);
    return out;
}

TEST_F(GtkWindow, ADaemonThatStopsIsReportedOnceAndADisconnectIsNot)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    for (const char* name : {"hotel-one", "india-two"})
        ids[name] = add_torrent_file(make_planned_torrent(name, 64 * test::KIB, ids.size() + 1, false));
    ASSERT_TRUE(run_loop_until([&] { return shown_ids().size() == 2; }));
    const std::string host_id = gtkui::gtkui_config()->get_item("autoconnect_host_id").as_string();
    const std::string where = fmt::format("127.0.0.1:{}", daemon->port());
    auto& statusbar = component_registry().get_as<gtkui::StatusBar>("StatusBar");
    const auto not_connected = [&] {
        const auto items = statusbar.items();
        return items.size() == 1 && items.front()->get_text() == "Not Connected";
    };

    // Disconnected from the connection manager: the user's own doing, said
    // by nothing but the status bar.
    {
        const test::LogCapture log(log::INFO);
        manager().show();
        ASSERT_TRUE(run_loop_until([&] { return manager().row_status(host_id) == "connected"; }));
        manager().select_host(host_id);
        test::click_button(test::widget_by_id<Gtk::Button>(*manager().dialog(), "button_connect"));
        ASSERT_TRUE(run_loop_until([&] { return !ui::client().connected() && not_connected(); }));
        test::pump();
        EXPECT_EQ(shown_dialog("Connection Lost"), nullptr);
        EXPECT_EQ(warnings(log), std::vector<std::string>{});
    }

    // Connected again, then the daemon stops underneath: one message naming
    // the daemon, and one line in the log.
    const auto again = manager().connect(host_id);
    ASSERT_TRUE(run_loop_until([&] { return again.is_ready() && view().get_state() == Component::STARTED; }));
    ASSERT_TRUE(run_loop_until([&] { return shown_ids().size() == 2; }));
    const test::LogCapture log(log::INFO);
    stop_daemon();
    Gtk::Dialog* lost = nullptr;
    ASSERT_TRUE(run_loop_until([&] { return (lost = shown_dialog("Connection Lost")) != nullptr; }));
    EXPECT_NE(test::label_texts(*lost).find("The connection to the daemon at " + where + " was lost."),
              std::string::npos)
        << test::label_texts(*lost);
    EXPECT_EQ(lost->get_transient_for(), &main_window().window());
    EXPECT_TRUE(not_connected());
    screenshot(*lost, "lost");
    test::pump();
    EXPECT_EQ(warnings(log), std::vector<std::string>{"Lost the connection to the daemon at " + where});
    lost->response(Gtk::RESPONSE_CLOSE);
    EXPECT_TRUE(run_loop_until([&] { return shown_dialog("Connection Lost") == nullptr; }));
}

// ----- layout ----------------------------------------------------------------

// Where the window lies on the screen, as the X server has it.
Gdk::Rectangle screen_area(Gtk::Window& window)
{
    int x = 0;
    int y = 0;
    window.get_window()->get_origin(x, y);
    return Gdk::Rectangle(x, y, window.get_width(), window.get_height());
}

TEST_F(GtkWindow, TheFirstAddDialogOpensCentredOnTheMainWindow)
{
    start_daemon();
    create_ui_account();
    // Away from the screen's corner, where a window placed at (0, 0) would
    // look centred as well.
    ASSERT_NO_FATAL_FAILURE(configure_thin_client(
        Map{{"window_x_pos", 240}, {"window_y_pos", 180}, {"window_width", 900}, {"window_height", 700}}));
    ASSERT_NO_FATAL_FAILURE(start_ui());
    Gtk::Window& main = main_window().window();
    ASSERT_TRUE(run_loop_until([&] { return screen_area(main).get_x() == 240; }));

    EXPECT_TRUE(test::press_key(main, GDK_KEY_o, GDK_CONTROL_MASK));
    Gtk::Window* dialog = await_window("dialog_add_torrent");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(run_loop_until([&] { return dialog->get_mapped(); }));
    const Gdk::Rectangle outer = screen_area(main);
    const auto centred = [&] {
        const Gdk::Rectangle inner = screen_area(*dialog);
        return std::abs(inner.get_x() + inner.get_width() / 2 - (outer.get_x() + outer.get_width() / 2)) <= 2 &&
               std::abs(inner.get_y() + inner.get_height() / 2 - (outer.get_y() + outer.get_height() / 2)) <= 2;
    };
    EXPECT_TRUE(run_loop_until(centred)) << "the dialog lies at " << screen_area(*dialog).get_x() << ","
                                         << screen_area(*dialog).get_y() << ", the window at " << outer.get_x() << ","
                                         << outer.get_y();
    screenshot(*dialog, "add");
}

TEST_F(GtkWindow, TheDetailsPaneGrowsWithTheWindowAndTheOptionNumbersKeepTheirSize)
{
    start_daemon();
    create_ui_account();
    ASSERT_NO_FATAL_FAILURE(configure_thin_client(
        Map{{"window_x_pos", 40}, {"window_y_pos", 40}, {"window_width", 1000}, {"window_height", 600}}));
    ASSERT_NO_FATAL_FAILURE(start_ui());
    Gtk::Window& main = main_window().window();
    auto& details = main_widget<Gtk::Notebook>("torrent_info");
    auto& list = main_widget<Gtk::Widget>("scrolledwindow_torrents");
    ASSERT_TRUE(run_loop_until([&] { return main.get_height() == 600 && details.get_height() > 1; }));
    const int details_before = details.get_height();
    const int list_before = list.get_height();

    main.resize(1000, 900);
    ASSERT_TRUE(run_loop_until([&] { return main.get_height() == 900; }));
    test::pump();
    // Both share the 300 pixels more.
    EXPECT_GT(details.get_height(), details_before + 50) << details_before;
    EXPECT_GT(list.get_height(), list_before + 50) << list_before;

    // The Options tab on a wide pane: the number fields keep the width of
    // their numbers instead of stretching to the folder field's.
    details.set_current_page(details.page_num(main_widget<Gtk::Widget>("options_tab")));
    auto& folder = main_widget<Gtk::Widget>("hbox_move_completed_path_chooser");
    ASSERT_TRUE(run_loop_until([&] { return folder.get_width() > 1; }));
    test::pump();
    for (const char* id :
         {"spin_max_download", "spin_max_upload", "spin_max_connections", "spin_max_upload_slots", "spin_stop_ratio"}) {
        SCOPED_TRACE(id);
        auto& spin = main_widget<Gtk::SpinButton>(id);
        int minimum = 0;
        int natural = 0;
        spin.get_preferred_width(minimum, natural);
        EXPECT_LE(spin.get_width(), natural);
        EXPECT_LT(spin.get_width(), folder.get_width());
    }
    screenshot("options");
}

}  // namespace
}  // namespace ostrel
