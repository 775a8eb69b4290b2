/*
 * Tests the sidebar: it holds widgets the test owns as notebook pages, each wrapped in a scrolled
 * window; it keeps its visibility in the GTK UI config under show_sidebar; it shows the tab row
 * only when there are two or more pages; and it gives widgets back without destroying them on
 * removal or on its own destruction. SetUp starts the client standalone over a scripted daemon and
 * builds the main window. Each test then builds the sidebar through make_sidebar, so a stored
 * value can be set first. TearDown destroys the parts in the reverse of the order they were made,
 * and only then stops the client.
 */
#include "ostrel/ui/gtk3/sidebar.hpp"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

class SideBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The client runs standalone over the scripted daemon before any part is made, and
        // TearDown stops it only after both parts are gone.
        ui::client().start_standalone(daemon.factory());
        main_window.make(parts);
    }

    void TearDown() override
    {
        sidebar.reset();
        main_window.reset();
        ui::client().stop_standalone();
    }

    // Not done in SetUp, so a test can store show_sidebar first; calling it again needs
    // sidebar.reset() before, as the first test does in its loop.
    SideBar& make_sidebar()
    {
        sidebar.make(parts);
        return *sidebar;
    }

    // The label text of each page, in page order.
    std::vector<std::string> page_labels()
    {
        std::vector<std::string> labels;
        auto& notebook = sidebar->notebook();
        for (int i = 0; i < notebook.get_n_pages(); ++i) {
            // A tab whose label is not a plain Gtk::Label shows as "?", so a wrong label makes the
            // comparison fail instead of dereferencing null.
            auto* label = dynamic_cast<Gtk::Label*>(notebook.get_tab_label(*notebook.get_nth_page(i)));
            labels.push_back(label ? std::string(label->get_text()) : "?");
        }
        return labels;
    }

    // Reads the stored setting, not the widget, so the tests can check both separately.
    bool stored_show_sidebar() { return gtkui_config()->get("show_sidebar").as_bool(); }

    // Members are built in declaration order: the temporary config directory exists before
    // anything reads the config, the clock exists before the loop that takes it, and the loop
    // exists before the GLib scope that takes the loop.
    test::TempConfigDir config_dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Loop loop{clock};
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    Parts parts;
    // Each part is bound to its slot in parts; make builds it from parts and reset destroys it.
    OwnedPart<MainWindow> main_window{parts.main_window};
    OwnedPart<SideBar> sidebar{parts.sidebar};
    // Widgets the test owns, as plugins own theirs.
    Gtk::TextView first;
    Gtk::TextView second;
    Gtk::Label plain;
};

TEST_F(SideBarTest, ConstructionAppliesTheStoredVisibility)
{
    // Reset on each pass, so every pass builds a new sidebar that reads the value stored just
    // before.
    for (const bool shown : {false, true}) {
        sidebar.reset();
        gtkui_config()->set_item("show_sidebar", shown);
        EXPECT_EQ(make_sidebar().notebook().get_visible(), shown);
    }
}

TEST_F(SideBarTest, VisibleShowsHidesAndStores)
{
    auto& bar = make_sidebar();
    // Ends on false after true, so both transitions are checked against both the widget and the
    // stored value.
    for (const bool shown : {false, true, false}) {
        bar.visible(shown);
        EXPECT_EQ(bar.notebook().get_visible(), shown);
        EXPECT_EQ(stored_show_sidebar(), shown);
    }
}

TEST_F(SideBarTest, TabsArePagesInScrolledWindowsWithTheirLabels)
{
    auto& bar = make_sidebar();
    bar.add_tab(first, "filters", "Filters");
    ASSERT_EQ(bar.notebook().get_n_pages(), 1);
    auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(bar.notebook().get_nth_page(0));
    ASSERT_NE(scrolled, nullptr);
    EXPECT_EQ(first.get_parent(), scrolled);
    Gtk::PolicyType horizontal{};
    Gtk::PolicyType vertical{};
    scrolled->get_policy(horizontal, vertical);
    EXPECT_EQ(horizontal, Gtk::POLICY_AUTOMATIC);
    EXPECT_EQ(vertical, Gtk::POLICY_AUTOMATIC);
    EXPECT_TRUE(scrolled->get_visible());
    EXPECT_TRUE(first.get_visible());

    bar.add_tab(second, "plugin", "Plugin");
    EXPECT_EQ(page_labels(), (std::vector<std::string>{"Filters", "Plugin"}));
    EXPECT_EQ(bar.tab_names(), (std::vector<std::string>{"filters", "plugin"}));
}

