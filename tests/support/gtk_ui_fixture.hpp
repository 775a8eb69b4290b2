// The rung of the fixture ladder for end-to-end tests of the desktop
// interface: the real GtkUI built in this process on a private X server
// (tests/support/with-xvfb), as a thin client of the fixture's ostreld or
// standalone with the daemon inside it, its stored settings written first
// as a person would have left them, and the orderly close at the end. Each
// test keeps pictures of the main window in <build>/artefacts/gtk.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/services/host_list.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"
#include "tests/support/gtk_driver.hpp"
#include "tests/support/quiet_core_conf.hpp"

namespace ostrel::test {

class GtkUITest : public DaemonTorrentTest {
protected:
    // The account the interface logs in with: an entry naming the local
    // account would log in with this machine's own auth file instead.
    static inline const std::string UI_USER = "tester";
    static inline const std::string UI_PASSWORD = "tester-secret";

    const std::filesystem::path client_config = dir / "client";
    // Torrent ids by the names the tests give them.
    std::map<std::string, std::string> ids;
    std::unique_ptr<LibtorrentSeeder> peer;
    std::optional<gtkui::GlibLoopScope> glib;
    std::unique_ptr<gtkui::GtkUI> ui;
    bool loop_stopped = false;

    void SetUp() override
    {
        init_gtk();
        DaemonTorrentTest::SetUp();
        glib.emplace(client_loop());
    }

    void TearDown() override
    {
        screenshot();
        close_ui();
        peer.reset();
        glib.reset();
        DaemonTorrentTest::TearDown();
    }

    // The interface's account on the running daemon.
    void create_ui_account() { call("core.create_account", {UI_USER, UI_PASSWORD, "ADMIN"}); }

    // ----- the interface -----

    // The interface's stored settings, as a person would have left them.
    void configure(const Map& settings)
    {
        auto config = gtkui::gtkui_config();
        const Map common{{"show_connection_manager_on_start", false},
                         {"check_new_releases", false},
                         {"autostart_localhost", false},
                         {"enable_system_tray", false},
                         {"interactive_add", false}};
        for (const auto& [key, value] : common) config->set_item(key.as_string(), value);
        for (const auto& [key, value] : settings) config->set_item(key.as_string(), value);
        config->save();
    }

    // Thin client: one host entry, the daemon's, connected to at start.
    void configure_thin_client(const Map& settings = {})
    {
        ui::HostList hosts;
        for (const auto& host : hosts.get_hosts_info()) hosts.remove_host(host.host_id);
        const auto added = hosts.add_host("127.0.0.1", Value(daemon->port()), UI_USER, UI_PASSWORD);
        ASSERT_TRUE(run_loop_until([&] { return added.is_ready(); }));
        ASSERT_TRUE(added.has_value()) << added.failure().message();
        Map all{{"standalone", false}, {"autoconnect", true}, {"autoconnect_host_id", added.value()}};
        for (const auto& [key, value] : settings) all.set(key, value);
        configure(all);
    }

    // Standalone: the daemon of the interface itself, in this folder.
    void configure_standalone(const Map& settings = {})
    {
        write_core_conf(client_config, torrent_core_conf(downloads));
        Map all{{"standalone", true}};
        for (const auto& [key, value] : settings) all.set(key, value);
        configure(all);
    }

    // Builds the interface as the program does, with `torrents` on its
    // command line, and runs its start-up until the torrent list runs.
    void start_ui(const std::vector<std::string>& torrents = {})
    {
        build_ui(torrents);
        ASSERT_TRUE(run_loop_until([&] { return view().get_state() == Component::STARTED; }));
        ASSERT_TRUE(main_window().visible());
    }

    // As start_ui, for a thin client that connects nowhere at start: the
    // start-up is over once the window shows.
    void start_ui_disconnected(const std::vector<std::string>& torrents = {})
    {
        build_ui(torrents);
        ASSERT_TRUE(run_loop_until([&] { return ui->thin_client_started() && main_window().visible(); }));
        ASSERT_FALSE(ui::client().connected());
    }

    // The interface built, its start-up scheduled for the loop to run.
    void build_ui(const std::vector<std::string>& torrents)
    {
        ui = std::make_unique<gtkui::GtkUI>(
            torrents,
            gtkui::GtkUIHooks{.stop_loop = [this] { loop_stopped = true; }, .restart = [] {}, .handle_signals = false});
        ui->schedule_startup();
    }

