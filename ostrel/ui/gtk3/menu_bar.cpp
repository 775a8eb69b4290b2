/*
 * Builds the main menu bar's torrent menu and its submenus from a separate builder, and turns
 * every menu handler into an action on the torrent list's selection, mostly sent to the daemon as
 * core calls. Impl is shared, and every deferred callback holds it weakly, so answers arriving
 * after the menu bar is gone do nothing. Construction loads the menus, attaches the limit and
 * auto-managed submenus, installs keyboard accelerators, sets the view toggles from config and
 * registers the handlers: names starting with "on_" go to the main window's builder, all of them
 * to the menu's own. start shows the items suited to the connection and subscribes to state events
 * that refresh the torrent menu's sensitivity; stop drops the subscriptions and hides items.
 */
#include "ostrel/ui/gtk3/menu_bar.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/about_dialog.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/create_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/edit_trackers_dialog.hpp"
#include "ostrel/ui/gtk3/filter_tree_view.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/move_storage_dialog.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/remove_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/sidebar.hpp"
#include "ostrel/ui/gtk3/status_bar.hpp"
#include "ostrel/ui/gtk3/tool_bar.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.menu_bar");

// Opened in the browser by the help menu's items.
const std::string HOMEPAGE_URL = "https://ostrel.org/";
const std::string FAQ_URL = "https://ostrel.org/faq/";
const std::string COMMUNITY_URL = "https://forum.ostrel.org/";

// Main builder.
constexpr std::string_view MENU_BAR_MAIN_FILE = "main_window.ui";
// The torrent menu follows the events that may change what it offers with
// this delay.
constexpr unsigned MENU_REFRESH_DELAY_MS = 250;
// Ids read from the main window's builder; each is listed in menubar_builder_usage.
constexpr std::string_view MENUBAR = "menubar";
constexpr std::string_view MENU_TORRENT = "menu_torrent";
constexpr std::string_view MENUITEM_ADDTORRENT = "menuitem_addtorrent";
constexpr std::string_view MENUITEM_CREATETORRENT = "menuitem_createtorrent";
constexpr std::string_view SEPARATORMENUITEM = "separatormenuitem";
constexpr std::string_view MENUITEM_QUITDAEMON = "menuitem_quitdaemon";
constexpr std::string_view MENUITEM_CONNECTIONMANAGER = "menuitem_connectionmanager";
constexpr std::string_view MENUITEM_TOOLBAR = "menuitem_toolbar";
constexpr std::string_view MENUITEM_SIDEBAR = "menuitem_sidebar";
constexpr std::string_view MENUITEM_STATUSBAR = "menuitem_statusbar";
constexpr std::string_view SIDEBAR_SHOW_ZERO = "sidebar_show_zero";
constexpr std::string_view SIDEBAR_SHOW_TRACKERS = "sidebar_show_trackers";
constexpr std::string_view SIDEBAR_SHOW_OWNERS = "sidebar_show_owners";
// Without the sidebar and status bar components their toggles act on these
// containers.
constexpr std::string_view SIDEBAR_NOTEBOOK = "sidebar_notebook";
constexpr std::string_view STATUSBAR = "statusbar";

// Own builder.
constexpr std::string_view TORRENT_MENU_FILE = "torrent_menu.ui";
constexpr std::string_view OPTIONS_MENU_FILE = "torrent_menu.options.ui";
constexpr std::string_view QUEUE_MENU_FILE = "torrent_menu.queue.ui";
// Ids read from the menu's own builder, loaded from the three files above.
constexpr std::string_view TORRENT_MENU = "torrent_menu";
constexpr std::string_view QUEUE_TORRENT_MENU = "queue_torrent_menu";
constexpr std::string_view OPTIONS_TORRENT_MENU = "options_torrent_menu";
constexpr std::string_view MENUITEM_QUEUE = "menuitem_queue";
constexpr std::string_view MENUITEM_OPTIONS = "menuitem_options";
constexpr std::string_view DOWNLOAD_LIMIT_IMAGE = "download-limit-image";
constexpr std::string_view UPLOAD_LIMIT_IMAGE = "upload-limit-image";
constexpr std::string_view MENUITEM_DOWN_SPEED = "menuitem_down_speed";
constexpr std::string_view MENUITEM_UP_SPEED = "menuitem_up_speed";
constexpr std::string_view MENUITEM_MAX_CONNECTIONS = "menuitem_max_connections";
constexpr std::string_view MENUITEM_UPLOAD_SLOTS = "menuitem_upload_slots";
constexpr std::string_view MENUITEM_AUTO_MANAGED = "menuitem_auto_managed";
constexpr std::string_view MENUITEM_STOP_SEED_AT_RATIO = "menuitem_stop_seed_at_ratio";
constexpr std::string_view MENUITEM_CHANGE_OWNER = "menuitem_change_owner";
constexpr std::string_view MENUITEM_OPEN_FOLDER = "menuitem_open_folder";
constexpr std::string_view SEPARATOR4 = "separator4";
constexpr std::string_view MENUITEM_EDITTRACKERS = "menuitem_edittrackers";

// The one handler name without the "on_" prefix, so build_actions connects it only on the menu's
// own builder and never through the main window.
constexpr std::string_view CHANGE_OWNER_HANDLER = "_on_change_owner_submenu_active";

// The daemon call of each plain action on the selection.
struct SelectionCall {
    std::string_view handler;
    std::string_view method;
};
// Each row pairs a handler with a core method that takes the selected ids as its only argument;
// build_actions binds one action per row.
constexpr std::array<SelectionCall, 8> SELECTION_CALLS{{
    {"on_menuitem_pause_activate", "pause_torrents"},
    {"on_menuitem_resume_activate", "resume_torrents"},
    {"on_menuitem_updatetracker_activate", "force_reannounce"},
    {"on_menuitem_recheck_activate", "force_recheck"},
    {"on_menuitem_queue_top_activate", "queue_top"},
    {"on_menuitem_queue_up_activate", "queue_up"},
    {"on_menuitem_queue_down_activate", "queue_down"},
    {"on_menuitem_queue_bottom_activate", "queue_bottom"},
}};

