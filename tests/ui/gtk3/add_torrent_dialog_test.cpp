// The add-torrent dialog on a real main window over the scripted daemon:
// the pending list and its duplicates, the file tree with its toggles and
// renames, options per torrent, apply-to-all and revert, magnets and their
// metadata, the URL and info-hash prompts, URL downloads from a loopback
// server, and what Add sends. Also the tree's path arithmetic and the
// metadata decoder on their own.
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/text/base64.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog_files.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/services/torrent_info.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/ui/gtk3/menu_fixture.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;

// ---- Torrent files made here ----

std::string bencode(const Value& value)
{
    // Bencodes a Value: integers as i<n>e, strings as length:bytes, lists between l and e, maps
    // between d and e; any other kind throws invalid_argument.
    switch (value.kind()) {
        case Value::Kind::integer:
            return "i" + std::to_string(value.as_int()) + "e";
        case Value::Kind::string:
            return std::to_string(value.as_string().size()) + ":" + value.as_string();
        case Value::Kind::list: {
            std::string out = "l";
            for (const auto& item : value.as_list()) out += bencode(item);
            return out + "e";
        }
        case Value::Kind::map: {
            // Bencoded dictionaries need their keys in sorted order, so they pass through a
            // std::map first; each key must be a string, since as_string is read from it.
            std::map<std::string, const Value*> sorted;
            for (const auto& [key, item] : value.as_map()) sorted[key.as_string()] = &item;
            std::string out = "d";
            // Keys are encoded as strings, so a key "name" becomes 4:name before its value.
            for (const auto& [key, item] : sorted) out += bencode(Value(key)) + bencode(*item);
            return out + "e";
        }
        default:
            throw std::invalid_argument("cannot bencode " + value.repr());
    }
}

// (path below the torrent's folder, size).
using TorrentFiles = std::vector<std::pair<std::vector<std::string>, std::int64_t>>;

// The info dictionary of a multi-file torrent, or of a single file when
// `files` is empty.
Map info_dict(const std::string& name, const TorrentFiles& files, std::int64_t single_size = 1000)
{
    // Each piece hash is 20 bytes long, so pieces holds 20 bytes for every started 16384-byte
    // piece.
    constexpr std::int64_t PIECE = 16384;
    // total starts as the single file's size and is summed anew only for a multi-file dictionary.
    std::int64_t total = single_size;
    Map info{{"name", name}, {"piece length", PIECE}};
    if (files.empty()) {
        info.set("length", single_size);
    } else {
        total = 0;
        List list;
        for (const auto& [path, size] : files) {
            List parts;
            for (const auto& part : path) parts.emplace_back(part);
            list.emplace_back(Map{{"length", size}, {"path", std::move(parts)}});
            total += size;
        }
        info.set("files", std::move(list));
    }
    // The 'p' bytes only give the field its length: ROOT_FILES total 650, and (650 + 16383) /
    // 16384 = 1 piece, so 20 bytes.
    info.set("pieces", std::string(static_cast<std::size_t>(20 * ((total + PIECE - 1) / PIECE)), 'p'));
    return info;
}

std::string torrent_bytes(const Map& info)
{
    // Wraps the info dictionary with an announce URL into a whole torrent file; bencode puts
    // announce before info by key order.
    return bencode(Value(Map{{"announce", "udp://tracker:1"}, {"info", info}}));
}

// Four files under one folder, 650 bytes in all, with docs holding 200 + 300 = 500; their order
// gives the file indexes 0 to 3.
const TorrentFiles ROOT_FILES = {
    {{"a.txt"}, 100},
    {{"docs", "b.txt"}, 200},
    {{"docs", "c.txt"}, 300},
    {{"x"}, 50},
};

// ---- The tree's path arithmetic and the decoder ----

List file_list(const std::vector<std::string>& paths)
{
    List files;
    // Each entry has a path, a size of 1 and download set, enough for rename_paths here.
    for (const auto& path : paths) files.emplace_back(Map{{"path", path}, {"size", 1}, {"download", true}});
    return files;
}

TEST(AddTorrentFileTree, RenameTextsBecomeRelativePaths)
{
    // Texts are trimmed at both ends, backslashes become slashes and outer slashes are removed;
    // spaces inside, next to a slash, stay as the last case shows.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"new", "new"},
        {"  spaced name  ", "spaced name"},
        {"/a/b/", "a/b"},
        {"a\\b\\c", "a/b/c"},
        {"\\\\lead", "lead"},
        {"///", ""},
        {" / padded / ", "/ padded /"},
    };
    for (const auto& [text, cleaned] : cases) EXPECT_EQ(clean_rename_text(text), cleaned) << text;
}

