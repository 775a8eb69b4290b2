// The add-torrents screen on a pseudo-terminal over a scratch folder tree,
// with a scripted daemon behind the client: listing and filtering, walking
// folders (links that loop included), sorting, marks, the add popup and the
// add report on the torrent list.
#include "ostrel/ui/console/modes/add_torrents.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ostrel/text/base64.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/ui/console/torrent_actions_fixture.hpp"

namespace ostrel::console {
namespace {

namespace fs = std::filesystem;
using test::row_text;

// A single-file torrent named `name`; the bytes are all the daemon gets.
std::string torrent_bytes(const std::string& name)
{
    // The name is written with its byte length in front of it, so "Old Show" appears as "8:Old
    // Show".
    return "d4:infod6:lengthi5e4:name" + std::to_string(name.size()) + ":" + name +
           "12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee";
}

class AddTorrentsTest : public test_actions::TorrentListFixture {
protected:
    void SetUp() override
    {
        // The core configuration is loaded before the tree is built, so the add popup starts from
        // the daemon's download folder and paused setting.
        TorrentListFixture::SetUp();
        core_config.start_config();
        settle();
        fs::create_directories(tree / "Beta" / "inner");
        fs::create_directories(tree / "alpha");
        fs::create_directories(tree / ".hidden");
        // Ages of 3, 1 and 2 hours make the date order new, Mid, old, newest first; notes.txt,
        // written now, is newest of all.
        write("old.torrent", torrent_bytes("Old Show"), 3);
        write("new.torrent", torrent_bytes("New Show"), 1);
        write("Mid.torrent", torrent_bytes("Mid Show"), 2);
        write("notes.txt", "text", 0);
    }
    void TearDown() override
    {
        // The screen is destroyed before the fixture tears down the list and the screen it holds
        // references to.
        add.reset();
        TorrentListFixture::TearDown();
    }

    std::optional<Value> respond(const test::ScriptedDaemon::Call& call) override
    {
        if (call.method == "core.get_config") return Value(daemon_config);
        // Add calls are left pending so each test answers them by index in the order they were
        // sent.
        if (call.method == "core.add_torrent_file_async") return std::nullopt;
        return Value();
    }

