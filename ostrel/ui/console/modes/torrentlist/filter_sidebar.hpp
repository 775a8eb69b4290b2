// The filter sidebar of the torrent list (component "FilterSidebar"): one
// check box per torrent state, exactly one checked, whose choice filters the
// table; the boxes show how many torrents are in each state.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/async/component.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/console/widgets/sidebar.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::console {

class TorrentList;

class FilterSidebar : public Sidebar, public Component {
public:
    static constexpr std::string_view COMPONENT_NAME = "FilterSidebar";

    // Height is the screen's rows - 2, width console.conf's sidebar_width.
    FilterSidebar(TorrentList& torrentlist, Config& config);

    // Every second: while shown and connected, asks the daemon for the
    // state counts.
    Pending<void> update() override;
    // The "state" list of a filter tree answer: (state, count) pairs. Sets
    // the texts of the matching boxes and redraws when any changed.
    void update_filter_counts(const List& states);

    // Space checks the active box (and filters on it); Up and Down move;
    // "+" and "-" resize.
    ReadState handle_read(int c) override;
    // Stores the new width in console.conf and lays the screen out again.
    void on_resize(int width) override;

    // The index of the checked box.
    int checked_index() const { return checked_index_; }
    // The name of the checked box ("All", "Seeding", ...).
    std::string checked_name() const;

private:
    int sidebar_width() const;

    TorrentList& torrentlist_;
    Config& config_;
    int checked_index_ = 0;
};

}  // namespace ostrel::console