TEST(AddTorrentFileTree, RenamesMoveTheFilesTheyCoverOrNothing)
{
    const List files = file_list({"root/a.txt", "root/docs/b.txt", "root/docs/c.txt", "root/x"});
    struct Case {
        std::string old_path;
        std::string text;
        std::optional<RenamedPaths> expected;
    };
    // Each RenamedPaths maps a file index to its new full path; the text replaces only the last
    // part of the old path, and a folder path ending in '/' moves every file below it.
    const std::vector<Case> cases{
        {"root/x", "y", RenamedPaths{{3, "root/y"}}},
        {"root/x", "sub/y", RenamedPaths{{3, "root/sub/y"}}},
        {"root/docs/", "papers", RenamedPaths{{1, "root/papers/b.txt"}, {2, "root/papers/c.txt"}}},
        {"root/docs/", "old/docs", RenamedPaths{{1, "root/old/docs/b.txt"}, {2, "root/old/docs/c.txt"}}},
        {"root/", "top", RenamedPaths{{0, "top/a.txt"}, {1, "top/docs/b.txt"}, {2, "top/docs/c.txt"}, {3, "top/x"}}},
        // Unchanged, empty, or a path that would climb or name nothing.
        {"root/x", "x", std::nullopt},
        {"root/docs/", "docs", std::nullopt},
        {"root/x", "", std::nullopt},
        {"root/x", "../../etc/passwd", std::nullopt},
        {"root/x", "a/./b", std::nullopt},
        {"root/x", "a//b", std::nullopt},
        {"root/docs/", "..", std::nullopt},
        // Onto another file, onto a folder, or a folder onto a file.
        {"root/x", "a.txt", std::nullopt},
        {"root/x", "docs", std::nullopt},
        {"root/x", "docs/b.txt", std::nullopt},
        {"root/a.txt", "x/inner", std::nullopt},
        {"root/docs/", "x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rename_paths(files, c.old_path, c.text), c.expected) << c.old_path << " -> " << c.text;
}

// ---- The dialog ----

class AddTorrentDialogTest : public MenuFixture {
protected:
    void SetUp() override
    {
        // Daemon defaults the dialog reads for new torrents; tests change single keys later to see
        // them read again on the next show.
        config_values = Map{{"download_location", "/downloads"},
                            {"download_location_paths_list", List{}},
                            {"move_completed", false},
                            {"move_completed_path", "/done"},
                            {"move_completed_paths_list", List{}},
                            {"max_download_speed_per_torrent", -1},
                            {"max_upload_speed_per_torrent", 50.5},
                            {"max_connections_per_torrent", 80},
                            {"max_upload_slots_per_torrent", 4},
                            {"add_paused", true},
                            {"pre_allocate_storage", false},
                            {"prioritize_first_last_pieces", false},
                            {"sequential_download", true},
                            {"super_seeding", false}};
        MenuFixture::SetUp();
        // Installed after the base setup: prefetches stay pending until a test calls
        // answer_prefetch, adds answer with an empty list, and every other call goes to the
        // fixture's usual answers.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            // Left for the test to answer.
            if (call.method == "core.prefetch_magnet_metadata") return std::nullopt;
            // An empty list means no add failed; DaemonAddErrorsAreLogged puts one error text in
            // it instead.
            if (call.method == "core.add_torrent_files") return Value(List{});
            return respond(call);
        };
        // Built from the fixture's parts and core config, then drained so start-up work settles
        // before each test.
        dialog = std::make_unique<AddTorrentDialog>(parts, *core_config);
        drain();
    }

    void TearDown() override
    {
        // Every other shown dialog gets a close response, so duplicate, error and prompt boxes do
        // not outlive the test; the add dialog's own window is only looked up once built.
        Gtk::Dialog* own = dialog->built() ? &dialog->dialog() : nullptr;
        for (auto* window : Gtk::Window::list_toplevels())
            if (auto* shown = dynamic_cast<Gtk::Dialog*>(window); shown && shown != own)
                shown->response(Gtk::RESPONSE_CLOSE);
        drain();
        dialog.reset();
        PathChoosersHandler::destroy_instance();
        MenuFixture::TearDown();
    }

    // Writes bytes into the test's temporary folder in binary mode; the stream is closed at the
    // end of the statement, so the file is complete when its path is returned.
    fs::path write(const std::string& name, const std::string& bytes)
    {
        const auto path = files / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A torrent file of ROOT_FILES under `name`, and its id.
    std::pair<fs::path, std::string> root_torrent(const std::string& name = "root")
    {
        // The id is read back from the written file, so it is the info hash TorrentInfo computes
        // from these bytes.
        const auto path = write(name + ".torrent", torrent_bytes(info_dict(name, ROOT_FILES)));
        return {path, ui::TorrentInfo(path.string()).info_hash()};
    }

    std::pair<fs::path, std::string> single_torrent(const std::string& name)
    {
        const auto path = write(name + ".torrent", torrent_bytes(info_dict(name, {})));
        return {path, ui::TorrentInfo(path.string()).info_hash()};
    }

    template <typename T>
    T& widget(const std::string& id)
    {
        return *builder_widget<T>(dialog->builder(), id);
    }

    void select_torrent(int row)
    {
        // Rows of the torrent list are top-level tree paths, such as "1" for the second torrent;
        // draining lets the selection change reach the options and the file tree.
        dialog->torrents_view().get_selection()->select(Gtk::TreePath(std::to_string(row)));
        drain();
    }

    // A file row as the tests compare it; folders carry index -1 and the summed size of their
    // files.
    struct RowState {
        bool download;
        bool inconsistent;
        guint64 size;
        gint64 index;
        friend bool operator==(const RowState&, const RowState&) = default;
    };
    // Snapshot of every file row keyed by row_path, where folder paths end with '/', as in
    // "root/docs/".
    std::map<std::string, RowState> tree()
    {
        std::map<std::string, RowState> rows;
        const auto& c = add_file_columns();
        dialog->files_store()->foreach_iter([&](const Gtk::TreeModel::iterator& iter) {
            rows[row_path(iter)] = {(*iter)[c.download], (*iter)[c.inconsistent], (*iter)[c.size], (*iter)[c.index]};
            // Returning false lets foreach_iter go on over all rows.
            return false;
        });
        return rows;
    }
    Gtk::TreeModel::iterator row(const std::string& path)
    {
        Gtk::TreeModel::iterator found;
        dialog->files_store()->foreach_iter([&](const Gtk::TreeModel::iterator& iter) {
            if (row_path(iter) == path) found = iter;
            // Returning true once a row is found stops the walk at the first row with that path.
            return bool(found);
        });
        // Throws rather than returning an empty iterator, so a missing row fails the test with its
        // path.
        if (!found) throw std::runtime_error("no file row " + path);
        return found;
    }
    // The GTK path string, such as "0:1", that the cell renderer signals take.
    std::string tree_path(const std::string& path) { return dialog->files_store()->get_path(row(path)).to_string(); }

    // Clicks the check box of the row.
    void toggle(const std::string& path)
    {
        // The first cell of column 0 is the download check box; emitting its toggled signal with a
        // path string acts as a click without a shown window.
        auto* cell = dynamic_cast<Gtk::CellRendererToggle*>(dialog->files_view().get_column(0)->get_first_cell());
        ASSERT_NE(cell, nullptr);
        g_signal_emit_by_name(cell->gobj(), "toggled", tree_path(path).c_str());
        drain();
    }
    // Edits the name of the row as a user would.
    void rename(const std::string& path, const std::string& text)
    {
        // The second cell of column 1 is the text renderer; its edited signal carries the row path
        // and the new text, as a finished edit would.
        const auto cells = dialog->files_view().get_column(1)->get_cells();
        auto* cell = dynamic_cast<Gtk::CellRendererText*>(cells.at(1));
        ASSERT_NE(cell, nullptr);
        g_signal_emit_by_name(cell->gobj(), "edited", tree_path(path).c_str(), text.c_str());
        drain();
    }

    // The add call of the files batch: its one list argument.
    List added_files()
    {
        // Exactly one batch call is allowed, so none or a second Add throws here.
        const auto calls = daemon.calls_to("core.add_torrent_files");
        if (calls.size() != 1) throw std::runtime_error("expected one core.add_torrent_files call");
        return calls[0].args.at(0).as_list();
    }

    // An add entry is a list of filename, base64 data and options, so the options sit at index 2.
    static const Map& options_of(const List& entry) { return entry.at(2).as_map(); }

    void answer_prefetch(std::size_t call, const Value& answer)
    {
        // Resolves the reply the responder left open for the prefetch call with that index, in
        // call order, then drains so the dialog handles it.
        Pending<Value>(daemon.calls_to("core.prefetch_magnet_metadata").at(call).result).resolve(answer);
        drain();
    }

    std::string error_text(const std::string& title)
    {
        auto* shown = shown_dialog(title);
        // A text naming the missing title lets a find() on it fail with a readable message instead
        // of touching a null pointer.
        return shown ? texts_of(*shown) : std::string("<no dialog " + title + ">");
    }

    void close_dialog(const std::string& title)
    {
        if (auto* shown = shown_dialog(title)) shown->response(Gtk::RESPONSE_CLOSE);
        drain();
    }

    // Holds the torrent files written by the tests; log counts the messages they check, and dialog
    // is rebuilt for every test.
    test::TempDir files;
    test::LogCapture log;
    std::unique_ptr<AddTorrentDialog> dialog;
};

TEST_F(AddTorrentDialogTest, FilesAreListedOnceAndUnreadableOnesAreReported)
{
    const auto [path, id] = root_torrent();
    const auto broken = write("broken.torrent", "not bencoded");
    dialog->show();
    drain();
    ASSERT_TRUE(dialog->dialog().get_visible());
    // The same path twice plus an unreadable file: the second copy is refused as a duplicate and
    // the broken file reported, leaving one pending torrent.
    dialog->add_from_files({path.string(), broken.string(), path.string()});
    drain();

    const auto pending = dialog->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].torrent_id, id);
    EXPECT_EQ(pending[0].name, "root");
    EXPECT_EQ(pending[0].filename, path.string());
    // info holds the raw bytes of the file as read, equal to what was written.
    EXPECT_EQ(pending[0].info, torrent_bytes(info_dict("root", ROOT_FILES)));
    EXPECT_EQ(dialog->dialog().get_title(), "Add Torrents (1)");
    EXPECT_NE(error_text("Duplicate torrent(s)")
                  .find("You cannot add the same torrent twice. 1 torrents were already added."),
              std::string::npos);
    EXPECT_NE(shown_dialog("Invalid File"), nullptr);
    // Besides the Invalid File box, the unreadable file is logged once at debug level.
    EXPECT_EQ(log.count(log::DEBUG, "Unable to open torrent file:"), 1u);
}

