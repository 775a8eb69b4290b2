// The "Trackers" tab: next announce, current tracker and its status, the
// number of trackers and whether the torrent is private.
#pragma once

#include <gtkmm/button.h>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/tab.hpp"

namespace ostrel::gtkui {

const BuilderUsage& trackers_tab_builder_usage();

class TrackersTab : public DisplayTab {
public:
    explicit TrackersTab(const Parts& parts);

    void update() override;
    void clear() override;

    // The edit-trackers button's handler.
    void on_button_edit_trackers_clicked();

private:
    void apply_status(const Map& status);

    Gtk::Button* edit_trackers_button_ = nullptr;
    Liveness<TrackersTab> self_;
};

}  // namespace ostrel::gtkui
