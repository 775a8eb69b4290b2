/*
 * The console's first screen, which keeps a host menu in a selectable popup built from the host
 * list and from the statuses gathered by per-host probes. Each update asks every host's status,
 * and each answer is stored in statuses_ and rebuilds the menu (unless paused), keeping the
 * selection by host id. Keys pass through handle_key: Q quits, a opens the add-host form, D
 * deletes the selected host, and any other key goes to the top popup. Enter in the menu reaches
 * host_selected, which starts a connection and on success switches the console to the torrent
 * list. Every asynchronous answer is wrapped in alive_.guard.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/connection_manager.hpp"

#include <curses.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.connection_manager");

// The mode the console switches to after a successful connection.
constexpr std::string_view TORRENT_LIST = "TorrentList";

// A port typed as digits is a number; anything else goes to the host list
// as typed, which refuses it with its own message.
Value port_value(const std::string& text)
{
    std::int64_t port = 0;
    // Only a non-empty run of ASCII digits is parsed, so "-1", " 80" and "" are passed on as text.
    const bool digits =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return Value(text);
    // Digits can still fail here when they overflow int64 (twenty nines, say), and then the text
    // goes on as it stands.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return Value(text);
    return Value(port);
}

std::string host_line(const ui::HostInfo& host, const std::string& status)
{
    // For host "example", port 58846 and status s this gives "example:58846 [s]". Markup in the
    // host and the status is escaped so it is not read as colour codes.
    return escape_markup(host.host) + ":" + std::to_string(host.port) + " [" + escape_markup(status) + "]";
}

bool online(std::string_view status)
{
    // This picks the line colour: green for these two statuses and red for any other, offline
    // included.
    return status == ui::HOST_ONLINE || status == ui::HOST_CONNECTED;
}

}  // namespace

ConnectionManager::ConnectionManager(CursesScreen& screen, StatusBars& statusbars, ConsoleUI& console,
                                     std::string encoding, std::unique_ptr<ui::HostList> hostlist)
    : BaseMode(screen, statusbars, std::move(encoding), false, std::string(COMPONENT_NAME)),
      console_(console),
      hostlist_(hostlist ? std::move(hostlist) : std::make_unique<ui::HostList>())
{
    // Drawing here builds the menu, because refresh makes one when no popup is on top. Every host
    // shows offline until the probes answer.
    refresh();
}

ConnectionManager::~ConnectionManager() = default;

SelectablePopup* ConnectionManager::host_menu() const
{
    // Null when there is no popup or when the top one is not a selectable menu, such as the add
    // form or a message.
    return dynamic_cast<SelectablePopup*>(popup());
}

std::optional<std::string> ConnectionManager::selected_host() const
{
    const SelectablePopup* const menu = host_menu();
    if (!menu) return std::nullopt;
    const int selected = menu->current_selection();
    const auto& lines = menu->inputs();
    if (selected < 0 || selected >= static_cast<int>(lines.size())) return std::nullopt;
    const std::string& name = lines[static_cast<std::size_t>(selected)]->name();
    // A line whose name is no longer a known host id gives none, so callers never act on a removed
    // host.
    if (!hostlist_->get_host_info(name)) return std::nullopt;
    return name;
}

void ConnectionManager::update_select_host_popup()
{
    // A form or a message on top is left alone: rebuilding would drop it.
    if (popup() && !host_menu()) return;
    // The selection is kept by host, so it stays on the same daemon when
    // hosts come and go.
    const std::optional<std::string> selected = host_menu() ? selected_host() : std::nullopt;

    auto menu = std::make_shared<SelectablePopup>(
        *this, std::string(HOST_LIST_TITLE),
        [this](const MenuSelection& selected) {
            // Esc: the menu closes and the next redraw builds a fresh one.
            if (!selected.name) return true;
            // host_selected answers false, so the menu stays up while the connection is pending.
            return host_selected(*selected.name);
        },
        PopupOptions{}, InputCallback{}, PaneOptions{.active_wrap = true, .border_off_west = 1});
    menu->add_header("{!white,black,bold!}'Q'=Quit, 'a'=Add Host, 'D'=Delete Host", false, true);
    for (const ui::HostInfo& host : hostlist_->get_hosts_info()) {
        const auto found = statuses_.find(host.host_id);
        // A host that has not answered yet is shown as offline.
        const std::string status = found == statuses_.end() ? std::string(ui::HOST_OFFLINE) : found->second.status;
        menu->add_line(host.host_id, host_line(host, status),
                       LineOptions{.use_underline = false, .foreground = online(status) ? "green" : "red"});
    }
    const auto& lines = menu->inputs();
    // The rebuilt lines are searched for the kept host id; if that host is gone, the new menu
    // keeps its default selection.
    for (std::size_t i = 0; selected && i < lines.size(); ++i)
        if (lines[i]->name() == *selected) menu->set_selection(static_cast<int>(i));
    push_popup(std::move(menu), true);
    // inlist_ tells handle_key that the menu is on top, which turns on a, D and q.
    inlist_ = true;
    refresh();
}

void ConnectionManager::update_hosts_status()
{
    for (const ui::HostInfo& host : hostlist_->get_hosts_info()) {
        // There is one probe per host and the answers arrive separately, so with n hosts the menu
        // is rebuilt up to n times per update.
        hostlist_->get_host_status(host.host_id).then(alive_.guard([this](const ui::HostStatus& status) {
            statuses_[status.host_id] = status;
            // A paused screen keeps no popup; it rebuilds the menu when shown.
            if (!mode_paused()) update_select_host_popup();
        }));
    }
}

void ConnectionManager::add_popup()
{
    // From here on handle_key passes a, D and q to the form as typed text.
    inlist_ = false;
    auto form = std::make_shared<InputPopup>(*this, std::string(ADD_HOST_TITLE), PopupOptions{},
                                             PaneOptions{.border_off_north = 1, .border_off_east = 1});
    form->set_close_cb([this](const PopupResult& result) {
        if (result.data.is_none() || result.close) {
            // The form is closed only while it is still the top popup, so a message pushed over it
            // is not popped instead.
            if (popup() == result.base_popup) pop_popup();
            return;
        }
        const Map& values = result.data.as_map();
        // Each field's entry: {"value": ..., "order": ..., "active": ...}.
        const auto text = [&values](std::string_view key) {
            const Value* field = values.find_string(key);
            const Value* value = field && field->is_map() ? field->as_map().find_string("value") : nullptr;
            return value ? value->string_or() : std::string();
        };
        // A missing field gives an empty string, and port_value turns the port text into a number
        // or leaves it as text.
        add_host(text("hostname"), text("port"), text("username"), text("password"));
    });
    form->add_text_input("hostname", "Hostname:");
    form->add_text_input("port", "Port:");
    form->add_text_input("username", "Username:");
    form->add_text_input("password", "Password:", "", TextInputOptions{.password = true});
    push_popup(std::move(form), true);
    refresh();
}

Pending<void> ConnectionManager::add_host(const std::string& host, const std::string& port, const std::string& username,
                                          const std::string& password)
{
    logger().info("Adding host: {}", host);
    return hostlist_->add_host(host, port_value(port), username, password)
        .then(alive_.guard([this](const std::string&) {
            // The form is popped only if it is still on top, and the rebuilt menu then lists the
            // new host.
            if (dynamic_cast<InputPopup*>(popup())) pop_popup();
            update_select_host_popup();
        }))
        .on_error(alive_.guard([this, host](const Failure& failure) {
            // The message goes over the form, which stays beneath it so the values can be
            // corrected.
            report_message("Error adding host", escape_markup(host) + ": " + escape_markup(failure.message()));
            refresh();
        }));
}

void ConnectionManager::delete_host(const std::string& host_id)
{
    logger().info("Deleting host: {}", host_id);
    hostlist_->remove_host(host_id);
    // Its status is dropped too, so statuses_ does not keep the removed host.
    statuses_.erase(host_id);
    update_select_host_popup();
}

bool ConnectionManager::host_selected(const std::string& host_id)
{
    // A host that has not yet answered a probe (whatever its status) cannot be picked; nothing
    // happens and the menu stays.
    if (!statuses_.contains(host_id)) return false;
    // The pending connection replaces any earlier one and stays readable through connecting().
    connecting_ = hostlist_->connect_host(host_id);
    auto connected = alive_.guard([this](const Value&) {
        console_.start_console();
        console_.set_mode(TORRENT_LIST);
    });
    auto refused = alive_.guard([this](const Failure& failure) {
        report_message("Failed to connect!", escape_markup(failure.message()));
        refresh();
        logger().error("Failed to connect: {}\n{}", failure.message(), failure.traceback());
    });
    // On success the console starts and switches to the torrent list. On failure a message is
    // shown and the error is logged with its traceback.
    connecting_->add_callbacks(std::move(connected), std::move(refused));
    return false;
}

Pending<void> ConnectionManager::start()
{
    refresh();
    return make_ready();
}

Pending<void> ConnectionManager::update()
{
    update_hosts_status();
    return make_ready();
}

Pending<void> ConnectionManager::pause()
{
    // Only the top popup is dropped. While paused, the status answers skip the rebuild, and the
    // first refresh after resume builds a fresh menu.
    pop_popup();
    inlist_ = false;
    return BaseMode::pause();
}

Pending<void> ConnectionManager::resume()
{
    return BaseMode::resume();
}

void ConnectionManager::refresh()
{
    if (mode_paused()) return;
    werase(stdscr());
    // This screen has no help to show.
    draw_statusbars({.help = false});
    // With nothing on top the menu is built here, which is how the first draw and the redraw after
    // Esc or a resume get one.
    if (!popup()) update_select_host_popup();
    // The screen goes first and the popup second, then a single doupdate, so the popup lands over
    // the screen in one terminal update.
    wnoutrefresh(stdscr());
    refresh_popup();
    doupdate();
}

void ConnectionManager::on_resize(int rows, int cols)
{
    BaseMode::on_resize(rows, cols);
    // Only the top popup is told of the new size.
    if (Popup* const top = popup()) top->handle_resize();
    werase(stdscr());
    refresh();
}

void ConnectionManager::read_input()
{
    for (int c = wgetch(stdscr()); c != ERR; c = wgetch(stdscr())) {
        handle_key(c);
        // A connection or Q left this screen; later keys are the next one's.
        if (!console_.is_active_mode(*this)) return;
    }
}

void ConnectionManager::handle_key(int c)
{
    // In the add-host form Q is a letter of the text typed.
    if (c == 'Q' && !dynamic_cast<InputPopup*>(popup())) {
        console_.quit();
        return;
    }
    SelectablePopup* const menu = inlist_ ? host_menu() : nullptr;
    // q in the menu is swallowed so it neither quits nor reaches the popup.
    if (menu && c == 'q') return;
    if (menu && c == 'D') {
        // On the header or on a removed host there is no id, and nothing is deleted.
        if (const auto host_id = selected_host()) delete_host(*host_id);
        return;
    }
    if (menu && c == 'a') {
        add_popup();
        return;
    }
    // All other keys go to the top popup, and the screen is redrawn after each one: arrows, Enter
    // and Esc in the menu, and every key in the form.
    popup_handle_read(c);
    refresh();
}

}  // namespace ostrel::console
