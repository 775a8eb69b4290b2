#include "ostrel/ui/gtk3/files_tab.hpp"

#include <gdk/gdkkeysyms.h>
#include <giomm/contenttype.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrendererprogress.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/selectiondata.h>
#include <gtkmm/treepath.h>
#include <gtkmm/treeviewcolumn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "ostrel/async/component.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/text/split.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/torrentview.hpp"
#include "ostrel/ui/gtk3/torrentview_data_funcs.hpp"
#include "ostrel/ui/session_proxy.hpp"
#include "ostrel/ui/ui_tables.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view TABS_FILE = "main_window.tabs.ui";
constexpr std::string_view MENU_FILE = "main_window.tabs.menu_file.ui";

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

constexpr std::array<std::string_view, 3> LOCAL_FILE_ITEMS{MENUITEM_OPEN_FILE, MENUITEM_SHOW_FILE, MENUITEM3};
constexpr std::array<std::string_view, 5> PRIORITY_ITEMS{MENUITEM_SKIP, MENUITEM_LOW, MENUITEM_NORMAL, MENUITEM_HIGH,
                                                         MENUITEM_PRIORITY_SEP};

struct MenuAction {
    std::string_view handler;
    void (*action)(FilesTab&);
};

constexpr std::array<MenuAction, 7> MENU_ACTIONS{{
    {"on_menuitem_open_file_activate", [](FilesTab& tab) { tab.open_selected(); }},
    {"on_menuitem_show_file_activate", [](FilesTab& tab) { tab.show_selected(); }},
    {"on_menuitem_skip_activate", [](FilesTab& tab) { tab.set_selected_priority(0); }},
    {"on_menuitem_low_activate", [](FilesTab& tab) { tab.set_selected_priority(1); }},
    {"on_menuitem_normal_activate", [](FilesTab& tab) { tab.set_selected_priority(4); }},
    {"on_menuitem_high_activate", [](FilesTab& tab) { tab.set_selected_priority(7); }},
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

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.gtkui.files_tab");
    return l;
}

// The components of a "/"-separated path, without empty ones.
std::vector<std::string> split_path(std::string_view path)
{
    return split_nonempty(path, '/');
}

// "2:0:1": row numbers from the top level down.
bool is_tree_path(std::string_view text)
{
    if (text.empty() || text.front() == ':' || text.back() == ':') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':' ? text[i - 1] == ':' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return text.size() < 256;
}

std::vector<std::string> folders_of(const std::vector<std::string>& parts)
{
    return parts.empty() ? parts : std::vector<std::string>(parts.begin(), parts.end() - 1);
}

// The whole percentage, rounded down. The daemon's fractions travel in
// single precision, so 0.29 arrives as 28.99999952 percent; a margin far
// below one byte of any file keeps such values on their whole number.
std::string percent_text(double percent)
{
    return std::to_string(static_cast<long long>(std::floor(percent + 1e-5))) + "%";
}

const Glib::RefPtr<Gio::Icon>& content_icon(const std::string& content_type, bool symbolic)
{
    static std::unordered_map<std::string, Glib::RefPtr<Gio::Icon>> cache[2];
    auto& icons = cache[symbolic ? 1 : 0];
    auto it = icons.find(content_type);
    if (it == icons.end())
        it = icons
                 .emplace(content_type, symbolic ? Gio::content_type_get_symbolic_icon(content_type)
                                                 : Gio::content_type_get_icon(content_type))
                 .first;
    return it->second;
}

const Glib::RefPtr<Gio::Icon>& folder_icon()
{
    return content_icon("inode/directory", false);
}

const Glib::RefPtr<Gio::Icon>& file_icon(const std::string& name)
{
    gboolean uncertain = TRUE;
    gchar* guessed = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    const std::string type = (guessed && !uncertain) ? std::string(guessed) : std::string("text/plain");
    g_free(guessed);
    return content_icon(type, true);
}

// The nested form of a file list: folders (names ending in "/") in their
// first-insertion order, files with their index and size.
struct FileNode {
    std::string name;
    int index = -1;
    std::uint64_t size = 0;
    std::vector<FileNode> children;
    std::unordered_map<std::string, std::size_t> lookup;

    FileNode& child(const std::string& key)
    {
        auto [it, added] = lookup.try_emplace(key, children.size());
        if (added) {
            children.emplace_back();
            children.back().name = key;
        }
        return children[it->second];
    }
};

std::uint64_t size_of(const Value& entry)
{
    const Value* size = entry.is_map() ? entry.as_map().find_string("size") : nullptr;
    if (!size || !size->is_number()) return 0;
    const double bytes = size->is_int() ? static_cast<double>(size->as_int()) : size->as_float();
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

std::string path_of(const Value& entry)
{
    const Value* path = entry.is_map() ? entry.as_map().find_string("path") : nullptr;
    return path ? path->string_or() : std::string();
}

double number_or(const List& list, std::size_t i, double fallback)
{
    if (i >= list.size() || !list[i].is_number()) return fallback;
    return list[i].is_int() ? static_cast<double>(list[i].as_int()) : list[i].as_float();
}

const List& list_or_empty(const Map& map, std::string_view key)
{
    static const List EMPTY;
    const Value* v = map.find_string(key);
    return v && v->is_list() ? v->as_list() : EMPTY;
}

void send_call(const std::string& method, List args)
{
    send_and_forget(logger(), method, std::move(args));
}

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

const BuilderUsage& files_tab_builder_usage()
{
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {TABS_FILE, MENU_FILE};
        u.ids = {FILES_TAB,          FILES_TAB_LABEL,    FILES_LISTVIEW, MENU_FILE_TAB,
                 MENUITEM_OPEN_FILE, MENUITEM_SHOW_FILE, MENUITEM3,      MENUITEM_SKIP,
                 MENUITEM_LOW,       MENUITEM_NORMAL,    MENUITEM_HIGH,  MENUITEM_PRIORITY_SEP,
                 MENUITEM_EXPAND_ALL};
        for (const auto& a : MENU_ACTIONS) u.handlers.push_back(a.handler);
        return u;
    }();
    return usage;
}

FilesTabColumns::FilesTabColumns()
{
    add(name);
    add(size);
    add(progress_text);
    add(progress);
    add(priority);
    add(index);
    add(icon);
}

FilesTab::FilesTab() : FilesTab(FilesTabHooks{}) {}

FilesTab::FilesTab(FilesTabHooks hooks)
    : Tab("Files", std::string(FILES_TAB), std::string(FILES_TAB_LABEL)),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<FilesTab*>(this))
{
    if (!hooks_.is_local) hooks_.is_local = [] { return ui::client().is_localhost(); };
    if (!hooks_.open_file)
        hooks_.open_file = [](const std::filesystem::path& p, std::int64_t t) { ostrel::open_file(p, t); };
    if (!hooks_.show_file)
        hooks_.show_file = [](const std::filesystem::path& p, std::int64_t t) { ostrel::show_file(p, t); };

    const auto builder = main_builder();
    view_ = builder_widget<Gtk::TreeView>(builder, FILES_LISTVIEW);
    menu_ = builder_widget<Gtk::Menu>(builder, MENU_FILE_TAB);
    for (const auto id : LOCAL_FILE_ITEMS) local_items_.push_back(builder_widget<Gtk::Widget>(builder, id));
    for (const auto id : PRIORITY_ITEMS) priority_items_.push_back(builder_widget<Gtk::Widget>(builder, id));
    builder_widget<Gtk::Widget>(builder, MENUITEM_EXPAND_ALL);

    store_ = Gtk::TreeStore::create(columns_);
    store_->set_sort_column(columns_.name, Gtk::SORT_ASCENDING);
    build_columns();
    view_->set_model(store_);
    view_->get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
    connect_view_signals();
    register_handlers();
    register_event_handlers();
    load_state();
}