// One limit of the option submenus: its "Set Unlimited" option and the
// number dialog of its "Other..." (or "Enable...") item.
struct LimitOption {
    std::string_view item;
    // The per-torrent option key sent with set_torrent_options and read from one torrent's status.
    std::string_view option;
    // The global core config key whose value starts the number dialog when not exactly one torrent
    // is selected.
    std::string_view daemon_key;
    std::string_view title;
    std::string_view text;
    std::string_view unit;
    std::string_view icon;
    bool real;  // a ratio, not a whole number
};
// The stop-ratio row is handled apart in build_limit_submenus, with Disable and Enable... instead
// of Set Unlimited and Other....
constexpr std::array<LimitOption, 5> LIMIT_OPTIONS{{
    {MENUITEM_DOWN_SPEED, "max_download_speed", "max_download_speed", "Download Speed Limit",
     "Set the maximum download speed", "KiB/s", "downloading.svg", false},
    {MENUITEM_UP_SPEED, "max_upload_speed", "max_upload_speed", "Upload Speed Limit", "Set the maximum upload speed",
     "KiB/s", "seeding.svg", false},
    {MENUITEM_MAX_CONNECTIONS, "max_connections", "max_connections_global", "Incoming Connections",
     "Set the maximum incoming connections", "", "network-transmit-receive-symbolic", false},
    {MENUITEM_UPLOAD_SLOTS, "max_upload_slots", "max_upload_slots_global", "Peer Upload Slots",
     "Set the maximum upload slots", "", "view-sort-descending-symbolic", false},
    {MENUITEM_STOP_SEED_AT_RATIO, "stop_ratio", "stop_seed_ratio", "Stop Seed At Ratio",
     "Stop torrent seeding at ratio", "", "", true},
}};

// Linear search over the table; an id not in it throws out_of_range.
const LimitOption& limit_option(std::string_view item)
{
    for (const auto& row : LIMIT_OPTIONS)
        if (row.item == item) return row;
    throw std::out_of_range(fmt::format("no limit option for {}", item));
}

struct Accelerator {
    std::string_view path;
    std::string_view key;
};
// install_accelerators writes each key into the toolkit's global accelerator map under its path,
// replacing any binding already there.
constexpr std::array<Accelerator, 8> ACCELERATORS{{
    {"<Ostrel-MainWindow>/File/Add Torrent", "<Primary>o"},
    {"<Ostrel-MainWindow>/File/Create Torrent", "<Primary>n"},
    {"<Ostrel-MainWindow>/File/Quit & Shutdown Daemon", "<Primary><Shift>q"},
    {"<Ostrel-MainWindow>/File/Quit", "<Primary>q"},
    {"<Ostrel-MainWindow>/Edit/Preferences", "<Primary>p"},
    {"<Ostrel-MainWindow>/Edit/Connection Manager", "<Primary>m"},
    {"<Ostrel-MainWindow>/View/Find ...", "<Primary>f"},
    {"<Ostrel-MainWindow>/Help/FAQ", "F1"},
}};

// View check items of the main builder and the gtk3ui.conf key each shows.
struct ViewToggle {
    std::string_view item;
    std::string_view key;
};
// load_view_toggles reads each key with a default of true, so a missing key shows the item
// checked.
constexpr std::array<ViewToggle, 6> VIEW_TOGGLES{{
    {MENUITEM_TOOLBAR, "show_toolbar"},
    {MENUITEM_SIDEBAR, "show_sidebar"},
    {MENUITEM_STATUSBAR, "show_statusbar"},
    {SIDEBAR_SHOW_ZERO, "sidebar_show_zero"},
    {SIDEBAR_SHOW_TRACKERS, "sidebar_show_trackers"},
    {SIDEBAR_SHOW_OWNERS, "sidebar_show_owners"},
}};

// Keeps the order of the ids; an empty vector gives an empty list.
List to_list(const std::vector<std::string>& ids)
{
    List list;
    for (const auto& id : ids) list.emplace_back(id);
    return list;
}

// The daemon's answer is dropped; a failure only reaches the log.
void send_core(const std::string& method, List args)
{
    // The method name gets the "core." prefix, so callers pass only the bare method.
    send_and_forget(logger(), "core." + method, std::move(args));
}

// `proxy`: null in an interface without one, which asks the daemon itself.
Pending<Map> fetch_torrent_status(ui::SessionProxy* proxy, const std::string& torrent_id, std::vector<std::string> keys)
{
    // With a proxy its own lookup answers; otherwise the keys go to core.get_torrent_status and
    // the answer is read as a map.
    if (proxy != nullptr) return proxy->get_torrent_status(torrent_id, std::move(keys));
    List wanted;
    for (const auto& k : keys) wanted.emplace_back(k);
    return daemon_call("core.get_torrent_status", List{Value(torrent_id), Value(std::move(wanted))})
        .then([](const Value& status) { return status.as_map(); });
}

// Nothing is selected while the interface has no list (yet).
class TorrentViewSelection : public TorrentSelection {
public:
    explicit TorrentViewSelection(const Parts& parts) : parts_(parts) {}
    std::vector<std::string> selected() const override
    {
        auto* view = parts_.torrentview;
        return view ? view->get_selected_torrents() : std::vector<std::string>{};
    }
    Map status(const std::string& torrent_id) const override
    {
        auto* view = parts_.torrentview;
        return view ? view->get_torrent_status(torrent_id) : Map{};
    }

private:
    const Parts& parts_;
};

}  // namespace

// The default selection source when MenuBar is built without one.
std::unique_ptr<TorrentSelection> torrent_view_selection(const Parts& parts)
{
    return std::make_unique<TorrentViewSelection>(parts);
}

