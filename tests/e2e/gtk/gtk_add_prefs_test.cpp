// The add-torrent dialog and the preferences window as a person uses them:
// the real GtkUI built in this process on a private X server, driven
// through the dialogs' widgets against a real ostreld on loopback. What the
// clicks should have done is read back from the daemon (its status of the
// added torrent, its settings, plugins and accounts), from the data
// downloaded and from gtk3ui.conf on disk; each test keeps pictures of the
// dialogs it drives in <build>/artefacts/gtk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog_files.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/preferences_accounts.hpp"
#include "ostrel/ui/gtk3/preferences_plugins.hpp"
#include "tests/support/gtk_ui_fixture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/plugin_eggs.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::run_loop_until;

// A click on the check box of the view's row at `path` (a tree path
// text), as its renderer reports it.
void click_check_box(Gtk::TreeView& view, const std::string& path)
{
    for (auto* column : view.get_columns())
        for (auto* cell : column->get_cells())
            if (auto* toggle = dynamic_cast<Gtk::CellRendererToggle*>(cell)) {
                g_signal_emit_by_name(toggle->gobj(), "toggled", path.c_str());
                return;
            }
    FAIL() << "the list has no check box";
}

// File path -> priority, from a torrent's "files" and "file_priorities".
std::map<std::string, std::int64_t> priorities_by_path(const Map& status)
{
    std::map<std::string, std::int64_t> out;
    const List& files = status.at("files").as_list();
    const List& priorities = status.at("file_priorities").as_list();
    EXPECT_EQ(files.size(), priorities.size());
    for (std::size_t i = 0; i < files.size() && i < priorities.size(); ++i)
        out[files[i].as_map().at("path").as_string()] = priorities[i].as_int();
    return out;
}

// The files of an album (test::write_album) as its torrent lists them.
constexpr const char* FILE_A = "album/a.bin";
constexpr const char* FILE_B = "album/sub/b.bin";
constexpr const char* FILE_C = "album/c.txt";

class GtkAddAndPreferences : public test::GtkUITest {
protected:
    void start_daemon_for_ui()
    {
        start_daemon();
        create_ui_account();
    }

    gtkui::AddTorrentDialog& add_dialog()
    {
        return component_registry().get_as<gtkui::AddTorrentDialog>("AddTorrentDialog");
    }

    // Opens the preferences window connected, on the page `page`.
    gtkui::Preferences& open_preferences(const std::string& page)
    {
        auto& prefs = preferences();
        prefs.show(page);
        EXPECT_TRUE(run_loop_until([&] { return prefs.loaded() && prefs.is_connected() && prefs.visible(); }));
        return prefs;
    }

    // Selects the page `page` in the page list, as a click on its row does.
    void select_page(gtkui::Preferences& prefs, const std::string& page)
    {
        for (const auto& [number, key] : prefs.page_rows())
            if (key == page) {
                prefs.page_list().get_selection()->select(Gtk::TreePath(std::to_string(number)));
                ASSERT_TRUE(run_loop_until([&] { return prefs.notebook().get_current_page() == number; })) << page;
                return;
            }
        FAIL() << "no page " << page;
    }

    gtkui::Preferences& preferences() { return component_registry().get_as<gtkui::Preferences>("Preferences"); }

    template <class T>
    T& dialog_widget(const std::string& id)
    {
        return test::builder_widget<T>(add_dialog().builder(), id);
    }

    // The file row of the dialog's tree whose path in the torrent is `path`
    // (a folder's ends in "/").
    std::optional<Gtk::TreeModel::iterator> file_row(const std::string& path)
    {
        std::optional<Gtk::TreeModel::iterator> found;
        add_dialog().files_store()->foreach_iter([&](const Gtk::TreeModel::iterator& row) {
            if (gtkui::row_path(row) != path) return false;
            found = row;
            return true;
        });
        return found;
    }

    std::string path_of(const std::string& file)
    {
        const auto row = file_row(file);
        if (!row) throw std::runtime_error("the dialog lists no " + file);
        return add_dialog().files_store()->get_path(*row).to_string();
    }

    // A click on the check box of a file row, as the renderer reports it.
    void toggle(const std::string& file)
    {
        auto& view = add_dialog().files_view();
        view.get_selection()->unselect_all();
        click_check_box(view, path_of(file));
    }

