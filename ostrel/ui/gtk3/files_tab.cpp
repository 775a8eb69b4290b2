/*
 * The Files tab of the main window: it shows the file tree of the first selected torrent,
 * refreshes progress and priorities from the daemon, and lets the user set priorities, rename
 * files by editing or dragging, and open or reveal local copies. The constructor wires the view to
 * tree_, which holds the rows, and to changes_, which turns edits, drops and menu choices into
 * requests. Menu handlers, daemon event handlers and status replies reach the tab only through a
 * watch on alive_, so anything arriving after destruction does nothing. update() asks for status
 * keys, on_status hands the reply to tree_, and save_state and load_state keep the column layout
 * and sort order in STATE_FILE.
 */
#include "ostrel/ui/gtk3/files_tab.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrendererprogress.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/selectiondata.h>
#include <gtkmm/treepath.h>
#include <gtkmm/treeviewcolumn.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "ostrel/async/component.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/text/split.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/gtk3/torrent_view_data_funcs.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/ui/services/ui_tables.hpp"

namespace ostrel::gtkui {

namespace {

// The builder files holding the tab and its right-click menu; both are listed by
// files_tab_builder_usage().
constexpr std::string_view FILES_TAB_TABS_FILE = "main_window.tabs.ui";
constexpr std::string_view FILES_TAB_MENU_FILE = "main_window.tabs.menu_file.ui";

constexpr std::string_view FILES_TAB = "files_tab";
constexpr std::string_view FILES_TAB_LABEL = "files_tab_label";
constexpr std::string_view FILES_LISTVIEW = "files_listview";
constexpr std::string_view MENU_FILE_TAB = "menu_file_tab";
constexpr std::string_view MENUITEM_OPEN_FILE = "menuitem_open_file";
constexpr std::string_view MENUITEM_SHOW_FILE = "menuitem_show_file";
constexpr std::string_view MENUITEM3 = "menuitem3";
constexpr std::string_view MENUITEM_EXPAND_ALL = "menuitem_expand_all";
constexpr std::string_view MENUITEM_PRIORITY_SEP = "menuitem_priority_sep";
constexpr std::string_view MENUITEM_SKIP = "menuitem_skip";
constexpr std::string_view MENUITEM_LOW = "menuitem_low";
constexpr std::string_view MENUITEM_NORMAL = "menuitem_normal";
constexpr std::string_view MENUITEM_HIGH = "menuitem_high";

// Items shown only when hooks_.is_local() is true at start(), since they act on paths on this
// machine.
constexpr std::array<std::string_view, 3> LOCAL_FILE_ITEMS{MENUITEM_OPEN_FILE, MENUITEM_SHOW_FILE, MENUITEM3};
// Items greyed out by popup_menu() while the torrent is a seed; the separator goes with them.
constexpr std::array<std::string_view, 5> PRIORITY_ITEMS{MENUITEM_SKIP, MENUITEM_LOW, MENUITEM_NORMAL, MENUITEM_HIGH,
                                                         MENUITEM_PRIORITY_SEP};

// A builder handler name paired with a plain function on the tab; one table feeds both
// register_handlers() and the handler list in files_tab_builder_usage().
struct MenuAction {
    std::string_view handler;
    void (*action)(FilesTab&);
};

// The menu writes only the priorities 0, 1, 4 and 7; other values reach the tab only from the
// daemon.
constexpr std::array<MenuAction, 7> MENU_ACTIONS{{
    {"on_menuitem_open_file_activate", [](FilesTab& tab) { tab.open_selected(); }},
    {"on_menuitem_show_file_activate", [](FilesTab& tab) { tab.show_selected(); }},
    {"on_menuitem_skip_activate", [](FilesTab& tab) { tab.changes().set_selected_priority(0); }},
    {"on_menuitem_low_activate", [](FilesTab& tab) { tab.changes().set_selected_priority(1); }},
    {"on_menuitem_normal_activate", [](FilesTab& tab) { tab.changes().set_selected_priority(4); }},
    {"on_menuitem_high_activate", [](FilesTab& tab) { tab.changes().set_selected_priority(7); }},
    {"on_menuitem_expand_all_activate", [](FilesTab& tab) { tab.expand_all(); }},
}};

// The theme icon of each priority word. Values the tab never sets itself
// (2, 3, 5, 6) take the icon of their word, so a file set to 6 by another
// client shows as High.
constexpr std::array<std::pair<std::string_view, const char*>, 4> PRIORITY_ICONS{{
    {"Skip", "action-unavailable-symbolic"},
    {"Low", "go-down-symbolic"},
    {"Normal", "go-next-symbolic"},
    {"High", "go-up-symbolic"},
}};

OSTREL_LOGGER("ostrel.ui.gtk3.files_tab");

// Returns the list under key, or a shared empty list when the key is missing or holds something
// else, so on_status can always pass a list. The static lives for the whole program, so the
// returned reference stays valid.
const List& list_or_empty(const Map& map, std::string_view key)
{
    static const List EMPTY;
    const Value* v = map.find_string(key);
    return v && v->is_list() ? v->as_list() : EMPTY;
}

// Shared setup for each column: a click sorts by sort_column, the user may resize and reorder it,
// it never takes spare width, and it is at least min_width pixels wide.
void style_column(Gtk::TreeViewColumn& column, int sort_column, int min_width)
{
    column.set_clickable(true);
    column.set_sort_column(sort_column);
    column.set_resizable(true);
    column.set_expand(false);
    column.set_reorderable(true);
    column.set_min_width(min_width);
}

}  // namespace

// Built once on the first call; its handler names are exactly the seven in MENU_ACTIONS.
const BuilderUsage& files_tab_builder_usage()
{
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {FILES_TAB_TABS_FILE, FILES_TAB_MENU_FILE};
        u.ids = {FILES_TAB,          FILES_TAB_LABEL,    FILES_LISTVIEW, MENU_FILE_TAB,
                 MENUITEM_OPEN_FILE, MENUITEM_SHOW_FILE, MENUITEM3,      MENUITEM_SKIP,
                 MENUITEM_LOW,       MENUITEM_NORMAL,    MENUITEM_HIGH,  MENUITEM_PRIORITY_SEP,
                 MENUITEM_EXPAND_ALL};
        for (const auto& a : MENU_ACTIONS) u.handlers.push_back(a.handler);
        return u;
    }();
    return usage;
}