FilesTab::~FilesTab()
{
    *alive_ = nullptr;
    for (auto& c : connections_) c.disconnect();
    deregister_event_handlers();
}

void FilesTab::build_columns()
{
    {
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Filename"));
        auto* icon = Gtk::make_managed<Gtk::CellRendererPixbuf>();
        column->pack_start(*icon, false);
        column->add_attribute(icon->property_gicon(), columns_.icon);
        auto* text = Gtk::make_managed<Gtk::CellRendererText>();
        text->property_editable() = true;
        column->pack_start(*text, true);
        column->add_attribute(text->property_text(), columns_.name);
        connections_.push_back(text->signal_editing_started().connect(
            [this](Gtk::CellEditable*, const Glib::ustring& path) { on_editing_started(path); }));
        connections_.push_back(text->signal_editing_canceled().connect([this] { on_editing_canceled(); }));
        connections_.push_back(text->signal_edited().connect(
            [this](const Glib::ustring& path, const Glib::ustring& new_text) { on_name_edited(path, new_text); }));
        style_column(*column, columns_.name.index(), 200);
        view_->append_column(*column);
        filename_column_ = column;
    }
    {
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Size"));
        auto* text = Gtk::make_managed<Gtk::CellRendererText>();
        column->pack_start(*text, true);
        const int size_index = columns_.size.index();
        column->set_cell_data_func(*text, [size_index](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
            const std::array<int, 1> indices{size_index};
            cell_data_size(*cell, row, indices);
        });
        style_column(*column, size_index, 50);
        view_->append_column(*column);
    }
    {
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Progress"));
        auto* progress = Gtk::make_managed<Gtk::CellRendererProgress>();
        progress->property_ypad() = 1;
        column->pack_start(*progress, true);
        column->add_attribute(progress->property_text(), columns_.progress_text);
        column->add_attribute(progress->property_value(), columns_.progress);
        style_column(*column, columns_.progress.index(), 100);
        view_->append_column(*column);
    }
    {
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Priority"));
        auto* icon = Gtk::make_managed<Gtk::CellRendererPixbuf>();
        column->pack_start(*icon, false);
        auto* text = Gtk::make_managed<Gtk::CellRendererText>();
        column->pack_start(*text, true);
        const auto index_col = columns_.index;
        const auto priority_col = columns_.priority;
        column->set_cell_data_func(
            *icon, [index_col, priority_col](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
                const auto word = (*row)[index_col] < 0 ? std::nullopt : ui::file_priority_word((*row)[priority_col]);
                const char* name = "";
                for (const auto& [w, icon_name] : PRIORITY_ICONS)
                    if (word && *word == w) name = icon_name;
                static_cast<Gtk::CellRendererPixbuf*>(cell)->property_icon_name() = name;
            });
        column->set_cell_data_func(
            *text, [index_col, priority_col](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
                const auto word = (*row)[index_col] < 0 ? std::nullopt : ui::file_priority_word((*row)[priority_col]);
                static_cast<Gtk::CellRendererText*>(cell)->property_text() = word ? _(*word) : std::string();
            });
        style_column(*column, columns_.priority.index(), 100);
        column->set_max_width(200);
        view_->append_column(*column);
    }
}

