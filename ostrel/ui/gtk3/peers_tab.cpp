/*
 * Shows the peers of the first selected torrent in a sortable list store and keeps the rows in
 * step with the session's answers. Each refresh asks the session proxy for the torrent's peers and
 * merges the answer row by row. `peers_` maps each ip to its row and the `fill_` count current
 * when the row was added; emptying the store bumps `fill_`, so older entries are known to be
 * stale. A right click opens the peer menu, whose add item opens a dialog that sends the typed
 * address to the daemon. Column widths, order and sort are saved to a state file and restored at
 * construction. Asynchronous answers, dialog responses and the main window's handler reach the tab
 * only through a watch on `alive_`, so they skip a destroyed tab.
 */
#include "ostrel/ui/gtk3/peers_tab.hpp"

#include <arpa/inet.h>
#include <glibmm/main.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrendererprogress.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/treeviewcolumn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <span>

#include "ostrel/async/component.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/hex.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/gtk3/torrent_view_data_funcs.hpp"
#include "ostrel/ui/services/countries.hpp"
#include "ostrel/ui/services/session_proxy.hpp"

namespace ostrel::gtkui {

namespace {

// Builder files, widget ids and the handler name the tab uses; `peers_tab_builder_usage` lists the
// same constants.
constexpr std::string_view PEERS_TAB_TABS_FILE = "main_window.tabs.ui";
constexpr std::string_view PEERS_TAB_MENU_FILE = "main_window.tabs.menu_peer.ui";
constexpr std::string_view DIALOG_FILE = "connect_peer_dialog.ui";
constexpr std::string_view PAGE = "peers_tab";
constexpr std::string_view LABEL = "peers_tab_label";
constexpr std::string_view LISTVIEW = "peers_listview";
constexpr std::string_view MENU = "menu_peer_tab";
constexpr std::string_view DIALOG = "connect_peer_dialog";
constexpr std::string_view ENTRY = "txt_ip";
constexpr std::string_view ON_ADD_PEER = "on_menuitem_add_peer_activate";

// The only status key requested in `update` and read back in `on_peers`.
constexpr std::string_view PEERS_KEY = "peers";

OSTREL_LOGGER("ostrel.ui.gtk3.peers_tab");

// The store's column types, in store order.
struct StoreColumns : Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<Glib::RefPtr<Gdk::Pixbuf>> flag;
    Gtk::TreeModelColumn<Glib::ustring> address;
    Gtk::TreeModelColumn<Glib::ustring> client;
    // long long: a 64-bit integer column (G_TYPE_INT64), as the speed
    // formatters read it.
    Gtk::TreeModelColumn<long long> down_speed;
    Gtk::TreeModelColumn<long long> up_speed;
    Gtk::TreeModelColumn<Glib::ustring> country;
    // Holds the text from `peer_address`; the custom sort function orders the address column by
    // it.
    Gtk::TreeModelColumn<Glib::ustring> address_key;
    Gtk::TreeModelColumn<Glib::RefPtr<Gdk::Pixbuf>> icon;
    Gtk::TreeModelColumn<float> progress;

