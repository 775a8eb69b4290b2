// The model of the "Files" page: each torrent's file list as the daemon
// reported it (kept for the session), and the folder tree of the torrent
// shown, built from its list and refreshed with progress and priorities.
// Renames reported by the daemon change the lists and move the rows of the
// tree in place.
#pragma once

#include <giomm/icon.h>
#include <glibmm/refptr.h>
#include <gtkmm/treemodel.h>
#include <gtkmm/treemodelcolumn.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// The store's columns, in store order.
struct FilesTabColumns : Gtk::TreeModelColumnRecord {
    FilesTabColumns();
    // A file's base name, or a folder's name followed by "/".
    Gtk::TreeModelColumn<Glib::ustring> name;
    // Bytes; a folder's is the sum of everything below it.
    Gtk::TreeModelColumn<std::uint64_t> size;
    Gtk::TreeModelColumn<Glib::ustring> progress_text;
    // Percent, 0 to 100.
    Gtk::TreeModelColumn<float> progress;
    // Files only.
    Gtk::TreeModelColumn<int> priority;
    // The file's index in the torrent; -1 for a folder.
    Gtk::TreeModelColumn<int> index;
    Gtk::TreeModelColumn<Glib::RefPtr<Gio::Icon>> icon;
};

class FilesTabTree {
public:
    // What a row takes until the daemon reports the file's priority: the
    // daemon's own default for the files of a new torrent.
    static constexpr int DEFAULT_PRIORITY = 4;

    // A store sorted by name; `view` shows it (it is detached from the view
    // while the tree is built).
    explicit FilesTabTree(Gtk::TreeView& view);
    FilesTabTree(const FilesTabTree&) = delete;
    FilesTabTree& operator=(const FilesTabTree&) = delete;

    const Glib::RefPtr<Gtk::TreeStore>& store() const { return store_; }
    const FilesTabColumns& columns() const { return columns_; }

    // The torrent shown; none when cleared.
    const std::optional<std::string>& torrent_id() const { return torrent_id_; }
    // Empties the tree and forgets the torrent shown.
    void clear();
    // Shows another torrent: empty, or at once the tree of its file list
    // when that is known.
    void show(const std::string& torrent_id);

    // The file list last received for a torrent; null when unknown.
    const List* file_list(const std::string& torrent_id) const;
    // Keeps the file list of the torrent shown and builds its tree anew.
    void set_file_list(const List& files);
    // Writes each file's progress and priority (by file index) where they
    // changed, except on the row being edited (`editing_index`; -1 while a
    // folder is edited, which also holds the folders' percentages back).
    void update_files(const List& progress, const List& priorities, std::optional<int> editing_index);

    // The path of a row below the torrent's top: its ancestors' names and
    // its own ("root/a/x", "root/a/").
    std::string row_path(const Gtk::TreeModel::iterator& row) const;
    // The row at such a path; invalid when there is none.
    Gtk::TreeModel::iterator find_row(const std::string& path) const;

    // The daemon's events, registered by the tab while it exists.
    void on_torrent_file_renamed(const std::string& torrent_id, int index, const std::string& name);
    void on_torrent_folder_renamed(const std::string& torrent_id, const std::string& old_folder,
                                   const std::string& new_folder);
    void on_torrent_removed(const std::string& torrent_id);

private:
    void rebuild(const List& files);
    void update_folder_percentages();
    void update_folder_sizes();
    Gtk::TreeModel::iterator add_folder_row(const Gtk::TreeModel::iterator& parent, const std::string& name);
    // The folder row of every component of `folders` from the top level
    // down, made where missing; invalid for an empty list (the top level).
    Gtk::TreeModel::iterator ensure_folders(const std::vector<std::string>& folders);
    // Removes `folder` and then each ancestor while it has no children.
    void remove_empty_folders(Gtk::TreeModel::iterator folder);
    Gtk::TreeModel::iterator find_file_row(int index) const;
    Gtk::TreeModel::iterator child_folder(const Gtk::TreeModel::iterator& parent, const std::string& name) const;

    Gtk::TreeView& view_;
    FilesTabColumns columns_;
    Glib::RefPtr<Gtk::TreeStore> store_;
    std::optional<std::string> torrent_id_;
    std::map<std::string, List> file_lists_;
};

}  // namespace ostrel::gtkui
