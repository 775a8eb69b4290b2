// The bar at the bottom of the main window: while connected, the number of
// connections, the transfer rates with their limits, the protocol traffic,
// the DHT nodes, the free disk space, the external address and a port
// warning, each a clickable item; while not connected one "Not Connected"
// item. Other parts of the interface add items of their own.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/daemon_proxy.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::gtkui {

class OtherDialog;

// The main builder's file and the id the bar takes its place in.
const BuilderUsage& statusbar_builder_usage();

// The folders above `folder` on the daemon's machine, nearest first, up to
// the root ("/a/b" gives "/a" and "/"; "C:\a" gives "C:\"); none for a
// relative path.
std::vector<std::string> parent_folders(std::string_view folder);

// One item of the bar: an image (only when one was given) and a label in a
// box, inside an event box that takes the clicks.
class StatusBarItem {
public:
    // Called with the button press on the item.
    using ClickCallback = std::function<void(const GdkEventButton* event)>;

    struct Options {
        // An image file of the pixmaps, a stock id or a theme icon name;
        // the first one given is shown.
        std::string image;
        std::string stock;
        std::string icon;
        std::string text;
        // `text` is markup; whoever builds it escapes every foreign piece.
        bool markup = false;
        ClickCallback callback;
        std::string tooltip;

        Options& set_image(std::string v) { return assign(image, std::move(v)); }
        Options& set_stock(std::string v) { return assign(stock, std::move(v)); }
        Options& set_icon(std::string v) { return assign(icon, std::move(v)); }
        Options& set_text(std::string v) { return assign(text, std::move(v)); }
        Options& set_markup(bool v) { return assign(markup, v); }
        Options& set_callback(ClickCallback v) { return assign(callback, std::move(v)); }
        Options& set_tooltip(std::string v) { return assign(tooltip, std::move(v)); }

    private:
        template <typename T>
        Options& assign(T& field, T value)
        {
            field = std::move(value);
            return *this;
        }
    };

    StatusBarItem();
    explicit StatusBarItem(const Options& options);
    ~StatusBarItem();
    StatusBarItem(const StatusBarItem&) = delete;
    StatusBarItem& operator=(const StatusBarItem&) = delete;

    // An empty text hides the label; another text is set and shown.
    void set_text(const std::string& text);
    // The same with markup, compared with the label's current plain text
    // and with its current markup.
    void set_markup(const std::string& markup);
    void set_tooltip(const std::string& tooltip);
    void set_image_from_file(const std::string& filename);
    void set_image_from_stock(const std::string& stock_id);
    void set_image_from_icon(const std::string& icon_name);

    Gtk::EventBox& get_eventbox() { return eventbox_; }
    // The label's plain text.
    std::string get_text() const;
    // The label's text with its markup.
    std::string get_markup() const;
    std::string get_tooltip() const;
    // The image; nullptr for an item without one.
    Gtk::Image* image() { return image_.get(); }
    Gtk::Label& label() { return label_; }

private:
    Gtk::Image& ensure_image();

    Gtk::EventBox eventbox_;
    Gtk::Box hbox_{Gtk::ORIENTATION_HORIZONTAL, 3};
    std::unique_ptr<Gtk::Image> image_;
    Gtk::Label label_;
    sigc::connection click_;
};

class StatusBar : public Component {
public:
    using ClickCallback = StatusBarItem::ClickCallback;
    using ItemPtr = std::shared_ptr<StatusBarItem>;

    // Registers the component "StatusBar" (update every 3 s). Needs the
    // main window of `parts`: the bar takes the place of the content of its
    // builder's "statusbar". Reads and writes the daemon's limits through
    // `core_config`, which outlives the bar. Shows the count of the queued
    // torrents of `parts` (which outlive the bar) when there are any; its
    // items open the preferences and connection manager of `parts`.
    StatusBar(const Parts& parts, ui::CoreConfig& core_config);
    ~StatusBar() override;

