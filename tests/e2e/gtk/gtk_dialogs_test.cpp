// The dialogs of the desktop interface as a person uses them: the connection
// manager, the create-torrent, edit-trackers, remove, queued-torrents and
// about dialogs of the real GtkUI built in this process on a private X
// server, driven through their widgets against a real ostreld on loopback.
// What the clicks should have done is read back from the daemon, from the
// files written (through libtorrent) and from the host list; each test keeps
// pictures of the dialogs it drives in <build>/artefacts/gtk.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/queued_torrents.hpp"
#include "ostrel/ui/gtk3/status_bar.hpp"
#include "ostrel/ui/services/host_list.hpp"
#include "tests/support/byte_units.hpp"
#include "tests/support/gtk_ui_fixture.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/quiet_core_conf.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::run_loop_until;
using test::TorrentFile;

using test::KIB;
// The bytes of an album (test::write_album): three files.
constexpr std::uint64_t ALBUM_SIZE = (100 * 1024 + 3) + (200 * 1024 + 17) + 10;

// (tier, URL) of each tracker, in order.
using Tiers = std::vector<std::pair<int, std::string>>;

// Path below the torrent's folder -> size, sorted.
using FileSizes = std::vector<std::pair<std::string, std::int64_t>>;

Tiers tiers_of(const Value& trackers)
{
    Tiers out;
    for (const Value& tracker : trackers.as_list())
        out.emplace_back(static_cast<int>(tracker.as_map().at("tier").as_int()),
                         tracker.as_map().at("url").as_string());
    return out;
}

// ----- torrent files, read by libtorrent -----

std::string hex_of(const lt::sha1_hash& hash)
{
    std::ostringstream out;
    out << hash;
    return out.str();
}

// The main tracker and the tracker groups as the file holds them, in
// order: libtorrent's torrent_info shuffles the trackers of each tier.
struct Announce {
    std::string main;
    std::vector<std::vector<std::string>> groups;
    friend bool operator==(const Announce&, const Announce&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Announce& a)
    {
        return out << a.main << " " << testing::PrintToString(a.groups);
    }
};

Announce announce_of(const fs::path& file)
{
    const std::string bytes = test::read_file(file);
    lt::error_code error;
    const lt::bdecode_node root = lt::bdecode(bytes, error);
    if (error || root.type() != lt::bdecode_node::dict_t)
        throw std::runtime_error("not a torrent file: " + file.string());
    Announce out{std::string(root.dict_find_string_value("announce")), {}};
    const lt::bdecode_node list = root.dict_find_list("announce-list");
    for (int tier = 0; list && tier < list.list_size(); ++tier) {
        std::vector<std::string>& group = out.groups.emplace_back();
        const lt::bdecode_node urls = list.list_at(tier);
        for (int i = 0; i < urls.list_size(); ++i) group.emplace_back(urls.list_string_value_at(i));
    }
    return out;
}

std::vector<std::string> webseeds_of(const lt::torrent_info& info)
{
    std::vector<std::string> out;
    for (const lt::web_seed_entry& seed : info.web_seeds()) out.push_back(seed.url);
    return out;
}

FileSizes files_of(const lt::torrent_info& info)
{
    FileSizes out;
    const lt::file_storage& files = info.files();
    for (const lt::file_index_t index : files.file_range())
        if (!files.pad_file_at(index)) out.emplace_back(files.file_path(index), files.file_size(index));
    std::sort(out.begin(), out.end());
    return out;
}

// The files below `folder` as a torrent of it names them.
FileSizes files_on_disk(const fs::path& folder)
{
    FileSizes out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out.emplace_back(entry.path().lexically_relative(folder.parent_path()).string(),
                             static_cast<std::int64_t>(entry.file_size()));
    std::sort(out.begin(), out.end());
    return out;
}

// Whether each piece hash of the torrent is the hash of the data below
// `root` (the folder that holds the torrent's top entry).
::testing::AssertionResult hashes_match(const lt::torrent_info& info, const fs::path& root)
{
    const lt::file_storage& files = info.files();
    std::string data;
    for (const lt::file_index_t index : files.file_range()) {
        if (files.pad_file_at(index))
            data.append(static_cast<std::size_t>(files.file_size(index)), '\0');
        else
            data += test::read_file(root / files.file_path(index));
    }
    if (static_cast<std::int64_t>(data.size()) != files.total_size())
        return ::testing::AssertionFailure()
               << "the data holds " << data.size() << " bytes, the torrent " << files.total_size();
    if (files.num_pieces() < 2) return ::testing::AssertionFailure() << "too few pieces to tell anything";
    for (const lt::piece_index_t piece : files.piece_range()) {
        const auto offset = static_cast<std::size_t>(static_cast<int>(piece)) * files.piece_length();
        if (lt::hasher(data.data() + offset, files.piece_size(piece)).final() != info.hash_for_piece(piece))
            return ::testing::AssertionFailure() << "piece " << static_cast<int>(piece) << " has another hash";
    }
    return ::testing::AssertionSuccess();
}

// ----- the machine -----

// A port on 127.0.0.1 that nobody serves right now. A daemon started from
// the connection manager listens on the port of its host entry, which must
// be named before the daemon runs and cannot be held meanwhile: the port
// is free from here on, and a program that took it in between would fail
// the test, not pass it.
int unused_loopback_port()
{
    const test::HeldPort held;
    return held.port();
}