    // The order of the `add` calls fixes each column's index. The raw store calls below address
    // columns by the index constants `FLAG` through `PROGRESS`, so both orders must agree.
    StoreColumns()
    {
        add(flag);
        add(address);
        add(client);
        add(down_speed);
        add(up_speed);
        add(country);
        add(address_key);
        add(icon);
        add(progress);
    }
};

// Built on first use and shared; the store, the sort function and the row code all read the same
// instance.
const StoreColumns& store_columns()
{
    static const StoreColumns columns;
    return columns;
}

// Empty when the key is absent.
std::string peer_field(const Map& peer, std::string_view key)
{
    const Value* v = peer.find_string(key);
    return v ? v->string_or() : std::string();
}

// Floats are truncated toward zero, so 1500.9 gives 1500; a missing key or any other kind gives 0.
gint64 int_of(const Map& peer, std::string_view key)
{
    const Value* v = peer.find_string(key);
    if (!v) return 0;
    if (v->is_int()) return v->as_int();
    if (v->is_float()) return static_cast<gint64>(v->as_float());
    return 0;
}

// Accepts an int or a float and reads either one through `as_float`; anything else gives 0.
float float_of(const Map& peer, std::string_view key)
{
    const Value* v = peer.find_string(key);
    return v && (v->is_int() || v->is_float()) ? static_cast<float>(v->as_float()) : 0.0F;
}

// False unless the value is a bool set to true; a number such as 1 still gives false.
bool bool_of(const Map& peer, std::string_view key)
{
    const Value* v = peer.find_string(key);
    return v && v->is_bool() && v->as_bool();
}

Glib::RefPtr<Gdk::Pixbuf> peer_icon(bool seed)
{
    return seed ? icon_seeding() : icon_downloading();
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Responses that close the dialog without connecting: its cancel button
// (0), the window's close button and Escape.
bool dismisses(int response)
{
    return response == 0 || response == Gtk::RESPONSE_DELETE_EVENT || response == Gtk::RESPONSE_CANCEL ||
           response == Gtk::RESPONSE_CLOSE || response == Gtk::RESPONSE_NONE;
}

}  // namespace

// Built once from the file, id and handler constants above.
const BuilderUsage& peers_tab_builder_usage()
{
    static const BuilderUsage usage{
        {PEERS_TAB_TABS_FILE, PEERS_TAB_MENU_FILE, DIALOG_FILE},
        {PAGE, LABEL, LISTVIEW, MENU, DIALOG, ENTRY},
        {ON_ADD_PEER},
    };
    return usage;
}

PeerAddress peer_address(std::string_view ip)
{
    const auto colons = std::count(ip.begin(), ip.end(), ':');
    // Without a colon there is no port: the text is shown as given and keeps the fallback key.
    if (colons == 0) return {std::string(ip), "9" + std::string(ip)};
    const auto last = ip.rfind(':');
    const std::string address(ip.substr(0, last));
    const std::string_view port = ip.substr(last + 1);
    PeerAddress out;
    // Two or more colons are taken as IPv6 with the port after the last colon. For "::1:6881" the
    // split gives "::1" and "6881", shown as "[::1]:6881".
    out.shown = colons == 1 ? std::string(ip) : "[" + address + "]:" + std::string(port);
    out.sort_key = "9" + std::string(ip);
    // The port must be one to five digits, or the fallback key stays.
    if (!all_digits(port) || port.size() > 5) return out;
    const unsigned port_number = static_cast<unsigned>(std::stoul(std::string(port)));
    // Five digits such as "99999" pass the length test but are not a port.
    if (port_number > 65535) return out;
    char port_text[8];
    // Zero padding to five digits makes text order match number order: 80 gives "00080", which
    // sorts before 6881's "06881". The buffer holds the five digits and the terminator.
    std::snprintf(port_text, sizeof port_text, "%05u", port_number);
    if (colons == 1) {
        std::array<unsigned char, 4> bytes{};
        // `inet_pton` returns 1 only for a valid address text; otherwise the "9" key stays.
        if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) out.sort_key = "4" + to_hex(bytes) + port_text;
    } else {
        std::array<unsigned char, 16> bytes{};
        if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) out.sort_key = "6" + to_hex(bytes) + port_text;
    }
    return out;
}

// Returns a code only when exactly two ASCII letters remain after `strip_chars` removes spaces,
// lowercased: "DE" gives "de", while "  " or "D1" gives none.
std::optional<std::string> flag_code(std::string_view country)
{
    country = strip_chars(country, " ");
    if (country.size() != 2) return std::nullopt;
    std::string code;
    for (char c : country) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower < 'a' || lower > 'z') return std::nullopt;
        code += lower;
    }
    return code;
}

// --- Construction ---

PeersTab::PeersTab(const Parts& parts)
    : Tab(parts, "Peers", std::string(PAGE), std::string(LABEL)),
      store_(Gtk::ListStore::create(store_columns())),
      alive_(this)
{
    // Widgets come from the main builder; the store is created in the initializer list before the
    // view is given it.
    const auto builder = main_builder();
    listview_ = builder_widget<Gtk::TreeView>(builder, LISTVIEW);
    peer_menu_ = builder_widget<Gtk::Menu>(builder, MENU);
    // Addresses order by their key's bytes; the default text order would
    // collate them by the locale.
    store_->set_sort_func(ADDRESS_KEY, [](const Gtk::TreeModel::iterator& a, const Gtk::TreeModel::iterator& b) {
        const auto& key = store_columns().address_key;
        const int c = Glib::ustring((*a)[key]).raw().compare(Glib::ustring((*b)[key]).raw());
        // Brings the `compare` result down to -1, 0 or 1 for the sort callback.
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    });
    listview_->set_model(store_);
    // Columns are built before `load_state`, which matches saved entries against them by title and
    // count.
    build_columns();
    connect_view_signals();
    // The main window keeps the handler: it may outlive the tab.
    main_window().connect_signals({{std::string(ON_ADD_PEER), [weak = alive_.watch()](SignalArgs&) {
                                        if (auto* self = weak.get()) self->on_menuitem_add_peer_activate();
                                    }}});
    // Runs last: it needs the columns and the store's sort setup to exist.
    load_state();
}