void FilesTab::connect_view_signals()
{
    Gtk::TreeView& view = *view_;
    // Before the view's own handlers, so that a right click can settle the
    // selection before the default handler moves it.
    connections_.push_back(view.signal_button_press_event().connect(
        [this](GdkEventButton* event) { return on_button_press(*event); }, false));
    connections_.push_back(
        view.signal_key_press_event().connect([this](GdkEventKey* event) { return on_key_press(*event); }, false));
    connections_.push_back(view.signal_row_activated().connect(
        [this](const Gtk::TreeModel::Path&, Gtk::TreeViewColumn*) { open_selected(); }));

    // Rows only travel within this view; a drop of anything else is refused
    // by the target list itself.
    const std::vector<Gtk::TargetEntry> targets{Gtk::TargetEntry("text/plain", Gtk::TARGET_SAME_WIDGET, 0)};
    view.enable_model_drag_source(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_DEFAULT | Gdk::ACTION_MOVE);
    view.enable_model_drag_dest(targets, Gdk::ACTION_DEFAULT);
    connections_.push_back(view.signal_drag_data_get().connect(
        [this](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
            const std::string text = drag_selection_text();
            data.set(data.get_target(), 8, reinterpret_cast<const guint8*>(text.data()), static_cast<int>(text.size()));
        }));
    // Ahead of the view's handler, which would hand the data to the store:
    // the tree changes only when the daemon reports the rename.
    connections_.push_back(view.signal_drag_data_received().connect(
        [this](const Glib::RefPtr<Gdk::DragContext>& context, int x, int y, const Gtk::SelectionData& data, guint,
               guint time) {
            Gtk::TreeModel::Path path;
            Gtk::TreeViewDropPosition position;
            std::optional<Gtk::TreeModel::Path> row;
            if (view_->get_dest_row_at_pos(x, y, path, position)) row = path;
            on_drop(data.get_length() >= 0 ? data.get_data_as_string() : std::string(), row);
            context->drag_finish(true, false, time);
            g_signal_stop_emission_by_name(view_->gobj(), "drag-data-received");
        },
        false));
}

void FilesTab::register_handlers()
{
    HandlerMap handlers;
    for (const auto& a : MENU_ACTIONS) {
        handlers.emplace(std::string(a.handler), [weak = std::weak_ptr(alive_), action = a.action](SignalArgs&) {
            if (auto self = weak.lock(); self && *self) action(**self);
        });
    }
    main_window().connect_signals(handlers);
}

void FilesTab::register_event_handlers()
{
    const std::weak_ptr<FilesTab*> weak = alive_;
    const auto with_self = [weak](auto body) {
        return ui::make_event_handler([weak, body](const List& args) {
            if (auto self = weak.lock(); self && *self) body(**self, args);
        });
    };
    event_handlers_ = {
        {"TorrentFileRenamedEvent", with_self([](FilesTab& tab, const List& args) {
             if (args.size() < 3 || !args[0].is_string() || !args[1].is_int() || !args[2].is_string()) return;
             tab.on_torrent_file_renamed(args[0].as_string(), static_cast<int>(args[1].as_int()), args[2].as_string());
         })},
        {"TorrentFolderRenamedEvent", with_self([](FilesTab& tab, const List& args) {
             if (args.size() < 3 || !args[0].is_string() || !args[1].is_string() || !args[2].is_string()) return;
             tab.on_torrent_folder_renamed(args[0].as_string(), args[1].as_string(), args[2].as_string());
         })},
        {"TorrentRemovedEvent", with_self([](FilesTab& tab, const List& args) {
             if (!args.empty() && args[0].is_string()) tab.on_torrent_removed(args[0].as_string());
         })},
    };
    for (const auto& [event, handler] : event_handlers_) ui::client().register_event_handler(event, handler);
}