    // A finished edit of a row's name, as the renderer reports it.
    void rename(const std::string& file, const std::string& text)
    {
        auto* column = test::column_titled(add_dialog().files_view(), "Filename");
        ASSERT_NE(column, nullptr);
        const std::string path = path_of(file);
        for (auto* cell : column->get_cells())
            if (auto* renderer = dynamic_cast<Gtk::CellRendererText*>(cell)) {
                g_signal_emit_by_name(renderer->gobj(), "edited", path.c_str(), text.c_str());
                return;
            }
        FAIL() << "the file names cannot be edited";
    }

    // The torrent file chosen in the dialog's file chooser, opened by its
    // button.
    void choose_torrent_file(const fs::path& file)
    {
        test::click_button(dialog_widget<Gtk::Button>("button_file"));
        Gtk::FileChooserDialog* chooser = add_dialog().file_chooser();
        ASSERT_NE(chooser, nullptr);
        ASSERT_TRUE(chooser->set_current_folder(file.parent_path().string()));
        ASSERT_TRUE(run_loop_until([&] {
            chooser->select_filename(file.string());
            return chooser->get_filenames() == std::vector<std::string>{file.string()};
        }));
        chooser->response(Gtk::RESPONSE_OK);
        ASSERT_TRUE(run_loop_until([&] { return add_dialog().pending().size() == 1; }));
    }

    // The id of the next torrent the daemon reports added.
    std::string await_added(std::size_t since)
    {
        std::string id;
        run_loop_until([&] {
            const auto& all = events->events();
            for (std::size_t i = since; i < all.size() && id.empty(); ++i)
                if (all[i].name == "TorrentAddedEvent" && !all[i].args.empty()) id = all[i].args[0].as_string();
            return !id.empty();
        });
        return id;
    }
};

// A torrent file through the dialog: a file and a folder left out, a file
// renamed, options set; the daemon adds it with exactly those, and
// downloads only the ticked file, under its new name, from the peer.
TEST_F(GtkAddAndPreferences, AddsTorrentFileWithChosenFilesNamesAndOptions)
{
    const auto album = make_album_torrent("album", 41);
    peer = std::make_unique<test::LibtorrentSeeder>(std::vector{std::pair{album.path, source}}, dir / "peer.txt");
    tracker.set_peers({peer->port()});
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());

    test::click_tool_button(main_widget<Gtk::ToolButton>("toolbutton_add"));
    ASSERT_TRUE(run_loop_until([&] { return add_dialog().dialog().get_visible(); }));
    ASSERT_NO_FATAL_FAILURE(choose_torrent_file(album.path));
    ASSERT_TRUE(run_loop_until([&] { return file_row(FILE_C).has_value(); }));

    ASSERT_NO_FATAL_FAILURE(toggle(FILE_C));
    ASSERT_NO_FATAL_FAILURE(toggle("album/sub/"));
    ASSERT_NO_FATAL_FAILURE(rename(FILE_A, "renamed.bin"));
    ASSERT_TRUE(file_row("album/renamed.bin").has_value()) << "the rename is not shown";

    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    add_dialog().download_location_chooser().set_text(elsewhere.string());
    dialog_widget<Gtk::SpinButton>("spin_maxdown").set_value(512);
    dialog_widget<Gtk::CheckButton>("chk_paused").set_active(true);
    dialog_widget<Gtk::CheckButton>("chk_sequential_download").set_active(true);
    screenshot(add_dialog().dialog(), "files");
    dialog_widget<Gtk::Notebook>("notebook1").set_current_page(1);
    screenshot(add_dialog().dialog(), "options");

    const std::size_t seen = events->events().size();
    test::click_button(dialog_widget<Gtk::Button>("button_add"));
    const std::string id = await_added(seen);
    ASSERT_FALSE(id.empty()) << "the daemon added nothing";
    EXPECT_FALSE(add_dialog().dialog().get_visible());

    const Map added = status(
        id, {"files", "file_priorities", "download_location", "max_download_speed", "paused", "sequential_download"});
    EXPECT_EQ(priorities_by_path(added),
              (std::map<std::string, std::int64_t>{{"album/renamed.bin", 4}, {FILE_B, 0}, {FILE_C, 0}}));
    EXPECT_EQ(added.at("download_location").as_string(), elsewhere.string());
    EXPECT_DOUBLE_EQ(added.at("max_download_speed").as_float(), 512);
    EXPECT_TRUE(added.at("paused").as_bool());
    EXPECT_TRUE(added.at("sequential_download").as_bool());

    call("core.resume_torrent", {id});
    ASSERT_TRUE(await_finished(id));
    EXPECT_EQ(test::read_file(elsewhere / "album" / "renamed.bin"), test::read_file(source / FILE_A));
    EXPECT_FALSE(fs::exists(elsewhere / FILE_C));
}