PeersTab::~PeersTab()
{
    // The view's signal handlers capture a bare `this`; cutting them keeps any later signal from
    // reaching a destroyed tab.
    for (auto& c : connections_) c.disconnect();
    // Hides an open dialog and leaves its destruction to the next idle turn.
    close_dialog();
}

void PeersTab::build_columns()
{
    const auto& columns = store_columns();
    // Returns the column so a caller can adjust it further, as the up speed column does. The sort
    // id links a header click to a store column; the tooltip and `load_state` also find columns by
    // this id.
    auto add_column = [this](Gtk::TreeViewColumn* column, int sort_id, int min_width) {
        column->set_clickable(true);
        column->set_resizable(true);
        column->set_expand(false);
        column->set_reorderable(true);
        column->set_sort_column(sort_id);
        column->set_min_width(min_width);
        listview_->append_column(*column);
        return column;
    };
    // Adapts a shared formatter that takes a list of store columns into a cell data function for
    // just one column.
    auto data_func = [](void (*format)(Gtk::CellRenderer&, const CellRow&, std::span<const int>), int store_column) {
        return [format, store_column](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
            const std::array<int, 1> indices{store_column};
            format(*cell, row, indices);
        };
    };

    auto* flag = Gtk::make_managed<Gtk::TreeViewColumn>("");
    auto* flag_cell = Gtk::make_managed<Gtk::CellRendererPixbuf>();
    flag->pack_start(*flag_cell, false);
    flag->add_attribute(*flag_cell, "pixbuf", FLAG);
    // The flag column has an empty title and sorts by country code, so clicking it groups peers by
    // country.
    add_column(flag, COUNTRY, 20);

    auto* address = Gtk::make_managed<Gtk::TreeViewColumn>(_("Address"));
    auto* icon_cell = Gtk::make_managed<Gtk::CellRendererPixbuf>();
    auto* address_cell = Gtk::make_managed<Gtk::CellRendererText>();
    address->pack_start(*icon_cell, false);
    address->add_attribute(*icon_cell, "pixbuf", ICON);
    address->pack_start(*address_cell, false);
    address->add_attribute(*address_cell, "text", ADDRESS);
    // Sorting this column orders rows by `ADDRESS_KEY` rather than the shown text.
    add_column(address, ADDRESS_KEY, 100);

    // Plain text: a client name is the peer's own text, never markup.
    auto* client = Gtk::make_managed<Gtk::TreeViewColumn>(_("Client"), columns.client);
    add_column(client, CLIENT, 100);

    auto* progress = Gtk::make_managed<Gtk::TreeViewColumn>(_("Progress"));
    auto* progress_cell = Gtk::make_managed<Gtk::CellRendererProgress>();
    progress->pack_start(*progress_cell, true);
    // The progress cell is filled through the shared formatter, not through a plain attribute.
    progress->set_cell_data_func(*progress_cell, data_func(cell_data_peer_progress, PROGRESS));
    add_column(progress, PROGRESS, 100);

    auto* down = Gtk::make_managed<Gtk::TreeViewColumn>(_("Down Speed"));
    auto* down_cell = Gtk::make_managed<Gtk::CellRendererText>();
    down->pack_start(*down_cell, true);
    down->set_cell_data_func(*down_cell, data_func(cell_data_speed_down, DOWN_SPEED));
    add_column(down, DOWN_SPEED, 50);

    auto* up = Gtk::make_managed<Gtk::TreeViewColumn>(_("Up Speed"));
    auto* up_cell = Gtk::make_managed<Gtk::CellRendererText>();
    up->pack_start(*up_cell, true);
    up->set_cell_data_func(*up_cell, data_func(cell_data_speed_up, UP_SPEED));
    // The up speed column also gets a width cap of 150.
    add_column(up, UP_SPEED, 50)->set_max_width(150);
}

