/*
 * Tests the sidebar widget on a 16 by 50 curses screen: where it sits below the top bar and where
 * its title is drawn, arrow keys moving between lines, plus and minus resizing only for a
 * resizable sidebar, the active line's colour following focus, redrawing a shorter text over a
 * longer one, and popups going to the parent screen. RecordingSidebar logs every width handed to
 * on_resize and still passes it on to Sidebar. TestScreen is the parent each sidebar is built on.
 * The fixture starts the standalone client on the scripted daemon before the base SetUp sets up
 * the colours.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/sidebar.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/checked_input.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

constexpr int SIDEBAR_ROWS = 16;
constexpr int SIDEBAR_COLS = 50;

using test::pair_at;
using test::row_chars;

// A screen that keeps popups, as the torrent list does.
class TestScreen : public BaseMode, public PopupsHandler {
public:
    TestScreen(CursesScreen& screen, StatusBars& statusbars)
        : BaseMode(screen, statusbars, "", false, "SidebarTestScreen")
    {
    }
};

// A sidebar that records the widths it is asked to take.
class RecordingSidebar : public Sidebar {
public:
    using Sidebar::Sidebar;
    // Records each requested width in order, then lets Sidebar resize as usual.
    void on_resize(int width) override
    {
        widths.push_back(width);
        Sidebar::on_resize(width);
    }
    std::vector<int> widths;
};

class SidebarTest : public test::CursesScreenTest<SIDEBAR_ROWS, SIDEBAR_COLS> {
protected:
    void SetUp() override
    {
        client.start_standalone(daemon.factory());
        CursesScreenTest::SetUp();
    }

    // Three lines below a title row.
    static void fill(Sidebar& sidebar)
    {
        // Each line's name is also its text.
        for (const char* name : {"All", "Active", "Paused"}) sidebar.add_text_field(name, name);
    }

    test::ScriptedDaemon daemon;
    ui::Client client;
    ui::CoreConfig config{client};
    StatusBars statusbars{config, client};
    // Built on the base fixture's screen, which exists before any member of the derived fixture.
    TestScreen parent{*screen, statusbars};
};

TEST_F(SidebarTest, SitsBelowTheTopBarWithItsTitleInTheContent)
{
    // border_off_north = 1 places the sidebar on row 1, below the top bar.
    Sidebar sidebar(parent, 15, 10, "Filters", false, PaneOptions{.border_off_north = 1});
    fill(sidebar);
    EXPECT_EQ(sidebar.posy(), 1);
    EXPECT_EQ(sidebar.posx(), 0);
    EXPECT_EQ(sidebar.width(), 15);
    EXPECT_TRUE(sidebar.pane_options().immediate_action);
    sidebar.refresh();
    // The title is at column 4 in the content window and absent from the outer window. After
    // doupdate it appears on screen row 2 at column 5, with "All" on the next row.
    EXPECT_EQ(row_chars(sidebar.screen(), 0).find(U"Filters"), 4u);
    EXPECT_EQ(row_chars(sidebar.outer_screen(), 0).find(U"Filters"), std::u32string::npos);
    doupdate();
    EXPECT_EQ(row_chars(::curscr, 2).find(U"Filters"), 5u);
    EXPECT_EQ(row_chars(::curscr, 3).find(U"All"), 2u);
}

TEST_F(SidebarTest, ArrowsMoveAndPlusMinusResizeWhenAllowed)
{
    RecordingSidebar sidebar(parent, 15, 10, "Filters", true, PaneOptions{.border_off_north = 1});
    fill(sidebar);
    EXPECT_EQ(sidebar.handle_read(KEY_DOWN), ReadState::READ);
    EXPECT_EQ(sidebar.active_field()->name(), "Active");
    EXPECT_EQ(sidebar.handle_read(KEY_UP), ReadState::READ);
    EXPECT_EQ(sidebar.handle_read(KEY_UP), ReadState::READ);
    EXPECT_EQ(sidebar.active_field()->name(), "All");
    // '+' widens the outer window from 15 to 16, and two '-' bring it to 14. The widths recorded
    // are 16, 15 and 14, and the height stays 10.
    EXPECT_EQ(sidebar.handle_read('+'), ReadState::READ);
    EXPECT_EQ(getmaxx(sidebar.outer_screen()), 16);
    EXPECT_EQ(sidebar.handle_read('-'), ReadState::READ);
    EXPECT_EQ(sidebar.handle_read('-'), ReadState::READ);
    EXPECT_EQ(sidebar.widths, (std::vector<int>{16, 15, 14}));
    EXPECT_EQ(getmaxx(sidebar.outer_screen()), 14);
    EXPECT_EQ(getmaxy(sidebar.outer_screen()), 10);
    // Other keys go to the pane.
    EXPECT_EQ(sidebar.handle_read(KEY_END), ReadState::READ);
    EXPECT_EQ(sidebar.active_field()->name(), "Paused");
    EXPECT_EQ(sidebar.handle_read('x'), ReadState::IGNORED);

    RecordingSidebar fixed(parent, 15, 10, "Filters", false);
    fill(fixed);
    // Without resizing, '+' is ignored and on_resize is never called.
    EXPECT_EQ(fixed.handle_read('+'), ReadState::IGNORED);
    EXPECT_TRUE(fixed.widths.empty());
}

TEST_F(SidebarTest, DrawsTheActiveLineFocusedOnlyWithFocus)
{
    Sidebar sidebar(parent, 15, 10, std::nullopt, false);
    fill(sidebar);
    EXPECT_FALSE(sidebar.has_focus());
    sidebar.refresh();
    // Unfocused, the active line at (0, 1) is black on whitegrey; focused, it is black on white.
    // Hiding drops focus and showing brings it back.
    EXPECT_EQ(pair_at(sidebar.screen(), 0, 1), get_color_pair("black", "whitegrey"));
    sidebar.set_focused(true);
    EXPECT_TRUE(sidebar.has_focus());
    sidebar.refresh();
    EXPECT_EQ(pair_at(sidebar.screen(), 0, 1), get_color_pair("black", "white"));
    sidebar.hide();
    EXPECT_FALSE(sidebar.has_focus());
    sidebar.show();
    EXPECT_TRUE(sidebar.has_focus());
}

TEST_F(SidebarTest, AShorterTextLeavesNothingOfTheLongerOneBehind)
{
    // The filter sidebar right-aligns its counts in its width: narrowed by
    // one cell, "All  53" becomes "All 53", which must not keep the old
    // last digit ("All 533").
    Sidebar sidebar(parent, 15, 10, "Filters", true, PaneOptions{.border_off_north = 1});
    CheckedInput* all = sidebar.add_checked_input("All", "All  53");
    ASSERT_NE(all, nullptr);
    sidebar.refresh();
    ASSERT_NE(row_chars(sidebar.screen(), 1).find(U"All  53"), std::u32string::npos)
        << to_utf8(row_chars(sidebar.screen(), 1));
    // '-' narrows the sidebar by one before the shorter text is set.
    sidebar.handle_read('-');
    all->set_message("All 53");
    sidebar.refresh();
    const std::u32string row = row_chars(sidebar.screen(), 1);
    EXPECT_NE(row.find(U"All 53"), std::u32string::npos) << to_utf8(row);
    EXPECT_EQ(row.find(U"533"), std::u32string::npos) << to_utf8(row);
}

TEST_F(SidebarTest, PopupsGoOnTheScreensStack)
{
    Sidebar sidebar(parent, 15, 10);
    // The sidebar reports its parent's size.
    EXPECT_EQ(sidebar.rows(), parent.rows());
    EXPECT_EQ(sidebar.cols(), parent.cols());
    auto popup = std::make_shared<MessagePopup>(sidebar, "t", "m");
    // The popup lands on the parent's stack, and popping returns the same pointer and leaves the
    // parent with no popup.
    sidebar.push_popup(popup);
    EXPECT_EQ(parent.popup(), popup.get());
    EXPECT_EQ(sidebar.pop_popup(), popup);
    EXPECT_EQ(parent.popup(), nullptr);
}

}  // namespace
}  // namespace ostrel::console