// Empty hooks; the constructor below fills each missing one with its default.
FilesTab::FilesTab(const Parts& parts) : FilesTab(parts, FilesTabHooks{}) {}

FilesTab::FilesTab(const Parts& parts, FilesTabHooks hooks)
    : Tab(parts, "Files", std::string(FILES_TAB), std::string(FILES_TAB_LABEL)),
      hooks_(std::move(hooks)),
      view_(*builder_widget<Gtk::TreeView>(main_builder(), FILES_LISTVIEW)),
      tree_(view_),
      changes_(tree_, view_),
      alive_(this)
{
    // Each hook left empty by the caller falls back to the client's localhost check or the
    // platform's open and show functions, so a caller can replace any of them on its own.
    if (!hooks_.is_local) hooks_.is_local = [] { return ui::client().is_localhost(); };
    if (!hooks_.open_file)
        hooks_.open_file = [](const std::filesystem::path& p, std::int64_t t) { ostrel::open_file(p, t); };
    if (!hooks_.show_file)
        hooks_.show_file = [](const std::filesystem::path& p, std::int64_t t) { ostrel::show_file(p, t); };

    const auto builder = main_builder();
    menu_ = builder_widget<Gtk::Menu>(builder, MENU_FILE_TAB);
    for (const auto id : LOCAL_FILE_ITEMS) local_items_.push_back(builder_widget<Gtk::Widget>(builder, id));
    for (const auto id : PRIORITY_ITEMS) priority_items_.push_back(builder_widget<Gtk::Widget>(builder, id));
    builder_widget<Gtk::Widget>(builder, MENUITEM_EXPAND_ALL);

    // load_state() comes last because it restores the sort on the store and widths and positions
    // on columns that must already exist.
    build_columns();
    view_.set_model(tree_.store());
    view_.get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
    connect_view_signals();
    register_handlers();
    register_event_handlers();
    load_state();
}

// Revoking first means status replies, menu handlers and event handlers still in flight find no
// tab; then signals are cut and the daemon events deregistered.
FilesTab::~FilesTab()
{
    alive_.revoke();
    for (auto& c : connections_) c.disconnect();
    deregister_event_handlers();
}