const BuilderUsage& menubar_builder_usage()
{
    // Built once on first use; the id list is extended with every view toggle and limit item, and
    // the handler list with every selection call, so it follows the tables above.
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {MENU_BAR_MAIN_FILE, TORRENT_MENU_FILE, OPTIONS_MENU_FILE, QUEUE_MENU_FILE, move_storage_ids::FILE};
        u.ids = {MENUBAR,
                 MENU_TORRENT,
                 MENUITEM_ADDTORRENT,
                 MENUITEM_CREATETORRENT,
                 SEPARATORMENUITEM,
                 MENUITEM_QUITDAEMON,
                 MENUITEM_CONNECTIONMANAGER,
                 SIDEBAR_NOTEBOOK,
                 STATUSBAR,
                 TORRENT_MENU,
                 QUEUE_TORRENT_MENU,
                 OPTIONS_TORRENT_MENU,
                 MENUITEM_QUEUE,
                 MENUITEM_OPTIONS,
                 DOWNLOAD_LIMIT_IMAGE,
                 UPLOAD_LIMIT_IMAGE,
                 MENUITEM_AUTO_MANAGED,
                 MENUITEM_CHANGE_OWNER,
                 MENUITEM_OPEN_FOLDER,
                 SEPARATOR4,
                 MENUITEM_EDITTRACKERS,
                 move_storage_ids::DIALOG,
                 move_storage_ids::HBOX_ENTRY};
        for (const auto& t : VIEW_TOGGLES) u.ids.push_back(t.item);
        for (const auto& o : LIMIT_OPTIONS) u.ids.push_back(o.item);
        u.handlers = {"on_menuitem_addtorrent_activate",    "on_menuitem_createtorrent_activate",
                      "on_menuitem_quitdaemon_activate",    "on_menuitem_quit_activate",
                      "on_menuitem_preferences_activate",   "on_menuitem_connectionmanager_activate",
                      "on_menuitem_copymagnet_activate",    "on_menuitem_edittrackers_activate",
                      "on_menuitem_remove_activate",        "on_menuitem_open_folder_activate",
                      "on_menuitem_move_activate",          "on_menuitem_toolbar_toggled",
                      "on_menuitem_sidebar_toggled",        "on_menuitem_statusbar_toggled",
                      "on_menuitem_homepage_activate",      "on_menuitem_faq_activate",
                      "on_menuitem_community_activate",     "on_menuitem_about_activate",
                      "on_menuitem_sidebar_zero_toggled",   "on_menuitem_sidebar_trackers_toggled",
                      "on_menuitem_sidebar_owners_toggled", CHANGE_OWNER_HANDLER};
        for (const auto& c : SELECTION_CALLS) u.handlers.push_back(c.handler);
        return u;
    }();
    return usage;
}

// Must be owned by a shared_ptr before build runs, since its callbacks take weak_from_this; the
// MenuBar constructor does this.
struct MenuBar::Impl : std::enable_shared_from_this<MenuBar::Impl> {
    Impl(const Parts& parts, ui::CoreConfig& core_config, std::unique_ptr<TorrentSelection> sel)
        : parts(parts),
          core_config(core_config),
          main_window(required_part(parts.main_window, "MainWindow")),
          main_builder(main_window.get_builder()),
          builder(Gtk::Builder::create()),
          config(gtkui_config()),
          selection(sel ? std::move(sel) : torrent_view_selection(parts))
    {
    }

    void build();
    void build_limit_submenus();
    void install_accelerators();
    void build_actions();
    void load_view_toggles();

    std::vector<std::string> selected() const { return selection->selected(); }
    // The selected ids, possibly none, go as one list argument to the core method.
    void call_on_selection(const std::string& method) { send_core(method, List{Value(to_list(selected()))}); }
    void set_options(const std::vector<std::string>& ids, Map options)
    {
        send_core("set_torrent_options", List{Value(to_list(ids)), Value(std::move(options))});
    }

    void set_unlimited(std::string_view item);
    void set_other(std::string_view item);
    void open_other_dialog(const LimitOption& row, const std::vector<std::string>& ids, const Value& initial);
    void copy_magnet();
    void open_folder();
    void move_storage();
    void remove_torrents();
    void edit_trackers();
    void about();
    void view_toggled(std::string_view item);
    void sidebar_option_toggled(std::string_view item);
    void add_torrent();

    void build_owner_menu(const Value& accounts);
    void on_change_owner_submenu_active();
    void on_owner_toggled(Gtk::RadioMenuItem& item, const std::string& username);
    void update_menu();
    void register_events();
    void deregister_events();

    Pending<Map> torrent_status(const std::string& torrent_id, std::vector<std::string> keys) const
    {
        return fetch_torrent_status(parts.session_proxy, torrent_id, std::move(keys));
    }

    const Parts& parts;
    ui::CoreConfig& core_config;
    // True while a delayed update_menu is pending; events meanwhile schedule nothing more.
    bool menu_update_scheduled = false;
    MainWindow& main_window;
    Glib::RefPtr<Gtk::Builder> main_builder;
    Glib::RefPtr<Gtk::Builder> builder;
    std::shared_ptr<Config> config;
    std::unique_ptr<TorrentSelection> selection;
    Gtk::Menu* torrentmenu = nullptr;
    Glib::RefPtr<Gtk::AccelGroup> accel_group;
    // Set when the copy-magnet dialog reports a copy; MenuBar::magnet_copied reads and clears it.
    bool magnet_copied = false;
    // Action per handler name; the transparent comparator lets activate look them up by
    // string_view.
    std::map<std::string, std::function<void()>, std::less<>> actions;
    HandlerMap handlers;
    // Owns the submenus made in code; the items inside them are managed by their menus.
    std::vector<std::unique_ptr<Gtk::Menu>> submenus;
    // Rebuilt from scratch by each build_owner_menu call.
    std::unique_ptr<Gtk::Menu> owner_menu;
    std::map<std::string, Gtk::RadioMenuItem*> change_owner_items;
    // Active while several torrents (or one of an unknown owner) are
    // selected, so that every user's item can still be switched on.
    Gtk::RadioMenuItem* no_owner_item = nullptr;
    // Kept so deregistration passes the very handler objects that were registered.
    std::vector<std::pair<std::string, ui::EventHandler>> event_handlers;
};

