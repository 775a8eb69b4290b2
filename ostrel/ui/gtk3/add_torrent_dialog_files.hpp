// The file tree of the add-torrent dialog: a tree store built from a
// torrent's file list, the download toggles of its rows, and the path
// arithmetic of renaming a file or a folder before the torrent is added.
#pragma once

#include <gtkmm/treemodel.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>
#include <sigc++/connection.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

struct AddFileColumns : Gtk::TreeModelColumnRecord {
    AddFileColumns()
    {
        add(download);
        add(name);
        add(size);
        add(index);
        add(inconsistent);
        add(icon);
    }
    Gtk::TreeModelColumn<bool> download;
    // A folder's name ends with "/".
    Gtk::TreeModelColumn<Glib::ustring> name;
    // A folder's is the sum of everything below it.
    Gtk::TreeModelColumn<guint64> size;
    // -1 for folders.
    Gtk::TreeModelColumn<gint64> index;
    Gtk::TreeModelColumn<bool> inconsistent;
    Gtk::TreeModelColumn<Glib::ustring> icon;
};
const AddFileColumns& add_file_columns();

inline constexpr std::string_view FOLDER_ICON = "folder-symbolic";
inline constexpr std::string_view FILE_ICON = "text-x-generic-symbolic";

// Shows `store` in `view` with its columns: a check box without title,
// "Filename" (icon and editable name) and "Size". Clicking a check box
// calls `toggled` with the row's path, a finished edit calls `edited` with
// the row's path and the new text; the connections go to `connections`.
void build_file_view(Gtk::TreeView& view, const Glib::RefPtr<Gtk::TreeStore>& store,
                     std::vector<sigc::connection>& connections, std::function<void(const Glib::ustring&)> toggled,
                     std::function<void(const Glib::ustring&, const Glib::ustring&)> edited);

// A click on the check box of the row at `clicked`: with several rows
// selected each selected row is toggled, else the clicked one; each
// toggled row and everything below it takes the opposite of the row's
// flag. The folders then follow their files.
void toggle_rows(Gtk::TreeView& view, const Glib::RefPtr<Gtk::TreeStore>& store, const Glib::ustring& clicked);

// The paths (row_path) of the expanded folders, and expanding them again
// after the store was refilled.
std::set<std::string> expanded_folders(Gtk::TreeView& view, const Glib::RefPtr<Gtk::TreeStore>& store);
void expand_folders(Gtk::TreeView& view, const Glib::RefPtr<Gtk::TreeStore>& store,
                    const std::set<std::string>& folders);

// Appends the rows of `files` (maps with "path", "size" and "download",
// true when absent) to the empty store: paths split at "/" into nested
// folders in first-seen order, each folder followed by its contents, then
// the folders' flags set from the files below them.
void fill_file_tree(const Glib::RefPtr<Gtk::TreeStore>& store, const List& files);

// Sets the row and every row below it to `download`.
void set_download_below(const Gtk::TreeModel::Row& row, bool download);

// Recomputes every folder from its children up: all on or all off makes it
// on or off, anything else makes it inconsistent (its own flag kept).
void update_folder_states(const Glib::RefPtr<Gtk::TreeStore>& store);

// File index -> download flag of every file row.
std::map<std::int64_t, bool> download_flags(const Glib::RefPtr<Gtk::TreeModel>& model);

// The row's path in the torrent: its folders' names (each ending in "/")
// followed by its own name.
std::string row_path(const Gtk::TreeModel::iterator& row);

// The text of an edited name as a relative path: backslashes read as
// slashes, then leading and trailing "/" removed, then surrounding blanks.
std::string clean_rename_text(std::string_view text);

// (file index, new path) for every file a rename moves; none when the
// rename changes nothing or is refused. `old_path` is the row's path (a
// folder's ends in "/"). Refused: an empty name, a component that is
// empty, "." or "..", and a result where two files share a path or a file
// stands where a folder is.
using RenamedPaths = std::vector<std::pair<std::int64_t, std::string>>;
std::optional<RenamedPaths> rename_paths(const List& files, const std::string& old_path, std::string_view new_text);

}  // namespace ostrel::gtkui
