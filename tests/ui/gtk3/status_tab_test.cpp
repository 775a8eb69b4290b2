// The Status tab over the scripted daemon: the values shown, writes only on
// change, and the pieces bar in place of the progress bar.
#include "ostrel/ui/gtk3/status_tab.hpp"

#include <gtest/gtest.h>
#include <gtkmm/progressbar.h>

#include <algorithm>
#include <map>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/pieces_bar.hpp"
#include "tests/ui/gtk3/tab_test_fixture.hpp"

namespace ostrel::gtkui {
namespace {

// Every test starts from one torrent, ID_UBUNTU, filled with status values and selected, so the
// tab reads it on its first refresh; tests change single fields of torrents[ID_UBUNTU] and refresh
// again.
class StatusTabTest : public TabFixture {
protected:
    void SetUp() override
    {
        TabFixture::SetUp();
        // The values are chosen so each expected label can be traced: 1610612736 bytes is 1.5
        // times 2^30, shown as "1.5 G", and 1503238553.6 divided by 2^30 is 1.4, shown as "(1.4
        // G)".
        Map& t = torrents[ID_UBUNTU];
        t.set("distributed_copies", 1.25);
        t.set("all_time_download", 1610612736);
        t.set("total_payload_download", 1503238553.6);
        t.set("total_uploaded", 0);
        t.set("total_payload_upload", 512);
        t.set("download_payload_rate", 2048);
        t.set("max_download_speed", 50.0);
        t.set("upload_payload_rate", 0);
        // A limit of -1 adds no bracketed limit, so upload reads only "0.0 K/s", while the 50.0
        // download limit adds "(50.0 K/s)" after the 2048-byte rate shown as "2.0 K/s".
        t.set("max_upload_speed", -1);
        t.set("num_seeds", 3);
        t.set("total_seeds", 10);
        t.set("num_peers", 1);
        // A total_peers of -1 drops the bracketed total, so peers read "1" where seeds read "3
        // (10)".
        t.set("total_peers", -1);
        t.set("eta", 0);
        // A ratio of -1 is shown as the infinity sign; time_since_transfer of -1 below shows the
        // same sign, and last_seen_complete of 0 reads "Never".
        t.set("ratio", -1);
        t.set("active_time", 3600);
        t.set("seeding_time", 0);
        t.set("seed_rank", 12345);
        // Progress is a percentage: 45.5 becomes the bar fraction 0.455 and the text "Downloading
        // 45.5%".
        t.set("progress", 45.5);
        t.set("message", "OK");
        t.set("last_seen_complete", 0);
        t.set("time_since_transfer", -1);
        // A four-entry piece list that the pieces bar tests read back whole; num_pieces matches
        // its length.
        t.set("pieces", List{3, 0, 2, 1});
        t.set("num_pieces", 4);
        // Draining lets the selection change settle before any tab is made.
        select({ID_UBUNTU});
        drain();
    }

    void TearDown() override
    {
        // The tab is destroyed before the fixture's own teardown so it never outlives the parts it
        // was built from.
        tab.reset();
        TabFixture::TearDown();
    }

    void make_tab()
    {
        // Built only after SetUp, so the tab starts with the selection and settings already in
        // place; the drain lets anything it scheduled on the loop run before the test looks.
        tab = std::make_unique<StatusTab>(parts);
        drain();
    }

    void set_piecesbar(bool on)
    {
        // The tab follows this shared UI setting once the loop is drained, which is how the pieces
        // bar test sees the bar appear and go.
        gtkui_config()->set_item("show_piecesbar", on);
        drain();
    }

    Gtk::ProgressBar* progressbar() { return widget<Gtk::ProgressBar>("progressbar"); }

