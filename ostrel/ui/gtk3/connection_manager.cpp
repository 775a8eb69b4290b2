#include "ostrel/ui/gtk3/connection_manager.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtkui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::gtkui {

namespace {

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.ui.gtk3.connectionmanager");
    return l;
}

constexpr std::string_view STATUS_OFFLINE = "offline";
constexpr std::string_view STATUS_ONLINE = "online";
constexpr std::string_view STATUS_CONNECTED = "connected";

// Status -> the icon the "Status" column shows; an unknown status reads as
// offline.
constexpr std::pair<std::string_view, std::string_view> STATUS_ICONS[] = {
    {STATUS_OFFLINE, "action-unavailable-symbolic"},
    {STATUS_ONLINE, "network-server-symbolic"},
    {STATUS_CONNECTED, "network-transmit-receive-symbolic"},
};

std::string status_icon(std::string_view status)
{
    for (const auto& [name, icon] : STATUS_ICONS)
        if (name == status) return std::string(icon);
    return std::string(STATUS_ICONS[0].second);
}

std::string lower(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string host_text(const std::string& user, const std::string& host, int port)
{
    const std::string address = host + ":" + std::to_string(port);
    return user.empty() ? address : user + "@" + address;
}

}  // namespace

struct ConnectionManager::Columns : Gtk::TreeModelColumnRecord {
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

ConnectionManager::ConnectionManager() : ConnectionManager(std::make_unique<ui::HostList>()) {}

ConnectionManager::ConnectionManager(std::unique_ptr<ui::HostList> hostlist)
    : Component("ConnectionManager"),
      hostlist_(std::move(hostlist)),
      config_(gtkui_config()),
      columns_(std::make_unique<Columns>()),
      self_(std::make_shared<ConnectionManager*>(this))
{
}

ConnectionManager::~ConnectionManager()
{
    if (dialog_) dialog_->hide();
}

Pending<void> ConnectionManager::stop()
{
    if (running()) close_dialog(RESPONSE_CLOSE);
    return make_ready();
}

Gtk::Window* ConnectionManager::parent_window() const
{
    auto* main_window = component_registry().find_as<MainWindow>("MainWindow");
    return main_window ? &main_window->window() : nullptr;
}

// --- The dialog ----------------------------------------------------------------

void ConnectionManager::show()
{
    if (running()) {
        dialog_->present();
        return;
    }
    build_dialog();
    fill_rows();
    update_buttons();
    ++dialog_generation_;
    running_ = true;
    dialog_->show_all();
    update_statuses();
    auto children = store_->children();
    treeview_->get_selection()->unselect_all();
    if (!children.empty()) treeview_->get_selection()->select(children.begin());
}

void ConnectionManager::build_dialog()
{
    dialog_ = std::make_unique<Gtk::Dialog>(_("Connection Manager"), true);
    if (auto* parent = parent_window()) dialog_->set_transient_for(*parent);
    dialog_->set_default_size(400, 250);

    store_ = Gtk::ListStore::create(*columns_);
    treeview_ = std::make_unique<Gtk::TreeView>(store_);

    auto* status_renderer = Gtk::make_managed<Gtk::CellRendererPixbuf>();
    auto* status_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Status"), *status_renderer);
    status_column->set_cell_data_func(*status_renderer, [this](Gtk::CellRenderer* cell, const Gtk::TreeIter& row) {
        static_cast<Gtk::CellRendererPixbuf*>(cell)->property_icon_name() =
            status_icon(Glib::ustring((*row)[columns_->status]).raw());
    });
    treeview_->append_column(*status_column);

    auto* host_renderer = Gtk::make_managed<Gtk::CellRendererText>();
    auto* host_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Host"), *host_renderer);
    host_column->set_cell_data_func(*host_renderer, [this](Gtk::CellRenderer* cell, const Gtk::TreeIter& row) {
        static_cast<Gtk::CellRendererText*>(cell)->property_text() =
            host_text(Glib::ustring((*row)[columns_->username]).raw(), Glib::ustring((*row)[columns_->host]).raw(),
                      (*row)[columns_->port]);
    });
    host_column->set_expand(true);
    treeview_->append_column(*host_column);
    treeview_->append_column(_("Version"), columns_->version);
    treeview_->set_tooltip_column(7);

    treeview_->get_selection()->signal_changed().connect([this] { update_buttons(); });
    treeview_->signal_row_activated().connect(
        [this](const Gtk::TreePath&, Gtk::TreeViewColumn*) { on_connect_clicked(); });

    connect_button_ = std::make_unique<Gtk::Button>(_("C_onnect"), true);
    connect_button_->signal_clicked().connect([this] { on_connect_clicked(); });
    refresh_button_ = std::make_unique<Gtk::Button>(_("_Refresh"), true);
    refresh_button_->signal_clicked().connect([this] { update_statuses(); });

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 5);
    buttons->pack_end(*connect_button_, Gtk::PACK_SHRINK);
    buttons->pack_end(*refresh_button_, Gtk::PACK_SHRINK);
    auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->add(*treeview_);
    scrolled->set_vexpand(true);
    auto* content = dialog_->get_content_area();
    content->set_spacing(5);
    content->pack_start(*scrolled, Gtk::PACK_EXPAND_WIDGET);
    content->pack_start(*buttons, Gtk::PACK_SHRINK);
    dialog_->add_button(_("_Close"), RESPONSE_CLOSE);
    dialog_->signal_response().connect([this](int response) { on_response(response); });
}

