// The Trackers tab: plain values, the tracker's own message escaped, and the
// edit-trackers button kept out of reach.
#include "ostrel/ui/gtk3/trackers_tab.hpp"

#include <gtest/gtest.h>
#include <gtkmm/button.h>

#include <map>

#include "tests/ui/gtk3/tab_test_fixture.hpp"

namespace ostrel::gtkui {
namespace {

// Gives ubuntu's status its tracker fields and selects ubuntu; the tab itself is built just before
// the window first shows.
class TrackersTabTest : public TabFixture {
protected:
    void SetUp() override
    {
        TabFixture::SetUp();
        Map& t = torrents[ID_UBUNTU];
        t.set("next_announce", 90);
        t.set("tracker_host", "<tracker>.org");
        // Tags and a URL with an ampersand test the escaping.
        t.set("tracker_status", "Error: <html>denied</html> see https://t.org/help?a=1&b=2");
        t.set("trackers", List{Map{{"url", "http://a"}}, Map{{"url", "http://b"}}});
        t.set("private", true);
        select({ID_UBUNTU});
        drain();
    }

    // The tab is built from the fixture's parts.
    void before_first_show() override { tab = std::make_unique<TrackersTab>(parts); }

    void TearDown() override
    {
        // The tab goes before the fixture tears down the parts it was built from.
        tab.reset();
        TabFixture::TearDown();
    }

    std::unique_ptr<TrackersTab> tab;
};

TEST_F(TrackersTabTest, ShowsTheValues)
{
    refresh_tab(*tab);
    // 90 seconds shows as "1m 30s", true as "Yes", and the two trackers give a total of 2.
    const std::map<std::string, std::string> expected = {
        {"summary_next_announce", "1m 30s"},
        {"summary_tracker", "<tracker>.org"},
        {"summary_tracker_status", "Error: <html>denied</html> see https://t.org/help?a=1&b=2"},
        {"summary_tracker_total", "2"},
        {"summary_private", "Yes"},
    };
    for (const auto& [id, text] : expected) EXPECT_EQ(shown(id), text) << id;
    // The status is escaped as markup, and its URL becomes a link with & written as &amp; in both
    // the href and the text.
    EXPECT_EQ(markup("summary_tracker_status"),
              "Error: &lt;html&gt;denied&lt;/html&gt; see <a "
              "href=\"https://t.org/help?a=1&amp;b=2\">https://t.org/help?a=1&amp;b=2</a>");
    // The host is shown as plain text, so its angle brackets need no escaping.
    EXPECT_FALSE(widget("summary_tracker")->get_use_markup());

    torrents[ID_UBUNTU].set("private", false);
    torrents[ID_UBUNTU].set("tracker_status", "Announce OK");
    refresh_tab(*tab);
    EXPECT_EQ(shown("summary_private"), "No");
    EXPECT_EQ(shown("summary_tracker_status"), "Announce OK");

    view->treeview().get_selection()->unselect_all();
    drain();
    refresh_tab(*tab);
    // With nothing selected every field is cleared.
    for (const auto& [id, text] : expected) EXPECT_EQ(shown(id), "") << id;
}

TEST_F(TrackersTabTest, EditTrackersButtonIsShownAndDoesNothingWithoutASelection)
{
    auto* button = widget<Gtk::Button>("button_edit_trackers");
    EXPECT_TRUE(button->get_visible());
    EXPECT_TRUE(button->get_sensitive());
    EXPECT_TRUE(main_window->has_handler("on_button_edit_trackers_clicked"));
    view->treeview().get_selection()->unselect_all();
    drain();
    // Without a selection the click handler returns without throwing.
    EXPECT_NO_THROW(tab->on_button_edit_trackers_clicked());
}

}  // namespace
}  // namespace ostrel::gtkui
