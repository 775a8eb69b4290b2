/*
 * Runs the connection manager dialog, which is built from its builder file on each show and torn
 * down a turn after it closes. The host list store is filled from the host list, and each row's
 * status comes from asynchronous queries. The selected row's status and a name lookup decide which
 * buttons are live. Hosts are added and edited through AddHostDialog, while connecting and
 * starting or stopping a local daemon go through connector_. Late callbacks check the weak handle
 * from weak(), and also dialog_generation_ (bumped on each show and close) or buttons_generation_
 * (bumped on each button refresh), so answers meant for a closed showing or an older selection do
 * nothing.
 */
#include "ostrel/ui/gtk3/connection_manager.hpp"

#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/memory_release.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_host_dialog.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/connection_loss.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.connection_manager");

// The components' first answers, the list of every torrent above all, are
// decoded, cached, copied and sorted into the rows, then freed, and glibc
// keeps the free blocks they leave between live ones resident. Given back
// once, after the start: an idle client's later refreshes are smaller and
// fit in what stays. On the next turn, once the calls that carried the
// answers have returned them; off the loop thread, as the release takes the
// allocator's locks.
void release_heap_after_start()
{
    Loop::current().call_soon([] { Loop::current().run_in_worker(release_free_memory); });
}

constexpr std::string_view CONNECTION_MANAGER_UI_FILE = "connection_manager.ui";

constexpr std::string_view ID_CONNECTION_MANAGER_DIALOG = "connection_manager";
constexpr std::string_view ID_CONNECTION_MANAGER_TREEVIEW = "treeview_hostlist";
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

constexpr std::string_view ON_BUTTON_CONNECT_CLICKED = "on_button_connect_clicked";
constexpr std::string_view ON_BUTTON_CLOSE_CLICKED = "on_button_close_clicked";
constexpr std::string_view ON_BUTTON_ADDHOST_CLICKED = "on_button_addhost_clicked";
constexpr std::string_view ON_BUTTON_EDITHOST_CLICKED = "on_button_edithost_clicked";
constexpr std::string_view ON_BUTTON_REMOVEHOST_CLICKED = "on_button_removehost_clicked";
constexpr std::string_view ON_BUTTON_STARTDAEMON_CLICKED = "on_button_startdaemon_clicked";
constexpr std::string_view ON_BUTTON_REFRESH_CLICKED = "on_button_refresh_clicked";
constexpr std::string_view ON_HOSTLIST_ROW_ACTIVATED = "on_hostlist_row_activated";
constexpr std::string_view ON_CHK_TOGGLED = "on_chk_toggled";

}  // namespace

const BuilderUsage& connection_manager_builder_usage()
{
    // Built once on first call (function-local static). It lists the builder file, every widget id
    // and every handler name that build_dialog reads or connects.
    static const BuilderUsage usage{
        {CONNECTION_MANAGER_UI_FILE},
        {ID_CONNECTION_MANAGER_DIALOG, ID_CONNECTION_MANAGER_TREEVIEW, ID_LISTSTORE, ID_BUTTON_CONNECT,
         ID_BUTTON_EDITHOST, ID_BUTTON_REMOVEHOST, ID_BUTTON_REFRESH, ID_BUTTON_STARTDAEMON, ID_IMAGE_STARTDAEMON,
         ID_LABEL_STARTDAEMON, ID_CHK_AUTOCONNECT, ID_CHK_AUTOSTART, ID_CHK_DONOTSHOW},
        {ON_BUTTON_CONNECT_CLICKED, ON_BUTTON_CLOSE_CLICKED, ON_BUTTON_ADDHOST_CLICKED, ON_BUTTON_EDITHOST_CLICKED,
         ON_BUTTON_REMOVEHOST_CLICKED, ON_BUTTON_STARTDAEMON_CLICKED, ON_BUTTON_REFRESH_CLICKED,
         ON_HOSTLIST_ROW_ACTIVATED, ON_CHK_TOGGLED},
    };
    return usage;
}

// Passes two of the three parameters, so the resolver takes its default argument.
ConnectionManager::ConnectionManager(const Parts& parts) : ConnectionManager(parts, std::make_unique<ui::HostList>()) {}

