// The connection manager (component "ConnectionManager"), the first screen
// of the interactive console: the known daemons of hostlist.conf in a menu
// with their reachability polled every second, where the user connects to
// one (Enter), adds one (a) or deletes one (D), or quits (Q).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "ostrel/ui/services/host_list.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::console {

class ConsoleUI;

class ConnectionManager : public BaseMode, public PopupsHandler {
public:
    static constexpr std::string_view COMPONENT_NAME = "ConnectionManager";
    static constexpr std::string_view HOST_LIST_TITLE = "Select Host";
    static constexpr std::string_view ADD_HOST_TITLE = "Add Host (Up & Down arrows to navigate, Esc to cancel)";

    // The host list of the configuration folder unless one is given. The
    // console must outlive the screen. Drawn when made.
    ConnectionManager(CursesScreen& screen, StatusBars& statusbars, ConsoleUI& console, std::string encoding = "",
                      std::unique_ptr<ui::HostList> hostlist = nullptr);
    ~ConnectionManager() override;

    // Rebuilds the host menu with the statuses known now, keeping its
    // selection; nothing while a form or a message is on top.
    void update_select_host_popup();
    // Asks every host's status; each answer rebuilds the menu.
    void update_hosts_status();
    // The add-host form over the menu.
    void add_popup();
    // Validates and stores a new entry; a refusal is shown in a message over
    // the form, which stays for correction. Settles once that is done.
    Pending<void> add_host(const std::string& host, const std::string& port, const std::string& username,
                           const std::string& password);
    void delete_host(const std::string& host_id);
    // Enter on a host line: connects once the host has answered a status
    // probe, then shows the torrent list; a failure is shown in a message.
    // Answers false: the menu stays open.
    bool host_selected(const std::string& host_id);

    Pending<void> start() override;
    Pending<void> update() override;
    Pending<void> pause() override;
    Pending<void> resume() override;
    void refresh() override;
    void on_resize(int rows, int cols) override;
    // Every key that is ready.
    void read_input() override;
    // One key as read_input handles it.
    void handle_key(int c);

    ui::HostList& hostlist() { return *hostlist_; }
    const std::map<std::string, ui::HostStatus>& statuses() const { return statuses_; }
    // The host menu is the top popup.
    bool inlist() const { return inlist_; }
    // The pending connection, when Enter started one (for tests).
    const std::optional<Pending<Value>>& connecting() const { return connecting_; }

private:
    SelectablePopup* host_menu() const;
    // The host id of the menu's selected line; none on the header.
    std::optional<std::string> selected_host() const;

    ConsoleUI& console_;
    std::unique_ptr<ui::HostList> hostlist_;
    std::map<std::string, ui::HostStatus> statuses_;
    bool inlist_ = false;
    std::optional<Pending<Value>> connecting_;
    // Answers still in flight are guarded by it.
    Liveness<ConnectionManager> alive_{this};
};

}  // namespace ostrel::console