// An account added through the daemon page's dialog reaches the daemon,
// and removing it there removes it from the daemon.
TEST_F(GtkAddAndPreferences, AddsAndRemovesAnAccountOnTheDaemonPage)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());

    auto& prefs = preferences();
    prefs.show("daemon");
    ASSERT_TRUE(run_loop_until([&] { return prefs.loaded() && prefs.is_connected(); }));
    auto& accounts = prefs.accounts();
    const auto listed = [&](const std::string& name) {
        for (const auto& row : accounts.store()->children())
            if (Glib::ustring(row[accounts.columns().username]).raw() == name) return true;
        return false;
    };
    ASSERT_TRUE(run_loop_until([&] { return listed(UI_USER); }));

    test::click_button(test::builder_widget<Gtk::Button>(prefs.builder(), "accounts_add"));
    auto account_dialog = std::dynamic_pointer_cast<gtkui::AccountDialog>(accounts.open_dialog());
    ASSERT_NE(account_dialog, nullptr);
    account_dialog->username_entry().set_text("visitor");
    account_dialog->password_entry().set_text("visitor-secret");
    account_dialog->authlevel_combo().set_active_text("NORMAL");
    screenshot(*account_dialog->dialog(), "account");
    account_dialog->dialog()->response(gtkui::RESPONSE_OK);
    ASSERT_TRUE(run_loop_until([&] { return listed("visitor"); }));

    const auto known = [&] {
        std::map<std::string, std::string> out;
        const Value accounts = seen_by_interface("core.get_known_accounts");
        for (const Value& account : accounts.as_list())
            out[account.as_map().at("username").as_string()] = account.as_map().at("authlevel").as_string();
        return out;
    };
    EXPECT_EQ(known().count("visitor"), 1u);
    EXPECT_EQ(known()["visitor"], "NORMAL");
    screenshot(prefs.window(), "daemon");

    for (const auto& row : accounts.store()->children())
        if (Glib::ustring(row[accounts.columns().username]).raw() == "visitor")
            accounts.treeview().get_selection()->select(row);
    test::click_button(test::builder_widget<Gtk::Button>(prefs.builder(), "accounts_delete"));
    ASSERT_NE(accounts.open_dialog(), nullptr);
    accounts.open_dialog()->dialog()->response(gtkui::RESPONSE_YES);
    ASSERT_TRUE(run_loop_until([&] { return !listed("visitor"); }));
    EXPECT_EQ(known().count("visitor"), 0u);
    EXPECT_EQ(known().count(UI_USER), 1u);
}