    // A file of the tree, modified `hours_ago`.
    void write(const fs::path& name, const std::string& bytes, int hours_ago)
    {
        std::ofstream(tree / name, std::ios::binary) << bytes;
        // The modification time is pushed back so the date sort has a fixed order that does not
        // depend on how fast the files were written.
        fs::last_write_time(tree / name, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
    }

    void set_option(const std::string& key, Value value)
    {
        // Writes straight into the console configuration that the screen reads its listing and
        // sort options from.
        conf->config()["addtorrents"].as_map()[key] = std::move(value);
    }

    // The screen over `folder` (the scratch tree by default), reading keys.
    void open(const std::string& folder = "")
    {
        set_option("last_path", folder.empty() ? tree.path().string() : folder);
        // One component of the name at a time.
        add.reset();
        add = std::make_unique<AddTorrents>(*list, *screen, core_config, *conf);
        screen->set_reader(add.get());
        add->refresh();
    }

    void press(std::initializer_list<int> codes)
    {
        for (const int c : codes) {
            add->handle_key(c);
            // Settles after every key so any daemon answers and follow-up work finish before the
            // next key.
            settle();
        }
    }
    void type_text(std::string_view text)
    {
        // The cast keeps bytes above 127 from turning into negative key codes.
        for (const char c : text) press({static_cast<unsigned char>(c)});
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> listed;
        for (const auto& row : add->rows_listed()) listed.push_back(row.name);
        return listed;
    }
    // Puts the highlight on the named row.
    void select(const std::string& name)
    {
        press({KEY_HOME});
        // A copy: a key may list the folder again.
        for (const std::string& listed : names()) {
            if (listed == name) return;
            press({KEY_DOWN});
        }
        FAIL() << name << " is not listed";
    }
    std::string screen_row(int row) const { return row_text(add->stdscr(), row); }
    std::string add_popup_text() const
    {
        Popup* popup = add->popup();
        if (!popup) return "";
        popup->refresh();
        std::string text;
        // The popup is refreshed first so its window holds the current text before each row is
        // read.
        for (int row = 0; row < getmaxy(popup->screen()); ++row) text += row_text(popup->screen(), row) + "\n";
        return text;
    }

    std::vector<test::ScriptedDaemon::Call> add_calls() const { return daemon.calls_to("core.add_torrent_file_async"); }
    void answer(std::size_t index, const Value& value)
    {
        Pending<Value>(add_calls().at(index).result).resolve(value);
        settle();
    }
    void fail(std::size_t index, Failure failure)
    {
        Pending<Value>(add_calls().at(index).result).reject(std::move(failure));
        settle();
    }

    test::TempDir tree;
    Map daemon_config{{"download_location", "/downloads"}, {"add_paused", true}};
    std::unique_ptr<AddTorrents> add;
};

TEST_F(AddTorrentsTest, ListsVisibleFoldersFirstThenTorrentFilesNewestFirst)
{
    open();
    // Folders come first, compared without regard to case ("alpha" before "Beta"), then torrent
    // files newest first; the hidden folder and notes.txt are left out by default.
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "Beta", "new.torrent", "Mid.torrent", "old.torrent"}));
    EXPECT_EQ(add->rows_listed()[1].size, 1);  // Beta holds "inner"
    // The listing starts on screen row 3, so Beta is row 4, where its one entry shows as "1
    // items".
    EXPECT_NE(screen_row(3).find("alpha"), std::string::npos);
    EXPECT_NE(screen_row(4).find("1 items"), std::string::npos);

    set_option("show_misc_files", true);
    set_option("show_hidden_folders", true);
    open();
    // With both options set, notes.txt appears first among the files because it is the newest.
    EXPECT_EQ(names(), (std::vector<std::string>{".hidden", "alpha", "Beta", "notes.txt", "new.torrent", "Mid.torrent",
                                                 "old.torrent"}));
}

TEST_F(AddTorrentsTest, ShownAgainTheFolderIsListedAgainWithItsMarks)
{
    open();
    select("old.torrent");
    press({'m'});
    add->pause();
    // While the screen is paused a new file is written now; resuming lists the folder again,
    // putting the newest file right after the two folders while the mark made before is kept by
    // name.
    write("later.torrent", "x", 0);
    add->resume();
    settle();
    EXPECT_EQ(names().at(2), "later.torrent");
    EXPECT_EQ(add->marked(), (std::vector<std::string>{"old.torrent"}));
}

TEST_F(AddTorrentsTest, AFolderOfOtherFilesShowsOnlyItsSubFolders)
{
    fs::create_directories(tree / "docs" / "sub");
    write("docs/a.txt", "a", 0);
    // A folder with no torrent file lists only its sub folder, since other files stay hidden.
    open((tree / "docs").string());
    EXPECT_EQ(names(), (std::vector<std::string>{"sub"}));
}

