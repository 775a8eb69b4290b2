/*
 * Tests the files tab against the scripted daemon. It checks how the tab turns a torrent's flat
 * file list into a folder tree with summed sizes and size-weighted progress, and how selected rows
 * turn into priority, rename and move calls. FilesTabTest gives two torrents files, progress,
 * priorities and seed state, then builds the tab with hooks that record opens instead of
 * performing them. Tests select torrents, call update() after aging the status cache, and emit
 * rename and remove events. They read back the daemon calls, the tree rendered as text, and single
 * cells found by path. Real GDK button and key events exercise the menu and keys, and a pickled
 * state file exercises the saved column layout.
 */
#include "ostrel/ui/gtk3/files_tab.hpp"

#include <gtest/gtest.h>
#include <gtkmm/entry.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

// One entry of the "files" status list, with its path and size in bytes.
Map file(const std::string& path, int size)
{
    return Map{{"path", path}, {"size", size}};
}

// The torrent list with the files tab on a real main window. The tab is
// built before the window's first show, as in the program, since its menu
// handlers must be registered by then. ID_UBUNTU holds root/a/x, root/b/y
// and root/a/w (indexes 0, 1, 2); ID_DEBIAN is a single file.
class FilesTabTest : public TorrentViewFixture {
protected:
    FilesTabTest()
    {
        torrents[ID_UBUNTU].set("files", List{file("root/a/x", 100), file("root/b/y", 300), file("root/a/w", 50)});
        torrents[ID_UBUNTU].set("file_progress", List{0.5, 0.999, 0.0});
        // Priorities by file index: x is 1, y is 0 and w is 4. The priority tests send lists in
        // this same index order.
        torrents[ID_UBUNTU].set("file_priorities", List{1, 0, 4});
        torrents[ID_UBUNTU].set("is_seed", false);
        torrents[ID_UBUNTU].set("download_location", "/downloads");
        torrents[ID_DEBIAN].set("files", List{file("debian.iso", 1000)});
        torrents[ID_DEBIAN].set("file_progress", List{0.29});
        torrents[ID_DEBIAN].set("file_priorities", List{4});
        // is_seed decides whether the priority menu items are offered, as the right-click test
        // checks.
        torrents[ID_DEBIAN].set("is_seed", true);
    }

    void SetUp() override
    {
        // The state directory is created before the fixture starts, so the layout test can write
        // and read the tab's state file there.
        std::filesystem::create_directories(gtkui_state_dir());
        TorrentViewFixture::SetUp();
    }

    void before_first_show() override
    {
        FilesTabHooks hooks;
        // is_local reads the field each time it is called, so a test can change local before
        // calling start(). The open and show hooks only record "open <path>" or "show <path>".
        hooks.is_local = [this] { return local; };
        hooks.open_file = [this](const std::filesystem::path& p, std::int64_t) {
            opened.push_back("open " + p.string());
        };
        hooks.show_file = [this](const std::filesystem::path& p, std::int64_t) {
            opened.push_back("show " + p.string());
        };
        tab = std::make_unique<FilesTab>(parts, hooks);
    }

    void TearDown() override
    {
        // Pending answers and events are handled while the tab still exists, then the tab goes
        // before the main window.
        drain();
        tab.reset();
        TorrentViewFixture::TearDown();
    }

    // One refresh of the tab past the status cache's age, answer applied.
    void refresh_files()
    {
        age_cache();
        tab->update();
        drain();
    }

    void show_torrent(const std::string& id)
    {
        select({id});
        refresh_files();
    }

    // The tree as text: "name(size)[children]" when sizes are asked for,
    // else "name[children]"; rows in store order, blank-separated.
    std::string tree(bool sizes = false) const { return level_text(tab->tree().store()->children(), sizes); }

    // Walks the store depth first. Folder names end in "/", so the Ubuntu torrent gives
    // "root/(450)[a/(150)[w(50) x(100)] b/(300)[y(300)]]".
    std::string level_text(const Gtk::TreeModel::Children& level, bool sizes) const
    {
        std::string text;
        for (auto row = level.begin(); row; ++row) {
            if (!text.empty()) text += " ";
            text += Glib::ustring((*row)[tab->tree().columns().name]).raw();
            if (sizes)
                text += "(" + std::to_string(static_cast<std::uint64_t>((*row)[tab->tree().columns().size])) + ")";
            if (!row->children().empty()) text += "[" + level_text(row->children(), sizes) + "]";
        }
        return text;
    }