void FilesTab::deregister_event_handlers()
{
    for (const auto& [event, handler] : event_handlers_) ui::client().deregister_event_handler(event, handler);
    event_handlers_.clear();
}

// ----- refresh ------------------------------------------------------------

const List* FilesTab::file_list(const std::string& torrent_id) const
{
    const auto it = file_lists_.find(torrent_id);
    return it == file_lists_.end() ? nullptr : &it->second;
}

void FilesTab::update()
{
    auto* torrents = component_registry().find_as<TorrentView>("TorrentView");
    const std::vector<std::string> selected = torrents ? torrents->get_selected_torrents() : std::vector<std::string>{};
    if (selected.empty()) {
        clear();
        return;
    }
    const std::string& id = selected.front();
    std::vector<std::string> keys{"file_progress", "file_priorities"};
    if (id != torrent_id_) {
        store_->clear();
        torrent_id_ = id;
        keys.emplace_back("is_seed");
        if (const List* files = file_list(id)) rebuild_tree(*files);
    }
    const List* files = file_list(id);
    if (!files || files->empty()) keys.emplace_back("files");

    auto* proxy = component_registry().find_as<ui::SessionProxy>("SessionProxy");
    if (!proxy) return;
    proxy->get_torrent_status(id, std::move(keys))
        .add_callbacks(
            [weak = std::weak_ptr(alive_), id](const Map& status) {
                if (auto self = weak.lock(); self && *self) (*self)->on_status(id, status);
            },
            [](const Failure& f) { logger().debug("Unable to get the files' status: {}", f.describe()); });
}

void FilesTab::clear()
{
    store_->clear();
    torrent_id_.reset();
}

void FilesTab::on_status(const std::string& torrent_id, const Map& status)
{
    if (torrent_id_ != torrent_id) return;
    if (const Value* seed = status.find_string("is_seed"); seed && seed->is_bool()) is_seed_ = seed->as_bool();
    if (const Value* files = status.find_string("files"); files && files->is_list()) {
        file_lists_[torrent_id] = files->as_list();
        rebuild_tree(files->as_list());
    }

    std::vector<std::pair<int, Gtk::TreeModel::iterator>> rows;
    const std::function<void(const Gtk::TreeModel::Children&)> collect = [&](const Gtk::TreeModel::Children& level) {
        for (auto row = level.begin(); row; ++row) {
            const int index = (*row)[columns_.index];
            if (index > -1) rows.emplace_back(index, row);
            collect(row->children());
        }
    };
    collect(store_->children());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    const List& progress = list_or_empty(status, "file_progress");
    const List& priorities = list_or_empty(status, "file_priorities");
    for (const auto& [index, row] : rows) {
        if (editing_index_ == index) continue;
        const auto i = static_cast<std::size_t>(index);
        if (i >= progress.size()) continue;
        const double percent = number_or(progress, i, 0) * 100;
        const Glib::ustring text = percent_text(percent);
        if ((*row)[columns_.progress_text] != text) (*row)[columns_.progress_text] = text;
        if ((*row)[columns_.progress] != static_cast<float>(percent))
            (*row)[columns_.progress] = static_cast<float>(percent);
        if (i < priorities.size() && priorities[i].is_int()) {
            const int priority = static_cast<int>(priorities[i].as_int());
            if ((*row)[columns_.priority] != priority) (*row)[columns_.priority] = priority;
        }
    }
    if (editing_index_ != -1) update_folder_percentages();
}

void FilesTab::rebuild_tree(const List& files)
{
    FileNode root;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::vector<std::string> parts = split_path(path_of(files[i]));
        if (parts.empty()) continue;
        FileNode* node = &root;
        for (std::size_t p = 0; p + 1 < parts.size(); ++p) node = &node->child(parts[p] + "/");
        FileNode& file = node->child(parts.back());
        file.index = static_cast<int>(i);
        file.size = size_of(files[i]);
    }

    {
        ListViewReplaceTreestore refill(*view_);
        const std::function<std::uint64_t(const FileNode&, const Gtk::TreeModel::iterator&)> add =
            [&](const FileNode& node, const Gtk::TreeModel::iterator& parent) {
                std::uint64_t total = 0;
                for (const FileNode& child : node.children) {
                    if (child.index < 0) {
                        auto row = add_folder_row(parent, child.name.substr(0, child.name.size() - 1));
                        const std::uint64_t size = add(child, row);
                        (*row)[columns_.size] = size;
                        total += size;
                        continue;
                    }
                    auto row = parent ? store_->append(parent->children()) : store_->append();
                    (*row)[columns_.name] = child.name;
                    (*row)[columns_.size] = child.size;
                    (*row)[columns_.progress_text] = "";
                    (*row)[columns_.progress] = 0.0f;
                    (*row)[columns_.priority] = DEFAULT_PRIORITY;
                    (*row)[columns_.index] = child.index;
                    (*row)[columns_.icon] = file_icon(child.name);
                    total += child.size;
                }
                return total;
            };
        add(root, Gtk::TreeModel::iterator());
    }
    if (!store_->children().empty()) view_->expand_row(Gtk::TreeModel::Path("0"), false);
}

