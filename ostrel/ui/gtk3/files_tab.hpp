// The "Files" page of the details notebook: the selected torrent's files as
// a folder tree with size, progress and download priority. Priorities are
// set for files and whole folders, files and folders are renamed by editing
// their names or by dragging rows onto folders, and a file is opened or
// shown in the file manager when the daemon runs on this machine. The tree
// follows renames made anywhere through the daemon's rename events.
#pragma once

#include <gdk/gdk.h>
#include <giomm/icon.h>
#include <glibmm/refptr.h>
#include <gtkmm/menu.h>
#include <gtkmm/treemodel.h>
#include <gtkmm/treemodelcolumn.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui/daemon_proxy.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/tab.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// The main builder's ids the tab reads and the handlers it registers.
const BuilderUsage& files_tab_builder_usage();

// What the tab asks of the machine it runs on; tests replace them.
struct FilesTabHooks {
    // Whether the daemon shares this machine's files (the client's
    // is_localhost when empty).
    std::function<bool()> is_local{};
    // The desktop's opener and file-manager view (open_file / show_file of
    // the platform when empty), with the main window's event time.
    std::function<void(const std::filesystem::path&, std::int64_t)> open_file{};
    std::function<void(const std::filesystem::path&, std::int64_t)> show_file{};
};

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

class FilesTab : public Tab {
public:
    static constexpr std::string_view STATE_FILE = "files_tab.state";
    // What a row takes until the daemon reports the file's priority: the
    // daemon's own default for the files of a new torrent.
    static constexpr int DEFAULT_PRIORITY = 4;

    // Takes its page, view and menu from the "MainWindow" component's
    // builder, registers the menu handlers there and the rename and removal
    // event handlers with the client, then restores the saved layout. Must
    // be built before the main window first shows.
    FilesTab();
    explicit FilesTab(FilesTabHooks hooks);
    ~FilesTab() override;

    // Refreshes from the first selected torrent of "TorrentView"; clears
    // the page when nothing is selected.
    void update() override;
    // Empties the tree and forgets the shown torrent.
    void clear() override;
    // Shows the open and show items only for a daemon on this machine.
    void start() override;
    void save_state() override;
    void load_state();

    Gtk::TreeView& treeview() { return *view_; }
    const Glib::RefPtr<Gtk::TreeStore>& treestore() const { return store_; }
    const FilesTabColumns& columns() const { return columns_; }
    Gtk::Menu& file_menu() { return *menu_; }
    const std::optional<std::string>& torrent_id() const { return torrent_id_; }
    // The file list last received for a torrent; null when unknown.
    const List* file_list(const std::string& torrent_id) const;

    // The path of a row below the torrent's top: its ancestors' names and
    // its own ("root/a/x", "root/a/").
    std::string row_path(const Gtk::TreeModel::iterator& row) const;
    // The row at such a path; invalid when there is none.
    Gtk::TreeModel::iterator find_row(const std::string& path) const;

    // The menu items' actions.
    void set_selected_priority(int priority);
    void open_selected();
    void show_selected();
    void expand_all();

    // Input on the view (public for the toolkit-free paths of tests). They
    // answer whether the event was handled.
    bool on_button_press(const GdkEventButton& event);
    bool on_key_press(const GdkEventKey& event);
    void on_editing_started(const Glib::ustring& path);
    void on_editing_canceled();
    void on_name_edited(const Glib::ustring& path, const Glib::ustring& new_text);
    // The drag's data: the selected rows' tree paths as a JSON array of
    // texts ("0:1").
    std::string drag_selection_text() const;
    // A drop of that data over the row at `drop_row` (none: over no row).
    void on_drop(const std::string& data, const std::optional<Gtk::TreeModel::Path>& drop_row);

    // Event handlers, registered with the client while the tab exists.
    void on_torrent_file_renamed(const std::string& torrent_id, int index, const std::string& name);
    void on_torrent_folder_renamed(const std::string& torrent_id, const std::string& old_folder,
                                   const std::string& new_folder);
    void on_torrent_removed(const std::string& torrent_id);

private:
    void build_columns();
    void connect_view_signals();
    void register_handlers();
    void register_event_handlers();
    void deregister_event_handlers();

    void on_status(const std::string& torrent_id, const Map& status);
    void rebuild_tree(const List& files);
    void update_folder_percentages();
    void update_folder_sizes();
    void popup_menu(const GdkEvent* event);
    void show_local_files(bool open);
    void send_rename_files(const List& renames) const;
    void send_rename_folder(const std::string& folder, const std::string& new_folder) const;

    Gtk::TreeModel::iterator add_folder_row(const Gtk::TreeModel::iterator& parent, const std::string& name);
    // The folder row of every component of `folders` from the top level
    // down, made where missing; invalid for an empty list (the top level).
    Gtk::TreeModel::iterator ensure_folders(const std::vector<std::string>& folders);
    // Removes `folder` and then each ancestor while it has no children.
    void remove_empty_folders(Gtk::TreeModel::iterator folder);
    Gtk::TreeModel::iterator find_file_row(int index) const;
    Gtk::TreeModel::iterator child_folder(const Gtk::TreeModel::iterator& parent, const std::string& name) const;

    FilesTabHooks hooks_;
    FilesTabColumns columns_;
    Glib::RefPtr<Gtk::TreeStore> store_;
    Gtk::TreeView* view_ = nullptr;
    Gtk::TreeViewColumn* filename_column_ = nullptr;
    Gtk::Menu* menu_ = nullptr;
    std::vector<Gtk::Widget*> local_items_;
    std::vector<Gtk::Widget*> priority_items_;

    std::optional<std::string> torrent_id_;
    std::map<std::string, List> file_lists_;
    // The index of the row whose name is being edited; -1 for a folder.
    std::optional<int> editing_index_;
    bool is_seed_ = false;

    std::vector<std::pair<std::string, ui::EventHandler>> event_handlers_;
    std::vector<sigc::connection> connections_;
    // Callbacks waiting on the daemon hold it weakly.
    std::shared_ptr<FilesTab*> alive_;
};

}  // namespace ostrel::gtkui
