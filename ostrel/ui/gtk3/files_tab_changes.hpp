// What the user changes on the "Files" page, sent to the daemon: download
// priorities of the selected files and folders, names edited in place and
// rows dragged onto folders. The tree itself is left as it is: it changes
// when the daemon reports the new priorities and renames.
#pragma once

#include <glibmm/ustring.h>
#include <gtkmm/treemodel.h>
#include <gtkmm/treeview.h>

#include <optional>
#include <string>

#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

class FilesTabTree;

class FilesTabChanges {
public:
    // For the torrent `tree` shows, with the rows selected in `view`.
    FilesTabChanges(const FilesTabTree& tree, Gtk::TreeView& view);
    FilesTabChanges(const FilesTabChanges&) = delete;
    FilesTabChanges& operator=(const FilesTabChanges&) = delete;

    // Sets `priority` for the selected rows and every file below them,
    // sending the priorities of all the torrent's files.
    void set_selected_priority(int priority);

    // Editing the name cell.
    void on_editing_started(const Glib::ustring& path);
    void on_editing_canceled();
    void on_name_edited(const Glib::ustring& path, const Glib::ustring& new_text);
    // The index of the row whose name is being edited; -1 for a folder.
    const std::optional<int>& editing_index() const { return editing_index_; }

    // The drag's data: the selected rows' tree paths as a JSON array of
    // texts ("0:1").
    std::string drag_selection_text() const;
    // A drop of that data over the row at `drop_row` (none: over no row).
    void on_drop(const std::string& data, const std::optional<Gtk::TreeModel::Path>& drop_row);

private:
    void send_rename_files(const List& renames) const;
    void send_rename_folder(const std::string& folder, const std::string& new_folder) const;

    const FilesTabTree& tree_;
    Gtk::TreeView& view_;
    std::optional<int> editing_index_;
};

}  // namespace ostrel::gtkui