    Gtk::TreeModel::iterator row(const std::string& path) const
    {
        auto found = tab->tree().find_row(path);
        // A missing path throws, so a test fails at once instead of reading an empty iterator.
        if (!found) throw std::runtime_error("no row " + path);
        return found;
    }

    std::string progress_text(const std::string& path) const
    {
        return Glib::ustring((*row(path))[tab->tree().columns().progress_text]).raw();
    }

    int priority(const std::string& path) const { return (*row(path))[tab->tree().columns().priority]; }
    int index_of(const std::string& path) const { return (*row(path))[tab->tree().columns().index]; }

    // The torrent's tree as the daemon lists it, every folder open.
    void fresh_tree()
    {
        // Dropping the stored list and clearing the tab makes the next show fetch the files and
        // rebuild from the daemon's original paths. The rename-event tests need that for each
        // case.
        tab->tree().on_torrent_removed(ID_UBUNTU);
        tab->clear();
        show_torrent(ID_UBUNTU);
        tab->expand_all();
    }

    void select_rows(const std::vector<std::string>& paths)
    {
        auto selection = tab->treeview().get_selection();
        selection->unselect_all();
        for (const auto& p : paths) {
            // Rows inside closed folders cannot be selected.
            const auto path = tab->tree().store()->get_path(row(p));
            tab->treeview().expand_to_path(path);
            selection->select(path);
        }
    }

    std::vector<List> calls_args(const std::string& method) const
    {
        std::vector<List> args;
        for (const auto& call : daemon.calls_to(method)) args.push_back(call.args);
        return args;
    }

    // The key lists of the tab's status requests, in order.
    std::vector<std::vector<std::string>> requested_keys() const
    {
        std::vector<std::vector<std::string>> keys;
        for (const auto& call : daemon.calls_to("core.get_torrent_status")) {
            std::vector<std::string> k;
            for (const auto& key : call.args.at(1).as_list()) k.push_back(key.as_string());
            keys.push_back(k);
        }
        return keys;
    }

    std::size_t rename_calls() const
    {
        // Both rename methods are counted, so the "nothing sent" cases cover file and folder
        // renames.
        return daemon.calls_to("core.rename_files").size() + daemon.calls_to("core.rename_folder").size();
    }

    bool local = true;
    std::vector<std::string> opened;
    std::unique_ptr<FilesTab> tab;
};

// ----- the tree -------------------------------------------------------------

TEST_F(FilesTabTest, FoldersHoldTheirFilesWithSummedSizesAndTheTopFolderOpensOneLevel)
{
    show_torrent(ID_UBUNTU);
    EXPECT_EQ(tab->tree().torrent_id(), ID_UBUNTU);
    // Folder sizes are the sums below them: a is 100 + 50 = 150 and root is 450. Rows sort by
    // name, so w comes before x. Only the top folder starts open.
    EXPECT_EQ(tree(true), "root/(450)[a/(150)[w(50) x(100)] b/(300)[y(300)]]");
    EXPECT_TRUE(tab->treeview().row_expanded(Gtk::TreeModel::Path("0")));
    EXPECT_FALSE(tab->treeview().row_expanded(Gtk::TreeModel::Path("0:0")));
    EXPECT_EQ(index_of("root/a/x"), 0);
    EXPECT_EQ(index_of("root/a/w"), 2);
    // Folders have index -1; files keep their position in the daemon's list.
    EXPECT_EQ(index_of("root/a/"), -1);

    show_torrent(ID_DEBIAN);
    EXPECT_EQ(tree(true), "debian.iso(1000)");
    EXPECT_EQ(progress_text("debian.iso"), "29%");
}

TEST_F(FilesTabTest, TheFileListIsFetchedOnceAndShownAtOnceWhenTheTorrentComesBack)
{
    show_torrent(ID_UBUNTU);
    refresh_files();
    show_torrent(ID_DEBIAN);
    using Keys = std::vector<std::string>;
    // The first request for a torrent adds "is_seed" and "files". Later refreshes of the same
    // torrent ask only for progress and priorities.
    EXPECT_EQ(requested_keys(), (std::vector<Keys>{{"file_progress", "file_priorities", "is_seed", "files"},
                                                   {"file_progress", "file_priorities"},
                                                   {"file_progress", "file_priorities", "is_seed", "files"}}));

    // Back to the first torrent while the daemon is silent: the tree is
    // there before any answer, and its rows wait at Normal, not Skip.
    hold_status = true;
    show_torrent(ID_UBUNTU);
    // With a stored list, going back to Ubuntu asks for "is_seed" but not "files".
    EXPECT_EQ(requested_keys().back(), (Keys{"file_progress", "file_priorities", "is_seed"}));
    EXPECT_EQ(tree(), "root/[a/[w x] b/[y]]");
    // y's daemon priority is 0, but before any answer its row shows 4.
    EXPECT_EQ(priority("root/b/y"), 4);
}

