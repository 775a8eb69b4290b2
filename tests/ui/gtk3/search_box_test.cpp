/*
 * Tests SearchBox on the torrent view built by TorrentViewFixture. Typing narrows the shown rows
 * locally at once, and the daemon is asked for the name filter only after a pause. Other tests
 * cover match case, hiding the box and keeping the search when a sidebar filter is set.
 */
#include "ostrel/ui/gtk3/search_box.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

class SearchBoxTest : public TorrentViewFixture {
protected:
    // The name filters the daemon was asked for, in order.
    std::vector<Value> name_filters()
    {
        // Takes the "name" value from each status request's filter, in order, and skips requests
        // that have none.
        std::vector<Value> names;
        for (const auto& filter : status_requests())
            if (const Value* name = filter.find_string("name")) names.push_back(*name);
        return names;
    }

    SearchBox& box() { return view->search_box(); }
    // Typing: the entry's own changed signal reaches the box through the
    // main window's handlers.
    void type(const std::string& text)
    {
        // set_text emits the entry's changed signal, and the drain runs the work it queues.
        box().entry().set_text(text);
        drain();
    }
};

TEST_F(SearchBoxTest, TypingNarrowsAtOnceAndAsksTheDaemonAfterThePause)
{
    box().toggle();
    EXPECT_TRUE(box().visible());
    age_cache();
    type("U");
    // Both keystrokes come before the pause, so only the final text "UB" should ever reach the
    // daemon.
    type("UB");
    EXPECT_EQ(shown_names(), std::vector<std::string>{"ubuntu.iso"});
    EXPECT_TRUE(name_filters().empty());

    // At 0.6 after typing nothing has been sent, but by 0.8 the request has gone out.
    loop.advance(Duration(0.6));
    drain();
    EXPECT_TRUE(name_filters().empty());
    loop.advance(Duration(0.2));
    ASSERT_TRUE(loop.run_until([&] { return !name_filters().empty(); }));
    EXPECT_EQ(name_filters(), std::vector<Value>{Value("UB")});
    EXPECT_EQ(shown_names(), std::vector<std::string>{"ubuntu.iso"});
    // The daemon's answer replaces the local narrowing, so the box is no longer prefiltered.
    EXPECT_FALSE(box().prefiltered());

    // Clearing the text brings all three rows back once the pause has passed.
    type("");
    loop.advance(Duration(0.7));
    ASSERT_TRUE(loop.run_until([&] { return shown_names().size() == 3; }));
}

TEST_F(SearchBoxTest, DeletingCharactersShowsMatchingRowsAgainBeforeTheDaemonAnswers)
{
    type("ubx");
    EXPECT_TRUE(shown_names().empty());
    // Deleting a character widens the local match at once, without waiting for the daemon.
    type("ub");
    EXPECT_EQ(shown_names(), std::vector<std::string>{"ubuntu.iso"});
    type("iso");
    EXPECT_EQ(shown_names(), (std::vector<std::string>{"debian.iso", "ubuntu.iso"}));
}

TEST_F(SearchBoxTest, MatchCaseNarrowsBySignificantCaseAndTellsTheDaemon)
{
    // Matching ignores case by default, so "fedora" finds "Fedora".
    type("fedora");
    EXPECT_EQ(shown_names(), std::vector<std::string>{"Fedora"});
    // With match case on, the lower-case text no longer matches, and the daemon gets the text with
    // a "::match" suffix.
    box().match_button().set_active(true);
    drain();
    EXPECT_TRUE(shown_names().empty());
    age_cache();
    loop.advance(Duration(0.7));
    ASSERT_TRUE(loop.run_until([&] { return !name_filters().empty(); }));
    EXPECT_EQ(name_filters().back(), Value("fedora::match"));
}

TEST_F(SearchBoxTest, HidingClearsTheSearchAndRestoresTheRows)
{
    box().toggle();
    type("deb");
    EXPECT_EQ(shown_names(), std::vector<std::string>{"debian.iso"});
    // Hiding clears the text and the prefilter and shows every row again. The view keeps a filter,
    // but without a name.
    box().toggle();
    EXPECT_FALSE(box().visible());
    EXPECT_EQ(box().entry().get_text(), "");
    EXPECT_FALSE(box().prefiltered());
    EXPECT_EQ(shown_names().size(), 3u);
    ASSERT_TRUE(view->filter());
    EXPECT_FALSE(view->filter()->find_string("name"));
}

TEST_F(SearchBoxTest, ASidebarFilterKeepsTheSearchText)
{
    type("deb");
    // A sidebar filter is combined with the search text rather than replacing it.
    view->set_filter(Map{{"state", List{"Paused"}}});
    ASSERT_TRUE(view->filter());
    EXPECT_EQ(view->filter()->at("name"), Value("deb"));
    EXPECT_EQ(view->filter()->at("state"), Value(List{"Paused"}));
}

}  // namespace
}  // namespace ostrel::gtkui