TEST_F(AddTorrentDialogTest, NewTorrentsStartFromTheDaemonDefaults)
{
    dialog->show();
    drain();
    config_values.set("download_location", "/changed");  // read again on every show
    dialog->show();
    drain();
    // Added after the second show, so its options come from the defaults read at that show.
    dialog->add_from_files({single_torrent("one").first.string()});
    drain();

    EXPECT_EQ(dialog->download_location_chooser().get_text(), "/changed");
    EXPECT_EQ(dialog->move_completed_chooser().get_text(), "/done");
    EXPECT_EQ(widget<Gtk::SpinButton>("spin_maxup").get_value(), 50.5);
    EXPECT_EQ(widget<Gtk::SpinButton>("spin_maxconnections").get_value_as_int(), 80);
    const auto options = dialog->pending().at(0).options;
    ASSERT_TRUE(options);
    // Options use per-torrent names: max_upload_speed_per_torrent becomes max_upload_speed and so
    // on; seed_mode is added though the daemon sent none, and -1 comes back as -1.0 while
    // connections and slots stay integers.
    EXPECT_EQ(*options, (Map{{"download_location", "/changed"},
                             {"move_completed_path", "/done"},
                             {"move_completed", false},
                             {"add_paused", true},
                             {"pre_allocate_storage", false},
                             {"prioritize_first_last_pieces", false},
                             {"sequential_download", true},
                             {"seed_mode", false},
                             {"super_seeding", false},
                             {"max_download_speed", -1.0},
                             {"max_upload_speed", 50.5},
                             {"max_connections", 80},
                             {"max_upload_slots", 4}}));
    auto& move_completed = widget<Gtk::CheckButton>("chk_move_completed");
    auto& move_entry = child_of<Gtk::Entry>(dialog->move_completed_chooser());
    EXPECT_FALSE(move_completed.get_active());
    EXPECT_FALSE(move_entry.get_sensitive());
    // The path entry follows the check box straight away, with no drain before the check.
    move_completed.set_active(true);
    EXPECT_TRUE(move_entry.get_sensitive());
    // The first config call asks for exactly default_keys, in their order, as its one list
    // argument.
    EXPECT_EQ(daemon.calls_to("core.get_config_values").front().args, one_list_arg([] {
                  List keys;
                  for (const auto& key : AddTorrentDialog::default_keys()) keys.emplace_back(key);
                  return keys;
              }()));
}

