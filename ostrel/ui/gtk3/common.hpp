// Small helpers shared by the desktop interface: comparison that tolerates
// missing values, images, radio-list menus, tree rows, the magnet handler,
// view state files, clipboard text and address parsing.
#pragma once

#include <gdkmm/pixbuf.h>
#include <glibmm/main.h>
#include <gtkmm/builder.h>
#include <gtkmm/filechooser.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/treemodel.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::gtkui {

// -1, 0 or 1 as x is less than, equal to or greater than y. A missing
// (none) value is smaller than any other; numbers (bool included) compare
// by value, strings and lists within their kind. Other pairs of unlike
// kinds, and maps, throw std::invalid_argument.
int cmp(const Value& x, const Value& y);

// -1, 0 or 1 as `a` sorts before, with or after `b`.
template <typename T>
int three_way(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The path of the interface's builder file `name` (in the data tree's
// glade folder).
std::string glade_file(std::string_view name);

// The builder's widget `id` as a T. A missing widget, or one of another
// class, is a fault of the builder file: it throws naming the id.
template <typename T>
T* builder_widget(const Glib::RefPtr<Gtk::Builder>& builder, std::string_view id)
{
    T* found = nullptr;
    if (builder) builder->get_widget(std::string(id), found);
    if (!found) throw std::runtime_error("the builder has no widget \"" + std::string(id) + "\" of the expected class");
    return found;
}

// builder_widget() for a widget that is used at once.
template <typename T>
T& builder_ref(const Glib::RefPtr<Gtk::Builder>& builder, std::string_view id)
{
    return *builder_widget<T>(builder, id);
}

// A fully transparent RGBA image of size x size.
Glib::RefPtr<Gdk::Pixbuf> create_blank_pixbuf(int size = 16);
// An image; a relative name is taken from the image folder. With size > 0
// it is scaled to fit size x size, keeping its aspect. A load failure is
// logged and gives a blank image (of `size`, or 16 without one).
Glib::RefPtr<Gdk::Pixbuf> get_pixbuf(std::string_view filename, int size = 0);
// The application logo at size x size; at 64 pixels from a copy drawn
// beforehand, with no SVG renderer loaded.
Glib::RefPtr<Gdk::Pixbuf> get_logo(int size);
// The window icon of the main window and the dialogs: the theme's "ostrel"
// icon at 64 pixels, or the logo (also when the theme's "ostrel" is the
// logo's own file in the image folder).
Glib::RefPtr<Gdk::Pixbuf> get_ostrel_icon();

// The image folder, added (once) to the icon theme's search path, so that
// icons named rather than loaded from a file (the tray's "ostrel-panel")
// are found in it: no system icon theme knows this program's own images.
std::filesystem::path use_image_folder_in_icon_theme();

// The torrent state icons (16 pixels, loaded once, shared).
Glib::RefPtr<Gdk::Pixbuf> icon_downloading();
Glib::RefPtr<Gdk::Pixbuf> icon_seeding();
Glib::RefPtr<Gdk::Pixbuf> icon_inactive();
Glib::RefPtr<Gdk::Pixbuf> icon_alert();
Glib::RefPtr<Gdk::Pixbuf> icon_queued();
Glib::RefPtr<Gdk::Pixbuf> icon_checking();

// Called with the item that was toggled (radio items) or activated
// ("Other..."). Items are told apart by their names ("unlimited", "other")
// and otherwise by their labels.
using RadioMenuCallback = std::function<void(Gtk::MenuItem&)>;

struct RadioMenuOptions {
    // Added after the value's text, after a blank; empty for none.
    std::string suffix;
    bool show_notset = false;
    std::string notset_label = "∞";
    double notset_lessthan = 0;
    bool show_other = false;
};

// A menu of radio items, one per preset in ascending order, labelled with
// the value's text (a real value keeps its decimal point: "5.0"); the one
// equal to a non-zero `pref_value` is active. A current value above zero
// that is not among the presets is shown as well; `value_list` (the stored
// preset list) is never changed. The menu's first child is a hidden radio
// item, active while no visible item is (GTK keeps one item of a group on).
std::unique_ptr<Gtk::Menu> build_menu_radio_list(const List& value_list, const RadioMenuCallback& callback,
                                                 const Value& pref_value, const RadioMenuOptions& options = {});

// Moves `row` with all its descendants to be the last child of `parent`
// (an invalid iterator: the top level); with move_siblings, the rows after
// it at its level move as well, in order. Rows are copied and the sources
// removed, so iterators the caller holds into them become invalid.
void reparent_iter(const Glib::RefPtr<Gtk::TreeStore>& store, const Gtk::TreeIter& row, const Gtk::TreeIter& parent,
                   bool move_siblings = false);

// Makes the program ostrel-gtk beside the running one the desktop's
// magnet-link handler when there is none, or always with `overwrite`
// (register_magnet_handler). True only when it is the handler now.
bool associate_magnet_links(bool overwrite = false);

// Writes `value` to the state file of that name (in the gtk3ui_state
// folder), keeping the previous content as "<name>.bak". Logs and never
// throws: a failed backup writes nothing, a failed write restores the backup.
void save_pickled_state_file(std::string_view filename, const Value& value);
// The content of the state file, else of its backup; none when neither
// reads. Logs and never throws.
std::optional<Value> load_pickled_state_file(std::string_view filename);

// Scope for refilling a tree view's store from scratch: the store is
// detached, cleared and unsorted for the refill, then sorted and attached
// again when the scope ends.
class ListViewReplaceTreestore {
public:
    explicit ListViewReplaceTreestore(Gtk::TreeView& view);
    ~ListViewReplaceTreestore();
    ListViewReplaceTreestore(const ListViewReplaceTreestore&) = delete;
    ListViewReplaceTreestore& operator=(const ListViewReplaceTreestore&) = delete;

private:
    Gtk::TreeView& view_;
    Glib::RefPtr<Gtk::TreeModel> model_;
    int sort_column_ = 0;
    Gtk::SortType sort_order_ = Gtk::SORT_ASCENDING;
    bool had_sort_column_ = false;
};

// The clipboard's text, else the primary selection's, stripped of white
// space; none when both are empty. Answers on a later turn of the loop.
Pending<std::optional<std::string>> get_clipboard_text();

// True when the default display's type name contains `word`, ignoring case
// ("X11", "quartz").
bool windowing(std::string_view word);

// "10.0.0.1:6881" or "[::1]:6881" as address and port; none when the text
// is not an IP address with a decimal port (0-65535).
std::optional<std::pair<std::string, int>> parse_ip_port(std::string_view text);

// A daemon call; one that cannot be sent (no connection) answers the
// failure instead of throwing.
Pending<Value> daemon_call(const std::string& method, List args = {});
// A daemon call whose answer nothing waits for: a failure, or a call that
// cannot be sent, is only logged (log_failed_call, by `log`, the caller's).
void send_and_forget(const log::Logger& log, const std::string& method, List args = {});

// Logs that `what` failed: as a warning, or at debug level when it failed
// because the daemon connection was lost, which the interface reports
// once by itself instead of once per call that was under way.
void log_failed_call(const log::Logger& log, const std::string& what, const Failure& failure);

// For a result nothing waits for: its failure is logged (log_failed_call)
// by `log` (the caller's, which lives as long as the program), naming
// `what`.
template <typename T>
void log_failure(const Pending<T>& result, const log::Logger& log, std::string what)
{
    result.add_callbacks([](auto&&...) {},
                         [&log, what = std::move(what)](const Failure& f) { log_failed_call(log, what, f); });
}

// Asks the daemon for the values of `keys` through the settings cache and
// hands each key and value of the answer to `apply`; a failure is logged as
// a warning by `log`.
void fetch_config_values(ui::CoreConfig& core_config, const log::Logger& log, std::vector<std::string> keys,
                         std::function<void(const std::string& key, const Value& value)> apply);

// A window that answered from inside its own signal goes on the toolkit's
// next idle turn, not under the emission.
template <typename W>
void retire(std::unique_ptr<W>& window)
{
    if (!window) return;
    window->hide();
    std::shared_ptr<W> last(window.release());
    Glib::signal_idle().connect_once([last] {});
}

// The two filters of a chooser for torrent files: "Torrent files"
// ("*.torrent"), then "All files".
void add_torrent_file_filters(Gtk::FileChooser& chooser);

}  // namespace ostrel::gtkui