// The columns are told apart later by their titles: save_state and load_state key the saved layout
// on them.
void FilesTab::build_columns()
{
    const FilesTabColumns& columns = tree_.columns();
    {
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Filename"));
        auto* icon = Gtk::make_managed<Gtk::CellRendererPixbuf>();
        column->pack_start(*icon, false);
        column->add_attribute(icon->property_gicon(), columns.icon);
        auto* text = Gtk::make_managed<Gtk::CellRendererText>();
        // Names are editable in place; editing start, cancel and finish go to changes_, and
        // on_status passes changes_.editing_index() to the tree on each refresh.
        text->property_editable() = true;
        column->pack_start(*text, true);
        column->add_attribute(text->property_text(), columns.name);
        connections_.push_back(text->signal_editing_started().connect(
            [this](Gtk::CellEditable*, const Glib::ustring& path) { changes_.on_editing_started(path); }));
        connections_.push_back(text->signal_editing_canceled().connect([this] { changes_.on_editing_canceled(); }));
        connections_.push_back(
            text->signal_edited().connect([this](const Glib::ustring& path, const Glib::ustring& new_text) {
                changes_.on_name_edited(path, new_text);
            }));
        style_column(*column, columns.name.index(), 200);
        view_.append_column(*column);
        filename_column_ = column;
    }
    {
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Size"));
        auto* text = Gtk::make_managed<Gtk::CellRendererText>();
        column->pack_start(*text, true);
        const int size_index = columns.size.index();
        // The size is formatted by cell_data_size from the one column index, while sorting still
        // uses the raw size column.
        column->set_cell_data_func(*text, [size_index](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
            const std::array<int, 1> indices{size_index};
            cell_data_size(*cell, row, indices);
        });
        style_column(*column, size_index, 50);
        view_.append_column(*column);
    }
    {
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Progress"));
        auto* progress = Gtk::make_managed<Gtk::CellRendererProgress>();
        progress->property_ypad() = 1;
        column->pack_start(*progress, true);
        column->add_attribute(progress->property_text(), columns.progress_text);
        column->add_attribute(progress->property_value(), columns.progress);
        style_column(*column, columns.progress.index(), 100);
        view_.append_column(*column);
    }
    {
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Priority"));
        auto* icon = Gtk::make_managed<Gtk::CellRendererPixbuf>();
        column->pack_start(*icon, false);
        auto* text = Gtk::make_managed<Gtk::CellRendererText>();
        column->pack_start(*text, true);
        // The column objects are copied into the lambdas, which run long after this function
        // returns.
        const auto index_col = columns.index;
        const auto priority_col = columns.priority;
        column->set_cell_data_func(
            *icon, [index_col, priority_col](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
                // Rows with a negative index get no priority word, so both the icon and the text
                // stay empty for them.
                const auto word = (*row)[index_col] < 0 ? std::nullopt : ui::file_priority_word((*row)[priority_col]);
                const char* name = "";
                // A word not in PRIORITY_ICONS leaves the icon name empty.
                for (const auto& [w, icon_name] : PRIORITY_ICONS)
                    if (word && *word == w) name = icon_name;
                static_cast<Gtk::CellRendererPixbuf*>(cell)->property_icon_name() = name;
            });
        column->set_cell_data_func(
            *text, [index_col, priority_col](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
                const auto word = (*row)[index_col] < 0 ? std::nullopt : ui::file_priority_word((*row)[priority_col]);
                static_cast<Gtk::CellRendererText*>(cell)->property_text() = word ? _(*word) : std::string();
            });
        style_column(*column, columns.priority.index(), 100);
        column->set_max_width(200);
        view_.append_column(*column);
    }
}

void FilesTab::connect_view_signals()
{
    // Before the view's own handlers, so that a right click can settle the
    // selection before the default handler moves it.
    connections_.push_back(view_.signal_button_press_event().connect(
        [this](GdkEventButton* event) { return on_button_press(*event); }, false));
    connections_.push_back(
        view_.signal_key_press_event().connect([this](GdkEventKey* event) { return on_key_press(*event); }, false));
    connections_.push_back(view_.signal_row_activated().connect(
        [this](const Gtk::TreeModel::Path&, Gtk::TreeViewColumn*) { open_selected(); }));

    // Rows only travel within this view; a drop of anything else is refused
    // by the target list itself.
    const std::vector<Gtk::TargetEntry> targets{Gtk::TargetEntry("text/plain", Gtk::TARGET_SAME_WIDGET, 0)};
    // Only a left-button drag starts a move; the destination takes the default action.
    view_.enable_model_drag_source(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_DEFAULT | Gdk::ACTION_MOVE);
    view_.enable_model_drag_dest(targets, Gdk::ACTION_DEFAULT);
    connections_.push_back(view_.signal_drag_data_get().connect(
        [this](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
            // The dragged payload is whatever changes_ makes of the selection, sent as 8-bit text.
            const std::string text = changes_.drag_selection_text();
            data.set(data.get_target(), 8, reinterpret_cast<const guint8*>(text.data()), static_cast<int>(text.size()));
        }));
    // Ahead of the view's handler, which would hand the data to the store:
    // the tree changes only when the daemon reports the rename.
    connections_.push_back(view_.signal_drag_data_received().connect(
        [this](const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, const Gtk::SelectionData& data, guint,
               guint time) {
            Gtk::TreeModel::Path path;
            Gtk::TreeViewDropPosition position;
            std::optional<Gtk::TreeModel::Path> row;
            // A drop below the last row or outside every row passes no row to changes_.
            if (view_.get_dest_row_at_pos(x, y, path, position)) row = path;
            // A negative length means the drag carried no data; an empty string is passed then.
            changes_.on_drop(data.get_length() >= 0 ? data.get_data_as_string() : std::string(), row);
            // Finished as successful without delete, so the source never removes rows itself.
            context->drag_finish(true, false, time);
            g_signal_stop_emission_by_name(view_.gobj(), "drag-data-received");
        },
        false));
}