// connector_ is handed *hostlist_, so hostlist_ has to be initialised before it, and member
// declaration order decides that. The parent callback puts the connector's windows over the
// manager dialog while it runs, and over the main window otherwise. A finished connection closes
// the dialog as OK.
ConnectionManager::ConnectionManager(const Parts& parts, std::unique_ptr<ui::HostList> hostlist,
                                     ui::HostResolver resolver)
    : Component("ConnectionManager"),
      parts_(parts),
      hostlist_(std::move(hostlist)),
      resolver_(std::move(resolver)),
      config_(gtkui_config()),
      connector_(*hostlist_, {.parent = [this] { return running() ? dialog_.get() : parent_window(); },
                              .connected = [this] { close_dialog(RESPONSE_OK); },
                              .started = release_heap_after_start}),
      self_(this)
{
}

ConnectionManager::~ConnectionManager()
{
    // Finishing with nullopt answers any open host dialog as cancelled, so its pending result
    // settles before the manager goes.
    if (host_dialog_) host_dialog_->finish(std::nullopt);
    if (dialog_) dialog_->hide();
}

Pending<void> ConnectionManager::stop()
{
    // Closing goes through the dialog's response and on_response, and nothing here waits for it.
    if (running()) close_dialog(RESPONSE_CLOSE);
    return make_ready();
}

Gtk::Window* ConnectionManager::parent_window() const
{
    // A manager of its own (as in tests) has no window to stand over.
    auto* main_window = parts_.main_window;
    return main_window ? &main_window->window() : nullptr;
}

// --- The dialog ----------------------------------------------------------------

void ConnectionManager::show()
{
    // A second show only raises the window that is already open.
    if (running()) {
        dialog_->present();
        return;
    }
    // Built anew on each show, because on_response frees every widget after a close.
    build_dialog();
    hosts_->fill(hostlist_->get_hosts_info());
    // Callbacks captured during an earlier showing compare this number and drop their answers.
    ++dialog_generation_;
    // Must be set before update_buttons and update_statuses, which return at once when not
    // running.
    running_ = true;
    update_buttons();
    dialog_->show();
    update_statuses();
    treeview_->get_selection()->unselect_all();
    // Selecting path "0" (the first row) fires the selection's changed signal, which refreshes the
    // buttons for that row.
    if (!hosts_->empty()) treeview_->get_selection()->select(Gtk::TreeModel::Path("0"));
}