// The local addresses (as /proc/net writes them) of every TCP socket that
// listens on `port`, IPv4 and IPv6.
std::vector<std::string> listening_addresses(int port)
{
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            constexpr const char* LISTEN = "0A";
            if (state == LISTEN && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                out.push_back(local.substr(0, colon));
        }
    }
    return out;
}

// 127.0.0.1 in /proc/net/tcp.
constexpr const char* LOOPBACK_HEX = "0100007F";

class GtkDialogs : public test::GtkUITest {
protected:
    struct Host {
        std::string host;
        int port = 0;
        std::string username;
        std::string password;
    };

    // The source row of the create-torrent dialog.
    struct Source {
        std::string path;
        std::string icon;
        std::uint64_t size = 0;
        friend bool operator==(const Source&, const Source&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Source& s)
        {
            return out << s.path << " " << s.icon << " " << s.size;
        }
    };

    std::map<std::string, TorrentFile> files;

    void TearDown() override
    {
        GtkUITest::TearDown();
        kill_started_daemon();
    }

    // ----- daemon and torrents -----

    void start_daemon_for_ui()
    {
        start_daemon();
        create_ui_account();
    }

    // A one-file torrent on the daemon, settled: seeding from the downloads
    // when `seeding`.
    void add_planned(const std::string& name, std::int64_t size, bool seeding)
    {
        files.emplace(name, make_planned_torrent(name, size, static_cast<unsigned>(files.size() + 1), seeding));
        ids[name] = add_torrent_file(files.at(name));
        ASSERT_TRUE(await_state(ids.at(name), seeding ? "Seeding" : "Downloading"));
    }

    // The daemon a test started from the connection manager and did not
    // stop: it detached itself, so it is found by the pid file of its
    // folder (and only taken for it when it runs on that folder).
    void kill_started_daemon()
    {
        const auto entry = test::read_pid_file(client_config / "ostreld.pid");
        if (!entry) return;
        const std::string command = test::read_file(fmt::format("/proc/{}/cmdline", entry->first));
        if (command.find(client_config.string()) != std::string::npos) ::kill(entry->first, SIGKILL);
    }

    // ----- the host list -----

    // The interface's host list holds exactly `hosts`; their ids in order.
    std::vector<std::string> write_hosts(const std::vector<Host>& hosts)
    {
        ui::HostList list;
        for (const auto& host : list.get_hosts_info()) list.remove_host(host.host_id);
        std::vector<std::string> added_ids;
        for (const Host& host : hosts) {
            const auto added = list.add_host(host.host, Value(host.port), host.username, host.password);
            if (!run_loop_until([&] { return added.is_ready(); }) || !added.has_value())
                throw std::runtime_error("the host list refused " + host.host);
            added_ids.push_back(added.value());
        }
        return added_ids;
    }

    // A thin client that starts without connecting.
    void configure_disconnected() { configure({{"standalone", false}, {"autoconnect", false}}); }

    // ----- widgets -----

    template <class T>
    static T& widget(Gtk::Window& window, const std::string& id)
    {
        return test::widget_by_id<T>(window, id);
    }

    static void click(Gtk::Window& window, const std::string& id)
    {
        test::click_button(widget<Gtk::Button>(window, id));
    }

    static void set_text(Gtk::TextView& view, const std::string& text) { view.get_buffer()->set_text(text); }
    static std::string text_of(Gtk::TextView& view) { return view.get_buffer()->get_text().raw(); }

    void click_main_menu(const std::string& id) { test::click_menu_item(main_widget<Gtk::MenuItem>(id)); }
    void click_torrent_menu(const std::string& id)
    {
        test::click_menu_item(test::widget_by_id<Gtk::MenuItem>(menubar().torrentmenu(), id));
    }

    // The visible top-level window of type T (one made in code, without a
    // builder id); nullptr when none shows.
    template <class T>
    static T* visible_toplevel()
    {
        for (Gtk::Window* window : Gtk::Window::list_toplevels())
            if (auto* typed = dynamic_cast<T*>(window); typed && typed->get_visible()) return typed;
        return nullptr;
    }

    // As visible_toplevel, once one shows.
    template <class T>
    T* await_toplevel()
    {
        T* found = nullptr;
        run_loop_until([&] { return (found = visible_toplevel<T>()) != nullptr; });
        return found;
    }

    // Picks `path` in a file chooser and answers it with OK, as a double
    // click on the name does. The chooser takes a name it is given only
    // once it has read the folder.
    static void choose(Gtk::FileChooserDialog& chooser, const fs::path& path)
    {
        if (chooser.get_action() == Gtk::FILE_CHOOSER_ACTION_SAVE) {
            chooser.set_current_folder(path.parent_path().string());
            chooser.set_current_name(path.filename().string());
        } else {
            chooser.set_filename(path.string());
        }
        ASSERT_TRUE(run_loop_until([&] { return chooser.get_filename() == path.string(); })) << chooser.get_filename();
        chooser.response(Gtk::RESPONSE_OK);
    }

    // (tier, URL) rows of a tracker list, as shown.
    static Tiers tracker_rows(Gtk::TreeView& view)
    {
        Tiers rows;
        for (const auto& row : view.get_model()->children()) {
            int tier = 0;
            Glib::ustring url;
            row.get_value(0, tier);
            row.get_value(1, url);
            rows.emplace_back(tier, url.raw());
        }
        return rows;
    }