// Each handler keeps a watch of alive_ and a function pointer, never the tab itself, so activating
// an item after the tab is gone does nothing.
void FilesTab::register_handlers()
{
    HandlerMap handlers;
    for (const auto& a : MENU_ACTIONS) {
        handlers.emplace(std::string(a.handler), [weak = alive_.watch(), action = a.action](SignalArgs&) {
            if (auto* self = weak.get()) action(*self);
        });
    }
    main_window().connect_signals(handlers);
}

void FilesTab::register_event_handlers()
{
    const auto weak = alive_.watch();
    // Wraps an event body so that it runs only while the tab exists, with the tab and the event
    // arguments.
    const auto with_self = [weak](auto body) {
        return ui::make_event_handler([weak, body](const List& args) {
            if (auto* self = weak.get()) body(*self, args);
        });
    };
    event_handlers_ = {
        {"TorrentFileRenamedEvent", with_self([](FilesTab& tab, const List& args) {
             // Events with fewer than three arguments, or not of the types string, integer,
             // string, are ignored.
             if (args.size() < 3 || !args[0].is_string() || !args[1].is_int() || !args[2].is_string()) return;
             tab.tree().on_torrent_file_renamed(args[0].as_string(), static_cast<int>(args[1].as_int()),
                                                args[2].as_string());
         })},
        {"TorrentFolderRenamedEvent", with_self([](FilesTab& tab, const List& args) {
             if (args.size() < 3 || !args[0].is_string() || !args[1].is_string() || !args[2].is_string()) return;
             tab.tree().on_torrent_folder_renamed(args[0].as_string(), args[1].as_string(), args[2].as_string());
         })},
        {"TorrentRemovedEvent", with_self([](FilesTab& tab, const List& args) {
             if (!args.empty() && args[0].is_string()) tab.tree().on_torrent_removed(args[0].as_string());
         })},
    };
    // The same handler objects stay in event_handlers_, so deregistration hands back exactly the
    // ones registered.
    for (const auto& [event, handler] : event_handlers_) ui::client().register_event_handler(event, handler);
}

void FilesTab::deregister_event_handlers()
{
    for (const auto& [event, handler] : event_handlers_) ui::client().deregister_event_handler(event, handler);
    event_handlers_.clear();
}

// ----- refresh ------------------------------------------------------------

void FilesTab::update()
{
    // Without a torrent list (a partial interface) nothing is selected.
    auto* torrents = parts().torrentview;
    const std::vector<std::string> selected = torrents ? torrents->get_selected_torrents() : std::vector<std::string>{};
    if (selected.empty()) {
        clear();
        return;
    }
    // Only the first selected torrent is shown, however many are selected.
    const std::string& id = selected.front();
    // Progress and priorities are asked on every refresh; is_seed only when the shown torrent
    // changes, and files only when the tree has no file list yet. Switching to a torrent with no
    // list asks for all four keys.
    std::vector<std::string> keys{"file_progress", "file_priorities"};
    if (id != tree_.torrent_id()) {
        tree_.show(id);
        keys.emplace_back("is_seed");
    }
    const List* files = tree_.file_list(id);
    if (!files || files->empty()) keys.emplace_back("files");

    auto* proxy = parts().session_proxy;
    // Without a proxy the tree has been switched but is never filled.
    if (!proxy) return;
    proxy->get_torrent_status(id, std::move(keys))
        .add_callbacks(
            [weak = alive_.watch(), id](const Map& status) {
                if (auto* self = weak.get()) self->on_status(id, status);
            },
            [](const Failure& f) { logger().debug("Unable to get the files' status: {}", f.describe()); });
}