void ConnectionManager::fill_rows()
{
    for (const auto& host : hostlist_->get_hosts_info()) {
        auto row = *store_->append();
        row[columns_->host_id] = host.host_id;
        row[columns_->host] = host.host;
        row[columns_->port] = host.port;
        row[columns_->username] = host.username;
        // The host list hands out no passwords.
        row[columns_->password] = "";
        row[columns_->status] = "";
        row[columns_->version] = "";
        row[columns_->status_text] = "";
    }
}

void ConnectionManager::close_dialog(int response)
{
    if (running()) dialog_->response(response);
}

void ConnectionManager::on_response(int)
{
    running_ = false;
    ++dialog_generation_;
    dialog_->hide();
    // Destroyed on the next turn: this runs inside the dialog's own signal.
    Loop::current().call_soon([weak = std::weak_ptr<ConnectionManager*>(self_)] {
        auto self = weak.lock();
        if (!self || (*self)->running_) return;
        auto& manager = **self;
        manager.treeview_.reset();
        manager.connect_button_.reset();
        manager.refresh_button_.reset();
        manager.store_.reset();
        manager.dialog_.reset();
    });
}

std::optional<Gtk::TreeIter> ConnectionManager::find_row(const std::string& host_id) const
{
    if (!store_) return std::nullopt;
    for (auto row : store_->children())
        if (Glib::ustring(row[columns_->host_id]).raw() == host_id) return row;
    return std::nullopt;
}

std::optional<std::string> ConnectionManager::selected_host_id() const
{
    if (!running()) return std::nullopt;
    const auto row = treeview_->get_selection()->get_selected();
    if (!row) return std::nullopt;
    return Glib::ustring((*row)[columns_->host_id]).raw();
}

void ConnectionManager::select_host(const std::string& host_id)
{
    if (const auto row = find_row(host_id)) treeview_->get_selection()->select(*row);
}

std::optional<std::string> ConnectionManager::row_status(const std::string& host_id) const
{
    const auto row = find_row(host_id);
    if (!row) return std::nullopt;
    return Glib::ustring((**row)[columns_->status]).raw();
}

void ConnectionManager::update_statuses()
{
    if (!running()) return;
    for (auto row : store_->children()) {
        const std::string host_id = Glib::ustring(row[columns_->host_id]).raw();
        hostlist_->get_host_status(host_id).add_callbacks(
            [weak = std::weak_ptr<ConnectionManager*>(self_),
             generation = dialog_generation_](const ui::HostStatus& status) {
                auto self = weak.lock();
                if (!self || !(*self)->running() || (*self)->dialog_generation_ != generation) return;
                auto& manager = **self;
                const auto found = manager.find_row(status.host_id);
                if (!found) return;
                auto row = **found;
                row[manager.columns_->status] = lower(status.status);
                row[manager.columns_->status_text] = _(status.status);
                row[manager.columns_->version] = status.version;
                manager.update_buttons();
            },
            [](const Failure&) {});
    }
}

void ConnectionManager::update_buttons()
{
    if (!running()) return;
    refresh_button_->set_sensitive(!store_->children().empty());
    connect_button_->set_sensitive(false);
    connect_button_->set_label(_("C_onnect"));
    const auto row = treeview_->get_selection()->get_selected();
    if (!row) return;
    const std::string status = Glib::ustring((*row)[columns_->status]).raw();
    if (status == STATUS_ONLINE || status == STATUS_CONNECTED) connect_button_->set_sensitive(true);
    if (status == STATUS_CONNECTED) connect_button_->set_label(_("_Disconnect"));
}

void ConnectionManager::on_connect_clicked()
{
    const auto host_id = selected_host_id();
    if (!host_id) return;
    const auto row = *find_row(*host_id);
    const std::string status = Glib::ustring((*row)[columns_->status]).raw();
    if (status == STATUS_CONNECTED) {
        ui::client().disconnect().add_callbacks(
            [weak = std::weak_ptr<ConnectionManager*>(self_)](const Value&) {
                if (auto self = weak.lock()) (*self)->update_statuses();
            },
            [](const Failure&) {});
        return;
    }
    int retries = 0;
    const std::string host = Glib::ustring((*row)[columns_->host]).raw();
    if (config_->get_item("autostart_localhost").as_bool() && ui::is_localhost(host) && status == STATUS_OFFLINE) {
        if (!start_daemon((*row)[columns_->port], get_config_dir())) return;
        retries = 6;
    }
    connect(*host_id, retries).ignore_failure();
}

// --- Daemon start and connection -------------------------------------------------

