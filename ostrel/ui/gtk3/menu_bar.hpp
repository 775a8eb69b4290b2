// The main window's menu bar and the torrent menu (also the torrent list's
// context menu): daemon calls on the selected torrents, dialogs, view
// toggles and the per-torrent option submenus.
#pragma once

#include <gtkmm/menu.h>
#include <gtkmm/separatormenuitem.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::gtkui {

// The builder files this component reads (the main window's and its own),
// the widget ids it looks up and the handler names it registers.
const BuilderUsage& menubar_builder_usage();

// Which torrents the actions apply to, and the last status the torrent list
// holds for one of them.
class TorrentSelection {
public:
    virtual ~TorrentSelection() = default;
    virtual std::vector<std::string> selected() const = 0;
    virtual Map status(const std::string& torrent_id) const = 0;
};

// The selection of the torrent list in `parts`, read at each use (the list
// is made after the menu bar); empty while there is none.
std::unique_ptr<TorrentSelection> torrent_view_selection(const Parts& parts);

class MenuBar : public Component {
public:
    // Needs the main window of `parts`: takes its builder, registers the
    // "on_" handlers with it and connects its own builder's signals. Reads
    // the daemon's limits through `core_config`, which outlives the bar.
    // The other parts it reaches (the session proxy, the bars it toggles,
    // the dialogs it opens) it finds in `parts` at each use. `selection`:
    // the torrent list's when empty.
    MenuBar(const Parts& parts, ui::CoreConfig& core_config, std::unique_ptr<TorrentSelection> selection = {});
    ~MenuBar() override;

    Pending<void> start() override;
    Pending<void> stop() override;

    // "menu_torrent" is sensitive only while the torrent list has a selection.
    void update_menu();
    // Whether the interface copied a magnet URI itself since the last call;
    // clears the mark.
    bool magnet_copied();
    Gtk::Menu& torrentmenu();
    // For plugins: a shown separator appended to the torrent menu.
    Gtk::SeparatorMenuItem& add_torrentmenu_separator();

    // Runs the action behind a handler name ("on_menuitem_pause_activate");
    // the toolbar's buttons forward here. Throws std::out_of_range for an
    // unknown name.
    void activate(std::string_view handler_name);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
