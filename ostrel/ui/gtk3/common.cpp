/*
 * Helpers shared by the GTK interface. They cover ordering of wire values (cmp), image loading
 * with blank fallbacks and cached state icons, radio-list menus of preset values, moving
 * tree-store rows, magnet handler registration, and JSON state files with a backup. Also here are
 * a guard that detaches and clears a view's model for refilling, clipboard reading, address
 * parsing, and daemon calls that log their failures. ListViewReplaceTreestore needs an order:
 * construct it before refilling the store and let it go after.
 */
#include "ostrel/ui/gtk3/common.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ostrel/files/safe_replace.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/magnet_handler.hpp"
#include "ostrel/platform/net_checks.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/services/core_config.hpp"

namespace ostrel::gtkui {

// Resolves the name inside the "glade" folder of the package's resources.
std::string glade_file(std::string_view name)
{
    return resource_filename("ostrel.ui.gtk3", std::filesystem::path("glade") / name).string();
}

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.common");

bool numeric(const Value& v)
{
    return v.is_bool() || v.is_number();
}

// Bools compare as the numbers 0 and 1.
Value as_number(const Value& v)
{
    return v.is_bool() ? Value(v.as_bool() ? 1 : 0) : v;
}

// Compares element by element, and the first unequal pair decides; otherwise the shorter list
// sorts first. For example, [1,2] against [1,2,3] gives -1.
int compare_lists(const List& a, const List& b)
{
    const auto common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (const int c = cmp(a[i], b[i]); c != 0) return c;
    return three_way(a.size(), b.size());
}

}  // namespace

// Returns -1, 0 or 1. Bools and numbers compare with each other, with true as 1, so cmp(true, 0.5)
// is 1. None sorts before any other value, and two Nones are equal. Any other pair of different
// kinds throws std::invalid_argument.
int cmp(const Value& x, const Value& y)
{
    if (numeric(x) && numeric(y)) {
        const auto order = as_number(x) <=> as_number(y);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    if (x.is_string() && y.is_string()) return three_way(x.as_string(), y.as_string());
    if (x.is_list() && y.is_list()) return compare_lists(x.as_list(), y.as_list());
    // Compares "is not None" flags: false sorts before true, so None comes first.
    if (x.is_none() || y.is_none()) return three_way(!x.is_none(), !y.is_none());
    throw std::invalid_argument(std::string("cannot compare ") + Value::kind_name(x.kind()) + " with " +
                                Value::kind_name(y.kind()));
}

// ----- images ---------------------------------------------------------------

Glib::RefPtr<Gdk::Pixbuf> create_blank_pixbuf(int size)
{
    auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, size, size);
    // Filling with 0 makes every pixel fully transparent.
    pixbuf->fill(0x00000000);
    return pixbuf;
}

// Relative names are looked up through get_pixmap. A positive size scales the image to fit a
// size×size square, keeping its aspect ratio. If loading fails, a transparent square of that size,
// or of 16 when no size is given, is returned instead.
Glib::RefPtr<Gdk::Pixbuf> get_pixbuf(std::string_view filename, int size)
{
    const std::filesystem::path name(filename);
    const auto path = name.is_absolute() ? name : get_pixmap(filename);
    try {
        if (size > 0) return Gdk::Pixbuf::create_from_file(path.string(), size, size, true);
        return Gdk::Pixbuf::create_from_file(path.string());
    } catch (const Glib::Error& e) {
        logger().warning("Unable to load image {}: {}", path.string(), e.what().raw());
    }
    return create_blank_pixbuf(size > 0 ? size : 16);
}

namespace {

constexpr std::string_view LOGO = "ostrel.svg";
// The logo as the SVG renders at the window icon's size. Drawing the SVG
// loads the SVG renderer (librsvg, some 6 MiB resident for the life of the
// process), which nothing else a window shows at start needs.
constexpr int DRAWN_LOGO_SIZE = 64;
constexpr std::string_view DRAWN_LOGO = "ostrel64.png";

}  // namespace

Glib::RefPtr<Gdk::Pixbuf> get_logo(int size)
{
    // At 64 pixels the PNG copy is loaded, so the SVG renderer is not loaded at all.
    if (size == DRAWN_LOGO_SIZE) return get_pixbuf(DRAWN_LOGO, size);
    return get_pixbuf(LOGO, size);
}