void PeersTab::connect_view_signals()
{
    // Without this the view never emits `query-tooltip`.
    listview_->set_has_tooltip(true);
    connections_.push_back(listview_->signal_query_tooltip().connect(
        [this](int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
            return on_query_tooltip(x, y, keyboard, tooltip);
        }));
    // Connected with `after` false, so it runs before the view's own press handling; returning
    // true there stops that handling.
    connections_.push_back(listview_->signal_button_press_event().connect(
        [this](GdkEventButton* event) { return on_button_press(*event); }, false));
}

// --- Refresh ---

void PeersTab::empty_store()
{
    store_->clear();
    // Rows remembered from before now name nothing.
    ++fill_;
}

void PeersTab::clear()
{
    empty_store();
}

void PeersTab::update()
{
    // Without a torrent list (a partial interface) nothing is selected.
    auto* view = parts().torrentview;
    // Only the first selected torrent is shown.
    const std::vector<std::string> selected = view ? view->get_selected_torrents() : std::vector<std::string>{};
    if (selected.empty()) {
        empty_store();
        return;
    }
    const std::string& torrent_id = selected.front();
    // A different torrent drops every row and known peer, so no row of the old torrent is updated
    // under the new one.
    if (torrent_id != torrent_id_) {
        empty_store();
        peers_.clear();
        torrent_id_ = torrent_id;
    }
    auto* proxy = parts().session_proxy;
    // With no session proxy the store keeps whatever it shows.
    if (!proxy) return;
    // The callback carries the requested id so `on_peers` can drop an answer that arrives after a
    // switch. A failure is only logged, and the rows stay as they were.
    proxy->get_torrent_status(torrent_id, {std::string(PEERS_KEY)})
        .add_callbacks(
            [weak = alive_.watch(), torrent_id](const Map& status) {
                if (auto* self = weak.get()) self->on_peers(torrent_id, status);
            },
            [](const Failure& failure) { logger().debug("Unable to get the peers: {}", failure.describe()); });
}

void PeersTab::on_peers(const std::string& torrent_id, const Map& status)
{
    // An answer for a torrent no longer shown would fill its peers in
    // under another torrent.
    if (torrent_id != torrent_id_) return;
    const Value* peers = status.find_string(PEERS_KEY);
    // An answer with no list of peers leaves the rows unchanged.
    if (!peers || !peers->is_list()) return;

    // Collects each answered ip: an ip listed twice is handled once, the first time, and peers
    // missing from the set are swept out below.
    std::set<std::string, std::less<>> answered;
    for (const Value& item : peers->as_list()) {
        if (!item.is_map()) continue;
        const Map& peer = item.as_map();
        const std::string ip = peer_field(peer, "ip");
        // A peer without an ip gets no row.
        if (ip.empty() || !answered.insert(ip).second) continue;
        const auto known = peers_.find(ip);
        if (known == peers_.end()) {
            append_row(ip, peer);
        } else if (known->second.fill != fill_) {
            // Its row went with the store; the next refresh adds it again.
            peers_.erase(known);
        } else {
            update_row(known->second.row, peer);
        }
    }
    // Sweeps out peers the answer no longer lists. Their row is erased only when it belongs to the
    // current fill; an older iterator points into a store that was already cleared.
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (answered.contains(it->first)) {
            ++it;
            continue;
        }
        if (it->second.fill == fill_) store_->erase(it->second.row);
        it = peers_.erase(it);
    }
}