Gtk::TreeModel::iterator FilesTab::add_folder_row(const Gtk::TreeModel::iterator& parent, const std::string& name)
{
    auto row = parent ? store_->append(parent->children()) : store_->append();
    (*row)[columns_.name] = name + "/";
    (*row)[columns_.size] = 0;
    (*row)[columns_.progress_text] = "";
    (*row)[columns_.progress] = 0.0f;
    (*row)[columns_.priority] = 0;
    (*row)[columns_.index] = -1;
    (*row)[columns_.icon] = folder_icon();
    return row;
}

void FilesTab::update_folder_percentages()
{
    const auto top = store_->children();
    if (top.empty() || (*top.begin())[columns_.index] != -1) return;
    const std::function<double(const Gtk::TreeModel::iterator&)> completed =
        [&](const Gtk::TreeModel::iterator& folder) {
            double done = 0;
            for (auto child = folder->children().begin(); child; ++child) {
                if ((*child)[columns_.index] == -1)
                    done += completed(child);
                else
                    done += static_cast<double>(static_cast<std::uint64_t>((*child)[columns_.size])) *
                            static_cast<float>((*child)[columns_.progress]) / 100.0;
            }
            const auto size = static_cast<double>(static_cast<std::uint64_t>((*folder)[columns_.size]));
            const double percent = size > 0 ? done / size * 100 : 0;
            const Glib::ustring text = percent_text(percent);
            if ((*folder)[columns_.progress] != static_cast<float>(percent))
                (*folder)[columns_.progress] = static_cast<float>(percent);
            if ((*folder)[columns_.progress_text] != text) (*folder)[columns_.progress_text] = text;
            return done;
        };
    completed(top.begin());
}

// Renames move rows between folders; a folder's size stays the sum of what
// is below it.
void FilesTab::update_folder_sizes()
{
    const std::function<std::uint64_t(const Gtk::TreeModel::Children&)> sum =
        [&](const Gtk::TreeModel::Children& level) {
            std::uint64_t total = 0;
            for (auto row = level.begin(); row; ++row) {
                if ((*row)[columns_.index] == -1) {
                    const std::uint64_t size = sum(row->children());
                    if (static_cast<std::uint64_t>((*row)[columns_.size]) != size) (*row)[columns_.size] = size;
                }
                total += static_cast<std::uint64_t>((*row)[columns_.size]);
            }
            return total;
        };
    sum(store_->children());
}

// ----- paths --------------------------------------------------------------

std::string FilesTab::row_path(const Gtk::TreeModel::iterator& row) const
{
    std::string path;
    for (auto r = row; r; r = r->parent()) path.insert(0, Glib::ustring((*r)[columns_.name]).raw());
    return path;
}

Gtk::TreeModel::iterator FilesTab::child_folder(const Gtk::TreeModel::iterator& parent, const std::string& name) const
{
    const auto level = parent ? parent->children() : store_->children();
    for (auto row = level.begin(); row; ++row)
        if ((*row)[columns_.index] == -1 && Glib::ustring((*row)[columns_.name]).raw() == name) return row;
    return {};
}

Gtk::TreeModel::iterator FilesTab::find_row(const std::string& path) const
{
    const std::vector<std::string> parts = split_path(path);
    if (parts.empty()) return {};
    Gtk::TreeModel::iterator row;
    for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
        row = child_folder(row, parts[p] + "/");
        if (!row) return {};
    }
    if (path.ends_with('/')) return child_folder(row, parts.back() + "/");
    const auto level = row ? row->children() : store_->children();
    for (auto r = level.begin(); r; ++r)
        if ((*r)[columns_.index] > -1 && Glib::ustring((*r)[columns_.name]).raw() == parts.back()) return r;
    return {};
}

Gtk::TreeModel::iterator FilesTab::find_file_row(int index) const
{
    Gtk::TreeModel::iterator found;
    const std::function<bool(const Gtk::TreeModel::Children&)> search = [&](const Gtk::TreeModel::Children& level) {
        for (auto row = level.begin(); row; ++row) {
            if ((*row)[columns_.index] == index) {
                found = row;
                return true;
            }
            if (search(row->children())) return true;
        }
        return false;
    };
    search(store_->children());
    return found;
}