    static void select_tracker(Gtk::TreeView& view, const std::string& url)
    {
        const auto rows = view.get_model()->children();
        for (auto row = rows.begin(); row != rows.end(); ++row) {
            Glib::ustring shown;
            row->get_value(1, shown);
            if (shown.raw() == url) {
                view.get_selection()->select(row);
                return;
            }
        }
        throw std::runtime_error("no tracker row " + url);
    }

    // The create-torrent dialog's source row, once there is one.
    static std::optional<Source> source_row(Gtk::Window& dialog)
    {
        const auto rows = widget<Gtk::TreeView>(dialog, "treeview_files").get_model()->children();
        if (rows.empty()) return std::nullopt;
        Glib::ustring path;
        Glib::ustring icon;
        guint64 size = 0;
        rows.begin()->get_value(0, path);
        rows.begin()->get_value(1, icon);
        rows.begin()->get_value(2, size);
        return Source{path.raw(), icon.raw(), size};
    }

    // Takes a path on the daemon's machine as the create-torrent dialog's
    // source. The button is hidden for a daemon on this machine; its click
    // is the one a user of a daemon elsewhere makes.
    void choose_remote_source(Gtk::Window& dialog, const fs::path& path)
    {
        auto& remote = widget<Gtk::Button>(dialog, "button_remote_path");
        ASSERT_FALSE(remote.get_visible());
        gtk_button_clicked(remote.gobj());
        Gtk::Window* prompt = await_window("remote_path_dialog");
        ASSERT_TRUE(prompt);
        auto& entry = widget<Gtk::Entry>(*prompt, "entry_path");
        EXPECT_EQ(entry.get_text(), "/");
        entry.set_text(path.string());
        click(*prompt, "button_remote_path_ok");
        // The daemon tells the size.
        ASSERT_TRUE(run_loop_until([&] { return source_row(dialog).has_value(); }));
        EXPECT_EQ(*source_row(dialog), (Source{path.string(), "network-workgroup-symbolic", ALBUM_SIZE}));
    }

    // Saves the torrent of a source on the daemon's machine under `target`
    // there.
    void save_remote(Gtk::Window& dialog, const fs::path& source_path, const fs::path& target)
    {
        click(dialog, "button_save");
        Gtk::Window* prompt = await_window("remote_save_dialog");
        ASSERT_TRUE(prompt);
        auto& entry = widget<Gtk::Entry>(*prompt, "entry_save_path");
        EXPECT_EQ(entry.get_text(), source_path.string() + ".torrent");
        entry.set_text(target.string());
        screenshot(*prompt, "save-" + target.filename().string());
        click(*prompt, "button_remote_save_ok");
    }

    // The visible dialog made in code with that title, once it shows.
    Gtk::Dialog* await_dialog_titled(const std::string& title)
    {
        Gtk::Dialog* found = nullptr;
        run_loop_until([&] {
            for (Gtk::Window* window : Gtk::Window::list_toplevels())
                if (auto* shown = dynamic_cast<Gtk::Dialog*>(window);
                    shown && shown->get_visible() && shown->get_title() == title)
                    found = shown;
            return found != nullptr;
        });
        return found;
    }

    // Adds tracker text through the create-torrent dialog's tracker window;
    // the text the window was opened with.
    std::string add_tracker_text(Gtk::Window& dialog, const std::string& text)
    {
        click(dialog, "button_add");
        Gtk::Window* window = await_window("add_tracker_dialog");
        if (!window) throw std::runtime_error("the tracker window did not open");
        auto& view = widget<Gtk::TextView>(*window, "textview_trackers");
        const std::string before = text_of(view);
        set_text(view, text);
        click(*window, "button_add_ok");
        return before;
    }

    std::vector<std::string> statusbar_texts()
    {
        std::vector<std::string> texts;
        for (const auto& item : component_registry().get_as<gtkui::StatusBar>("StatusBar").items())
            texts.push_back(item->get_text());
        return texts;
    }

    // ----- the connection manager -----

    gtkui::ConnectionManager& manager()
    {
        return component_registry().get_as<gtkui::ConnectionManager>("ConnectionManager");
    }

    // Opens the connection manager from the Edit menu; its dialog.
    Gtk::Dialog& open_connection_manager()
    {
        click_main_menu("menuitem_connectionmanager");
        if (!run_loop_until([&] { return manager().running(); }))
            throw std::runtime_error("the connection manager did not open");
        return *manager().dialog();
    }

    void close_connection_manager(Gtk::Dialog& dialog)
    {
        click(dialog, "button_close");
        EXPECT_TRUE(run_loop_until([&] { return !manager().running(); }));
    }

    // The add-host dialog the manager opened.
    Gtk::Dialog& await_host_dialog()
    {
        if (!run_loop_until([&] { return manager().addhost_dialog() != nullptr; }))
            throw std::runtime_error("the add-host dialog did not open");
        return *manager().addhost_dialog();
    }

