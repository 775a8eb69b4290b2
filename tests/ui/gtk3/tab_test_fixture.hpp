// The summary tabs over the torrent list's fixture: the scripted daemon
// also answers one torrent's status from the same table of torrents.
#pragma once

#include <gtkmm/label.h>

#include <string>
#include <vector>

#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/tab.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {

class TabFixture : public TorrentViewFixture {
protected:
    // One refresh of the tab with the daemon's current values.
    void refresh_tab(Tab& tab)
    {
        age_cache();
        tab.update();
        drain();
    }

    template <typename T = Gtk::Label>
    T* widget(const std::string& id)
    {
        return builder_widget<T>(main_window->get_builder(), id);
    }

    // The text a label shows, and the markup it was given.
    std::string shown(const std::string& id) { return widget(id)->get_text(); }
    std::string markup(const std::string& id) { return widget(id)->get_label(); }

    // The key lists of the single-torrent status requests, in order.
    std::vector<List> requested_keys()
    {
        std::vector<List> keys;
        for (const auto& call : daemon.calls_to("core.get_torrent_status")) keys.push_back(call.args.at(1).as_list());
        return keys;
    }
};

}  // namespace ostrel::gtkui