TEST_F(AddTorrentDialogTest, BuiltWhenFirstNeededThenKeptBetweenOpenings)
{
    // Started with the interface, the dialog builds nothing and asks the
    // daemon nothing; neither do the calls that find nothing to do.
    dialog->start();
    dialog->hide();
    drain();
    EXPECT_TRUE(dialog->pending().empty());
    EXPECT_EQ(dialog->file_chooser(), nullptr);
    EXPECT_EQ(dialog->download_dialog(), nullptr);
    EXPECT_FALSE(dialog->built());
    EXPECT_TRUE(daemon.calls_to("core.get_config_values").empty());

    // A torrent handed over before any opening starts from the daemon's
    // defaults all the same.
    dialog->add_from_files({single_torrent("one").first.string()});
    drain();
    // Handing over a file builds the dialog without showing it.
    ASSERT_TRUE(dialog->built());
    EXPECT_EQ(dialog->download_location_chooser().get_text(), "/downloads");
    EXPECT_EQ(widget<Gtk::SpinButton>("spin_maxconnections").get_value_as_int(), 80);
    dialog->show();
    drain();
    // Kept to check that later openings show the same window.
    Gtk::Dialog* const first = &dialog->dialog();
    EXPECT_TRUE(first->get_visible());
    const auto pending = dialog->pending();
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_TRUE(pending[0].options);
    EXPECT_EQ(pending[0].options->at("download_location"), Value("/downloads"));

    // Later openings show the same dialog, with the daemon's defaults of
    // that moment.
    dialog->hide();
    config_values.set("download_location", "/later");
    dialog->show();
    drain();
    EXPECT_EQ(&dialog->dialog(), first);
    EXPECT_TRUE(first->get_visible());
    EXPECT_EQ(dialog->download_location_chooser().get_text(), "/later");
}

TEST_F(AddTorrentDialogTest, EachTorrentKeepsItsOwnOptionsAndRevertShowsTheDefaults)
{
    dialog->add_from_files({single_torrent("a").first.string(), single_torrent("b").first.string()});
    drain();
    auto& seed_mode = widget<Gtk::CheckButton>("chk_seed_mode");
    select_torrent(0);
    // Edits made while torrent 0 is selected are stored for it when the selection moves away.
    seed_mode.set_active(true);
    dialog->download_location_chooser().set_text("/elsewhere");
    select_torrent(1);
    // Torrent 1 has no options of its own yet, so the widgets show the defaults.
    EXPECT_FALSE(seed_mode.get_active());
    EXPECT_EQ(dialog->download_location_chooser().get_text(), "/downloads");
    select_torrent(0);
    EXPECT_TRUE(seed_mode.get_active());
    EXPECT_EQ(dialog->download_location_chooser().get_text(), "/elsewhere");

    // Switching the notebook's page keeps what was edited too.
    widget<Gtk::SpinButton>("spin_maxconnections").set_value(7);
    widget<Gtk::Notebook>("notebook1").set_current_page(1);
    // The spin value reaches the stored options without any change of selected torrent.
    EXPECT_EQ(dialog->pending()[0].options->at("max_connections"), Value(7));

    // Revert drops torrent 0's stored options, leaving the optional empty, and refills the widgets
    // from the defaults: /downloads and 80.
    dialog->on_button_revert_clicked();
    EXPECT_FALSE(dialog->pending()[0].options);
    EXPECT_FALSE(seed_mode.get_active());
    EXPECT_EQ(dialog->download_location_chooser().get_text(), "/downloads");
    EXPECT_EQ(widget<Gtk::SpinButton>("spin_maxconnections").get_value_as_int(), 80);
}

TEST_F(AddTorrentDialogTest, TheTreeShowsFoldersWithSummedSizes)
{
    dialog->add_from_files({root_torrent().first.string()});
    drain();
    // Folder rows sum their files: docs 200 + 300 = 500, root 100 + 500 + 50 = 650; files keep
    // their index in the torrent and folders carry -1.
    const std::map<std::string, RowState> expected{
        {"root/", {true, false, 650, -1}},          {"root/a.txt", {true, false, 100, 0}},
        {"root/docs/", {true, false, 500, -1}},     {"root/docs/b.txt", {true, false, 200, 1}},
        {"root/docs/c.txt", {true, false, 300, 2}}, {"root/x", {true, false, 50, 3}},
    };
    EXPECT_EQ(tree(), expected);
    // Only the top folder starts expanded; nested folders stay closed.
    EXPECT_TRUE(dialog->files_view().row_expanded(dialog->files_store()->get_path(row("root/"))));
    EXPECT_FALSE(dialog->files_view().row_expanded(dialog->files_store()->get_path(row("root/docs/"))));
    EXPECT_EQ(Glib::ustring((*row("root/"))[add_file_columns().icon]), "folder-symbolic");
    EXPECT_EQ(Glib::ustring((*row("root/x"))[add_file_columns().icon]), "text-x-generic-symbolic");
}

TEST_F(AddTorrentDialogTest, TogglesSpreadDownAndFoldersFollowTheirFiles)
{
    dialog->add_from_files({root_torrent().first.string(), single_torrent("other").first.string()});
    drain();
    select_torrent(0);
    // Toggling a folder unticks every file below it; the folder is then unticked and consistent,
    // while root, holding a mix, becomes inconsistent.
    toggle("root/docs/");
    auto rows = tree();
    EXPECT_FALSE(rows["root/docs/b.txt"].download);
    EXPECT_FALSE(rows["root/docs/c.txt"].download);
    EXPECT_EQ(rows["root/docs/"], (RowState{false, false, 500, -1}));
    EXPECT_TRUE(rows["root/"].inconsistent);

    // Ticking one file back makes its folder inconsistent; a tree built
    // again from the stored flags shows the same.
    toggle("root/docs/c.txt");
    // Selecting the other torrent and back rebuilds the tree from the stored flags.
    select_torrent(1);
    select_torrent(0);
    rows = tree();
    EXPECT_TRUE(rows["root/docs/"].inconsistent);
    EXPECT_TRUE(rows["root/"].inconsistent);
    EXPECT_FALSE(rows["root/docs/b.txt"].download);
    EXPECT_TRUE(rows["root/docs/c.txt"].download);

    // With several rows selected, each selected row is toggled.
    auto selection = dialog->files_view().get_selection();
    selection->unselect_all();
    selection->select(row("root/a.txt"));
    selection->select(row("root/x"));
    // The clicked row is part of the selection, so both selected rows switch off together.
    toggle("root/x");
    rows = tree();
    EXPECT_FALSE(rows["root/a.txt"].download);
    EXPECT_FALSE(rows["root/x"].download);

    dialog->on_button_add_clicked();
    drain();
    const List batch = added_files();
    ASSERT_EQ(batch.size(), 2u);
    // Priorities go in file index order: a.txt 0, b.txt 0, c.txt 4, x 0, where 4 downloads and 0
    // skips; the single-file torrent sends one 4.
    EXPECT_EQ(options_of(batch[0].as_list()).at("file_priorities"), Value(List{0, 0, 4, 0}));
    EXPECT_EQ(options_of(batch[1].as_list()).at("file_priorities"), Value(List{4}));
}