TEST_F(AddTorrentsTest, EnteringAndLeavingFoldersKeepsTheWalkedPathAndHighlightsTheFolderLeft)
{
    open();
    select("Beta");
    // Right and Enter both enter the highlighted folder.
    press({KEY_RIGHT});
    EXPECT_EQ(add->current_path(), (tree / "Beta").string());
    EXPECT_EQ(names(), (std::vector<std::string>{"inner"}));
    press({'\n'});
    EXPECT_EQ(add->current_path(), (tree / "Beta" / "inner").string());

    // Going up highlights the folder just left, and the location row still shows the whole walked
    // path down to inner.
    press({KEY_LEFT});
    EXPECT_EQ(add->current_path(), (tree / "Beta").string());
    EXPECT_EQ(add->rows_listed().at(static_cast<std::size_t>(add->cursel())).name, "inner");
    // The whole walked path as written, the folder left included.
    EXPECT_EQ(screen_row(1), "Location: " + (tree / "Beta" / "inner").string());
    // The remembered child is re-entered by name, the deeper path kept.
    press({KEY_LEFT});
    EXPECT_EQ(add->rows_listed().at(static_cast<std::size_t>(add->cursel())).name, "Beta");
    EXPECT_EQ(add->path_stack().back(), "inner");
    // Entering Beta again keeps "inner" remembered as the next step of the path.
    press({KEY_RIGHT});
    EXPECT_EQ(add->path_stack().back(), "inner");

    // Right on a file does nothing; Left at the root stops there.
    open("/");
    // Left at the root stays at "/" with the path stack at one entry.
    press({KEY_LEFT});
    EXPECT_EQ(add->current_path(), "/");
    EXPECT_EQ(add->path_stack_pos(), 1);
    EXPECT_EQ(screen_row(1), "Location: /");
    // A folder named like the root reads as itself.
    std::filesystem::create_directory(tree / "root");
    open((tree / "root").string());
    EXPECT_EQ(screen_row(1), "Location: " + (tree / "root").string());
}

TEST_F(AddTorrentsTest, LinksThatLoopAreShownAsUnlistableAndLinksUpKeepTheWalkedPath)
{
    // "loop" points at itself, so it cannot be listed; it still shows as a folder, with a size of
    // -1 instead of an item count.
    fs::create_directory_symlink(tree / "loop", tree / "loop");
    fs::create_directory_symlink(tree.path(), tree / "back");
    open();
    const auto rows = add->rows_listed();
    const auto loop = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == "loop"; });
    ASSERT_NE(loop, rows.end());
    EXPECT_TRUE(loop->is_dir);
    EXPECT_EQ(loop->size, -1);

    select("loop");
    // Entering the loop shows an error popup and leaves the current folder unchanged.
    press({'\n'});
    EXPECT_EQ(add->current_path(), tree.path().string());
    ASSERT_NE(add->popup(), nullptr);
    EXPECT_EQ(add->popup()->title(), "Error");
    press({KEY_ESC});
    EXPECT_EQ(add->popup(), nullptr);

    // Through a link to the folder itself and back up: still the walked path.
    select("back");
    // The link is followed by name, so the path reads tree/back, and going up returns to the tree
    // rather than to the link's target.
    press({KEY_RIGHT});
    EXPECT_EQ(add->current_path(), (tree / "back").string());
    press({KEY_LEFT});
    EXPECT_EQ(add->current_path(), tree.path().string());
}

TEST_F(AddTorrentsTest, SortKeysToggleTheOrderAndAreSaved)
{
    open();
    struct Step {
        int key;
        std::vector<std::string> files;
        std::string column;
        bool reverse;
    };
    // '<' sorts by name and pressing it again reverses; '>' sorts by date, first newest first,
    // marked as reversed, then oldest first. Folders stay first in every order, and the column and
    // direction are saved to the configuration.
    const Step steps[] = {
        {'<', {"Mid.torrent", "new.torrent", "old.torrent"}, "name", false},
        {'<', {"old.torrent", "new.torrent", "Mid.torrent"}, "name", true},
        {'>', {"new.torrent", "Mid.torrent", "old.torrent"}, "date", true},
        {'>', {"old.torrent", "Mid.torrent", "new.torrent"}, "date", false},
    };
    for (const Step& step : steps) {
        press({step.key});
        const auto listed = names();
        EXPECT_EQ(std::vector<std::string>(listed.begin() + 2, listed.end()), step.files) << char(step.key);
        EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 2),
                  (std::vector<std::string>{"alpha", "Beta"}));
        EXPECT_EQ(conf->get_item("addtorrents").as_map().find_string("sort_column")->as_string(), step.column);
        EXPECT_EQ(conf->get_item("addtorrents").as_map().find_string("reverse_sort")->as_bool(), step.reverse);
        // The header shows "^" for a reversed order and "v" otherwise.
        EXPECT_NE(screen_row(2).find(step.reverse ? "^" : "v"), std::string::npos) << screen_row(2);
    }
}