    // Connected: builds the connected items and reads the limits and the
    // DHT switch from the daemon.
    Pending<void> start() override;
    // Connection lost: back to the "Not Connected" item.
    Pending<void> stop() override;
    // The status request.
    Pending<void> update() override;

    // Shows or hides the bar and stores the choice in "show_statusbar".
    void visible(bool visible);

    // A new item at the start (pack_start) or at the end of the bar.
    ItemPtr add_item(const StatusBarItem::Options& options, bool pack_start = false);
    // Removes the item when it is in the bar; anything else is ignored.
    void remove_item(const ItemPtr& item);
    // An item at the end of the bar, removed after `seconds`.
    ItemPtr add_timeout_item(const StatusBarItem::Options& options, int seconds = 3);
    // A warning item at the end of the bar for 3 s, unless the same text is
    // shown already.
    void display_warning(const std::string& text, ClickCallback callback = {});
    // Removes every item from the bar.
    void clear_statusbar();

    // Asks the daemon for the session status, the free space and the
    // external address, and refreshes the items from the answers.
    Pending<void> send_status_request();

    // The items in the bar, in the order shown (left to right).
    std::vector<ItemPtr> items() const;
    // The limit menu shown last (nullptr before the first).
    Gtk::Menu* limit_menu() { return limit_menu_.get(); }
    // The number dialog while one is open.
    std::shared_ptr<OtherDialog> number_dialog() const { return number_dialog_.lock(); }
    Gtk::Box& bar() { return hbox_; }

private:
    struct Limit;

    void on_config_value_changed(const std::string& key, const Value& value);
    void apply_config_value(const std::string& key, const Value& value);
    void on_session_status(const Map& status);
    void on_free_space(const Value& space);
    void on_external_ip(const Value& address);
    void add_dht_item();
    void remove_connected_items();
    void pack(const ItemPtr& item, bool pack_start);

    void update_connections_label();
    void update_download_label();
    void update_upload_label();
    void update_traffic_label();
    void update_dht_label();

    void show_limit_menu(Limit& limit, const GdkEventButton* event);
    void on_limit_item(Limit& limit, Gtk::MenuItem& item);
    void set_limit(Limit& limit, Value value);
    void update_queued_item();
    void show_preferences(const std::string& page);
    void show_connection_manager();

    std::shared_ptr<Config> config_;
    Gtk::Widget* statusbar_ = nullptr;
    Gtk::Box hbox_{Gtk::ORIENTATION_HORIZONTAL, 10};
    // Items in the bar, in the order they were packed.
    std::vector<ItemPtr> packed_;

    std::unique_ptr<Limit> connections_;
    std::unique_ptr<Limit> download_;
    std::unique_ptr<Limit> upload_;
    std::int64_t num_connections_ = 0;
    std::string download_rate_;
    std::string upload_rate_;
    std::int64_t dht_nodes_ = 0;
    bool dht_status_ = false;
    bool health_ = false;
    std::int64_t download_protocol_rate_ = 0;
    std::int64_t upload_protocol_rate_ = 0;
    bool connected_items_ = false;
    std::vector<std::string> current_warnings_;

    ItemPtr not_connected_item_;
    ItemPtr connections_item_;
    ItemPtr download_item_;
    ItemPtr upload_item_;
    ItemPtr traffic_item_;
    ItemPtr dht_item_;
    ItemPtr diskspace_item_;
    ItemPtr external_ip_item_;
    ItemPtr health_item_;
    ItemPtr queued_item_;
    sigc::connection queued_changed_;

    std::unique_ptr<Gtk::Menu> limit_menu_;
    std::weak_ptr<OtherDialog> number_dialog_;
    std::vector<DelayedCall> timers_;
    const Parts& parts_;
    ui::CoreConfig& core_config_;
    int config_callback_ = 0;
    // Lambdas left on the loop and the daemon's answers hold this weakly.
    Liveness<StatusBar> self_;
};

}  // namespace ostrel::gtkui