// Prefers the theme's "ostrel" icon at 64 pixels. If the theme has none, if the icon is the SVG
// logo itself, or if loading fails, the drawn PNG is used.
Glib::RefPtr<Gdk::Pixbuf> get_ostrel_icon()
{
    const auto theme = Gtk::IconTheme::get_default();
    if (theme) {
        try {
            // With the image folder on the theme's search path, the theme's
            // "ostrel" may be the logo itself: then its drawn copy serves.
            const Gtk::IconInfo icon = theme->lookup_icon("ostrel", DRAWN_LOGO_SIZE);
            if (icon && std::filesystem::path(icon.get_filename().raw()) != get_pixmap(LOGO)) return icon.load_icon();
        } catch (const Glib::Error& e) {
            logger().warning("Unable to load the theme's ostrel icon: {}", e.what().raw());
        }
    }
    return get_logo(DRAWN_LOGO_SIZE);
}

// Appends the pixmap folder to the theme's search path only if it is not already there. The folder
// is returned even when there is no default theme.
std::filesystem::path use_image_folder_in_icon_theme()
{
    const std::filesystem::path folder = get_pixmap("ostrel-panel.png").parent_path();
    const auto theme = Gtk::IconTheme::get_default();
    if (!theme) return folder;
    const auto searched = theme->get_search_path();
    if (std::find(searched.begin(), searched.end(), folder.string()) == searched.end())
        theme->append_search_path(folder.string());
    return folder;
}

namespace {

enum class StateIcon { downloading, seeding, inactive, alert, queued, checking };

// The map is built on first use, so every state icon loads together then. at() finds every
// enumerator, since each one has an entry.
const Glib::RefPtr<Gdk::Pixbuf>& state_icon(StateIcon which)
{
    static const std::map<StateIcon, Glib::RefPtr<Gdk::Pixbuf>> icons = {
        {StateIcon::downloading, get_pixbuf("downloading16.png")}, {StateIcon::seeding, get_pixbuf("seeding16.png")},
        {StateIcon::inactive, get_pixbuf("inactive16.png")},       {StateIcon::alert, get_pixbuf("alert16.png")},
        {StateIcon::queued, get_pixbuf("queued16.png")},           {StateIcon::checking, get_pixbuf("checking16.png")},
    };
    return icons.at(which);
}

}  // namespace

Glib::RefPtr<Gdk::Pixbuf> icon_downloading()
{
    return state_icon(StateIcon::downloading);
}
Glib::RefPtr<Gdk::Pixbuf> icon_seeding()
{
    return state_icon(StateIcon::seeding);
}
Glib::RefPtr<Gdk::Pixbuf> icon_inactive()
{
    return state_icon(StateIcon::inactive);
}
Glib::RefPtr<Gdk::Pixbuf> icon_alert()
{
    return state_icon(StateIcon::alert);
}
Glib::RefPtr<Gdk::Pixbuf> icon_queued()
{
    return state_icon(StateIcon::queued);
}
Glib::RefPtr<Gdk::Pixbuf> icon_checking()
{
    return state_icon(StateIcon::checking);
}

// ----- radio-list menus -----------------------------------------------------

