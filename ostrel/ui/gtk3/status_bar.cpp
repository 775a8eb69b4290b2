/*
 * Builds and refreshes the main window's status bar. Items are StatusBarItem widgets (an optional
 * image and a label in an event box), packed into hbox_ in place of the toolkit's message area.
 * While disconnected only the "Not Connected" item shows; start builds the connected items and
 * stop removes them again. update sends three daemon requests, and their answers fill cached
 * numbers that the update_* methods turn into labels. Three Limit records hold the connection and
 * speed limits reported by core config. Clicking a limit item opens a preset menu whose choice is
 * written back to core config. Callbacks that can outlive the bar check a watch on self_.
 */
#include "ostrel/ui/gtk3/status_bar.hpp"

#include <fmt/format.h>
#include <gtkmm/frame.h>
#include <gtkmm/radiomenuitem.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/queued_torrents.hpp"
#include "ostrel/ui/services/core_config.hpp"

namespace ostrel::gtkui {

namespace {

using Item = StatusBarItem::Options;

OSTREL_LOGGER("ostrel.ui.gtk3.status_bar");

constexpr std::string_view STATUS_BAR_MAIN_FILE = "main_window.ui";
constexpr std::string_view STATUSBAR_ID = "statusbar";
// Shown as the unit in rate labels and limit menus, passed through translation there.
constexpr const char* RATE_UNIT = "K/s";
// How long a warning stays.
constexpr Duration WARNING_TIME = Duration(3);

// Asked on every status request; "dht.dht_nodes" and "net.has_incoming_connections" are appended
// only when needed.
const std::vector<std::string> SESSION_KEYS = {
    "peer.num_peers_connected", "upload_rate",    "download_rate",  "payload_upload_rate",
    "payload_download_rate",    "net.sent_bytes", "net.recv_bytes", "net.sent_payload_bytes",
    "net.recv_payload_bytes",
};

// Labels are Pango markup, so translated text and answers are escaped before being put between
// tags.
std::string escape(const std::string& text)
{
    return Glib::Markup::escape_text(text);
}

// Non-numbers give the fallback. Callers pass -1 where a missing value must stay distinct from 0.
double number_or_fallback(const Value& value, double fallback = 0)
{
    return value.is_number() ? value.as_float() : fallback;
}

double number_at(const Map& map, std::string_view key)
{
    // A missing key counts as 0.
    const Value* v = map.find_string(key);
    return v ? number_or_fallback(*v) : 0;
}

// Both separators are accepted, so POSIX and Windows paths split alike.
bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// The free space the bar shows: the download folder's; while that folder
// does not exist yet (a fresh account's default), which the daemon answers
// with -1, the space of its nearest existing parent, which will hold it.
Pending<Value> download_free_space(std::string download_location)
{
    // The first call has no arguments.
    Pending<Value> asked = daemon_call("core.get_free_space");
    const Value space = co_await asked;
    if (number_or_fallback(space, -1) >= 0) co_return space;
    // Parents are tried nearest first, and the first non-negative answer wins. If all fail, the
    // first answer is returned, which on_free_space shows as an error.
    for (const std::string& parent : parent_folders(download_location)) {
        List args;
        args.emplace_back(parent);
        Pending<Value> asked_parent = daemon_call("core.get_free_space", std::move(args));
        const Value parent_space = co_await asked_parent;
        if (number_or_fallback(parent_space, -1) >= 0) co_return parent_space;
    }
    co_return space;
}

}  // namespace

std::vector<std::string> parent_folders(std::string_view folder)
{
    std::vector<std::string> parents;
    std::string_view current = folder;
    // Worked example: "/home/a/dl/" is trimmed to "/home/a/dl", which gives "/home/a", then
    // "/home", then "/"; at "/" the cut equals the size, so the loop stops. "C:\x" gives only
    // "C:\". A relative "a/b" gives "a", and "abc" gives nothing.
    for (;;) {
        // A separator at the end names the same folder.
        while (current.size() > 1 && is_separator(current.back()) && current[current.size() - 2] != ':')
            current.remove_suffix(1);
        std::size_t cut = current.size();
        while (cut > 0 && !is_separator(current[cut - 1])) --cut;
        if (cut == 0 || cut == current.size()) break;  // relative, or the root itself
        // The parent without the separator at index cut - 1.
        std::string_view parent = current.substr(0, cut - 1);
        // The root keeps its separator: "/" and "C:\", not "" and "C:".
        if (parent.empty() || parent.back() == ':') parent = current.substr(0, cut);
        parents.emplace_back(parent);
        // Each parent becomes the next path to cut, so the list runs from the nearest folder out
        // to the root.
        current = parent;
    }
    return parents;
}

const BuilderUsage& statusbar_builder_usage()
{
    // Uses main_window.ui and the statusbar id only.
    static const BuilderUsage usage{{STATUS_BAR_MAIN_FILE}, {STATUSBAR_ID}, {}};
    return usage;
}

// ----- items ----------------------------------------------------------------

StatusBarItem::StatusBarItem(const Options& options)
{
    // The first non-empty source wins: file, then stock id, then icon name.
    if (!options.image.empty())
        set_image_from_file(options.image);
    else if (!options.stock.empty())
        set_image_from_stock(options.stock);
    else if (!options.icon.empty())
        set_image_from_icon(options.icon);
    // The label is packed before any image made later, but ensure_image moves the image to the
    // front.
    hbox_.pack_start(label_, false, false);
    eventbox_.add(hbox_);
    if (options.markup)
        set_markup(options.text);
    else
        set_text(options.text);
    if (options.callback) {
        // Returning false lets the button press go on to other handlers.
        click_ = eventbox_.signal_button_press_event().connect([callback = options.callback](GdkEventButton* event) {
            callback(event);
            return false;
        });
    }
    if (!options.tooltip.empty()) set_tooltip(options.tooltip);
    eventbox_.show();
    hbox_.show();
    // image_ exists only if one of the image options created it.
    if (image_) image_->show();
}

StatusBarItem::StatusBarItem() : StatusBarItem(Options()) {}

StatusBarItem::~StatusBarItem()
{
    click_.disconnect();
}

Gtk::Image& StatusBarItem::ensure_image()
{
    if (!image_) {
        image_ = std::make_unique<Gtk::Image>();
        hbox_.pack_start(*image_, false, false);
        // Position 0 puts the image left of the label even when it is created after the label.
        hbox_.reorder_child(*image_, 0);
        image_->show();
    }
    return *image_;
}

void StatusBarItem::set_text(const std::string& text)
{
    // Empty text hides the label and keeps its old text, rather than setting an empty string.
    if (text.empty()) {
        label_.hide();
        return;
    }
    // Skipping equal text avoids a new layout.
    if (label_.get_text() != text) label_.set_text(text);
    label_.show();
}

void StatusBarItem::set_markup(const std::string& markup)
{
    if (markup.empty()) {
        label_.hide();
        return;
    }
    // Setting markup lays the label, and the window around it, out again:
    // the same markup every 3 s was most of an idle window's drawing.
    const bool shown = label_.get_text() == markup || (label_.get_use_markup() && label_.get_label() == markup);
    if (!shown) label_.set_markup(markup);
    label_.show();
}

void StatusBarItem::set_tooltip(const std::string& tooltip)
{
    // Setting an equal tooltip again is skipped.
    if (eventbox_.get_tooltip_text() != tooltip) eventbox_.set_tooltip_text(tooltip);
}

void StatusBarItem::set_image_from_file(const std::string& filename)
{
    ensure_image().set(get_pixbuf(filename));
}

void StatusBarItem::set_image_from_stock(const std::string& stock_id)
{
    // Stock ids are deprecated in GTK 3 but still resolved; plugins may name
    // them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    gtk_image_set_from_stock(ensure_image().gobj(), stock_id.c_str(), GTK_ICON_SIZE_MENU);
#pragma GCC diagnostic pop
}

void StatusBarItem::set_image_from_icon(const std::string& icon_name)
{
    // Setting an icon lays the window out again even when it is the one
    // shown; the connections item names its icon at every 3 s update.
    GtkImage* const image = ensure_image().gobj();
    // Skips only when both the icon name and the menu size already match; any other storage type
    // is replaced.
    if (gtk_image_get_storage_type(image) == GTK_IMAGE_ICON_NAME) {
        const gchar* shown = nullptr;
        GtkIconSize size = GTK_ICON_SIZE_INVALID;
        gtk_image_get_icon_name(image, &shown, &size);
        if (shown && shown == icon_name && size == GTK_ICON_SIZE_MENU) return;
    }
    ensure_image().set_from_icon_name(icon_name, Gtk::ICON_SIZE_MENU);
}

std::string StatusBarItem::get_text() const
{
    return label_.get_text();
}

std::string StatusBarItem::get_markup() const
{
    // The raw label, including markup tags when markup is set.
    return label_.get_label();
}

std::string StatusBarItem::get_tooltip() const
{
    return eventbox_.get_tooltip_text();
}

// ----- the bar --------------------------------------------------------------

// A limit the user sets from the bar: the daemon key, the presets of
// gtk3ui.conf and the number dialog of "Other...".
struct StatusBar::Limit {
    // Key in core config that is read and written for this limit.
    std::string daemon_key;
    // Key in the GTK UI config holding the preset list for the menu.
    std::string list_key;
    std::string unit;
    std::string title;
    std::string text;
    std::string icon;
    // Whether the daemon value is a float (speeds) or an integer (connections).
    bool real;
    // -1 means no limit; this is also the start value until core config reports one.
    Value value;