TEST_F(FilesTabTest, ProgressShowsTheWholePercentRoundedDown)
{
    const std::vector<std::pair<double, std::string>> cases{{0.999, "99%"}, {0.29, "29%"}, {0.57, "57%"},
                                                            {1.0, "100%"},  {0.0, "0%"},   {0.12345, "12%"}};
    select({ID_DEBIAN});
    for (const auto& [fraction, text] : cases) {
        SCOPED_TRACE(fraction);
        torrents[ID_DEBIAN].set("file_progress", List{fraction});
        refresh_files();
        EXPECT_EQ(progress_text("debian.iso"), text);
        // The progress column holds the unrounded percentage, while the text keeps only the whole
        // part.
        EXPECT_FLOAT_EQ(static_cast<float>((*row("debian.iso"))[tab->tree().columns().progress]),
                        static_cast<float>(fraction * 100));
    }
}

TEST_F(FilesTabTest, FolderPercentagesWeighTheFilesBelowBySize)
{
    show_torrent(ID_UBUNTU);
    // x: 50 of 100 bytes, y: 299.7 of 300, w: 0 of 50.
    EXPECT_EQ(progress_text("root/a/"), "33%");
    EXPECT_EQ(progress_text("root/b/"), "99%");
    EXPECT_EQ(progress_text("root/"), "77%");
    EXPECT_NEAR(static_cast<float>((*row("root/"))[tab->tree().columns().progress]), 349.7 / 450 * 100, 1e-3);

    torrents[ID_UBUNTU].set("file_progress", List{1.0, 1.0, 1.0});
    refresh_files();
    EXPECT_EQ(progress_text("root/"), "100%");
    EXPECT_EQ(progress_text("root/a/"), "100%");
}

TEST_F(FilesTabTest, AnswersForATorrentNoLongerShownAreDropped)
{
    // Both status requests stay pending until the test answers them.
    hold_status = true;
    show_torrent(ID_UBUNTU);
    show_torrent(ID_DEBIAN);
    auto calls = daemon.calls_to("core.get_torrent_status");
    ASSERT_EQ(calls.size(), 2u);
    // The answer for Ubuntu arrives after Debian was selected and leaves the tree empty.
    calls[0].result.resolve(Value(answer_for(calls[0])));
    drain();
    EXPECT_EQ(tab->tree().torrent_id(), ID_DEBIAN);
    EXPECT_EQ(tree(), "");
    calls[1].result.resolve(Value(answer_for(calls[1])));
    drain();
    EXPECT_EQ(tree(), "debian.iso");

    // With nothing selected the tab has no torrent and an empty tree.
    select({});
    refresh_files();
    EXPECT_EQ(tab->tree().torrent_id(), std::nullopt);
    EXPECT_EQ(tree(), "");
}

// ----- priorities -----------------------------------------------------------

TEST_F(FilesTabTest, PrioritiesGoToEverySelectedFileAndTheFilesBelowSelectedFolders)
{
    struct Case {
        std::vector<std::string> selected;
        int priority;
        // The priority list is sent whole: selected files and the files under selected folders
        // take the new value, and the rest keep the daemon's values.
        List sent;  // by index: x, y, w
    };
    const std::vector<Case> cases{
        {{"root/a/"}, 7, List{7, 0, 7}},
        {{"root/b/y"}, 1, List{1, 1, 4}},
        {{"root/a/w", "root/b/y"}, 4, List{1, 4, 4}},
        {{"root/"}, 0, List{0, 0, 0}},
    };
    show_torrent(ID_UBUNTU);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        daemon.calls.clear();
        select_rows(c.selected);
        // The case table's 0 for root sets every file to 0, while 7 on a/ changes x and w but
        // leaves y.
        tab->changes().set_selected_priority(c.priority);
        drain();
        EXPECT_EQ(calls_args("core.set_torrent_options"),
                  (std::vector<List>{List{List{ID_UBUNTU}, Map{{"file_priorities", c.sent}}}}));
    }
    // The rows keep the daemon's values until it reports new ones.
    EXPECT_EQ(priority("root/a/x"), 1);
}

