/*
 * Tests the console's torrent list screen on a pseudo-terminal, with a scripted daemon whose
 * answers are built from the fixture's torrents vector. The fixture starts a standalone client and
 * builds the core config, status bars and session proxy; open_list then creates the list, connects
 * the session, starts the list and drains the virtual loop. Tests press keys, refresh through the
 * virtual clock so cached status does not hide new answers, and check the view's selection, marks
 * and filter state, the drawn cells and colours, and what is saved to console.conf. The daemon
 * honours the state and id filters and counts states for the sidebar, so filtering and removals
 * follow the vector's contents.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/torrentlist/filter_sidebar.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_view_columns.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

using test::ScriptedDaemon;
using Rows = std::vector<int>;

// The top bar, the column header and the bottom bar take three rows, leaving 11 for torrents.
constexpr int TORRENT_LIST_ROWS = 14;  // 11 rows for torrents
constexpr int TORRENT_LIST_COLS = 100;
constexpr int TORRENT_ROWS = TORRENT_LIST_ROWS - 3;

struct Torrent {
    std::string id;
    std::string name;
    std::string state;
    std::int64_t queue;
    double progress = 50.0;
};

// The ids are 38 'a' characters plus two digits, giving 40 characters. numbered_id(7), for
// example, ends in "07".
std::string numbered_id(int i)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", i);
    return std::string(38, 'a') + buffer;
}

// Torrents named "t00".."tNN" in queue order, cycling through three states.
std::vector<Torrent> numbered_torrents(int count)
{
    // The state follows i % 3, so t00 is Downloading, t01 Seeding, t02 Paused and t03 Downloading
    // again. The queue position equals i.
    static const char* const STATES[] = {"Downloading", "Seeding", "Paused"};
    std::vector<Torrent> out;
    for (int i = 0; i < count; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "t%02d", i);
        out.push_back({numbered_id(i), name, STATES[i % 3], i});
    }
    return out;
}

// The torrent list on a pseudo-terminal, its daemon scripted: the status
// answers honour the state filter, and the filter tree counts the states.
class TorrentListTest : public ::testing::Test {
protected:
    // The list itself is not built here, so each test can change the configuration before creating
    // it.
    void SetUp() override
    {
        daemon.responder = [this](const ScriptedDaemon::Call& call) { return answer(call); };
        ui::client().start_standalone(daemon.factory());
        init_colors();
        core_config = std::make_unique<ui::CoreConfig>(ui::client());
        statusbars = std::make_unique<StatusBars>(*core_config, ui::client());
        proxy = std::make_unique<ui::SessionProxy>(ui::client());
        config = open_console_conf();
    }

    // The list goes before the proxy and status bars it was given. The client is stopped before
    // the screen restores the terminal.
    void TearDown() override
    {
        list.reset();
        proxy.reset();
        statusbars.reset();
        core_config.reset();
        ui::client().stop_standalone();
        screen->restore();
        reset_color_pairs();
    }

    // Builds the daemon's answers from the torrents vector as it stands when the call arrives, so
    // tests change the vector to change what the daemon reports.
    std::optional<Value> answer(const ScriptedDaemon::Call& call)
    {
        if (call.method == "core.get_session_state") {
            List ids;
            for (const auto& t : torrents) ids.push_back(t.id);
            return Value(ids);
        }
        if (call.method == "core.get_torrents_status") {
            const Map& filter = call.args.at(0).as_map();
            Map out;
            for (const auto& t : torrents) {
                // The state filter is a list whose first element must equal the torrent's state;
                // other torrents are left out.
                if (const Value* states = filter.find_string("state"); states && states->as_list().at(0) != t.state)
                    continue;
                if (const Value* ids = filter.find_string("id")) {
                    // The id filter may be a single value or a list of ids.
                    const List& wanted = ids->is_list() ? ids->as_list() : List{*ids};
                    if (std::find(wanted.begin(), wanted.end(), Value(t.id)) == wanted.end()) continue;
                }
                // total_wanted grows with the queue position, 1000 bytes for queue 0, so sizes
                // differ. Every rate and ETA is 0.
                out[t.id] = Map{{"name", t.name},
                                {"state", t.state},
                                {"queue", t.queue},
                                {"progress", t.progress},
                                {"total_wanted", 1000 * (t.queue + 1)},
                                {"download_payload_rate", 0},
                                {"upload_payload_rate", 0},
                                {"eta", 0}};
            }
            return Value(out);
        }
        if (call.method == "core.get_filter_tree") {
            Map counts;
            for (const auto& t : torrents) {
                // A state seen for the first time is not yet an int and starts at 1.
                Value& n = counts[t.state];
                n = n.is_int() ? n.as_int() + 1 : 1;
            }
            // The state list opens with "All" and the total, followed by each state's count.
            List states{List{"All", static_cast<std::int64_t>(torrents.size())}};
            for (const auto& [state, n] : counts) states.push_back(List{state, n});
            return Value(Map{{"state", states}});
        }
        return Value();
    }

    // Only ready callbacks run. Virtual time does not move, so nothing timed fires here.
    void settle()
    {
        while (vl.loop.run_ready() > 0) {
        }
    }

    // The cached status is fresh for a while: step past it so the next
    // request reaches the daemon.
    void expire_cache() { vl.clock->set(vl.clock->now() + std::chrono::seconds(5)); }

    // Writes into the in-memory torrentview section; it is not saved to the file here.
    void set_view(const std::string& key, Value value) { config->config()["torrentview"].as_map()[key] = value; }

    // The screen made, shown and fed with the first answer.
    void open_list(bool connect_data = true)
    {
        // With first_run left true, the list would open its welcome popup, which is tested on its
        // own below.
        config->config()["first_run"] = false;
        list = std::make_unique<TorrentList>(*screen, *statusbars, *core_config, *config, "", nullptr, proxy.get());
        screen->set_reader(list.get());
        // Connecting the session first lets the list's first request be answered with the
        // torrents; without it the list starts with no data.
        if (connect_data) {
            proxy->start_session().ignore_failure();
            settle();
        }
        list->start().ignore_failure();
        settle();
    }

    void press(int key)
    {
        list->handle_key(key);
        settle();
    }

    void refresh_data()
    {
        expire_cache();
        list->update().ignore_failure();
        settle();
    }

    TorrentView& view() { return list->torrentview(); }

    // Screen rows as the table shows them.
    std::string table_line(int screen_row) const
    {
        // table_row maps a screen row to the row of the table window.
        return to_utf8(test::row_chars(list->torrentview_window(), TorrentList::table_row(screen_row)));
    }
    std::string screen_line(int row) const { return to_utf8(test::row_chars(stdscr, row)); }

    std::vector<std::string> filters_sent() const
    {
        std::vector<std::string> out;
        for (const auto& call : daemon.calls_to("core.get_torrents_status"))
            if (const Value* s = call.args.at(0).as_map().find_string("state"))
                out.push_back(s->as_list().at(0).as_string());
        return out;
    }

    test::TempConfigDir config_dir;
    test::VirtualLoop vl;
    test::PtyTerminal pty{TORRENT_LIST_ROWS, TORRENT_LIST_COLS};
    std::unique_ptr<CursesScreen> screen =
        std::make_unique<CursesScreen>(CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
    ScriptedDaemon daemon;
    std::vector<Torrent> torrents = numbered_torrents(3);
    std::unique_ptr<ui::CoreConfig> core_config;
    std::unique_ptr<StatusBars> statusbars;
    std::unique_ptr<ui::SessionProxy> proxy;
    std::unique_ptr<Config> config;
    std::unique_ptr<TorrentList> list;
};

// --- drawing ----------------------------------------------------------------

TEST_F(TorrentListTest, BeforeTheFirstAnswerShowsWaitingAndIgnoresTableKeys)
{
    // The list is built but never started, so no status is requested.
    config->config()["first_run"] = false;
    list = std::make_unique<TorrentList>(*screen, *statusbars, *core_config, *config, "", nullptr, proxy.get());
    screen->set_reader(list.get());
    // Laid out as start does, before any status has been asked for.
    list->torrentview().on_config_changed();
    // These two calls lay the screen out the way start does, without asking the daemon.
    list->toggle_sidebar();
    // The count is -1 before any answer, which is different from 0 for an empty answer.
    EXPECT_EQ(view().numtorrents(), -1);
    EXPECT_NE(table_line(1).find("Waiting for torrents from core..."), std::string::npos) << table_line(1);
    // None of these keys selects, marks or opens anything before data has arrived, and none
    // reaches the daemon.
    for (int key : std::vector<int>{KEY_DOWN, 'm', KEY_ENTER2, 'v', 'h'}) press(key);
    EXPECT_FALSE(view().cursel());
    EXPECT_TRUE(view().marked().empty());
    EXPECT_EQ(list->popup(), nullptr);
    EXPECT_TRUE(daemon.calls_to("core.get_torrents_status").empty());
}

TEST_F(TorrentListTest, DrawsHeaderRowsAndStatusBars)
{
    // Colour tags inside a torrent name must not be read as markup.
    torrents[1].name = "evil {!red!} name";
    open_list();
    list->refresh();
    // Default columns: the sort column (queue) first and highlighted.
    EXPECT_EQ(table_line(1).rfind("#   Name", 0), 0u) << table_line(1);
    EXPECT_NE(table_line(1).find("ETA"), std::string::npos);
    EXPECT_EQ(table_line(2).rfind("1   t00", 0), 0u) << table_line(2);
    // Daemon text reaches the screen as it was, tags and all.
    EXPECT_NE(table_line(3).find("evil {!red!} name"), std::string::npos) << table_line(3);
    // The first 20 characters of the top bar, with its tags stripped, begin the top row.
    EXPECT_EQ(screen_line(0).rfind(plain_text(statusbars->topbar()).substr(0, 20), 0), 0u) << screen_line(0);
    EXPECT_NE(screen_line(TORRENT_LIST_ROWS - 1).find("Press [h] for help"), std::string::npos)
        << screen_line(TORRENT_LIST_ROWS - 1);
    // The sidebar keeps the left 25 columns: the table starts right of it.
    EXPECT_EQ(list->torrentview_columns(), TORRENT_LIST_COLS - 25);
}

TEST_F(TorrentListTest, SelectedAndMarkedRowsGetTheirColours)
{
    open_list();
    list->refresh();
    // j moves to row 1, m marks it, and k moves back to row 0.
    press('j');
    press('m');  // row 1 marked and selected
    press('k');  // row 0 selected
    const auto cell = [this](int screen_row) {
        const test::Cell c = test::cell_at(list->torrentview_window(), TorrentList::table_row(screen_row), 0);
        return std::pair<int, bool>(c.pair, (c.attrs & A_BOLD) != 0);
    };
    // t00 Downloading: green on white; t01 Seeding and marked: cyan on blue.
    EXPECT_EQ(cell(2), std::pair(get_color_pair("green", "white"), true));
    EXPECT_EQ(cell(3), std::pair(get_color_pair("cyan", "blue"), true));
    EXPECT_EQ(cell(4), std::pair(get_color_pair("white", "black"), false));
}

// --- the empty list ---------------------------------------------------------

TEST_F(TorrentListTest, AnEmptyListHasNoSelectionAndKeysDoNothing)
{
    // An empty answer gives a count of 0, not the -1 shown while waiting.
    torrents.clear();
    open_list();
    list->refresh();
    EXPECT_EQ(view().numtorrents(), 0);
    EXPECT_FALSE(view().cursel());
    EXPECT_FALSE(view().current_torrent_id());
    const std::string line = table_line(3);
    EXPECT_NE(line.find("No torrents match filter"), std::string::npos);
    // Centred in the table's width.
    const auto left = line.find('N');
    // The 24-character message starts at (width - 24) / 2, checked to within one cell.
    EXPECT_NEAR(static_cast<double>(left), (list->torrentview_columns() - 24) / 2.0, 1.0);
    // None of these keys may create a selection, a mark, a popup or a minor mode on an empty list.
    for (int key : std::vector<int>{KEY_UP, KEY_DOWN, 'j', 'k', KEY_NPAGE, KEY_PPAGE, KEY_HOME, KEY_END, 'm', 'M', 'c',
                                    'o', KEY_DC, KEY_ENTER2, 'q', KEY_RIGHT}) {
        press(key);
        SCOPED_TRACE(key);
        EXPECT_FALSE(view().cursel());
        EXPECT_TRUE(view().marked().empty());
        EXPECT_EQ(list->popup(), nullptr);
        EXPECT_EQ(list->minor_mode(), nullptr);
    }
}

TEST_F(TorrentListTest, RemovingTheLastTorrentsLeavesNoSelectionAndNoMarks)
{
    torrents = numbered_torrents(3);
    open_list();
    press(KEY_END);
    press('m');
    press(KEY_HOME);
    press('m');
    // Rows are kept in the order they were marked, so marking 2 then 0 gives {2, 0}.
    EXPECT_EQ(view().marked(), (Rows{2, 0}));

    // One torrent left: the selection moves onto it, marks past it go.
    const std::vector<Torrent> all = torrents;
    // The daemon now reports only t00. End moves the selection to row 2 before the refresh, and
    // the refresh moves it back onto row 0 and drops the mark on row 2.
    torrents.resize(1);
    for (std::size_t i = 1; i < all.size(); ++i) daemon.emit("TorrentRemovedEvent", List{all[i].id});
    press(KEY_END);
    refresh_data();
    EXPECT_EQ(view().numtorrents(), 1);
    EXPECT_EQ(view().cursel(), 0);
    EXPECT_EQ(view().marked(), (Rows{0}));

    // With everything gone, the selection and the last mark are cleared too, and Down and M do
    // nothing.
    torrents.clear();
    daemon.emit("TorrentRemovedEvent", List{all[0].id});
    refresh_data();
    EXPECT_EQ(view().numtorrents(), 0);
    EXPECT_FALSE(view().cursel());
    EXPECT_TRUE(view().marked().empty());
    EXPECT_FALSE(view().last_mark());
    press(KEY_DOWN);
    press('M');
    EXPECT_FALSE(view().cursel());
}

// --- cursor movement ----------------------------------------------------------

struct MoveCase {
    const char* name;
    std::vector<int> keys;
    int cursel;
    int curoff;
};

class CursorMoveTest : public TorrentListTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(CursorMoveTest, MovesTheSelectionAndScrollsTheView)
{
    torrents = numbered_torrents(30);
    open_list();
    for (int key : GetParam().keys) press(key);
    EXPECT_EQ(view().cursel(), GetParam().cursel);
    EXPECT_EQ(view().curoff(), GetParam().curoff);
    // The selected torrent is drawn where the view puts it.
    const int screen_row = GetParam().cursel - GetParam().curoff + 2;
    char name[8];
    std::snprintf(name, sizeof name, "t%02d", GetParam().cursel);
    EXPECT_NE(table_line(screen_row).find(name), std::string::npos) << table_line(screen_row);
}

// Half of the 11 torrent rows, rounded down to 5.
constexpr int HALF = TORRENT_ROWS / 2;

// Thirty torrents and 11 rows. Twelve Downs select row 12, and curoff 2 makes it the last visible
// row. Three PageDowns reach 15 with curoff 15 - 11 + 1 = 5. End gives 29 with curoff 19, and
// three PageUps from there reach 14, which becomes the top row.
INSTANTIATE_TEST_SUITE_P(
    Keys, CursorMoveTest,
    ::testing::Values(
        MoveCase{"DownStaysInView", {KEY_DOWN, 'j'}, 2, 0}, MoveCase{"UpOnTheFirstRowStays", {KEY_UP, 'k'}, 0, 0},
        MoveCase{"DownPastTheLastVisibleRowScrolls", std::vector<int>(TORRENT_ROWS + 1, KEY_DOWN), TORRENT_ROWS + 1, 2},
        MoveCase{"PageDownMovesHalfAView", {KEY_NPAGE, KEY_NPAGE, KEY_NPAGE}, 3 * HALF, 3 * HALF - TORRENT_ROWS + 1},
        MoveCase{"PageUpStopsAtTheTop", {KEY_NPAGE, KEY_PPAGE, KEY_PPAGE}, 0, 0},
        MoveCase{"EndShowsTheLastPage", {KEY_END}, 29, 30 - TORRENT_ROWS},
        MoveCase{"EndThenUpKeepsTheView", {KEY_END, KEY_UP}, 28, 30 - TORRENT_ROWS},
        MoveCase{"UpAboveTheViewScrollsBack", {KEY_END, KEY_PPAGE, KEY_PPAGE, KEY_PPAGE}, 29 - 3 * HALF, 29 - 3 * HALF},
        MoveCase{"HomeGoesBackToTheTop", {KEY_END, KEY_HOME}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A move that stays in view returns the two rows to redraw, old and new. A move that scrolls, here
// from row 1 down 11 to 12, returns nullopt.
TEST_F(TorrentListTest, MovesWithinTheViewRedrawOnlyTheTwoRows)
{
    torrents = numbered_torrents(30);
    open_list();
    EXPECT_EQ(view().move_selection_down(1), (std::optional<Rows>(Rows{0, 1})));
    EXPECT_EQ(view().move_selection_down(TORRENT_ROWS), std::nullopt);
}

// --- marking --------------------------------------------------------------------

TEST_F(TorrentListTest, MarksSingleRangeAndNone)
{
    // j then m marks row 1, and it becomes the last mark.
    torrents = numbered_torrents(8);
    open_list();
    press('j');
    press('m');
    EXPECT_EQ(view().marked(), (Rows{1}));
    EXPECT_EQ(view().last_mark(), 1);

    // Down from the last mark: the range includes both ends.
    press(KEY_DOWN);
    press(KEY_DOWN);
    press(KEY_DOWN);
    press('M');
    EXPECT_EQ(view().marked(), (Rows{1, 2, 3, 4}));
    EXPECT_EQ(view().last_mark(), 4);

    // Up from the last mark: from the selection to the row before it.
    press(KEY_END);
    press('c');
    EXPECT_TRUE(view().marked().empty());
    EXPECT_FALSE(view().last_mark());
    press('m');
    press(KEY_HOME);
    press(KEY_DOWN);
    press(KEY_DOWN);
    // From row 2, going up from the last mark 7, M adds rows 2 to 6 after 7, in that order. The
    // first selected id is therefore t07.
    press('M');
    EXPECT_EQ(view().marked(), (Rows{7, 2, 3, 4, 5, 6}));
    EXPECT_EQ(view().selected_torrent_ids().front(), numbered_id(7));

    // m unmarks and forgets the last mark; M then acts as m.
    press('m');
    EXPECT_EQ(view().marked(), (Rows{7, 3, 4, 5, 6}));
    EXPECT_FALSE(view().last_mark());
    press(KEY_HOME);
    press('M');
    EXPECT_EQ(view().marked(), (Rows{7, 3, 4, 5, 6, 0}));
}

// Marks are kept as row positions, not torrent ids. Swapping the queue of t00 and t03 puts t03 on
// row 0, and it becomes the marked torrent.
TEST_F(TorrentListTest, MarksStayOnTheirRowsWhenTheOrderChanges)
{
    torrents = numbered_torrents(4);
    open_list();
    press('m');
    // The daemon reorders the queue: row 0 now holds another torrent.
    std::swap(torrents[0].queue, torrents[3].queue);
    refresh_data();
    EXPECT_EQ(view().marked(), (Rows{0}));
    EXPECT_EQ(view().selected_torrent_ids(), std::vector<std::string>{numbered_id(3)});
}

// q marks the selected row and starts the queue minor mode.
TEST_F(TorrentListTest, QueueKeyMarksTheSelectedRowAndStartsQueueMode)
{
    open_list();
    press('j');
    press('q');
    EXPECT_NE(list->minor_mode(), nullptr);
    EXPECT_EQ(view().marked(), (Rows{1}));
}

// Enter marks the selected row only for as long as its popup is open; Esc takes that mark away.
TEST_F(TorrentListTest, EnterMarksTheSelectedRowOnlyWhileItsPopupIsOpen)
{
    open_list();
    press('j');
    press(KEY_ENTER2);
    ASSERT_NE(list->popup(), nullptr);
    EXPECT_EQ(view().marked(), (Rows{1}));
    press(KEY_ESC);
    EXPECT_EQ(list->popup(), nullptr);
    EXPECT_TRUE(view().marked().empty());

    // A row the user marked stays marked.
    press('m');
    press(KEY_ENTER2);
    press(KEY_ESC);
    EXPECT_EQ(view().marked(), (Rows{1}));
}

// --- sorting ----------------------------------------------------------------------

TEST_F(TorrentListTest, SortColumnKeysMoveThroughTheShownColumns)
{
    open_list();
    // Reads the sort setting from the configuration each time, since the keys write it there.
    const auto primary = [this] { return config->config()["torrentview"].as_map()["sort_primary"].as_string(); };
    ASSERT_EQ(view().cols_to_show().front(), "queue");
    // At the first shown column, < leaves the sort column unchanged.
    press('<');
    EXPECT_EQ(primary(), "queue");  // clamped at the first
    press('>');
    EXPECT_EQ(primary(), "name");
    // Extra presses of > stop at the last shown column.
    for (std::size_t i = 0; i < view().cols_to_show().size(); ++i) press('>');
    EXPECT_EQ(primary(), view().cols_to_show().back());
    // The header marks the new sort column; the new order comes with the
    // next answer.
    refresh_data();
    // Every ETA is 0, so the order stays queue order with t00 first.
    EXPECT_EQ(view().sorted_ids().front(), numbered_id(0));  // every ETA is 0: queue order

    // When the sort column is not shown, < jumps to the first shown column and > to the last.
    set_view("sort_primary", "state");  // not shown
    press('<');
    EXPECT_EQ(primary(), "queue");
    set_view("sort_primary", "state");
    press('>');
    EXPECT_EQ(primary(), view().cols_to_show().back());
    // Saved to console.conf.
    auto reread = open_console_conf();
    EXPECT_EQ(reread->config()["torrentview"].as_map()["sort_primary"].as_string(), primary());
}

// Names are compared without regard to case, so "alpha" comes before "Bravo".
TEST_F(TorrentListTest, SortingByNameFollowsTheNamesWithoutRegardToCase)
{
    torrents[0].name = "charlie";
    torrents[1].name = "Bravo";
    torrents[2].name = "alpha";
    set_view("sort_primary", "name");
    set_view("separate_complete", false);
    open_list();
    EXPECT_EQ(view().torrent_names(), (std::vector<std::string>{"alpha", "Bravo", "charlie"}));
    // The selection is on the first row, which now holds t02, the torrent named alpha.
    EXPECT_EQ(view().current_torrent_id(), numbered_id(2));
}

// --- filtering ----------------------------------------------------------------------

TEST_F(TorrentListTest, SidebarFiltersByStateAndAllClearsTheFilter)
{
    // Six torrents, two in each state, so the sidebar's Seeding entry shows 2.
    torrents = numbered_torrents(6);
    open_list();
    press(KEY_END);
    list->sidebar().update().ignore_failure();
    settle();
    // Counts from the daemon next to the state names.
    const auto* seeding = dynamic_cast<InputField*>(list->sidebar().get_input("Seeding"));
    ASSERT_NE(seeding, nullptr);
    EXPECT_NE(seeding->message().find('2'), std::string::npos) << seeding->message();

    // Left gives the focus to the sidebar.
    press(KEY_LEFT);
    EXPECT_TRUE(list->sidebar().has_focus());
    // Three Downs move from All through Active and Downloading to Seeding without changing the
    // checked entry.
    for (int i = 0; i < 3; ++i) press(KEY_DOWN);    // All, Active, Downloading, Seeding
    EXPECT_EQ(list->sidebar().checked_index(), 0);  // moving does not filter
    // Space checks Seeding and sends it as the state filter. The view shows the two matches with
    // the selection and the scroll reset to the top, and the top bar names the filter.
    press(KEY_SPACE);
    EXPECT_EQ(list->sidebar().checked_name(), "Seeding");
    EXPECT_EQ(filters_sent().back(), "Seeding");
    EXPECT_EQ(view().curr_filter(), "Seeding");
    EXPECT_EQ(view().numtorrents(), 2);
    EXPECT_EQ(view().cursel(), 0);
    EXPECT_EQ(view().curoff(), 0);
    EXPECT_NE(screen_line(0).find("Current filter: Seeding"), std::string::npos) << screen_line(0);
    // Space on the checked box changes nothing.
    const auto sent = daemon.calls_to("core.get_torrents_status").size();
    press(KEY_SPACE);
    EXPECT_EQ(daemon.calls_to("core.get_torrents_status").size(), sent);

    // A filter nothing matches.
    press(KEY_DOWN);
    press(KEY_DOWN);  // Paused, Error
    press(KEY_SPACE);
    EXPECT_EQ(view().numtorrents(), 0);
    EXPECT_FALSE(view().cursel());
    EXPECT_NE(table_line(3).find("No torrents match filter"), std::string::npos);

    // Checking All clears the filter entirely instead of sending an "All" state, and a refresh
    // then brings back all six torrents.
    press(KEY_HOME);
    press(KEY_SPACE);
    EXPECT_FALSE(view().curr_filter());
    EXPECT_TRUE(view().filter_dict().empty());
    refresh_data();
    EXPECT_EQ(view().numtorrents(), 6);
    EXPECT_EQ(screen_line(0).find("Current filter"), std::string::npos);

    // Right gives the focus back to the table.
    press(KEY_RIGHT);
    EXPECT_FALSE(list->sidebar().has_focus());
}

TEST_F(TorrentListTest, SidebarToggleAndResizeChangeTheTableWidth)
{
    open_list();
    press('S');
    EXPECT_EQ(list->torrentview_columns(), TORRENT_LIST_COLS);
    EXPECT_TRUE(list->sidebar().hidden());
    press(KEY_LEFT);
    EXPECT_FALSE(list->sidebar().has_focus());  // hidden: no focus
    press('S');
    EXPECT_FALSE(list->sidebar().hidden());
    press(KEY_LEFT);
    // With the focus on the sidebar, + widens it by one to 26. The new width is saved to
    // console.conf.
    press('+');
    EXPECT_EQ(list->torrentview_columns(), TORRENT_LIST_COLS - 26);
    EXPECT_EQ(open_console_conf()->config()["torrentview"].as_map()["sidebar_width"].as_int(), 26);
}

// --- popups -------------------------------------------------------------------------

TEST_F(TorrentListTest, ColumnChooserShowsAndHidesColumns)
{
    // v opens the column chooser, and its first row is the queue column.
    open_list();
    press('v');
    auto* chooser = dynamic_cast<TorrentViewColumns*>(list->popup());
    ASSERT_NE(chooser, nullptr);
    // The first row is the queue column, visible: Space hides it.
    EXPECT_EQ(chooser->active_field()->name(), "queue");
    // Space hides queue at once, so name becomes the first shown column, and the change is saved.
    press(KEY_SPACE);
    EXPECT_EQ(view().cols_to_show().front(), "name");
    EXPECT_FALSE(open_console_conf()
                     ->config()["torrentview"]
                     .as_map()["columns"]
                     .as_map()["queue"]
                     .as_map()["visible"]
                     .as_bool());
    // "+" widens the column at once.
    press(KEY_DOWN);  // name
    press(KEY_DOWN);  // size, 8 wide
    // + widens size from 8 to 9 in the configuration straight away.
    press('+');
    EXPECT_EQ(config->config()["torrentview"].as_map()["columns"].as_map()["size"].as_map()["width"].as_int(), 9);
    // Each row shows its column's width, two cells wide.
    chooser->refresh();
    std::string size_row;
    for (int row = 0; row < getmaxy(chooser->screen()) && size_row.empty(); ++row)
        if (const std::string text = test::row_text(chooser->screen(), row); text.find("Size") != std::string::npos)
            size_row = text;
    // The width shows in a bracket two cells wide, and no percent sign is drawn.
    EXPECT_NE(size_row.find("[  9 ]"), std::string::npos) << size_row;
    EXPECT_EQ(size_row.find('%'), std::string::npos) << size_row;
    // Ctrl+Down moves size after downloaded; the order follows the rows.
    press(modified_key_codes().ctrl_and_arrow_down);
    const Map& columns = config->config()["torrentview"].as_map()["columns"].as_map();
    EXPECT_GT(columns.at("size").as_map().at("order").as_int(), columns.at("downloaded").as_map().at("order").as_int());
    // h opens help over the chooser. Esc returns to the chooser itself, and a second Esc closes
    // it.
    press('h');
    EXPECT_NE(dynamic_cast<MessagePopup*>(list->popup()), nullptr);
    press(KEY_ESC);
    EXPECT_EQ(dynamic_cast<TorrentViewColumns*>(list->popup()), chooser);
    press(KEY_ESC);
    EXPECT_EQ(list->popup(), nullptr);
}

TEST_F(TorrentListTest, WelcomePopupShowsOnTheFirstRunOnly)
{
    // On a first run, start opens the welcome popup and saves first_run as false, so the next
    // start skips it.
    config->config()["first_run"] = true;
    list = std::make_unique<TorrentList>(*screen, *statusbars, *core_config, *config, "", nullptr, proxy.get());
    screen->set_reader(list.get());
    list->start().ignore_failure();
    settle();
    auto* welcome = dynamic_cast<MessagePopup*>(list->popup());
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->title(), "Welcome to Ostrel");
    EXPECT_FALSE(open_console_conf()->config()["first_run"].as_bool());
    // Keys go to the popup while it is open.
    press(KEY_ESC);
    EXPECT_EQ(list->popup(), nullptr);
    press('h');
    auto* help = dynamic_cast<MessagePopup*>(list->popup());
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->title(), "Help");
}

}  // namespace
}  // namespace ostrel::console
