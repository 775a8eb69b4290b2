// The "Files" page of the details notebook: the selected torrent's files as
// a folder tree with size, progress and download priority. Priorities are
// set for files and whole folders, files and folders are renamed by editing
// their names or by dragging rows onto folders, and a file is opened or
// shown in the file manager when the daemon runs on this machine. The tree
// follows renames made anywhere through the daemon's rename events.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/menu.h>
#include <gtkmm/treeview.h>
#include <gtkmm/treeviewcolumn.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/client/daemon_proxy.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/files_tab_changes.hpp"
#include "ostrel/ui/gtk3/files_tab_tree.hpp"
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

// The page: its view, context menu and keys, the refresh of the torrent
// shown, opening its files on this machine and the saved column layout.
// The tree's content is the FilesTabTree's; what the user changes goes to
// the daemon through the FilesTabChanges.
class FilesTab : public Tab {
public:
    static constexpr std::string_view STATE_FILE = "files_tab.state";

    // Takes its page, view and menu from the "MainWindow" component's
    // builder, registers the menu handlers there and the rename and removal
    // event handlers with the client, then restores the saved layout. Must
    // be built before the main window first shows.
    explicit FilesTab(const Parts& parts);
    FilesTab(const Parts& parts, FilesTabHooks hooks);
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

    Gtk::TreeView& treeview() { return view_; }
    Gtk::Menu& file_menu() { return *menu_; }
    FilesTabTree& tree() { return tree_; }
    FilesTabChanges& changes() { return changes_; }

    // The menu items' actions besides the priorities (changes()).
    void open_selected();
    void show_selected();
    void expand_all();

    // Input on the view (public for the toolkit-free paths of tests). They
    // answer whether the event was handled.
    bool on_button_press(const GdkEventButton& event);
    bool on_key_press(const GdkEventKey& event);

private:
    void build_columns();
    void connect_view_signals();
    void register_handlers();
    void register_event_handlers();
    void deregister_event_handlers();

    void on_status(const std::string& torrent_id, const Map& status);
    void popup_menu(const GdkEvent* event);
    void show_local_files(bool open);

    FilesTabHooks hooks_;
    Gtk::TreeView& view_;
    FilesTabTree tree_;
    FilesTabChanges changes_;
    Gtk::TreeViewColumn* filename_column_ = nullptr;
    Gtk::Menu* menu_ = nullptr;
    std::vector<Gtk::Widget*> local_items_;
    std::vector<Gtk::Widget*> priority_items_;
    // The torrent shown was last reported as a seed: it takes no priorities.
    bool is_seed_ = false;

    std::vector<std::pair<std::string, ui::EventHandler>> event_handlers_;
    std::vector<sigc::connection> connections_;
    // Callbacks waiting on the daemon hold it weakly.
    Liveness<FilesTab> alive_;
};

}  // namespace ostrel::gtkui
