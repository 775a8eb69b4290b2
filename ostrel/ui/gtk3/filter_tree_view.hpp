// The filter tree of the sidebar: torrent states, tracker hosts, owners and
// any category a daemon plugin adds, each value with its number of
// torrents, refreshed every 2 s from the daemon. Selecting an entry filters
// the torrent list; a context menu acts on every listed torrent.
#pragma once

#include <gdk/gdk.h>
#include <gdkmm/pixbuf.h>
#include <glibmm/refptr.h>
#include <gtkmm/builder.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/menu.h>
#include <gtkmm/treemodelcolumn.h>
#include <gtkmm/treemodelfilter.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

// The context menu's file, its id and its handlers.
const BuilderUsage& filtertreeview_builder_usage();

// The store's columns. A category header row holds "cat" in `cat` and the
// category key in `value`; a filter row holds the category key and the
// filter value.
struct FilterTreeColumns : Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<Glib::ustring> cat;
    Gtk::TreeModelColumn<Glib::ustring> value;
    Gtk::TreeModelColumn<Glib::ustring> label;
    Gtk::TreeModelColumn<int> count;
    Gtk::TreeModelColumn<Glib::RefPtr<Gdk::Pixbuf>> image;
    Gtk::TreeModelColumn<bool> shown;
    FilterTreeColumns()
    {
        add(cat);
        add(value);
        add(label);
        add(count);
        add(image);
        add(shown);
    }
};

class FilterTreeView : public Component {
public:
    static constexpr std::string_view HEADER_CAT = "cat";
    static constexpr std::string_view TAB_NAME = "filters";

    // Registers the component "FilterTreeView" (update every 2 s). Needs the
    // sidebar of `parts`, which outlives the tree: the tree becomes its tab
    // "filters". Hiding the sidebar selects the default filter. The torrent
    // list it filters, the menu bar whose actions its menu runs and the
    // tracker icons it shows it finds in `parts` at each use.
    explicit FilterTreeView(const Parts& parts);
    ~FilterTreeView() override;

    // Fills the fixed part of the tree; the first update follows at once.
    Pending<void> start() override;
    // Clears the tree.
    Pending<void> stop() override;
    // Asks the daemon for the counts and applies them when they arrive; does
    // not wait for the answer (and does nothing while stopped).
    Pending<void> update() override;

    // Selects the row (state, "All").
    void select_default_filter();

    // The context menu's actions: select every torrent of the list, and
    // pause or resume them all.
    void on_select_all();
    void on_pause_all();
    void on_resume_all();

    // Mouse handling of the tree (public for the toolkit-free paths of
    // tests). Answers whether the click was handled.
    bool on_button_press(const GdkEventButton& event);

    static const FilterTreeColumns& columns();
    Gtk::TreeView& treeview() { return *treeview_; }
    Glib::RefPtr<Gtk::TreeStore> treestore() const { return store_; }
    Glib::RefPtr<Gtk::TreeModelFilter> model_filter() const { return filter_; }
    Gtk::Menu& menu() { return *menu_; }
    // The store row of a category's header, or of one of its values;
    // invalid when there is none.
    Gtk::TreeModel::iterator find_header(const std::string& category) const;
    Gtk::TreeModel::iterator find_row(const std::string& category, const std::string& value) const;

private:
    // Category, value and count of the row last right-clicked.
    struct Clicked {
        std::string cat;
        std::string value;
        int count = 0;
    };

    void build_view();
    void load_menu();
    void reset_maps();
    void fill_fixed_tree();
    Gtk::TreeModel::iterator add_header(const std::string& category, const std::string& label, bool shown);
    void update_row(const std::string& category, const std::string& value, int count, std::string label = {});
    void set_row_image(const Gtk::TreeModel::iterator& row, const std::string& category, const std::string& value);
    void fetch_tracker_icon(const Gtk::TreeModel::iterator& row, const std::string& host);
    void apply_filter_tree(const Value& answer);
    void render_label(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row);
    void on_selection_changed();
    void select_store_row(const Gtk::TreeModel::Path& store_path);
    void select_all_torrents();
    void run_menubar_action(std::string_view handler);

    const Parts& parts_;
    SideBar& sidebar_;
    std::shared_ptr<Config> config_;
    Glib::RefPtr<Gtk::TreeStore> store_;
    Glib::RefPtr<Gtk::TreeModelFilter> filter_;
    std::unique_ptr<Gtk::TreeView> treeview_;
    // Owned by the view's column.
    Gtk::CellRendererPixbuf* image_renderer_ = nullptr;
    Gtk::CellRendererText* label_renderer_ = nullptr;
    Gtk::CellRendererText* count_renderer_ = nullptr;
    Glib::RefPtr<Gtk::Builder> menu_builder_;
    Gtk::Menu* menu_ = nullptr;
    std::vector<Gtk::Widget*> menu_items_;

    std::map<std::string, Gtk::TreeModel::iterator> headers_;
    std::map<std::pair<std::string, std::string>, Gtk::TreeModel::iterator> rows_;
    bool expand_once_ = false;
    // The store path of the last selected row.
    std::optional<Gtk::TreeModel::Path> selected_path_;
    Clicked clicked_;
    bool started_ = false;
    // Answers and icons from before the last start or stop are dropped.
    unsigned generation_ = 0;

    std::vector<sigc::connection> connections_;
    // Callbacks waiting on the daemon or the icon cache hold it weakly.
    Liveness<FilterTreeView> alive_;
};

}  // namespace ostrel::gtkui