TEST_F(AddTorrentDialogTest, RenamesMoveRowsAndAreSentAsMappedFiles)
{
    dialog->add_from_files({root_torrent().first.string()});
    drain();
    // The text is cleaned first: the backslash becomes a slash and the trailing space goes, so x
    // moves into a new folder sub as y.
    rename("root/x", "sub\\y ");
    auto rows = tree();
    EXPECT_EQ(rows["root/sub/"], (RowState{true, false, 50, -1}));
    EXPECT_EQ(rows["root/sub/y"], (RowState{true, false, 50, 3}));
    EXPECT_FALSE(rows.contains("root/x"));

    // Names of siblings, climbing paths and unchanged names do nothing.
    const auto before = tree();
    // a.txt onto the sibling folder docs, b.txt onto its sibling c.txt, b.txt two levels up, and
    // docs onto its own name.
    rename("root/a.txt", "docs/");
    rename("root/docs/b.txt", "c.txt");
    rename("root/docs/b.txt", "../../b.txt");
    rename("root/docs/", "docs");
    EXPECT_EQ(tree(), before);

    toggle("root/docs/b.txt");
    // Expanded first, so the test can see the renamed folder keep its expansion.
    dialog->files_view().expand_row(dialog->files_store()->get_path(row("root/docs/")), false);
    rename("root/docs/", "old/papers");
    rows = tree();
    EXPECT_TRUE(rows.contains("root/old/papers/b.txt"));
    EXPECT_FALSE(rows["root/old/papers/b.txt"].download) << "a rename keeps the flags";
    EXPECT_TRUE(dialog->files_view().row_expanded(dialog->files_store()->get_path(row("root/old/papers/"))));

    const auto pending = dialog->pending();
    // The stored file list follows renames, so the pending entry already holds the new path.
    EXPECT_EQ(pending[0].files.at(3).as_map().at("path"), Value("root/sub/y"));
    dialog->on_button_add_clicked();
    drain();
    // mapped_files holds only renamed files, keyed by index: x renamed directly, b and c through
    // their folder; a.txt is absent.
    EXPECT_EQ(options_of(added_files().at(0).as_list()).at("mapped_files"),
              Value(Map{{3, "root/sub/y"}, {1, "root/old/papers/b.txt"}, {2, "root/old/papers/c.txt"}}));
}

TEST_F(AddTorrentDialogTest, ApplyToAllCopiesTheOptionsButNotTheRenames)
{
    dialog->add_from_files({root_torrent("first").first.string(), root_torrent("second").first.string()});
    drain();
    select_torrent(1);
    rename("second/x", "y");
    select_torrent(0);
    rename("first/a.txt", "b.txt");
    dialog->download_location_chooser().set_text("/all");
    widget<Gtk::CheckButton>("chk_super_seeding").set_active(true);
    // Apply copies the selected torrent's options to every pending torrent while each keeps its
    // own mapped_files.
    dialog->on_button_apply_clicked();

    const auto pending = dialog->pending();
    ASSERT_EQ(pending.size(), 2u);
    for (const auto& torrent : pending) {
        ASSERT_TRUE(torrent.options) << torrent.name;
        EXPECT_EQ(torrent.options->at("download_location"), Value("/all")) << torrent.name;
        EXPECT_EQ(torrent.options->at("super_seeding"), Value(true)) << torrent.name;
    }
    // first's rename of a.txt stays with first, and second's rename of x with second.
    EXPECT_EQ(pending[0].options->at("mapped_files"), Value(Map{{0, "first/b.txt"}}));
    EXPECT_EQ(pending[1].options->at("mapped_files"), Value(Map{{3, "second/y"}}));
}

TEST_F(AddTorrentDialogTest, AddSendsFilesInOneBatchAndMagnetsAsGivenThenForgetsThem)
{
    const auto [path, id] = single_torrent("one");
    // Characters a markup escape would change must reach the daemon as given.
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=<a%26b>&tr=udp://t:1";
    dialog->show();
    drain();
    dialog->add_from_files({path.string()});
    // The second magnet has no xt hash, so it is logged as invalid and not listed.
    dialog->add_from_magnets({magnet, "magnet:?dn=no-hash"});
    drain();
    EXPECT_EQ(log.count(log::ERROR, "Invalid magnet: magnet:?dn=no-hash"), 1u);
    ASSERT_EQ(dialog->pending().size(), 2u);
    // The dn value is percent-decoded for the name, so %26 becomes &.
    EXPECT_EQ(dialog->pending()[1].name, "<a&b>");

    Glib::ustring tooltip;
    const auto second = dialog->torrents_view().get_model()->children()[1];
    // Column 2 holds the tooltip, the markup-escaped magnet, while the URI sent to the daemon
    // stays raw.
    second.get_value(2, tooltip);
    EXPECT_EQ(tooltip.raw(), Glib::Markup::escape_text(magnet).raw());
    EXPECT_EQ(dialog->torrents_view().get_tooltip_column(), 2);

    dialog->on_button_add_clicked();
    drain();
    const List batch = added_files();
    ASSERT_EQ(batch.size(), 1u);
    // A batch entry carries the file's base name, its bytes in base64 and the options.
    EXPECT_EQ(batch[0].as_list().at(0), Value("one.torrent"));
    EXPECT_EQ(batch[0].as_list().at(1), Value(base64_encode(torrent_bytes(info_dict("one", {})))));
    EXPECT_EQ(options_of(batch[0].as_list()).at("download_location"), Value("/downloads"));
    const auto magnets = daemon.calls_to("core.add_torrent_magnet");
    ASSERT_EQ(magnets.size(), 1u);
    EXPECT_EQ(magnets[0].args.at(0), Value(magnet));
    // A magnet without fetched metadata goes with an empty priority list.
    EXPECT_EQ(magnets[0].args.at(1).as_map().at("file_priorities"), Value(List{}));
    EXPECT_EQ(log.count(log::INFO, "Successfully added 1 torrents."), 1u);

    // After a successful Add the dialog hides and clears its list, its title count and its file
    // tree.
    EXPECT_FALSE(dialog->dialog().get_visible());
    EXPECT_TRUE(dialog->pending().empty());
    EXPECT_EQ(dialog->dialog().get_title(), "Add Torrents (0)");
    EXPECT_TRUE(dialog->files_store()->children().empty());
}

