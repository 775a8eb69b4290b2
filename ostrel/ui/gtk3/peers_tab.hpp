// The "Peers" page of the details notebook: the peers connected to the
// selected torrent with their country flag, address, client, progress and
// speeds. Rows stay across refreshes and only changed cells are written, so
// a sorted list neither re-sorts nor flickers at every refresh. The page's
// menu connects the torrent to a peer given by address.
#pragma once

#include <gdk/gdk.h>
#include <gdkmm/pixbuf.h>
#include <glibmm/refptr.h>
#include <gtkmm/builder.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/liststore.h>
#include <gtkmm/menu.h>
#include <gtkmm/tooltip.h>
#include <gtkmm/treemodel.h>
#include <gtkmm/treeview.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/tab.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// The page, list and menu the tab takes from the main builder, the add-peer
// dialog's file and ids, and the menu's handler.
const BuilderUsage& peers_tab_builder_usage();

// How a peer's "address:port" text is shown and ordered.
struct PeerAddress {
    // IPv4 as given; IPv6 as "[address]:port".
    std::string shown;
    // Orders byte-wise as addresses do: IPv4 before IPv6, each by its
    // numeric value, then by port; a text that is not an address with a
    // port sorts after all addresses, by its text.
    std::string sort_key;
};
PeerAddress peer_address(std::string_view ip);

// The flag file's code for a peer's country: the code in lower case when
// it is two letters a-z (surrounding blanks ignored), else none.
std::optional<std::string> flag_code(std::string_view country);

class PeersTab : public Tab {
public:
    static constexpr std::string_view STATE_FILE = "peers_tab.state";

    // Store columns.
    enum Column : int {
        FLAG = 0,
        ADDRESS = 1,
        CLIENT = 2,
        DOWN_SPEED = 3,
        UP_SPEED = 4,
        COUNTRY = 5,
        ADDRESS_KEY = 6,  // PeerAddress::sort_key
        ICON = 7,
        PROGRESS = 8,
    };

    // Builds the list over the main builder's page (MainWindow from the
    // component registry), registers the menu's handler with the main
    // window and restores the saved layout.
    explicit PeersTab(const Parts& parts);
    ~PeersTab() override;

    // Refreshes from the first selected torrent of the torrent list.
    void update() override;
    // Empties the list; the shown torrent and its rows' memory stay.
    void clear() override;
    void save_state() override;
    void load_state();

    // The menu's "add peer" handler: opens the connect dialog (modal,
    // answered from its response signal).
    void on_menuitem_add_peer_activate();

    Gtk::TreeView& listview() { return *listview_; }
    const Glib::RefPtr<Gtk::ListStore>& store() const { return store_; }
    const std::optional<std::string>& shown_torrent() const { return torrent_id_; }
    // The open connect dialog, or null.
    Gtk::Dialog* peer_dialog() { return dialog_ ? dialog_->dialog.get() : nullptr; }
    Gtk::Entry* peer_entry() { return dialog_ ? dialog_->entry : nullptr; }

    // The flag of a country code, loaded once; null without one.
    Glib::RefPtr<Gdk::Pixbuf> get_flag_pixbuf(std::string_view country);
    // The tooltip text of a store row: its country's name, none where no
    // tooltip shows.
    std::optional<std::string> country_tooltip(const Gtk::TreeModel::iterator& row) const;

    // Event handlers of the list (public for the toolkit-free paths of
    // tests). Answer whether the event was handled.
    bool on_button_press(const GdkEventButton& event);
    bool on_query_tooltip(int x, int y, bool keyboard_tooltip, const Glib::RefPtr<Gtk::Tooltip>& tooltip);

private:
    struct Dialog {
        Glib::RefPtr<Gtk::Builder> builder;
        std::unique_ptr<Gtk::Dialog> dialog;
        Gtk::Entry* entry = nullptr;
    };
    struct Known {
        Gtk::TreeModel::iterator row;
        // The store's fill the row belongs to; rows of an earlier fill were
        // emptied with the store.
        std::uint64_t fill = 0;
    };

    void build_columns();
    void connect_view_signals();
    void empty_store();
    void on_peers(const std::string& torrent_id, const Map& status);
    void update_row(const Gtk::TreeModel::iterator& row, const Map& peer);
    void append_row(const std::string& ip, const Map& peer);
    void on_dialog_response(int response);
    void close_dialog();

    Gtk::TreeView* listview_ = nullptr;
    Gtk::Menu* peer_menu_ = nullptr;
    Glib::RefPtr<Gtk::ListStore> store_;
    std::optional<std::string> torrent_id_;
    std::unordered_map<std::string, Known> peers_;
    std::uint64_t fill_ = 0;
    std::map<std::string, Glib::RefPtr<Gdk::Pixbuf>, std::less<>> flags_;
    std::unique_ptr<Dialog> dialog_;
    std::vector<sigc::connection> connections_;
    // Answers of the daemon hold it weakly.
    Liveness<PeersTab> alive_;
};

}  // namespace ostrel::gtkui