void MenuBar::Impl::build()
{
    for (const auto file : {TORRENT_MENU_FILE, OPTIONS_MENU_FILE, QUEUE_MENU_FILE})
        builder->add_from_file(glade_file(file));
    // The torrent menu is loaded from the own builder before it is hung under MENU_TORRENT below.
    torrentmenu = &*builder_widget<Gtk::Menu>(builder, TORRENT_MENU);
    builder_widget<Gtk::MenuItem>(builder, MENUITEM_QUEUE)
        ->set_submenu(*builder_widget<Gtk::Menu>(builder, QUEUE_TORRENT_MENU));
    builder_widget<Gtk::MenuItem>(builder, MENUITEM_OPTIONS)
        ->set_submenu(*builder_widget<Gtk::Menu>(builder, OPTIONS_TORRENT_MENU));
    builder_widget<Gtk::Image>(builder, DOWNLOAD_LIMIT_IMAGE)->set(get_pixbuf("downloading16.png"));
    builder_widget<Gtk::Image>(builder, UPLOAD_LIMIT_IMAGE)->set(get_pixbuf("seeding16.png"));
    build_limit_submenus();
    builder_widget<Gtk::MenuItem>(main_builder, MENU_TORRENT)->set_submenu(*torrentmenu);
    // Accelerators come after the torrent menu hangs in the menu bar, so attach_accel_group's walk
    // from the menu bar reaches it and its submenus.
    install_accelerators();
    load_view_toggles();
    // build_actions both fills actions and connects the handlers on both builders.
    build_actions();
}

void MenuBar::Impl::build_limit_submenus()
{
    // Labels are mnemonic; each item is named after its limit id, except the ratio's Disable item,
    // which gets its own name.
    const auto add_item = [](Gtk::Menu& menu, const std::string& label, std::string_view name,
                             std::function<void()> action) {
        auto& item = *Gtk::make_managed<Gtk::MenuItem>(label, true);
        item.set_name(std::string(name));
        item.signal_activate().connect(std::move(action));
        menu.append(item);
    };
    const std::weak_ptr<Impl> weak = weak_from_this();
    // act wraps a member call in a lambda that holds only a weak pointer, so an item activated
    // after Impl is gone does nothing.
    const auto act = [weak](auto f) {
        return [weak, f] {
            if (auto self = weak.lock()) f(*self);
        };
    };
    // Each submenu is owned by submenus and set on the builder item of the given id.
    const auto attach = [&](std::string_view id) -> Gtk::Menu& {
        auto& menu = *submenus.emplace_back(std::make_unique<Gtk::Menu>());
        builder_widget<Gtk::MenuItem>(builder, id)->set_submenu(menu);
        return menu;
    };
    for (const auto& row : LIMIT_OPTIONS) {
        // The stop ratio gets its own submenu below.
        if (row.item == MENUITEM_STOP_SEED_AT_RATIO) continue;
        auto& menu = attach(row.item);
        const std::string_view item = row.item;
        // Both items pass the limit's id, which set_unlimited and set_other look up in
        // LIMIT_OPTIONS.
        add_item(menu, "Set Unlimited", item, act([item](Impl& self) { self.set_unlimited(item); }));
        add_item(menu, "Other...", item, act([item](Impl& self) { self.set_other(item); }));
        menu.show_all();
    }
    auto& managed = attach(MENUITEM_AUTO_MANAGED);
    // On sends auto_managed true and Off false for the whole selection.
    for (const bool on : {true, false})
        add_item(managed, on ? "On" : "Off", MENUITEM_AUTO_MANAGED, act([on](Impl& self) {
                     self.set_options(self.selected(), Map{{"auto_managed", on}});
                 }));
    managed.show_all();
    auto& ratio = attach(MENUITEM_STOP_SEED_AT_RATIO);
    // Disable only switches stopping at ratio off and leaves the stored ratio as it is.
    add_item(ratio, "Disable", "menuitem_stop_seed_at_ratio_disable", act([](Impl& self) {
                 self.set_options(self.selected(), Map{{"stop_at_ratio", false}});
             }));
    add_item(ratio, "Enable...", MENUITEM_STOP_SEED_AT_RATIO,
             act([](Impl& self) { self.set_other(MENUITEM_STOP_SEED_AT_RATIO); }));
    ratio.show_all();
}

namespace {

// Gives every menu below the item the window's accelerator group: a menu
// item's accelerator path reaches the window's keys (and its label shows
// the key) only through the group of the menu it is in.
void attach_accel_group(Gtk::MenuItem& item, const Glib::RefPtr<Gtk::AccelGroup>& group)
{
    auto* menu = item.get_submenu();
    // An item without a submenu ends the recursion.
    if (!menu) return;
    menu->set_accel_group(group);
    for (Gtk::Widget* child : menu->get_children()) {
        auto* sub = dynamic_cast<Gtk::MenuItem*>(child);
        if (!sub) continue;
        // An item takes its path's key only when the path is set while its
        // menu has a group: the builder set it before.
        if (const char* path = gtk_menu_item_get_accel_path(sub->gobj()))
            gtk_menu_item_set_accel_path(sub->gobj(), path);
        // Recursion reaches nested submenus such as the queue and options menus.
        attach_accel_group(*sub, group);
    }
}

}  // namespace

