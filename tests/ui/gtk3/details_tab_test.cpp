// The Details tab: values as escaped markup, links only in the comment.
#include "ostrel/ui/gtk3/details_tab.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ostrel/text/display_format.hpp"
#include "tests/ui/gtk3/tab_test_fixture.hpp"

namespace ostrel::gtkui {
namespace {

class DetailsTabTest : public TabFixture {
protected:
    void SetUp() override
    {
        TabFixture::SetUp();
        // Both torrents get the same fields, full of <, > and &, so any place that skips escaping
        // shows up; only Ubuntu gets a name, set after the loop.
        for (auto* id : {&ID_UBUNTU, &ID_DEBIAN}) {
            Map& t = torrents[*id];
            // 1073741824 bytes is 1 GiB, which is why summary_total_size is expected to read "1.0
            // GiB".
            t.set("total_size", 1073741824);
            t.set("num_files", 3);
            // A completed_time of 0 is expected to show as "-" rather than a date.
            t.set("completed_time", 0);
            t.set("time_added", 1700000000);
            t.set("download_location", "/data/<downloads>");
            t.set("hash", *id);
            t.set("comment", "Mirror: http://a.org/?x=1&y=2 <b>not bold</b> udp://t.org:80");
            t.set("creator", "maker & <i>co</i>");
            t.set("num_pieces", 1024);
            // 262144 bytes is 256 KiB, giving the expected "1024 (256 KiB)" for summary_pieces.
            t.set("piece_length", 262144);
        }
        torrents[ID_UBUNTU].set("name", "<b>Ubuntu</b> & co");
        // The tab is built only after the torrent data is filled in.
        tab = std::make_unique<DetailsTab>(parts);
    }

    void TearDown() override
    {
        // The tab is destroyed before the fixture's own teardown runs.
        tab.reset();
        TabFixture::TearDown();
    }

    std::unique_ptr<DetailsTab> tab;
};

TEST_F(DetailsTabTest, ShowsTheValuesAsTheyAre)
{
    select({ID_UBUNTU});
    drain();
    refresh_tab(*tab);
    const std::map<std::string, std::string> expected = {
        {"summary_name", "<b>Ubuntu</b> & co"},
        {"summary_total_size", "1.0 GiB"},
        {"summary_num_files", "3"},
        {"summary_completed", "-"},
        {"summary_date_added", ostrel::fdate(1700000000)},
        {"summary_torrent_path", "/data/<downloads>"},
        {"summary_hash", ID_UBUNTU},
        {"summary_comments", "Mirror: http://a.org/?x=1&y=2 <b>not bold</b> udp://t.org:80"},
        {"summary_creator", "maker & <i>co</i>"},
        {"summary_pieces", "1024 (256 KiB)"},
    };
    // The visible text must equal the raw values unchanged; the markup checks below show how that
    // text was escaped.
    for (const auto& [id, text] : expected) EXPECT_EQ(shown(id), text) << id;
    EXPECT_EQ(markup("summary_name"), "&lt;b&gt;Ubuntu&lt;/b&gt; &amp; co");
    EXPECT_EQ(markup("summary_comments"),
              "Mirror: <a href=\"http://a.org/?x=1&amp;y=2\">http://a.org/?x=1&amp;y=2</a> &lt;b&gt;not "
              "bold&lt;/b&gt; udp://t.org:80");
    EXPECT_EQ(markup("summary_creator"), "maker &amp; &lt;i&gt;co&lt;/i&gt;");
}

TEST_F(DetailsTabTest, FirstSelectedTorrentAndClear)
{
    select({ID_DEBIAN, ID_UBUNTU});
    drain();
    refresh_tab(*tab);
    // The expected torrent is read from the view's own selection order, so the test does not
    // depend on which of the two the view lists first.
    const auto first = view->get_selected_torrents().front();
    EXPECT_EQ(shown("summary_hash"), first);
    EXPECT_EQ(shown("summary_name"), torrents[first].at("name").as_string());

    view->treeview().get_selection()->unselect_all();
    drain();
    refresh_tab(*tab);
    // Once nothing is selected, each of these fields is left with empty markup.
    for (const auto* id : {"summary_name", "summary_hash", "summary_comments", "summary_pieces"})
        EXPECT_EQ(markup(id), "") << id;
}

}  // namespace
}  // namespace ostrel::gtkui
