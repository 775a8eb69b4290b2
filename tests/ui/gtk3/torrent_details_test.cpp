// The details notebook: tab order and visibility from tabs.state, the tabs
// menu, the refresh of the visible tab and the state saved at shutdown.
#include "ostrel/ui/gtk3/torrent_details.hpp"

#include <gtest/gtest.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/menu.h>
#include <gtkmm/radiomenuitem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/ui/gtk3/tab_test_fixture.hpp"

namespace ostrel::gtkui {
namespace {

// A tab over one of the builder's pages that writes down what it is asked.
class FakeTab : public Tab {
public:
    // An empty page gives empty child and label names. Any other page uses the page id and the
    // page id plus "_label", as in "status_tab" and "status_tab_label". Every override records
    // "name.method" in the shared log.
    FakeTab(const Parts& parts, const std::string& name, const std::string& page, std::vector<std::string>& log)
        : Tab(parts, name, page.empty() ? std::string() : page, page.empty() ? std::string() : page + "_label"),
          log_(log)
    {
    }
    void update() override { log_.push_back(get_name() + ".update"); }
    void clear() override
    {
        log_.push_back(get_name() + ".clear");
        // The entry is logged before the throw, so a test can see that the clear was attempted
        // even when it fails.
        if (fail_clear) throw std::runtime_error("clear failed");
    }
    void start() override { log_.push_back(get_name() + ".start"); }
    void stop() override { log_.push_back(get_name() + ".stop"); }
    void save_state() override { log_.push_back(get_name() + ".save_state"); }

    // Set by a test to make clear() throw std::runtime_error.
    bool fail_clear = false;

private:
    // A reference to the fixture's log, so that vector must outlive every FakeTab made with it.
    std::vector<std::string>& log_;
};

// The six pages in the order the application creates its tabs.
const std::vector<std::pair<std::string, std::string>> SIX = {
    {"Status", "status_tab"}, {"Details", "details_tab"}, {"Files", "files_tab"},
    {"Peers", "peers_tab"},   {"Options", "options_tab"}, {"Trackers", "trackers_tab"},
};

// Unlike SIX, Options comes before Files here. This is the page order expected when no saved state
// puts them otherwise.
const std::vector<std::string> DEFAULT_ORDER = {"Status", "Details", "Options", "Files", "Peers", "Trackers"};

class TorrentDetailsTest : public TabFixture {
protected:
    void SetUp() override
    {
        TabFixture::SetUp();
        // Creates the directory that the state file is saved to and loaded from in these tests.
        make_gtkui_state_dir();
    }

    void TearDown() override
    {
        // The details part is released before the base fixture's teardown runs.
        details.reset();
        TabFixture::TearDown();
    }

    void make_details(std::vector<std::pair<std::string, std::string>> tabs = SIX)
    {
        // The factory gets the parts and makes one FakeTab for each name and page pair. drain()
        // then runs the pending main-loop work before any check.
        details.make(parts, [this, tabs](const Parts& with) {
            std::vector<std::shared_ptr<Tab>> made;
            for (const auto& [name, page] : tabs) made.push_back(std::make_shared<FakeTab>(with, name, page, log));
            return made;
        });
        drain();
    }

    // A dynamic_cast on a reference throws std::bad_cast if the named tab is not a FakeTab.
    FakeTab& fake(const std::string& name) { return dynamic_cast<FakeTab&>(*details->tab(name)); }

    // Tab names in notebook page order.
    std::vector<std::string> pages()
    {
        // Each notebook page is matched back to the tab whose child widget it is, so hidden tabs,
        // which have no page, never appear in the result.
        std::vector<std::string> names;
        auto& nb = details->notebook();
        for (int i = 0; i < nb.get_n_pages(); ++i)
            for (const auto& name : details->tab_names())
                if (details->tab(name)->get_child_widget() == nb.get_nth_page(i)) names.push_back(name);
        return names;
    }

    std::vector<Gtk::MenuItem*> menu_items()
    {
        std::vector<Gtk::MenuItem*> items;
        // This includes separators and the Position item. Any child that is not a MenuItem comes
        // through as nullptr.
        for (auto* w : details->menu_tabs().get_submenu()->get_children())
            items.push_back(dynamic_cast<Gtk::MenuItem*>(w));
        return items;
    }

