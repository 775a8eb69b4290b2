// The torrent detail screen on a pseudo-terminal, behind the screen
// registry of a console, with a scripted daemon answering the status: the
// file tree as built and drawn, marks, the priority menu, renames, the
// daemon's rename and remove events, and the way in from the torrent list
// and back.
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/torrent_detail.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

using test::row_text;

// A 40 by 100 terminal, large enough for the detail header and several tree rows.
constexpr int TORRENT_DETAIL_ROWS = 40;
constexpr int TORRENT_DETAIL_COLS = 100;

// Two distinct 40-character ids, so tests can tell the shown torrent from another one.
const std::string TORRENT_DETAIL_ID_A(40, 'a');
const std::string TORRENT_DETAIL_ID_B(40, 'b');

// A file of the scripted torrent. With no values given, progress is 0 and the priority is 4, which
// the tree shows as Normal.
struct File {
    std::string path;
    std::int64_t size;
    double progress = 0.0;
    int priority = 4;
};

// Builds the status the daemon returns for one torrent. Files get their position as index and
// offset 0, and their progress and priority go into parallel lists in the same order.
Map status_with(const std::vector<File>& files, std::string name = "demo")
{
    List list;
    List progress;
    List priorities;
    for (std::size_t i = 0; i < files.size(); ++i) {
        list.emplace_back(
            Map{{"index", static_cast<int>(i)}, {"path", files[i].path}, {"size", files[i].size}, {"offset", 0}});
        progress.emplace_back(files[i].progress);
        priorities.emplace_back(files[i].priority);
    }
    Map status;
    // Every key the detail screen asks for is first set to 0, so none is missing. The text fields
    // are then filled in over it.
    for (const std::string& key : TorrentDetail::status_keys()) status[key] = 0;
    status["name"] = std::move(name);
    status["state"] = "Paused";
    status["message"] = "OK";
    status["tracker_host"] = "tracker.example";
    status["download_location"] = "/downloads";
    status["owner"] = "";
    status["files"] = Value(std::move(list));
    status["file_progress"] = Value(std::move(progress));
    status["file_priorities"] = Value(std::move(priorities));
    return status;
}

// --- the layout on its own -------------------------------------------------

TEST(FileTreeTest, ColumnWidths)
{
    // Above 50 columns, the last three columns take 15, 15 and 20 and the first takes the rest, so
    // 100 gives 50. At 50 the first column drops to 0, and at 42 each column gets 10.
    EXPECT_EQ(detail_column_widths(100), (std::vector<int>{50, 15, 15, 20}));
    EXPECT_EQ(detail_column_widths(50), (std::vector<int>{0, 15, 15, 20}));
    EXPECT_EQ(detail_column_widths(42), (std::vector<int>{10, 10, 10, 10}));
}

// --- the screen -------------------------------------------------------------

class TorrentDetailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon answers a single-torrent status from the statuses map and gives an empty map
        // for an id not in it. Session state is an empty list and the multi-torrent status is an
        // empty map. Any other call gets an empty Value and is only recorded.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_torrent_status") {
                const std::string id = call.args.at(0).as_string();
                const auto found = statuses.find(id);
                return found == statuses.end() ? Value(Map{}) : Value(found->second);
            }
            if (call.method == "core.get_session_state") return Value(List{});
            if (call.method == "core.get_torrents_status") return Value(Map{});
            return Value();
        };
        // The client is started on the scripted daemon before the console and the status bars are
        // built on ui::client().
        ui::client().start_standalone(daemon.factory());
        init_colors();
        console = std::make_unique<ConsoleUI>(ParsedArgs(), make_command_table(), log_stream);
        statusbars = std::make_unique<StatusBars>(console->core_config(), ui::client());
        console->set_screen(screen.get());
        conf = open_console_conf();
        // Without this, the torrent list treats the run as the first one and opens its welcome
        // popup.
        conf->config()["first_run"] = false;
        list = std::make_unique<TorrentList>(*screen, *statusbars, console->core_config(), *conf, "", console.get(),
                                             &console->session_proxy());
        detail = std::make_unique<TorrentDetail>(*screen, *list, *conf, "", console.get(), &console->session_proxy());
        // The list is registered as the active mode, so the detail screen is entered only through
        // the list, as a user would.
        console->register_mode(*list, true);
        console->register_mode(*detail);
        settle();
    }

    // The reader and the screen are detached before the modes go. The detail screen is destroyed
    // before the list it was given a reference to.
    void TearDown() override
    {
        screen->set_reader(nullptr);
        console->set_screen(nullptr);
        detail.reset();
        list.reset();
        statusbars.reset();
        console.reset();
        screen->restore();
        reset_color_pairs();
        ui::client().stop_standalone();
    }

    // Waits a hundredth of a second on the loop, then drains ready callbacks until none remain. A
    // daemon reply and the work it triggers are therefore done before the test looks.
    void settle()
    {
        loop.run_until([] { return false; }, Duration(0.01));
        while (loop.run_ready() > 0) {
        }
    }

    // Opens the torrent from the torrent list, as its Right key does.
    void open(const std::string& id, const std::vector<File>& files)
    {
        // The status must be stored before the detail screen asks the daemon for it.
        statuses[id] = status_with(files);
        list->show_torrent_details(id);
        settle();
        ASSERT_TRUE(console->is_active_mode(*detail));
        ASSERT_TRUE(detail->torrent_state().has_value());
    }

    // Settling after each key lets any daemon call a key makes be answered before the next key is
    // handled.
    void keys(std::initializer_list<int> codes)
    {
        for (const int c : codes) {
            detail->handle_key(c);
            settle();
        }
    }
    void type(std::string_view text)
    {
        // The cast through unsigned char keeps bytes above 127 from becoming negative key codes.
        for (const char c : text) keys({static_cast<unsigned char>(c)});
    }

    // The tree rows as drawn (below the column heading), up to the first
    // empty row.
    std::vector<std::string> tree_rows()
    {
        detail->refresh();
        std::vector<std::string> out;
        // Starts one row below the column heading at listing_start and stops before the terminal's
        // last row.
        for (int row = detail->listing_start() + 1; row < TORRENT_DETAIL_ROWS - 1; ++row) {
            std::string text = row_text(detail->stdscr(), row);
            if (text.empty()) break;
            out.push_back(text);
        }
        return out;
    }
    std::string tree_row_start(int index) { return tree_rows().at(static_cast<std::size_t>(index)).substr(0, 12); }
    int tree_row_pair(int index)
    {
        detail->refresh();
        // Column 2 is past the two-character marker, such as "> ", so the pair is that of the
        // entry's own text.
        return test::pair_at(detail->stdscr(), detail->listing_start() + 1 + index, 2);
    }

    std::vector<test::ScriptedDaemon::Call> calls_to(const std::string& method) const
    {
        return daemon.calls_to(method);
    }

    test::TempConfigDir config_dir;
    Loop loop;
    test::PtyTerminal pty{TORRENT_DETAIL_ROWS, TORRENT_DETAIL_COLS};
    test::ScriptedDaemon daemon;
    std::map<std::string, Map> statuses;
    LogStream log_stream;
    // Declared after the pseudo-terminal it draws on, so the screen is built after it and
    // destroyed before it.
    std::unique_ptr<CursesScreen> screen =
        std::make_unique<CursesScreen>(CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
    std::unique_ptr<ConsoleUI> console;
    std::unique_ptr<StatusBars> statusbars;
    std::unique_ptr<Config> conf;
    std::unique_ptr<TorrentList> list;
    std::unique_ptr<TorrentDetail> detail;
};

// Folder a has x, 100 bytes done, and y, 100 bytes not started, so the folder shows 50%. File b
// has 50 bytes.
const std::vector<File> A_X_A_Y_B = {{"a/x", 100, 1.0, 4}, {"a/y", 100, 0.0, 4}, {"b", 50, 0.0, 4}};