void FilesTab::clear()
{
    tree_.clear();
}

void FilesTab::on_status(const std::string& torrent_id, const Map& status)
{
    if (tree_.torrent_id() != torrent_id) return;
    // is_seed_ changes only when the reply holds a bool; otherwise the previous value stays, and
    // after a switch it is the old torrent's until the reply arrives.
    if (const Value* seed = status.find_string("is_seed"); seed && seed->is_bool()) is_seed_ = seed->as_bool();
    if (const Value* files = status.find_string("files"); files && files->is_list())
        tree_.set_file_list(files->as_list());
    // Missing progress or priorities are passed as empty lists.
    tree_.update_files(list_or_empty(status, "file_progress"), list_or_empty(status, "file_priorities"),
                       changes_.editing_index());
}

// ----- menu and keys ------------------------------------------------------

void FilesTab::popup_menu(const GdkEvent* event)
{
    // Recomputed before every popup, so the items follow the seed state of the last status reply.
    for (auto* item : priority_items_) item->set_sensitive(!is_seed_);
    menu_->popup_at_pointer(event);
}

bool FilesTab::on_button_press(const GdkEventButton& event)
{
    // Only a single press of the right button is handled; double clicks and other buttons go to
    // the view.
    if (event.type != GDK_BUTTON_PRESS || event.button != 3) return false;
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn* column = nullptr;
    int cell_x = 0, cell_y = 0;
    // A click on empty space below the rows is left to the view.
    if (!view_.get_path_at_pos(static_cast<int>(event.x), static_cast<int>(event.y), path, column, cell_x, cell_y))
        return false;
    auto selection = view_.get_selection();
    // Right-clicking a selected row keeps a multiple selection; any other row becomes the only
    // selection.
    if (!selection->is_selected(path)) {
        selection->unselect_all();
        selection->select(path);
    }
    popup_menu(reinterpret_cast<const GdkEvent*>(&event));
    return true;
}

bool FilesTab::on_key_press(const GdkEventKey& event)
{
    // With nothing selected, every key goes to the view's own handling.
    if (view_.get_selection()->count_selected_rows() == 0) return false;
    if (event.keyval == GDK_KEY_Menu) {
        popup_menu(reinterpret_cast<const GdkEvent*>(&event));
        return true;
    }
    if (event.keyval == GDK_KEY_F2) {
        Gtk::TreeModel::Path path;
        Gtk::TreeViewColumn* column = nullptr;
        view_.get_cursor(path, column);
        if (path.empty()) return false;
        // F2 puts the cursor row's name cell into editing mode, which then goes through the
        // editing signals of build_columns().
        view_.set_cursor(path, *filename_column_, true);
        return true;
    }
    return false;
}

void FilesTab::expand_all()
{
    view_.expand_all();
}

// ----- local files --------------------------------------------------------

void FilesTab::open_selected()
{
    show_local_files(true);
}

void FilesTab::show_selected()
{
    show_local_files(false);
}

void FilesTab::show_local_files(bool open)
{
    // Nothing happens without a shown torrent or when the daemon is not on this machine.
    if (!tree_.torrent_id() || !hooks_.is_local()) return;
    // The names are the daemon's: "." and ".." are left out so that the
    // path stays inside the download folder.
    std::vector<std::vector<std::string>> paths;
    for (const auto& path : view_.get_selection()->get_selected_rows()) {
        auto row = tree_.store()->get_iter(path);
        if (!row) continue;
        std::vector<std::string> parts = split_nonempty(tree_.row_path(row), '/');
        // A row path of parts a, .., b becomes a, b.
        std::erase_if(parts, [](const std::string& p) { return p == "." || p == ".."; });
        paths.push_back(std::move(parts));
    }
    if (paths.empty()) return;
    auto* proxy = parts().session_proxy;
    if (!proxy) return;
    // The selected paths are fixed now; only the download location comes from the reply, and each
    // path is joined onto it.
    proxy->get_torrent_status(*tree_.torrent_id(), {"download_location"})
        .add_callbacks(
            [weak = alive_.watch(), paths = std::move(paths), open](const Map& status) {
                auto* self = weak.get();
                if (!self) return;
                FilesTab& tab = *self;
                const Value* location = status.find_string("download_location");
                if (!location || !location->is_string()) return;
                const auto timestamp = static_cast<std::int64_t>(tab.main_window().get_timestamp());
                for (const auto& parts : paths) {
                    std::filesystem::path full(location->as_string());
                    for (const auto& part : parts) full /= part;
                    // A hook that throws is logged for that file, and the remaining files are
                    // still handled.
                    try {
                        (open ? tab.hooks_.open_file : tab.hooks_.show_file)(full, timestamp);
                    } catch (const std::exception& e) {
                        logger().warning("Unable to open {}: {}", full.string(), e.what());
                    }
                }
            },
            [](const Failure& f) { logger().debug("Unable to get the download location: {}", f.describe()); });
}

