// The rows of the connection manager's host list: one per known daemon,
// with its address and user, the password typed in this dialog (the host
// list hands out none), and the status and version last reported.
#pragma once

#include <gtkmm/liststore.h>
#include <gtkmm/treeiter.h>
#include <gtkmm/treeview.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/services/host_list.hpp"

namespace ostrel::gtkui {

// The statuses a row shows ("" until the first answer).
inline constexpr std::string_view STATUS_OFFLINE = "offline";
inline constexpr std::string_view STATUS_ONLINE = "online";
inline constexpr std::string_view STATUS_CONNECTED = "connected";

// A host entry's fields as the add-host dialog shows them.
struct HostValues {
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
};

// One row.
struct HostRow {
    std::string host_id;
    HostValues values;
    std::string status;
};

class HostListStore {
public:
    // The dialog's store; its columns are the host id, host, port, user
    // name, password, status, version and translated status.
    explicit HostListStore(Glib::RefPtr<Gtk::ListStore> store);
    ~HostListStore();
    HostListStore(const HostListStore&) = delete;
    HostListStore& operator=(const HostListStore&) = delete;

    // The "Status" (icon), "Host" and "Version" columns of `view`.
    void add_view_columns(Gtk::TreeView& view) const;

    // A row per entry of the host list, without password or status.
    void fill(const std::vector<ui::HostInfo>& hosts);
    // A row of an entry just added: offline until its status is known.
    void append(const std::string& host_id, const HostValues& values);
    // New values for the row; its status is unknown again.
    void update(const Gtk::TreeIter& row, const HostValues& values);
    // The host's status answer ("Offline", "Online", "Connected") and
    // version, on the host's row; false when it has none any more.
    bool set_status(const ui::HostStatus& status);
    void erase(const Gtk::TreeIter& row);

    bool empty() const;
    std::vector<std::string> host_ids() const;
    std::optional<Gtk::TreeIter> find(const std::string& host_id) const;
    HostRow row(const Gtk::TreeIter& row) const;

private:
    struct Columns;
    // Everything but the host id; the version is unknown again.
    void write(const Gtk::TreeRow& row, const HostValues& values, std::string_view status,
               const std::string& status_text);

    std::unique_ptr<Columns> columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
};

}  // namespace ostrel::gtkui
