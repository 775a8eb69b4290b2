/*
 * Checks the torrent list's column code in three layers. The text functions turn a value into the
 * text a column shows. The compare functions and row sorts order rows, the row sorts reading ints,
 * floats and strings from a GtkListStore filled through set_cells. The cell_data_* functions read
 * a row's cell through the given index array and set a renderer's text, progress or pixbuf
 * properties. Name ordering is checked against g_utf8 collation of lower-cased names, including
 * after very many comparisons.
 */
#include "ostrel/ui/gtk3/torrent_view_data_funcs.hpp"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/gtk3/store_values.hpp"

namespace ostrel::gtkui {
namespace {

TEST(TorrentViewTexts, FormatEachValueAsTheListShowsIt)
{
    struct Case {
        std::string got;
        std::string want;
    };
    // queue_text shows the zero-based queue place plus one, and shows "" for -1. ratio_text rounds
    // to one decimal and drops the ".0", so 10.04 gives "10" and 0.96 gives "1". progress_text
    // cuts the percentage down to a whole number (42.7 gives 42, 99.99 gives 99) and shows only
    // the state for Seeding, for Error and at 100. Speeds, limits, times and dates of zero or less
    // give empty text.
    const Case cases[] = {
        {queue_text(-1), ""},
        {queue_text(0), "1"},
        {queue_text(41), "42"},
        {ratio_text(-1), "∞"},
        {ratio_text(2.0), "2"},
        {ratio_text(2.5), "2.5"},
        {ratio_text(0), "0"},
        {ratio_text(10.04), "10"},
        {ratio_text(0.96), "1"},
        {progress_text("Seeding", 42.7), "Seeding"},
        {progress_text("Downloading", 42.7), "Downloading 42%"},
        {progress_text("Error", 3), "Error"},
        {progress_text("Paused", 100), "Paused"},
        {progress_text("Paused", 99.99), "Paused 99%"},
        {peer_text(3, 10), "3 (10)"},
        {peer_text(3, -1), "3"},
        {peer_text(0, 0), "0 (0)"},
        {time_text(0), ""},
        {time_text(-5), ""},
        {time_text(3900), ftime(3900)},
        {speed_markup(0), ""},
        {speed_markup(1536), "1.5 <small>K/s</small>"},
        {speed_limit_markup(-1), ""},
        {speed_limit_markup(0), ""},
        {speed_limit_markup(1.5), "1.5 <small>K/s</small>"},
        {size_text(1536), fsize(1536, 1, true)},
        {date_text(0), ""},
        {date_text(86400 * 365), fdate(86400 * 365, true)},
        {date_or_never_text(0), "Never"},
        {date_or_never_text(86400 * 365), fdate(86400 * 365, true)},
    };
    // The texts are computed when the array is built, so the index is streamed to tell which case
    // failed.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(TorrentViewTexts, StateIconsCoverTheKnownStatesOnly)
{
    // state_icon gives a pixbuf for each of these eight states. Checking and Moving share one, and
    // an unknown state gives none.
    for (const char* state :
         {"Allocating", "Checking", "Moving", "Downloading", "Seeding", "Paused", "Error", "Queued"})
        EXPECT_TRUE(state_icon(state)) << state;
    EXPECT_EQ(state_icon("Checking"), state_icon("Moving"));
    EXPECT_NE(state_icon("Seeding"), state_icon("Downloading"));
    EXPECT_FALSE(state_icon("Unknown"));
}

template <typename Compare>
std::vector<std::int64_t> sorted(std::vector<std::int64_t> values, Compare compare)
{
    // The three-way result is turned into a less-than test. The sort is stable, so equal keys keep
    // their input order.
    std::stable_sort(values.begin(), values.end(), [&](auto a, auto b) { return compare(a, b) < 0; });
    return values;
}

TEST(TorrentViewSorts, QueueKeepsUnqueuedLastAndEtaPutsZeroFirstThenLongest)
{
    // A queue value of -1 means not queued and sorts after every queued place. For the ETA, 0
    // comes first and the rest go from longest to shortest.
    EXPECT_EQ(sorted({3, -1, 0, 1, -1}, queue_compare), (std::vector<std::int64_t>{0, 1, 3, -1, -1}));
    EXPECT_EQ(sorted({60, 0, 3600, 5, 0}, eta_compare), (std::vector<std::int64_t>{0, 0, 3600, 60, 5}));
    EXPECT_EQ(queue_compare(-1, -1), 0);
    EXPECT_EQ(eta_compare(0, 0), 0);
    EXPECT_LT(str_nocase_compare("alpha", "Beta"), 0);
    EXPECT_EQ(str_nocase_compare("Fedora", "fedora"), 0);
}

// The order of two names as their lower-case forms collate.
int collated(const std::string& a, const std::string& b)
{
    // g_utf8_strdown returns newly allocated strings, which are freed below.
    gchar* la = g_utf8_strdown(a.c_str(), -1);
    gchar* lb = g_utf8_strdown(b.c_str(), -1);
    // Equal lower-case forms give 0 without collating, and other results are narrowed to -1, 0 or
    // 1 so they can be compared for equality with str_nocase_compare.
    const int r = std::string_view(la) == lb ? 0 : g_utf8_collate(la, lb);
    g_free(la);
    g_free(lb);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Names are compared through keys kept from earlier comparisons: the order
// must be the collation's whether a name's key is new or kept, and stay so
// once more names were compared than are kept.
TEST(TorrentViewSorts, NameOrderIsTheCollationOfLowerCaseNamesWithKeysNewOrKept)
{
    // The names mix case, accents, non-Latin script, empty and blank names, and different
    // separators.
    const std::vector<std::string> names{"alpha",
                                         "Alpha",
                                         "ALPHA.iso",
                                         "beta",
                                         "Beta 2",
                                         "beta 10",
                                         "",
                                         " ",
                                         "ubuntu-24.04.iso",
                                         "Ubuntu-24.04.ISO",
                                         "éclair",
                                         "Eclair",
                                         "zèbre",
                                         "Zebra",
                                         "日本語",
                                         "ÄÖÜ",
                                         "äöü",
                                         "a_b",
                                         "a-b",
                                         "a b"};
    // The first round makes every name's key, and the second compares the same pairs again using
    // the kept keys.
    for (int round = 0; round < 2; ++round)
        for (const auto& a : names)
            for (const auto& b : names)
                ASSERT_EQ(str_nocase_compare(a, b), collated(a, b)) << round << ": " << a << " / " << b;

    std::string previous = "name 0";
    // For even i the name is "Name i", and for odd i it is "Name (140000 - i)", so every step
    // brings a name not seen before. This goes well past what can be kept from earlier
    // comparisons.
    for (int i = 1; i < 70'000; ++i) {
        std::string next = "Name " + std::to_string(i % 2 == 0 ? i : 140'000 - i);
        ASSERT_EQ(str_nocase_compare(previous, next), collated(previous, next)) << previous << " / " << next;
        previous = std::move(next);
    }
    // After that long run, the original names must still compare by collation.
    for (const auto& a : names) EXPECT_EQ(str_nocase_compare(a, "beta"), collated(a, "beta")) << a;
}

// A store of (int, int) and (float, text) columns for the row sorts.
class RowSortTest : public ::testing::Test {
protected:
    Gtk::TreeModel::iterator add(const std::vector<CellValue>& cells)
    {
        auto row = store->append();
        set_cells(store->gobj(), row.gobj(), cells);
        return row;
    }
    template <typename Sort>
    int compare(Sort sort, const Gtk::TreeModel::iterator& a, const Gtk::TreeModel::iterator& b, int sort_id)
    {
        // The sort functions take non-const GtkTreeIter pointers, as a tree sort callback does.
        // sort_id chooses the column they read.
        return sort(GTK_TREE_MODEL(store->gobj()), const_cast<GtkTreeIter*>(a.gobj()),
                    const_cast<GtkTreeIter*>(b.gobj()), sort_id);
    }

    Glib::RefPtr<Gtk::ListStore> store = [] {
        // Columns 0 and 1 hold ints, column 2 a float and column 3 a string.
        GType types[] = {G_TYPE_INT, G_TYPE_INT, G_TYPE_FLOAT, G_TYPE_STRING};
        return Glib::wrap(gtk_list_store_newv(4, types));
    }();
};

TEST_F(RowSortTest, SecondColumnBreaksTiesOfSeedsPeersAndProgress)
{
    const auto a = add({{0, 5}, {1, 10}, {2, 50.0}, {3, "Downloading"}});
    const auto b = add({{0, 5}, {1, -1}, {2, 50.0}, {3, "Paused"}});
    const auto c = add({{0, -1}, {1, 3}, {2, 20.0}, {3, "Paused"}});
    // a and b tie on column 0, so column 1 decides: 10 against -1 puts a first. c has -1 in column
    // 0 and sorts after a.
    EXPECT_EQ(compare(seed_peer_column_sort, a, b, 0), -1);
    EXPECT_EQ(compare(seed_peer_column_sort, c, a, 0), 1);
    EXPECT_EQ(compare(seed_peer_column_sort, a, a, 0), 0);
    // a and b tie at 50.0, so their state text decides. c's 20.0 sorts before a's 50.0.
    EXPECT_EQ(compare(progress_sort, a, b, 2), -1);
    EXPECT_EQ(compare(progress_sort, c, a, 2), -1);
    // c's -1 queue value sorts after a's 5. For the ETA in column 1, 3 sorts after 10 because
    // longer times come first.
    EXPECT_EQ(compare(queue_column_sort, c, a, 0), 1);
    EXPECT_EQ(compare(eta_column_sort, c, a, 1), 1);
}

// The name sort reads the text cells; a cell never set reads as an empty
// name, and a column that holds no text compares its rows as equal.
TEST_F(RowSortTest, NameSortComparesTheTextCellsWithoutCase)
{
    const auto upper = add({{0, 1}, {3, "Ubuntu.iso"}});
    const auto lower = add({{0, 2}, {3, "ubuntu.iso"}});
    const auto other = add({{0, 3}, {3, "arch.iso"}});
    const auto unset = add({{0, 4}});
    // "Ubuntu.iso" and "ubuntu.iso" are equal. The unset cell reads as an empty name and sorts
    // first. Column 0 holds ints, so the name sort calls the rows equal.
    EXPECT_EQ(compare(str_nocase_sort, upper, lower, 3), 0);
    EXPECT_EQ(compare(str_nocase_sort, other, upper, 3), -1);
    EXPECT_EQ(compare(str_nocase_sort, lower, other, 3), 1);
    EXPECT_EQ(compare(str_nocase_sort, unset, other, 3), -1);
    EXPECT_EQ(compare(str_nocase_sort, upper, other, 0), 0);
}

// One-column stores feeding a formatter, as the list calls it.
class CellDataTest : public ::testing::Test {
protected:
    Gtk::TreeModel::iterator row_with(GType type, const Value& value)
    {
        // Every call makes a new one-column store and keeps it in stores, so the returned row
        // stays valid.
        GType types[] = {type};
        stores.push_back(Glib::wrap(gtk_list_store_newv(1, types)));
        auto row = stores.back()->append();
        set_cell(stores.back()->gobj(), row.gobj(), 0, value);
        return row;
    }
    static std::string text_of(Gtk::CellRenderer& cell)
    {
        gchar* text = nullptr;
        // g_object_get hands back a copy of the text, which is freed after copying it. A null text
        // reads as "".
        g_object_get(cell.gobj(), "text", &text, nullptr);
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }

    std::vector<Glib::RefPtr<Gtk::ListStore>> stores;
    const int index[2] = {0, 1};
};

TEST_F(CellDataTest, FormattersFillTheRendererFromTheCell)
{
    Gtk::CellRendererText text;
    // The same renderer is reused for each formatter, so every call must overwrite the text left
    // by the one before.
    cell_data_queue(text, row_with(G_TYPE_INT, -1), index);
    EXPECT_EQ(text_of(text), "");
    cell_data_queue(text, row_with(G_TYPE_INT, 4), index);
    EXPECT_EQ(text_of(text), "5");
    cell_data_ratio_ratio(text, row_with(G_TYPE_FLOAT, 2.5), index);
    EXPECT_EQ(text_of(text), "2.5");
    cell_data_time(text, row_with(G_TYPE_INT, 0), index);
    EXPECT_EQ(text_of(text), "");
    cell_data_date_or_never(text, row_with(G_TYPE_INT, 0), index);
    EXPECT_EQ(text_of(text), "Never");
}

TEST_F(CellDataTest, ACachedValueIsRememberedPerRendererNotPerFormatter)
{
    Gtk::CellRendererText first;
    Gtk::CellRendererText second;
    const auto row = row_with(G_TYPE_FLOAT, -1.0);
    // The same row goes into two renderers, and each must show "∞", so the second is not left
    // empty.
    cell_data_ratio_avail(first, row, index);
    cell_data_ratio_avail(second, row, index);
    EXPECT_EQ(text_of(first), "∞");
    EXPECT_EQ(text_of(second), "∞");
}

TEST_F(CellDataTest, ProgressShowsTheBarAndTheStateText)
{
    GType types[] = {G_TYPE_FLOAT, G_TYPE_STRING};
    stores.push_back(Glib::wrap(gtk_list_store_newv(2, types)));
    auto row = stores.back()->append();
    const CellValue cells[] = {{0, 42.7}, {1, "Downloading"}};
    set_cells(stores.back()->gobj(), row.gobj(), cells);
    Gtk::CellRendererProgress bar;
    // The bar's value cuts 42.7 down to 42, and its text matches progress_text for the same cells.
    cell_data_progress(bar, row, index);
    EXPECT_EQ(bar.property_value().get_value(), 42);
    EXPECT_EQ(bar.property_text().get_value(), "Downloading 42%");
}

TEST_F(CellDataTest, StatusIconLeavesTheImageOfAnUnknownState)
{
    Gtk::CellRendererPixbuf image;
    cell_data_statusicon(image, row_with(G_TYPE_STRING, "Seeding"), index);
    EXPECT_EQ(image.property_pixbuf().get_value(), state_icon("Seeding"));
    // An unknown state leaves the pixbuf from the previous row in place.
    cell_data_statusicon(image, row_with(G_TYPE_STRING, "Bogus"), index);
    EXPECT_EQ(image.property_pixbuf().get_value(), state_icon("Seeding"));
}

}  // namespace
}  // namespace ostrel::gtkui