Gtk::TreeModel::iterator FilesTab::ensure_folders(const std::vector<std::string>& folders)
{
    Gtk::TreeModel::iterator parent;
    for (const auto& name : folders) {
        auto row = child_folder(parent, name + "/");
        parent = row ? row : add_folder_row(parent, name);
    }
    return parent;
}

void FilesTab::remove_empty_folders(Gtk::TreeModel::iterator folder)
{
    while (folder && (*folder)[columns_.index] == -1 && folder->children().empty()) {
        const auto parent = folder->parent();
        store_->erase(folder);
        folder = parent;
    }
}

// ----- priorities ---------------------------------------------------------

void FilesTab::set_selected_priority(int priority)
{
    if (!torrent_id_) return;
    std::set<int> chosen;
    const std::function<void(const Gtk::TreeModel::iterator&)> mark = [&](const Gtk::TreeModel::iterator& row) {
        chosen.insert(static_cast<int>((*row)[columns_.index]));
        for (auto child = row->children().begin(); child; ++child) mark(child);
    };
    for (const auto& path : view_->get_selection()->get_selected_rows())
        if (auto row = store_->get_iter(path)) mark(row);

    std::vector<std::pair<int, int>> priorities;
    const std::function<void(const Gtk::TreeModel::Children&)> walk = [&](const Gtk::TreeModel::Children& level) {
        for (auto row = level.begin(); row; ++row) {
            const int index = (*row)[columns_.index];
            if (index > -1)
                priorities.emplace_back(
                    index, chosen.contains(index) ? priority : static_cast<int>((*row)[columns_.priority]));
            walk(row->children());
        }
    };
    walk(store_->children());
    std::sort(priorities.begin(), priorities.end());
    List values;
    for (const auto& [index, value] : priorities) values.emplace_back(value);
    send_call("core.set_torrent_options", List{List{*torrent_id_}, Map{{"file_priorities", values}}});
}

// ----- menu and keys ------------------------------------------------------

void FilesTab::popup_menu(const GdkEvent* event)
{
    for (auto* item : priority_items_) item->set_sensitive(!is_seed_);
    menu_->popup_at_pointer(event);
}

bool FilesTab::on_button_press(const GdkEventButton& event)
{
    if (event.type != GDK_BUTTON_PRESS || event.button != 3) return false;
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn* column = nullptr;
    int cell_x = 0, cell_y = 0;
    if (!view_->get_path_at_pos(static_cast<int>(event.x), static_cast<int>(event.y), path, column, cell_x, cell_y))
        return false;
    auto selection = view_->get_selection();
    if (!selection->is_selected(path)) {
        selection->unselect_all();
        selection->select(path);
    }
    popup_menu(reinterpret_cast<const GdkEvent*>(&event));
    return true;
}

bool FilesTab::on_key_press(const GdkEventKey& event)
{
    if (view_->get_selection()->count_selected_rows() == 0) return false;
    if (event.keyval == GDK_KEY_Menu) {
        popup_menu(reinterpret_cast<const GdkEvent*>(&event));
        return true;
    }
    if (event.keyval == GDK_KEY_F2) {
        Gtk::TreeModel::Path path;
        Gtk::TreeViewColumn* column = nullptr;
        view_->get_cursor(path, column);
        if (path.empty()) return false;
        view_->set_cursor(path, *filename_column_, true);
        return true;
    }
    return false;
}

void FilesTab::expand_all()
{
    view_->expand_all();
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
    if (!torrent_id_ || !hooks_.is_local()) return;
    // The names are the daemon's: "." and ".." are left out so that the
    // path stays inside the download folder.
    std::vector<std::vector<std::string>> paths;
    for (const auto& path : view_->get_selection()->get_selected_rows()) {
        auto row = store_->get_iter(path);
        if (!row) continue;
        std::vector<std::string> parts = split_path(row_path(row));
        std::erase_if(parts, [](const std::string& p) { return p == "." || p == ".."; });
        paths.push_back(std::move(parts));
    }
    if (paths.empty()) return;
    auto* proxy = component_registry().find_as<ui::SessionProxy>("SessionProxy");
    if (!proxy) return;
    proxy->get_torrent_status(*torrent_id_, {"download_location"})
        .add_callbacks(
            [weak = std::weak_ptr(alive_), paths = std::move(paths), open](const Map& status) {
                auto self = weak.lock();
                if (!self || !*self) return;
                FilesTab& tab = **self;
                const Value* location = status.find_string("download_location");
                if (!location || !location->is_string()) return;
                const auto timestamp = static_cast<std::int64_t>(tab.main_window().get_timestamp());
                for (const auto& parts : paths) {
                    std::filesystem::path full(location->as_string());
                    for (const auto& part : parts) full /= part;
                    try {
                        (open ? tab.hooks_.open_file : tab.hooks_.show_file)(full, timestamp);
                    } catch (const std::exception& e) {
                        logger().warning("Unable to open {}: {}", full.string(), e.what());
                    }
                }
            },
            [](const Failure& f) { logger().debug("Unable to get the download location: {}", f.describe()); });
}