// Compares each cell with the answer and writes only the cells that differ. The address and client
// cells are never rewritten, because they are fixed when the row is added.
void PeersTab::update_row(const Gtk::TreeModel::iterator& row, const Map& peer)
{
    const auto& columns = store_columns();
    // Every changed cell in one store write: the row changes (and a sorted
    // list re-sorts) once, and not at all when nothing changed.
    std::vector<int> changed;
    // `values` owns the GValues and releases them when the function returns.
    std::vector<Glib::ValueBase> values;
    auto change = [&](int column, GType type, auto&& set) {
        Glib::ValueBase value;
        value.init(type);
        set(value.gobj());
        changed.push_back(column);
        values.push_back(std::move(value));
    };
    const gint64 down = int_of(peer, "down_speed");
    if (static_cast<long long>((*row)[columns.down_speed]) != down)
        change(DOWN_SPEED, G_TYPE_INT64, [&](GValue* v) { g_value_set_int64(v, down); });
    const gint64 up = int_of(peer, "up_speed");
    if (static_cast<long long>((*row)[columns.up_speed]) != up)
        change(UP_SPEED, G_TYPE_INT64, [&](GValue* v) { g_value_set_int64(v, up); });
    const std::string country = peer_field(peer, "country");
    if (Glib::ustring((*row)[columns.country]).raw() != country) {
        change(COUNTRY, G_TYPE_STRING, [&](GValue* v) { g_value_set_string(v, country.c_str()); });
        // The flag is looked up again only when the country text changes, so the two cells always
        // change together.
        const auto flag = get_flag_pixbuf(country);
        change(FLAG, GDK_TYPE_PIXBUF, [&](GValue* v) { g_value_set_object(v, flag ? flag->gobj() : nullptr); });
    }
    const auto icon = peer_icon(bool_of(peer, "seed"));
    if (Glib::RefPtr<Gdk::Pixbuf>((*row)[columns.icon]) != icon)
        change(ICON, GDK_TYPE_PIXBUF, [&](GValue* v) { g_value_set_object(v, icon ? icon->gobj() : nullptr); });
    const float progress = float_of(peer, "progress");
    // Exact comparison: any change in the float rewrites the cell.
    if (float((*row)[columns.progress]) != progress)
        change(PROGRESS, G_TYPE_FLOAT, [&](GValue* v) { g_value_set_float(v, progress); });
    if (changed.empty()) return;
    std::vector<GValue> raw;
    raw.reserve(values.size());
    // Bitwise copies of the GValue structs for the C call; their contents stay owned by `values`.
    for (auto& value : values) raw.push_back(*value.gobj());
    // The C call takes a non-const iterator, so a copy is passed.
    GtkTreeIter iter = *row.gobj();
    gtk_list_store_set_valuesv(store_->gobj(), &iter, changed.data(), raw.data(), static_cast<int>(changed.size()));
}

void PeersTab::append_row(const std::string& ip, const Map& peer)
{
    // A missing client or country becomes an empty string, and a missing speed or progress becomes
    // 0.
    const PeerAddress address = peer_address(ip);
    const std::string client = peer_field(peer, "client");
    const std::string country = peer_field(peer, "country");
    const auto flag = get_flag_pixbuf(country);
    const auto icon = peer_icon(bool_of(peer, "seed"));
    GtkTreeIter iter;
    // One insertion with every value, so a sorted list places it once.
    gtk_list_store_insert_with_values(store_->gobj(), &iter, -1,                                    //
                                      FLAG, flag ? flag->gobj() : nullptr,                          //
                                      ADDRESS, address.shown.c_str(),                               //
                                      CLIENT, client.c_str(),                                       //
                                      DOWN_SPEED, static_cast<gint64>(int_of(peer, "down_speed")),  //
                                      UP_SPEED, static_cast<gint64>(int_of(peer, "up_speed")),      //
                                      COUNTRY, country.c_str(),                                     //
                                      ADDRESS_KEY, address.sort_key.c_str(),                        //
                                      ICON, icon ? icon->gobj() : nullptr,                          //
                                      PROGRESS, static_cast<double>(float_of(peer, "progress")), -1);
    // List store iterators stay valid while their row exists, so `update_row` and the sweep can
    // reuse this one. Storing the current `fill_` lets a later `empty_store` mark it stale.
    peers_[ip] = Known{Gtk::TreeModel::iterator(GTK_TREE_MODEL(store_->gobj()), &iter), fill_};
}

// --- Flags and tooltips ---

