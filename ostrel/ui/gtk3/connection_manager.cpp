#include "ostrel/ui/gtk3/connection_manager.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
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

constexpr std::string_view UI_FILE = "connection_manager.ui";
constexpr std::string_view ADDHOST_UI_FILE = "connection_manager.addhost.ui";

constexpr std::string_view ID_DIALOG = "connection_manager";
constexpr std::string_view ID_TREEVIEW = "treeview_hostlist";
constexpr std::string_view ID_LISTSTORE = "liststore_hostlist";
constexpr std::string_view ID_BUTTON_CONNECT = "button_connect";
constexpr std::string_view ID_BUTTON_EDITHOST = "button_edithost";
constexpr std::string_view ID_BUTTON_REMOVEHOST = "button_removehost";
constexpr std::string_view ID_BUTTON_REFRESH = "button_refresh";
constexpr std::string_view ID_BUTTON_STARTDAEMON = "button_startdaemon";
constexpr std::string_view ID_IMAGE_STARTDAEMON = "image_startdaemon";
constexpr std::string_view ID_LABEL_STARTDAEMON = "label_startdaemon";
constexpr std::string_view ID_CHK_AUTOCONNECT = "chk_autoconnect";
constexpr std::string_view ID_CHK_AUTOSTART = "chk_autostart";
constexpr std::string_view ID_CHK_DONOTSHOW = "chk_donotshow";
constexpr std::string_view ID_ADDHOST_DIALOG = "addhost_dialog";
constexpr std::string_view ID_ENTRY_HOSTNAME = "entry_hostname";
constexpr std::string_view ID_SPINBUTTON_PORT = "spinbutton_port";
constexpr std::string_view ID_ENTRY_USERNAME = "entry_username";
constexpr std::string_view ID_ENTRY_PASSWORD = "entry_password";

constexpr std::string_view ON_BUTTON_CONNECT_CLICKED = "on_button_connect_clicked";
constexpr std::string_view ON_BUTTON_CLOSE_CLICKED = "on_button_close_clicked";
constexpr std::string_view ON_BUTTON_ADDHOST_CLICKED = "on_button_addhost_clicked";
constexpr std::string_view ON_BUTTON_EDITHOST_CLICKED = "on_button_edithost_clicked";
constexpr std::string_view ON_BUTTON_REMOVEHOST_CLICKED = "on_button_removehost_clicked";
constexpr std::string_view ON_BUTTON_STARTDAEMON_CLICKED = "on_button_startdaemon_clicked";
constexpr std::string_view ON_BUTTON_REFRESH_CLICKED = "on_button_refresh_clicked";
constexpr std::string_view ON_HOSTLIST_ROW_ACTIVATED = "on_hostlist_row_activated";
constexpr std::string_view ON_CHK_TOGGLED = "on_chk_toggled";
constexpr std::string_view ON_ENTRY_HOST_PASTE_CLIPBOARD = "on_entry_host_paste_clipboard";

// The add-host dialog's answer that cancels it.
constexpr int ADDHOST_CANCEL = 0;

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

std::optional<int> parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