TEST_F(AddTorrentsTest, MarksToggleSpanRangesAndClear)
{
    for (int i = 0; i < 3; ++i) write("more" + std::to_string(i) + ".torrent", "x", 10 + i);
    open();
    press({'<'});  // alpha Beta Mid more0 more1 more2 new old
    select("alpha");
    // Marking a folder does nothing and leaves no last mark, shown as -1.
    press({'m'});
    EXPECT_TRUE(add->marked().empty());
    EXPECT_EQ(add->last_mark(), -1);

    select("more0.torrent");
    press({'m'});
    EXPECT_EQ(add->marked(), (std::vector<std::string>{"more0.torrent"}));
    press({'m'});
    EXPECT_TRUE(add->marked().empty());

    // Down from the last mark: the range includes the highlighted row.
    press({'m', KEY_DOWN, KEY_DOWN, 'M'});
    EXPECT_EQ(add->marked(), (std::vector<std::string>{"more0.torrent", "more1.torrent", "more2.torrent"}));
    press({'c'});
    EXPECT_TRUE(add->marked().empty());

    // Up from the last mark: from the highlight to the row before the mark,
    // folders skipped.
    select("new.torrent");
    // In the name order new is row 6 and Beta row 1; the range from Beta up to row 5 skips the two
    // folders and adds Mid through more2 after the earlier mark of new.
    press({'m'});
    select("Beta");
    press({'M'});
    EXPECT_EQ(add->marked(), (std::vector<std::string>{"new.torrent", "Mid.torrent", "more0.torrent", "more1.torrent",
                                                       "more2.torrent"}));
}

TEST_F(AddTorrentsTest, HighlightMovesByRowsPagesAndEndsAndKeepsTheViewAroundIt)
{
    for (int i = 0; i < 40; ++i) write(fmt::format("f{:02}.torrent", i), "x", 0);
    open();
    // 40 new files plus the three torrents and two folders give 45 rows, more than fit on the
    // screen.
    const int last = static_cast<int>(add->rows_listed().size()) - 1;
    const int space = add->listing_space();
    press({KEY_END});
    EXPECT_EQ(add->cursel(), last);
    // At the end the view is placed so the last row is at the bottom: offset = last - space + 1.
    EXPECT_EQ(add->view_offset(), last - space + 1);
    press({KEY_HOME});
    EXPECT_EQ(add->cursel(), 0);
    EXPECT_EQ(add->view_offset(), 0);
    press({KEY_NPAGE});
    // A page moves the highlight by half of ROWS.
    EXPECT_EQ(add->cursel(), ROWS / 2);
    press({KEY_NPAGE});
    EXPECT_EQ(add->cursel(), ROWS);
    EXPECT_EQ(add->view_offset(), ROWS - space + 1);
    press({KEY_PPAGE, KEY_UP, 'k'});
    // Page Up returns to ROWS/2, then Up and 'k' each move one row up, leaving ROWS/2 - 2 while
    // the view has not moved yet.
    EXPECT_EQ(add->cursel(), ROWS / 2 - 2);
    EXPECT_EQ(add->view_offset(), ROWS - space + 1);
    // Up to the first row shown: one row of context stays above it.
    const int first_shown = add->view_offset();
    while (add->cursel() > first_shown) press({'k'});
    // Reaching the first row shown scrolls the view up by one, so one row of context stays above
    // the highlight.
    EXPECT_EQ(add->view_offset(), first_shown - 1);
    press({'j'});
    EXPECT_EQ(add->cursel(), first_shown + 1);
    EXPECT_EQ(add->view_offset(), first_shown - 1);
}