namespace {

// Whole numbers as integers, reals with their decimal point ("5.0").
std::string value_label(const Value& v)
{
    // Example: 5.0 formats as "5" and becomes "5.0", while 2.5 stays as it is. Text with an e or n
    // (exponent, nan, inf) is left alone.
    if (!v.is_float()) return v.str();
    std::string text = fmt::format("{}", v.as_float());
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

bool nonzero_number(const Value& v)
{
    return v.is_number() && v.as_float() != 0;
}

}  // namespace

// Builds a menu of values ordered by cmp, optionally followed by an "unlimited" item and an
// "Other..." item. A positive pref_value that is not among the presets is added to the menu. The
// callback receives the item itself: radio items call it on toggle, and "Other..." calls it on
// activate.
std::unique_ptr<Gtk::Menu> build_menu_radio_list(const List& value_list, const RadioMenuCallback& callback,
                                                 const Value& pref_value, const RadioMenuOptions& options)
{
    // The presets are shown with the current value among them, but the
    // stored list is the user's: building a menu must never rewrite it.
    List values = value_list;
    if (pref_value.is_number() && pref_value.as_float() > 0 &&
        std::find(values.begin(), values.end(), pref_value) == values.end())
        values.push_back(pref_value);
    // stable_sort keeps equal values in their given order. cmp throws on kinds it cannot compare,
    // such as a string against a number.
    std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) { return cmp(a, b) < 0; });

    auto menu = std::make_unique<Gtk::Menu>();
    Gtk::RadioMenuItem::Group group;
    // GTK keeps one item of a radio group active; this hidden one holds
    // that state while no real item may show it (no current value).
    auto* none = Gtk::make_managed<Gtk::RadioMenuItem>(group, "");
    none->set_no_show_all(true);
    none->set_active(true);
    menu->append(*none);

    // A radio group emits toggled on the item turned off as well as on the item turned on, so the
    // callback runs for both.
    const auto connect = [&callback](Gtk::MenuItem& item, bool on_toggle) {
        if (!callback) return;
        if (on_toggle)
            static_cast<Gtk::CheckMenuItem&>(item).signal_toggled().connect([&item, callback] { callback(item); });
        else
            item.signal_activate().connect([&item, callback] { callback(item); });
    };

    for (const auto& value : values) {
        const std::string label = value_label(value) + (options.suffix.empty() ? "" : " " + options.suffix);
        auto* item = Gtk::make_managed<Gtk::RadioMenuItem>(group, label);
        // Only a nonzero number can mark a preset. For zero or a non-number, the hidden item stays
        // the active one.
        if (nonzero_number(pref_value) && value == pref_value) item->set_active(true);
        connect(*item, true);
        menu->append(*item);
    }
    if (options.show_notset) {
        auto* item = Gtk::make_managed<Gtk::RadioMenuItem>(group, options.notset_label);
        item->set_name("unlimited");
        // The unlimited item is activated after the presets. When both match, it wins, because
        // activating it deactivates the preset. For example, a pref_value of -1 with
        // notset_lessthan 0 selects unlimited.
        if (nonzero_number(pref_value) && pref_value.as_float() < options.notset_lessthan) item->set_active(true);
        connect(*item, true);
        menu->append(*item);
    }
    if (options.show_other) {
        menu->append(*Gtk::make_managed<Gtk::SeparatorMenuItem>());
        auto* item = Gtk::make_managed<Gtk::MenuItem>(_("Other..."));
        item->set_name("other");
        connect(*item, false);
        menu->append(*item);
    }
    menu->show_all();
    return menu;
}

// ----- tree rows ------------------------------------------------------------

namespace {

void copy_row(const Glib::RefPtr<Gtk::TreeStore>& store, const Gtk::TreeIter& source, const Gtk::TreeIter& parent)
{
    // Copies every column through a GValue, so any column types work, then recurses into the
    // children. The copy is appended after the parent's existing children.
    Gtk::TreeIter target = parent ? store->append(parent->children()) : store->append();
    const int columns = store->get_n_columns();
    for (int column = 0; column < columns; ++column) {
        GValue value = G_VALUE_INIT;
        gtk_tree_model_get_value(GTK_TREE_MODEL(store->gobj()), const_cast<GtkTreeIter*>(source.gobj()), column,
                                 &value);
        gtk_tree_store_set_value(store->gobj(), target.gobj(), column, &value);
        g_value_unset(&value);
    }
    for (const auto& child : source->children()) copy_row(store, child, target);
}

}  // namespace

// Moves the row, and with move_siblings every later sibling too, under parent by copying and then
// erasing. The moved rows get new iterators. An empty parent moves them to the top level.
void reparent_iter(const Glib::RefPtr<Gtk::TreeStore>& store, const Gtk::TreeIter& row, const Gtk::TreeIter& parent,
                   bool move_siblings)
{
    std::vector<Gtk::TreeIter> moving{row};
    if (move_siblings)
        for (auto next = std::next(row); next; ++next) moving.push_back(next);
    for (const auto& source : moving) copy_row(store, source, parent);
    // Tree store rows persist until removed, so the remaining iterators stay
    // valid while the others go.
    for (const auto& source : moving) store->erase(source);
}