    ::testing::AssertionResult shows_status(const std::string& host_id, const std::string& status)
    {
        if (run_loop_until([&] { return manager().row_status(host_id) == status; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the host shows \"" << manager().row_status(host_id).value_or("<none>")
                                             << "\", not \"" << status << "\"";
    }

    // What a column of the manager's list draws for the host's row.
    std::string host_cell(const std::string& host_id, const std::string& column)
    {
        Gtk::TreeView& view = *manager().treeview();
        for (const auto& row : test::view_rows(view)) {
            Glib::ustring id;
            row->get_value(0, id);
            if (id.raw() == host_id) return test::cell_text(view, column, row);
        }
        return "<no row>";
    }

    // The password the host list file keeps for the host.
    std::string stored_password(const std::string& host_id)
    {
        for (const Value& entry : manager().hostlist().config().get_item("hosts").as_list())
            if (entry.as_list().at(0) == Value(host_id)) return entry.as_list().at(4).as_string();
        return "<no entry>";
    }

    bool connected_to(int port, const std::string& username)
    {
        return ui::client().connected() &&
               ui::client().connection_info() == ui::ConnectionInfo{"127.0.0.1", port, username};
    }
};

// ----- the connection manager -------------------------------------------------

TEST_F(GtkDialogs, ConnectionManagerAddsEditsConnectsDisconnectsAndRemovesAHost)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(add_planned("alpha-listed", 48 * KIB, true));
    write_hosts({});
    configure_disconnected();
    ASSERT_NO_FATAL_FAILURE(start_ui_disconnected());

    // Added with a port that nobody serves: the host is offline.
    const test::HeldPort nobody;
    Gtk::Dialog* dialog = &open_connection_manager();
    click(*dialog, "button_addhost");
    Gtk::Dialog* host_dialog = &await_host_dialog();
    widget<Gtk::Entry>(*host_dialog, "entry_hostname").set_text("127.0.0.1");
    widget<Gtk::SpinButton>(*host_dialog, "spinbutton_port").set_value(nobody.port());
    widget<Gtk::Entry>(*host_dialog, "entry_username").set_text(UI_USER);
    widget<Gtk::Entry>(*host_dialog, "entry_password").set_text(UI_PASSWORD);
    screenshot(*host_dialog, "addhost");
    click(*host_dialog, "button_addhost_save");
    ASSERT_TRUE(run_loop_until([&] { return manager().hostlist().get_hosts_info().size() == 1; }));
    const std::string host_id = manager().hostlist().get_hosts_info().front().host_id;
    EXPECT_EQ(manager().hostlist().get_hosts_info().front(),
              (ui::HostInfo{host_id, "127.0.0.1", nobody.port(), UI_USER}));
    EXPECT_EQ(stored_password(host_id), UI_PASSWORD);
    EXPECT_TRUE(shows_status(host_id, "offline"));
    EXPECT_EQ(host_cell(host_id, "Host"), fmt::format("{}@127.0.0.1:{}", UI_USER, nobody.port()));
    close_connection_manager(*dialog);

    // Opened again, the rows come from the host list, without passwords:
    // the edit leaves the password empty and changes the port only.
    dialog = &open_connection_manager();
    manager().select_host(host_id);
    click(*dialog, "button_edithost");
    host_dialog = &await_host_dialog();
    EXPECT_EQ(host_dialog->get_title(), "Edit Host");
    EXPECT_EQ(widget<Gtk::Entry>(*host_dialog, "entry_hostname").get_text(), "127.0.0.1");
    EXPECT_EQ(widget<Gtk::SpinButton>(*host_dialog, "spinbutton_port").get_value_as_int(), nobody.port());
    EXPECT_EQ(widget<Gtk::Entry>(*host_dialog, "entry_username").get_text(), UI_USER);
    EXPECT_EQ(widget<Gtk::Entry>(*host_dialog, "entry_password").get_text(), "");
    widget<Gtk::SpinButton>(*host_dialog, "spinbutton_port").set_value(daemon->port());
    screenshot(*host_dialog, "edithost");
    click(*host_dialog, "button_addhost_save");
    ASSERT_TRUE(shows_status(host_id, "online"));
    EXPECT_EQ(manager().hostlist().get_hosts_info().front().port, daemon->port());
    EXPECT_EQ(stored_password(host_id), UI_PASSWORD);
    EXPECT_EQ(host_cell(host_id, "Version"), call("daemon.info").str());

    // Connect, with automatic connection ticked: the dialog closes, the
    // interface logs in with the kept password and lists the daemon's
    // torrent.
    widget<Gtk::CheckButton>(*dialog, "chk_autoconnect").set_active(true);
    auto& connect = widget<Gtk::Button>(*dialog, "button_connect");
    EXPECT_EQ(connect.get_label(), "C_onnect");
    screenshot(*dialog, "online");
    test::click_button(connect);
    ASSERT_TRUE(run_loop_until([&] { return connected_to(daemon->port(), UI_USER) && !manager().running(); }));
    EXPECT_TRUE(run_loop_until([&] { return shown_row(ids.at("alpha-listed")).has_value(); }))
        << testing::PrintToString(shown_names());
    EXPECT_EQ(gtkui::gtkui_config()->get_item("autoconnect"), Value(true));
    EXPECT_EQ(gtkui::gtkui_config()->get_item("autoconnect_host_id"), Value(host_id));

    // The connected host offers to disconnect, and cannot be removed.
    dialog = &open_connection_manager();
    ASSERT_TRUE(shows_status(host_id, "connected"));
    EXPECT_EQ(widget<Gtk::Button>(*dialog, "button_connect").get_label(), "_Disconnect");
    EXPECT_FALSE(widget<Gtk::Button>(*dialog, "button_removehost").is_sensitive());
    screenshot(*dialog, "connected");
    click(*dialog, "button_connect");
    // The disconnection stops every component: the dialog closes with them.
    ASSERT_TRUE(run_loop_until([&] { return !ui::client().connected() && !manager().running(); }));

    // Removed: gone from the dialog and from the host list file.
    dialog = &open_connection_manager();
    ASSERT_TRUE(shows_status(host_id, "online"));
    manager().select_host(host_id);
    click(*dialog, "button_removehost");
    EXPECT_FALSE(manager().row_status(host_id).has_value());
    EXPECT_TRUE(manager().hostlist().get_hosts_info().empty());
    EXPECT_TRUE(ui::HostList().get_hosts_info().empty());
    EXPECT_FALSE(widget<Gtk::Button>(*dialog, "button_refresh").is_sensitive());
    close_connection_manager(*dialog);
}

TEST_F(GtkDialogs, ConnectionManagerStartsAndStopsADaemonOnThisMachine)
{
    // The dialog starts the program "ostreld" found on the PATH, in the
    // interface's configuration folder, whose settings keep the daemon's
    // BitTorrent traffic on loopback.
    const char* system_path = std::getenv("PATH");
    const test::ScopedEnv path(
        "PATH", fs::path(OSTRELD_PROGRAM).parent_path().string() + ":" + (system_path ? system_path : "/usr/bin:/bin"));
    test::write_core_conf(client_config, test::torrent_core_conf(downloads));
    const int port = unused_loopback_port();
    // An entry without an account logs in with the local one, from the auth
    // file of the configuration folder that the started daemon reads too.
    const auto hosts = write_hosts({{"127.0.0.1", port, "", ""}});
    configure_disconnected();
    ASSERT_NO_FATAL_FAILURE(start_ui_disconnected());

    Gtk::Dialog* dialog = &open_connection_manager();
    ASSERT_TRUE(shows_status(hosts[0], "offline"));
    EXPECT_EQ(widget<Gtk::Label>(*dialog, "label_startdaemon").get_label(), "_Start Daemon");
    EXPECT_FALSE(widget<Gtk::Button>(*dialog, "button_connect").is_sensitive());
    click(*dialog, "button_startdaemon");
    // It serves once it has written its pid file; on 127.0.0.1 alone.
    std::optional<std::pair<int, int>> started;
    ASSERT_TRUE(
        run_loop_until([&] { return (started = test::read_pid_file(client_config / "ostreld.pid")).has_value(); }));
    EXPECT_EQ(started->second, port);
    const auto addresses = listening_addresses(port);
    EXPECT_FALSE(addresses.empty());
    EXPECT_TRUE(std::all_of(addresses.begin(), addresses.end(), [](const auto& a) { return a == LOOPBACK_HEX; }))
        << testing::PrintToString(addresses);
    // The dialog looks again a second after the start; a daemon slower
    // than that is seen on the refresh.
    click(*dialog, "button_refresh");
    ASSERT_TRUE(shows_status(hosts[0], "online"));
    EXPECT_EQ(widget<Gtk::Label>(*dialog, "label_startdaemon").get_label(), "_Stop Daemon");
    EXPECT_FALSE(widget<Gtk::Button>(*dialog, "button_startdaemon").is_sensitive());

    click(*dialog, "button_connect");
    ASSERT_TRUE(run_loop_until([&] { return ui::client().connected() && !manager().running(); }));
    EXPECT_EQ(ui::client().connection_info()->username, "localclient");

    // Stopped from the dialog: the daemon ends, and with the connection the
    // dialog closes.
    dialog = &open_connection_manager();
    ASSERT_TRUE(shows_status(hosts[0], "connected"));
    EXPECT_EQ(widget<Gtk::Label>(*dialog, "label_startdaemon").get_label(), "_Stop Daemon");
    screenshot(*dialog, "connected");
    const int exit_fd = test::pidfd_of(started->first);
    ASSERT_GE(exit_fd, 0) << "the daemon ended before it was stopped";
    click(*dialog, "button_startdaemon");
    EXPECT_TRUE(run_loop_until([&] {
        pollfd ended{exit_fd, POLLIN, 0};
        return ::poll(&ended, 1, 0) == 1;
    })) << "the daemon still runs";
    ::close(exit_fd);
    EXPECT_TRUE(run_loop_until([&] { return !ui::client().connected() && !manager().running(); }));

    dialog = &open_connection_manager();
    EXPECT_TRUE(shows_status(hosts[0], "offline"));
    EXPECT_EQ(widget<Gtk::Label>(*dialog, "label_startdaemon").get_label(), "_Start Daemon");
    EXPECT_TRUE(widget<Gtk::Button>(*dialog, "button_startdaemon").is_sensitive());
    close_connection_manager(*dialog);
}

// ----- create torrent ---------------------------------------------------------

TEST_F(GtkDialogs, CreateTorrentWritesAFileHereAndHasTheDaemonMakeAndSeedAnother)
{
    const fs::path here = source / "kilo-folder";
    test::write_album(here, 51);
    const fs::path there = source / "lima-folder";
    test::write_album(there, 61);
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());

    const std::string second = "http://127.0.0.1:1/second";
    const std::string third = "udp://127.0.0.1:1/third";
    const std::string tracker_text = fmt::format("{}\n{}\n\n{}", tracker.announce_url(), second, third);
    const Tiers tiers{{0, tracker.announce_url()}, {0, second}, {1, third}};
    // The first URL of the first tier is the main tracker.
    const Announce announce{tracker.announce_url(), {{tracker.announce_url(), second}, {third}}};

    // ----- a folder here, hashed by the interface -----
    click_main_menu("menuitem_createtorrent");
    Gtk::Window* dialog = await_window("create_torrent_dialog");
    ASSERT_TRUE(dialog);
    // The daemon runs on this machine: no path on its machine is offered.
    EXPECT_FALSE(widget<Gtk::Button>(*dialog, "button_remote_path").get_visible());

    click(*dialog, "button_folder");
    auto* chooser = await_toplevel<Gtk::FileChooserDialog>();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->get_action(), Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    ASSERT_NO_FATAL_FAILURE(choose(*chooser, here));
    ASSERT_TRUE(run_loop_until([&] { return source_row(*dialog).has_value(); }));
    EXPECT_EQ(*source_row(*dialog), (Source{here.string(), "document-open-symbolic", ALBUM_SIZE}));
    // The smallest piece size cuts 300 KiB into few enough pieces; the user
    // takes the next one.
    auto& piece_size = widget<Gtk::ComboBox>(*dialog, "combo_piece_size");
    EXPECT_EQ(piece_size.get_active_row_number(), 0);
    piece_size.set_active(1);

    EXPECT_EQ(add_tracker_text(*dialog, tracker_text), "");
    auto& trackers = widget<Gtk::TreeView>(*dialog, "tracker_treeview");
    EXPECT_TRUE(run_loop_until([&] { return tracker_rows(trackers) == tiers; }))
        << testing::PrintToString(tracker_rows(trackers));
    // Backslashes read as slashes; a line that is no URL is dropped.
    set_text(widget<Gtk::TextView>(*dialog, "textview_webseeds"),
             "http://127.0.0.1:1/seed/\nnot a web seed\nhttp:\\\\127.0.0.1:1\\mirror/\n");
    widget<Gtk::Entry>(*dialog, "entry_author").set_text("Kilo Maker");
    widget<Gtk::Entry>(*dialog, "entry_comments").set_text("Made through the dialog");
    widget<Gtk::CheckButton>(*dialog, "chk_private_flag").set_active(true);
    ASSERT_FALSE(widget<Gtk::CheckButton>(*dialog, "chk_add_to_session").get_active());
    screenshot(*dialog, "here");

    // Saved under a name without the suffix, which the dialog adds.
    click(*dialog, "button_save");
    chooser = await_toplevel<Gtk::FileChooserDialog>();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->get_action(), Gtk::FILE_CHOOSER_ACTION_SAVE);
    EXPECT_EQ(chooser->get_current_name(), "kilo-folder.torrent");
    ASSERT_NO_FATAL_FAILURE(choose(*chooser, dir / "kilo"));
    const fs::path made_here = dir / "kilo.torrent";
    // The progress window goes once the file is written.
    ASSERT_TRUE(run_loop_until([&] { return fs::exists(made_here) && !test::visible_window_with("progress_dialog"); }));
    EXPECT_FALSE(fs::exists(dir / "kilo"));
    EXPECT_FALSE(test::visible_window_with("create_torrent_dialog"));