TEST_F(AddTorrentsTest, AnEmptyFolderIgnoresTheRowKeys)
{
    fs::create_directory(tree / "empty");
    open((tree / "empty").string());
    // Keys that act on the highlighted row open no popup, mark nothing and leave the folder
    // unchanged when nothing is listed.
    press({KEY_RIGHT, '\n', 'm', 'M', KEY_DOWN, KEY_END});
    EXPECT_EQ(add->popup(), nullptr);
    EXPECT_TRUE(add->marked().empty());
    EXPECT_EQ(add->current_path(), (tree / "empty").string());
}

TEST_F(AddTorrentsTest, TheAddPopupListsSixNamesAndCountsTheRest)
{
    // The x files are older than all the others, so in name order they follow alpha, Beta, Mid,
    // new and old.
    for (int i = 0; i < 6; ++i) write(fmt::format("x{}.torrent", i), "x", 20);
    for (const auto& [to_mark, more] : {std::pair{5, ""}, std::pair{6, "And 1 more"}}) {
        set_option("sort_column", "name");
        set_option("reverse_sort", false);
        open();  // alpha Beta Mid new old x0..x5
        select("x0.torrent");
        // Five or six x files are marked; Enter on Mid adds it too, giving six names, which all
        // fit, or seven, where six are listed and the rest counted.
        for (int i = 0; i < to_mark; ++i) press({'m', KEY_DOWN});
        select("Mid.torrent");
        press({'\n'});
        ASSERT_NE(add->popup(), nullptr);
        EXPECT_EQ(add->popup()->title(), "Add Torrents (Esc to cancel)");
        const std::string text = add_popup_text();
        int listed = 0;
        for (std::size_t at = text.find(" * "); at != std::string::npos; at = text.find(" * ", at + 1)) ++listed;
        EXPECT_EQ(listed, 6) << text;
        EXPECT_EQ(text.find("And "), *more ? text.find(more) : std::string::npos) << text;
        EXPECT_NE(text.find("Download Folder:"), std::string::npos);
        EXPECT_NE(text.find("/downloads"), std::string::npos);
        press({KEY_ESC});
    }
}

TEST_F(AddTorrentsTest, TypingIntoTheFolderEditorKeepsThePopupAndEscAddsNothing)
{
    open();
    select("new.torrent");
    press({'\n'});
    ASSERT_NE(add->popup(), nullptr);
    auto* editor = dynamic_cast<TextInput*>(add->popup()->get_input("location"));
    ASSERT_NE(editor, nullptr);
    // The letters go into the folder editor, appended to the daemon's "/downloads", even those the
    // listing would treat as keys, and the popup stays open.
    type_text("Qhqm");
    EXPECT_EQ(editor->text(), "/downloadsQhqm");
    EXPECT_NE(add->popup(), nullptr);

    press({KEY_ESC});
    EXPECT_EQ(add->popup(), nullptr);
    EXPECT_TRUE(add_calls().empty());
    // Esc sends nothing and keeps the marks, including the one made by opening the popup on the
    // highlighted file.
    EXPECT_EQ(add->marked(), (std::vector<std::string>{"new.torrent"}));
}