Glib::RefPtr<Gdk::Pixbuf> PeersTab::get_flag_pixbuf(std::string_view country)
{
    // Only a plain two-letter code names a file in the flags folder.
    const auto code = flag_code(country);
    if (!code) return {};
    // Flags that loaded are kept by code and reused.
    if (const auto it = flags_.find(*code); it != flags_.end()) return it->second;
    // For the code "de" this loads "de.png" from the flags folder.
    const std::string path = (get_flags_folder() / (*code + ".png")).string();
    try {
        auto flag = Gdk::Pixbuf::create_from_file(path);
        flags_.emplace(*code, flag);
        return flag;
    } catch (const Glib::Error& e) {
        // Not remembered: the next row with this code tries again.
        logger().debug("Unable to load flag: {}", e.what().raw());
        return {};
    }
}

std::optional<std::string> PeersTab::country_tooltip(const Gtk::TreeModel::iterator& row) const
{
    // An invalid row has no tooltip.
    if (!row) return std::nullopt;
    const std::string code = Glib::ustring((*row)[store_columns().country]).raw();
    // A two-space code is the "no country" value, so there is no tooltip.
    if (code == "  ") return std::nullopt;
    return ui::country_name(code);
}

bool PeersTab::on_query_tooltip(int x, int y, bool keyboard_tooltip, const Glib::RefPtr<Gtk::Tooltip>& tooltip)
{
    Gtk::TreeModel::iterator row;
    // No row under the pointer or keyboard focus means no tooltip.
    if (!listview_->get_tooltip_context_iter(x, y, keyboard_tooltip, row)) return false;
    const auto name = country_tooltip(row);
    if (!name) return false;
    tooltip->set_text(*name);
    // Without a flag column the tooltip text is set but not tied to a cell.
    Gtk::TreeModel::Path path = store_->get_path(row);
    // The flag column is found by its sort column, wherever it was moved.
    for (auto* column : listview_->get_columns()) {
        if (column->get_sort_column_id() == COUNTRY) {
            listview_->set_tooltip_cell(tooltip, &path, column, nullptr);
            break;
        }
    }
    return true;
}

bool PeersTab::on_button_press(const GdkEventButton& event)
{
    // Acts only on a single right-button press, not a double click, and only while a torrent is
    // shown. Returning true keeps the view from handling the press.
    if (event.type != GDK_BUTTON_PRESS || event.button != 3 || !torrent_id_) return false;
    peer_menu_->popup_at_pointer(reinterpret_cast<const GdkEvent*>(&event));
    return true;
}

// --- Adding a peer ---

void PeersTab::on_menuitem_add_peer_activate()
{
    // Only one dialog at a time; activating the item again brings the open one forward.
    if (dialog_) {
        dialog_->dialog->present();
        return;
    }
    auto opened = std::make_unique<Dialog>();
    opened->builder = Gtk::Builder::create_from_file(glade_file(DIALOG_FILE));
    // Top-level windows of a builder belong to whoever takes them.
    opened->dialog.reset(builder_widget<Gtk::Dialog>(opened->builder, DIALOG));
    opened->entry = builder_widget<Gtk::Entry>(opened->builder, ENTRY);
    opened->dialog->set_transient_for(main_window().window());
    opened->dialog->set_modal(true);
    // The response reaches the tab only while it is alive.
    opened->dialog->signal_response().connect([weak = alive_.watch()](int response) {
        if (auto* self = weak.get()) self->on_dialog_response(response);
    });
    // `dialog_` is set before the dialog is shown, so a repeated activation finds it.
    dialog_ = std::move(opened);
    dialog_->dialog->show();
}

void PeersTab::on_dialog_response(int response)
{
    // A response after the dialog was closed has nothing to read.
    if (!dialog_) return;
    if (!dismisses(response)) {
        const std::string text = dialog_->entry->get_text();
        const auto parsed = parse_ip_port(text);
        if (!parsed) {
            logger().error("Error parsing peer \"{}\"", text);
        } else if (torrent_id_) {
            const auto& [ip, port] = *parsed;
            logger().info("Adding peer IP: {} port: {} to {}", ip, port, *torrent_id_);
            // Success needs no action; a failure is logged as a warning.
            daemon_call("core.connect_peer", List{Value(*torrent_id_), Value(ip), Value(port)})
                .add_callbacks(
                    [](const Value&) {},
                    [](const Failure& failure) { logger().warning("Error adding peer: {}", failure.describe()); });
        }
    }
    // The dialog closes after every response, so text that failed to parse is lost.
    close_dialog();
}

