// The torrent list on a real main window, in standalone mode over a scripted
// daemon that answers status requests from a table of torrents, on virtual
// time so the status cache's age and the search delay are the test's to move.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/search_box.hpp"
#include "ostrel/ui/gtk3/store_values.hpp"
#include "ostrel/ui/gtk3/tool_bar.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/gtk3/stand_in_handlers.hpp"

namespace ostrel::gtkui {

inline const std::string ID_UBUNTU(40, 'a');
inline const std::string ID_DEBIAN(40, 'b');
inline const std::string ID_FEDORA(40, 'c');

// Ids that sort after the fixture's.
inline std::string new_id(int i)
{
    const std::string digits = std::to_string(i);
    return "d" + std::string(39 - digits.size(), '0') + digits;
}

// The ids a status request's filter names.
inline std::set<Value> id_set(const Map& filter)
{
    const auto& ids = filter.at("id").as_list();
    return {ids.begin(), ids.end()};
}

class TorrentViewFixture : public ::testing::Test {
protected:
    TorrentViewFixture()
    {
        torrents[ID_UBUNTU] = status("ubuntu.iso", "Downloading", 0, 42.7);
        torrents[ID_DEBIAN] = status("debian.iso", "Paused", 1, 10.0);
        torrents[ID_FEDORA] = status("Fedora", "Seeding", -1, 100.0);
        // Fixtures built on this one may set their own before SetUp.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) { return respond(call); };
    }

    static Map status(const std::string& name, const std::string& state, int queue, double progress)
    {
        return Map{{"name", name},
                   {"state", state},
                   {"queue", queue},
                   {"progress", progress},
                   {"owner", "alice"},
                   {"total_wanted", 1000},
                   {"eta", 0},
                   {"download_payload_rate", 0},
                   {"upload_payload_rate", 0}};
    }

    void SetUp() override
    {
        ui::client().start_standalone(daemon.factory());
        session_proxy.make();
        core_config = std::make_unique<ui::CoreConfig>();
        PathChoosersHandler::create(*core_config);
        main_window.make(parts);
        menubar.make(parts, *core_config);
        toolbar.make(parts);
        view.make(parts);
        before_first_show();
        register_stand_in_handlers(*main_window);
        main_window->first_show();
        const auto started = component_registry().start(std::string("TorrentView"));
        drain();
        ASSERT_TRUE(started.is_ready());
        ASSERT_TRUE(view->got_state());
    }

    // Makes what registers handlers with the main window (the first show
    // connects them); handlers nobody registered get stand-ins.
    virtual void before_first_show() {}

    void TearDown() override
    {
        drain();
        view.reset();
        toolbar.reset();
        menubar.reset();
        main_window.reset();
        PathChoosersHandler::destroy_instance();
        core_config.reset();
        session_proxy.reset();
        ui::client().stop_standalone();
    }

    // The daemon's filter: ids, a state, a name (case-folded unless it ends
    // in "::match").
    bool selected_by(const std::string& id, const Map& torrent, const Map& filter) const
    {
        if (const Value* ids = filter.find_string("id")) {
            const auto& list = ids->as_list();
            if (std::find(list.begin(), list.end(), Value(id)) == list.end()) return false;
        }
        if (const Value* state = filter.find_string("state")) {
            const Value wanted = state->is_list() ? state->as_list().at(0) : *state;
            if (torrent.at("state") != wanted) return false;
        }
        if (const Value* name = filter.find_string("name")) {
            std::string text = name->as_string();
            std::string have = torrent.at("name").as_string();
            const bool match_case = text.ends_with("::match");
            if (match_case) {
                text.resize(text.size() - 7);
            } else {
                std::transform(text.begin(), text.end(), text.begin(), ::tolower);
                std::transform(have.begin(), have.end(), have.begin(), ::tolower);
            }
            if (have.find(text) == std::string::npos) return false;
        }
        return true;
    }

    // One torrent's status from the same table.
    Map answer_for(const test::ScriptedDaemon::Call& call) const
    {
        Map answer;
        const auto it = torrents.find(call.args.at(0).as_string());
        if (it != torrents.end())
            for (const auto& key : call.args.at(1).as_list())
                if (const Value* v = it->second.find(key)) answer.set(key, *v);
        return answer;
    }

    std::optional<Value> respond(const test::ScriptedDaemon::Call& call)
    {
        if (call.method == "core.get_torrent_status") {
            // Held requests stay unanswered; the test answers them itself.
            if (hold_status) return std::nullopt;
            return Value(answer_for(call));
        }
        if (call.method == "core.get_session_state") {
            List ids;
            for (const auto& [id, _] : torrents) ids.emplace_back(id);
            return Value(ids);
        }
        if (call.method == "core.get_torrents_status") {
            const Map& filter = call.args.at(0).as_map();
            Map answer;
            for (const auto& [id, torrent] : torrents) {
                if (!selected_by(id, torrent, filter)) continue;
                Map keys;
                for (const auto& key : call.args.at(1).as_list())
                    if (const Value* v = torrent.find(key)) keys.set(key, *v);
                answer.set(id, keys);
            }
            return Value(answer);
        }
        return Value();
    }

    void drain()
    {
        while (loop.run_ready() > 0) {
        }
    }

    // Past the status cache's age, so the next request reaches the daemon.
    void age_cache() { loop.advance(Duration(2)); }

    void refresh()
    {
        age_cache();
        const auto done = view->update(false);
        ASSERT_TRUE(loop.run_until([&] { return done.is_ready(); }, Duration(10)));
        drain();
    }

    // The names of the shown rows, in view order.
    std::vector<std::string> shown_names()
    {
        std::vector<std::string> names;
        const int name = view->get_column_index("Name").at(1);
        for (const auto& row : view->treeview_sort_model()->children()) names.push_back(cell_text(row, name));
        return names;
    }

    // The filters of the list's status requests (the status cache's own
    // fetch of every key of added torrents left out).
    std::vector<Map> status_requests()
    {
        std::vector<Map> filters;
        for (const auto& call : daemon.calls_to("core.get_torrents_status"))
            if (!call.args.at(1).as_list().empty()) filters.push_back(call.args.at(0).as_map());
        return filters;
    }

    Gtk::TreeModel::Path view_path(const std::string& id)
    {
        const int column = view->get_column_index("torrent_id").at(0);
        for (const auto& row : view->treeview_sort_model()->children())
            if (cell_text(row, column) == id) return view->treeview_sort_model()->get_path(row);
        throw std::runtime_error("no shown row for " + id);
    }

    void select(const std::vector<std::string>& ids)
    {
        auto selection = view->treeview().get_selection();
        selection->unselect_all();
        for (const auto& id : ids) selection->select(view_path(id));
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    test::TempConfigDir config;
    Loop loop{clock};
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    std::map<std::string, Map> torrents;
    bool hold_status = false;
    Parts parts;
    OwnedPart<ui::SessionProxy> session_proxy{parts.session_proxy};
    std::unique_ptr<ui::CoreConfig> core_config;
    OwnedPart<MainWindow> main_window{parts.main_window};
    OwnedPart<MenuBar> menubar{parts.menubar};
    OwnedPart<ToolBar> toolbar{parts.toolbar};
    OwnedPart<TorrentView> view{parts.torrentview};
};

}  // namespace ostrel::gtkui
