// Making a new torrent file from a file or a folder: hashed here on a
// worker thread, or, for a path on the machine of a daemon elsewhere, by
// the daemon, which reports its progress with events. The user picks the
// source, the piece size (preselected from the source's size), trackers in
// tiers, web seeds, author, comment and the private flag, and where the
// torrent file goes; the new torrent can be added to the session at once.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/dialog.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/liststore.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/gtk3/builder_usage.hpp"

namespace ostrel::gtkui {

class BaseDialog;

// The four "create_torrent_dialog*.ui" files, the tracker text file, their
// ids and handler names.
const BuilderUsage& create_torrent_dialog_builder_usage();

// The bytes of a piece size text ("16 MiB", "512 KiB"): its leading number
// counts MiB below 32 and KiB otherwise; the unit text is not read. None
// when the text does not begin with a positive number.
std::optional<std::int64_t> piece_size_from_text(std::string_view text);

// The index of the first piece size that cuts `source_size` bytes into
// fewer than 2048 pieces; the last index when none does (none for an empty
// list). Sizes of none are passed over.
std::optional<std::size_t> preselect_piece_size(const std::vector<std::optional<std::int64_t>>& piece_sizes,
                                                std::uint64_t source_size);

// The torrent file name for what the user entered: ".torrent" is appended
// unless the name already ends in it (and is more than just that).
std::string torrent_file_target(std::string target);

// The web seeds of the text: its lines, backslashes read as slashes, that
// are URLs.
std::vector<std::string> webseeds_from_text(std::string_view text);

class CreateTorrentDialog {
public:
    CreateTorrentDialog();
    ~CreateTorrentDialog();
    CreateTorrentDialog(const CreateTorrentDialog&) = delete;
    CreateTorrentDialog& operator=(const CreateTorrentDialog&) = delete;

    // Builds and shows the dialog (transient for the main window); it keeps
    // itself alive until it is saved, cancelled or closed, so the caller
    // may let go of it at once. The remote-path button is shown only while
    // connected to a daemon on another machine.
    void show();

    // The dialog window; nullptr before show and once it is gone.
    Gtk::Dialog* dialog();
    // The builder of the dialog and its prompts.
    Glib::RefPtr<Gtk::Builder> builder() const;
    // The source row (path, icon name, size) and the (tier, URL) rows.
    Glib::RefPtr<Gtk::ListStore> files_store() const;
    Glib::RefPtr<Gtk::ListStore> trackers_store() const;

    // The windows that wait for an answer, each while it is open: the open
    // or save file chooser, the tracker text dialog and the question
    // before an existing torrent file is replaced.
    Gtk::FileChooserDialog* file_chooser();
    Gtk::Dialog* add_tracker_dialog();
    BaseDialog* replace_question();
    // The progress window of the creation this dialog started, while that
    // creation runs (it outlives the dialog).
    Gtk::Dialog* progress_window();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
