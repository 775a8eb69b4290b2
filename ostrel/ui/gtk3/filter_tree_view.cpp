/*
 * Builds the sidebar's filter tree: a tree store of category header rows with filter rows below
 * them, seen through a model filter that hides every row whose `shown` column is false, and drawn
 * by one column with an image, a label and a count renderer. start fills the fixed state, tracker
 * and owner rows; each update asks the daemon for "core.get_filter_tree", and apply_filter_tree
 * adds or updates rows from the answer and hides the ones it lacks. The maps `headers_` and
 * `rows_` hold store iterators, so rows are found without walking the store, and stop clears them
 * together with the store. Selecting a row hands the torrent list a filter map, and the
 * right-click menu selects the listed torrents and runs menu bar actions on them. Daemon answers
 * and icon fetches are dropped once the view is destroyed or a start or stop has moved
 * `generation_` on.
 */
#include "ostrel/ui/gtk3/filter_tree_view.hpp"

#include <fmt/format.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include <any>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/sidebar.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/services/tracker_icons.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.filter_tree_view");

// The menu's file, widget id and handler names; filtertreeview_builder_usage reports these same
// names, and load_menu binds the handlers by them.
constexpr std::string_view FILTER_TREE_MENU_FILE = "filtertree_menu.ui";
constexpr std::string_view FILTERTREE_MENU = "filtertree_menu";
constexpr std::string_view ON_SELECT_ALL = "on_select_all";
constexpr std::string_view ON_PAUSE_ALL = "on_pause_all";
constexpr std::string_view ON_RESUME_ALL = "on_resume_all";

// Category keys, used both in the store's `cat` column and as the keys of the filter map given to
// the torrent list; ALL and TRACKER_ERROR are special values within a category.
constexpr std::string_view STATE = "state";
constexpr std::string_view TRACKER_HOST = "tracker_host";
constexpr std::string_view OWNER = "owner";
constexpr std::string_view FILTER_TREE_LABEL = "label";
constexpr std::string_view ALL = "All";
constexpr std::string_view TRACKER_ERROR = "Error";

// Pixel size at which tracker icon files are loaded.
constexpr int ICON_SIZE = 16;
constexpr int LEVEL_INDENTATION = -21;
constexpr const char* EXPANDER_STYLE = "* {-GtkTreeView-expander-size: 9;}";

// The image name of a filter row ("<name>16.png"); empty for none.
std::string image_name(std::string_view category, std::string_view value)
{
    struct Entry {
        std::string_view category;
        std::string_view value;
        std::string_view image;
    };
    // Several states share one image (checking, allocating and moving all give "checking"); any
    // pair missing here, such as owners or labels, has no image.
    static constexpr Entry IMAGES[] = {
        {STATE, "All", "all"},
        {STATE, "Active", "active"},
        {STATE, torrent_state::DOWNLOADING, "downloading"},
        {STATE, torrent_state::SEEDING, "seeding"},
        {STATE, torrent_state::PAUSED, "inactive"},
        {STATE, torrent_state::CHECKING, "checking"},
        {STATE, torrent_state::ALLOCATING, "checking"},
        {STATE, torrent_state::MOVING, "checking"},
        {STATE, torrent_state::QUEUED, "queued"},
        {STATE, torrent_state::ERROR, "alert"},
        {TRACKER_HOST, "All", "tracker_all"},
        {TRACKER_HOST, "Error", "tracker_warning"},
    };
    // Linear search for an exact category and value match; for example ("state", "Active") gives
    // "active", which load_image turns into "active16.png".
    for (const auto& e : IMAGES)
        if (e.category == category && e.value == value) return std::string(e.image);
    return {};
}

// The named image of the image folder; none (logged) when the file is
// missing, so an incomplete install shows rows without images.
Glib::RefPtr<Gdk::Pixbuf> load_image(const std::string& name)
{
    const std::string file = fmt::format("{}16.png", name);
    std::error_code error;
    // The error_code overload makes a failing check count as a missing file instead of throwing.
    if (!std::filesystem::exists(get_pixmap(file), error)) {
        logger().debug("No image {} for the filter tree", file);
        return {};
    }
    return get_pixbuf(file);
}

bool is_tracker_host_with_icon(std::string_view category, std::string_view value)
{
    // Tracker rows other than "All", "Error" and the empty "None" value take their image from the
    // tracker icon cache instead of the image table.
    return category == TRACKER_HOST && value != ALL && value != TRACKER_ERROR && !value.empty();
}

}  // namespace