TEST_F(TorrentDetailTest, OpensFromTheListShowsTheTreeCollapsedAndGoesBack)
{
    open(TORRENT_DETAIL_ID_A, A_X_A_Y_B);
    const auto asked = calls_to("core.get_torrent_status");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().args.at(0), Value(TORRENT_DETAIL_ID_A));
    // Row 1 of the detail screen holds the torrent name.
    EXPECT_EQ(row_text(detail->stdscr(), 1), "Name: demo");
    EXPECT_NE(row_text(detail->stdscr(), detail->listing_start() - 1).find("Files (torrent has 3 files)"),
              std::string::npos);

    std::vector<std::string> rows = tree_rows();
    ASSERT_EQ(rows.size(), 2u);
    // A collapsed folder starts with ">" and a file with "-". After Space the folder shows "v" and
    // its children are indented by one space.
    EXPECT_EQ(rows[0].substr(0, 3), "> a");
    EXPECT_NE(rows[0].find("50%"), std::string::npos);  // 100 of 200 bytes
    EXPECT_EQ(rows[1].substr(0, 3), "- b");

    keys({KEY_SPACE});
    rows = tree_rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].substr(0, 3), "v a");
    EXPECT_EQ(rows[1].substr(0, 4), " - x");
    EXPECT_EQ(rows[2].substr(0, 4), " - y");

    keys({KEY_LEFT});
    EXPECT_TRUE(console->is_active_mode(*list));
    // Left behind, the screen drops the torrent and asks for nothing.
    EXPECT_FALSE(detail->torrent_id().has_value());
    EXPECT_FALSE(detail->file_list().has_value());
}

TEST_F(TorrentDetailTest, EveryWayBackReachesTheList)
{
    // Esc, Left and q each return to the list. The torrent is reopened before each key because the
    // previous key left the screen.
    for (const int key : {KEY_ESC, KEY_LEFT, int('q')}) {
        open(TORRENT_DETAIL_ID_A, A_X_A_Y_B);
        keys({key});
        EXPECT_TRUE(console->is_active_mode(*list)) << key;
    }
}

// Daemon-supplied name, path and tracker message contain colour tags that must appear as typed,
// not as markup.
TEST_F(TorrentDetailTest, DaemonTextIsShownLiterally)
{
    statuses[TORRENT_DETAIL_ID_A] = status_with({{"{!red!}f", 1}}, "{!error!}name");
    statuses[TORRENT_DETAIL_ID_A]["message"] = "{!input!}bad";
    list->show_torrent_details(TORRENT_DETAIL_ID_A);
    settle();
    EXPECT_EQ(row_text(detail->stdscr(), 1), "Name: {!error!}name");
    EXPECT_EQ(tree_rows().at(0).substr(0, 10), "- {!red!}f");
    bool tracker_row = false;
    // The tracker line's row depends on the header layout, so every header row above the listing
    // is searched.
    for (int row = 1; row < detail->listing_start(); ++row)
        tracker_row |= row_text(detail->stdscr(), row) == "Tracker: tracker.example says \"{!input!}bad\"";
    EXPECT_TRUE(tracker_row);
}

TEST_F(TorrentDetailTest, MarkingCountsFilesAndColoursFoldersByHowMuchIsMarked)
{
    // The files keep their file indices 0 to 3 (x, y, z, b), and folder a is numbered after them
    // as 4. A folder's marked value counts its marked files, so marking x gives {0:1, 4:1}.
    open(TORRENT_DETAIL_ID_A, {{"a/x", 1}, {"a/y", 1}, {"a/z", 1}, {"b", 1}});
    keys({KEY_SPACE, KEY_DOWN, 'm'});  // x, inside a
    EXPECT_EQ(detail->marked(), (std::map<int, int>{{0, 1}, {4, 1}}));
    // A folder with some of its files marked is white on magenta. The highlighted, marked x row is
    // blue on white.
    EXPECT_EQ(tree_row_pair(0), get_color_pair("white", "magenta"));  // partly marked folder
    EXPECT_EQ(tree_row_pair(1), get_color_pair("blue", "white"));     // highlighted and marked

    // m on a partly marked folder clears the marks under it rather than completing them.
    keys({KEY_UP, 'm'});  // a partly marked folder unmarks
    EXPECT_TRUE(detail->marked().empty());
    keys({'m'});
    // A second m marks all three files, and the folder counts 3.
    EXPECT_EQ(detail->marked(), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {4, 3}}));
    keys({KEY_DOWN});
    // With the highlight moved down to x, the fully marked folder is drawn white on blue.
    EXPECT_EQ(tree_row_pair(0), get_color_pair("white", "blue"));
    keys({'c'});
    EXPECT_TRUE(detail->marked().empty());
    // The rows are a, x, y, z and b, so row 4 is b, shown in the normal colours after c cleared
    // the marks.
    EXPECT_EQ(tree_row_pair(4), get_color_pair("white", "black"));  // b: normal, not highlighted
}