    const lt::torrent_info info(made_here.string());
    EXPECT_EQ(info.name(), "kilo-folder");
    EXPECT_EQ(files_of(info), files_on_disk(here));
    EXPECT_EQ(info.piece_length(), 64 * KIB);
    EXPECT_EQ(announce_of(made_here), announce);
    EXPECT_EQ(webseeds_of(info), (std::vector<std::string>{"http://127.0.0.1:1/seed/", "http://127.0.0.1:1/mirror/"}));
    EXPECT_EQ(info.comment(), "Made through the dialog");
    EXPECT_EQ(info.creator(), "Kilo Maker");
    EXPECT_TRUE(info.priv());
    EXPECT_TRUE(info.info_hashes().has_v1());
    EXPECT_FALSE(info.info_hashes().has_v2());
    EXPECT_TRUE(hashes_match(info, source));
    // Not added to the session.
    EXPECT_TRUE(call("core.get_session_state").as_list().empty());

    // ----- a folder on the daemon's machine, hashed, saved and added there -----
    click_main_menu("menuitem_createtorrent");
    dialog = await_window("create_torrent_dialog");
    ASSERT_TRUE(dialog);
    ASSERT_NO_FATAL_FAILURE(choose_remote_source(*dialog, there));

    // The tracker window opens with the text confirmed last time.
    EXPECT_EQ(add_tracker_text(*dialog, tracker_text), tracker_text);
    auto& remote_trackers = widget<Gtk::TreeView>(*dialog, "tracker_treeview");
    EXPECT_TRUE(run_loop_until([&] { return tracker_rows(remote_trackers) == tiers; }))
        << testing::PrintToString(tracker_rows(remote_trackers));
    widget<Gtk::CheckButton>(*dialog, "chk_add_to_session").set_active(true);
    screenshot(*dialog, "there");