const BuilderUsage& filtertreeview_builder_usage()
{
    static const BuilderUsage usage{
        {FILTER_TREE_MENU_FILE}, {FILTERTREE_MENU}, {ON_SELECT_ALL, ON_PAUSE_ALL, ON_RESUME_ALL}};
    return usage;
}

const FilterTreeColumns& FilterTreeView::columns()
{
    // Static, so every instance and the capture-free image cell function share one column record.
    static const FilterTreeColumns c;
    return c;
}

FilterTreeView::FilterTreeView(const Parts& parts)
    : Component("FilterTreeView", Duration(2)),
      parts_(parts),
      sidebar_(required_part(parts.sidebar, "SideBar")),
      config_(gtkui_config()),
      alive_(this)
{
    // The view and menu are built before add_tab, which takes the tree view as the tab's content.
    build_view();
    load_menu();
    sidebar_.add_tab(*treeview_, std::string(TAB_NAME), _("Filters"));
    // A hidden sidebar cannot show which filter applies: the list shows all.
    connections_.push_back(sidebar_.notebook().signal_hide().connect([this] { select_default_filter(); }));
}

FilterTreeView::~FilterTreeView()
{
    // Revoking first makes every pending daemon or icon callback find no live object;
    // disconnecting then stops signals reaching the half-destroyed view before the tab is removed.
    alive_.revoke();
    for (auto& c : connections_) c.disconnect();
    sidebar_.remove_tab(std::string(TAB_NAME));
}

void FilterTreeView::build_view()
{
    const auto& c = columns();
    store_ = Gtk::TreeStore::create(c);
    filter_ = Gtk::TreeModelFilter::create(store_);
    // Hiding a row by clearing `shown` keeps it in the store, so the iterators kept in `headers_`
    // and `rows_` stay valid; the children of a hidden header are hidden with it.
    filter_->set_visible_column(c.shown);
    treeview_ = std::make_unique<Gtk::TreeView>(filter_);

    // The column is managed and owned by the tree view once appended; the renderers are managed
    // and owned by the column.
    auto* column = Gtk::manage(new Gtk::TreeViewColumn(_("Filters")));
    image_renderer_ = Gtk::manage(new Gtk::CellRendererPixbuf());
    label_renderer_ = Gtk::manage(new Gtk::CellRendererText());
    count_renderer_ = Gtk::manage(new Gtk::CellRendererText());
    label_renderer_->property_ellipsize() = Pango::ELLIPSIZE_END;
    count_renderer_->property_xalign() = 1.0;
    count_renderer_->set_padding(3, 0);
    column->pack_start(*image_renderer_, false);
    column->add_attribute(image_renderer_->property_pixbuf(), c.image);
    column->pack_start(*label_renderer_, true);
    column->pack_start(*count_renderer_, false);
    column->set_cell_data_func(*image_renderer_, [](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
        const Glib::RefPtr<Gdk::Pixbuf> image = (*row)[columns().image];
        // A row without a pixbuf hides the image cell, so its label starts without an empty gap.
        cell->set_visible(bool(image));
    });
    column->set_cell_data_func(*label_renderer_, [this](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
        render_label(cell, row);
    });
    column->set_cell_data_func(*count_renderer_, [this](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
        // A header row is recognised by HEADER_CAT in its `cat` column; headers show no count.
        const bool header = Glib::ustring((*row)[columns().cat]) == HEADER_CAT.data();
        cell->set_visible(!header);
        if (!header)
            static_cast<Gtk::CellRendererText*>(cell)->property_markup() =
                fmt::format("<small>{}</small>", int((*row)[columns().count]));
    });
    treeview_->append_column(*column);

    treeview_->set_headers_visible(false);
    treeview_->set_show_expanders(true);
    treeview_->set_level_indentation(LEVEL_INDENTATION);
    auto css = Gtk::CssProvider::create();
    try {
        // A style that fails to load is only logged; the tree still works with the default
        // expander size.
        css->load_from_data(EXPANDER_STYLE);
        treeview_->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    } catch (const Glib::Error& e) {
        logger().debug("Unable to apply the filter tree's style: {}", e.what().raw());
    }

    treeview_->get_selection()->set_mode(Gtk::SELECTION_SINGLE);
    connections_.push_back(treeview_->get_selection()->signal_changed().connect([this] { on_selection_changed(); }));
    // Connected with `after` false, so on_button_press runs before the view's own handler and
    // returning true stops that handler; a null event is never handled.
    connections_.push_back(treeview_->signal_button_press_event().connect(
        [this](GdkEventButton* event) { return event && on_button_press(*event); }, false));
}

