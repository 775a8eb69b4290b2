/*
 * Checks the main window's toolbar on top of the menu fixture. visible() both shows or hides the
 * bar and stores the choice under show_toolbar. stop() and start() switch the buttons that need a
 * daemon connection. Plugin buttons and separators can be added at a chosen place and removed
 * again. The stock buttons send the same daemon calls as the menu actions for the current
 * selection.
 */
#include "ostrel/ui/gtk3/tool_bar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/ui/gtk3/menu_fixture.hpp"

namespace ostrel::gtkui {
namespace {

// No members of its own: the fixture supplies toolbar, selection, the click helpers and the record
// of sent calls.
class ToolBarTest : public MenuFixture {};

TEST_F(ToolBarTest, VisibleShowsHidesAndStores)
{
    // Going false and then true proves that both the widget and the stored config follow each
    // call, rather than keeping a default.
    for (const bool on : {false, true}) {
        toolbar->visible(on);
        EXPECT_EQ(toolbar->toolbar().get_visible(), on);
        EXPECT_EQ(gtkui_config()->get("show_toolbar"), Value(on));
    }
}

TEST_F(ToolBarTest, StartAndStopSwitchTheConnectionBoundButtons)
{
    // Each of these needs a daemon connection. stop() must make all of them insensitive, and
    // start() must make all of them sensitive again.
    const std::vector<std::string> bound{"toolbutton_add",    "toolbutton_remove",   "toolbutton_pause",
                                         "toolbutton_resume", "toolbutton_queue_up", "toolbutton_queue_down",
                                         "toolbutton_filter", "find_menuitem"};
    toolbar->stop();
    for (const auto& id : bound) EXPECT_FALSE(main_widget<Gtk::Widget>(id).get_sensitive()) << id;
    toolbar->start();
    for (const auto& id : bound) EXPECT_TRUE(main_widget<Gtk::Widget>(id).get_sensitive()) << id;
    // Standalone: there is no other daemon to manage.
    EXPECT_FALSE(main_widget<Gtk::Widget>("toolbutton_connectionmanager").get_visible());
}

TEST_F(ToolBarTest, PluginButtonsAndSeparatorsGoWhereAsked)
{
    auto& bar = toolbar->toolbar();
    // The item count before adding. A new button without a position is expected at exactly this
    // index, which is the end of the bar.
    const int before = bar.get_n_items();
    int clicks = 0;
    ToolButtonOptions options;
    options.label = "Extra";
    options.tooltip = "An extra action";
    auto& button = toolbar->add_toolbutton([&] { ++clicks; }, options);
    EXPECT_EQ(bar.get_item_index(button), before);
    EXPECT_TRUE(button.get_visible());
    EXPECT_EQ(button.get_label(), "Extra");
    // A tool item hands its tooltip to the button inside it, which is what
    // the pointer rests on.
    auto& inner = dynamic_cast<Gtk::Button&>(*button.get_child());
    EXPECT_EQ(inner.get_tooltip_text(), "An extra action");
    // Clicking the inner button must run the callback exactly once.
    inner.clicked();
    EXPECT_EQ(clicks, 1);

    // add_separator(0) puts the separator at the front, and add_separator() with no position
    // appends it at the end.
    auto& first = toolbar->add_separator(0);
    auto& last = toolbar->add_separator();
    EXPECT_EQ(bar.get_item_index(first), 0);
    EXPECT_EQ(bar.get_item_index(last), bar.get_n_items() - 1);

    // Removing the three added items must bring the count back to what it was, so remove() takes
    // the item out of the bar itself.
    toolbar->remove(button);
    toolbar->remove(first);
    toolbar->remove(last);
    EXPECT_EQ(bar.get_n_items(), before);
}

TEST_F(ToolBarTest, ButtonsRunTheMenuActions)
{
    // The selection holds one id of 40 'a' characters. Each click sends one call with a single
    // list argument holding that id, in click order.
    selection->ids = {std::string(40, 'a')};
    click_toolbutton("toolbutton_pause");
    click_toolbutton("toolbutton_queue_down");
    EXPECT_EQ(sent(), (Sent{{"core.pause_torrents", one_list_arg({std::string(40, 'a')})},
                            {"core.queue_down", one_list_arg({std::string(40, 'a')})}}));
}

}  // namespace
}  // namespace ostrel::gtkui