// ----- magnet links ---------------------------------------------------------

bool associate_magnet_links(bool overwrite)
{
    // The desktop interface's program beside the running one: the launcher
    // runs it from there too. A test program running the interface in its
    // own process has none, and registers nothing.
    std::error_code ec;
    // On error read_symlink returns an empty path; ec is checked on the next line before the path
    // is trusted.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "ostrel-gtk";
    if (ec || !std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
        logger().debug("{} not found, so will not attempt to register magnet URI handler", program.string());
        return false;
    }
    return register_magnet_handler(program, overwrite);
}

// ----- state files ----------------------------------------------------------

void save_pickled_state_file(std::string_view filename, const Value& value)
{
    // Only the name's last part is kept, so the file always lands in the state folder.
    const auto path = gtkui_state_dir() / std::filesystem::path(filename).filename();
    std::string bytes;
    try {
        bytes = to_json(value).dump();
    } catch (const std::exception& e) {
        logger().error("Unable to save {}: {}", path.string(), e.what());
        return;
    }
    // If serialization fails, the error is logged and the old file is kept. Otherwise the file is
    // replaced through safe_replace with mode 0600, and a backup copy is made first.
    safe_replace(path, bytes, FileMode{0600, true}, BackupRule::copy_first,
                 copy_first_log(logger(), path.string(), log::DEBUG));
}

namespace {

std::optional<Value> read_state_file(const std::filesystem::path& path)
{
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open the file");
        return from_json(nlohmann::json::parse(in));
    } catch (const std::exception& e) {
        logger().warning("Unable to load {}: {}", path.string(), e.what());
    }
    return std::nullopt;
}

}  // namespace

std::optional<Value> load_pickled_state_file(std::string_view filename)
{
    const auto path = gtkui_state_dir() / std::filesystem::path(filename).filename();
    // Tries the main file and then its backup. Each file that is missing or unparsable is logged,
    // and the result is nullopt only when both fail.
    for (const auto& candidate : {path, backup_path(path)})
        if (auto value = read_state_file(candidate)) return value;
    return std::nullopt;
}

// ----- refilling a tree store -----------------------------------------------

namespace {

// A sort function that calls every pair equal, so rows keep their insertion order while the
// default sort is active.
gint all_equal(GtkTreeModel*, GtkTreeIter*, GtkTreeIter*, gpointer)
{
    return 0;
}

void clear_store(GtkTreeModel* model)
{
    if (GTK_IS_TREE_STORE(model)) gtk_tree_store_clear(GTK_TREE_STORE(model));
    if (GTK_IS_LIST_STORE(model)) gtk_list_store_clear(GTK_LIST_STORE(model));
}

}  // namespace

// Freezes the view, detaches the model and clears its rows. For a sortable model, it saves the
// current sort column and switches to the do-nothing default sort, so refilling does not re-sort
// on each insert.
ListViewReplaceTreestore::ListViewReplaceTreestore(Gtk::TreeView& view) : view_(view), model_(view.get_model())
{
    view_.freeze_child_notify();
    view_.unset_model();
    if (!model_) return;
    GtkTreeModel* model = model_->gobj();
    clear_store(model);
    if (!GTK_IS_TREE_SORTABLE(model)) return;
    auto* sortable = GTK_TREE_SORTABLE(model);
    gtk_tree_sortable_set_default_sort_func(sortable, &all_equal, nullptr, nullptr);
    gint column = 0;
    GtkSortType order = GTK_SORT_ASCENDING;
    // False when the model had no regular sort column; the destructor then restores nothing.
    had_sort_column_ = gtk_tree_sortable_get_sort_column_id(sortable, &column, &order);
    sort_column_ = column;
    sort_order_ = static_cast<Gtk::SortType>(order);
    gtk_tree_sortable_set_sort_column_id(sortable, GTK_TREE_SORTABLE_DEFAULT_SORT_COLUMN_ID, GTK_SORT_ASCENDING);
}

ListViewReplaceTreestore::~ListViewReplaceTreestore()
{
    // The sort is restored before the model is reattached, so the refilled rows are sorted once
    // with the view detached.
    if (model_ && had_sort_column_ && GTK_IS_TREE_SORTABLE(model_->gobj()))
        gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(model_->gobj()), sort_column_,
                                             static_cast<GtkSortType>(sort_order_));
    if (model_) view_.set_model(model_);
    view_.thaw_child_notify();
}