TEST_F(AddTorrentsTest, EnterSendsEveryMarkedFileAndReportsWhenAllAnswered)
{
    // A file name carrying markup, which the report must show as text.
    write("{!red!}odd.torrent", torrent_bytes("Odd"), 5);
    daemon_config["add_paused"] = false;
    core_config.start_config();
    settle();
    open();
    press({'<'});
    select("new.torrent");
    press({'m'});
    select("old.torrent");
    press({'m'});
    select("{!red!}odd.torrent");
    press({'m'});
    select("Mid.torrent");
    press({'\n'});
    ASSERT_NE(add->popup(), nullptr);
    add->popup()->get_input("location")->set_value("/elsewhere");
    press({'\n'});

    EXPECT_EQ(add->popup(), nullptr);
    // The folder the files came from is saved as the next starting folder.
    EXPECT_EQ(conf->get_item("addtorrents").as_map().find_string("last_path")->as_string(), tree.path().string());
    const auto calls = add_calls();
    // Each marked file is sent in the order marked, then the highlighted Mid last; the options
    // take the popup's folder and the daemon's add_paused.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args, (List{"new.torrent", base64_encode(torrent_bytes("New Show")),
                                   Map{{"download_location", "/elsewhere"}, {"add_paused", false}}}));
    EXPECT_EQ(calls[3].args[0], Value("Mid.torrent"));

    answer(0, Value(std::string(40, 'a')));
    // An empty answer counts as already in session, reported with the torrent's name taken from
    // the file (Old Show).
    answer(1, Value());
    // The failure's text carries an id, yet the report shows the torrent's name (Odd) in its
    // place.
    fail(2, Failure(AddTorrentError("Torrent already in session (" + std::string(40, 'b') + ").")));
    // No report is shown while any of the four adds is still unanswered.
    EXPECT_EQ(list->popup(), nullptr);  // one answer outstanding
    fail(3, Failure(AddTorrentError("Unable to decode")));

    ASSERT_EQ(popup_title(), "Torrent Add Report");
    const std::string message = popup_message();
    EXPECT_NE(message.find("Failed to add the following 3 torrent(s)"), std::string::npos) << message;
    EXPECT_NE(message.find("old.torrent: Torrent already in session (Old Show)."), std::string::npos) << message;
    EXPECT_NE(message.find("{!red!}odd.torrent: Torrent already in session (Odd)."), std::string::npos) << message;
    EXPECT_NE(message.find("Mid.torrent: Unable to decode"), std::string::npos) << message;
    EXPECT_NE(message.find("Successfully added 1 torrent(s)"), std::string::npos) << message;
}

TEST_F(AddTorrentsTest, AnEmptyDownloadFolderIsLeftToTheDaemonAndAFileGoneIsAFailure)
{
    open();
    select("new.torrent");
    press({'m'});
    select("old.torrent");
    press({'\n'});
    // An empty folder leaves download_location out of the options, so the daemon's own default
    // applies.
    add->popup()->get_input("location")->set_value("");
    // The marked file is deleted before the adds go out, so only old.torrent is sent and
    // new.torrent shows as a failure line in the report.
    fs::remove(tree / "new.torrent");
    press({'\n'});
    const auto calls = add_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[2], Value(Map{{"add_paused", true}}));
    answer(0, Value(std::string(40, 'c')));
    ASSERT_EQ(popup_title(), "Torrent Add Report");
    EXPECT_NE(popup_message().find("new.torrent: "), std::string::npos) << popup_message();
    EXPECT_NE(popup_message().find("Successfully added 1 torrent(s)"), std::string::npos) << popup_message();
}

TEST_F(AddTorrentsTest, HelpAndAnUnlistableRememberedFolder)
{
    test::ScopedEnv home("HOME", tree.path().string());
    // "~" in the remembered folder is expanded with HOME, so the screen opens in the tree's Beta
    // folder.
    open("~/Beta");
    EXPECT_EQ(add->current_path(), (tree / "Beta").string());
    press({'h'});
    ASSERT_NE(add->popup(), nullptr);
    EXPECT_EQ(add->popup()->title(), "Help");
    press({KEY_ESC});
    EXPECT_EQ(add->popup(), nullptr);

    // A remembered folder that cannot be listed shows an empty listing with an error message in
    // place of rows, and Left still goes up to its parent.
    open((tree / "missing").string());
    EXPECT_TRUE(add->rows_listed().empty());
    EXPECT_FALSE(add->listing_error().empty());
    EXPECT_NE(screen_row(3).find("Cannot list this folder"), std::string::npos);
    press({KEY_LEFT});
    EXPECT_EQ(add->current_path(), tree.path().string());
    EXPECT_FALSE(names().empty());
}

}  // namespace
}  // namespace ostrel::console
