// The preferences screen (component "Preferences"): the connected daemon's
// settings and the console's own, one page per category. A category
// sidebar on the left, the current category's page on the right and a row
// of buttons (Cancel, Apply, OK) at the bottom right; Tab and Shift+Tab
// move the keyboard between these three zones.
//
// The daemon's settings are read and written through the console's one copy
// of them (ui::CoreConfig). They are read again every time the screen is
// shown, and the pages are reset from them, so a visit never starts from
// values the daemon no longer holds. A save the daemon refuses shows the
// daemon's error, and the pages then show what the daemon holds.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/ui/console/modes/preferences/preference_panes.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "ostrel/ui/console/widgets/sidebar.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::console {

class ConsoleUI;
class SelectInput;
class TorrentList;

// Which part of the screen has the keyboard.
enum class ZONE : int { CATEGORIES = 0, PREFRENCES = 1, ACTIONS = 2 };
inline constexpr int ZONE_LENGTH = 3;

// The categories in the sidebar's order; the pages come in the same order.
inline constexpr std::array<std::string_view, 9> PREFERENCE_CATEGORIES = {
    "Interface", "Downloads", "Network", "Bandwidth", "Other", "Daemon", "Queue", "Proxy", "Cache"};

// The values of the buttons [Cancel], [Apply] and [OK] (the terminal
// library defines OK as a macro, hence CONFIRM).
enum class PreferenceAction : int { CANCEL = 0, APPLY = 1, CONFIRM = 2 };

// The text of the "Preferences Help" popup.
std::string preferences_help_text();

// The category list: one selectable line per category. The current
// category stays marked (bold, white on black) while another zone has the
// keyboard.
class PreferenceSidebar : public Sidebar {
public:
    PreferenceSidebar(BaseMode& parent, int width);

    // Height: the screen's rows less the two status bars.
    void on_resize(int width) override;
    // Index into PREFERENCE_CATEGORIES of the active line.
    int active_category() const;
};

class Preferences : public BaseMode, public PopupsHandler, public PreferencePaneHost {
public:
    static constexpr std::string_view COMPONENT_NAME = "Preferences";
    static constexpr int SIDEBAR_WIDTH = 15;

    // `parent_mode` is the screen the preferences go back to, and whose
    // configuration-change handler runs when a console setting changed;
    // `core_config` is the copy of the daemon's settings; `console_config`
    // is console.conf. All must outlive the screen. Not drawn when made:
    // the registry shows it when it becomes active.
    Preferences(CursesScreen& screen, TorrentList& parent_mode, ui::CoreConfig& core_config, Config& console_config,
                std::string encoding = "");
    ~Preferences() override;

    // Asks the daemon for its configuration and its active listen port. The
    // first configuration builds the pages; every later one resets the
    // daemon pages' fields from it (and the Interface page from
    // console.conf). A request already under way is not sent again.
    void load_config();
    // Back to the parent screen.
    void back_to_parent();

    // Every second: each page's update with whether it is the current one.
    Pending<void> update() override;
    // Shown again: redrawn, the sidebar shown, the configuration read anew.
    Pending<void> resume() override;
    // Left: popups are dropped (they belong to this visit).
    Pending<void> pause() override;
    void on_resize(int rows, int cols) override;
    void refresh() override;
    void read_input() override;
    // One key as read_input handles it (tests feed keys through it).
    void handle_key(int c);

    // --- PreferencePaneHost: what the pages use -----------------------------
    // The page's frame: below the top bar, above the "_" line and buttons.
    int pane_height() const override { return rows() - 3; }
    int pane_width() const override { return cols() - SIDEBAR_WIDTH; }
    int sidebar_width() const override { return SIDEBAR_WIDTH; }
    std::string pane_encoding() const override { return encoding(); }
    // Whether the page is the current category's.
    bool is_active_pane(const BasePreferencePane& pane) const override;
    void refresh_screen() override { refresh(); }

    // -1 until the daemon reported it.
    int active_port() const { return active_port_; }
    Config& console_config() const { return console_config_; }
    // The daemon's settings the pages show.
    const ui::CoreConfig& core_config() const { return core_config_; }
    // The daemon's settings arrived once: the pages are built.
    bool config_loaded() const { return !panes_.empty(); }

    // --- state, for the screen's owner and tests ---------------------------
    ZONE active_zone() const { return active_zone_; }
    // Index into PREFERENCE_CATEGORIES (and panes()).
    int current_category() const;
    // Empty until the first configuration arrived.
    const std::vector<std::unique_ptr<BasePreferencePane>>& panes() const { return panes_; }
    PreferenceSidebar& sidebar() { return *sidebar_; }
    // The Cancel/Apply/OK row.
    SelectInput& action_input() const;
    TorrentList& parent_mode() const { return parent_mode_; }

private:
    class ActionRow;

    ConsoleUI* consoleui() const;
    bool is_active() const;
    void request_config();
    BasePreferencePane* current_pane() const;
    // The page zone has the keyboard and its active field is a text editor
    // that takes text: "Q" and "h" are typed, not run.
    bool page_takes_text() const;
    void build_panes();
    void reset_fields();
    void on_config();
    void on_listen_port(int port);
    void show_active_port();
    // Stores the settings; `leave` (OK) goes back to the torrent list once
    // the daemon took its settings, else (Apply) reads them back.
    void apply_prefs(bool leave);
    // Sends the daemon settings that differ from its copy; none when there
    // is nothing to send or no daemon.
    std::optional<Pending<void>> save_core_prefs();
    void apply_console_prefs();
    void after_save(bool leave);
    void on_save_refused(const Failure& failure);
    void run_action(PreferenceAction action);
    void handle_zone_key(int c);
    void next_zone(int step);
    void show_help();

    TorrentList& parent_mode_;
    ui::CoreConfig& core_config_;
    Config& console_config_;
    int active_port_ = -1;
    ZONE active_zone_ = ZONE::CATEGORIES;
    std::unique_ptr<PreferenceSidebar> sidebar_;
    std::vector<std::unique_ptr<BasePreferencePane>> panes_;
    std::unique_ptr<ActionRow> action_row_;
    // A configuration request is under way; answers of requests older than
    // the latest are dropped (an Apply's reload must not be overwritten by
    // the answer of a request sent before its changes).
    bool loading_ = false;
    // Shown at least once: the registry resumes a screen twice when it is
    // shown (as a screen and as a component), and only the first of these
    // reads the settings.
    bool visited_ = false;
    int load_generation_ = 0;
    // The answers' callbacks reach the screen only while it exists.
    Liveness<Preferences> alive_{this};
};

}  // namespace ostrel::console