    ASSERT_NO_FATAL_FAILURE(save_remote(*dialog, there, dir / "lima-there"));

    // The daemon writes the file before it adds the torrent.
    ASSERT_TRUE(events->await("TorrentAddedEvent", {})) << events->describe() << daemon->output();
    const fs::path made_there = dir / "lima-there.torrent";
    ASSERT_TRUE(fs::exists(made_there));
    const lt::torrent_info remote_info(made_there.string());
    const std::string id = hex_of(remote_info.info_hashes().v1);
    EXPECT_TRUE(events->await("TorrentAddedEvent", {id})) << events->describe();
    // No format asked for: the daemon's default, v1.
    EXPECT_TRUE(remote_info.info_hashes().has_v1());
    EXPECT_FALSE(remote_info.info_hashes().has_v2());
    EXPECT_EQ(remote_info.name(), "lima-folder");
    EXPECT_EQ(files_of(remote_info), files_on_disk(there));
    EXPECT_EQ(remote_info.piece_length(), 32 * KIB);
    EXPECT_EQ(announce_of(made_there), announce);
    EXPECT_FALSE(remote_info.priv());
    EXPECT_TRUE(hashes_match(remote_info, source));

    EXPECT_EQ(call("core.get_session_state"), Value(List{id}));
    EXPECT_EQ(status(id, {"download_location"}).at("download_location"), Value(source.string()));
    EXPECT_TRUE(await_state(id, "Seeding"));
    EXPECT_TRUE(run_loop_until([&] { return shown_row(id).has_value(); }));
    // The progress window goes after the daemon's last progress event.
    EXPECT_TRUE(run_loop_until([&] { return !test::visible_window_with("progress_dialog"); }));