void PeersTab::close_dialog()
{
    if (!dialog_) return;
    dialog_->dialog->hide();
    // This may run inside the dialog's own response signal: the window goes
    // on the toolkit's next idle turn, not under the emission.
    std::shared_ptr<Dialog> closing(std::move(dialog_));
    // Releases the dialog window on the idle turn; the `Dialog` object itself, with its builder,
    // is freed when the idle slot is destroyed.
    Glib::signal_idle().connect_once([closing] { closing->dialog.reset(); });
}

// --- Saved layout ---

void PeersTab::save_state()
{
    // Each column is saved under its title with its current position and width.
    Map columns;
    const auto view_columns = listview_->get_columns();
    for (std::size_t i = 0; i < view_columns.size(); ++i) {
        columns.set(std::string(view_columns[i]->get_title()),
                    Map{{"position", static_cast<int>(i)}, {"width", view_columns[i]->get_width()}});
    }
    int sort_id = 0;
    Gtk::SortType order = Gtk::SORT_ASCENDING;
    // A failed query or a negative id means no column is sorted, and both sort values are saved
    // empty.
    const bool sorted = store_->get_sort_column_id(sort_id, order) && sort_id >= 0;
    Map state{{"columns", columns},
              {"sort_id", sorted ? Value(sort_id) : Value()},
              {"sort_order", sorted ? Value(static_cast<int>(order)) : Value()}};
    save_pickled_state_file(STATE_FILE, Value(state));
}

void PeersTab::load_state()
{
    // A missing or unreadable state file leaves the built layout as it is.
    const auto loaded = load_pickled_state_file(STATE_FILE);
    if (!loaded) return;
    const Value* saved_columns = loaded->is_map() ? loaded->as_map().find_string("columns") : nullptr;
    const auto view_columns = listview_->get_columns();
    // A column count that differs from the view's rejects the whole file, sort included.
    if (!saved_columns || !saved_columns->is_map() || saved_columns->as_map().size() != view_columns.size()) {
        logger().warning("{} is not compatible! rejecting..", STATE_FILE);
        return;
    }
    const Map& state = loaded->as_map();
    const Value* sort_id = state.find_string("sort_id");
    const Value* sort_order = state.find_string("sort_order");
    // The sort is restored only for an id within `FLAG`..`PROGRESS` and an order of 0 or 1, as
    // `save_state` writes the enum.
    if (sort_id && sort_id->is_int() && sort_order && sort_order->is_int() && sort_id->as_int() >= FLAG &&
        sort_id->as_int() <= PROGRESS && (sort_order->as_int() == 0 || sort_order->as_int() == 1)) {
        const int id = static_cast<int>(sort_id->as_int());
        const auto order = sort_order->as_int() == 0 ? Gtk::SORT_ASCENDING : Gtk::SORT_DESCENDING;
        store_->set_sort_column(id, order);
        // Also shows the header arrow on the column that sorts by that id.
        for (auto* column : view_columns) {
            if (column->get_sort_column_id() != id) continue;
            column->set_sort_indicator(true);
            column->set_sort_order(order);
        }
    }
    for (auto* column : view_columns) {
        const Value* saved = saved_columns->as_map().find_string(std::string(column->get_title()));
        if (!saved || !saved->is_map()) continue;
        const Value* width = saved->as_map().find_string("width");
        const Value* position = saved->as_map().find_string("position");
        const std::int64_t w = width && width->is_int() ? width->as_int() : 0;
        column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
        // A missing or non-positive width gives 10; larger widths are capped at 1 << 20 (1048576)
        // so the cast to int cannot overflow.
        column->set_fixed_width(w > 0 ? static_cast<int>(std::min<std::int64_t>(w, 1 << 20)) : 10);
        if (!position || !position->is_int()) continue;
        const std::int64_t place = position->as_int();
        // Positions are read again for each column because the earlier moves change them.
        const auto now = listview_->get_columns();
        const auto current = std::find(now.begin(), now.end(), column) - now.begin();
        // Skips a column that is already in place and any position outside the view.
        if (place == current || place < 0 || place >= static_cast<std::int64_t>(now.size())) continue;
        if (place == 0) {
            listview_->move_column_to_start(*column);
        } else if (auto* before = now[static_cast<std::size_t>(place - 1)]; before != column) {
            listview_->move_column_after(*column, *before);
        }
    }
}

}  // namespace ostrel::gtkui