// Whether `text` before a "//" is empty or a URL scheme followed by ':'.
bool scheme_prefix(std::string_view text)
{
    if (text.empty()) return true;
    if (text.back() != ':' || text.size() < 2 || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    return std::ranges::all_of(text.substr(0, text.size() - 1),
                               [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

const BuilderUsage& connection_manager_builder_usage()
{
    static const BuilderUsage usage{
        {UI_FILE, ADDHOST_UI_FILE},
        {ID_DIALOG, ID_TREEVIEW, ID_LISTSTORE, ID_BUTTON_CONNECT, ID_BUTTON_EDITHOST, ID_BUTTON_REMOVEHOST,
         ID_BUTTON_REFRESH, ID_BUTTON_STARTDAEMON, ID_IMAGE_STARTDAEMON, ID_LABEL_STARTDAEMON, ID_CHK_AUTOCONNECT,
         ID_CHK_AUTOSTART, ID_CHK_DONOTSHOW, ID_ADDHOST_DIALOG, ID_ENTRY_HOSTNAME, ID_SPINBUTTON_PORT,
         ID_ENTRY_USERNAME, ID_ENTRY_PASSWORD},
        {ON_BUTTON_CONNECT_CLICKED, ON_BUTTON_CLOSE_CLICKED, ON_BUTTON_ADDHOST_CLICKED, ON_BUTTON_EDITHOST_CLICKED,
         ON_BUTTON_REMOVEHOST_CLICKED, ON_BUTTON_STARTDAEMON_CLICKED, ON_BUTTON_REFRESH_CLICKED,
         ON_HOSTLIST_ROW_ACTIVATED, ON_CHK_TOGGLED, ON_ENTRY_HOST_PASTE_CLIPBOARD},
    };
    return usage;
}

std::optional<PastedHost> parse_pasted_host(std::string_view text)
{
    std::string_view rest;
    if (const auto slashes = text.find("//"); slashes == std::string_view::npos)
        rest = text;
    else if (scheme_prefix(text.substr(0, slashes)))
        rest = text.substr(slashes + 2);
    else
        return std::nullopt;
    const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));

    PastedHost out;
    std::string_view hostport = netloc;
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = netloc.substr(0, at);
        hostport = netloc.substr(at + 1);
        if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            out.username = std::string(userinfo.substr(0, colon));
            out.password = std::string(userinfo.substr(colon + 1));
        } else {
            out.username = std::string(userinfo);
        }
    }
    std::string_view host = hostport;
    std::string_view port;
    if (hostport.starts_with('[')) {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = hostport.substr(1, close - 1);
        if (const auto after = hostport.substr(close + 1); after.starts_with(':')) port = after.substr(1);
    } else if (const auto colon = hostport.find(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    out.host = lower(std::string(host));
    out.port = parse_port(port);
    return out;
}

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

// One run of the add-host dialog.
struct ConnectionManager::HostDialog {
    Glib::RefPtr<Gtk::Builder> builder = Gtk::Builder::create_from_file(glade_file(ADDHOST_UI_FILE));
    std::unique_ptr<Gtk::Dialog> dialog{builder_widget<Gtk::Dialog>(builder, ID_ADDHOST_DIALOG)};
    Gtk::Entry* hostname = builder_widget<Gtk::Entry>(builder, ID_ENTRY_HOSTNAME);
    Gtk::SpinButton* port = builder_widget<Gtk::SpinButton>(builder, ID_SPINBUTTON_PORT);
    Gtk::Entry* username = builder_widget<Gtk::Entry>(builder, ID_ENTRY_USERNAME);
    Gtk::Entry* password = builder_widget<Gtk::Entry>(builder, ID_ENTRY_PASSWORD);
    Pending<std::optional<HostValues>> result;
    bool closed = false;

    void finish(std::optional<HostValues> values)
    {
        if (closed) return;
        closed = true;
        dialog->hide();
        result.resolve(std::move(values));
    }

    // A host name on the clipboard, in any URL-like form, fills the fields
    // it names; any other text is pasted as it is.
    void on_paste(SignalArgs& args, const std::shared_ptr<HostDialog>& self)
    {
        g_signal_stop_emission_by_name(args.sender, "paste-clipboard");
        get_clipboard_text().add_callbacks(
            [weak = std::weak_ptr<HostDialog>(self)](const std::optional<std::string>& text) {
                auto self = weak.lock();
                if (!self || self->closed || !text) return;
                const std::string paste = text->find("//") == std::string::npos ? "//" + *text : *text;
                if (const auto parsed = parse_pasted_host(paste)) {
                    self->hostname->set_text(parsed->host);
                    if (parsed->port) self->port->set_value(*parsed->port);
                    if (parsed->username) self->username->set_text(*parsed->username);
                    if (parsed->password) self->password->set_text(*parsed->password);
                    return;
                }
                self->hostname->delete_selection();
                int position = self->hostname->get_position();
                self->hostname->insert_text(*text, -1, position);
                self->hostname->set_position(position);
            },
            [](const Failure&) {});
    }
};

ConnectionManager::ConnectionManager() : ConnectionManager(std::make_unique<ui::HostList>()) {}

ConnectionManager::ConnectionManager(std::unique_ptr<ui::HostList> hostlist, ui::HostResolver resolver)
    : Component("ConnectionManager"),
      hostlist_(std::move(hostlist)),
      resolver_(std::move(resolver)),
      config_(gtkui_config()),
      columns_(std::make_unique<Columns>()),
      self_(std::make_shared<ConnectionManager*>(this))
{
}

ConnectionManager::~ConnectionManager()
{
    if (host_dialog_) host_dialog_->finish(std::nullopt);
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
    ++dialog_generation_;
    running_ = true;
    update_buttons();
    dialog_->show();
    update_statuses();
    treeview_->get_selection()->unselect_all();
    if (auto children = store_->children(); !children.empty()) treeview_->get_selection()->select(children.begin());
}

void ConnectionManager::build_dialog()
{
    builder_ = Gtk::Builder::create_from_file(glade_file(UI_FILE));
    dialog_.reset(builder_widget<Gtk::Dialog>(builder_, ID_DIALOG));
    if (auto* parent = parent_window()) dialog_->set_transient_for(*parent);
    store_ = Glib::RefPtr<Gtk::ListStore>::cast_dynamic(builder_->get_object(std::string(ID_LISTSTORE)));
    if (!store_) throw std::runtime_error("the connection manager's builder file has no host list store");
    treeview_ = builder_widget<Gtk::TreeView>(builder_, ID_TREEVIEW);
    connect_button_ = builder_widget<Gtk::Button>(builder_, ID_BUTTON_CONNECT);
    edit_button_ = builder_widget<Gtk::Button>(builder_, ID_BUTTON_EDITHOST);
    remove_button_ = builder_widget<Gtk::Button>(builder_, ID_BUTTON_REMOVEHOST);
    refresh_button_ = builder_widget<Gtk::Button>(builder_, ID_BUTTON_REFRESH);
    startdaemon_button_ = builder_widget<Gtk::Button>(builder_, ID_BUTTON_STARTDAEMON);
    startdaemon_image_ = builder_widget<Gtk::Image>(builder_, ID_IMAGE_STARTDAEMON);
    startdaemon_label_ = builder_widget<Gtk::Label>(builder_, ID_LABEL_STARTDAEMON);
    chk_autoconnect_ = builder_widget<Gtk::CheckButton>(builder_, ID_CHK_AUTOCONNECT);
    chk_autostart_ = builder_widget<Gtk::CheckButton>(builder_, ID_CHK_AUTOSTART);
    chk_donotshow_ = builder_widget<Gtk::CheckButton>(builder_, ID_CHK_DONOTSHOW);

    auto* status_renderer = Gtk::make_managed<Gtk::CellRendererPixbuf>();
    auto* status_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Status"), *status_renderer);
    status_column->set_cell_data_func(*status_renderer, [this](Gtk::CellRenderer* cell, const Gtk::TreeIter& row) {
        static_cast<Gtk::CellRendererPixbuf*>(cell)->property_icon_name() =
            status_icon(Glib::ustring((*row)[columns_->status]).raw());
    });
    treeview_->append_column(*status_column);

    auto* host_renderer = Gtk::make_managed<Gtk::CellRendererText>();
    auto* host_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Host"), *host_renderer);
    // Plain text: a host or user name is never read as markup.
    host_column->set_cell_data_func(*host_renderer, [this](Gtk::CellRenderer* cell, const Gtk::TreeIter& row) {
        static_cast<Gtk::CellRendererText*>(cell)->property_text() =
            host_text(Glib::ustring((*row)[columns_->username]).raw(), Glib::ustring((*row)[columns_->host]).raw(),
                      (*row)[columns_->port]);
    });
    host_column->set_expand(true);
    treeview_->append_column(*host_column);
    treeview_->append_column(_("Version"), columns_->version);

    chk_autoconnect_->set_active(config_->get_item("autoconnect").as_bool());
    chk_autostart_->set_active(config_->get_item("autostart_localhost").as_bool());
    chk_donotshow_->set_active(!config_->get_item("show_connection_manager_on_start").as_bool());

    treeview_->get_selection()->signal_changed().connect([this] { update_buttons(); });
    const auto bind = [this](void (ConnectionManager::*method)()) {
        return [weak = weak(), method](SignalArgs&) {
            if (auto self = weak.lock()) ((**self).*method)();
        };
    };
    connect_builder_signals(
        builder_, {
                      {std::string(ON_BUTTON_CONNECT_CLICKED), bind(&ConnectionManager::on_connect_clicked)},
                      {std::string(ON_HOSTLIST_ROW_ACTIVATED), bind(&ConnectionManager::on_connect_clicked)},
                      {std::string(ON_BUTTON_CLOSE_CLICKED),
                       [weak = weak()](SignalArgs&) {
                           if (auto self = weak.lock()) (*self)->close_dialog(RESPONSE_CLOSE);
                       }},
                      {std::string(ON_BUTTON_ADDHOST_CLICKED), bind(&ConnectionManager::on_addhost_clicked)},
                      {std::string(ON_BUTTON_EDITHOST_CLICKED), bind(&ConnectionManager::on_edithost_clicked)},
                      {std::string(ON_BUTTON_REMOVEHOST_CLICKED), bind(&ConnectionManager::on_removehost_clicked)},
                      {std::string(ON_BUTTON_STARTDAEMON_CLICKED), bind(&ConnectionManager::on_startdaemon_clicked)},
                      {std::string(ON_BUTTON_REFRESH_CLICKED), bind(&ConnectionManager::update_statuses)},
                      {std::string(ON_CHK_TOGGLED), bind(&ConnectionManager::on_chk_toggled)},
                  });
    dialog_->signal_response().connect([this](int response) { on_response(response); });
    // Closing the window answers like a button, and the window stays for
    // its owner to destroy.
    dialog_->signal_delete_event().connect([this](GdkEventAny*) {
        close_dialog(RESPONSE_DELETE_EVENT);
        return true;
    });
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
    if (!running()) return;
    running_ = false;
    ++dialog_generation_;
    if (host_dialog_) host_dialog_->finish(std::nullopt);
    dialog_->hide();
    // Destroyed on the next turn: this runs inside the dialog's own signal.
    Loop::current().call_soon([weak = weak()] {
        auto self = weak.lock();
        if (!self || (*self)->running_) return;
        auto& manager = **self;
        manager.treeview_ = nullptr;
        manager.connect_button_ = nullptr;
        manager.edit_button_ = nullptr;
        manager.remove_button_ = nullptr;
        manager.refresh_button_ = nullptr;
        manager.startdaemon_button_ = nullptr;
        manager.startdaemon_image_ = nullptr;
        manager.startdaemon_label_ = nullptr;
        manager.chk_autoconnect_ = nullptr;
        manager.chk_autostart_ = nullptr;
        manager.chk_donotshow_ = nullptr;
        manager.store_.reset();
        manager.dialog_.reset();
        manager.builder_.reset();
    });
}

Gtk::Dialog* ConnectionManager::addhost_dialog()
{
    return host_dialog_ && !host_dialog_->closed ? host_dialog_->dialog.get() : nullptr;
}

Glib::RefPtr<Gtk::Builder> ConnectionManager::addhost_builder() const
{
    return host_dialog_ && !host_dialog_->closed ? host_dialog_->builder : Glib::RefPtr<Gtk::Builder>();
}

std::optional<Gtk::TreeIter> ConnectionManager::find_row(const std::string& host_id) const
{
    if (!store_) return std::nullopt;
    for (auto row : store_->children())
        if (Glib::ustring(row[columns_->host_id]).raw() == host_id) return row;
    return std::nullopt;
}

std::optional<Gtk::TreeIter> ConnectionManager::selected_row() const
{
    if (!running()) return std::nullopt;
    auto row = treeview_->get_selection()->get_selected();
    if (!row) return std::nullopt;
    return row;
}

std::optional<std::string> ConnectionManager::selected_host_id() const
{
    const auto row = selected_row();
    if (!row) return std::nullopt;
    return Glib::ustring((**row)[columns_->host_id]).raw();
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
            [weak = weak(), generation = dialog_generation_](const ui::HostStatus& status) {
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

void ConnectionManager::update_statuses_later(Duration delay)
{
    Loop::current().call_later(delay, [weak = weak()] {
        if (auto self = weak.lock()) (*self)->update_statuses();
    });
}

void ConnectionManager::set_start_button(bool stop)
{
    startdaemon_image_->set_from_icon_name(stop ? "process-stop-symbolic" : "system-run-symbolic",
                                           stop ? Gtk::ICON_SIZE_MENU : Gtk::ICON_SIZE_BUTTON);
    startdaemon_label_->set_text_with_mnemonic(stop ? _("_Stop Daemon") : _("_Start Daemon"));
}

void ConnectionManager::update_buttons()
{
    if (!running()) return;
    ++buttons_generation_;
    refresh_button_->set_sensitive(!store_->children().empty());
    startdaemon_button_->set_sensitive(false);
    connect_button_->set_sensitive(false);
    edit_button_->set_sensitive(false);
    remove_button_->set_sensitive(false);
    connect_button_->set_label(_("C_onnect"));
    set_start_button(false);

    const auto row = selected_row();
    if (!row) return;
    edit_button_->set_sensitive(true);
    remove_button_->set_sensitive(true);

    const std::string status = Glib::ustring((**row)[columns_->status]).raw();
    const std::string host = Glib::ustring((**row)[columns_->host]).raw();
    if (status == STATUS_ONLINE || status == STATUS_CONNECTED) {
        connect_button_->set_sensitive(true);
        set_start_button(true);
        if (status == STATUS_CONNECTED) {
            connect_button_->set_label(_("_Disconnect"));
            remove_button_->set_sensitive(false);
            startdaemon_button_->set_sensitive(true);
        }
    } else if (ui::is_localhost(host)) {
        startdaemon_button_->set_sensitive(true);
    }
    // Last: a lookup that fails at once takes back what is set above.
    check_selected_host_resolves(host);
}

// The name is looked up without blocking; the states set meanwhile are
// taken back when it does not resolve.
void ConnectionManager::check_selected_host_resolves(const std::string& host)
{
    Pending<std::vector<std::string>> lookup;
    try {
        lookup = resolver_(host);
    } catch (...) {
        lookup = Pending<std::vector<std::string>>::failed(Failure::current());
    }
    lookup.add_callbacks([](const std::vector<std::string>&) {},
                         [weak = weak(), host, generation = buttons_generation_](const Failure& failure) {
                             auto self = weak.lock();
                             if (!self || !(*self)->running() || (*self)->buttons_generation_ != generation) return;
                             auto& manager = **self;
                             logger().error("Error resolving host {} to ip: {}", host, failure.message());
                             manager.connect_button_->set_sensitive(false);
                             manager.connect_button_->set_label(_("C_onnect"));
                             manager.startdaemon_button_->set_sensitive(false);
                             manager.set_start_button(false);
                             manager.remove_button_->set_sensitive(true);
                         });
}

void ConnectionManager::on_connect_clicked()
{
    const auto row = selected_row();
    if (!row) return;
    const std::string host_id = Glib::ustring((**row)[columns_->host_id]).raw();
    const std::string status = Glib::ustring((**row)[columns_->status]).raw();
    if (status == STATUS_CONNECTED) {
        ui::client().disconnect().add_callbacks(
            [weak = weak()](const Value&) {
                if (auto self = weak.lock()) (*self)->update_statuses();
            },
            [](const Failure&) {});
        return;
    }
    int retries = 0;
    const std::string host = Glib::ustring((**row)[columns_->host]).raw();
    if (chk_autostart_->get_active() && ui::is_localhost(host) && status == STATUS_OFFLINE) {
        if (!start_daemon((**row)[columns_->port], get_config_dir())) return;
        retries = AUTOSTART_RETRIES;
    }
    connect(host_id, retries).ignore_failure();
}

void ConnectionManager::on_startdaemon_clicked()
{
    const auto row = selected_row();
    if (!row) return;
    const std::string host = Glib::ustring((**row)[columns_->host]).raw();
    if (!ui::is_localhost(host)) return;
    const std::string status = Glib::ustring((**row)[columns_->status]).raw();
    const int port = (**row)[columns_->port];
    if (status == STATUS_ONLINE || status == STATUS_CONNECTED) {
        stop_daemon(host, port, Glib::ustring((**row)[columns_->username]).raw(),
                    Glib::ustring((**row)[columns_->password]).raw());
        return;
    }
    start_daemon(port, get_config_dir());
}

void ConnectionManager::stop_daemon(const std::string& host, int port, const std::string& username,
                                    const std::string& password)
{
    const auto then_query = [weak = weak()] {
        if (auto self = weak.lock()) (*self)->update_statuses_later(STATUS_AFTER_STOP_DELAY);
    };
    if (ui::client().connection_info() == ui::ConnectionInfo{host, port, username}) {
        ui::client()["daemon"]["shutdown"]().add_callbacks([then_query](const Value&) { then_query(); },
                                                           [then_query](const Failure&) { then_query(); });
        return;
    }
    if (username.empty() || password.empty()) return;
    // Another daemon than the one this client talks to: a client of its own
    // logs in there just to ask it to stop.
    auto other = std::make_shared<ui::Client>();
    other->connect(host, port, username, password)
        .add_callbacks(
            [other, then_query](const Value&) {
                (*other)["daemon"]["shutdown"]().add_callbacks(
                    [other, then_query](const Value&) {
                        then_query();
                        other->disconnect().ignore_failure();
                    },
                    [other, then_query](const Failure&) {
                        then_query();
                        other->disconnect().ignore_failure();
                    });
            },
            [other](const Failure& failure) { logger().warning("Unable to stop the daemon: {}", failure.describe()); });
}

// --- Host entries -----------------------------------------------------------------

Pending<std::optional<ConnectionManager::HostValues>> ConnectionManager::run_host_dialog(
    const std::optional<HostValues>& values)
{
    if (host_dialog_) host_dialog_->finish(std::nullopt);
    auto host_dialog = std::make_shared<HostDialog>();
    host_dialog_ = host_dialog;
    HostDialog& d = *host_dialog;
    if (dialog_) d.dialog->set_transient_for(*dialog_);
    if (values) {
        d.dialog->set_title(_("Edit Host"));
        d.hostname->set_text(values->host);
        d.port->set_value(values->port);
        d.username->set_text(values->username);
        d.password->set_text(values->password);
    }
    connect_builder_signals(d.builder, {{std::string(ON_ENTRY_HOST_PASTE_CLIPBOARD),
                                         [weak = std::weak_ptr<HostDialog>(host_dialog)](SignalArgs& args) {
                                             if (auto self = weak.lock()) self->on_paste(args, self);
                                         }}});
    d.dialog->signal_response().connect([&d](int response) {
        if (response == ADDHOST_CANCEL) {
            d.finish(std::nullopt);
            return;
        }
        d.port->update();
        d.finish(HostValues{d.hostname->get_text(), d.port->get_value_as_int(), d.username->get_text(),
                            d.password->get_text()});
    });
    d.dialog->signal_delete_event().connect([&d](GdkEventAny*) {
        if (!d.closed) d.dialog->response(RESPONSE_DELETE_EVENT);
        return true;
    });
    d.dialog->show();
    auto result = d.result;
    result.add_callbacks(
        [weak = weak(), host_dialog](const std::optional<HostValues>&) {
            // The window goes on a later turn: the answer comes from inside
            // its own response signal.
            Loop::current().call_soon([weak, host_dialog] {
                auto self = weak.lock();
                if (self && (*self)->host_dialog_ == host_dialog) (*self)->host_dialog_.reset();
            });
        },
        [](const Failure&) {});
    return result;
}

std::string ConnectionManager::stored_password(const std::string& host_id) const
{
    const Value& hosts = hostlist_->config().get_item("hosts");
    if (!hosts.is_list()) return "";
    for (const Value& entry : hosts.as_list()) {
        if (!entry.is_list() || entry.as_list().size() < 5) continue;
        const List& fields = entry.as_list();
        if (fields[0].is_string() && fields[0].as_string() == host_id && fields[4].is_string())
            return fields[4].as_string();
    }
    return "";
}

void ConnectionManager::on_addhost_clicked()
{
    run_host_dialog(std::nullopt)
        .add_callbacks(
            [weak = weak(), generation = dialog_generation_](const std::optional<HostValues>& values) {
                auto self = weak.lock();
                if (!values || !self) return;
                auto& manager = **self;
                manager.hostlist_->add_host(values->host, Value(values->port), values->username, values->password)
                    .add_callbacks(
                        [weak = manager.weak(), generation, values = *values](const std::string& host_id) {
                            auto self = weak.lock();
                            if (!self || !(*self)->running() || (*self)->dialog_generation_ != generation) return;
                            auto& manager = **self;
                            auto row = *manager.store_->append();
                            row[manager.columns_->host_id] = host_id;
                            row[manager.columns_->host] = values.host;
                            row[manager.columns_->port] = values.port;
                            row[manager.columns_->username] = values.username;
                            row[manager.columns_->password] = values.password;
                            row[manager.columns_->status] = std::string(STATUS_OFFLINE);
                            row[manager.columns_->version] = "";
                            row[manager.columns_->status_text] = _("Offline");
                            manager.update_statuses();
                        },
                        [weak = manager.weak()](const Failure& failure) {
                            auto self = weak.lock();
                            if (!self) return;
                            std::make_shared<ErrorDialog>(_("Error Adding Host"), failure.message(),
                                                          (*self)->running() ? (*self)->dialog_.get() : nullptr)
                                ->run()
                                .ignore_failure();
                        });
            },
            [](const Failure&) {});
}

void ConnectionManager::on_edithost_clicked()
{
    const auto row = selected_row();
    if (!row) return;
    const std::string host_id = Glib::ustring((**row)[columns_->host_id]).raw();
    const HostValues current{Glib::ustring((**row)[columns_->host]).raw(), (**row)[columns_->port],
                             Glib::ustring((**row)[columns_->username]).raw(),
                             Glib::ustring((**row)[columns_->password]).raw()};
    const bool was_connected = Glib::ustring((**row)[columns_->status]).raw() == STATUS_CONNECTED;
    run_host_dialog(current).add_callbacks(
        [weak = weak(), generation = dialog_generation_, host_id,
         was_connected](const std::optional<HostValues>& values) {
            auto self = weak.lock();
            if (!values || !self) return;
            auto& manager = **self;
            // An empty password field keeps the stored password: the dialog
            // never shows it, so an untouched field is not a new one.
            const std::string password = values->password.empty() ? manager.stored_password(host_id) : values->password;
            auto after = [weak = manager.weak(), was_connected] {
                auto self = weak.lock();
                if (!self) return;
                (*self)->update_statuses();
                if (!was_connected) return;
                ui::client().disconnect().add_callbacks(
                    [weak](const Value&) {
                        if (auto self = weak.lock()) (*self)->update_statuses();
                    },
                    [](const Failure&) {});
            };
            manager.hostlist_->update_host(host_id, values->host, Value(values->port), values->username, password)
                .add_callbacks(
                    [weak = manager.weak(), generation, host_id, values = *values, after](bool updated) {
                        auto self = weak.lock();
                        if (!self) return;
                        auto& manager = **self;
                        if (updated && manager.running() && manager.dialog_generation_ == generation) {
                            if (const auto found = manager.find_row(host_id)) {
                                auto row = **found;
                                row[manager.columns_->host] = values.host;
                                row[manager.columns_->port] = values.port;
                                row[manager.columns_->username] = values.username;
                                row[manager.columns_->password] = values.password;
                                row[manager.columns_->status] = "";
                                row[manager.columns_->version] = "";
                                row[manager.columns_->status_text] = "";
                                manager.update_buttons();
                            }
                        }
                        after();
                    },
                    [weak = manager.weak(), after](const Failure& failure) {
                        auto self = weak.lock();
                        if (!self) return;
                        std::make_shared<ErrorDialog>(_("Error Updating Host"), failure.message(),
                                                      (*self)->running() ? (*self)->dialog_.get() : nullptr)
                            ->run()
                            .ignore_failure();
                        after();
                    });
        },
        [](const Failure&) {});
}

void ConnectionManager::on_removehost_clicked()
{
    const auto row = selected_row();
    if (!row) return;
    hostlist_->remove_host(Glib::ustring((**row)[columns_->host_id]).raw());
    store_->erase(*row);
    update_statuses();
}

void ConnectionManager::on_chk_toggled()
{
    if (!running()) return;
    config_->set_item("autoconnect", Value(chk_autoconnect_->get_active()));
    config_->set_item("autostart_localhost", Value(chk_autostart_->get_active()));
    config_->set_item("show_connection_manager_on_start", Value(!chk_donotshow_->get_active()));
}

// --- Daemon start and connection -------------------------------------------------

bool ConnectionManager::start_daemon(int port, const std::filesystem::path& config)
{
    if (ui::client().start_daemon(port, config)) {
        logger().debug("Localhost daemon started");
        update_statuses_later(STATUS_AFTER_START_DELAY);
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