void FilterTreeView::load_menu()
{
    menu_builder_ = Gtk::Builder::create_from_file(glade_file(FILTER_TREE_MENU_FILE));
    menu_ = builder_widget<Gtk::Menu>(menu_builder_, FILTERTREE_MENU);
    // The menu's children are taken once; each right-click sets their sensitivity together.
    menu_items_ = menu_->get_children();
    // Makes a handler-map entry from a handler name and a member function, ignoring the signal's
    // arguments.
    const auto bind = [this](std::string_view name, void (FilterTreeView::*action)()) {
        return std::pair<const std::string, SignalHandler>(std::string(name),
                                                           [this, action](SignalArgs&) { (this->*action)(); });
    };
    connect_builder_signals(menu_builder_, HandlerMap{bind(ON_SELECT_ALL, &FilterTreeView::on_select_all),
                                                      bind(ON_PAUSE_ALL, &FilterTreeView::on_pause_all),
                                                      bind(ON_RESUME_ALL, &FilterTreeView::on_resume_all)});
}

// ----- lifecycle -------------------------------------------------------------

Pending<void> FilterTreeView::start()
{
    // Bumping the generation first discards daemon answers and icons asked for before this start.
    ++generation_;
    reset_maps();
    fill_fixed_tree();
    started_ = true;
    return make_ready();
}

Pending<void> FilterTreeView::stop()
{
    // The generation moves on before the store is cleared, so an answer already in flight cannot
    // refill the emptied tree.
    ++generation_;
    started_ = false;
    store_->clear();
    // The rows are gone; their iterators with them.
    reset_maps();
    return make_ready();
}

Pending<void> FilterTreeView::update()
{
    // While stopped no request is sent, so no answer can refill the tree.
    if (!started_) return make_ready();
    List hide;
    // Categories the configuration turns off are sent to the daemon as the second argument;
    // `show_zero` goes as the first.
    if (!config_->get("sidebar_show_trackers", true).as_bool()) hide.emplace_back(std::string(TRACKER_HOST));
    if (!config_->get("sidebar_show_owners", true).as_bool()) hide.emplace_back(std::string(OWNER));
    const bool show_zero = config_->get("sidebar_show_zero", false).as_bool();
    auto weak = alive_.watch();
    // The callback checks both the weak handle and this generation, so an answer arriving after
    // destruction, a stop or a restart is dropped.
    const unsigned generation = generation_;
    daemon_call("core.get_filter_tree", List{Value(show_zero), Value(std::move(hide))})
        .add_callbacks(
            [weak, generation](const Value& tree) {
                auto* const alive = weak.get();
                if (!alive || alive->generation_ != generation) return;
                alive->apply_filter_tree(tree);
            },
            [](const Failure& failure) { logger().debug("Unable to get the filter tree: {}", failure.describe()); });
    // Returns at once without waiting for the daemon, so a slow answer does not hold up the
    // component's update.
    return make_ready();
}

void FilterTreeView::reset_maps()
{
    // Only the lookup maps and flags are reset; the store's rows are left to the caller.
    headers_.clear();
    rows_.clear();
    expand_once_ = false;
    selected_path_.reset();
}

// ----- the tree --------------------------------------------------------------

void FilterTreeView::fill_fixed_tree()
{
    add_header(std::string(STATE), _("States"), true);
    // Counts start at 0 and are replaced by the first daemon answer.
    update_row(std::string(STATE), std::string(ALL), 0, _("All"));
    update_row(std::string(STATE), "Active", 0, _("Active"));
    for (const auto state : TORRENT_STATE) update_row(std::string(STATE), std::string(state), 0, _(state));

    add_header(std::string(TRACKER_HOST), _("Trackers"), true);
    update_row(std::string(TRACKER_HOST), std::string(ALL), 0, _("All"));
    update_row(std::string(TRACKER_HOST), std::string(TRACKER_ERROR), 0, _("Error"));
    // The empty tracker value is the "None" row; an empty owner gets the "No Owner" label from
    // update_row.
    update_row(std::string(TRACKER_HOST), "", 0, _("None"));

    add_header(std::string(OWNER), _("Owner"), true);
    update_row(std::string(OWNER), "localclient", 0, _("Admin"));
    update_row(std::string(OWNER), "", 0);

    // The first answer after this expands every header once, and since nothing is selected it also
    // selects the default row.
    expand_once_ = true;
    selected_path_.reset();
}