void FilesTab::start()
{
    const bool local = hooks_.is_local();
    for (auto* item : local_items_) {
        item->set_visible(local);
        item->set_no_show_all(!local);
    }
}

// ----- renames ------------------------------------------------------------

void FilesTab::send_rename_files(const List& renames) const
{
    if (!torrent_id_ || renames.empty()) return;
    send_call("core.rename_files", List{*torrent_id_, renames});
}

void FilesTab::send_rename_folder(const std::string& folder, const std::string& new_folder) const
{
    if (!torrent_id_) return;
    send_call("core.rename_folder", List{*torrent_id_, folder, new_folder});
}

void FilesTab::on_editing_started(const Glib::ustring& path)
{
    if (auto row = store_->get_iter(path)) editing_index_ = static_cast<int>((*row)[columns_.index]);
}

void FilesTab::on_editing_canceled()
{
    editing_index_.reset();
}

void FilesTab::on_name_edited(const Glib::ustring& path, const Glib::ustring& new_text)
{
    editing_index_.reset();
    auto row = store_->get_iter(path);
    if (!row) return;
    const std::string old_name = Glib::ustring((*row)[columns_.name]).raw();
    if (new_text.raw() == old_name) return;
    const auto parent = row->parent();
    const std::string parent_path = parent ? row_path(parent) : std::string();
    const int index = (*row)[columns_.index];
    if (index > -1) {
        // A file needs a name; an empty one would name its folder.
        if (new_text.empty()) return;
        send_rename_files(List{List{index, parent_path + new_text.raw()}});
    } else {
        send_rename_folder(parent_path + old_name, parent_path + new_text.raw());
    }
}

std::string FilesTab::drag_selection_text() const
{
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : view_->get_selection()->get_selected_rows()) paths.push_back(path.to_string().raw());
    return paths.dump();
}

void FilesTab::on_drop(const std::string& data, const std::optional<Gtk::TreeModel::Path>& drop_row)
{
    std::vector<Gtk::TreeModel::iterator> dragged;
    try {
        const auto json = nlohmann::json::parse(data);
        if (!json.is_array() || json.empty()) throw std::invalid_argument("not a list of rows");
        for (const auto& item : json) {
            const auto text = item.get<std::string>();
            if (!is_tree_path(text)) throw std::invalid_argument("not a row path");
            auto row = store_->get_iter(Gtk::TreeModel::Path(Glib::ustring(text)));
            if (!row) throw std::invalid_argument("no such row");
            dragged.push_back(row);
        }
    } catch (const std::exception&) {
        logger().debug("Invalid selection data: {}", data);
        return;
    }
    if (!drop_row) return;
    auto target = store_->get_iter(*drop_row);
    if (!target) return;
    const bool onto_folder = (*target)[columns_.index] == -1;
    const auto target_parent = target->parent();
    const std::string destination = (target_parent ? row_path(target_parent) : std::string()) +
                                    (onto_folder ? Glib::ustring((*target)[columns_.name]).raw() : std::string());

    const auto& first = dragged.front();
    if ((*first)[columns_.index] == -1) {
        // A folder cannot go inside itself; dropped where it already is, it
        // stays.
        if (target == first || store_->is_ancestor(first, target)) return;
        const std::string folder = row_path(first);
        const std::string moved = destination + Glib::ustring((*first)[columns_.name]).raw();
        if (moved != folder) send_rename_folder(folder, moved);
        return;
    }
    // Folder rows among dragged files carry no index: they stay where they
    // are.
    List renames;
    for (const auto& row : dragged) {
        const int index = (*row)[columns_.index];
        if (index > -1) renames.emplace_back(List{index, destination + Glib::ustring((*row)[columns_.name]).raw()});
    }
    send_rename_files(renames);
}

// ----- events -------------------------------------------------------------