// One daemon setting on each of the daemon's pages, changed through its
// widget and stored with Apply; a desktop setting changed with OK is
// written to gtk3ui.conf.
TEST_F(GtkAddAndPreferences, PreferencesStoreEachPageOnTheDaemonAndTheDesktopSettingOnDisk)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    const Map before = call("core.get_config").as_map();
    const bool add_paused = before.at("add_paused").as_bool();

    struct Change {
        std::string page;
        std::string widget;
        // The core.conf key, and a key of its map (the proxy's) when set.
        std::string key;
        std::string subkey;
        Value value;
    };
    const std::vector<Change> changes{
        {"downloads", "chk_add_paused", "add_paused", "", !add_paused},
        {"bandwidth", "spin_max_download", "max_download_speed", "", 321.0},
        {"queue", "spin_active", "max_active_limit", "", 7},
        {"network", "entry_peer_tos", "peer_tos", "", "0x20"},
        {"proxy", "spin_proxy_port", "proxy", "port", 3128},
        {"cache", "spin_cache_size", "cache_size", "", 1024},
        {"other", "entry_geoip", "geoip_db_location", "", (dir / "GeoIP.dat").string()},
        // Read by the daemon at its next start only.
        {"daemon", "spin_daemon_port", "daemon_port", "", 58850},
    };
    auto& prefs = open_preferences("downloads");
    for (const auto& change : changes) {
        ASSERT_NO_FATAL_FAILURE(select_page(prefs, change.page));
        // The widget is one of the selected page's.
        Gtk::Widget* page = prefs.notebook().get_nth_page(prefs.notebook().get_current_page());
        ASSERT_NE(page, nullptr);
        auto& widget = test::builder_widget<Gtk::Widget>(prefs.builder(), change.widget);
        ASSERT_TRUE(widget.is_ancestor(*page)) << change.widget << " is not on the page " << change.page;
        if (auto* spin = dynamic_cast<Gtk::SpinButton*>(&widget))
            spin->set_value(change.value.as_float());
        else if (auto* check = dynamic_cast<Gtk::CheckButton*>(&widget))
            check->set_active(change.value.as_bool());
        else
            dynamic_cast<Gtk::Entry&>(widget).set_text(change.value.as_string());
        screenshot(prefs.window(), change.page);
    }
    test::click_button(test::builder_widget<Gtk::Button>(prefs.builder(), "button_apply"));
    const auto stored = [&](const Change& change) -> Value {
        const Map config = seen_by_interface("core.get_config").as_map();
        const Value& value = config.at(change.key);
        return change.subkey.empty() ? value : value.as_map().at(change.subkey);
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.key + " " + change.subkey);
        Value now;
        ASSERT_TRUE(run_loop_until([&] { return (now = stored(change)).str() == change.value.str(); }))
            << now.repr() << " instead of " << change.value.repr();
    }

    // A desktop setting, stored by OK.
    const bool rate_in_title = gtkui::gtkui_config()->get("show_rate_in_title").as_bool();
    ASSERT_NO_FATAL_FAILURE(select_page(prefs, "interface"));
    test::builder_widget<Gtk::CheckButton>(prefs.builder(), "chk_show_rate_in_title").set_active(!rate_in_title);
    screenshot(prefs.window(), "interface");
    test::click_button(test::builder_widget<Gtk::Button>(prefs.builder(), "button_ok"));
    EXPECT_TRUE(run_loop_until([&] { return !prefs.visible(); }));
    EXPECT_EQ(gtkui::gtkui_config()->get("show_rate_in_title").as_bool(), !rate_in_title);
    // The file is written a moment later: read it back as a fresh start would.
    const fs::path file = gtkui::gtkui_config()->config_file();
    EXPECT_TRUE(run_loop_until([&] {
        Config fresh(file.string(), {});
        return fresh.get("show_rate_in_title") == Value(!rate_in_title);
    })) << test::read_file(file);
}

// A setting only an administrator may change, applied by a NORMAL user:
// the daemon refuses the whole save, the window shows the daemon's error
// and the fields keep showing what the daemon holds.
TEST_F(GtkAddAndPreferences, RefusedSettingShowsTheDaemonsErrorAndKeepsTheDaemonsValues)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    call("core.create_account", {UI_USER, UI_PASSWORD, "NORMAL"});
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    const Map before = call("core.get_config").as_map();
    const std::string location = before.at("download_location").as_string();
    const auto active_limit = before.at("max_active_limit").as_int();

    auto& prefs = open_preferences("downloads");
    ASSERT_EQ(prefs.download_chooser().get_text(), location);
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    prefs.download_chooser().set_text(elsewhere.string());
    ASSERT_NO_FATAL_FAILURE(select_page(prefs, "queue"));
    auto& active = test::builder_widget<Gtk::SpinButton>(prefs.builder(), "spin_active");
    active.set_value(static_cast<double>(active_limit + 3));
    test::click_button(test::builder_widget<Gtk::Button>(prefs.builder(), "button_apply"));

    std::shared_ptr<gtkui::BaseDialog> error;
    ASSERT_TRUE(run_loop_until([&] {
        error = prefs.open_dialog();
        return error && error->dialog() && error->dialog()->get_visible();
    })) << "the refusal is not shown";
    const std::string shown = test::label_texts(*error->dialog());
    EXPECT_NE(shown.find("Only an administrator may change download_location"), std::string::npos) << shown;
    ASSERT_TRUE(run_loop_until([&] { return prefs.loaded() && prefs.visible(); }));
    screenshot(*error->dialog(), "refused");
    EXPECT_EQ(prefs.download_chooser().get_text(), location);
    EXPECT_EQ(active.get_value_as_int(), active_limit);
    screenshot(prefs.window(), "daemon-values");
    error->dialog()->response(gtkui::RESPONSE_OK);

    const Map after = seen_by_interface("core.get_config").as_map();
    EXPECT_EQ(after.at("download_location").as_string(), location);
    EXPECT_EQ(after.at("max_active_limit").as_int(), active_limit);
}