Gtk::TreeModel::iterator FilterTreeView::add_header(const std::string& category, const std::string& label, bool shown)
{
    const auto& c = columns();
    // Headers are top-level rows; their `value` column holds the category key.
    auto row = store_->append();
    (*row)[c.cat] = Glib::ustring(HEADER_CAT.data());
    (*row)[c.value] = category;
    (*row)[c.label] = label;
    (*row)[c.count] = 0;
    (*row)[c.shown] = shown;
    headers_[category] = row;
    return row;
}

void FilterTreeView::update_row(const std::string& category, const std::string& value, int count, std::string label)
{
    const auto& c = columns();
    const auto key = std::make_pair(category, value);
    // An existing row only has its count and `shown` written, and only when they differ, so an
    // unchanged answer leaves the row untouched; label and image are set once, on creation.
    if (const auto found = rows_.find(key); found != rows_.end()) {
        auto row = found->second;
        if (int((*row)[c.count]) != count) (*row)[c.count] = count;
        if (!bool((*row)[c.shown])) (*row)[c.shown] = true;
        return;
    }
    // Label rules: an empty label value gives "No Label", an empty owner gives "No Owner", and
    // otherwise a missing label becomes the translated value, e.g. ("state", "Seeding") with no
    // label shows _("Seeding").
    if (value.empty() && category == FILTER_TREE_LABEL)
        label = _("No Label");
    else if (value.empty() && category == OWNER)
        label = _("No Owner");
    else if (label.empty() && !value.empty())
        label = _(value);
    auto header = headers_.find(category);
    // A category with no header yet gets a shown header labelled with its translated key.
    if (header == headers_.end()) {
        add_header(category, _(category), true);
        header = headers_.find(category);
    }
    // New rows go last under their header, so rows keep the order they first arrived in.
    auto row = store_->append(header->second->children());
    (*row)[c.cat] = category;
    (*row)[c.value] = value;
    (*row)[c.label] = label;
    (*row)[c.count] = count;
    (*row)[c.shown] = true;
    rows_[key] = row;
    set_row_image(row, category, value);
}

void FilterTreeView::set_row_image(const Gtk::TreeModel::iterator& row, const std::string& category,
                                   const std::string& value)
{
    // Tracker host icons arrive asynchronously; every other row takes its image from the table at
    // once, or none.
    if (is_tracker_host_with_icon(category, value)) {
        fetch_tracker_icon(row, value);
        return;
    }
    const std::string name = image_name(category, value);
    if (name.empty()) return;
    if (auto image = load_image(name)) (*row)[columns().image] = image;
}

void FilterTreeView::fetch_tracker_icon(const Gtk::TreeModel::iterator& row, const std::string& host)
{
    // Without the icon cache (a partial interface) the row keeps no image.
    auto* icons = parts_.tracker_icons;
    if (!icons) return;
    // The row may be gone (a stop) and the view with it when the icon comes.
    Gtk::TreeRowReference reference(store_, store_->get_path(row));
    auto weak = alive_.watch();
    const unsigned generation = generation_;
    icons->fetch(host).add_callbacks(
        [weak, generation, reference](const ui::TrackerIconPtr& icon) {
            auto* const alive = weak.get();
            // The icon is applied only when it exists, the view still lives, no start or stop came
            // in between and the row still exists.
            if (!icon || !alive || alive->generation_ != generation || !reference.is_valid()) return;
            Glib::RefPtr<Gdk::Pixbuf> image;
            // The pixbuf is cached on the icon object as a std::any: the first row for a host
            // loads the file at 16 px and stores it, later rows for that host reuse it.
            if (const auto* kept = std::any_cast<Glib::RefPtr<Gdk::Pixbuf>>(&icon->get_cached_icon())) {
                image = *kept;
            } else {
                image = get_pixbuf(icon->get_filename(), ICON_SIZE);
                icon->set_cached_icon(image);
            }
            auto& self = *alive;
            (*self.store_->get_iter(reference.get_path()))[columns().image] = image;
        },
        [host](const Failure& failure) { logger().debug("No tracker icon for {}: {}", host, failure.describe()); });
}