// The only key press moves the highlight from a to b, the file with index 2. Reopening the same id
// keeps that mark, while another id starts with none.
TEST_F(TorrentDetailTest, MarksBelongToOneTorrent)
{
    open(TORRENT_DETAIL_ID_A, A_X_A_Y_B);
    keys({KEY_DOWN, 'm'});
    keys({KEY_LEFT});
    open(TORRENT_DETAIL_ID_A, A_X_A_Y_B);
    EXPECT_EQ(detail->marked(), (std::map<int, int>{{2, 1}}));  // the same torrent keeps them
    keys({KEY_LEFT});
    open(TORRENT_DETAIL_ID_B, A_X_A_Y_B);
    EXPECT_TRUE(detail->marked().empty());
}

TEST_F(TorrentDetailTest, PriorityMenuSetsMarkedFilesAndKeepsTheOthers)
{
    // Folder a holds priorities 4 and 1, so its row reads "[Mixed]".
    open(TORRENT_DETAIL_ID_A, {{"a/x", 1, 0, 4}, {"a/y", 1, 0, 1}, {"b", 1, 0, 0}});
    EXPECT_EQ(tree_rows().at(0).find("[Mixed]") != std::string::npos, true);

    // Without marks: the highlighted folder is set, marks are cleared after.
    keys({KEY_ENTER2});
    // Enter opens the priority menu with its first entry selected.
    auto* menu = dynamic_cast<SelectablePopup*>(detail->popup());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "Set File Priority");
    EXPECT_EQ(menu->current_selection(), 0);
    // Three Downs reach High, 7. Both files of folder a get it, b keeps 0, and the list is in
    // file-index order.
    keys({KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER2});  // High
    EXPECT_EQ(detail->popup(), nullptr);
    auto sent = calls_to("core.set_torrent_options");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args.at(0), Value(List{TORRENT_DETAIL_ID_A}));
    EXPECT_EQ(sent[0].args.at(1), Value(Map{{"file_priorities", List{7, 7, 0}}}));
    EXPECT_TRUE(detail->marked().empty());

    // With a mark: the mark and the highlighted entry, marks kept.
    keys({KEY_DOWN, 'm', KEY_UP, KEY_ENTER2, KEY_ENTER2});  // Skip
    sent = calls_to("core.set_torrent_options");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].args.at(1), Value(Map{{"file_priorities", List{0, 0, 0}}}));
    EXPECT_FALSE(detail->marked().empty());

    // Esc sends nothing.
    keys({'c', KEY_ENTER2, KEY_ESC});
    EXPECT_EQ(detail->popup(), nullptr);
    EXPECT_EQ(calls_to("core.set_torrent_options").size(), 2u);
}

// The file list holds indices 0 and 2 only, while three priorities come from the daemon. Index 1
// has no tree entry and keeps its 0 when folder a is set to High.
TEST_F(TorrentDetailTest, PaddingFilesKeepTheirPriority)
{
    Map status = status_with({{"a/x", 1}, {"a/y", 1}});
    List files = status["files"].as_list();
    files[1].as_map()["index"] = 2;
    status["files"] = Value(std::move(files));
    status["file_priorities"] = List{4, 0, 4};
    status["file_progress"] = List{0.0, 0.0, 0.0};
    statuses[TORRENT_DETAIL_ID_A] = status;
    list->show_torrent_details(TORRENT_DETAIL_ID_A);
    settle();
    keys({KEY_ENTER2, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_ENTER2});
    const auto sent = calls_to("core.set_torrent_options");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args.at(1), Value(Map{{"file_priorities", List{7, 0, 7}}}));
}

// set_state with new priorities recomputes folder a at once. Priorities 7, 4 and 4 turn its Normal
// into "[Mixed]".
TEST_F(TorrentDetailTest, NewPrioritiesFromTheDaemonRecomputeFolders)
{
    open(TORRENT_DETAIL_ID_A, A_X_A_Y_B);
    EXPECT_NE(tree_rows().at(0).find("Normal"), std::string::npos);
    Map status = statuses[TORRENT_DETAIL_ID_A];
    status["file_priorities"] = List{7, 4, 4};
    detail->set_state(status);
    EXPECT_NE(tree_rows().at(0).find("[Mixed]"), std::string::npos);
}