void MenuBar::Impl::install_accelerators()
{
    for (const auto& a : ACCELERATORS) {
        guint key = 0;
        GdkModifierType mods{};
        // Turns the key string into a keyval and modifiers; "<Primary>o" becomes o with the
        // platform's primary modifier.
        gtk_accelerator_parse(std::string(a.key).c_str(), &key, &mods);
        const std::string path(a.path);
        // change_entry fails for a path with no entry yet, which is then added; either way the
        // path ends up with this key.
        if (!gtk_accel_map_change_entry(path.c_str(), key, mods, TRUE))
            gtk_accel_map_add_entry(path.c_str(), key, mods);
    }
    // One group for the whole window, added to it so the keys work while the window has focus.
    accel_group = Gtk::AccelGroup::create();
    main_window.window().add_accel_group(accel_group);
    for (Gtk::Widget* child : builder_widget<Gtk::MenuBar>(main_builder, MENUBAR)->get_children())
        if (auto* item = dynamic_cast<Gtk::MenuItem*>(child)) attach_accel_group(*item, accel_group);
}

void MenuBar::Impl::load_view_toggles()
{
    // A missing key defaults to true, so its item starts checked.
    for (const auto& t : VIEW_TOGGLES)
        builder_widget<Gtk::CheckMenuItem>(main_builder, t.item)->set_active(config->get(t.key, true).as_bool());
}

void MenuBar::Impl::build_actions()
{
    const std::weak_ptr<Impl> weak = weak_from_this();
    // Actions run inside toolkit signals, which cannot carry an exception.
    const auto bind = [&](std::string_view name, std::function<void(Impl&)> f) {
        // emplace keeps the first action for a name, so binding a name twice keeps the earlier
        // one.
        actions.emplace(std::string(name), [weak, f = std::move(f), name = std::string(name)] {
            auto self = weak.lock();
            if (!self) return;
            try {
                f(*self);
            } catch (const std::exception& e) {
                logger().error("{} failed: {}", name, e.what());
            }
        });
    };
    // One action per selection call, each sending the current selection to its method.
    for (const auto& c : SELECTION_CALLS) {
        const std::string method(c.method);
        bind(c.handler, [method](Impl& self) { self.call_on_selection(method); });
    }
    bind("on_menuitem_addtorrent_activate", [](Impl& self) { self.add_torrent(); });
    // The dialog keeps itself alive while it is open.
    bind("on_menuitem_createtorrent_activate", [](Impl&) { std::make_shared<CreateTorrentDialog>()->show(); });
    bind("on_menuitem_edittrackers_activate", [](Impl& self) { self.edit_trackers(); });
    // Quit & Shutdown passes shutdown = true; the answered Pending is not waited on here.
    bind("on_menuitem_quitdaemon_activate", [](Impl& self) { self.main_window.quit(true); });
    bind("on_menuitem_quit_activate", [](Impl& self) { self.main_window.quit(); });
    // A window the interface lacks (a partial one in tests) has nothing to show.
    bind("on_menuitem_preferences_activate", [](Impl& self) {
        if (auto* preferences = self.parts.preferences) preferences->show();
    });
    bind("on_menuitem_connectionmanager_activate", [](Impl& self) {
        if (auto* manager = self.parts.connection_manager) manager->show();
    });
    bind("on_menuitem_copymagnet_activate", [](Impl& self) { self.copy_magnet(); });
    bind("on_menuitem_remove_activate", [](Impl& self) { self.remove_torrents(); });
    bind("on_menuitem_open_folder_activate", [](Impl& self) { self.open_folder(); });
    bind("on_menuitem_move_activate", [](Impl& self) { self.move_storage(); });
    bind("on_menuitem_toolbar_toggled", [](Impl& self) { self.view_toggled(MENUITEM_TOOLBAR); });
    bind("on_menuitem_sidebar_toggled", [](Impl& self) { self.view_toggled(MENUITEM_SIDEBAR); });
    bind("on_menuitem_statusbar_toggled", [](Impl& self) { self.view_toggled(MENUITEM_STATUSBAR); });
    bind("on_menuitem_sidebar_zero_toggled", [](Impl& self) { self.sidebar_option_toggled(SIDEBAR_SHOW_ZERO); });
    bind("on_menuitem_sidebar_trackers_toggled",
         [](Impl& self) { self.sidebar_option_toggled(SIDEBAR_SHOW_TRACKERS); });
    bind("on_menuitem_sidebar_owners_toggled", [](Impl& self) { self.sidebar_option_toggled(SIDEBAR_SHOW_OWNERS); });
    bind("on_menuitem_homepage_activate", [](Impl&) { open_url_in_browser(HOMEPAGE_URL); });
    bind("on_menuitem_faq_activate", [](Impl&) { open_url_in_browser(FAQ_URL); });
    bind("on_menuitem_community_activate", [](Impl&) { open_url_in_browser(COMMUNITY_URL); });
    bind("on_menuitem_about_activate", [](Impl& self) { self.about(); });
    bind(CHANGE_OWNER_HANDLER, [](Impl& self) { self.on_change_owner_submenu_active(); });

    // Every action gets a toolkit handler; only "on_" names go to the main window, whose
    // connect_signals throws if another component already took one, while all names,
    // CHANGE_OWNER_HANDLER included, are connected on the own builder.
    HandlerMap main_handlers;
    for (const auto& [name, action] : actions) {
        handlers.emplace(name, [action](SignalArgs&) { action(); });
        if (name.starts_with("on_")) main_handlers.emplace(name, handlers.at(name));
    }
    main_window.connect_signals(main_handlers);
    connect_builder_signals(builder, handlers);
}

void MenuBar::Impl::set_unlimited(std::string_view item)
{
    // -1 is the daemon's no-limit value, the same value open_other_dialog sends for an answer of
    // 0.
    set_options(selected(), Map{{std::string(limit_option(item).option), -1}});
}