    // The orderly close, through the event every quit fires.
    void close_ui()
    {
        if (!ui) return;
        if (!ui->closed()) {
            gtkui::fire_event(gtkui::GTKUI_CLOSE_EVENT).ignore_failure();
            EXPECT_TRUE(run_loop_until([&] { return ui->closed(); }));
        }
        ui.reset();
        auto& client = ui::client();
        if (client.is_standalone()) {
            client.stop_standalone();
        } else if (client.connected()) {
            const auto gone = client.disconnect();
            run_loop_until([&] { return gone.is_ready(); });
        }
        client_loop().run_ready();
    }

    gtkui::MainWindow& main_window() { return component_registry().get_as<gtkui::MainWindow>("MainWindow"); }
    gtkui::TorrentView& view() { return component_registry().get_as<gtkui::TorrentView>("TorrentView"); }
    gtkui::MenuBar& menubar() { return component_registry().get_as<gtkui::MenuBar>("MenuBar"); }
    Gtk::TreeView& tree() { return view().treeview(); }

    template <class T>
    T& main_widget(const std::string& id)
    {
        return builder_widget<T>(main_window().get_builder(), id);
    }

    // A picture of the main window as <suite>.<test>.png, or with a suffix
    // as <suite>.<test>-<suffix>.png.
    void screenshot(const std::string& suffix = {})
    {
        if (!ui || !component_registry().find_as<gtkui::MainWindow>("MainWindow")) return;
        screenshot(main_window().window(), suffix);
    }

    // A picture of another window of the interface (a dialog), named the
    // same way.
    void screenshot(Gtk::Window& window, const std::string& suffix)
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = fmt::format("{}.{}{}", info->test_suite_name(), info->name(),
                                             suffix.empty() ? std::string() : "-" + suffix);
        const std::filesystem::path file = std::filesystem::path(GTK_ARTEFACTS_DIR) / (name + ".png");
        // What the window shows only once the last changes were painted.
        EXPECT_TRUE(await_painted(window, [](const std::function<bool()>& done) { return run_loop_until(done); }));
        EXPECT_TRUE(save_screenshot(window, file)) << file;
    }

    // The visible window (a dialog) whose builder id is `id`, once it
    // shows; nullptr when none came.
    Gtk::Window* await_window(const std::string& id)
    {
        Gtk::Window* found = nullptr;
        run_loop_until([&] { return (found = visible_window_with(id)) != nullptr; });
        return found;
    }

    // The daemon's answer to a call sent on the interface's own connection:
    // the daemon answers one connection in order, so it has seen every call
    // the interface sent before.
    Value seen_by_interface(const std::string& method, List args = {})
    {
        return await_value(ui::client().call(method, std::move(args)));
    }

    // ----- reading the list -----

    std::string id_of(const Gtk::TreeModel::iterator& view_row) { return view().row_id(view().store_iter(view_row)); }

    // The view's row of a torrent, when it is shown.
    std::optional<Gtk::TreeModel::iterator> shown_row(const std::string& torrent_id)
    {
        for (const auto& row : view_rows(tree()))
            if (id_of(row) == torrent_id) return row;
        return std::nullopt;
    }

    // The names of the shown rows, top to bottom, as drawn.
    std::vector<std::string> shown_names()
    {
        std::vector<std::string> names;
        for (const auto& row : view_rows(tree())) names.push_back(cell_text(tree(), "Name", row));
        return names;
    }

    // The ids of the shown rows, sorted.
    std::vector<std::string> shown_ids()
    {
        std::vector<std::string> out;
        for (const auto& row : view_rows(tree())) out.push_back(id_of(row));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The row's drawn text in a column; "" while it is not shown.
    std::string drawn(const std::string& name, const std::string& column)
    {
        const auto row = shown_row(ids.at(name));
        return row ? cell_text(tree(), column, *row) : "";
    }

    // Selects the named torrent alone, as a click on its row does.
    void select_only(const std::string& name)
    {
        std::optional<Gtk::TreeModel::iterator> row;
        ASSERT_TRUE(run_loop_until([&] { return (row = shown_row(ids.at(name))).has_value(); }))
            << name << " is not in the list";
        auto selection = tree().get_selection();
        selection->unselect_all();
        selection->select(*row);
        ASSERT_EQ(view().get_selected_torrents(), std::vector<std::string>{ids.at(name)});
    }
};

}  // namespace ostrel::test