// The sample plugin, installed in the daemon's plugin folder, ticked on the
// plugins page is enabled on the daemon; unticked, disabled.
TEST_F(GtkAddAndPreferences, PluginsPageEnablesAndDisablesADaemonPlugin)
{
    test::write_egg(config / "plugins" / "sample.egg", "Sample-Plugin", SAMPLE_PLUGIN_PATH);
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_EQ(call("core.get_available_plugins"), Value(List{"Sample-Plugin"})) << daemon->output();
    ASSERT_EQ(call("core.get_enabled_plugins"), Value(List{}));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());

    auto& prefs = open_preferences("plugins");
    auto& plugins = prefs.plugins();
    ASSERT_TRUE(run_loop_until([&] { return plugins.store()->children().size() == 1; }));
    const auto enabled = [&] { return seen_by_interface("core.get_enabled_plugins").as_list().size(); };

    ASSERT_NO_FATAL_FAILURE(click_check_box(plugins.treeview(), "0"));
    EXPECT_TRUE(run_loop_until([&] { return enabled() == 1; })) << daemon->output();
    screenshot(prefs.window(), "enabled");

    ASSERT_NO_FATAL_FAILURE(click_check_box(plugins.treeview(), "0"));
    EXPECT_TRUE(run_loop_until([&] { return enabled() == 0; })) << daemon->output();
}

// Standalone: the dialog adds a torrent file to the daemon inside the
// interface, with the options set in it.
TEST_F(GtkAddAndPreferences, StandaloneDialogAddsATorrentFile)
{
    const auto album = make_album_torrent("album", 43);
    ASSERT_NO_FATAL_FAILURE(configure_standalone());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    ASSERT_TRUE(ui::client().is_standalone());

    test::click_tool_button(main_widget<Gtk::ToolButton>("toolbutton_add"));
    ASSERT_TRUE(run_loop_until([&] { return add_dialog().dialog().get_visible(); }));
    ASSERT_NO_FATAL_FAILURE(choose_torrent_file(album.path));
    ASSERT_TRUE(run_loop_until([&] { return file_row(FILE_B).has_value(); }));
    ASSERT_NO_FATAL_FAILURE(toggle(FILE_B));
    dialog_widget<Gtk::CheckButton>("chk_paused").set_active(true);
    test::click_button(dialog_widget<Gtk::Button>("button_add"));

    ASSERT_TRUE(run_loop_until([&] { return shown_ids().size() == 1; })) << "the list shows no added torrent";
    const std::string id = shown_ids().front();
    const Map added =
        seen_by_interface("core.get_torrent_status", {id, List{"name", "files", "file_priorities", "paused"}}).as_map();
    EXPECT_EQ(added.at("name"), Value("album"));
    EXPECT_TRUE(added.at("paused").as_bool());
    EXPECT_EQ(priorities_by_path(added), (std::map<std::string, std::int64_t>{{FILE_A, 4}, {FILE_B, 0}, {FILE_C, 4}}));
}

