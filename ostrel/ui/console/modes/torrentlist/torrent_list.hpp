// The console's main screen (component "TorrentList"): the torrent table
// with the filter sidebar on its left, the status bars, the popups drawn
// over it and the minor modes (search, queue) that may take its keys.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/ui/console/modes/torrentlist/minor_mode.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_view.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::ui {
class CoreConfig;
class SessionProxy;
}  // namespace ostrel::ui

namespace ostrel::console {

class ConsoleUI;
class FilterSidebar;

// The text of the "Help" and welcome popups.
std::string torrent_list_help_text();

class TorrentList : public BaseMode, public PopupsHandler {
public:
    static constexpr std::string_view COMPONENT_NAME = "TorrentList";

    // `core_config` is the copy of the daemon's settings (the add dialogs
    // start from them) and `config` is console.conf; both must outlive the
    // screen. Not drawn when made: the registry shows it when it becomes
    // the active screen. `console` switches screens and quits, and
    // `session_proxy` answers the rows; each is left out (null) by a list
    // made without it, and outlives the screen.
    TorrentList(CursesScreen& screen, StatusBars& statusbars, ui::CoreConfig& core_config, Config& config,
                std::string encoding = "", ConsoleUI* console = nullptr, ui::SessionProxy* session_proxy = nullptr);
    ~TorrentList() override;

    // Reads the columns, lays out the screen, shows the welcome popup on the
    // first run and asks for the first rows.
    Pending<void> start() override;
    // Every second while not paused: asks for rows, redrawn on the answer.
    Pending<void> update() override;
    Pending<void> resume() override;

    void on_resize(int rows, int cols) override;
    // console.conf changed elsewhere (preferences): saved and re-read.
    void on_config_changed();
    // Lays out sidebar and table for show_sidebar and redraws.
    void toggle_sidebar();
    // The table window's width.
    int torrentview_columns() const;
    // Switches to the detail screen of the torrent.
    void show_torrent_details(const std::string& torrent_id);

    // None leaves the minor mode. Safe to call from the minor mode's own
    // key handler: the list keeps the mode alive until the key is done.
    void set_minor_mode(std::shared_ptr<MinorMode> mode);
    MinorMode* minor_mode() const { return minor_mode_.get(); }

    // Draws the whole screen.
    void refresh() override;
    // Draws the screen with only the given table rows (none: all rows).
    void refresh(const TorrentView::ChangedRows& changed_rows);
    void read_input() override;
    // One key as read_input handles it (split out so tests can feed keys).
    void handle_key(int c);

    // The table window starts below the top status bar, so that drawing it
    // never covers the bar: screen row r (the header is row 1, the first
    // torrent row 2) is the window's row r - 1.
    static constexpr int table_row(int screen_row) { return screen_row - 1; }

    // The next refresh puts the selection and the view on the first row.
    void set_go_top() { go_top_ = true; }

    TorrentView& torrentview() { return *torrentview_; }
    const TorrentView& torrentview() const { return *torrentview_; }
    FilterSidebar& sidebar() { return *sidebar_; }
    Config& config() { return config_; }
    ui::CoreConfig& core_config() const { return core_config_; }
    // The console object; null when the list was made without one.
    ConsoleUI* consoleui() const { return console_; }
    // The session cache; null when the list was made without one.
    ui::SessionProxy* session_proxy() const { return session_proxy_; }
    // The screen the console shows (without a ConsoleUI: the screen's key
    // reader).
    bool is_active() const;
    // The window the table is drawn in.
    WINDOW* torrentview_window() const { return torrentview_window_.get(); }

private:
    bool handle_screen_key(int c, TorrentView::ChangedRows& changed);
    void show_help_popup(std::string_view title);
    void show_column_chooser();
    void switch_mode(std::string_view name);
    void layout_windows();

    ui::CoreConfig& core_config_;
    Config& config_;
    ConsoleUI* const console_;
    ui::SessionProxy* const session_proxy_;
    std::unique_ptr<FilterSidebar> sidebar_;
    WindowPtr torrentview_window_;
    std::unique_ptr<TorrentView> torrentview_;
    std::shared_ptr<MinorMode> minor_mode_;
    bool go_top_ = false;
};

}  // namespace ostrel::console