TEST_F(AddTorrentDialogTest, DaemonAddErrorsAreLogged)
{
    daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
        // Each string in the returned list is one failed add; with two torrents sent, one failure
        // is reported as 1 out of 2.
        if (call.method == "core.add_torrent_files") return Value(List{"bad data"});
        return respond(call);
    };
    dialog->add_from_files({single_torrent("a").first.string(), single_torrent("b").first.string()});
    dialog->on_button_add_clicked();
    drain();
    EXPECT_EQ(log.count(log::INFO, "Failed to add 1 out of 2 torrents."), 1u);
    EXPECT_EQ(log.count(log::INFO, "Torrent add failed: bad data"), 1u);
}

TEST_F(AddTorrentDialogTest, CancelClosingAndRemoveForgetTorrents)
{
    dialog->add_from_files({single_torrent("a").first.string(), single_torrent("b").first.string()});
    drain();
    select_torrent(0);
    // Removing the selected first torrent leaves b and an empty file tree.
    dialog->on_button_remove_clicked();
    drain();
    ASSERT_EQ(dialog->pending().size(), 1u);
    EXPECT_EQ(dialog->pending()[0].name, "b");
    EXPECT_EQ(dialog->dialog().get_title(), "Add Torrents (1)");
    EXPECT_TRUE(dialog->files_store()->children().empty());

    // Both the Cancel button and closing the window must hide the dialog and forget its torrents,
    // and neither sends anything.
    for (const bool close_window : {false, true}) {
        dialog->add_from_files({single_torrent("c").first.string()});
        dialog->show();
        drain();
        if (close_window)
            dialog->dialog().close();
        else
            widget<Gtk::Button>("button_cancel").clicked();
        // Hiding may take loop turns, so the test runs the loop until the window is gone or the
        // time runs out.
        ASSERT_TRUE(loop.run_until([&] { return !dialog->dialog().get_visible(); }, Duration(10))) << close_window;
        EXPECT_TRUE(dialog->pending().empty()) << close_window;
        // The dialog stays transient for the main window across openings.
        EXPECT_EQ(dialog->dialog().get_transient_for(), &main_window->window()) << close_window;
    }
    EXPECT_TRUE(daemon.calls_to("core.add_torrent_files").empty());
    EXPECT_TRUE(daemon.calls_to("core.add_torrent_magnet").empty());
}

TEST_F(AddTorrentDialogTest, MagnetsWaitForTheirMetadata)
{
    const Map info = info_dict("root", ROOT_FILES);
    // The id is computed from the same info dictionary, so the later answer matches this magnet.
    const auto id = ui::TorrentInfo::from_metadata(Value(info))->info_hash();
    const std::string with_trackers = "magnet:?xt=urn:btih:" + id + "&tr=udp://t1:1&tr=udp://t2:2";
    const std::string unanswered = "magnet:?xt=urn:btih:" + std::string(40, 'b');
    dialog->add_from_magnets({with_trackers, unanswered});
    drain();
    ASSERT_EQ(daemon.calls_to("core.prefetch_magnet_metadata").size(), 2u);
    EXPECT_EQ(daemon.calls_to("core.prefetch_magnet_metadata")[0].args, List{Value(with_trackers)});
    // Until metadata arrives, a magnet without dn is named by its hash.
    EXPECT_EQ(dialog->pending()[0].name, id);

    auto& waiting = widget<Gtk::Box>("prefetch_hbox");
    auto& label = widget<Gtk::Label>("prefetch_label");
    auto& spinner = widget<Gtk::Spinner>("prefetch_spinner");
    select_torrent(0);
    EXPECT_TRUE(dialog->files_store()->children().empty());
    EXPECT_TRUE(waiting.get_visible());
    EXPECT_TRUE(spinner.get_visible());
    EXPECT_EQ(label.get_text(), "Please wait for files...");

    // The answer is the id and the base64 of the bencoded info; it fills the tree with six rows,
    // two folders and four files.
    answer_prefetch(0, List{id, base64_encode(bencode(Value(info)))});
    EXPECT_FALSE(waiting.get_visible());
    EXPECT_EQ(tree().size(), 6u);
    select_torrent(1);
    // An empty metadata string marks a failed fetch: the spinner hides and the message changes
    // while the box stays shown.
    answer_prefetch(1, List{std::string(40, 'b'), ""});
    EXPECT_TRUE(waiting.get_visible());
    EXPECT_FALSE(spinner.get_visible());
    EXPECT_EQ(label.get_text(), "Unable to download files for this magnet");
    EXPECT_EQ(log.count(log::INFO, "Unable to fetch metadata for magnet: " + unanswered), 1u);

    // The magnet with metadata goes as a torrent file, named after the
    // URI's last part, with the magnet's trackers as tiers; the other as
    // the URI.
    dialog->on_button_add_clicked();
    drain();
    const List batch = added_files();
    ASSERT_EQ(batch.size(), 1u);
    // The filename is the part after the URI's last slash, which here is the second tracker's host
    // and port.
    EXPECT_EQ(batch[0].as_list().at(0), Value("t2:2"));
    const std::string sent = base64_decode(batch[0].as_list().at(1).as_string());
    // Each tracker sits in a tier of its own: a list of lists, each holding one URL.
    EXPECT_NE(sent.find("13:announce-listll10:udp://t1:1el10:udp://t2:2ee"), std::string::npos) << sent;
    // Decoding what was sent gives the same info hash, so the info dictionary went through
    // unchanged.
    EXPECT_EQ(ui::TorrentInfo("", 1, ui::bdecode_value(sent)).info_hash(), id);
    ASSERT_EQ(daemon.calls_to("core.add_torrent_magnet").size(), 1u);
    EXPECT_EQ(daemon.calls_to("core.add_torrent_magnet")[0].args.at(0), Value(unanswered));
}

