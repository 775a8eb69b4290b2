// The "Options" page of the details notebook: edits the per-torrent options
// of every selected torrent at once. It shows the options the selected
// torrents share (a check box whose value differs between them is shown
// inconsistent), notices what the user changed, and on Apply sends only the
// changed options.
#pragma once

#include <sigc++/connection.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/tab.hpp"
#include "ostrel/wire/value.hpp"

namespace Gtk {
class Box;
class Button;
class CheckButton;
class SpinButton;
}  // namespace Gtk

namespace ostrel::gtkui {

class PathChooser;

// The main builder's ids the tab reads and the handlers it registers.
const BuilderUsage& options_tab_builder_usage();

class OptionsTab : public Tab {
public:
    // The list key of the move-completed folder chooser.
    static constexpr const char* PATHS_LIST_KEY = "move_completed_paths_list";

    // Binds the widgets of the "MainWindow" component's builder, builds the
    // folder chooser and registers the tab's handlers with the window.
    explicit OptionsTab(const Parts& parts);
    ~OptionsTab() override;

    // Requests the options of the selected torrents and shows them; the
    // page is insensitive while nothing is selected.
    void update() override;
    // Forgets the selection, the values shown and the inconsistent keys;
    // the widgets keep what they show.
    void clear() override;

    // Sends the options whose widgets differ from what was shown.
    void apply();

    PathChooser& path_chooser() { return *path_chooser_; }
    // The values last shown; none since the last clear.
    const std::optional<Map>& shown() const { return prev_status_; }
    const std::set<std::string>& inconsistent_keys() const { return inconsistent_keys_; }

private:
    void on_status(const Map& torrents);
    void show(const Map& status);
    Value widget_value(const TabWidget& widget) const;
    void set_widget_value(const TabWidget& widget, const Value& value);
    void set_ratio_widgets_sensitive(bool sensitive);
    void set_apply_sensitive(bool sensitive);
    HandlerMap handlers();
    void on_chk_toggled(Gtk::CheckButton* check);

    Gtk::Widget* page_;
    Gtk::Button* button_apply_;
    Gtk::CheckButton* chk_move_completed_;
    Gtk::CheckButton* chk_stop_at_ratio_;
    Gtk::SpinButton* spin_stop_ratio_;
    Gtk::CheckButton* chk_remove_at_ratio_;
    Gtk::Box* chooser_box_;
    std::unique_ptr<PathChooser> path_chooser_;
    std::vector<sigc::connection> connections_;

    std::optional<std::vector<std::string>> torrent_ids_;
    std::optional<Map> prev_status_;
    std::set<std::string> inconsistent_keys_;
    // The daemon answered no status for any selected torrent while nothing
    // was shown for this selection: the page stays insensitive.
    bool no_status_ = false;
    // Handlers and answers that outlive the tab find it gone.
    Liveness<OptionsTab> alive_;
};

}  // namespace ostrel::gtkui