void ConnectionManager::build_dialog()
{
    builder_ = Gtk::Builder::create_from_file(glade_file(CONNECTION_MANAGER_UI_FILE));
    // The dialog is a top-level window of the builder, so dialog_ owns it and deletes it on reset.
    dialog_.reset(builder_widget<Gtk::Dialog>(builder_, ID_CONNECTION_MANAGER_DIALOG));
    if (auto* parent = parent_window()) dialog_->set_transient_for(*parent);
    // cast_dynamic yields null both when the id is absent and when the object is not a ListStore,
    // and either case throws.
    auto store = Glib::RefPtr<Gtk::ListStore>::cast_dynamic(builder_->get_object(std::string(ID_LISTSTORE)));
    if (!store) throw std::runtime_error("the connection manager's builder file has no host list store");
    hosts_ = std::make_unique<HostListStore>(store);
    treeview_ = builder_widget<Gtk::TreeView>(builder_, ID_CONNECTION_MANAGER_TREEVIEW);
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

    hosts_->add_view_columns(*treeview_);

    chk_autoconnect_->set_active(config_->get_item("autoconnect").as_bool());
    chk_autostart_->set_active(config_->get_item("autostart_localhost").as_bool());
    // The checkbox is the inverse of the stored setting: ticked "do not show" stores false.
    chk_donotshow_->set_active(!config_->get_item("show_connection_manager_on_start").as_bool());

    treeview_->get_selection()->signal_changed().connect([this] { update_buttons(); });
    // Wraps a member function in a handler that checks the weak handle first, so a signal that
    // comes after the manager is destroyed calls nothing. Activating a row connects just like the
    // Connect button, and Refresh re-queries the statuses.
    const auto bind = [this](void (ConnectionManager::*method)()) {
        return [weak = weak(), method](SignalArgs&) {
            if (auto* self = weak.get()) (self->*method)();
        };
    };
    connect_builder_signals(
        builder_, {
                      {std::string(ON_BUTTON_CONNECT_CLICKED), bind(&ConnectionManager::on_connect_clicked)},
                      {std::string(ON_HOSTLIST_ROW_ACTIVATED), bind(&ConnectionManager::on_connect_clicked)},
                      {std::string(ON_BUTTON_CLOSE_CLICKED),
                       [weak = weak()](SignalArgs&) {
                           if (auto* self = weak.get()) self->close_dialog(RESPONSE_CLOSE);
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
        // Returning true stops GTK's default handling, so the window is hidden by on_response
        // rather than destroyed.
        return true;
    });
}

void ConnectionManager::close_dialog(int response)
{
    // Emits the response signal, which lands in on_response. When not running it does nothing, so
    // repeated closes are harmless.
    if (running()) dialog_->response(response);
}

void ConnectionManager::on_response(int)
{
    // Guards against a second response for the same showing.
    if (!running()) return;
    running_ = false;
    // Invalidates status, add and edit callbacks that are still in flight for this showing.
    ++dialog_generation_;
    if (host_dialog_) host_dialog_->finish(std::nullopt);
    dialog_->hide();
    // Destroyed on the next turn: this runs inside the dialog's own signal.
    Loop::current().call_soon([weak = weak()] {
        auto* self = weak.get();
        // If show ran before this turn, running_ is true again and these members already belong to
        // the new dialog, so they are left alone.
        if (!self || self->running_) return;
        auto& manager = *self;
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
        manager.dialog_.reset();
        manager.hosts_.reset();
        manager.builder_.reset();
    });
}

Gtk::Dialog* ConnectionManager::addhost_dialog()
{
    // Gives the open host dialog, or null when there is none or it has closed. The builder
    // accessor below follows the same rule.
    return host_dialog_ && !host_dialog_->closed() ? host_dialog_->dialog() : nullptr;
}

Glib::RefPtr<Gtk::Builder> ConnectionManager::addhost_builder() const
{
    return host_dialog_ && !host_dialog_->closed() ? host_dialog_->builder() : Glib::RefPtr<Gtk::Builder>();
}

std::optional<Gtk::TreeIter> ConnectionManager::selected_row() const
{
    // treeview_ is null once the dialog is closed, so the running check comes first. An empty
    // selection also gives nullopt.
    if (!running()) return std::nullopt;
    auto row = treeview_->get_selection()->get_selected();
    if (!row) return std::nullopt;
    return row;
}

std::optional<std::string> ConnectionManager::selected_host_id() const
{
    const auto row = selected_row();
    if (!row) return std::nullopt;
    return hosts_->row(*row).host_id;
}

void ConnectionManager::select_host(const std::string& host_id)
{
    // hosts_ is null between a close and the next show. An unknown id selects nothing.
    if (!hosts_) return;
    if (const auto row = hosts_->find(host_id)) treeview_->get_selection()->select(*row);
}

std::optional<std::string> ConnectionManager::row_status(const std::string& host_id) const
{
    const auto row = hosts_ ? hosts_->find(host_id) : std::nullopt;
    if (!row) return std::nullopt;
    return hosts_->row(*row).status;
}

void ConnectionManager::update_statuses()
{
    if (!running()) return;
    // Sends one status query per row. Each answer checks the showing it was sent for, and the
    // buttons are redrawn only when set_status returns true. A failed query is ignored and leaves
    // the row's previous status.
    for (const std::string& host_id : hosts_->host_ids()) {
        hostlist_->get_host_status(host_id).add_callbacks(
            [weak = weak(), generation = dialog_generation_](const ui::HostStatus& status) {
                auto* self = weak.get();
                if (!self || !self->running() || self->dialog_generation_ != generation) return;
                auto& manager = *self;
                if (manager.hosts_->set_status(status)) manager.update_buttons();
            },
            [](const Failure&) {});
    }
}

void ConnectionManager::update_statuses_later(Duration delay)
{
    // Only the weak handle is checked here, and update_statuses itself returns when the dialog is
    // closed by then.
    Loop::current().call_later(delay, [weak = weak()] {
        if (auto* self = weak.get()) self->update_statuses();
    });
}

void ConnectionManager::set_start_button(bool stop)
{
    // stop=true shows the stop icon at menu size with a Stop label, and false shows the run icon
    // at button size with a Start label.
    startdaemon_image_->set_from_icon_name(stop ? "process-stop-symbolic" : "system-run-symbolic",
                                           stop ? Gtk::ICON_SIZE_MENU : Gtk::ICON_SIZE_BUTTON);
    startdaemon_label_->set_text_with_mnemonic(stop ? _("_Stop Daemon") : _("_Start Daemon"));
}

void ConnectionManager::update_buttons()
{
    if (!running()) return;
    // A name lookup still pending for the previous selection sees a different number and leaves
    // these buttons alone.
    ++buttons_generation_;
    // Every button is first reset to disabled with its default label, and then enabled by case.
    // Connected: Connect becomes Disconnect, Remove is off, and Start reads Stop and is enabled.
    // Online: Connect is on, and Start reads Stop but stays disabled. Offline localhost: only
    // Start (Start Daemon), Edit and Remove. Offline remote host: only Edit and Remove.
    refresh_button_->set_sensitive(!hosts_->empty());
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

    const HostRow selected = hosts_->row(*row);
    const std::string& status = selected.status;
    const std::string& host = selected.values.host;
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
        // A resolver that throws at once is turned into a failed result, so a synchronous throw
        // and a later failure take the same path.
        lookup = resolver_(host);
    } catch (...) {
        lookup = Pending<std::vector<std::string>>::failed(Failure::current());
    }
    lookup.add_callbacks([](const std::vector<std::string>&) {},
                         [weak = weak(), host, generation = buttons_generation_](const Failure& failure) {
                             auto* self = weak.get();
                             if (!self || !self->running() || self->buttons_generation_ != generation) return;
                             auto& manager = *self;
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
    const HostRow selected = hosts_->row(*row);
    // Disconnecting goes through end_connection, so the end is not later reported as a lost
    // connection.
    if (selected.status == STATUS_CONNECTED) {
        end_connection().add_callbacks(
            [weak = weak()](const Value&) {
                if (auto* self = weak.get()) self->update_statuses();
            },
            [](const Failure&) {});
        return;
    }
    int retries = 0;
    // Autostart applies only to an offline localhost row. If the daemon does not start, no
    // connection is tried. Otherwise AUTOSTART_RETRIES lets the connector keep trying while the
    // daemon comes up.
    if (chk_autostart_->get_active() && ui::is_localhost(selected.values.host) && selected.status == STATUS_OFFLINE) {
        if (!start_daemon(selected.values.port, get_config_dir())) return;
        retries = AUTOSTART_RETRIES;
    }
    // A failed connection is only logged here.
    log_failure(connect(selected.host_id, retries), logger(), "Connecting to the daemon");
}

void ConnectionManager::on_startdaemon_clicked()
{
    const auto row = selected_row();
    if (!row) return;
    const HostRow selected = hosts_->row(*row);
    const HostValues& host = selected.values;
    // Remote hosts are ignored, since update_buttons never enables this button for them.
    if (!ui::is_localhost(host.host)) return;
    if (selected.status == STATUS_ONLINE || selected.status == STATUS_CONNECTED) {
        // A daemon that is online or connected is stopped instead. Statuses are re-queried after
        // STATUS_AFTER_STOP_DELAY so the change has time to show.
        connector_.stop_daemon(host.host, host.port, host.username, host.password, [weak = weak()] {
            if (auto* self = weak.get()) self->update_statuses_later(STATUS_AFTER_STOP_DELAY);
        });
        return;
    }
    start_daemon(host.port, get_config_dir());
}

// --- Host entries -----------------------------------------------------------------

Pending<std::optional<HostValues>> ConnectionManager::run_host_dialog(const std::optional<HostValues>& values)
{
    // Only one host dialog exists at a time. An older one is answered as cancelled, so its caller
    // gets nullopt.
    if (host_dialog_) host_dialog_->finish(std::nullopt);
    auto host_dialog = std::make_shared<AddHostDialog>(dialog_.get(), values);
    host_dialog_ = host_dialog;
    auto result = host_dialog->show();
    result.add_callbacks(
        [weak = weak(), host_dialog](const std::optional<HostValues>&) {
            // The window goes on a later turn: the answer comes from inside
            // its own response signal.
            Loop::current().call_soon([weak, host_dialog] {
                auto* self = weak.get();
                // host_dialog_ is cleared only if it still holds this dialog, since a newer one
                // may have replaced it in the meantime.
                if (self && self->host_dialog_ == host_dialog) self->host_dialog_.reset();
            });
        },
        [](const Failure&) {});
    return result;
}

void ConnectionManager::show_error(const std::string& header, const std::string& text)
{
    // The error window stands over the manager dialog only while that dialog is open, and has no
    // parent otherwise.
    log_failure(std::make_shared<ErrorDialog>(header, text, running() ? dialog_.get() : nullptr)->run(), logger(),
                "The error dialog");
}

std::string ConnectionManager::stored_password(const std::string& host_id) const
{
    // Reads the raw "hosts" config: each entry is a list whose field 0 is the host id and field 4
    // the password. For example, an entry whose fields 0 and 4 are "abc" and "pw" gives "pw" for
    // "abc", while an entry of four fields is skipped. No match, or a malformed config, gives "".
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
    // A cancelled dialog (nullopt) adds nothing.
    run_host_dialog(std::nullopt)
        .add_callbacks(
            [weak = weak(), generation = dialog_generation_](const std::optional<HostValues>& values) {
                auto* self = weak.get();
                if (!values || !self) return;
                auto& manager = *self;
                // The host is stored even if the manager dialog has closed meanwhile. The row is
                // appended only in the same showing, but an error is reported in either case.
                manager.hostlist_->add_host(values->host, Value(values->port), values->username, values->password)
                    .add_callbacks(
                        [weak = manager.weak(), generation, values = *values](const std::string& host_id) {
                            auto* self = weak.get();
                            if (!self || !self->running() || self->dialog_generation_ != generation) return;
                            auto& manager = *self;
                            manager.hosts_->append(host_id, values);
                            manager.update_statuses();
                        },
                        [weak = manager.weak()](const Failure& failure) {
                            if (auto* self = weak.get()) self->show_error(_("Error Adding Host"), failure.message());
                        });
            },
            [](const Failure&) {});
}

void ConnectionManager::on_edithost_clicked()
{
    const auto row = selected_row();
    if (!row) return;
    const HostRow selected = hosts_->row(*row);
    const std::string& host_id = selected.host_id;
    // Taken at click time, because the status may change while the dialog is open.
    const bool was_connected = selected.status == STATUS_CONNECTED;
    run_host_dialog(selected.values)
        .add_callbacks(
            [weak = weak(), generation = dialog_generation_, host_id,
             was_connected](const std::optional<HostValues>& values) {
                auto* self = weak.get();
                if (!values || !self) return;
                auto& manager = *self;
                // An empty password field keeps the stored password: the dialog
                // never shows it, so an untouched field is not a new one.
                const std::string password =
                    values->password.empty() ? manager.stored_password(host_id) : values->password;
                // Runs after both a successful and a failed update. It refreshes the statuses and,
                // if the host was connected, ends that connection through end_connection so the
                // end does not count as a loss.
                auto after = [weak = manager.weak(), was_connected] {
                    auto* self = weak.get();
                    if (!self) return;
                    self->update_statuses();
                    if (!was_connected) return;
                    end_connection().add_callbacks(
                        [weak](const Value&) {
                            if (auto* self = weak.get()) self->update_statuses();
                        },
                        [](const Failure&) {});
                };
                manager.hostlist_->update_host(host_id, values->host, Value(values->port), values->username, password)
                    .add_callbacks(
                        [weak = manager.weak(), generation, host_id, values = *values, after](bool updated) {
                            auto* self = weak.get();
                            if (!self) return;
                            auto& manager = *self;
                            // The row is rewritten only when the host list reports a change, the
                            // same showing is open and the row still exists.
                            if (updated && manager.running() && manager.dialog_generation_ == generation) {
                                if (const auto found = manager.hosts_->find(host_id)) {
                                    manager.hosts_->update(*found, values);
                                    manager.update_buttons();
                                }
                            }
                            after();
                        },
                        [weak = manager.weak(), after](const Failure& failure) {
                            auto* self = weak.get();
                            if (!self) return;
                            self->show_error(_("Error Updating Host"), failure.message());
                            after();
                        });
            },
            [](const Failure&) {});
}

void ConnectionManager::on_removehost_clicked()
{
    const auto row = selected_row();
    if (!row) return;
    // Removed from the host list and from the store at once, without confirmation. update_buttons
    // disables this button for a Connected row.
    hostlist_->remove_host(hosts_->row(*row).host_id);
    hosts_->erase(*row);
    update_statuses();
}

void ConnectionManager::on_chk_toggled()
{
    if (!running()) return;
    // One handler serves all three checkboxes, so every toggle writes all three settings. "do not
    // show" is stored inverted.
    config_->set_item("autoconnect", Value(chk_autoconnect_->get_active()));
    config_->set_item("autostart_localhost", Value(chk_autostart_->get_active()));
    config_->set_item("show_connection_manager_on_start", Value(!chk_donotshow_->get_active()));
}

// --- Daemon start and connection -------------------------------------------------

bool ConnectionManager::start_daemon(int port, const std::filesystem::path& config)
{
    // Returns false when the connector does not start the daemon. Otherwise the statuses are
    // re-queried after STATUS_AFTER_START_DELAY, once the daemon has had time to come up.
    if (!connector_.start_daemon(port, config)) return false;
    update_statuses_later(STATUS_AFTER_START_DELAY);
    return true;
}

Pending<Value> ConnectionManager::connect(const std::string& host_id, int try_counter,
                                          std::optional<std::string> username, std::optional<std::string> password)
{
    // try_counter is the number of connection attempts the connector may retry, and a username or
    // password left as nullopt is passed on that way.
    return connector_.connect(host_id, try_counter, std::move(username), std::move(password));
}

}  // namespace ostrel::gtkui