void FilesTab::on_torrent_file_renamed(const std::string& torrent_id, int index, const std::string& name)
{
    const auto list = file_lists_.find(torrent_id);
    if (list == file_lists_.end()) return;
    List& files = list->second;
    if (index < 0 || static_cast<std::size_t>(index) >= files.size() || !files[index].is_map()) return;
    const std::string old_path = path_of(files[index]);
    files[index].as_map().set("path", name);
    if (torrent_id_ != torrent_id) return;

    auto row = find_file_row(index);
    const std::vector<std::string> parts = split_path(name);
    if (!row || parts.empty()) return;
    const std::vector<std::string> new_folders = folders_of(parts);
    if (folders_of(split_path(old_path)) == new_folders) {
        (*row)[columns_.name] = parts.back();
        return;
    }
    const auto old_folder = row->parent();
    const auto destination = ensure_folders(new_folders);
    (*row)[columns_.name] = parts.back();
    reparent_iter(store_, row, destination);
    remove_empty_folders(old_folder);
    update_folder_sizes();
}

void FilesTab::on_torrent_folder_renamed(const std::string& torrent_id, const std::string& old_folder,
                                         const std::string& new_folder)
{
    const auto list = file_lists_.find(torrent_id);
    if (list == file_lists_.end()) return;
    std::string from = old_folder;
    if (!from.ends_with('/')) from += '/';
    std::string to = new_folder;
    if (!to.empty() && !to.ends_with('/')) to += '/';
    for (Value& entry : list->second) {
        if (!entry.is_map()) continue;
        std::string path = path_of(entry);
        if (!path.starts_with(from)) continue;
        path.replace(path.find(from), from.size(), to);
        entry.as_map().set("path", path);
    }
    if (torrent_id_ != torrent_id || from == to) return;

    auto row = find_row(from);
    if (!row) return;
    // A folder moved inside itself: the moves below would copy rows into
    // their own descendants, so the tree is built again from the list.
    if (!to.empty() && to.starts_with(from)) {
        rebuild_tree(list->second);
        return;
    }
    const auto move_children = [&](const Gtk::TreeModel::iterator& destination) {
        if (!row->children().empty()) reparent_iter(store_, row->children().begin(), destination, true);
    };
    const auto old_parent = row->parent();
    if (to.empty()) {
        move_children(old_parent);
        remove_empty_folders(row);
    } else if (auto existing = find_row(to)) {
        move_children(existing);
        remove_empty_folders(row);
    } else {
        const std::vector<std::string> from_parts = split_path(from);
        const std::vector<std::string> to_parts = split_path(to);
        (*row)[columns_.name] = to_parts.back() + "/";
        if (folders_of(from_parts) != folders_of(to_parts)) {
            const auto destination = ensure_folders(folders_of(to_parts));
            reparent_iter(store_, row, destination);
            remove_empty_folders(old_parent);
        }
    }
    update_folder_sizes();
}

void FilesTab::on_torrent_removed(const std::string& torrent_id)
{
    file_lists_.erase(torrent_id);
}

// ----- saved layout -------------------------------------------------------

void FilesTab::save_state()
{
    Map columns;
    const auto view_columns = view_->get_columns();
    for (std::size_t i = 0; i < view_columns.size(); ++i)
        columns.set(view_columns[i]->get_title().raw(),
                    Map{{"position", static_cast<int>(i)}, {"width", view_columns[i]->get_width()}});
    Value sort_id;
    Value sort_order;
    int column = 0;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    if (store_->get_sort_column_id(column, order)) {
        sort_id = column;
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
    if (sort_id && sort_order && sort_id->is_int() && sort_order->is_int() && sort_id->as_int() >= 0 &&
        sort_id->as_int() < store_->get_n_columns()) {
        const int column = static_cast<int>(sort_id->as_int());
        const auto order = sort_order->as_int() == 1 ? Gtk::SORT_DESCENDING : Gtk::SORT_ASCENDING;
        store_->set_sort_column(column, order);
        for (auto* view_column : view_->get_columns()) {
            if (view_column->get_sort_column_id() != column) continue;
            view_column->set_sort_indicator(true);
            view_column->set_sort_order(order);
        }
    }

    const Value* columns = saved.find_string("columns");
    if (!columns || !columns->is_map()) return;
    for (auto* view_column : view_->get_columns()) {
        const Value* entry = columns->as_map().find_string(view_column->get_title().raw());
        if (!entry || !entry->is_map()) continue;
        if (const Value* width = entry->as_map().find_string("width"); width && width->is_int()) {
            view_column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
            view_column->set_fixed_width(width->as_int() > 0 ? static_cast<int>(width->as_int()) : 10);
        }
        const Value* position = entry->as_map().find_string("position");
        if (!position || !position->is_int()) continue;
        const auto now = view_->get_columns();
        const auto place = position->as_int();
        const auto current = std::find(now.begin(), now.end(), view_column) - now.begin();
        if (place == current || place < 0 || place > static_cast<std::int64_t>(now.size())) continue;
        if (place == 0) {
            view_->move_column_to_start(*view_column);
        } else if (auto* before = now[static_cast<std::size_t>(place - 1)]; before != view_column) {
            view_->move_column_after(*view_column, *before);
        }
    }
}

}  // namespace ostrel::gtkui