// Folder a is collapsed, so the rows are a and c, and Down lands on c, file index 2.
TEST_F(TorrentDetailTest, RenamesTheHighlightedFileOrFolder)
{
    open(TORRENT_DETAIL_ID_A, {{"a/b/x", 1}, {"a/b/y", 1}, {"c", 1}});
    // The file below the collapsed folder, not one inside it.
    keys({KEY_DOWN, 'r'});
    auto* form = dynamic_cast<InputPopup*>(detail->popup());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->title(), " Rename file ");
    // Keys that mean something to the screen are text while typing.
    keys({KEY_END});
    for (int i = 0; i < 3; ++i) keys({KEY_BACKSPACE});
    type("Qh");
    keys({KEY_ENTER2});
    auto renamed = calls_to("core.rename_files");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].args.at(0), Value(TORRENT_DETAIL_ID_A));
    // The call takes the torrent id and a list of [file index, new name] pairs.
    EXPECT_EQ(renamed[0].args.at(1), Value(List{List{2, "Qh"}}));
    // Sent once: Enter closed the form.
    EXPECT_EQ(detail->popup(), nullptr);
    EXPECT_EQ(calls_to("core.rename_files").size(), 1u);

    // A nested folder: a/b/ becomes a/n/.
    keys({KEY_HOME, KEY_SPACE, KEY_DOWN, 'r'});
    ASSERT_NE(detail->popup(), nullptr);
    EXPECT_EQ(detail->popup()->title(), "Rename folder (Esc to cancel)");
    keys({KEY_END, KEY_BACKSPACE});
    type("n");
    keys({KEY_ENTER2});
    EXPECT_EQ(detail->popup(), nullptr);
    // A top folder: a/ becomes m/.
    keys({KEY_HOME, 'r', KEY_END, KEY_BACKSPACE});
    type("m");
    keys({KEY_ENTER2});
    EXPECT_EQ(detail->popup(), nullptr);
    const auto folders = calls_to("core.rename_folder");
    ASSERT_EQ(folders.size(), 2u);
    // Folder paths are sent whole, with their trailing slash: first the old one, then the new one.
    EXPECT_EQ(folders[0].args, (List{TORRENT_DETAIL_ID_A, "a/b/", "a/n/"}));
    EXPECT_EQ(folders[1].args, (List{TORRENT_DETAIL_ID_A, "a/", "m/"}));
}

// Collapsed, the tree shows a then b, so m marks folder a with both of its files. Rename then
// refuses with a message, and Enter dismisses it without any call.
TEST_F(TorrentDetailTest, RenameRefusesMarkedEntries)
{
    open(TORRENT_DETAIL_ID_A, A_X_A_Y_B);
    keys({'m', 'r'});
    auto* message = dynamic_cast<MessagePopup*>(detail->popup());
    ASSERT_NE(message, nullptr);
    EXPECT_NE(plain_text(message->message()).find("cannot rename multiple files"), std::string::npos);
    keys({KEY_ENTER2});
    EXPECT_EQ(detail->popup(), nullptr);
    EXPECT_TRUE(calls_to("core.rename_files").empty());
    EXPECT_TRUE(calls_to("core.rename_folder").empty());
}

TEST_F(TorrentDetailTest, RenameEventsOfTheShownTorrentRenameTheirEntries)
{
    open(TORRENT_DETAIL_ID_A, {{"a/b/x", 1}, {"a/b/y", 1}, {"c", 1}});
    // A file event carries the torrent id, the file index and the new path. The entry takes the
    // last path part as its name, so "d/e" gives "e".
    daemon.emit("TorrentFileRenamedEvent", List{TORRENT_DETAIL_ID_A, 2, "d/e"});
    // The old folder path is given with a leading slash and still finds a/b/. Only b is renamed; a
    // keeps its name.
    daemon.emit("TorrentFolderRenamedEvent", List{TORRENT_DETAIL_ID_A, "/a/b/", "a/z/"});
    settle();
    EXPECT_EQ(detail->entry(2)->name, "e");
    EXPECT_EQ(detail->entry(4)->name, "z");  // the folder b

    // Another torrent's event and a path not in the tree change nothing.
    daemon.emit("TorrentFileRenamedEvent", List{TORRENT_DETAIL_ID_B, 0, "q"});
    daemon.emit("TorrentFolderRenamedEvent", List{TORRENT_DETAIL_ID_A, "a/nope/", "a/w/"});
    settle();
    EXPECT_EQ(detail->entry(0)->name, "x");
    EXPECT_EQ(detail->entry(3)->name, "a");
    EXPECT_EQ(detail->entry(4)->name, "z");
}

