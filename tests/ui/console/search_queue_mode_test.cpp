// The torrent list's minor modes: queue mode moving the marked torrents with
// the selection following them as the daemon moves them, and search mode
// finding torrents by name as keys are typed.
#include <deque>

#include "ostrel/ui/console/modes/torrentlist/queue_mode.hpp"
#include "ostrel/ui/console/modes/torrentlist/search_mode.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/ui/console/torrent_actions_fixture.hpp"

namespace ostrel::console {
namespace {

using test_actions::TestTorrent;
using Calls = std::vector<std::pair<std::string, List>>;

std::string id_of(int n)
{
    // n = 0 gives 40 'a's, n = 1 gives 40 'b's, and so on, so each row has its own 40-character
    // id.
    return std::string(40, static_cast<char>('a' + n));
}

// --- where the rows go ----------------------------------------------------------

TEST(QueueRowsAfter, TheSelectionAndMarksFollowTheTorrentsAsTheDaemonMovesThem)
{
    struct Case {
        const char* what;
        Action action;
        QueueRows before;
        int queue_length;
        QueueRows after;
    };
    // Each case is {selection, marks}. For top with marks {4, 2}, rows 2 and 4 move to 0 and 1 in
    // their old order, so the selection moves from 4 to 1. For up with marks {0, 1, 3}, row 0
    // cannot rise, so row 1 stays behind it and row 3 moves to 2. A mark at 7 is beyond a queue of
    // 6 and is dropped.
    const Case cases[] = {
        {"top keeps the group's order", Action::queue_top, {4, {4, 2}}, 6, {1, {1, 0}}},
        {"top of the first stays", Action::queue_top, {0, {0}}, 6, {0, {0}}},
        {"up one", Action::queue_up, {3, {3}}, 6, {2, {2}}},
        {"up at the top stays and holds the one behind", Action::queue_up, {1, {0, 1, 3}}, 6, {1, {0, 1, 2}}},
        {"down one", Action::queue_down, {0, {0}}, 6, {1, {1}}},
        {"down at the end stays and holds the one before", Action::queue_down, {4, {5, 4, 2}}, 6, {4, {5, 4, 3}}},
        {"bottom keeps the group's order", Action::queue_bottom, {1, {1, 3}}, 6, {4, {4, 5}}},
        {"bottom of the last stays", Action::queue_bottom, {5, {5}}, 6, {5, {5}}},
        {"an unmarked selection stays", Action::queue_up, {0, {3}}, 6, {0, {2}}},
        {"marks past the queue are dropped", Action::queue_down, {1, {1, 7}}, 6, {2, {2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(queue_rows_after(c.action, c.before, c.queue_length), c.after) << c.what;
}

// --- queue mode on the list ---------------------------------------------------------

class MinorModeTest : public test_actions::TorrentListFixture {
protected:
    void show_names(const std::vector<std::string>& names)
    {
        std::vector<TestTorrent> torrents;
        for (std::size_t i = 0; i < names.size(); ++i)
            torrents.push_back({id_of(static_cast<int>(i)), names[i], "Paused", static_cast<int>(i)});
        show(torrents);
    }
    // Returns -1 when nothing is selected, as in the empty list at the end of the leaving-keys
    // test.
    int selection() const { return list->torrentview().cursel().value_or(-1); }
    std::vector<int> marks() const { return list->torrentview().marked(); }
};

TEST_F(MinorModeTest, QueueKeysMoveTheMarkedTorrentsAndTheSelectionFollows)
{
    show_names({"one", "two", "three", "four"});
    list->torrentview().set_cursel(2);
    // 'q' enters queue mode and marks the selected row, "three".
    keys({'q'});
    ASSERT_NE(dynamic_cast<QueueMode*>(list->minor_mode()), nullptr);
    EXPECT_EQ(marks(), std::vector<int>{2});
    list->refresh();
    EXPECT_NE(bottom_bar().find("Queue mode: change queue position of selected torrents."), std::string::npos);
    EXPECT_NE(bottom_bar().find("Press [h] for help"), std::string::npos);

    struct Step {
        int key;
        std::string method;
        int selection;
    };
    // Every key sends one call for id_of(2), since the torrent keeps its id as it moves. The
    // selection goes from 2 to 1 on Up, to 0 on Home, stays at 0 on Up at the top, goes to 1 on
    // Down and to 3 on End, and stays at 3 on Down at the end.
    const Step steps[] = {
        {KEY_UP, "core.queue_up", 1},     {KEY_HOME, "core.queue_top", 0},   {KEY_UP, "core.queue_up", 0},
        {KEY_DOWN, "core.queue_down", 1}, {KEY_END, "core.queue_bottom", 3}, {KEY_DOWN, "core.queue_down", 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.method);
        const std::size_t mark = daemon.calls.size();
        keys({step.key});
        EXPECT_EQ(calls_since(mark), (Calls{{step.method, {Value(List{id_of(2)})}}}));
        EXPECT_EQ(selection(), step.selection);
        EXPECT_EQ(marks(), std::vector<int>{step.selection});
    }

    const std::size_t mark = daemon.calls.size();
    // Page keys and other keys send nothing in queue mode.
    keys({KEY_PPAGE, KEY_NPAGE, 'x'});
    EXPECT_EQ(calls_since(mark), Calls{});

    keys({'h'});
    EXPECT_EQ(popup_title(), "Help");
    EXPECT_NE(popup_text().find("'Home' - Move to top"), std::string::npos) << popup_text();
    // The first Esc closes only the help popup; the second one leaves queue mode.
    keys({KEY_ESC});
    EXPECT_EQ(list->popup(), nullptr);
    EXPECT_NE(list->minor_mode(), nullptr);
    keys({KEY_ESC});
    EXPECT_EQ(list->minor_mode(), nullptr);
}

TEST_F(MinorModeTest, QueueModeWaitsForTheAnswerAndLeavesRowsAloneWhenTheMoveFailsOrMovingIsOff)
{
    show_names({"one", "two", "three"});
    list->torrentview().set_cursel(1);
    keys({'q'});
    // With no scripted answer, each call stays pending until the test settles its `result` by
    // hand, which shows the selection does not move before the daemon answers.
    daemon.responder = [](const test::ScriptedDaemon::Call&) { return std::nullopt; };
    keys({KEY_UP});
    EXPECT_EQ(selection(), 1);
    // A rejected move opens an error popup and leaves the selection on row 1.
    Pending<Value>(daemon.calls_to("core.queue_up").back().result).reject(Failure(OstrelError("not queued")));
    settle();
    EXPECT_EQ(selection(), 1);
    EXPECT_EQ(popup_title(), "Error Occurred");
    keys({KEY_ESC});

    // With move_selection off, even a successful answer leaves the selection and the marks on row
    // 1.
    conf->config()["torrentview"].as_map()["move_selection"] = false;
    keys({KEY_UP});
    Pending<Value>(daemon.calls_to("core.queue_up").back().result).resolve(Value());
    settle();
    EXPECT_EQ(selection(), 1);
    EXPECT_EQ(marks(), std::vector<int>{1});
}

TEST_F(MinorModeTest, TheQueuePopupRunsEachQueueActionAndStaysOpen)
{
    show_names({"one", "two", "three"});
    torrent_action(Action::queue, actions_screen(*list), {id_of(1)});
    ASSERT_EQ(popup_title(), "Queue Action");
    // Down then Enter picks the second entry, which sends queue_up for the torrent the popup was
    // opened for; the popup stays open afterwards.
    keys({KEY_DOWN, '\n'});
    EXPECT_EQ(calls_since(0), (Calls{{"core.queue_up", {Value(List{id_of(1)})}}}));
    EXPECT_EQ(popup_title(), "Queue Action");
    keys({KEY_ESC});
    EXPECT_EQ(list->popup(), nullptr);
}

// --- search mode --------------------------------------------------------------------

class SearchModeTest : public MinorModeTest {
protected:
    // Returns null when the minor mode is not a SearchMode.
    SearchMode* search() const { return dynamic_cast<SearchMode*>(list->minor_mode()); }
    SearchState state() const { return search()->search_state(); }
};

TEST_F(SearchModeTest, TypingFindsTheFirstMatchAndTheArrowsGoToTheOthers)
{
    // "ub" matches rows 0, 2 and 4, ignoring case; "debian" and "arch" do not match.
    show_names({"Ubuntu ISO", "debian", "my ubuntu notes", "arch", "ubuntu server"});
    keys({'/'});
    ASSERT_NE(search(), nullptr);
    EXPECT_EQ(state(), SearchState::empty);
    type("ub");
    EXPECT_EQ(search()->search_string(), "ub");
    EXPECT_EQ(selection(), 0);
    EXPECT_EQ(state(), SearchState::success);
    EXPECT_NE(bottom_bar().find("Search torrents: ub"), std::string::npos) << bottom_bar();
    search()->update_cursor();
    EXPECT_EQ(getcury(list->stdscr()), ROWS - 1);
    // The cursor sits on the last row after "Search torrents: ", which is 17 cells, plus the 2
    // typed characters.
    EXPECT_EQ(getcurx(list->stdscr()), 17 + 2);

    struct Step {
        int key;
        int selection;
        SearchState state;
        std::string bar;
    };
    // End goes to the last match, 4. Down there stays and reports end reached. Up goes to the
    // previous match, 2, Home to the first match, 0, and Up there reports start reached.
    const Step steps[] = {
        {KEY_END, 4, SearchState::success, "Search torrents: ub"},
        {KEY_DOWN, 4, SearchState::end_reached, "Search torrents: ub (end reached)"},
        {KEY_UP, 2, SearchState::success, "Search torrents: ub"},
        {KEY_HOME, 0, SearchState::success, "Search torrents: ub"},
        {KEY_UP, 0, SearchState::start_reached, "Search torrents: ub (start reached)"},
        {KEY_DOWN, 2, SearchState::success, "Search torrents: ub"},
    };
    for (const Step& step : steps) {
        keys({step.key});
        EXPECT_EQ(selection(), step.selection);
        EXPECT_EQ(state(), step.state);
        EXPECT_EQ(bottom_bar(), step.bar);
    }

    // A longer string still matching the selected row keeps it.
    type("untu n");
    // "ub" plus "untu n" is "ubuntu n", which still matches "my ubuntu notes" on row 2.
    EXPECT_EQ(selection(), 2);
    EXPECT_EQ(state(), SearchState::success);
    // "ubuntu nx" matches nothing; the state is failing, but the selection stays where it was.
    type("x");
    EXPECT_EQ(state(), SearchState::failing);
    EXPECT_EQ(selection(), 2);
    keys({KEY_BACKSPACE});
    EXPECT_EQ(search()->search_string(), "ubuntu n");
    EXPECT_EQ(state(), SearchState::success);
    // Delete clears the whole string. Backspace (127) on an empty string then leaves search mode.
    keys({KEY_DC});
    EXPECT_EQ(search()->search_string(), "");
    EXPECT_EQ(state(), SearchState::empty);
    keys({127});
    EXPECT_EQ(list->minor_mode(), nullptr);
}

TEST_F(SearchModeTest, MatchingRowsOtherThanTheSelectedAreHighlighted)
{
    show_names({"alpha", "beta", "alphabet", "gamma"});
    // Marks row 2, "alphabet", which also matches "al".
    list->torrentview().add_marked({2}, 2);
    keys({'/'});
    type("al");
    ASSERT_EQ(selection(), 0);
    struct Case {
        int row;
        RowColors in;
        RowColors out;
    };
    // The selected row and a row that does not match keep their colours. The matching marked row
    // keeps its foreground and attribute, but its background becomes magenta instead of blue.
    const Case cases[] = {
        {0, {"black", "white", "bold"}, {"black", "white", "bold"}},   // selected: kept
        {1, {"white", "black", ""}, {"white", "black", ""}},           // no match
        {2, {"white", "blue", "bold"}, {"white", "magenta", "bold"}},  // marked
    };
    for (const Case& c : cases) {
        RowColors colors = c.in;
        search()->update_colors(c.row, colors);
        EXPECT_EQ(std::tie(colors.fg, colors.bg, colors.attr), std::tie(c.out.fg, c.out.bg, c.out.attr)) << c.row;
    }
    list->torrentview().clear_marked();
    RowColors green{"green", "black", ""};
    search()->update_colors(2, green);
    // Once unmarked, the matching row given green on black comes back as black on green, bold.
    EXPECT_EQ(std::tie(green.fg, green.bg, green.attr), std::make_tuple("black", "green", "bold"));

    // One character highlights nothing.
    keys({KEY_BACKSPACE});
    RowColors plain{"white", "black", ""};
    search()->update_colors(2, plain);
    EXPECT_EQ(plain.bg, "black");
}

TEST_F(SearchModeTest, LeavingKeysAndEnterAndNoTorrents)
{
    show_names({"alpha", "beta"});
    // Esc, 7, Left and '/' each leave search mode with the selection still on "beta", the row that
    // "be" found.
    for (const int leave : {KEY_ESC, 7, KEY_LEFT, int('/')}) {
        keys({'/'});
        type("be");
        keys({leave});
        EXPECT_EQ(list->minor_mode(), nullptr) << leave;
        EXPECT_EQ(selection(), 1);
    }

    keys({'/'});
    type("al");
    keys({'\n'});
    EXPECT_EQ(popup_title(), "Torrent Actions");
    EXPECT_NE(popup_text().find("Queue"), std::string::npos);
    // Enter opens Torrent Actions for the selected row, and a second Enter takes the first entry,
    // which pauses only id_of(0).
    keys({'\n'});  // Pause, for the selected torrent only
    EXPECT_EQ(calls_since(0), (Calls{{"core.pause_torrents", {Value(List{id_of(0)})}}}));

    show_names({});
    // With no torrents, any text fails and nothing is selected.
    type("xy");
    EXPECT_EQ(state(), SearchState::failing);
    EXPECT_EQ(selection(), -1);
}

TEST_F(SearchModeTest, AMultiByteCharacterIsReadWholeAndABrokenOneDropped)
{
    show_names({"café", "other"});
    std::deque<int> pending;
    // The reader lambda hands the mode its follow-up bytes from `pending`. Lead byte 0xC3 followed
    // by 0xA9 reads whole as the "é" the test expects, and "fé" then matches "café".
    auto mode = std::make_shared<SearchMode>(*list, [&pending]() -> std::optional<int> {
        if (pending.empty()) return std::nullopt;
        const int c = pending.front();
        pending.pop_front();
        return c;
    });
    list->set_minor_mode(mode);
    mode->handle_read('f');
    pending = {0xA9};
    mode->handle_read(0xC3);
    EXPECT_EQ(mode->search_string(), "fé");
    EXPECT_EQ(selection(), 0);
    EXPECT_EQ(mode->search_state(), SearchState::success);

    pending = {'x'};
    // 0xC3 followed by 'x', 0xE2 with nothing left to read, and 0xFF on its own are all dropped,
    // so the string stays "fé".
    mode->handle_read(0xC3);
    pending.clear();
    mode->handle_read(0xE2);
    mode->handle_read(0xFF);
    EXPECT_EQ(mode->search_string(), "fé");
}

}  // namespace
}  // namespace ostrel::console