    std::unique_ptr<StatusTab> tab;
};

TEST_F(StatusTabTest, ShowsTheSelectedTorrentsValues)
{
    make_tab();
    refresh_tab(*tab);
    const std::map<std::string, std::string> expected = {
        {"summary_availability", "1.25"},
        {"summary_total_downloaded", "1.5 G (1.4 G)"},
        {"summary_total_uploaded", "0 B (512 B)"},
        {"summary_download_speed", "2.0 K/s (50.0 K/s)"},
        {"summary_upload_speed", "0.0 K/s"},
        {"summary_seeds", "3 (10)"},
        {"summary_peers", "1"},
        {"summary_eta", "-"},
        {"summary_share_ratio", "\u221e"},
        {"summary_active_time", "1h 0m"},
        {"summary_seed_time", "-"},
        {"summary_seed_rank", "-"},
        {"summary_last_seen_complete", "Never"},
        {"summary_last_transfer", "\u221e"},
    };
    for (const auto& [id, text] : expected) EXPECT_EQ(shown(id), text) << id;
    EXPECT_EQ(progressbar()->get_text(), "Downloading 45.5%");
    EXPECT_DOUBLE_EQ(progressbar()->get_fraction(), 0.455);
    ASSERT_FALSE(requested_keys().empty());
    // The last request sent to the daemon starts with distributed_copies.
    EXPECT_EQ(requested_keys().back().front(), Value("distributed_copies"));
}

TEST_F(StatusTabTest, MissingValuesAndNoSelection)
{
    // Never fetched before, so the status cache has no value either.
    torrents[ID_UBUNTU].erase("distributed_copies");
    make_tab();
    refresh_tab(*tab);
    // With the key missing from both the torrent and the cache, the label is left empty rather
    // than showing a default.
    EXPECT_EQ(shown("summary_availability"), "");
    EXPECT_EQ(shown("summary_share_ratio"), "\u221e");

    view->treeview().get_selection()->unselect_all();
    drain();
    // Counted before the refresh, so any request made without a selection would show up as growth.
    const auto requests = requested_keys().size();
    refresh_tab(*tab);
    EXPECT_EQ(requested_keys().size(), requests) << "nothing asked without a selection";
    // Without a selection every label and the progress bar are reset, including share ratio, which
    // showed the infinity sign a moment ago.
    EXPECT_EQ(shown("summary_share_ratio"), "");
    EXPECT_EQ(progressbar()->get_text(), "");
    EXPECT_DOUBLE_EQ(progressbar()->get_fraction(), 0.0);
}

TEST_F(StatusTabTest, WritesOnlyWhatChanged)
{
    make_tab();
    refresh_tab(*tab);
    std::map<std::string, int> writes;
    std::vector<sigc::connection> watched;
    // Each watched label counts writes through its label property's change signal, in a map keyed
    // by widget id.
    for (const auto* id : {"summary_availability", "summary_share_ratio", "summary_eta"})
        watched.push_back(widget(id)->property_label().signal_changed().connect([&writes, id] { ++writes[id]; }));
    int fraction_writes = 0;
    watched.push_back(progressbar()->property_fraction().signal_changed().connect([&] { ++fraction_writes; }));

    // Refreshing with identical data must not touch any watched label or the fraction.
    refresh_tab(*tab);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(fraction_writes, 0);

    torrents[ID_UBUNTU].set("ratio", 2.0);
    torrents[ID_UBUNTU].set("progress", 50.0);
    refresh_tab(*tab);
    // Only the ratio label got new text; availability and ETA kept their values and got no write,
    // while 0.455 to 0.5 gave the fraction exactly one write.
    EXPECT_EQ(writes, (std::map<std::string, int>{{"summary_share_ratio", 1}}));
    EXPECT_EQ(shown("summary_share_ratio"), "2");
    EXPECT_EQ(fraction_writes, 1);
    // The handlers capture locals by reference, so they are disconnected before those locals go
    // out of scope.
    for (auto& c : watched) c.disconnect();
}

TEST_F(StatusTabTest, PiecesBarReplacesTheProgressBar)
{
    make_tab();
    // No pieces bar exists until show_piecesbar is switched on.
    EXPECT_EQ(tab->piecesbar(), nullptr);
    set_piecesbar(true);
    ASSERT_NE(tab->piecesbar(), nullptr);
    EXPECT_TRUE(tab->piecesbar()->get_visible());
    EXPECT_FALSE(progressbar()->get_visible());
    EXPECT_EQ(tab->piecesbar()->get_parent(), widget<Gtk::Box>("status_progress_vbox"));

    // Three refreshes send three requests with identical key lists, so the bar's keys are added
    // once, not again on every refresh.
    refresh_tab(*tab);
    refresh_tab(*tab);
    refresh_tab(*tab);
    const auto keys = requested_keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[1], keys[2]);
    // pieces and progress each appear once in the tab's key list, and num_pieces is the last key.
    const auto asked = tab->request_keys();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "pieces"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "progress"), 1);
    EXPECT_EQ(asked.back(), "num_pieces");
    EXPECT_EQ(std::count(keys[0].begin(), keys[0].end(), Value("pieces")), 1);

    PiecesBar& bar = *tab->piecesbar();
    EXPECT_EQ(bar.get_text(), "Downloading 45.5%");
    EXPECT_DOUBLE_EQ(bar.get_fraction(), 0.455);
    EXPECT_EQ(bar.get_pieces(), Value(List{3, 0, 2, 1}));
    EXPECT_EQ(bar.get_num_pieces(), 4);

    // While checking, the pieces stay as they were.
    torrents[ID_UBUNTU].set("state", "Checking");
    // The changed list is not applied while the state is Checking, yet the bar's text follows the
    // new state.
    torrents[ID_UBUNTU].set("pieces", List{0, 0, 0, 0});
    refresh_tab(*tab);
    EXPECT_EQ(bar.get_pieces(), Value(List{3, 0, 2, 1}));
    EXPECT_EQ(bar.get_text(), "Checking 45.5%");

    set_piecesbar(false);
    EXPECT_EQ(tab->piecesbar(), nullptr);
    EXPECT_TRUE(progressbar()->get_visible());
    refresh_tab(*tab);
    const List last = requested_keys().back();
    EXPECT_EQ(std::count(last.begin(), last.end(), Value("pieces")), 0);
    // With the bar switched off the tab asks for two keys fewer, and pieces is no longer
    // requested.
    EXPECT_EQ(tab->request_keys().size() + 2, asked.size());
    EXPECT_EQ(progressbar()->get_text(), "Checking 45.5%");
}