void MenuBar::Impl::set_other(std::string_view item)
{
    const LimitOption& row = limit_option(item);
    const std::vector<std::string> ids = selected();
    const std::string option(row.option);
    const std::string daemon_key(row.daemon_key);
    // Starts from the torrent's own option when exactly one torrent is selected, otherwise from
    // the global setting: two torrents selected under upload slots read max_upload_slots_global
    // from the core config.
    Pending<Value> initial;
    // A synchronous throw from either lookup still opens the dialog, from an empty starting value.
    try {
        if (ids.size() == 1) {
            initial = torrent_status(ids.front(), {option}).then([option](const Map& status) {
                const Value* v = status.find_string(option);
                return v ? *v : Value();
            });
        } else {
            initial = core_config.fetch({daemon_key}).then([daemon_key](const Map& values) {
                const Value* found = values.find_string(daemon_key);
                return found ? *found : Value();
            });
        }
    } catch (const std::exception& e) {
        logger().warning("Unable to read the current {}: {}", option, e.what());
        initial = make_ready(Value());
    }
    // row refers into the static LIMIT_OPTIONS table, so the reference outlives the callback; ids
    // are copied, so the dialog acts on the selection of the moment the item was chosen.
    initial.add_callbacks(
        [weak = weak_from_this(), &row, ids](const Value& v) {
            if (auto self = weak.lock()) self->open_other_dialog(row, ids, v);
        },
        [weak = weak_from_this(), &row, ids](const Failure& f) {
            logger().warning("Unable to read the current {}: {}", row.option, f.describe());
            // A failed lookup is logged and the dialog still opens, from an empty value.
            if (auto self = weak.lock()) self->open_other_dialog(row, ids, Value());
        });
}

void MenuBar::Impl::open_other_dialog(const LimitOption& row, const std::vector<std::string>& ids, const Value& initial)
{
    // An absent or non-numeric value starts at 0; whole-number limits truncate, so 150.7 starts at
    // 150.
    Value start = row.real ? Value(0.0) : Value(0);
    if (initial.is_number())
        start = row.real ? Value(initial.as_float()) : Value(static_cast<std::int64_t>(initial.as_float()));
    // The ratio row has no icon and gets "dialog-information".
    auto dialog = std::make_shared<OtherDialog>(std::string(row.title), std::string(row.text), std::string(row.unit),
                                                row.icon.empty() ? "dialog-information" : std::string(row.icon), start,
                                                &main_window.window());
    dialog->run().add_callbacks(
        [weak = weak_from_this(), &row, ids, dialog](const std::optional<Value>& answer) {
            auto self = weak.lock();
            // A cancelled dialog answers nothing and sends nothing.
            if (!self || !answer) return;
            Value value = *answer;
            // 0 means "no limit" to the user; the daemon spells that -1.
            if (value.is_number() && value.as_float() == 0) value = row.real ? Value(-1.0) : Value(-1);
            Map options{{std::string(row.option), value}};
            // Setting a ratio also switches stopping at ratio on: answering 2.0 sends {stop_ratio:
            // 2.0, stop_at_ratio: true}.
            if (row.option == "stop_ratio") options.set("stop_at_ratio", true);
            self->set_options(ids, std::move(options));
        },
        [](const Failure& f) { logger().warning("The number dialog failed: {}", f.describe()); });
}

void MenuBar::Impl::copy_magnet()
{
    const auto ids = selected();
    // With nothing selected nothing happens; otherwise only the first selected torrent's URI is
    // fetched.
    if (ids.empty()) return;
    daemon_call("core.get_magnet_uri", List{Value(ids.front())})
        .add_callbacks(
            [weak = weak_from_this()](const Value& uri) {
                auto self = weak.lock();
                if (!self) return;
                auto dialog = std::make_shared<CopyMagnetDialog>(uri.str(), &self->main_window.window());
                dialog->run().add_callbacks(
                    [weak, dialog](int) {
                        // The flag makes the main window's next clipboard check skip a magnet
                        // once.
                        if (auto s = weak.lock(); s && dialog->copied()) s->magnet_copied = true;
                    },
                    [](const Failure&) {});
            },
            [](const Failure& f) { logger().warning("Unable to get the magnet URI: {}", f.describe()); });
}

void MenuBar::Impl::open_folder()
{
    // One status request per selected torrent, so selecting several opens several folders.
    for (const auto& id : selected()) {
        torrent_status(id, {"download_location", "files"})
            .add_callbacks(
                [weak = weak_from_this()](const Map& status) {
                    auto self = weak.lock();
                    const Value* location = status.find_string("download_location");
                    const Value* files = status.find_string("files");
                    // Without a location or with no files nothing opens.
                    if (!self || !location || !files || !files->is_list() || files->as_list().empty()) return;
                    // The first file's path up to its first slash gives the top folder, or the
                    // file itself when it has none: location /dl and path "Album/01.ogg" give
                    // /dl/Album.
                    const std::string& first = files->as_list().front()["path"].as_string();
                    const std::filesystem::path path =
                        std::filesystem::path(location->as_string()) / first.substr(0, first.find('/'));
                    try {
                        show_file(path, self->main_window.get_timestamp());
                    } catch (const std::system_error& e) {
                        logger().warning("Unable to show {}: {}", path.string(), e.what());
                    }
                },
                [](const Failure& f) { logger().warning("Unable to open the folder: {}", f.describe()); });
    }
}

void MenuBar::Impl::move_storage()
{
    const auto ids = selected();
    if (ids.empty()) return;
    // The dialog starts at the first selected torrent's location, empty if unknown, and acts on
    // every selected id.
    torrent_status(ids.front(), {"download_location"})
        .add_callbacks(
            [weak = weak_from_this(), ids](const Map& status) {
                const Value* location = status.find_string("download_location");
                if (auto self = weak.lock())
                    open_move_storage_dialog(self->main_window.window(), ids,
                                             location ? location->str() : std::string());
            },
            [](const Failure& f) { logger().warning("Unable to read the download folder: {}", f.describe()); });
}