TEST_F(FilesTabTest, MenuHandlersAreRegisteredWithTheMainWindow)
{
    // Every handler the files tab's builder usage names must be registered on the main window.
    for (const auto handler : files_tab_builder_usage().handlers)
        EXPECT_TRUE(main_window->has_handler(handler)) << handler;
    show_torrent(ID_UBUNTU);
    select_rows({"root/b/"});
    // The High item on folder b sets y, its only file, to 7 and keeps x at 1 and w at 4.
    builder_widget<Gtk::MenuItem>(main_window->get_builder(), "menuitem_high")->activate();
    drain();
    EXPECT_EQ(calls_args("core.set_torrent_options"),
              (std::vector<List>{List{List{ID_UBUNTU}, Map{{"file_priorities", List{1, 7, 4}}}}}));

    builder_widget<Gtk::MenuItem>(main_window->get_builder(), "menuitem_expand_all")->activate();
    EXPECT_TRUE(tab->treeview().row_expanded(tab->tree().store()->get_path(row("root/a/"))));
}

// ----- renames sent ---------------------------------------------------------

TEST_F(FilesTabTest, EditingANameSendsTheNewPathAndLeavesTheTreeToTheEvent)
{
    struct Case {
        std::string row;
        std::string text;
        std::string method;
        List args;
    };
    // The edited text replaces the last part of the path: x renamed "sub/z" goes to root/a/sub/z.
    // A folder sends its old path with the slash and the new path as joined. The same name or an
    // empty text sends nothing.
    const std::vector<Case> cases{
        {"root/a/x", "z", "core.rename_files", List{ID_UBUNTU, List{List{0, "root/a/z"}}}},
        {"root/a/x", "sub/z", "core.rename_files", List{ID_UBUNTU, List{List{0, "root/a/sub/z"}}}},
        {"root/a/", "c", "core.rename_folder", List{ID_UBUNTU, "root/a/", "root/c"}},
        {"root/", "top/", "core.rename_folder", List{ID_UBUNTU, "root/", "top/"}},
        {"root/a/x", "x", "", List{}},
        {"root/a/", "a/", "", List{}},
        {"root/a/x", "", "", List{}},
    };
    show_torrent(ID_UBUNTU);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row + " -> " + c.text);
        daemon.calls.clear();
        const Glib::ustring path = tab->tree().store()->get_path(row(c.row)).to_string();
        // Editing is started before the edit is applied, in the order a cell edit produces them.
        tab->changes().on_editing_started(path);
        tab->changes().on_name_edited(path, c.text);
        drain();
        if (c.method.empty()) {
            EXPECT_EQ(rename_calls(), 0u);
        } else {
            EXPECT_EQ(calls_args(c.method), std::vector<List>{c.args});
        }
        // The tree is left as it was; it changes only when the daemon's rename event arrives.
        EXPECT_EQ(tree(), "root/[a/[w x] b/[y]]");
    }
}

TEST_F(FilesTabTest, TheRowBeingEditedKeepsItsCellsThroughRefreshes)
{
    show_torrent(ID_UBUNTU);
    const Glib::ustring x_path = tab->tree().store()->get_path(row("root/a/x")).to_string();
    tab->changes().on_editing_started(x_path);
    // While x is being edited, its cells ignore the refresh: x stays at 50% while y moves from 99%
    // to 50%.
    torrents[ID_UBUNTU].set("file_progress", List{0.75, 0.5, 0.0});
    refresh_files();
    EXPECT_EQ(progress_text("root/a/x"), "50%");
    EXPECT_EQ(progress_text("root/b/y"), "50%");

    tab->changes().on_editing_canceled();
    refresh_files();
    // After the edit is cancelled, x takes the new 75%.
    EXPECT_EQ(progress_text("root/a/x"), "75%");

    // While a folder's name is edited the folder percentages stay.
    tab->changes().on_editing_started(tab->tree().store()->get_path(row("root/a/")).to_string());
    torrents[ID_UBUNTU].set("file_progress", List{0.0, 0.0, 0.0});
    refresh_files();
    EXPECT_EQ(progress_text("root/a/x"), "0%");
    // a stays at its earlier value: x's 75 bytes plus w's 0 bytes over 150 is 50%, even though x
    // now reads 0%.
    EXPECT_EQ(progress_text("root/a/"), "50%");
}