void FilterTreeView::apply_filter_tree(const Value& answer)
{
    // A malformed answer leaves the tree exactly as it was.
    if (!answer.is_map()) {
        logger().debug("Filter tree answer is not a map: {}", answer.repr());
        return;
    }
    const Map& tree = answer.as_map();
    // First pass: every string key gets a header before any rows are added, created hidden; the
    // header loop below shows those the answer holds.
    for (const auto& [key, pairs] : tree) {
        if (!key.is_string()) continue;
        const std::string& category = key.as_string();
        if (!headers_.contains(category))
            add_header(category, category == FILTER_TREE_LABEL ? _("Labels") : _(category), false);
    }

    // Every category and (category, value) pair of the answer is recorded so that rows and headers
    // it lacks can be hidden afterwards.
    std::set<std::pair<std::string, std::string>> present;
    std::set<std::string> categories;
    for (const auto& [key, pairs] : tree) {
        if (!key.is_string()) continue;
        const std::string& category = key.as_string();
        categories.insert(category);
        if (!pairs.is_list()) continue;
        for (const Value& pair : pairs.as_list()) {
            // Each entry must be a list starting with a string value and an integer count; any
            // other entry is logged and skipped.
            if (!pair.is_list() || pair.as_list().size() < 2 || !pair.as_list()[0].is_string() ||
                !pair.as_list()[1].is_int()) {
                logger().debug("Skipping filter tree entry {} of {}", pair.repr(), category);
                continue;
            }
            const std::string& value = pair.as_list()[0].as_string();
            update_row(category, value, static_cast<int>(pair.as_list()[1].as_int()));
            present.emplace(category, value);
        }
    }

    const auto& c = columns();
    // A header is shown exactly when its category is in the answer; an absent category hides its
    // header and so all rows below it.
    for (auto& [category, row] : headers_) {
        const bool shown = categories.contains(category);
        if (bool((*row)[c.shown]) != shown) (*row)[c.shown] = shown;
    }
    // Rows missing from the answer are hidden, not removed, keeping their iterators and images; a
    // later answer that holds them again shows them through update_row.
    for (auto& [key, row] : rows_)
        if (!present.contains(key) && bool((*row)[c.shown])) (*row)[c.shown] = false;

    // The first answer after start expands every header; later answers keep whatever the user
    // collapsed.
    if (expand_once_) {
        treeview_->expand_all();
        expand_once_ = false;
    }
    // With nothing selected yet, the default (state, "All") row is selected.
    if (!selected_path_) select_default_filter();
}

void FilterTreeView::render_label(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row)
{
    auto* text = static_cast<Gtk::CellRendererText*>(cell);
    const Glib::ustring label = (*row)[columns().label];
    // Host and owner names come from the daemon: never markup of their own.
    const Glib::ustring escaped = Glib::Markup::escape_text(label);
    if (Glib::ustring((*row)[columns().cat]) == HEADER_CAT.data()) {
        // Headers get wider padding and bold text; filter rows get a smaller padding.
        text->set_padding(10, 2);
        text->property_markup() = "<b>" + escaped + "</b>";
    } else {
        text->set_padding(2, 1);
        text->property_markup() = escaped;
    }
}

Gtk::TreeModel::iterator FilterTreeView::find_header(const std::string& category) const
{
    const auto it = headers_.find(category);
    // Hidden rows are still found, since they stay in the map.
    return it == headers_.end() ? Gtk::TreeModel::iterator() : it->second;
}

Gtk::TreeModel::iterator FilterTreeView::find_row(const std::string& category, const std::string& value) const
{
    const auto it = rows_.find({category, value});
    return it == rows_.end() ? Gtk::TreeModel::iterator() : it->second;
}

// ----- selection -------------------------------------------------------------

void FilterTreeView::select_default_filter()
{
    const auto row = find_row(std::string(STATE), std::string(ALL));
    // Before start there is no such row and nothing is selected.
    if (!row) return;
    select_store_row(store_->get_path(row));
}