TEST_F(StatusTabTest, SeedingTorrentsWithoutPieceListsTakeTheirOwnCount)
{
    // A none piece list with a count, copied to a second torrent with another count, shows that
    // the count is read from each selected torrent rather than kept from the first.
    torrents[ID_UBUNTU].set("pieces", Value());
    torrents[ID_UBUNTU].set("num_pieces", 1000);
    torrents[ID_FEDORA] = torrents[ID_UBUNTU];
    torrents[ID_FEDORA].set("num_pieces", 500);
    gtkui_config()->set_item("show_piecesbar", true);
    make_tab();
    ASSERT_NE(tab->piecesbar(), nullptr);

    refresh_tab(*tab);
    EXPECT_EQ(tab->piecesbar()->get_num_pieces(), 1000);
    EXPECT_TRUE(tab->piecesbar()->get_pieces().is_none());

    select({ID_FEDORA});
    drain();
    refresh_tab(*tab);
    EXPECT_EQ(tab->piecesbar()->get_num_pieces(), 500);
}

TEST_F(StatusTabTest, ClearEmptiesThePiecesBar)
{
    gtkui_config()->set_item("show_piecesbar", true);
    make_tab();
    refresh_tab(*tab);
    ASSERT_EQ(tab->piecesbar()->get_num_pieces(), 4);
    // clear resets the bar's text, count and fraction and empties the labels without any refresh.
    tab->clear();
    EXPECT_EQ(tab->piecesbar()->get_text(), "");
    EXPECT_FALSE(tab->piecesbar()->get_num_pieces().has_value());
    EXPECT_DOUBLE_EQ(tab->piecesbar()->get_fraction(), 0.0);
    EXPECT_EQ(shown("summary_eta"), "");
}

}  // namespace
}  // namespace ostrel::gtkui
