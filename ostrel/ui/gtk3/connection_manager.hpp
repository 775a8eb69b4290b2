// The connection manager (component "ConnectionManager"): the dialog in
// which a thin client picks the daemon it talks to from the host list, and
// the connect, retry and start-daemon operations that the start-up's
// automatic connection uses as well.
//
// The dialog is a small one for now: the known hosts with their status and
// version, Connect/Disconnect, Refresh and Close. It is built each time it
// is shown and destroyed when it closes; it is modal, but nothing waits on
// it, so the loop (and with it every status query and connection attempt)
// goes on while it is open.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/liststore.h>
#include <gtkmm/treeiter.h>
#include <gtkmm/treeview.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/async/component.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/host_list.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

class ConnectionManager : public Component {
public:
    static constexpr Duration RETRY_DELAY = Duration(0.5);
    // After a local daemon was started: time for it to listen.
    static constexpr Duration STATUS_AFTER_START_DELAY = Duration(1);

    ConnectionManager();
    // With a host list of the caller's (tests: a resolver of their own).
    explicit ConnectionManager(std::unique_ptr<ui::HostList> hostlist);
    ~ConnectionManager() override;

    // Disconnection stops every component: a dialog still open closes with
    // RESPONSE_CLOSE.
    Pending<void> stop() override;

    // Builds and shows the dialog and queries every host's status; returns
    // at once. Showing it while it is open presents it again.
    void show();
    // Closes the dialog with `response`, as its buttons do.
    void close_dialog(int response);
    bool running() const { return running_; }

    // Starts ostreld on this machine through the client; false, after
    // telling the user, when it could not be started.
    bool start_daemon(int port, const std::filesystem::path& config);

    // Connects the client to the host entry (disconnecting first when
    // connected). `username`/`password` replace the stored ones. A failed
    // attempt with retries left is repeated RETRY_DELAY later with one
    // retry less; the result fires with the last attempt's outcome. On
    // success `autoconnect_host_id` is recorded when `autoconnect` is on,
    // the dialog closes with RESPONSE_OK and every component starts.
    Pending<Value> connect(const std::string& host_id, int try_counter = 0,
                           std::optional<std::string> username = std::nullopt,
                           std::optional<std::string> password = std::nullopt);

    ui::HostList& hostlist() { return *hostlist_; }

    // Asks every row's host for its status (only while the dialog runs).
    void update_statuses();

    // The open dialog's parts (nullptr / empty when closed); also test seams.
    Gtk::Dialog* dialog() { return dialog_.get(); }
    Gtk::TreeView* treeview() { return treeview_.get(); }
    Gtk::Button* connect_button() { return connect_button_.get(); }
    // The selected row's host id.
    std::optional<std::string> selected_host_id() const;
    void select_host(const std::string& host_id);
    // Status text ("offline", "online", "connected", "" before the answer)
    // of the row of that host.
    std::optional<std::string> row_status(const std::string& host_id) const;

private:
    struct Columns;
    void build_dialog();
    void fill_rows();
    std::optional<Gtk::TreeIter> find_row(const std::string& host_id) const;
    void update_buttons();
    void on_connect_clicked();
    void on_response(int response);
    void attempt(const std::string& host_id, int try_counter, const std::optional<std::string>& username,
                 const std::optional<std::string>& password, Pending<Value> result);
    void on_connected(const std::string& host_id, Pending<Value> result, const Value& value);
    void on_connect_failed(const std::string& host_id, int try_counter, const Failure& failure, Pending<Value> result);
    Gtk::Window* parent_window() const;

    std::unique_ptr<ui::HostList> hostlist_;
    std::shared_ptr<Config> config_;
    std::unique_ptr<Columns> columns_;
    std::unique_ptr<Gtk::Dialog> dialog_;
    Glib::RefPtr<Gtk::ListStore> store_;
    std::unique_ptr<Gtk::TreeView> treeview_;
    std::unique_ptr<Gtk::Button> connect_button_;
    std::unique_ptr<Gtk::Button> refresh_button_;
    bool running_ = false;
    // Status answers for a dialog that has closed since are dropped.
    unsigned dialog_generation_ = 0;
    std::shared_ptr<ConnectionManager*> self_;
};

}  // namespace ostrel::gtkui