    // ----- once more onto the same file: the daemon refuses, the user is told -----
    const std::string written = test::read_file(made_there);
    click_main_menu("menuitem_createtorrent");
    dialog = await_window("create_torrent_dialog");
    ASSERT_TRUE(dialog);
    ASSERT_NO_FATAL_FAILURE(choose_remote_source(*dialog, there));
    ASSERT_NO_FATAL_FAILURE(save_remote(*dialog, there, made_there));
    auto* refusal = await_dialog_titled("Torrent creation failed");
    ASSERT_TRUE(refusal);
    screenshot(*refusal, "refused");
    EXPECT_FALSE(test::visible_window_with("progress_dialog"));
    EXPECT_EQ(test::read_file(made_there), written);
    EXPECT_EQ(call("core.get_session_state"), Value(List{id}));
    refusal->response(Gtk::RESPONSE_OK);
}

// ----- edit trackers ----------------------------------------------------------

TEST_F(GtkDialogs, EditTrackersSendsTheEditedTiersToTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(add_planned("mike-trackers", 64 * KIB, true));
    const std::string announce = tracker.announce_url();
    ASSERT_EQ(tiers_of(status(ids.at("mike-trackers"), {"trackers"}).at("trackers")), (Tiers{{0, announce}}));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    ASSERT_NO_FATAL_FAILURE(select_only("mike-trackers"));

    click_torrent_menu("menuitem_edittrackers");
    Gtk::Window* dialog = await_window("edit_trackers_dialog");
    ASSERT_TRUE(dialog);
    auto& view = widget<Gtk::TreeView>(*dialog, "tracker_treeview");
    EXPECT_EQ(tracker_rows(view), (Tiers{{0, announce}}));

    // Added from text: each URL in a tier of its own after the last.
    const std::string alpha = "http://127.0.0.1:1/alpha";
    const std::string bravo = "http://127.0.0.1:1/bravo";
    const std::string charlie = "http://127.0.0.1:1/charlie";
    click(*dialog, "button_add");
    Gtk::Window* add = await_window("add_tracker_dialog");
    ASSERT_TRUE(add);
    EXPECT_FALSE(dialog->is_sensitive());
    set_text(widget<Gtk::TextView>(*add, "textview_trackers"), alpha + "\n" + bravo + "\n\n" + charlie);
    click(*add, "button_add_ok");
    EXPECT_EQ(tracker_rows(view), (Tiers{{0, announce}, {1, alpha}, {2, bravo}, {3, charlie}}));
    EXPECT_TRUE(dialog->is_sensitive());

    // Edited in its window.
    const std::string bravo_two = "http://127.0.0.1:1/bravo-two";
    select_tracker(view, bravo);
    click(*dialog, "button_edit");
    Gtk::Window* edit = await_window("edit_tracker_entry");
    ASSERT_TRUE(edit);
    auto& entry = widget<Gtk::Entry>(*edit, "entry_edit_tracker");
    EXPECT_EQ(entry.get_text(), bravo);
    entry.set_text(bravo_two);
    click(*edit, "button_edit_ok");

    // Removed, and moved between tiers: the announce URL goes two down,
    // the edited one up, and the order changes.
    select_tracker(view, alpha);
    click(*dialog, "button_remove");
    select_tracker(view, bravo_two);
    click(*dialog, "button_up");
    select_tracker(view, announce);
    click(*dialog, "button_down");
    click(*dialog, "button_down");
    const Tiers edited{{1, bravo_two}, {2, announce}, {3, charlie}};
    EXPECT_EQ(tracker_rows(view), edited);
    screenshot(*dialog, "edited");

    click(*dialog, "button_ok");
    EXPECT_TRUE(run_loop_until([&] { return !test::visible_window_with("edit_trackers_dialog"); }));
    EXPECT_EQ(tiers_of(seen_by_interface("core.get_torrent_status", {ids.at("mike-trackers"), List{"trackers"}})
                           .as_map()
                           .at("trackers")),
              edited);
}

// ----- remove, queued torrents, about -----------------------------------------

