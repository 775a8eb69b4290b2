// The add-torrent dialog: torrents wait here before they go to the daemon.
// Torrent files (chosen on disk, handed over by another instance, or
// downloaded from a URL), magnet URIs and bare info-hashes are listed; for
// each one the user picks the files to download, renames files and
// folders, and sets the options the torrent is added with (preloaded from
// the daemon's defaults). Magnets get their file list from the daemon
// before they are added. The dialog is built when first needed, not at
// start, and hidden between uses from then on.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/dialog.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/liststore.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::gtkui {

class PathChooser;

// "add_torrent_dialog.ui", "add_torrent_dialog.infohash.ui" and
// "add_torrent_dialog.url.ui", their ids and handler names.
const BuilderUsage& add_torrent_dialog_builder_usage();

class AddTorrentDialog : public Component {
public:
    // A torrent waiting in the list.
    struct PendingTorrent {
        std::string torrent_id;
        std::string name;
        // The torrent file's path, or the magnet URI exactly as given.
        std::string filename;
        // The file list ("path", "size", "download"); empty for a magnet
        // whose metadata is not known.
        List files;
        // The bencoded torrent file; none for such a magnet.
        std::optional<std::string> info;
        // The options it will be added with; none once reverted.
        std::optional<Map> options;
    };

    // The daemon defaults the options start from, asked for on connect and
    // whenever the dialog is shown.
    static const std::vector<std::string>& default_keys();

    // Reads the daemon's defaults through `core_config`, which outlives the
    // dialog. Transient for the main window of `parts`, which outlives the
    // dialog, when there is one.
    AddTorrentDialog(const Parts& parts, ui::CoreConfig& core_config);
    ~AddTorrentDialog() override;

    // Refreshes the defaults.
    Pending<void> start() override;

    // Refreshes the defaults, then shows the dialog; with focus it is
    // presented with the main window's last event time, so that the window
    // manager lets it take the focus.
    void show(bool focus = false);
    // Hides the dialog and forgets every pending torrent.
    void hide();

    // Files that cannot be read as torrents are reported and skipped.
    void add_from_files(const std::vector<std::string>& filenames);
    // Downloads the torrent file, with a progress window, then adds it.
    void add_from_url(const std::string& url);
    // Texts that are not magnet URIs are logged and skipped; the others
    // wait for their metadata from the daemon.
    void add_from_magnets(const std::vector<std::string>& uris);

    // The handlers of the builder files.
    void on_button_file_clicked();
    // The URL prompt, prefilled from the clipboard when that holds a URL or
    // a magnet URI. The main window calls it when the clipboard holds one.
    void on_button_url_clicked();
    void on_button_hash_clicked();
    void on_button_remove_clicked();
    void on_button_trackers_clicked();
    void on_button_cancel_clicked();
    // Sends every pending torrent to the daemon, then hides the dialog.
    void on_button_add_clicked();
    void on_button_apply_clicked();
    void on_button_revert_clicked();
    void on_chk_move_completed_toggled();

    // What the dialog holds, for its users and tests.
    std::vector<PendingTorrent> pending() const;
    Gtk::Dialog& dialog();
    Glib::RefPtr<Gtk::Builder> builder();
    Gtk::TreeView& torrents_view();
    Gtk::TreeView& files_view();
    Glib::RefPtr<Gtk::TreeStore> files_store();
    PathChooser& download_location_chooser();
    PathChooser& move_completed_chooser();
    // The torrent file chooser while it is open.
    Gtk::FileChooserDialog* file_chooser();
    // The progress window of the newest URL download while it runs.
    Gtk::Dialog* download_dialog();

    // Whether the dialog's widgets exist yet: they are made when first
    // needed (any call above but start, hide, pending, file_chooser and
    // download_dialog).
    bool built() const { return impl_ != nullptr; }

private:
    struct Impl;
    Impl& impl();

    const Parts& parts_;
    ui::CoreConfig& core_config_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