// Decided once per start; set_no_show_all keeps a later show_all from revealing the hidden items.
void FilesTab::start()
{
    const bool local = hooks_.is_local();
    for (auto* item : local_items_) {
        item->set_visible(local);
        item->set_no_show_all(!local);
    }
}

// ----- saved layout -------------------------------------------------------

void FilesTab::save_state()
{
    // Each column is stored under its displayed title with its position in the current order and
    // its width.
    Map columns;
    const auto view_columns = view_.get_columns();
    for (std::size_t i = 0; i < view_columns.size(); ++i)
        columns.set(view_columns[i]->get_title().raw(),
                    Map{{"position", static_cast<int>(i)}, {"width", view_columns[i]->get_width()}});
    Value sort_id;
    Value sort_order;
    int column = 0;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    // Without a sort column both values stay empty, and load_state skips them since they are not
    // integers.
    if (tree_.store()->get_sort_column_id(column, order)) {
        sort_id = column;
        // Descending is stored as 1, ascending as 0; load_state reads any value but 1 as
        // ascending.
        sort_order = order == Gtk::SORT_DESCENDING ? 1 : 0;
    }
    save_pickled_state_file(STATE_FILE, Map{{"columns", columns}, {"sort_id", sort_id}, {"sort_order", sort_order}});
}

void FilesTab::load_state()
{
    const std::optional<Value> state = load_pickled_state_file(STATE_FILE);
    if (!state || !state->is_map() || state->as_map().empty()) return;
    const Map& saved = state->as_map();

    const Value* sort_id = saved.find_string("sort_id");
    const Value* sort_order = saved.find_string("sort_order");
    // The sort column must name a column of the store: for a store of n columns, 0 to n-1.
    if (sort_id && sort_order && sort_id->is_int() && sort_order->is_int() && sort_id->as_int() >= 0 &&
        sort_id->as_int() < tree_.store()->get_n_columns()) {
        const int column = static_cast<int>(sort_id->as_int());
        const auto order = sort_order->as_int() == 1 ? Gtk::SORT_DESCENDING : Gtk::SORT_ASCENDING;
        tree_.store()->set_sort_column(column, order);
        // Every view column sorting by that store column gets the indicator and the order.
        for (auto* view_column : view_.get_columns()) {
            if (view_column->get_sort_column_id() != column) continue;
            view_column->set_sort_indicator(true);
            view_column->set_sort_order(order);
        }
    }

    const Value* columns = saved.find_string("columns");
    if (!columns || !columns->is_map()) return;
    for (auto* view_column : view_.get_columns()) {
        const Value* entry = columns->as_map().find_string(view_column->get_title().raw());
        if (!entry || !entry->is_map()) continue;
        if (const Value* width = entry->as_map().find_string("width"); width && width->is_int()) {
            // A saved width makes the column fixed-width; a width of zero or less becomes 10.
            view_column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
            view_column->set_fixed_width(width->as_int() > 0 ? static_cast<int>(width->as_int()) : 10);
        }
        const Value* position = entry->as_map().find_string("position");
        if (!position || !position->is_int()) continue;
        // The order is read again for each column, since earlier moves in this loop change it.
        const auto now = view_.get_columns();
        const auto place = position->as_int();
        const auto current = std::find(now.begin(), now.end(), view_column) - now.begin();
        // A position equal to the column count is allowed and places the column after the last
        // one.
        if (place == current || place < 0 || place > static_cast<std::int64_t>(now.size())) continue;
        if (place == 0) {
            view_.move_column_to_start(*view_column);
        } else if (auto* before = now[static_cast<std::size_t>(place - 1)]; before != view_column) {
            view_.move_column_after(*view_column, *before);
        }
    }
}

}  // namespace ostrel::gtkui