TEST_F(AddTorrentDialogTest, LateOrForeignMetadataIsNotTaken)
{
    const Map info = info_dict("root", ROOT_FILES);
    const auto id = ui::TorrentInfo::from_metadata(Value(info))->info_hash();
    const std::string magnet = "magnet:?xt=urn:btih:" + id;
    const std::string metadata = base64_encode(bencode(Value(info)));

    // Metadata of another torrent would add that one under this name.
    dialog->add_from_magnets({magnet});
    drain();
    // The answer names this magnet's id but carries another torrent's info, and the dialog keeps
    // neither info nor files from it.
    answer_prefetch(0, List{id, base64_encode(bencode(Value(info_dict("other", {}))))});
    EXPECT_FALSE(dialog->pending().at(0).info);
    EXPECT_TRUE(dialog->pending().at(0).files.empty());

    dialog->hide();
    // Answers for a torrent that was removed, or that arrive after the
    // dialog was hidden, leave nothing behind: the magnet can be added
    // again and is no duplicate.
    for (const bool hide : {false, true}) {
        // Each round adds another magnet and then this one, so this magnet's row is the last and
        // its prefetch the latest call.
        dialog->add_from_magnets({"magnet:?xt=urn:btih:" + std::string(40, 'e')});
        dialog->add_from_magnets({magnet});
        drain();
        const std::size_t request = daemon.calls_to("core.prefetch_magnet_metadata").size() - 1;
        if (hide) {
            dialog->hide();
        } else {
            // Selects this magnet's row and removes it before its answer arrives.
            select_torrent(static_cast<int>(dialog->pending().size()) - 1);
            dialog->on_button_remove_clicked();
        }
        // The late answer must not bring back the removed or hidden torrent.
        answer_prefetch(request, List{id, metadata});
        dialog->add_from_magnets({magnet});
        drain();
        // Adding the magnet again shows no duplicate box, so the stale answer left no entry
        // behind.
        EXPECT_EQ(shown_dialog("Duplicate torrent(s)"), nullptr) << hide;
        ASSERT_FALSE(dialog->pending().empty()) << hide;
        EXPECT_EQ(dialog->pending().back().torrent_id, id) << hide;
        // Hiding clears the list before the next round.
        dialog->hide();
    }
}

TEST_F(AddTorrentDialogTest, UrlPromptTakesUrlsAndMagnetsAndRefusesOtherText)
{
    auto& prompt = widget<Gtk::Dialog>("url_dialog");
    auto& entry = widget<Gtk::Entry>("entry_url");
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'c');
    dialog->on_button_url_clicked();
    drain();
    ASSERT_TRUE(prompt.get_visible());
    EXPECT_TRUE(entry.is_focus());
    // Spaces around the text are trimmed before it is checked.
    entry.set_text("  " + magnet + " ");
    prompt.response(Gtk::RESPONSE_OK);
    drain();
    EXPECT_FALSE(prompt.get_visible());
    // The entry is emptied after OK, so the next opening starts blank.
    EXPECT_EQ(entry.get_text(), "");
    ASSERT_EQ(dialog->pending().size(), 1u);
    EXPECT_EQ(dialog->pending()[0].filename, magnet);

    dialog->on_button_url_clicked();
    drain();
    entry.set_text("not a link");
    prompt.response(Gtk::RESPONSE_OK);
    drain();
    EXPECT_NE(error_text("Invalid URL").find("not a link is not a valid URL."), std::string::npos);
    close_dialog("Invalid URL");

    dialog->on_button_url_clicked();
    drain();
    entry.set_text(magnet + "x");
    // Cancel drops the text unchecked, so no error box appears and nothing is added.
    prompt.response(Gtk::RESPONSE_CANCEL);
    drain();
    EXPECT_EQ(dialog->pending().size(), 1u);
    EXPECT_EQ(shown_dialog("Invalid URL"), nullptr);
}

TEST_F(AddTorrentDialogTest, InfohashPromptMakesAMagnetWithTheTrackers)
{
    auto& prompt = widget<Gtk::Dialog>("dialog_infohash");
    const std::string hash(40, 'd');
    dialog->on_button_hash_clicked();
    drain();
    ASSERT_TRUE(prompt.get_visible());
    widget<Gtk::Entry>("entry_hash").set_text(" " + hash + "\n");
    // Tracker lines that are no URL and empty lines are dropped, keeping t1 and t2 in their order.
    widget<Gtk::TextView>("text_trackers").get_buffer()->set_text("udp://t1:1\nnot a url\n\nudp://t2:2\n");
    prompt.response(Gtk::RESPONSE_OK);
    drain();
    EXPECT_FALSE(prompt.get_visible());
    EXPECT_EQ(widget<Gtk::Entry>("entry_hash").get_text(), "");
    EXPECT_EQ(widget<Gtk::TextView>("text_trackers").get_buffer()->get_text(), "");
    const auto pending = dialog->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].name, hash);
    // The hash serves as the magnet's display name as well as its hash.
    EXPECT_EQ(pending[0].filename, create_magnet_uri(hash, hash, std::vector<std::string>{"udp://t1:1", "udp://t2:2"}));

    dialog->on_button_hash_clicked();
    drain();
    // A text too short to be a hash adds nothing.
    widget<Gtk::Entry>("entry_hash").set_text("too short");
    prompt.response(Gtk::RESPONSE_OK);
    drain();
    EXPECT_EQ(dialog->pending().size(), 1u);
}