TEST_F(FilesTabTest, DroppingRowsSendsTheirNewPaths)
{
    struct Case {
        std::vector<std::string> dragged;
        std::string onto;
        std::string method;
        List args;
    };
    // A drop onto a folder goes into it, and a drop onto a file goes into that file's folder.
    // Several files go in tree order: w (index 2), then y (index 1). Folder a dropped into b
    // becomes root/b/a/.
    const std::vector<Case> cases{
        {{"root/a/x"}, "root/b/", "core.rename_files", List{ID_UBUNTU, List{List{0, "root/b/x"}}}},
        {{"root/a/x"}, "root/b/y", "core.rename_files", List{ID_UBUNTU, List{List{0, "root/b/x"}}}},
        {{"root/a/w", "root/b/y"},
         "root/a/x",
         "core.rename_files",
         List{ID_UBUNTU, List{List{2, "root/a/w"}, List{1, "root/a/y"}}}},
        {{"root/a/"}, "root/b/", "core.rename_folder", List{ID_UBUNTU, "root/a/", "root/b/a/"}},
        {{"root/a/"}, "root/b/y", "core.rename_folder", List{ID_UBUNTU, "root/a/", "root/b/a/"}},
        // Files first: the folder rows among them stay.
        {{"root/a/x", "root/b/"}, "root/", "core.rename_files", List{ID_UBUNTU, List{List{0, "root/x"}}}},
        // A folder onto itself, into itself, or where it already is.
        {{"root/a/"}, "root/a/", "", List{}},
        {{"root/a/"}, "root/a/x", "", List{}},
        {{"root/a/"}, "root/", "", List{}},
    };
    show_torrent(ID_UBUNTU);
    tab->expand_all();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        daemon.calls.clear();
        select_rows(c.dragged);
        // drag_selection_text encodes the selected rows as drag data carries them, and on_drop
        // receives that text with the target row's path.
        tab->changes().on_drop(tab->changes().drag_selection_text(), tab->tree().store()->get_path(row(c.onto)));
        drain();
        if (c.method.empty()) {
            EXPECT_EQ(rename_calls(), 0u);
        } else {
            EXPECT_EQ(calls_args(c.method), std::vector<List>{c.args});
        }
    }
}

TEST_F(FilesTabTest, UnreadableDragDataAndDropsBesideTheRowsDoNothing)
{
    show_torrent(ID_UBUNTU);
    const auto onto = tab->tree().store()->get_path(row("root/b/"));
    // Empty, non-JSON, wrongly typed, out-of-range and malformed path strings all send nothing.
    for (const std::string data :
         {"", "not json", "{}", "[]", "[1]", "[\"0\", 2]", "[\"9:9\"]", "[\"0::1\"]", "[\"-1\"]"}) {
        SCOPED_TRACE(data);
        tab->changes().on_drop(data, onto);
    }
    select_rows({"root/a/x"});
    // A drop with no target row, beside the rows, sends nothing.
    tab->changes().on_drop(tab->changes().drag_selection_text(), std::nullopt);
    drain();
    EXPECT_EQ(rename_calls(), 0u);
    // x is the second child of a, which is the first child of root, so its path is 0:0:1.
    EXPECT_EQ(tab->changes().drag_selection_text(), "[\"0:0:1\"]");
}

// ----- rename events --------------------------------------------------------