    Gtk::CheckMenuItem* check_item(const std::string& label)
    {
        // The label must match exactly, including the mnemonic underscore, and the first match is
        // returned. The result is nullptr when no check item has that label.
        for (auto* item : menu_items())
            if (auto* check = dynamic_cast<Gtk::CheckMenuItem*>(item); check && check->get_label() == label)
                return check;
        return nullptr;
    }

    static List state_list(const std::vector<std::pair<std::string, bool>>& state)
    {
        List l;
        // The state is a List of [name, shown] pairs, which is the shape written to the pickled
        // state file.
        for (const auto& [name, shown] : state) l.push_back(List{name, shown});
        return l;
    }

    bool config_bool(std::string_view key) { return gtkui_config()->get(key).as_bool(); }

    std::vector<std::string> log;
    // OwnedPart over parts.torrentdetails; reset() releases it, so make_details can build it
    // again.
    OwnedPart<TorrentDetails> details{parts.torrentdetails};
};

TEST_F(TorrentDetailsTest, PagesFollowTheSavedOrder)
{
    make_details();
    // Without a state file, the pages follow DEFAULT_ORDER, and each tab's position and weight
    // both equal its index in that order.
    EXPECT_EQ(pages(), DEFAULT_ORDER);
    for (std::size_t i = 0; i < DEFAULT_ORDER.size(); ++i) {
        EXPECT_EQ(details->tab(DEFAULT_ORDER[i])->position, static_cast<int>(i)) << DEFAULT_ORDER[i];
        EXPECT_EQ(details->tab(DEFAULT_ORDER[i])->weight, static_cast<int>(i)) << DEFAULT_ORDER[i];
    }
    EXPECT_TRUE(details->notebook().get_visible());
}

TEST_F(TorrentDetailsTest, StateFileOrderVisibilityAndOldNames)
{
    struct Case {
        const char* what;
        Value stored;
        std::vector<std::string> expected_pages;
    };
    // "Statistics" is read as the Status tab, so its false hides Status. A tab marked false is
    // left out of the notebook, while the other tabs keep the stored order. A malformed state,
    // whether an element that is not a pair or a value that is not a list, falls back to the
    // default order.
    const std::vector<Case> cases = {
        {"old name of the Status tab",
         state_list({{"Statistics", false},
                     {"Details", true},
                     {"Options", true},
                     {"Files", true},
                     {"Peers", true},
                     {"Trackers", true}}),
         {"Details", "Options", "Files", "Peers", "Trackers"}},
        {"reordered",
         state_list({{"Trackers", true},
                     {"Peers", true},
                     {"Status", true},
                     {"Details", false},
                     {"Files", true},
                     {"Options", true}}),
         {"Trackers", "Peers", "Status", "Files", "Options"}},
        {"an element that is not a pair", List{List{"Status", true}, "Details"}, DEFAULT_ORDER},
        {"not a list", Value("Status"), DEFAULT_ORDER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        save_pickled_state_file(TorrentDetails::STATE_FILE, c.stored);
        make_details();
        EXPECT_EQ(pages(), c.expected_pages);
        // Reset between cases, so the next make_details reads the freshly saved file.
        details.reset();
    }
}

TEST_F(TorrentDetailsTest, ShowingAHiddenTabPutsItBackInItsPlace)
{
    make_details();
    // Once Options is hidden, Files moves up to position 2. get_insert_position for Options'
    // weight returns 2, the slot it would go back into.
    details->hide_tab("Options");
    EXPECT_EQ(pages(), (std::vector<std::string>{"Status", "Details", "Files", "Peers", "Trackers"}));
    EXPECT_EQ(details->tab("Files")->position, 2);
    EXPECT_EQ(details->get_insert_position(details->tab("Options")->weight), 2);

    details->show_tab("Options");
    EXPECT_EQ(pages(), DEFAULT_ORDER);
    EXPECT_EQ(details->tab("Options")->position, 2);
    EXPECT_EQ(details->tab("Files")->position, 3);

    details->hide_tab("Trackers");
    // Trackers has the highest weight, so there is no visible tab after it to insert before, and
    // -1 is returned.
    EXPECT_EQ(details->get_insert_position(details->tab("Trackers")->weight), -1);
    // set_tab_visible with true must give the same result as show_tab.
    details->set_tab_visible("Trackers", true);
    EXPECT_EQ(pages(), DEFAULT_ORDER);
}

TEST_F(TorrentDetailsTest, HidingTheLastTabHidesTheNotebook)
{
    make_details({{"Status", "status_tab"}, {"Details", "details_tab"}});
    // The notebook stays visible while any tab remains. Hiding the last one hides the notebook too
    // and stores false under show_tabsbar. Showing a tab again restores both.
    details->hide_tab("Status");
    EXPECT_TRUE(details->notebook().get_visible());
    details->hide_tab("Details");
    EXPECT_FALSE(details->notebook().get_visible());
    EXPECT_FALSE(config_bool("show_tabsbar"));

    details->show_tab("Details");
    EXPECT_TRUE(details->notebook().get_visible());
    EXPECT_TRUE(config_bool("show_tabsbar"));
    EXPECT_EQ(pages(), std::vector<std::string>{"Details"});
}

TEST_F(TorrentDetailsTest, TheNotebookStartsAsShowTabsbarSays)
{
    // With show_tabsbar false at creation, the notebook starts hidden even though its tabs are
    // visible. visible(true) shows it and stores true.
    gtkui_config()->set_item("show_tabsbar", false);
    make_details();
    EXPECT_FALSE(details->notebook().get_visible());
    details->visible(true);
    EXPECT_TRUE(details->notebook().get_visible());
    EXPECT_TRUE(config_bool("show_tabsbar"));
}

TEST_F(TorrentDetailsTest, AllItemShowsAndHidesEveryTab)
{
    // The saved state hides Details, so "_All" starts unchecked. Checking Details makes every tab
    // visible, and "_All" becomes checked to match.
    save_pickled_state_file(TorrentDetails::STATE_FILE, state_list({{"Status", true},
                                                                    {"Details", false},
                                                                    {"Options", true},
                                                                    {"Files", true},
                                                                    {"Peers", true},
                                                                    {"Trackers", true}}));
    make_details();
    ASSERT_NE(check_item("_All"), nullptr);
    EXPECT_FALSE(check_item("_All")->get_active());

    check_item("_Details")->set_active(true);
    drain();
    EXPECT_TRUE(details->tab("Details")->is_visible);
    EXPECT_TRUE(check_item("_All")->get_active()) << "every tab visible now";

    // Turning "_All" off removes every page, hides the notebook and unchecks every tab's item.
    check_item("_All")->set_active(false);
    drain();
    EXPECT_EQ(details->notebook().get_n_pages(), 0);
    EXPECT_FALSE(details->notebook().get_visible());
    for (const auto& name : DEFAULT_ORDER) {
        EXPECT_FALSE(details->tab(name)->is_visible) << name;
        // The mnemonic for Files is on the l, so its item label is "Fi_les" rather than "_" plus
        // the name.
        EXPECT_FALSE(check_item(details->tab(name)->get_name() == "Files" ? "Fi_les" : "_" + name)->get_active());
    }

    // Turning "_All" on restores every page in weight order.
    check_item("_All")->set_active(true);
    drain();
    EXPECT_EQ(pages(), DEFAULT_ORDER);
    EXPECT_TRUE(details->notebook().get_visible());
}

TEST_F(TorrentDetailsTest, MenuListsTabsByWeightThenPosition)
{
    save_pickled_state_file(TorrentDetails::STATE_FILE, state_list({{"Trackers", true},
                                                                    {"Status", true},
                                                                    {"Details", true},
                                                                    {"Options", false},
                                                                    {"Files", true},
                                                                    {"Peers", true}}));
    make_details();
    std::vector<std::string> labels;
    for (auto* item : menu_items()) labels.push_back(item->get_label());
    // The menu holds "_All", a separator with an empty label, the tabs in saved order including
    // the hidden Options, another separator, and then "Position". The tabs are listed by saved
    // order, not by page.
    const std::vector<std::string> expected = {"_All",     "",       "_Trackers", "_Status", "_Details",
                                               "_Options", "Fi_les", "_Peers",    "",        "Position"};
    EXPECT_EQ(labels, expected);
    EXPECT_FALSE(check_item("_Options")->get_active());
    EXPECT_TRUE(check_item("_Trackers")->get_active());

    check_item("_Status")->set_active(false);
    drain();
    EXPECT_FALSE(details->tab("Status")->is_visible);
    // Unchecking Status takes it out of the notebook, and the remaining pages keep their saved
    // order.
    EXPECT_EQ(pages(), (std::vector<std::string>{"Trackers", "Details", "Files", "Peers"}));
}

TEST_F(TorrentDetailsTest, PositionItemsSetTheTabSide)
{
    // The tab side is read from the tabsbar_tab_pos string when the notebook is made.
    gtkui_config()->set_item("tabsbar_tab_pos", "bottom");
    make_details();
    EXPECT_EQ(details->notebook().get_tab_pos(), Gtk::POS_BOTTOM);
    auto* position = menu_items().back();
    ASSERT_NE(position->get_submenu(), nullptr);
    std::vector<Gtk::RadioMenuItem*> sides;
    for (auto* w : position->get_submenu()->get_children()) sides.push_back(dynamic_cast<Gtk::RadioMenuItem*>(w));
    // The Position submenu has four radio items, Top, Right, Bottom and Left, so index 2 is Bottom
    // and index 3 is Left.
    ASSERT_EQ(sides.size(), 4u);
    std::vector<std::string> labels;
    for (auto* s : sides) labels.push_back(s->get_label());
    EXPECT_EQ(labels, (std::vector<std::string>{"_Top", "_Right", "_Bottom", "_Left"}));
    EXPECT_TRUE(sides[2]->get_active());

    // Choosing Left moves the tabs and stores "left" back into the config.
    sides[3]->set_active(true);
    drain();
    EXPECT_EQ(details->notebook().get_tab_pos(), Gtk::POS_LEFT);
    EXPECT_EQ(gtkui_config()->get("tabsbar_tab_pos").str(), "left");
}

TEST_F(TorrentDetailsTest, UpdateRefreshesOnlyTheTabAtTheCurrentPage)
{
    make_details();
    select({ID_UBUNTU});
    drain();
    // In DEFAULT_ORDER, page 3 is Files.
    details->notebook().set_current_page(3);  // Files
    drain();
    // Building the notebook and switching pages both logged updates, so the log is cleared to keep
    // only what update() causes.
    log.clear();

    // update() is expected to finish at once here and to refresh only the tab on the current page.
    ASSERT_TRUE(details->update().is_ready());
    EXPECT_EQ(log, std::vector<std::string>{"Files.update"});

    log.clear();
    // A page switch refreshes the newly shown tab right away, with no drain() needed.
    details->notebook().set_current_page(1);
    EXPECT_EQ(log, std::vector<std::string>{"Details.update"}) << "a page switch refreshes the new page";

    log.clear();
    // update_page refreshes the tab at the given page, and page 4 is Peers.
    details->update_page(4);
    EXPECT_EQ(log, std::vector<std::string>{"Peers.update"});
}

TEST_F(TorrentDetailsTest, WithoutSelectionTheCurrentTabIsClearedFirst)
{
    make_details();
    // With nothing selected, update() clears the current tab before updating it.
    view->treeview().get_selection()->unselect_all();
    drain();
    details->notebook().set_current_page(0);
    log.clear();
    details->update().ignore_failure();
    EXPECT_EQ(log, (std::vector<std::string>{"Status.clear", "Status.update"}));

    // A failing clear is left behind.
    fake("Status").fail_clear = true;
    log.clear();
    // The exception thrown by clear() does not leave update(), and the tab's update still runs
    // afterwards.
    EXPECT_NO_THROW(details->update().ignore_failure());
    EXPECT_EQ(log, (std::vector<std::string>{"Status.clear", "Status.update"}));
}

TEST_F(TorrentDetailsTest, StopClearsThenStopsEveryTab)
{
    make_details({{"Status", "status_tab"}, {"Details", "details_tab"}});
    details->notebook().set_current_page(1);
    log.clear();
    ASSERT_TRUE(details->stop().is_ready());
    // stop() clears only the tab on the current page, here Details at page 1, and then stops every
    // tab in creation order.
    EXPECT_EQ(log, (std::vector<std::string>{"Details.clear", "Status.stop", "Details.stop"}));
    log.clear();
    ASSERT_TRUE(details->start().is_ready());
    // start() starts every tab in creation order and does not clear any of them.
    EXPECT_EQ(log, (std::vector<std::string>{"Status.start", "Details.start"}));
}

TEST_F(TorrentDetailsTest, ShutdownSavesVisibilityAndKeepsUnloadedTabs)
{
    // "Plugin" is in the state but no tab by that name is made. Only the six tabs that exist get
    // save_state, yet the saved file keeps Plugin's entry in its place and records Details as
    // hidden.
    save_pickled_state_file(TorrentDetails::STATE_FILE, state_list({{"Status", true},
                                                                    {"Plugin", false},
                                                                    {"Details", true},
                                                                    {"Options", true},
                                                                    {"Files", true},
                                                                    {"Peers", true},
                                                                    {"Trackers", true}}));
    make_details();
    details->hide_tab("Details");
    log.clear();
    ASSERT_TRUE(details->shutdown().is_ready());
    EXPECT_EQ(log.size(), 6u);
    for (const auto& entry : log) EXPECT_TRUE(entry.ends_with(".save_state")) << entry;

    const auto saved = load_pickled_state_file(TorrentDetails::STATE_FILE);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, Value(state_list({{"Status", true},
                                        {"Plugin", false},
                                        {"Details", false},
                                        {"Options", true},
                                        {"Files", true},
                                        {"Peers", true},
                                        {"Trackers", true}})));
}

TEST_F(TorrentDetailsTest, AddingAndRemovingTabs)
{
    make_details({{"Status", "status_tab"}, {"Details", "details_tab"}});
    // A tab unknown to the state list goes last, visible, labelled by name.
    details->add_tab(std::make_shared<FakeTab>(parts, "Extra", "trackers_tab", log));
    // Its weight is 6 because it follows the six entries already in the state list, even though
    // only two tabs were made.
    EXPECT_EQ(details->tab("Extra")->weight, 6);
    EXPECT_EQ(details->state().back(), (std::pair<std::string, bool>{"Extra", true}));
    EXPECT_EQ(pages(), (std::vector<std::string>{"Status", "Details", "Extra"}));
    EXPECT_NE(check_item("Extra"), nullptr);

    // Given hidden, it stays out of the notebook.
    details->add_tab(std::make_shared<FakeTab>(parts, "Hidden", "", log), true, false);
    // Added as hidden, the tab gets no page and its menu item starts unchecked.
    EXPECT_FALSE(details->tab("Hidden")->is_visible);
    EXPECT_FALSE(check_item("Hidden")->get_active());

    // Removing Details shifts Extra to position 1 and removes the tab, but its entry in the state
    // list stays.
    details->remove_tab("Details");
    EXPECT_EQ(pages(), (std::vector<std::string>{"Status", "Extra"}));
    EXPECT_EQ(details->tab("Extra")->position, 1);
    EXPECT_EQ(details->tab("Details"), nullptr);
    EXPECT_EQ(details->state()[1].first, "Details") << "the saved entry stays";

    details->remove_tab("Status");
    details->remove_tab("Extra");
    details->remove_tab("Hidden");
    // Once the last visible tab is removed, the notebook is hidden.
    EXPECT_FALSE(details->notebook().get_visible());
}

TEST_F(TorrentDetailsTest, AddingAVisibleTabShowsAHiddenNotebook)
{
    // The notebook starts hidden because show_tabsbar is false. Adding a visible tab shows it and
    // sets show_tabsbar back to true.
    gtkui_config()->set_item("show_tabsbar", false);
    make_details({{"Status", "status_tab"}});
    EXPECT_FALSE(details->notebook().get_visible());
    details->add_tab(std::make_shared<FakeTab>(parts, "Details", "details_tab", log));
    EXPECT_TRUE(details->notebook().get_visible());
    EXPECT_TRUE(config_bool("show_tabsbar"));
}

}  // namespace
}  // namespace ostrel::gtkui
