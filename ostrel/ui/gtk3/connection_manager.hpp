// The connection manager (component "ConnectionManager"): the dialog in
// which a thin client picks the daemon it talks to from the host list. Its
// connect and start-daemon operations (those of its DaemonConnector) serve
// the start-up's automatic connection as well.
//
// The dialog lists the known hosts with their status and version; from it
// the user connects or disconnects, adds, edits and removes hosts, starts
// or stops a daemon on this machine and sets the start-up options. It is
// built from its builder file each time it is shown and destroyed when it
// closes; it is modal, but nothing waits on it, so the loop (and with it
// every status query and connection attempt) goes on while it is open.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/treeiter.h>
#include <gtkmm/treeview.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/add_host_dialog.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/daemon_connector.hpp"
#include "ostrel/ui/gtk3/host_list_store.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/ui/services/host_list.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

const BuilderUsage& connection_manager_builder_usage();

class ConnectionManager : public Component {
public:
    // After a local daemon was started: time for it to listen.
    static constexpr Duration STATUS_AFTER_START_DELAY = Duration(1);
    // After a daemon was asked to stop: time for it to go.
    static constexpr Duration STATUS_AFTER_STOP_DELAY = Duration(0.7);
    // Connection attempts allowed to a local daemon just started.
    static constexpr int AUTOSTART_RETRIES = 6;

    // Its dialogs stand over the main window of `parts` when there is one.
    explicit ConnectionManager(const Parts& parts);
    // With a host list of the caller's (tests: a resolver of their own);
    // `resolver` checks the selected row's host name for the buttons.
    ConnectionManager(const Parts& parts, std::unique_ptr<ui::HostList> hostlist,
                      ui::HostResolver resolver = ui::resolve_host);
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

    // DaemonConnector::start_daemon; the statuses are queried again once
    // the daemon had time to listen.
    bool start_daemon(int port, const std::filesystem::path& config);

    // DaemonConnector::connect; a successful connection closes the dialog
    // with RESPONSE_OK.
    Pending<Value> connect(const std::string& host_id, int try_counter = 0,
                           std::optional<std::string> username = std::nullopt,
                           std::optional<std::string> password = std::nullopt);

    ui::HostList& hostlist() { return *hostlist_; }

    // Asks every row's host for its status (only while the dialog runs).
    void update_statuses();

    // The open dialog's parts (nullptr / empty when closed); also test seams.
    Gtk::Dialog* dialog() { return dialog_.get(); }
    Gtk::TreeView* treeview() { return treeview_; }
    Gtk::Button* connect_button() { return connect_button_; }
    // The dialog's builder (null when closed); the add-host dialog while it
    // runs (null otherwise) and its builder.
    Glib::RefPtr<Gtk::Builder> builder() const { return builder_; }
    Gtk::Dialog* addhost_dialog();
    Glib::RefPtr<Gtk::Builder> addhost_builder() const;
    // The selected row's host id.
    std::optional<std::string> selected_host_id() const;
    void select_host(const std::string& host_id);
    // Status text ("offline", "online", "connected", "" before the answer)
    // of the row of that host.
    std::optional<std::string> row_status(const std::string& host_id) const;

private:
    void build_dialog();
    std::optional<Gtk::TreeIter> selected_row() const;
    void update_buttons();
    void check_selected_host_resolves(const std::string& host);
    void set_start_button(bool stop);
    void on_connect_clicked();
    void on_startdaemon_clicked();
    void on_addhost_clicked();
    void on_edithost_clicked();
    void on_removehost_clicked();
    void on_chk_toggled();
    void on_response(int response);
    void update_statuses_later(Duration delay);
    // Runs the add-host dialog; fires with the values, or none when
    // cancelled (or the manager's dialog went away meanwhile).
    Pending<std::optional<HostValues>> run_host_dialog(const std::optional<HostValues>& values);
    std::string stored_password(const std::string& host_id) const;
    // An error about the host entries, over the dialog while it runs.
    void show_error(const std::string& header, const std::string& text);
    Gtk::Window* parent_window() const;
    Liveness<ConnectionManager>::Watch weak() const { return self_.watch(); }

    const Parts& parts_;
    std::unique_ptr<ui::HostList> hostlist_;
    ui::HostResolver resolver_;
    std::shared_ptr<Config> config_;
    DaemonConnector connector_;
    Glib::RefPtr<Gtk::Builder> builder_;
    std::unique_ptr<Gtk::Dialog> dialog_;
    std::unique_ptr<HostListStore> hosts_;
    Gtk::TreeView* treeview_ = nullptr;
    Gtk::Button* connect_button_ = nullptr;
    Gtk::Button* edit_button_ = nullptr;
    Gtk::Button* remove_button_ = nullptr;
    Gtk::Button* refresh_button_ = nullptr;
    Gtk::Button* startdaemon_button_ = nullptr;
    Gtk::Image* startdaemon_image_ = nullptr;
    Gtk::Label* startdaemon_label_ = nullptr;
    Gtk::CheckButton* chk_autoconnect_ = nullptr;
    Gtk::CheckButton* chk_autostart_ = nullptr;
    Gtk::CheckButton* chk_donotshow_ = nullptr;
    std::shared_ptr<AddHostDialog> host_dialog_;
    // Host name checks for an older state of the buttons are dropped.
    unsigned buttons_generation_ = 0;
    bool running_ = false;
    // Status answers for a dialog that has closed since are dropped.
    unsigned dialog_generation_ = 0;
    Liveness<ConnectionManager> self_;
};

}  // namespace ostrel::gtkui