// A torrent file from a URL served on loopback, a magnet URI whose file
// list the daemon fetches from the seeding peer, and a bare info-hash with
// a tracker line: each given through its prompt and added to the daemon.
TEST_F(GtkAddAndPreferences, AddsFromUrlMagnetAndInfoHashPrompts)
{
    const auto by_url = make_album_torrent("by-url", 51);
    const auto by_magnet = make_album_torrent("by-magnet", 52);
    const auto by_hash = make_album_torrent("by-hash", 53);
    peer = std::make_unique<test::LibtorrentSeeder>(
        std::vector{std::pair{by_magnet.path, source}, std::pair{by_hash.path, source}}, dir / "peer.txt");
    tracker.set_peers({peer->port()});
    test::LoopbackHTTPServer server;
    server.route("/by-url.torrent",
                 test::http_response(200, "OK", {{"Content-Type", "application/x-bittorrent"}}, by_url.bytes));
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());

    auto& dialog = add_dialog();
    const auto open_dialog = [&] {
        test::click_tool_button(main_widget<Gtk::ToolButton>("toolbutton_add"));
        return run_loop_until([&] { return dialog.dialog().get_visible(); });
    };
    const auto prompt = [&](const std::string& button, const std::string& id) -> Gtk::Dialog& {
        test::click_button(dialog_widget<Gtk::Button>(button));
        auto& window = dialog_widget<Gtk::Dialog>(id);
        EXPECT_TRUE(run_loop_until([&] { return window.get_visible(); })) << id;
        return window;
    };
    // Add, then the id of the torrent the daemon reports added.
    const auto add = [&] {
        const std::size_t seen = events->events().size();
        test::click_button(dialog_widget<Gtk::Button>("button_add"));
        return await_added(seen);
    };
    // The waiting torrent selected, and its file list shown.
    const auto lists_files_of = [&](const test::TorrentFile& torrent) {
        dialog.torrents_view().get_selection()->select(Gtk::TreePath("0"));
        return file_row(torrent.name + "/sub/b.bin").has_value();
    };

    // The URL prompt: the file is downloaded, listed, then added.
    ASSERT_TRUE(open_dialog());
    {
        auto& url_prompt = prompt("button_url", "url_dialog");
        dialog_widget<Gtk::Entry>("entry_url").set_text(server.url("/by-url.torrent"));
        url_prompt.response(Gtk::RESPONSE_OK);
    }
    ASSERT_TRUE(run_loop_until([&] { return dialog.pending().size() == 1 && lists_files_of(by_url); }))
        << dialog.pending().size() << " torrents wait; the server saw " << testing::PrintToString(server.targets());
    EXPECT_EQ(dialog.pending().front().torrent_id, by_url.v1_hash);
    screenshot(dialog.dialog(), "url");
    EXPECT_EQ(add(), by_url.v1_hash);

    // A magnet URI through the same prompt: its file list shows once the
    // daemon fetched the metadata from the peer, before it is added.
    ASSERT_TRUE(open_dialog());
    {
        auto& url_prompt = prompt("button_url", "url_dialog");
        dialog_widget<Gtk::Entry>("entry_url").set_text(by_magnet.magnet(tracker.announce_url()));
        url_prompt.response(Gtk::RESPONSE_OK);
    }
    ASSERT_TRUE(run_loop_until([&] { return dialog.pending().size() == 1; }));
    EXPECT_EQ(dialog.pending().front().torrent_id, by_magnet.v1_hash);
    ASSERT_TRUE(run_loop_until([&] { return lists_files_of(by_magnet); })) << "no file list came for the magnet";
    screenshot(dialog.dialog(), "magnet");
    EXPECT_EQ(add(), by_magnet.v1_hash);

    // The info-hash prompt with one tracker line.
    ASSERT_TRUE(open_dialog());
    {
        auto& hash_prompt = prompt("button_hash", "dialog_infohash");
        dialog_widget<Gtk::Entry>("entry_hash").set_text(by_hash.v1_hash);
        dialog_widget<Gtk::TextView>("text_trackers").get_buffer()->set_text(tracker.announce_url() + "\n");
        hash_prompt.response(Gtk::RESPONSE_OK);
    }
    ASSERT_TRUE(run_loop_until([&] { return dialog.pending().size() == 1; }));
    EXPECT_EQ(add(), by_hash.v1_hash);
    const Map hashed = status(by_hash.v1_hash, {"trackers"});
    ASSERT_TRUE(hashed.contains("trackers")) << "the daemon does not have the torrent";
    std::vector<std::string> urls;
    for (const Value& t : hashed.at("trackers").as_list()) urls.push_back(t.as_map().at("url").as_string());
    EXPECT_EQ(urls, std::vector<std::string>{tracker.announce_url()});

    // Each is on the daemon and gets its data.
    for (const auto* torrent : {&by_magnet, &by_hash}) EXPECT_TRUE(await_finished(torrent->v1_hash)) << torrent->name;
}

}  // namespace
}  // namespace ostrel