// ----- clipboard, windowing, addresses --------------------------------------

namespace {

std::string stripped(const Glib::ustring& text)
{
    return std::string(strip_chars(text.raw(), ASCII_BLANKS));
}

}  // namespace

Pending<std::optional<std::string>> get_clipboard_text()
{
    Pending<std::optional<std::string>> out;
    // The clipboard is read first; if its stripped text is empty, the primary selection is tried.
    // The result resolves to nullopt when both are blank. Both reads are asynchronous.
    Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->request_text([out](const Glib::ustring& text) mutable {
        if (auto clip = stripped(text); !clip.empty()) {
            out.resolve(std::optional<std::string>(std::move(clip)));
            return;
        }
        Gtk::Clipboard::get(GDK_SELECTION_PRIMARY)->request_text([out](const Glib::ustring& primary) mutable {
            auto text = stripped(primary);
            out.resolve(text.empty() ? std::nullopt : std::optional<std::string>(std::move(text)));
        });
    });
    return out;
}

// Matches case-insensitively against the default display's GObject type name, and returns false
// when there is no display. For example, windowing("wayland") is true for a display type named
// GdkWaylandDisplay.
bool windowing(std::string_view word)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    const auto lower = [](std::string_view text) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    return lower(G_OBJECT_TYPE_NAME(display)).find(lower(word)) != std::string::npos;
}

std::optional<std::pair<std::string, int>> parse_ip_port(std::string_view text)
{
    std::string_view address;
    std::string_view port;
    if (text.find('.') != std::string_view::npos) {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else if (const auto open = text.find('['); open != std::string_view::npos) {
        const auto close = text.find("]:", open);
        if (close == std::string_view::npos) return std::nullopt;
        address = text.substr(open + 1, close - open - 1);
        port = text.substr(close + 2);
    } else {
        return std::nullopt;
    }
    const bool digits =
        !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    int number = 0;
    if (!digits || address.empty() || !is_ip(std::string(address))) return std::nullopt;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars also fails when the digits overflow an int, so very long ports are rejected as
    // well.
    if (ec != std::errc{} || end != port.data() + port.size() || number > 65535) return std::nullopt;
    return std::pair{std::string(address), number};
}

void add_torrent_file_filters(Gtk::FileChooser& chooser)
{
    auto torrents = Gtk::FileFilter::create();
    torrents->set_name(_("Torrent files"));
    torrents->add_pattern("*.torrent");
    chooser.add_filter(torrents);
    auto all = Gtk::FileFilter::create();
    all->set_name(_("All files"));
    all->add_pattern("*");
    chooser.add_filter(all);
}

Pending<Value> daemon_call(const std::string& method, List args)
{
    return maybe_pending([&] { return ui::client().call(method, std::move(args)); });
}

void log_failed_call(const log::Logger& log, const std::string& what, const Failure& failure)
{
    // A lost connection is logged only at debug level; every other failure is logged as a warning.
    if (failure.is<ui::ConnectionLostError>())
        log.debug("{} failed: {}", what, failure.describe());
    else
        log.warning("{} failed: {}", what, failure.describe());
}

void send_and_forget(const log::Logger& log, const std::string& method, List args)
{
    // No result is returned; a failure is only logged, under the method's name.
    log_failure(daemon_call(method, std::move(args)), log, method);
}

void fetch_config_values(ui::CoreConfig& core_config, const log::Logger& log, std::vector<std::string> keys,
                         std::function<void(const std::string& key, const Value& value)> apply)
{
    // Keys that are not strings are skipped. On failure only a warning is logged and apply is
    // never called. log is captured by reference, so it must outlive the fetch.
    core_config.fetch(std::move(keys))
        .add_callbacks(
            [apply = std::move(apply)](const Map& values) {
                for (const auto& [key, value] : values)
                    if (key.is_string()) apply(key.as_string(), value);
            },
            [&log](const Failure& f) { log.warning("Unable to read the daemon's settings: {}", f.describe()); });
}

}  // namespace ostrel::gtkui