TEST_F(AddTorrentDialogTest, UrlDownloadsAddTheFileAndReportFailures)
{
    const std::string bytes = torrent_bytes(info_dict("web", {}));
    test::LoopbackHTTPServer server;
    // Routes on the loopback server: the torrent bytes with status 200, and a 404 page.
    server.route("/web.torrent", test::http_response(200, "OK", {}, bytes));
    server.route("/gone.torrent", test::http_response(404, "Not Found", {}, "nothing"));

    dialog->add_from_url(server.url("/web.torrent"));
    // The progress box exists right after the call, before the download ends.
    Gtk::Dialog* progress = dialog->download_dialog();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->get_title(), "Downloading...");
    EXPECT_TRUE(progress->get_modal());
    EXPECT_EQ(progress->get_transient_for(), &dialog->dialog());
    // The download runs on the loop, so the test turns it until the torrent arrives.
    ASSERT_TRUE(loop.run_until([&] { return dialog->pending().size() == 1; }, Duration(10)));
    drain();
    const auto pending = dialog->pending();
    EXPECT_EQ(pending[0].name, "web");
    EXPECT_EQ(pending[0].info, bytes);
    const fs::path temporary = pending[0].filename;
    EXPECT_TRUE(temporary.filename().string().starts_with("ostrel_url.")) << temporary;
    EXPECT_EQ(temporary.extension(), ".torrent");
    EXPECT_FALSE(fs::exists(temporary)) << "the downloaded file is removed once read";
    EXPECT_FALSE(fs::exists(temporary.parent_path()));
    EXPECT_EQ(dialog->download_dialog(), nullptr);

    const std::string gone = server.url("/gone.torrent");
    dialog->add_from_url(gone);
    // A failed download opens an error box naming the URL, whose details text holds the HTTP
    // status.
    auto& failed = wait_for_dialog("Download Failed");
    EXPECT_NE(texts_of(failed).find("Failed to download: " + gone), std::string::npos);
    auto& details = child_of<Gtk::TextView>(failed);
    EXPECT_NE(details.get_buffer()->get_text().find("404"), std::string::npos);
    EXPECT_EQ(log.count(log::DEBUG, "Download failed:"), 1u);
    drain();
    // The progress box is gone after the failure too, and the list keeps only the earlier torrent.
    EXPECT_EQ(dialog->download_dialog(), nullptr);
    EXPECT_EQ(dialog->pending().size(), 1u);
}

TEST_F(AddTorrentDialogTest, DownloadProgressShowsTheShareOrTheSizeSoFar)
{
    const std::string bytes = torrent_bytes(info_dict("slow", {}));
    test::LoopbackHTTPServer server;
    for (const bool with_length : {true, false}) {
        SCOPED_TRACE(with_length);
        const std::string reply = test::http_response(200, "OK", {}, bytes, with_length);
        // The head and the first 100 bytes of the body, then a pause.
        const std::size_t held = reply.size() - bytes.size() + 100;
        const std::string target = with_length ? "/sized.torrent" : "/unsized.torrent";
        server.route(target, test::ScriptedReply(reply, held));
        dialog->add_from_url(server.url(target));
        Gtk::Dialog* progress = dialog->download_dialog();
        ASSERT_NE(progress, nullptr);
        auto& bar = child_of<Gtk::ProgressBar>(*progress);
        ASSERT_TRUE(loop.run_until([&] { return !bar.get_text().empty(); }, Duration(10)));
        if (with_length) {
            // With a length the bar shows the share: 100 of N body bytes gives the fraction 100 /
            // N, printed as a percent with two decimals and both sizes.
            const double share = 100.0 / static_cast<double>(bytes.size());
            EXPECT_DOUBLE_EQ(bar.get_fraction(), share);
            EXPECT_EQ(bar.get_text().raw(), fmt::format("{:.2f}% ({} / {})", share * 100, fsize(100),
                                                        fsize(static_cast<double>(bytes.size()))));
        } else {
            // Without a length only the size received so far is shown.
            EXPECT_EQ(bar.get_text().raw(), fsize(100));
        }
        server.release();
        ASSERT_TRUE(loop.run_until([&] { return dialog->pending().size() == 1; }, Duration(10)));
        // Hiding clears the list, so the second round again waits for exactly one torrent.
        dialog->hide();
        drain();
    }
}

TEST_F(AddTorrentDialogTest, FileChooserAddsTheChosenFilesAndRemembersTheFolder)
{
    const auto [path, id] = single_torrent("chosen");
    // The chooser is expected to open in this folder.
    gtkui_config()->set_item("default_load_path", files.path().string());
    widget<Gtk::Button>("button_file").clicked();
    drain();
    Gtk::FileChooserDialog* chooser = dialog->file_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->get_title(), "Choose a .torrent file");
    EXPECT_EQ(chooser->get_transient_for(), &dialog->dialog());
    EXPECT_TRUE(chooser->get_select_multiple());
    EXPECT_EQ(chooser->list_filters().size(), 2u);
    // The folder may not be set at once, so the loop runs until the chooser reports it.
    ASSERT_TRUE(loop.run_until([&] { return chooser->get_current_folder() == files.path().string(); }, Duration(10)));
    chooser->select_filename(path.string());
    ASSERT_TRUE(loop.run_until([&] { return chooser->get_filename() == path.string(); }, Duration(10)));

    // Changed before OK, so the check below shows that accepting stores the chooser's folder over
    // what the config held.
    gtkui_config()->set_item("default_load_path", "/elsewhere");
    chooser->response(Gtk::RESPONSE_OK);
    drain();
    ASSERT_EQ(dialog->pending().size(), 1u);
    EXPECT_EQ(dialog->pending()[0].torrent_id, id);
    EXPECT_EQ(gtkui_config()->get("default_load_path"), Value(files.path().string()));
}

}  // namespace
}  // namespace ostrel::gtkui
