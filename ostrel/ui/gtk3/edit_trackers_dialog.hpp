// Editing the tracker list of one torrent: rows of (tier, URL) that the user
// extends from pasted text, edits, removes and moves between tiers, sent to
// the daemon when confirmed. Tracker lists typed as text are read by
// ostrel/ui/tracker_text.hpp, for this dialog and the add-torrent and
// create-torrent dialogs.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/dialog.h>
#include <gtkmm/liststore.h>
#include <gtkmm/treemodel.h>
#include <gtkmm/treeview.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/services/tracker_text.hpp"

namespace Gtk {
class Window;
}

namespace ostrel::ui {
class SessionProxy;
}

namespace ostrel::gtkui {

// "edit_trackers.ui", "edit_trackers.add.ui", "edit_trackers.edit.ui", their
// ids and their handler names.
const BuilderUsage& edit_trackers_dialog_builder_usage();

using ui::trackers_tiers_from_text;
using ui::TrackerTiers;

// The columns of a tracker list: tier, then URL.
struct TrackerColumns : Gtk::TreeModelColumnRecord {
    TrackerColumns()
    {
        add(tier);
        add(url);
    }
    Gtk::TreeModelColumn<int> tier;
    Gtk::TreeModelColumn<Glib::ustring> url;
};
const TrackerColumns& tracker_columns();

// The next free tier (one more than the highest, 0 for an empty list) and
// the URLs in row order, of a list with the columns above.
std::pair<int, std::vector<std::string>> last_tier_trackers_from_liststore(
    const Glib::RefPtr<Gtk::TreeModel>& liststore);

class EditTrackersDialog {
public:
    // Without a torrent id the dialog is never shown. With a parent the
    // dialog is transient for it. The trackers are read through `proxy`,
    // the interface's session proxy; without one from the daemon itself.
    EditTrackersDialog(std::optional<std::string> torrent_id, Gtk::Window* parent = nullptr,
                       ui::SessionProxy* proxy = nullptr);
    ~EditTrackersDialog();
    EditTrackersDialog(const EditTrackersDialog&) = delete;
    EditTrackersDialog& operator=(const EditTrackersDialog&) = delete;

    // Asks for the torrent's trackers and answers at once; the dialog shows
    // when they arrive. The result fires once: Gtk::RESPONSE_OK when changed
    // trackers were sent, Gtk::RESPONSE_CANCEL when nothing was sent,
    // Gtk::RESPONSE_DELETE_EVENT when the window was closed. The windows are
    // destroyed then; the dialog keeps itself alive until that moment.
    // Without a torrent id the result never fires.
    Pending<int> run();

    // The dialog window; nullptr once it has answered.
    Gtk::Dialog* dialog();
    // The add and edit windows (kept hidden between uses); nullptr once
    // the dialog has answered.
    Gtk::Dialog* add_window();
    Gtk::Dialog* edit_window();
    // The builder holding all three windows.
    Glib::RefPtr<Gtk::Builder> builder() const;
    // The list of (tier, URL) rows as shown.
    Glib::RefPtr<Gtk::ListStore> liststore() const;
    Gtk::TreeView& treeview();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