TEST_F(FilesTabTest, AFileRenameEventMovesTheRowAndTidiesTheFolders)
{
    struct Case {
        int index;
        std::string name;
        std::string tree;
    };
    // A file that moves out of b leaves b empty, and b is removed. A file moved to new folders
    // creates them, and "other" sorts before root. A bare name puts the file at the top level.
    const std::vector<Case> cases{
        {0, "root/a/z", "root/(450)[a/(150)[w(50) z(100)] b/(300)[y(300)]]"},
        {1, "root/c/z", "root/(450)[a/(150)[w(50) x(100)] c/(300)[z(300)]]"},
        {1, "root/a/y", "root/(450)[a/(450)[w(50) x(100) y(300)]]"},
        {0, "other/deep/x", "other/(100)[deep/(100)[x(100)]] root/(350)[a/(50)[w(50)] b/(300)[y(300)]]"},
        {1, "y", "root/(150)[a/(150)[w(50) x(100)]] y(300)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_tree();
        // The moved row's progress text is read first so it can be compared after the move.
        const std::string progress = progress_text(c.index == 0 ? "root/a/x" : "root/b/y");
        daemon.emit("TorrentFileRenamedEvent", List{ID_UBUNTU, c.index, c.name});
        drain();
        EXPECT_EQ(tree(true), c.tree);
        // The stored file list for the torrent also takes the new path at that index.
        EXPECT_EQ(tab->tree().file_list(ID_UBUNTU)->at(c.index)["path"], Value(c.name));
        // The moved row keeps its cells.
        EXPECT_EQ(index_of(c.name), c.index);
        EXPECT_EQ(progress_text(c.name), progress);
    }
}

TEST_F(FilesTabTest, RenameEventsOfOtherTorrentsOnlyChangeTheirStoredList)
{
    show_torrent(ID_DEBIAN);
    show_torrent(ID_UBUNTU);
    // The Debian event changes only Debian's stored list. Fedora has none, so its event stores
    // nothing. Index 7 is past Ubuntu's three files and is ignored.
    daemon.emit("TorrentFileRenamedEvent", List{ID_DEBIAN, 0, "renamed.iso"});
    daemon.emit("TorrentFileRenamedEvent", List{ID_FEDORA, 0, "nothing"});
    daemon.emit("TorrentFileRenamedEvent", List{ID_UBUNTU, 7, "root/out-of-range"});
    EXPECT_EQ(tree(), "root/[a/[w x] b/[y]]");
    EXPECT_EQ(tab->tree().file_list(ID_DEBIAN)->at(0)["path"], Value("renamed.iso"));
    EXPECT_EQ(tab->tree().file_list(ID_FEDORA), nullptr);

    // With the status held, showing Debian again uses the stored list, which already has the new
    // name.
    hold_status = true;
    show_torrent(ID_DEBIAN);
    EXPECT_EQ(tree(), "renamed.iso");
}

TEST_F(FilesTabTest, AFolderRenameEventMovesTheFolderOrMergesItsContent)
{
    struct Case {
        std::string from;
        std::string to;
        std::string tree;
    };
    // A trailing slash on either path makes no difference. An empty target moves the content into
    // the parent, and a target that exists merges into it. A source that does not exist leaves the
    // tree alone. Renaming a into a/c nests the content.
    const std::vector<Case> cases{
        {"root/a", "root/c", "root/(450)[b/(300)[y(300)] c/(150)[w(50) x(100)]]"},
        {"root/a/", "root/b/", "root/(450)[b/(450)[w(50) x(100) y(300)]]"},
        {"root/a/", "", "root/(450)[b/(300)[y(300)] w(50) x(100)]"},
        {"root/", "", "a/(150)[w(50) x(100)] b/(300)[y(300)]"},
        {"root/a/", "other/a", "other/(150)[a/(150)[w(50) x(100)]] root/(300)[b/(300)[y(300)]]"},
        {"root/b/", "root/a/b/", "root/(450)[a/(450)[b/(300)[y(300)] w(50) x(100)]]"},
        {"root/a/b/", "root/b", "root/(450)[a/(150)[w(50) x(100)] b/(300)[y(300)]]"},
        // Onto itself, and into itself.
        {"root/a/", "root/a", "root/(450)[a/(150)[w(50) x(100)] b/(300)[y(300)]]"},
        {"root/a/", "root/a/c/", "root/(450)[a/(150)[c/(150)[w(50) x(100)]] b/(300)[y(300)]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        fresh_tree();
        daemon.emit("TorrentFolderRenamedEvent", List{ID_UBUNTU, c.from, c.to});
        drain();
        EXPECT_EQ(tree(true), c.tree);
    }
}

TEST_F(FilesTabTest, AFolderRenameEventRewritesTheStoredPaths)
{
    show_torrent(ID_UBUNTU);
    // Debian is shown, so the event rewrites Ubuntu's stored list while its tree is not displayed.
    select({ID_DEBIAN});
    tab->update();
    daemon.emit("TorrentFolderRenamedEvent", List{ID_UBUNTU, "root/a", "root/new"});
    const List* files = tab->tree().file_list(ID_UBUNTU);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->at(0)["path"], Value("root/new/x"));
    EXPECT_EQ(files->at(1)["path"], Value("root/b/y"));
    // Only paths under root/a change: x (index 0) and w (index 2), not y.
    EXPECT_EQ(files->at(2)["path"], Value("root/new/w"));

    hold_status = true;
    show_torrent(ID_UBUNTU);
    // The rebuilt tree comes from the rewritten stored list, with "new" sorted after b.
    EXPECT_EQ(tree(), "root/[b/[y] new/[w x]]");
}

TEST_F(FilesTabTest, ARemovedTorrentsListIsForgotten)
{
    show_torrent(ID_DEBIAN);
    show_torrent(ID_UBUNTU);
    // A removed torrent's stored list is dropped while the others stay.
    daemon.emit("TorrentRemovedEvent", List{ID_DEBIAN});
    EXPECT_EQ(tab->tree().file_list(ID_DEBIAN), nullptr);
    EXPECT_NE(tab->tree().file_list(ID_UBUNTU), nullptr);
}

// ----- local files, menu and keys -------------------------------------------

TEST_F(FilesTabTest, LocalFileItemsAndOpeningFollowWhereTheDaemonRuns)
{
    for (const bool is_local : {true, false}) {
        SCOPED_TRACE(is_local);
        local = is_local;
        opened.clear();
        daemon.calls.clear();
        // start() reads is_local, so the open, show and separator items are visible only when the
        // daemon is local.
        tab->start();
        for (const auto id : {"menuitem_open_file", "menuitem_show_file", "menuitem3"})
            EXPECT_EQ(builder_widget<Gtk::Widget>(main_window->get_builder(), id)->get_visible(), is_local) << id;

        show_torrent(ID_UBUNTU);
        select_rows({"root/a/x"});
        // Activating a file opens it under the download location. Showing a folder passes its path
        // without the trailing slash.
        tab->treeview().row_activated(tab->tree().store()->get_path(row("root/a/x")), *tab->treeview().get_column(0));
        drain();
        select_rows({"root/a/", "root/b/y"});
        tab->show_selected();
        drain();
        if (is_local) {
            EXPECT_EQ(opened, (std::vector<std::string>{"open /downloads/root/a/x", "show /downloads/root/a",
                                                        "show /downloads/root/b/y"}));
        } else {
            // For a remote daemon neither hook is called.
            EXPECT_TRUE(opened.empty());
        }
    }
}

TEST_F(FilesTabTest, ARightClickSelectsTheRowUnderThePointerAndOffersPrioritiesOnlyToAnIncompleteTorrent)
{
    Gtk::Window holder;
    // The tab's widget is put in a shown window so the tree view is realised and has cell areas.
    holder.add(*tab->get_child_widget());
    holder.show_all();
    auto* skip = builder_widget<Gtk::Widget>(main_window->get_builder(), "menuitem_skip");
    for (const auto& [id, file_path, seed] : std::vector<std::tuple<std::string, std::string, bool>>{
             {ID_UBUNTU, "root/a/x", false}, {ID_DEBIAN, "debian.iso", true}}) {
        SCOPED_TRACE(id);
        show_torrent(id);
        tab->expand_all();
        while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
        select_rows({});
        const auto path = tab->tree().store()->get_path(row(file_path));
        Gdk::Rectangle area;
        tab->treeview().get_cell_area(path, *tab->treeview().get_column(0), area);
        GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
        // The event is aimed at the tree's bin window. The extra reference is for gdk_event_free,
        // which releases it.
        event->button.window = GDK_WINDOW(g_object_ref(tab->treeview().get_bin_window()->gobj()));
        event->button.button = 3;
        event->button.x = area.get_x() + 1;
        // The point is one pixel into column 0, halfway down the file's row.
        event->button.y = area.get_y() + area.get_height() / 2.0;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        // A right button press on a row selects only that row and shows the menu. Skip is
        // sensitive only when the torrent is not a seed.
        EXPECT_TRUE(tab->on_button_press(event->button));
        EXPECT_EQ(tab->treeview().get_selection()->count_selected_rows(), 1);
        EXPECT_TRUE(tab->treeview().get_selection()->is_selected(path));
        EXPECT_EQ(skip->get_sensitive(), !seed);
        tab->file_menu().popdown();

        // y = 10000 lies below every row, so the press is not handled.
        event->button.y = 10000;
        EXPECT_FALSE(tab->on_button_press(event->button));
        gdk_event_free(event);
    }
    holder.remove();
}

TEST_F(FilesTabTest, KeysActOnlyWithASelection)
{
    Gtk::Window holder;
    holder.add(*tab->get_child_widget());
    holder.show_all();
    show_torrent(ID_UBUNTU);
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);

    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(tab->treeview().get_bin_window()->gobj()));
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    select_rows({});
    // With nothing selected, neither the Menu key nor F2 is handled.
    for (const guint key : {GDK_KEY_Menu, GDK_KEY_F2}) {
        event->key.keyval = key;
        EXPECT_FALSE(tab->on_key_press(event->key));
    }

    const auto path = tab->tree().store()->get_path(row("root/b/"));
    // Setting the cursor on folder b also selects it.
    tab->treeview().set_cursor(path);
    event->key.keyval = GDK_KEY_a;
    // A key other than F2 or Menu is not handled.
    EXPECT_FALSE(tab->on_key_press(event->key));
    event->key.keyval = GDK_KEY_F2;
    // F2 starts editing the name, which puts an entry among the tree view's children.
    EXPECT_TRUE(tab->on_key_press(event->key));
    const auto editing = tab->treeview().get_children();
    EXPECT_TRUE(std::any_of(editing.begin(), editing.end(),
                            [](Gtk::Widget* w) { return dynamic_cast<Gtk::Entry*>(w) != nullptr; }));
    // The edit started on the folder: a refresh leaves the folder percentages.
    torrents[ID_UBUNTU].set("file_progress", List{0.0, 0.0, 0.0});
    refresh_files();
    // The edit is on b, so its 99% stays although y now reads 0%.
    EXPECT_EQ(progress_text("root/b/"), "99%");

    event->key.keyval = GDK_KEY_Menu;
    EXPECT_TRUE(tab->on_key_press(event->key));
    tab->file_menu().popdown();
    gdk_event_free(event);
    holder.remove();
}

