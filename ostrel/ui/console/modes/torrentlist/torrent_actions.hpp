// What the torrent list (and the torrent detail screen) do to torrents: the
// torrent actions popup and its actions, the remove dialog, the move dialog
// and the torrent options popup. Every daemon call goes through
// ui::client(); popups are pushed on the screen's popup stack.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ui {
class SessionProxy;
}

namespace ostrel::console {

class BaseMode;
class PopupsHandler;
class TorrentList;

enum class Action {
    pause,
    resume,
    reannounce,
    recheck,
    remove,
    details,
    move_storage,
    queue,
    queue_top,
    queue_up,
    queue_down,
    queue_bottom,
    torrent_options,
};

// The action's name, which is also its line's name in the actions popup
// ("pause", "update_tracker", "remove_torrent", ...).
std::string_view action_name(Action action);
std::optional<Action> find_action(std::string_view name);

using TorrentIds = std::vector<std::string>;

// What the actions need of the screen they are opened from. The screen
// outlives its popups, which keep a copy of this.
struct ActionsScreen {
    // Redrawn after an error; the popups are drawn over it.
    BaseMode* mode = nullptr;
    PopupsHandler* popups = nullptr;
    // The list whose table's marks a remove clears, whose selection the
    // details action shows and queue moves follow; null on a screen without
    // a table.
    TorrentList* list = nullptr;
    // Switches to the detail screen of a torrent; empty where there is none.
    std::function<void(const std::string& torrent_id)> show_torrent_details = {};
    // The session cache the options dialog reads through; null asks the
    // daemon directly.
    ui::SessionProxy* session_proxy = nullptr;
};

// The torrent list as the screen of the actions.
ActionsScreen actions_screen(TorrentList& list);

// With an action, runs it at once; otherwise pushes the "Torrent Actions"
// popup for the ids (with "Queue" and "Torrent Details" when `details`).
// `close_cb` runs when that popup closes, whichever way.
void torrent_actions_popup(const ActionsScreen& screen, const TorrentIds& ids, bool details = false,
                           std::optional<Action> action = std::nullopt, std::function<void()> close_cb = {});
void torrent_actions_popup(TorrentList& list, const TorrentIds& ids, bool details = false,
                           std::optional<Action> action = std::nullopt, std::function<void()> close_cb = {});

// Runs one action on the ids (nothing without ids); answers whether the
// popup it was chosen from should close.
bool torrent_action(Action action, const ActionsScreen& screen, const TorrentIds& ids);

// The dialogs behind the actions, also opened directly by the torrent list
// (Delete opens the remove dialog, o the options popup).
void show_remove_dialog(const ActionsScreen& screen, const TorrentIds& ids);
void show_move_dialog(const ActionsScreen& screen, const TorrentIds& ids);
void show_torrent_options_popup(const ActionsScreen& screen, const TorrentIds& ids);

// An "Error Occurred" popup with the (escaped) text; the screen is redrawn.
void report_action_error(const ActionsScreen& screen, std::string_view text);

// The remove dialog's message: one line per torrent (name escaped, state
// coloured) of (name, state) in id order, at most six, then "And N more".
std::string remove_dialog_message(const std::vector<std::pair<std::string, std::string>>& torrents);

}  // namespace ostrel::console
