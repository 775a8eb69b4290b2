/*
 * Fills and reads the rows of the connection manager's host list. Columns declares the eight model
 * columns in one order. HostListStore keeps one Columns and the Gtk::ListStore it was given, and
 * it reaches every cell through those columns. fill, append and update all go through write, which
 * sets every field except the host id and clears the version; set_status alone fills in the
 * status, the translated status and the version once a host answers. find scans the rows for a
 * host id, and row copies a row back out as a HostRow.
 */
#include "ostrel/ui/gtk3/host_list_store.hpp"

#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/treeviewcolumn.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/text/ascii_case.hpp"

namespace ostrel::gtkui {

namespace {

// Status -> the icon the "Status" column shows; an unknown status reads as
// offline.
constexpr std::pair<std::string_view, std::string_view> STATUS_ICONS[] = {
    {STATUS_OFFLINE, "action-unavailable-symbolic"},
    {STATUS_ONLINE, "network-server-symbolic"},
    {STATUS_CONNECTED, "network-transmit-receive-symbolic"},
};

// Linear search over the three entries. For example, "online" answers "network-server-symbolic",
// while "" (a row with no answer yet) or any other text falls through to the first entry, the
// offline icon.
std::string status_icon(std::string_view status)
{
    for (const auto& [name, icon] : STATUS_ICONS)
        if (name == status) return std::string(icon);
    return std::string(STATUS_ICONS[0].second);
}

// For example, user "u", host "h" and port 1234 give "u@h:1234"; an empty user gives "h:1234".
std::string host_text(const std::string& user, const std::string& host, int port)
{
    const std::string address = host + ":" + std::to_string(port);
    return user.empty() ? address : user + "@" + address;
}

}  // namespace

struct HostListStore::Columns : Gtk::TreeModelColumnRecord {
    // Each add gives its column the next position in the model. The columns reach the store by
    // those positions, so the store handed to the constructor must hold the same types in the same
    // order.
    Columns()
    {
        add(host_id);
        add(host);
        add(port);
        add(username);
        add(password);
        add(status);
        add(version);
        add(status_text);
    }
    Gtk::TreeModelColumn<Glib::ustring> host_id;
    Gtk::TreeModelColumn<Glib::ustring> host;
    Gtk::TreeModelColumn<int> port;
    Gtk::TreeModelColumn<Glib::ustring> username;
    Gtk::TreeModelColumn<Glib::ustring> password;
    Gtk::TreeModelColumn<Glib::ustring> status;
    Gtk::TreeModelColumn<Glib::ustring> version;
    Gtk::TreeModelColumn<Glib::ustring> status_text;
};

HostListStore::HostListStore(Glib::RefPtr<Gtk::ListStore> store)
    : columns_(std::make_unique<Columns>()), store_(std::move(store))
{
}

HostListStore::~HostListStore() = default;

void HostListStore::add_view_columns(Gtk::TreeView& view) const
{
    const Columns& columns = *columns_;
    // Managed widgets are owned by whatever they are added to: the column owns its renderer, and
    // the view owns the column once it is appended.
    auto* status_renderer = Gtk::make_managed<Gtk::CellRendererPixbuf>();
    auto* status_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Status"), *status_renderer);
    // The functions hold copies of the columns: the view may draw after
    // this object went.
    status_column->set_cell_data_func(*status_renderer,
                                      [status = columns.status](Gtk::CellRenderer* cell, const Gtk::TreeIter& row) {
                                          // The icon is computed on every draw from the row's raw
                                          // status string, so a status change shows without any
                                          // further call.
                                          static_cast<Gtk::CellRendererPixbuf*>(cell)->property_icon_name() =
                                              status_icon(Glib::ustring((*row)[status]).raw());
                                      });
    view.append_column(*status_column);

    auto* host_renderer = Gtk::make_managed<Gtk::CellRendererText>();
    auto* host_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Host"), *host_renderer);
    // Plain text: a host or user name is never read as markup.
    host_column->set_cell_data_func(
        *host_renderer, [username = columns.username, host = columns.host, port = columns.port](
                            Gtk::CellRenderer* cell, const Gtk::TreeIter& row) {
            static_cast<Gtk::CellRendererText*>(cell)->property_text() =
                host_text(Glib::ustring((*row)[username]).raw(), Glib::ustring((*row)[host]).raw(), (*row)[port]);
        });
    host_column->set_expand(true);
    view.append_column(*host_column);
    // The Version column shows the column's text as it is, with no cell function.
    view.append_column(_("Version"), columns.version);
}

void HostListStore::fill(const std::vector<ui::HostInfo>& hosts)
{
    for (const auto& host : hosts) {
        auto row = *store_->append();
        // The host id is set here because write never touches it.
        row[columns_->host_id] = host.host_id;
        // The host list hands out no passwords.
        write(row, HostValues{host.host, host.port, host.username, ""}, "", "");
    }
}

void HostListStore::append(const std::string& host_id, const HostValues& values)
{
    auto row = *store_->append();
    row[columns_->host_id] = host_id;
    // A new row shows the offline icon and the translated "Offline" text, not a blank status.
    write(row, values, STATUS_OFFLINE, _("Offline"));
}

void HostListStore::update(const Gtk::TreeIter& row, const HostValues& values)
{
    // The empty status brings back the offline icon with blank text until the next set_status. The
    // password column takes whatever values.password holds.
    write(*row, values, "", "");
}

void HostListStore::write(const Gtk::TreeRow& row, const HostValues& values, std::string_view status,
                          const std::string& status_text)
{
    row[columns_->host] = values.host;
    row[columns_->port] = values.port;
    row[columns_->username] = values.username;
    row[columns_->password] = values.password;
    // The status is stored as given; status_icon maps it to an icon only when the row is drawn.
    row[columns_->status] = std::string(status);
    row[columns_->version] = "";
    row[columns_->status_text] = status_text;
}

bool HostListStore::set_status(const ui::HostStatus& status)
{
    const auto found = find(status.host_id);
    // Nothing changes when no row carries this host id.
    if (!found) return false;
    auto row = **found;
    // The status is lower-cased to match the STATUS_ constants of the icon table, so "Online"
    // becomes "online". The text column gets the translation of the answer as it was sent.
    row[columns_->status] = ascii_lower(status.status);
    row[columns_->status_text] = _(status.status);
    row[columns_->version] = status.version;
    return true;
}

void HostListStore::erase(const Gtk::TreeIter& row)
{
    store_->erase(row);
}

bool HostListStore::empty() const
{
    return store_->children().empty();
}

std::vector<std::string> HostListStore::host_ids() const
{
    std::vector<std::string> ids;
    // The ids come out in row order.
    for (auto row : store_->children()) ids.push_back(Glib::ustring(row[columns_->host_id]).raw());
    return ids;
}

std::optional<Gtk::TreeIter> HostListStore::find(const std::string& host_id) const
{
    // A linear scan where the first match wins: with duplicate ids only the first row is ever
    // found.
    for (auto row : store_->children())
        if (Glib::ustring(row[columns_->host_id]).raw() == host_id) return row;
    return std::nullopt;
}

HostRow HostListStore::row(const Gtk::TreeIter& iter) const
{
    const auto& row = *iter;
    // Copies the stored fields back out; the version and the translated status text are left out.
    return HostRow{
        Glib::ustring(row[columns_->host_id]).raw(),
        HostValues{Glib::ustring(row[columns_->host]).raw(), row[columns_->port],
                   Glib::ustring(row[columns_->username]).raw(), Glib::ustring(row[columns_->password]).raw()},
        Glib::ustring(row[columns_->status]).raw()};
}

}  // namespace ostrel::gtkui