// The tab row is only worth showing with a choice of pages; with no page
// at all the sidebar goes away, and that is stored.
TEST_F(SideBarTest, TheTabRowAndTheSidebarFollowTheNumberOfTabs)
{
    auto& bar = make_sidebar();
    bar.add_tab(first, "filters", "Filters");
    // With a single page there is nothing to choose, so the tab row stays hidden.
    EXPECT_FALSE(bar.notebook().get_show_tabs());
    bar.add_tab(second, "plugin", "Plugin");
    EXPECT_TRUE(bar.notebook().get_show_tabs());

    bar.remove_tab("plugin");
    EXPECT_EQ(page_labels(), std::vector<std::string>{"Filters"});
    EXPECT_FALSE(bar.notebook().get_show_tabs());
    EXPECT_EQ(second.get_parent(), nullptr);
    // The sidebar itself stays visible while at least one page is left.
    EXPECT_TRUE(bar.notebook().get_visible());

    // An unknown name is ignored and leaves the remaining page in place.
    bar.remove_tab("unknown");
    EXPECT_EQ(bar.notebook().get_n_pages(), 1);

    bar.remove_tab("filters");
    EXPECT_EQ(bar.notebook().get_n_pages(), 0);
    EXPECT_FALSE(bar.notebook().get_visible());
    EXPECT_FALSE(stored_show_sidebar());
    EXPECT_EQ(first.get_parent(), nullptr);
}

// A removed widget stays its owner's, whether it scrolls itself or sits in
// a viewport, and can be added again; the same name twice keeps one page.
TEST_F(SideBarTest, RemovedWidgetsCanComeBackAndANameHoldsOnePage)
{
    auto& bar = make_sidebar();
    // first is a Gtk::TextView, which implements Gtk::Scrollable, and plain is a Gtk::Label, which
    // does not, so both ways of wrapping are covered.
    for (Gtk::Widget* widget : std::vector<Gtk::Widget*>{&first, &plain}) {
        bar.add_tab(*widget, "plugin", "Plugin");
        ASSERT_NE(widget->get_parent(), nullptr);
        bar.remove_tab("plugin");
        EXPECT_EQ(widget->get_parent(), nullptr);
        bar.add_tab(*widget, "plugin", "Plugin");
        // Adding under a name that is already used replaces its page: the earlier widget is
        // released and only "Plugin 2" remains.
        bar.add_tab(second, "plugin", "Plugin 2");
        EXPECT_EQ(page_labels(), std::vector<std::string>{"Plugin 2"});
        EXPECT_EQ(widget->get_parent(), nullptr);
        EXPECT_NE(second.get_parent(), nullptr);
        bar.remove_tab("plugin");
    }
    // The label was never destroyed with its page and can still be used.
    plain.set_text("still usable");
}

// The sidebar hands its tabs back when it goes first, so their owners can
// still use (and destroy) them.
TEST_F(SideBarTest, DestroyingTheSidebarHandsTheWidgetsBack)
{
    make_sidebar().add_tab(first, "filters", "Filters");
    sidebar->add_tab(plain, "plugin", "Plugin");
    // The sidebar is destroyed while both widgets are still in it; after that both must have no
    // parent, and a new sidebar can take first again.
    sidebar.reset();
    EXPECT_EQ(first.get_parent(), nullptr);
    EXPECT_EQ(plain.get_parent(), nullptr);
    auto& bar = make_sidebar();
    bar.add_tab(first, "filters", "Filters");
    EXPECT_EQ(bar.notebook().get_n_pages(), 1);
}

}  // namespace
}  // namespace ostrel::gtkui