void MenuBar::Impl::remove_torrents()
{
    const auto ids = selected();
    if (ids.empty()) return;
    auto dialog =
        std::make_shared<RemoveTorrentDialog>(ids, false, RemoveTorrentDialog::NameOf{},
                                              RemoveTorrentDialog::Around{parts.torrentview, &main_window.window()});
    // The dialog captured in its own callbacks stays alive until run answers; both outcomes are
    // ignored. The same pattern keeps the dialogs below alive.
    dialog->run().add_callbacks([dialog](int) {}, [](const Failure&) {});
}

void MenuBar::Impl::edit_trackers()
{
    const auto ids = selected();
    std::optional<std::string> id;
    // With nothing selected the dialog gets no torrent id.
    if (!ids.empty()) id = ids.front();
    auto dialog = std::make_shared<EditTrackersDialog>(id, &main_window.window(), parts.session_proxy);
    dialog->run().add_callbacks([dialog](int) {}, [](const Failure&) {});
}

void MenuBar::Impl::about()
{
    auto dialog = std::make_shared<AboutDialog>(&main_window.window());
    dialog->run().add_callbacks([dialog](int) {}, [](const Failure&) {});
}

void MenuBar::Impl::view_toggled(std::string_view item)
{
    const bool on = builder_widget<Gtk::CheckMenuItem>(main_builder, item)->get_active();
    // The toolbar item only switches the toolbar component, when there is one.
    if (item == MENUITEM_TOOLBAR) {
        if (auto* toolbar = parts.toolbar) toolbar->visible(on);
        return;
    }
    const bool sidebar = item == MENUITEM_SIDEBAR;
    if (sidebar) {
        // The sidebar and status bar go to their components when they exist; the fallback below is
        // reached only without one.
        if (auto* bar = parts.sidebar) return bar->visible(on);
    } else if (auto* bar = parts.statusbar) {
        return bar->visible(on);
    }
    // A menu bar without those components (as in a partial window) switches
    // their containers itself.
    builder_widget<Gtk::Widget>(main_builder, sidebar ? SIDEBAR_NOTEBOOK : STATUSBAR)->set_visible(on);
    config->set_item(sidebar ? "show_sidebar" : "show_statusbar", on);
}

void MenuBar::Impl::sidebar_option_toggled(std::string_view item)
{
    // The check item's id doubles as the config key.
    config->set_item(item, builder_widget<Gtk::CheckMenuItem>(main_builder, item)->get_active());
    // Without the filter tree (a partial window) the option is only stored.
    if (auto* tree = parts.filtertreeview) tree->update();
}

void MenuBar::Impl::add_torrent()
{
    // A partial window in tests has no add dialog to show.
    if (auto* dialog = parts.add_torrent_dialog) dialog->show();
}

void MenuBar::Impl::build_owner_menu(const Value& accounts)
{
    auto& owner_item = *builder_widget<Gtk::MenuItem>(builder, MENUITEM_CHANGE_OWNER);
    // The previous menu and its item map are cleared first, so a repeated start rebuilds from the
    // new account list.
    change_owner_items.clear();
    no_owner_item = nullptr;
    owner_item.unset_submenu();
    owner_menu.reset();
    // With fewer than two accounts, or a non-list answer, the change-owner item is hidden.
    if (!accounts.is_list() || accounts.as_list().size() <= 1) {
        owner_item.hide();
        return;
    }
    owner_menu = std::make_unique<Gtk::Menu>();
    // All items share one radio group; the unlabeled first item is never shown and lets no user
    // item be active.
    Gtk::RadioMenuItem::Group group;
    no_owner_item = Gtk::make_managed<Gtk::RadioMenuItem>(group, "");
    owner_menu->append(*no_owner_item);
    for (const auto& account : accounts.as_list()) {
        const std::string username = account["username"].str();
        auto& item = *Gtk::make_managed<Gtk::RadioMenuItem>(group, username);
        item.set_name(username);
        item.signal_toggled().connect([weak = weak_from_this(), &item, username] {
            if (auto self = weak.lock()) self->on_owner_toggled(item, username);
        });
        // A repeated username replaces the earlier map entry.
        change_owner_items[username] = &item;
        owner_menu->append(item);
        item.show();
    }
    owner_item.set_submenu(*owner_menu);
    owner_item.show();
}

void MenuBar::Impl::on_change_owner_submenu_active()
{
    const auto ids = selected();
    // Marks the single selected torrent's owner; several, none or an unknown owner mark the hidden
    // no-owner item.
    Gtk::RadioMenuItem* mark = no_owner_item;
    if (ids.size() == 1) {
        const Value* owner = selection->status(ids.front()).find_string("owner");
        if (owner) {
            if (auto it = change_owner_items.find(owner->str()); it != change_owner_items.end()) mark = it->second;
        }
    }
    // The owner's own item switched on sends nothing: no selected torrent
    // has another owner.
    if (mark) mark->set_active(true);
}

void MenuBar::Impl::on_owner_toggled(Gtk::RadioMenuItem& item, const std::string& username)
{
    // Toggled also fires for the item being switched off; only the newly active one acts.
    if (!item.get_active()) return;
    std::vector<std::string> changed;
    // Only torrents not already owned by the chosen user are sent: of three selected torrents one
    // of which that user owns, two ids go out.
    for (const auto& id : selected()) {
        const Value* owner = selection->status(id).find_string("owner");
        if (!owner || owner->str() != username) changed.push_back(id);
    }
    if (changed.empty()) return;
    // Success is silent; a failure shows an error dialog over the main window.
    daemon_call("core.set_torrent_options", List{Value(to_list(changed)), Map{{"owner", username}}})
        .add_callbacks([](const Value&) {},
                       [weak = weak_from_this()](const Failure& f) {
                           auto self = weak.lock();
                           if (!self) return;
                           auto dialog = std::make_shared<ErrorDialog>(
                               "Ownership Change Error", "There was an error while trying changing ownership.",
                               &self->main_window.window(), f.describe());
                           dialog->run().add_callbacks([dialog](int) {}, [](const Failure&) {});
                       });
}