TEST_F(GtkDialogs, RemoveDialogKeepsOrDeletesTheDownloadedData)
{
    struct Case {
        const char* name;
        // Opened by Shift+Delete in the list (the box comes ticked), or from
        // the Torrent menu (unticked).
        bool shift_delete;
        bool delete_data;
    };
    const std::vector<Case> cases{
        {"romeo-menu-kept", false, false},
        {"sierra-menu-deleted", false, true},
        {"tango-key-deleted", true, true},
        {"uniform-key-kept", true, false},
    };
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(add_planned(c.name, 48 * KIB, true));
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(select_only(c.name));
        if (c.shift_delete) {
            EXPECT_TRUE(test::press_key(tree(), GDK_KEY_Delete, GDK_SHIFT_MASK));
        } else {
            click_torrent_menu("menuitem_remove");
        }
        Gtk::Window* dialog = await_window("remove_torrent_dialog");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(widget<Gtk::Label>(*dialog, "label_torrents").get_text(), c.name);
        auto& delete_files = widget<Gtk::CheckButton>(*dialog, "delete_files");
        auto& warning = widget<Gtk::Label>(*dialog, "warning_label");
        EXPECT_EQ(delete_files.get_active(), c.shift_delete);
        EXPECT_EQ(warning.get_visible(), c.shift_delete);
        delete_files.set_active(c.delete_data);
        EXPECT_EQ(warning.get_visible(), c.delete_data);
        screenshot(*dialog, c.name);
        click(*dialog, "button_ok");

        EXPECT_TRUE(events->await("TorrentRemovedEvent", {ids.at(c.name)})) << events->describe();
        EXPECT_TRUE(run_loop_until([&] { return !shown_row(ids.at(c.name)); }));
        if (c.delete_data) {
            EXPECT_TRUE(run_loop_until([&] { return !fs::exists(downloads / c.name); }));
        }
    }
    EXPECT_TRUE(call("core.get_session_state").as_list().empty());
    // Data kept stays, also after the later removals finished.
    for (const Case& c : cases) EXPECT_EQ(fs::exists(downloads / c.name), !c.delete_data) << c.name;
}

TEST_F(GtkDialogs, QueuedTorrentsWaitForTheConnectionAndAreAddedFromTheirDialog)
{
    files.emplace("victor-queued", make_planned_torrent("victor-queued", 40 * KIB, 1, true));
    files.emplace("whiskey-queued", make_planned_torrent("whiskey-queued", 56 * KIB, 2, true));
    const std::string victor = files.at("victor-queued").path.string();
    const std::string whiskey = files.at("whiskey-queued").path.string();
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    const auto hosts = write_hosts({{"127.0.0.1", daemon->port(), UI_USER, UI_PASSWORD}});
    configure_disconnected();

    // Given on the command line, one of them twice, while no daemon is
    // connected: they wait, each once.
    ASSERT_NO_FATAL_FAILURE(start_ui_disconnected({victor, whiskey, victor}));
    auto& queued = component_registry().get_as<gtkui::QueuedTorrents>("QueuedTorrents");
    EXPECT_EQ(queued.queue(), (std::vector<std::string>{victor, whiskey}));
    const auto queued_item_shown = [&] {
        const auto texts = statusbar_texts();
        return std::find(texts.begin(), texts.end(), "2 Torrents Queued") != texts.end();
    };
    EXPECT_TRUE(run_loop_until(queued_item_shown)) << testing::PrintToString(statusbar_texts());
    EXPECT_TRUE(call("core.get_session_state").as_list().empty());

    // Connected from the connection manager, the queue shows its dialog.
    Gtk::Dialog& manager_dialog = open_connection_manager();
    ASSERT_TRUE(shows_status(hosts[0], "online"));
    click(manager_dialog, "button_connect");
    Gtk::Window* dialog = await_window("queued_torrents_dialog");
    ASSERT_TRUE(dialog);
    std::vector<std::string> listed;
    for (const auto& row : test::view_rows(widget<Gtk::TreeView>(*dialog, "treeview")))
        listed.push_back(test::cell_text(widget<Gtk::TreeView>(*dialog, "treeview"), "Torrent", row));
    EXPECT_EQ(listed, (std::vector<std::string>{"victor-queued.torrent", "whiskey-queued.torrent"}));
    EXPECT_TRUE(call("core.get_session_state").as_list().empty());
    screenshot(*dialog, "queued");

    click(*dialog, "button_add");
    for (const auto* name : {"victor-queued", "whiskey-queued"})
        EXPECT_TRUE(events->await("TorrentAddedEvent", {files.at(name).v1_hash})) << name << events->describe();
    EXPECT_TRUE(queued.queue().empty());
    EXPECT_FALSE(dialog->get_visible());
    EXPECT_TRUE(run_loop_until([&] { return !queued_item_shown(); })) << testing::PrintToString(statusbar_texts());
    EXPECT_EQ(call("core.get_session_state").as_list().size(), 2u);
}

TEST_F(GtkDialogs, AboutDialogShowsTheVersionsOfTheInterfaceDaemonAndEngine)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon_for_ui());
    ASSERT_NO_FATAL_FAILURE(configure_thin_client());
    ASSERT_NO_FATAL_FAILURE(start_ui());
    const std::string daemon_version = call("daemon.info").str();
    const std::string engine_version = call("core.get_libtorrent_version").str();
    ASSERT_FALSE(daemon_version.empty());
    ASSERT_FALSE(engine_version.empty());

    click_main_menu("menuitem_about");
    auto* about = await_toplevel<Gtk::AboutDialog>();
    ASSERT_TRUE(about);
    EXPECT_EQ(about->get_version(), get_version());
    const std::string expected =
        fmt::format("Client: {}\nServer: {}\n\nlibtorrent: {}\n", get_version(), daemon_version, engine_version);
    // The daemon's answers fill the text in place.
    EXPECT_TRUE(run_loop_until([&] { return about->get_comments().raw().ends_with(expected); }))
        << about->get_comments() << "\nexpected the end\n"
        << expected;
    screenshot(*about, "about");
    about->response(Gtk::RESPONSE_CANCEL);
    EXPECT_TRUE(run_loop_until([&] { return !visible_toplevel<Gtk::AboutDialog>(); }));
}

}  // namespace
}  // namespace ostrel
