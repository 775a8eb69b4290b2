// The "Status" tab: transfer totals, speeds, peers, times and the progress
// of the selected torrent, with the pieces bar in place of the progress bar
// when show_piecesbar is on.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/progressbar.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/tab.hpp"

namespace ostrel::gtkui {

class PiecesBar;

const BuilderUsage& status_tab_builder_usage();

class StatusTab : public DisplayTab {
public:
    explicit StatusTab(const Parts& parts);
    ~StatusTab() override;

    void update() override;
    void clear() override;

    // The keys one refresh asks for.
    std::vector<std::string> request_keys() const;
    // The pieces bar while it is switched on.
    PiecesBar* piecesbar() const { return piecesbar_.get(); }

private:
    void on_show_piecesbar(bool show);
    void apply_status(const Map& status);

    Gtk::Box* progress_box_ = nullptr;
    Gtk::ProgressBar* progressbar_ = nullptr;
    std::unique_ptr<PiecesBar> piecesbar_;
    bool show_piecesbar_ = false;
    Liveness<StatusTab> self_;
};

}  // namespace ostrel::gtkui