void FilterTreeView::select_store_row(const Gtk::TreeModel::Path& store_path)
{
    // The filter model's path is empty for a hidden row, which then cannot be selected.
    const Gtk::TreeModel::Path path = filter_->convert_child_path_to_path(store_path);
    if (path.empty()) {
        logger().debug("Filter row {} is not shown", store_path.to_string().raw());
        return;
    }
    // A row under a collapsed header cannot be selected.
    treeview_->expand_to_path(path);
    // Selecting fires on_selection_changed, which applies the filter to the torrent list.
    treeview_->get_selection()->select(path);
}

void FilterTreeView::on_selection_changed()
{
    const auto selected = treeview_->get_selection()->get_selected();
    if (!selected) {
        logger().debug("No filter row selected");
        return;
    }
    // The selection is in filter-model terms; the store row is needed for the columns and for
    // `selected_path_`.
    const auto row = filter_->convert_iter_to_child_iter(selected);
    const auto& c = columns();
    const std::string category = Glib::ustring((*row)[c.cat]);
    const std::string value = Glib::ustring((*row)[c.value]);
    // Kept as a store path so expanding a header can select this row again.
    selected_path_ = store_->get_path(row);
    Map filter;
    // A header or an "All" row gives an empty filter (every torrent); any other row gives one key,
    // e.g. ("tracker_host", "Error") gives {"tracker_host": ["Error"]}.
    if (category != HEADER_CAT && value != ALL) filter.set(category, List{value});
    if (auto* view = parts_.torrentview)
        view->set_filter(filter);
    else
        logger().debug("No torrent list to filter");
}

// ----- mouse and menu --------------------------------------------------------

bool FilterTreeView::on_button_press(const GdkEventButton& event)
{
    // Only single presses on the rows' window are handled; double clicks and presses elsewhere go
    // to the view's default handling.
    if (event.type != GDK_BUTTON_PRESS || !treeview_->get_bin_window() ||
        event.window != treeview_->get_bin_window()->gobj())
        return false;
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn* column = nullptr;
    int cell_x = 0;
    int cell_y = 0;
    // A press outside any row is left to the default handling.
    if (!treeview_->get_path_at_pos(static_cast<int>(event.x), static_cast<int>(event.y), path, column, cell_x, cell_y))
        return false;
    // The view's path belongs to the filter model, so the row is taken from it.
    const auto row = filter_->get_iter(path);
    if (!row) return false;
    const auto& c = columns();
    const std::string category = Glib::ustring((*row)[c.cat]);
    const bool header = category == HEADER_CAT;

    // A left click on a header toggles it instead of selecting it; after expanding, the last
    // selected row, or the default one when none is known, is selected again.
    if (event.button == 1) {
        if (!header) return false;
        if (treeview_->row_expanded(path)) {
            treeview_->collapse_row(path);
        } else {
            treeview_->expand_row(path, false);
            if (selected_path_)
                select_store_row(*selected_path_);
            else
                select_default_filter();
        }
        return true;
    }
    if (event.button == 3) {
        clicked_ = {category, Glib::ustring((*row)[c.value]), (*row)[c.count]};
        // The menu's items are enabled only for a filter row that counts at least one torrent.
        const bool sensitive = !header && clicked_.count != 0;
        for (auto* item : menu_items_) item->set_sensitive(sensitive);
        menu_->popup_at_pointer(reinterpret_cast<const GdkEvent*>(&event));
        // True only on a header, so on a filter row the view's default handling also runs after
        // the menu opens.
        return header;
    }
    return false;
}

void FilterTreeView::select_all_torrents()
{
    // Selects every torrent the list shows, which is those passing the current filter.
    if (auto* view = parts_.torrentview)
        view->treeview().get_selection()->select_all();
    else
        logger().debug("No torrent list to select in");
}

void FilterTreeView::run_menubar_action(std::string_view handler)
{
    // The menu bar action is run by its handler name; without a menu bar it is only logged.
    if (auto* menubar = parts_.menubar)
        menubar->activate(handler);
    else
        logger().debug("No menu bar for {}", handler);
}

void FilterTreeView::on_select_all()
{
    select_all_torrents();
}

void FilterTreeView::on_pause_all()
{
    // Selecting first makes the menu bar's pause action apply to every listed torrent.
    select_all_torrents();
    run_menubar_action("on_menuitem_pause_activate");
}

void FilterTreeView::on_resume_all()
{
    // As with pausing, the selection comes first so the resume action covers every listed torrent.
    select_all_torrents();
    run_menubar_action("on_menuitem_resume_activate");
}

}  // namespace ostrel::gtkui