bool ConnectionManager::start_daemon(int port, const std::filesystem::path& config)
{
    if (ui::client().start_daemon(port, config)) {
        logger().debug("Localhost daemon started");
        Loop::current().call_later(STATUS_AFTER_START_DELAY, [weak = std::weak_ptr<ConnectionManager*>(self_)] {
            if (auto self = weak.lock()) (*self)->update_statuses();
        });
        return true;
    }
    std::make_shared<ErrorDialog>(_("Unable to start daemon!"),
                                  _("Check ostreld package is installed and logs for further details"),
                                  running() ? dialog_.get() : parent_window())
        ->run()
        .ignore_failure();
    return false;
}

Pending<Value> ConnectionManager::connect(const std::string& host_id, int try_counter,
                                          std::optional<std::string> username, std::optional<std::string> password)
{
    Pending<Value> result;
    auto go = [weak = std::weak_ptr<ConnectionManager*>(self_), host_id, try_counter, username, password,
               result]() mutable {
        if (auto self = weak.lock())
            (*self)->attempt(host_id, try_counter, username, password, result);
        else
            result.reject(Failure(std::runtime_error("The connection manager is gone")));
    };
    if (ui::client().connected()) {
        // One connection at a time: the old one is closed before the new
        // one is tried, and its disconnect stops (and closes) what it
        // started.
        ui::client().disconnect().add_callbacks([go](const Value&) mutable { go(); },
                                                [go](const Failure&) mutable { go(); });
    } else {
        go();
    }
    return result;
}

void ConnectionManager::attempt(const std::string& host_id, int try_counter, const std::optional<std::string>& username,
                                const std::optional<std::string>& password, Pending<Value> result)
{
    Pending<Value> connection;
    if (!username && !password) {
        connection = hostlist_->connect_host(host_id);
    } else {
        const auto info = hostlist_->get_host_info(host_id);
        if (!info) {
            result.reject(Failure(std::invalid_argument("Bad host id")));
            return;
        }
        connection =
            ui::client().connect(info->host, info->port, username.value_or(info->username), password.value_or(""));
    }
    connection.add_callbacks(
        [weak = std::weak_ptr<ConnectionManager*>(self_), host_id, result](const Value& value) {
            if (auto self = weak.lock()) (*self)->on_connected(host_id, result, value);
        },
        [weak = std::weak_ptr<ConnectionManager*>(self_), host_id, try_counter,
         result](const Failure& failure) mutable {
            if (auto self = weak.lock())
                (*self)->on_connect_failed(host_id, try_counter, failure, result);
            else
                result.reject(failure);
        });
}

void ConnectionManager::on_connected(const std::string& host_id, Pending<Value> result, const Value& value)
{
    logger().debug("Connected to daemon: {}", value.repr());
    if (config_->get_item("autoconnect").as_bool()) config_->set_item("autoconnect_host_id", Value(host_id));
    close_dialog(RESPONSE_OK);
    component::start();
    result.resolve(value);
}

void ConnectionManager::on_connect_failed(const std::string& host_id, int try_counter, const Failure& failure,
                                          Pending<Value> result)
{
    Gtk::Window* parent = running() ? dialog_.get() : parent_window();
    if (const auto* login = failure.get<UsernameBasedPasstroughError>();
        login && (failure.is<AuthenticationRequired>() || failure.is<BadLoginError>())) {
        const auto username =
            login->username().is_string() ? std::optional(login->username().as_string()) : std::optional<std::string>();
        auto dialog = std::make_shared<AuthenticationDialog>(failure.message(), username, parent);
        dialog->run().add_callbacks(
            [weak = std::weak_ptr<ConnectionManager*>(self_), dialog, host_id, failure, result](int response) mutable {
                auto self = weak.lock();
                if (!self || response != RESPONSE_OK) {
                    result.reject(failure);
                    return;
                }
                (*self)->connect(host_id, 0, dialog->get_username(), dialog->get_password()).forward_to(result);
            },
            [result, failure](const Failure&) mutable { result.reject(failure); });
        return;
    }
    if (failure.is<IncompatibleClient>()) {
        std::make_shared<ErrorDialog>(_("Incompatible Client"), failure.message(), parent)->run().ignore_failure();
        result.reject(failure);
        return;
    }
    if (try_counter > 0) {
        logger().info("Retrying connection.. Retries left: {}", try_counter);
        Loop::current().call_later(RETRY_DELAY, [weak = std::weak_ptr<ConnectionManager*>(self_), host_id, try_counter,
                                                 failure, result]() mutable {
            if (auto self = weak.lock())
                (*self)->attempt(host_id, try_counter - 1, std::nullopt, std::nullopt, result);
            else
                result.reject(failure);
        });
        return;
    }
    std::string text = failure.message();
    if (!config_->get_item("autostart_localhost").as_bool())
        text += "\n" + _("Auto-starting the daemon locally is not enabled. See \"Options\" on the \"Connection "
                         "Manager\".");
    std::make_shared<ErrorDialog>(_("Failed To Connect"), text, parent)->run().ignore_failure();
    result.reject(failure);
}

}  // namespace ostrel::gtkui
