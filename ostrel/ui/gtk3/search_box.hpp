// The torrent list's search box: narrows the visible rows at once by name,
// then asks the daemon for the name filter once typing pauses.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/builder.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/togglebutton.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"

namespace ostrel::gtkui {

class TorrentView;

// Ids of the main builder that the search box reads.
namespace search_box_ids {
inline constexpr std::string_view BOX = "search_box";
inline constexpr std::string_view ENTRY = "search_torrents_entry";
inline constexpr std::string_view CLOSE_BUTTON = "close_search_button";
inline constexpr std::string_view MATCH = "search_torrents_match";
}  // namespace search_box_ids

class SearchBox {
public:
    // Typing pauses this long before the daemon is asked.
    static constexpr Duration SEARCH_DELAY{0.7};
    // Clearing the search asks again after this long.
    static constexpr Duration CLEAR_DELAY{0.5};

    SearchBox(TorrentView& torrentview, const Glib::RefPtr<Gtk::Builder>& main_builder);
    ~SearchBox();
    SearchBox(const SearchBox&) = delete;
    SearchBox& operator=(const SearchBox&) = delete;

    // The "on_" handlers, for MainWindow::connect_signals.
    HandlerMap handlers();
    // The names handlers() registers.
    static const std::vector<std::string_view>& handler_names();

    void show();
    void hide();
    void toggle();
    bool visible() const { return visible_; }

    // Puts the entry's text (with "::match" under Match Case) into the
    // list's filter under "name", then narrows the rows locally.
    void set_search_filter();
    void prefilter_torrentview();
    void clear_search();
    // The daemon's answer applies the name filter itself from then on.
    void forget_prefiltered() { prefiltered_.reset(); }
    // Ids of rows the local narrowing hid; none when there was none.
    const std::optional<std::set<std::string>>& prefiltered() const { return prefiltered_; }
    // A delayed refresh of the list is waiting.
    bool refresh_pending() const { return pending_refresh_.active(); }

    Gtk::Entry& entry() { return *entry_; }
    Gtk::ToggleButton& match_button() { return *match_; }

    void on_search_torrents_entry_changed();
    void on_search_torrents_match_toggled();

private:
    void cancel_refresh();
    void schedule_refresh(Duration delay);
    void undo_prefilter();

    TorrentView& torrentview_;
    Gtk::Box* box_ = nullptr;
    Gtk::Entry* entry_ = nullptr;
    Gtk::Button* close_button_ = nullptr;
    Gtk::ToggleButton* match_ = nullptr;
    bool visible_ = false;
    DelayedCall pending_refresh_;
    std::optional<std::set<std::string>> prefiltered_;
};

}  // namespace ostrel::gtkui