// ----- saved layout ---------------------------------------------------------

TEST_F(FilesTabTest, TheSavedLayoutRestoresSortWidthsAndPlaces)
{
    const auto titles = [this] {
        std::vector<std::string> t;
        for (auto* column : tab->treeview().get_columns()) t.push_back(column->get_title());
        return t;
    };
    auto* progress = tab->treeview().get_column(2);
    auto* size = tab->treeview().get_column(1);
    ASSERT_EQ(progress->get_title(), "Progress");

    // No saved file: sorted by name, columns as built.
    tab->load_state();
    int sort_column = -1;
    Gtk::SortType order = Gtk::SORT_DESCENDING;
    // get_sort_column_id returns true when the store has a sort column. With no state file, the
    // store sorts by column 0, ascending.
    ASSERT_TRUE(tab->tree().store()->get_sort_column_id(sort_column, order));
    EXPECT_EQ(sort_column, 0);
    EXPECT_EQ(order, Gtk::SORT_ASCENDING);

    // The saved map gives each column title a position and a width, plus the store's sort column
    // and order.
    save_pickled_state_file(FilesTab::STATE_FILE,
                            Map{{"columns", Map{{"Filename", Map{{"position", 1}, {"width", 250}}},
                                                {"Size", Map{{"position", 3}, {"width", 80}}},
                                                {"Progress", Map{{"position", 0}, {"width", 0}}},
                                                {"Priority", Map{{"position", 2}, {"width", 120}}}}},
                                {"sort_id", 3},
                                {"sort_order", 1}});
    tab->load_state();
    ASSERT_TRUE(tab->tree().store()->get_sort_column_id(sort_column, order));
    // Sort id 3 is the Progress column's sort column, since that column shows the sort indicator.
    // Order 1 comes back as descending.
    EXPECT_EQ(sort_column, 3);
    EXPECT_EQ(order, Gtk::SORT_DESCENDING);
    EXPECT_TRUE(progress->get_sort_indicator());
    EXPECT_EQ(progress->get_sort_order(), Gtk::SORT_DESCENDING);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Progress", "Filename", "Priority", "Size"}));
    // A saved width of 0 comes back as a fixed width of 10, while Size keeps its 80.
    EXPECT_EQ(progress->get_fixed_width(), 10);
    EXPECT_EQ(size->get_fixed_width(), 80);

    // Saved again: the places and the sort come back as written.
    tab->save_state();
    const auto saved = load_pickled_state_file(FilesTab::STATE_FILE);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->as_map().at("sort_id"), Value(3));
    EXPECT_EQ(saved->as_map().at("sort_order"), Value(1));
    EXPECT_EQ(saved->as_map().at("columns").as_map().at("Size").as_map().at("position"), Value(3));
    EXPECT_EQ(saved->as_map().at("columns").as_map().at("Filename").as_map().at("position"), Value(1));
}

}  // namespace
}  // namespace ostrel::gtkui