void MenuBar::Impl::update_menu()
{
    // The whole Torrent menu is insensitive while nothing is selected.
    builder_widget<Gtk::Widget>(main_builder, MENU_TORRENT)->set_sensitive(!selected().empty());
}

void MenuBar::Impl::register_events()
{
    // At most every MENU_REFRESH_DELAY, for all the events that came
    // meanwhile: reading the selection walks every row of the list, and a
    // start or a burst of adds brings thousands of pauses, over many turns
    // of the loop.
    const auto update = [weak = weak_from_this()](const List&) {
        auto self = weak.lock();
        // exchange sets the flag and returns its old value, so only the first event of a burst
        // schedules a timeout: 500 pause events within 250 ms lead to one update_menu.
        if (!self || std::exchange(self->menu_update_scheduled, true)) return;
        Glib::signal_timeout().connect_once(
            [weak] {
                if (auto self = weak.lock()) {
                    // Cleared before updating, so events after this point schedule a new refresh.
                    self->menu_update_scheduled = false;
                    self->update_menu();
                }
            },
            MENU_REFRESH_DELAY_MS);
    };
    event_handlers = {
        // Of the state changes only a pause can change what the menu offers.
        {"TorrentStateChangedEvent", ui::make_event_handler([update](const List& args) {
             // The second argument is the new state; only a change to paused refreshes.
             if (args.size() > 1 && args[1] == Value(torrent_state::PAUSED)) update(args);
         })},
        {"TorrentResumedEvent", ui::make_event_handler(update)},
        {"SessionPausedEvent", ui::make_event_handler(update)},
        {"SessionResumedEvent", ui::make_event_handler(update)},
    };
    for (const auto& [event, handler] : event_handlers) ui::client().register_event_handler(event, handler);
}

void MenuBar::Impl::deregister_events()
{
    for (const auto& [event, handler] : event_handlers) ui::client().deregister_event_handler(event, handler);
    // Clearing makes a second call deregister nothing.
    event_handlers.clear();
}

MenuBar::MenuBar(const Parts& parts, ui::CoreConfig& core_config, std::unique_ptr<TorrentSelection> selection)
    : Component("MenuBar")
{
    // Impl is made shared before build, so the weak pointers build takes have an owner.
    impl_ = std::make_shared<Impl>(parts, core_config, std::move(selection));
    impl_->build();
}

MenuBar::~MenuBar()
{
    impl_->deregister_events();
}

Pending<void> MenuBar::start()
{
    Impl& m = *impl_;
    builder_widget<Gtk::MenuItem>(m.main_builder, MENUITEM_ADDTORRENT)->set_sensitive(true);
    // Opening folders and its separator are shown only for a localhost daemon; no_show_all keeps a
    // later show_all from revealing them otherwise.
    const bool local = ui::client().is_localhost();
    for (const auto id : {MENUITEM_OPEN_FOLDER, SEPARATOR4}) {
        auto& w = *builder_widget<Gtk::Widget>(m.builder, id);
        w.set_visible(local);
        w.set_no_show_all(!local);
    }
    // A missing standalone key counts as true, which hides the daemon items.
    const bool thin_client = !m.config->get("standalone", true).as_bool();
    for (const auto id : {SEPARATORMENUITEM, MENUITEM_QUITDAEMON, MENUITEM_CONNECTIONMANAGER}) {
        auto& w = *builder_widget<Gtk::Widget>(m.main_builder, id);
        w.set_visible(thin_client);
        w.set_no_show_all(!thin_client);
    }
    builder_widget<Gtk::Widget>(m.main_builder, MENU_TORRENT)->show();
    // The owner menu is built only for an admin; the accounts' answer builds it, a failure hides
    // the item.
    if (ui::client().get_auth_level() == AUTH_LEVEL_ADMIN) {
        daemon_call("core.get_known_accounts")
            .add_callbacks(
                [weak = std::weak_ptr(impl_)](const Value& accounts) {
                    if (auto self = weak.lock()) self->build_owner_menu(accounts);
                },
                [weak = std::weak_ptr(impl_)](const Failure& f) {
                    logger().debug("Unable to get the known accounts: {}", f.describe());
                    if (auto self = weak.lock())
                        builder_widget<Gtk::Widget>(self->builder, MENUITEM_CHANGE_OWNER)->hide();
                });
    }
    // Deregistering first keeps repeated starts from registering the handlers twice.
    m.deregister_events();
    m.register_events();
    return make_ready();
}

Pending<void> MenuBar::stop()
{
    Impl& m = *impl_;
    m.deregister_events();
    builder_widget<Gtk::Widget>(m.main_builder, MENUITEM_ADDTORRENT)->set_sensitive(false);
    // The connection manager item stays as it is; only these three are hidden.
    for (const auto id : {MENU_TORRENT, SEPARATORMENUITEM, MENUITEM_QUITDAEMON})
        builder_widget<Gtk::Widget>(m.main_builder, id)->hide();
    return make_ready();
}

void MenuBar::update_menu()
{
    impl_->update_menu();
}

bool MenuBar::magnet_copied()
{
    // Reads and clears, so each copy makes the main window skip at most one clipboard check.
    return std::exchange(impl_->magnet_copied, false);
}

Gtk::Menu& MenuBar::torrentmenu()
{
    return *impl_->torrentmenu;
}

Gtk::SeparatorMenuItem& MenuBar::add_torrentmenu_separator()
{
    // Appended at the end of the torrent menu and shown; the menu manages it.
    auto& separator = *Gtk::make_managed<Gtk::SeparatorMenuItem>();
    impl_->torrentmenu->append(separator);
    separator.show();
    return separator;
}

void MenuBar::activate(std::string_view handler_name)
{
    const auto it = impl_->actions.find(handler_name);
    // An unknown name throws out_of_range instead of being ignored; a known one runs through the
    // same wrapper as its menu item.
    if (it == impl_->actions.end()) throw std::out_of_range(fmt::format("no menu action {}", handler_name));
    it->second();
}

}  // namespace ostrel::gtkui