// Removing another torrent leaves the detail screen open; removing the shown one returns to the
// list.
TEST_F(TorrentDetailTest, RemovalOfTheShownTorrentGoesBack)
{
    open(TORRENT_DETAIL_ID_A, A_X_A_Y_B);
    daemon.emit("TorrentRemovedEvent", List{TORRENT_DETAIL_ID_B});
    settle();
    EXPECT_TRUE(console->is_active_mode(*detail));
    daemon.emit("TorrentRemovedEvent", List{TORRENT_DETAIL_ID_A});
    settle();
    EXPECT_TRUE(console->is_active_mode(*list));
}

TEST_F(TorrentDetailTest, WithoutFilesTheListIsUnknownAndTreeKeysDoNothing)
{
    // With no files, the heading reads "File list unknown" and the keys that act on the tree have
    // nothing to act on.
    statuses[TORRENT_DETAIL_ID_A] = status_with({});
    list->show_torrent_details(TORRENT_DETAIL_ID_A);
    settle();
    EXPECT_NE(row_text(detail->stdscr(), detail->listing_start() - 1).find("Files (File list unknown)"),
              std::string::npos);
    keys({KEY_ENTER2, 'r', 'm', KEY_SPACE});
    EXPECT_EQ(detail->popup(), nullptr);
    EXPECT_TRUE(detail->marked().empty());
}

TEST_F(TorrentDetailTest, NavigationScrollsTheListWithTheHighlight)
{
    std::vector<File> files;
    // Sixty top-level files, f100 to f159, more than the rows below the heading can hold.
    for (int i = 0; i < 60; ++i) files.push_back({"f" + std::to_string(100 + i), 1});
    open(TORRENT_DETAIL_ID_A, files);
    // Space is the number of terminal rows from the listing start down.
    const int space = TORRENT_DETAIL_ROWS - detail->listing_start();
    keys({KEY_END});
    EXPECT_EQ(detail->current_file_idx(), 59);
    // file_off is the first file drawn. At the end it is 59 - (space - 3), so the last file sits
    // space - 3 rows lower, on the last row the tree uses.
    EXPECT_EQ(detail->file_off(), 59 - (space - 3));
    EXPECT_EQ(tree_rows().back().substr(0, 6), "- f159");
    keys({KEY_HOME});
    EXPECT_EQ(detail->current_file_idx(), 0);
    EXPECT_EQ(detail->file_off(), 0);
    // At the top with sixty files, more remain below the drawn rows.
    EXPECT_TRUE(detail->more_to_draw());
    keys({KEY_NPAGE});
    // PageDown moves the highlight space - 2 files.
    EXPECT_EQ(detail->current_file_idx(), space - 2);
    keys({KEY_UP, 'k'});
    // Up and k each move up one file.
    EXPECT_EQ(detail->current_file_idx(), space - 4);
    keys({KEY_PPAGE, KEY_PPAGE, KEY_UP});
    // Paging up past the top stops at the first file and scrolls back to offset 0.
    EXPECT_EQ(detail->current_file_idx(), 0);
    EXPECT_EQ(detail->file_off(), 0);
}

// h shows Help, and Esc closes it before a opens the actions menu.
TEST_F(TorrentDetailTest, HelpAndActionPopups)
{
    open(TORRENT_DETAIL_ID_A, A_X_A_Y_B);
    keys({'h'});
    ASSERT_NE(detail->popup(), nullptr);
    EXPECT_EQ(detail->popup()->title(), "Help");
    keys({KEY_ESC, 'a'});
    ASSERT_NE(detail->popup(), nullptr);
    EXPECT_EQ(detail->popup()->title(), "Torrent Actions");
    // Enter on the menu's first entry pauses only the shown torrent.
    keys({KEY_ENTER2});  // Pause, for this torrent
    const auto paused = calls_to("core.pause_torrents");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].args.at(0), Value(List{TORRENT_DETAIL_ID_A}));
}

}  // namespace
}  // namespace ostrel::console