    // Integer limits are rounded to the nearest value with halves away from zero: 2.5 becomes 3,
    // and -1.0 becomes -1.
    Value typed(double v) const { return real ? Value(v) : Value(static_cast<std::int64_t>(std::llround(v))); }
};

// The Limits live on the heap and are never replaced, so their addresses, captured by menu and
// dialog callbacks, stay fixed. self_ is the liveness that weak callbacks check.
StatusBar::StatusBar(const Parts& parts, ui::CoreConfig& core_config)
    : Component("StatusBar", Duration(3)),
      config_(gtkui_config()),
      connections_(std::make_unique<Limit>(Limit{"max_connections_global", "connection_limit_list", "",
                                                 _("Incoming Connections"), _("Set the maximum incoming connections"),
                                                 "network-transmit-receive-symbolic", false, Value(-1)})),
      download_(std::make_unique<Limit>(Limit{"max_download_speed", "tray_download_speed_list", RATE_UNIT,
                                              _("Download Speed Limit"), _("Set the maximum download speed"),
                                              "downloading.svg", true, Value(-1.0)})),
      upload_(std::make_unique<Limit>(Limit{"max_upload_speed", "tray_upload_speed_list", RATE_UNIT,
                                            _("Upload Speed Limit"), _("Set the maximum upload speed"), "seeding.svg",
                                            true, Value(-1.0)})),
      parts_(parts),
      core_config_(core_config),
      self_(this)
{
    auto& main_window = required_part(parts.main_window, "MainWindow");
    statusbar_ = builder_widget<Gtk::Widget>(main_window.get_builder(), STATUSBAR_ID);
    hbox_.set_margin_top(2);
    hbox_.set_margin_bottom(3);
    // The bar's first child (the frame of the toolkit's message area) shows
    // this box instead of the message area.
    auto* holder = dynamic_cast<Gtk::Container*>(statusbar_);
    auto children = holder ? holder->get_children() : std::vector<Gtk::Widget*>{};
    auto* frame = children.empty() ? nullptr : dynamic_cast<Gtk::Bin*>(children.front());
    if (frame == nullptr) throw std::runtime_error("the status bar has no frame to hold its items");
    // The frame's existing child is removed first, since a Bin holds one child only.
    if (frame->get_child() != nullptr) frame->remove();
    frame->add(hbox_);
    hbox_.show();

    // Packed at the start; stop packs it again after a disconnection.
    not_connected_item_ = add_item(Item()
                                       .set_icon("network-offline-symbolic")
                                       .set_text(_("Not Connected"))
                                       .set_callback([this](const GdkEventButton*) { show_connection_manager(); }),
                                   true);

    // The bar shows when the setting is absent, and visible writes the value back.
    visible(config_->get("show_statusbar", true).as_bool());

    auto weak = self_.watch();
    // Changes are routed through the watch, so a callback arriving after the bar is gone does
    // nothing.
    config_callback_ = core_config_.add_change_callback([weak](const std::string& key, const Value& value) {
        if (auto* self = weak.get()) self->on_config_value_changed(key, value);
    });

    // Torrents queued before the bar existed show up at once.
    // A bar without the queue (as in tests) has no count to show.
    if (auto* queued = parts.queued_torrents) {
        queued_changed_ = queued->signal_queue_changed().connect([this] { update_queued_item(); });
        update_queued_item();
    }
}

StatusBar::~StatusBar()
{
    // Revoked first so daemon answers, timers and dialogs still in flight find no bar.
    self_.revoke();
    queued_changed_.disconnect();
    core_config_.remove_change_callback(config_callback_);
    // Pending timeouts are cancelled before the items they would remove go away.
    for (auto& timer : timers_) timer.cancel();
    clear_statusbar();
}

Pending<void> StatusBar::start()
{
    // The offline item stays in not_connected_item_ so stop can pack it again.
    remove_item(not_connected_item_);
    // Built afresh on every connection: the port item in particular comes
    // back until the new daemon reports incoming connections.
    connections_item_ =
        add_item(Item()
                     .set_icon("network-idle-symbolic")
                     .set_callback([this](const GdkEventButton* e) { show_limit_menu(*connections_, e); })
                     .set_tooltip(_("Connections (Limit)")),
                 true);
    download_item_ = add_item(Item()
                                  .set_image("downloading16.png")
                                  .set_callback([this](const GdkEventButton* e) { show_limit_menu(*download_, e); })
                                  .set_tooltip(_("Download Speed (Limit)")),
                              true);
    upload_item_ = add_item(Item()
                                .set_image("seeding16.png")
                                .set_callback([this](const GdkEventButton* e) { show_limit_menu(*upload_, e); })
                                .set_tooltip(_("Upload Speed (Limit)")),
                            true);
    traffic_item_ = add_item(Item()
                                 .set_image("traffic16.png")
                                 .set_callback([this](const GdkEventButton*) { show_preferences("network"); })
                                 .set_tooltip(_("Protocol Traffic (Down:Up)")),
                             true);
    diskspace_item_ = add_item(Item()
                                   .set_icon("drive-harddisk-symbolic")
                                   .set_callback([this](const GdkEventButton*) { show_preferences("downloads"); })
                                   .set_tooltip(_("Free Disk Space")),
                               true);
    external_ip_item_ =
        add_item(Item()
                     .set_text(fmt::format("<b>{}</b> <small>{}</small>", escape(_("IP")), escape(_("n/a"))))
                     .set_markup(true)
                     .set_tooltip(_("External IP Address")),
                 true);
    health_item_ = add_item(Item()
                                .set_icon("network-error-symbolic")
                                .set_text(fmt::format("<b><small>{}</small></b>", escape(_("Port Issue"))))
                                .set_markup(true)
                                .set_callback([this](const GdkEventButton*) { show_preferences("network"); })
                                .set_tooltip(_("No incoming connections, check port forwarding")));
    // connected_items_ lets add_dht_item work. health_ false makes the next request ask for
    // net.has_incoming_connections.
    connected_items_ = true;
    health_ = false;
    // dht_status_ may already be known from an earlier connection's config.
    if (dht_status_) add_dht_item();
    // Labels show the cached numbers until the first status answer arrives.
    update_connections_label();
    update_download_label();
    update_upload_label();
    update_traffic_label();

    auto weak = self_.watch();
    // Current values arrive through the same handler as later changes, so the limits and DHT state
    // are filled the same way.
    fetch_config_values(core_config_, logger(),
                        {"max_connections_global", "max_download_speed", "max_upload_speed", "dht"},
                        [weak](const std::string& key, const Value& value) {
                            if (auto* self = weak.get()) self->on_config_value_changed(key, value);
                        });
    return make_ready();
}

Pending<void> StatusBar::stop()
{
    remove_connected_items();
    // start removed it from packed_, so packing it again does not duplicate it.
    if (not_connected_item_) pack(not_connected_item_, true);
    return make_ready();
}

Pending<void> StatusBar::update()
{
    return send_status_request();
}

void StatusBar::visible(bool visible)
{
    statusbar_->set_visible(visible);
    config_->set_item("show_statusbar", visible);
}

void StatusBar::pack(const ItemPtr& item, bool pack_start)
{
    if (pack_start)
        hbox_.pack_start(item->get_eventbox(), false, false);
    else
        hbox_.pack_end(item->get_eventbox(), false, false);
    // packed_ holds the bar's reference to each item; items() returns them in the hbox's child
    // order.
    packed_.push_back(item);
}

StatusBar::ItemPtr StatusBar::add_item(const StatusBarItem::Options& options, bool pack_start)
{
    // The returned shared_ptr is shared with packed_; once it is removed and the caller drops it,
    // the item is destroyed.
    auto item = std::make_shared<StatusBarItem>(options);
    pack(item, pack_start);
    return item;
}

void StatusBar::remove_item(const ItemPtr& item)
{
    // Null or already-removed items are ignored, so removing twice is harmless.
    if (!item) return;
    const auto it = std::find(packed_.begin(), packed_.end(), item);
    if (it == packed_.end()) return;
    hbox_.remove(item->get_eventbox());
    packed_.erase(it);
}

StatusBar::ItemPtr StatusBar::add_timeout_item(const StatusBarItem::Options& options, int seconds)
{
    auto item = add_item(options);
    auto weak = self_.watch();
    std::weak_ptr<StatusBarItem> weak_item = item;
    // Finished timers are pruned so timers_ does not grow with every item.
    std::erase_if(timers_, [](const DelayedCall& t) { return !t.active(); });
    // Holds only weak references: if the bar is gone or the item was already dropped, nothing is
    // removed.
    timers_.push_back(Loop::current().call_later(Duration(seconds), [weak, weak_item] {
        auto* self = weak.get();
        auto shown = weak_item.lock();
        if (self && shown) self->remove_item(shown);
    }));
    return item;
}

void StatusBar::display_warning(const std::string& text, ClickCallback callback)
{
    // The same text is shown only once while its earlier item is still up.
    if (std::find(current_warnings_.begin(), current_warnings_.end(), text) != current_warnings_.end()) return;
    auto item = add_item(Item().set_icon("dialog-warning-symbolic").set_text(text).set_callback(std::move(callback)));
    current_warnings_.push_back(text);
    auto weak = self_.watch();
    std::weak_ptr<StatusBarItem> weak_item = item;
    std::erase_if(timers_, [](const DelayedCall& t) { return !t.active(); });
    // After WARNING_TIME (3 s) the item goes and its text is forgotten, so the same warning can
    // show again.
    timers_.push_back(Loop::current().call_later(WARNING_TIME, [weak, weak_item, text] {
        auto* self = weak.get();
        if (!self) return;
        if (auto shown = weak_item.lock()) self->remove_item(shown);
        std::erase(self->current_warnings_, text);
    }));
}

void StatusBar::clear_statusbar()
{
    // packed_ is emptied first, and the loop then takes each item out of the hbox.
    for (const auto& item : std::exchange(packed_, {})) hbox_.remove(item->get_eventbox());
}

std::vector<StatusBar::ItemPtr> StatusBar::items() const
{
    std::vector<ItemPtr> out;
    // Walks the hbox children, so pack_start and pack_end items come in on-screen child order.
    for (auto* child : hbox_.get_children())
        for (const auto& item : packed_)
            if (&item->get_eventbox() == child) out.push_back(item);
    return out;
}

void StatusBar::remove_connected_items()
{
    connected_items_ = false;
    // Each pointer is reset, so update_* and on_free_space / on_external_ip return early while
    // disconnected.
    for (auto* item : {&connections_item_, &download_item_, &upload_item_, &traffic_item_, &dht_item_, &diskspace_item_,
                       &external_ip_item_, &health_item_}) {
        if (!*item) continue;
        if (std::find(packed_.begin(), packed_.end(), *item) == packed_.end())
            logger().debug("Unable to remove a status bar item: it is not in the bar");
        remove_item(*item);
        item->reset();
    }
}

void StatusBar::add_dht_item()
{
    // Not added twice, and not while disconnected; start adds it later when dht_status_ is on.
    if (dht_item_ || !connected_items_) return;
    dht_item_ = add_item(Item().set_image("dht16.png").set_tooltip(_("DHT Nodes")), true);
    update_dht_label();
}

// ----- configuration --------------------------------------------------------

void StatusBar::on_config_value_changed(const std::string& key, const Value& value)
{
    // Conversions of a malformed value that throw are logged here instead of escaping into core
    // config's callback.
    try {
        apply_config_value(key, value);
    } catch (const std::exception& e) {
        logger().warning("Unusable value {} for {}: {}", value.repr(), key, e.what());
    }
}

void StatusBar::apply_config_value(const std::string& key, const Value& value)
{
    // Non-numbers for a limit key are ignored. A number is stored typed, so 200.0 for connections
    // becomes the integer 200.
    for (auto* limit : {connections_.get(), download_.get(), upload_.get()}) {
        if (key != limit->daemon_key) continue;
        if (!value.is_number()) return;
        limit->value = limit->typed(value.as_float());
        if (limit == connections_.get())
            update_connections_label();
        else if (limit == download_.get())
            update_download_label();
        else
            update_upload_label();
        return;
    }
    // Keys other than "dht", or a non-bool value for it, are ignored.
    if (key != "dht" || !value.is_bool()) return;
    dht_status_ = value.as_bool();
    // When DHT is turned on while connected, the item appears and the status is asked for at once
    // rather than at the next update.
    if (dht_status_) {
        if (!connected_items_) return;
        add_dht_item();
        log_failure(send_status_request(), logger(), "Reading the session status");
    } else {
        // When it is off the item goes, and later requests leave out dht.dht_nodes.
        remove_item(dht_item_);
        dht_item_.reset();
    }
}

// ----- the status request ---------------------------------------------------

Pending<void> StatusBar::send_status_request()
{
    List keys;
    for (const auto& key : SESSION_KEYS) keys.emplace_back(key);
    if (dht_status_) keys.emplace_back("dht.dht_nodes");
    // Once incoming connections have been seen, health_ stays true until start, so the key is not
    // asked again.
    if (!health_) keys.emplace_back("net.has_incoming_connections");

    auto weak = self_.watch();
    // The three requests run at once, and each answer is handled through the watch.
    auto status = daemon_call("core.get_session_status", List{Value(keys)}).then([weak](const Value& answer) {
        if (auto* self = weak.get(); self && answer.is_map()) self->on_session_status(answer.as_map());
    });
    auto space =
        download_free_space(core_config_.get("download_location").string_or()).then([weak](const Value& answer) {
            if (auto* self = weak.get()) self->on_free_space(answer);
        });
    auto address = daemon_call("core.get_external_ip").then([weak](const Value& answer) {
        if (auto* self = weak.get()) self->on_external_ip(answer);
    });
    // Waits for all three; failures are only logged at debug level, so one failed request does not
    // stop the others from updating.
    return all_settled(std::vector<Pending<void>>{status, space, address})
        .then([](const std::vector<Outcome<void>>& outcomes) {
            for (const auto& outcome : outcomes)
                if (!outcome.ok) logger().debug("Status bar request failed: {}", outcome.failure.describe());
        });
}

void StatusBar::on_session_status(const Map& status)
{
    download_rate_ = fspeed(number_at(status, "payload_download_rate"), 0, true);
    upload_rate_ = fspeed(number_at(status, "payload_upload_rate"), 0, true);
    const auto protocol_rate = [&](std::string_view total, std::string_view payload) {
        // Protocol overhead is the total minus the payload, in KiB/s rounded down. For example
        // (10240 - 8192) / 1024 gives 2, and a small negative difference such as -100 floors to
        // -1.
        return static_cast<std::int64_t>(std::floor((number_at(status, total) - number_at(status, payload)) / 1024));
    };
    download_protocol_rate_ = protocol_rate("download_rate", "payload_download_rate");
    upload_protocol_rate_ = protocol_rate("upload_rate", "payload_upload_rate");
    // Truncated toward zero.
    num_connections_ = static_cast<std::int64_t>(number_at(status, "peer.num_peers_connected"));
    update_download_label();
    update_upload_label();
    update_traffic_label();
    update_connections_label();

    // These keys are present only when they were requested.
    if (const Value* nodes = status.find_string("dht.dht_nodes")) {
        dht_nodes_ = static_cast<std::int64_t>(number_or_fallback(*nodes));
        update_dht_label();
    }
    if (const Value* incoming = status.find_string("net.has_incoming_connections")) {
        // A bool or a non-zero number counts as healthy. The port issue item is then removed and
        // stays gone until the next start.
        health_ = incoming->is_bool() ? incoming->as_bool() : number_or_fallback(*incoming) != 0;
        if (health_) {
            remove_item(health_item_);
            health_item_.reset();
        }
    }
}

void StatusBar::on_free_space(const Value& space)
{
    // Answers that arrive after disconnection find no item and are dropped.
    if (!diskspace_item_) return;
    // A non-number or a negative answer, including -1 from download_free_space, shows a red error.
    const double bytes = number_or_fallback(space, -1);
    if (bytes >= 0)
        diskspace_item_->set_markup(fmt::format("<small>{}</small>", escape(fsize(bytes, 1, true))));
    else
        diskspace_item_->set_markup(fmt::format("<span foreground=\"red\">{}</span>", escape(_("Error"))));
}

void StatusBar::on_external_ip(const Value& address)
{
    if (!external_ip_item_) return;
    std::string text = address.string_or();
    // An empty answer shows as "n/a".
    if (text.empty()) text = _("n/a");
    external_ip_item_->set_markup(fmt::format("<b>{}</b> <small>{}</small>", escape(_("IP")), escape(text)));
}

// ----- labels ---------------------------------------------------------------

void StatusBar::update_connections_label()
{
    if (!connections_item_) return;
    // A limit of -1 gives the plain count. A count of 12 with limit 200 gives "12
    // <small>(200)</small>".
    const double limit = number_or_fallback(connections_->value, -1);
    if (limit < 0)
        connections_item_->set_text(std::to_string(num_connections_));
    else
        connections_item_->set_markup(
            fmt::format("{} <small>({})</small>", num_connections_, static_cast<std::int64_t>(limit)));
    // The icon follows the count on every update, and set_image_from_icon skips an unchanged icon.
    connections_item_->set_image_from_icon(num_connections_ > 0 ? "network-transmit-receive-symbolic"
                                                                : "network-idle-symbolic");
}

namespace {

void set_rate_label(StatusBarItem* item, const std::string& rate, const Value& limit)
{
    if (item == nullptr) return;
    const double value = number_or_fallback(limit, -1);
    // A limit of 0 or below shows the rate alone. A limit of 500 gives "rate <small>(500
    // K/s)</small>".
    if (value <= 0)
        item->set_text(rate);
    else
        item->set_markup(fmt::format("{} <small>({} {})</small>", escape(rate), static_cast<std::int64_t>(value),
                                     escape(_(RATE_UNIT))));
}

}  // namespace

void StatusBar::update_download_label()
{
    set_rate_label(download_item_.get(), download_rate_, download_->value);
}

void StatusBar::update_upload_label()
{
    set_rate_label(upload_item_.get(), upload_rate_, upload_->value);
}

void StatusBar::update_traffic_label()
{
    if (!traffic_item_) return;
    // For example 2 down and 1 up gives "<small>2:1 K/s</small>".
    traffic_item_->set_markup(
        fmt::format("<small>{}:{} {}</small>", download_protocol_rate_, upload_protocol_rate_, escape(_(RATE_UNIT))));
}

void StatusBar::update_dht_label()
{
    if (!dht_item_) return;
    dht_item_->set_markup(fmt::format("<small>{}</small>", dht_nodes_));
}

// ----- limit menus ----------------------------------------------------------

void StatusBar::show_limit_menu(Limit& limit, const GdkEventButton* event)
{
    RadioMenuOptions options;
    options.suffix = limit.unit.empty() ? std::string() : _(limit.unit);
    options.show_notset = true;
    options.show_other = true;
    // Presets come from the GTK UI config. A missing or non-list value gives a menu with only the
    // not-set and other entries.
    const Value presets = config_->get(limit.list_key, List{});
    // The menu is kept in limit_menu_ so it lives while it is shown. The current limit is passed
    // along with the presets.
    limit_menu_ = build_menu_radio_list(
        presets.is_list() ? presets.as_list() : List{},
        [this, &limit](Gtk::MenuItem& item) { on_limit_item(limit, item); }, limit.value, options);
    limit_menu_->show_all();
    limit_menu_->popup_at_pointer(reinterpret_cast<const GdkEvent*>(event));
}

void StatusBar::on_limit_item(Limit& limit, Gtk::MenuItem& item)
{
    const std::string name = item.get_name();
    // Item names decide the action: "unlimited" and "other" are special, and any other item is a
    // preset.
    if (name == "unlimited") {
        set_limit(limit, limit.typed(-1));
        return;
    }
    if (name == "other") {
        // The dialog is held in number_dialog_ and in its own callback. The Limit pointer stays
        // valid because the Limits live as long as the bar, which the watch checks.
        auto dialog = std::make_shared<OtherDialog>(limit.title, limit.text, limit.unit.empty() ? "" : _(limit.unit),
                                                    limit.icon, limit.value);
        number_dialog_ = dialog;
        auto weak = self_.watch();
        Limit* target = &limit;
        dialog->run().add_callbacks(
            [weak, target, dialog](const std::optional<Value>& answer) {
                auto* self = weak.get();
                if (self && answer) self->set_limit(*target, *answer);
            },
            [](const Failure& f) { logger().warning("The number dialog failed: {}", f.describe()); });
        return;
    }
    // A preset: the number before the unit.
    const std::string label = item.get_label();
    try {
        // A label such as "100 K/s" gives 100. A label without a leading number makes stod throw,
        // which is only logged.
        set_limit(limit, limit.typed(std::stod(label.substr(0, label.find(' ')))));
    } catch (const std::exception&) {
        logger().debug("Status bar menu item without a number: {}", label);
    }
}

void StatusBar::set_limit(Limit& limit, Value value)
{
    if (!value.is_number()) return;
    // 0 reads as "no limit" to the user; the daemon spells that -1.
    if (value.as_float() == 0) value = limit.typed(-1);
    // Normalizes the type, so 99.6 for connections becomes 100.
    value = limit.typed(value.as_float());
    // The item being switched off carries the current limit: nothing to send.
    if (value == limit.value) return;
    const std::string key(limit.daemon_key);
    // limit.value is not changed here; it changes only when on_config_value_changed receives the
    // new value.
    core_config_.set(key, value)
        .add_callbacks([] {}, [key](const Failure& f) { logger().warning("Unable to set {}: {}", key, f.describe()); });
}

void StatusBar::update_queued_item()
{
    auto* queued = parts_.queued_torrents;
    const auto text = queued ? queued->status_text() : std::nullopt;
    // No text, or no queue, removes the item.
    if (!text) {
        remove_item(queued_item_);
        queued_item_.reset();
        return;
    }
    // An item still in the bar is updated in place. One that was cleared away, for example by
    // clear_statusbar, is built again.
    if (queued_item_ && std::find(packed_.begin(), packed_.end(), queued_item_) != packed_.end()) {
        queued_item_->set_text(*text);
        return;
    }
    queued_item_ =
        add_item(Item().set_icon("view-sort-descending").set_text(*text).set_callback([this](const GdkEventButton*) {
            // The queue is looked up again at click time rather than captured.
            if (auto* q = parts_.queued_torrents) q->show_dialog();
        }));
}

void StatusBar::show_preferences(const std::string& page)
{
    // A partial interface (as in tests) has no window to open.
    if (auto* preferences = parts_.preferences) preferences->show(page);
}

void StatusBar::show_connection_manager()
{
    if (auto* manager = parts_.connection_manager) manager->show();
}

}  // namespace ostrel::gtkui
