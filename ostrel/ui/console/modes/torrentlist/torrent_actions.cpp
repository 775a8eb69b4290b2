/*
 * Runs actions on a set of torrent ids and maps action names to Action values and back. The
 * "Torrent Actions" menu turns a chosen line into torrent_action. That function sends pause,
 * resume, recheck and reannounce as one daemon call each, hands queue moves to QueueMode, and
 * opens the dialogs for removing, moving storage and options. The remove and options dialogs first
 * collect one status answer per id through gather_status. Their popups then send the daemon call
 * from close_cb. Everything works through an ActionsScreen, which carries the popup stack, the
 * mode to refresh, an optional list, the details callback and the session proxy. Failures end in a
 * message through report_action_error.
 */
#include "ostrel/ui/console/modes/torrentlist/torrent_actions.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <memory>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/modes/torrentlist/queue_mode.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/torrent_columns.hpp"
#include "ostrel/ui/console/torrent_option_types.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.torrentlist.torrent_actions");

struct ActionEntry {
    Action action;
    std::string_view name;
};
// The names are also the line keys that torrent_actions_popup adds. A menu line whose key is
// missing here selects no action.
constexpr std::array<ActionEntry, 13> ACTIONS{{
    {Action::pause, "pause"},
    {Action::resume, "resume"},
    {Action::reannounce, "update_tracker"},
    {Action::recheck, "force_recheck"},
    {Action::remove, "remove_torrent"},
    {Action::details, "torrent_details"},
    {Action::move_storage, "move_download_folder"},
    {Action::queue, "queue"},
    {Action::queue_top, "queue_top"},
    {Action::queue_up, "queue_up"},
    {Action::queue_down, "queue_down"},
    {Action::queue_bottom, "queue_bottom"},
    {Action::torrent_options, "torrent_options"},
}};

// The actions that are one daemon call on the ids, with their log line.
struct SimpleAction {
    Action action;
    std::string_view method;
    std::string_view log_text;
};
// torrent_action tries this table before its switch, so these four actions never reach the switch.
constexpr std::array<SimpleAction, 4> SIMPLE_ACTIONS{{
    {Action::pause, "core.pause_torrents", "Pausing torrents: "},
    {Action::resume, "core.resume_torrents", "Resuming torrents: "},
    {Action::recheck, "core.force_recheck", "Rechecking torrents: "},
    {Action::reannounce, "core.force_reannounce", "Reannouncing torrents: "},
}};

// The remove dialog names at most this many torrents, then adds a count of the rest.
constexpr std::size_t REMOVE_LIST_MAX = 6;

List id_list(const TorrentIds& ids)
{
    return List(ids.begin(), ids.end());
}

// Sends a call whose only outcome worth showing is a failure.
void call_reporting_failure(const ActionsScreen& screen, const std::string& method, List args)
{
    // The answer of a successful call is ignored.
    ui::client()
        .call(method, std::move(args))
        .add_callbacks([](const Value&) {},
                       [screen](const Failure& failure) { report_action_error(screen, failure.message()); });
}

// Removes a popup that asked for it from one of its callbacks while it
// handles Enter: the stack's owner only pops popups that closed themselves.
void remove_popup(const ActionsScreen& screen, Popup* popup)
{
    // Pops only when that popup is on top of the stack; otherwise nothing is removed.
    if (popup && screen.popups->popup() == popup) screen.popups->pop_popup();
}

PaneOptions borders(int west, int north, int east = 0)
{
    PaneOptions pane;
    pane.border_off_west = west;
    pane.border_off_north = north;
    pane.border_off_east = east;
    return pane;
}

// --- remove dialog -----------------------------------------------------------

void open_remove_dialog(const ActionsScreen& screen, const TorrentIds& ids,
                        const std::vector<std::pair<std::string, std::string>>& torrents)
{
    PopupOptions options;
    options.close_cb = [screen, ids](const PopupResult& result) {
        // Nothing is removed when the result is marked close or carries no map of fields.
        if (!result.data.is_map() || result.close) return;
        const Value* field = result.data.as_map().find_string("remove_files");
        const Value* chosen = field && field->is_map() ? field->as_map().find_string("value") : nullptr;
        // The data maps each input's name to a map holding "value". Anything missing, or not the
        // bool true of "Remove", keeps the files.
        const bool remove_data = chosen && chosen->is_bool() && chosen->as_bool();
        // The marks are cleared before the call is sent, so they are gone even if removal fails.
        if (screen.list) screen.list->torrentview().clear_marked();
        remove_popup(screen, result.base_popup);
        ui::client()
            .call("core.remove_torrents", List{Value(id_list(ids)), remove_data})
            .add_callbacks(
                [screen](const Value& answer) {
                    // An empty list means no torrent failed. Each entry is read as an [id, text]
                    // pair, with missing parts left empty.
                    if (!answer.is_list() || answer.as_list().empty()) return;
                    std::string message;
                    for (const Value& error : answer.as_list()) {
                        const List pair = error.is_list() ? error.as_list() : List{};
                        const std::string id = pair.size() > 0 ? pair[0].str() : "";
                        const std::string text = pair.size() > 1 ? pair[1].str() : "";
                        message +=
                            fmt::format("Error removing torrent {} : {}\n", escape_markup(id), escape_markup(text));
                    }
                    // All failures go into one message.
                    screen.popups->report_message("Error(s) occured when trying to delete torrent(s).", message);
                    screen.mode->refresh();
                },
                [screen](const Failure& failure) { report_action_error(screen, failure.message()); });
    };
    auto dialog = std::make_shared<InputPopup>(*screen.popups, "(Esc to cancel, Enter to remove)", std::move(options),
                                               borders(1, 1));
    dialog->add_text(remove_dialog_message(torrents));
    dialog->add_spaces(1);
    SelectOptions keep;
    // Index 0 is "Keep", so Enter without changing the choice keeps the files.
    keep.active_index = 0;
    dialog->add_select_input("remove_files", "{!info!}Torrent files:", {"Keep", "Remove"}, {false, true}, keep);
    screen.popups->push_popup(dialog);
    screen.mode->refresh();
}

// --- options popup -------------------------------------------------------------

// The first answer's value per key; a later different one makes it "multiple".
void merge_option_values(Map& merged, const Map& answer)
{
    // Worked case: answers of 50, 50 and 80 for one option give 50, then 50, then "multiple". Once
    // the value is "multiple", it stays so, because later values differ from that string. Only
    // keys of TORRENT_OPTIONS are taken.
    for (const TorrentOption& option : TORRENT_OPTIONS) {
        const Value* value = answer.find_string(option.name);
        if (!value) continue;
        const std::string key(option.name);
        if (const Value* first = merged.find_string(key)) {
            if (*first != *value) merged[key] = "multiple";
        } else {
            merged[key] = *value;
        }
    }
}

std::string option_caption(const TorrentOption& option)
{
    // Prefers the name of a console column with the same name as the option, else the option's own
    // name.
    const ConsoleColumn* column = find_console_column(option.name);
    return "{!info!}" + std::string(column ? column->name : option.name);
}

void add_option_input(InputPopup& popup, const TorrentOption& option, const Value& value)
{
    const std::string name(option.name);
    const std::string caption = option_caption(option);
    SpinOptions spin;
    spin.min_val = -1;
    if (value.is_bool()) {
        SelectOptions select;
        // Index 0 is "Yes", the value true.
        select.active_index = value.as_bool() ? 0 : 1;
        popup.add_select_input(name, caption, {"Yes", "No"}, {true, false}, select);
    } else if (value.is_float()) {
        popup.add_float_spin_input(name, caption, value.as_float(), 1, spin);
    } else if (value.is_int()) {
        popup.add_int_spin_input(name, caption, value.as_int(), spin);
    } else {
        // Any other value, such as the string "multiple" merged for an int option, is shown as a
        // text input.
        popup.add_text_input(name, caption, value.str());
    }
}

// The options whose value differs from what the popup showed, converted to
// the option's type and renamed as the daemon takes them. A value that does
// not convert is left out and logged.
Map changed_options(const Map& values, const Map& shown)
{
    Map changed;
    for (const TorrentOption& option : TORRENT_OPTIONS) {
        const Value* field = values.find_string(option.name);
        const Value* value = field && field->is_map() ? field->as_map().find_string("value") : nullptr;
        const Value* before = shown.find_string(option.name);
        // Skips options not shown, left empty, or left at "multiple", so a field the user did not
        // settle is not sent.
        if (!value || value->is_none() || !before || *value == Value("multiple")) continue;
        try {
            const Value converted = convert_option_value(option.type, *value);
            // Both sides are converted to the option's type before comparing. A shown "multiple"
            // makes any concrete value a change, which sets that value on every torrent.
            if (*before == Value("multiple") || converted != convert_option_value(option.type, *before))
                changed[std::string(option.name)] = converted;
        } catch (const std::exception& e) {
            // A conversion error drops just this option; the others are still sent.
            logger().warning("Torrent option {} not set: {}", option.name, e.what());
        }
    }
    return to_daemon_options(changed);
}

void open_options_popup(const ActionsScreen& screen, const TorrentIds& ids, const Map& merged)
{
    PopupOptions options;
    options.close_cb = [screen, ids, merged](const PopupResult& result) {
        if (!result.data.is_map()) return;
        const Map changed = changed_options(result.data.as_map(), merged);
        if (!changed.empty())
            call_reporting_failure(screen, "core.set_torrent_options", List{Value(id_list(ids)), Value(changed)});
        // Enter applies and closes, as Esc does: a popup left open would
        // send the same options again on the next Enter.
        close_applied(result);
    };
    auto popup =
        std::make_shared<InputPopup>(*screen.popups, " Set Torrent Options ", std::move(options), borders(1, 1));
    // Only options that some answer reported get an input; changed_options skips the rest.
    for (const TorrentOption& option : TORRENT_OPTIONS)
        if (const Value* value = merged.find_string(option.name)) add_option_input(*popup, option, *value);
    screen.popups->push_popup(popup);
}

// Calls `done` with the answers of get_one for every id once all have come
// (in id order), or `failed` with the first failure.
template <typename GetOne, typename Done>
void gather_status(const TorrentIds& ids, GetOne get_one, Done done, std::function<void(const Failure&)> failed)
{
    struct Gathering {
        std::vector<Map> answers;
        std::size_t left = 0;
        bool failed = false;
    };
    // Shared by all callbacks, so the state lives until the last answer or failure has come.
    auto state = std::make_shared<Gathering>();
    // One slot per id, so answers keep the id order whatever order they arrive in. With no ids
    // nothing is sent and done never runs, so callers return early on empty ids.
    state->answers.resize(ids.size());
    state->left = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i)
        get_one(ids[i]).add_callbacks(
            [state, i, done](const auto& answer) {
                if (state->failed) return;
                // An answer that is not a map counts as an empty map.
                state->answers[i] = answer.is_map() ? answer.as_map() : Map{};
                if (--state->left == 0) done(state->answers);
            },
            [state, failed](const Failure& failure) {
                // Only the first failure is reported; after it, later answers are dropped by the
                // check above.
                if (std::exchange(state->failed, true)) return;
                failed(failure);
            });
}

}  // namespace

std::string_view action_name(Action action)
{
    for (const ActionEntry& entry : ACTIONS)
        if (entry.action == action) return entry.name;
    // An empty name for an action not in the table.
    return {};
}

std::optional<Action> find_action(std::string_view name)
{
    for (const ActionEntry& entry : ACTIONS)
        if (entry.name == name) return entry.action;
    return std::nullopt;
}

ActionsScreen actions_screen(TorrentList& list)
{
    // The list serves as list, popup stack and mode. The details lambda holds the list by
    // reference, so the screen must not outlive it.
    return ActionsScreen{&list, &list, &list,
                         [&list](const std::string& torrent_id) { list.show_torrent_details(torrent_id); },
                         list.session_proxy()};
}

void report_action_error(const ActionsScreen& screen, std::string_view text)
{
    // Escaped so that the daemon's text is not read as markup.
    screen.popups->report_message("Error Occurred", escape_markup(text));
    screen.mode->refresh();
}

void torrent_actions_popup(TorrentList& list, const TorrentIds& ids, bool details, std::optional<Action> action,
                           std::function<void()> close_cb)
{
    torrent_actions_popup(actions_screen(list), ids, details, action, std::move(close_cb));
}

void torrent_actions_popup(const ActionsScreen& screen, const TorrentIds& ids, bool details,
                           std::optional<Action> action, std::function<void()> close_cb)
{
    // With an action given, no menu opens and close_cb is never called.
    if (action) {
        torrent_action(*action, screen, ids);
        return;
    }
    PopupOptions options;
    if (close_cb) {
        // The menu closes once, whichever way; the callback runs once.
        auto pending = std::make_shared<std::function<void()>>(std::move(close_cb));
        options.close_cb = [pending](const PopupResult&) {
            // exchange empties the stored callback before calling it, so a second close finds
            // nothing to run.
            if (*pending) std::exchange(*pending, {})();
        };
    }
    auto popup = std::make_shared<SelectablePopup>(
        *screen.popups, "Torrent Actions",
        [screen, ids](const MenuSelection& selection) {
            const std::optional<Action> chosen = selection.name ? find_action(*selection.name) : std::nullopt;
            // An unknown name does nothing. The return is torrent_action's, true only for the four
            // simple actions and remove.
            return chosen && torrent_action(*chosen, screen, ids);
        },
        std::move(options), InputCallback{}, borders(1, 1, 1));
    popup->add_line("pause", "_Pause");
    popup->add_line("resume", "_Resume");
    // Queue and Torrent Details are offered only when details is set.
    if (details) {
        popup->add_divider();
        popup->add_line("queue", "Queue");
    }
    popup->add_divider();
    popup->add_line("update_tracker", "_Update Tracker");
    popup->add_divider();
    popup->add_line("remove_torrent", "Remo_ve Torrent");
    popup->add_line("force_recheck", "_Force Recheck");
    popup->add_line("move_download_folder", "_Move Download Folder");
    popup->add_divider();
    if (details) popup->add_line("torrent_details", "Torrent _Details");
    popup->add_line("torrent_options", "Torrent _Options");
    screen.popups->push_popup(popup);
}

bool torrent_action(Action action, const ActionsScreen& screen, const TorrentIds& ids)
{
    // Empty ids do nothing and return false for every action, details included.
    if (ids.empty()) return false;
    for (const SimpleAction& simple : SIMPLE_ACTIONS)
        if (simple.action == action) {
            logger().debug("{}{}", simple.log_text, fmt::join(ids, ", "));
            call_reporting_failure(screen, std::string(simple.method), List{Value(id_list(ids))});
            return true;
        }
    switch (action) {
        case Action::queue: {
            auto mode = std::make_shared<QueueMode>(screen.list, ids, screen);
            mode->popup(screen);
            return false;
        }
        case Action::queue_top:
        case Action::queue_up:
        case Action::queue_down:
        case Action::queue_bottom:
            // A temporary mode sends the move; the list's selection and marks follow it.
            QueueMode(screen.list, ids, screen).do_queue(action);
            return false;
        case Action::remove:
            show_remove_dialog(screen, ids);
            return true;
        case Action::move_storage:
            show_move_dialog(screen, ids);
            return false;
        case Action::details: {
            // Details shows the list's selected torrent, not the ids. Without a list or a callback
            // it only logs an error.
            const std::optional<std::string> id =
                screen.list ? screen.list->torrentview().current_torrent_id() : std::optional<std::string>();
            if (!id || !screen.show_torrent_details)
                logger().error("No torrent selected for the torrent details");
            else
                screen.show_torrent_details(*id);
            return false;
        }
        case Action::torrent_options:
            show_torrent_options_popup(screen, ids);
            return false;
        default:
            return false;
    }
}

std::string remove_dialog_message(const std::vector<std::pair<std::string, std::string>>& torrents)
{
    // In fmt, doubled braces print single ones, so the markup tags come out intact.
    std::string message = torrents.size() == 1
                              ? std::string("{!info!}Remove the following torrent?{!input!}")
                              : fmt::format("{{!info!}}Remove the following {} torrents?{{!input!}}", torrents.size());
    for (std::size_t i = 0; i < torrents.size(); ++i) {
        // Worked case: 8 torrents list 6 names, then "And 2 more".
        if (i == REMOVE_LIST_MAX) {
            message += fmt::format("\n  {{!red!}}And {} more", torrents.size() - REMOVE_LIST_MAX);
            break;
        }
        const auto& [name, state] = torrents[i];
        // Each line starts with the colour of the torrent's state; names are escaped.
        message += "\n " + std::string(state_color(state)) + "* {!input!}" + escape_markup(name);
    }
    return message;
}

void show_remove_dialog(const ActionsScreen& screen, const TorrentIds& ids)
{
    if (ids.empty()) return;
    gather_status(
        ids,
        [](const std::string& id) {
            return ui::client().call("core.get_torrent_status", List{id, List{"name", "state"}});
        },
        [screen, ids](const std::vector<Map>& answers) {
            std::vector<std::pair<std::string, std::string>> torrents;
            for (std::size_t i = 0; i < answers.size(); ++i) {
                const Value* name = answers[i].find_string("name");
                const Value* state = answers[i].find_string("state");
                // A missing name falls back to the id, and a missing state to an empty string.
                torrents.emplace_back(name ? name->str() : ids[i], state ? state->str() : "");
            }
            open_remove_dialog(screen, ids, torrents);
        },
        [screen](const Failure& failure) { report_action_error(screen, failure.message()); });
}

void show_move_dialog(const ActionsScreen& screen, const TorrentIds& ids)
{
    PopupOptions options;
    options.close_cb = [screen, ids](const PopupResult& result) {
        if (!result.data.is_map() || result.close) return;
        const Value* field = result.data.as_map().find_string("path");
        const Value* value = field && field->is_map() ? field->as_map().find_string("value") : nullptr;
        const std::string path = value ? value->str() : "";
        // An empty path sends nothing and leaves the dialog open.
        if (path.empty()) return;
        std::error_code error;
        const auto status = std::filesystem::status(path, error);
        // The check runs on the machine running the console. A path that does not exist, or cannot
        // be checked, is sent to the daemon as it is.
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
            screen.popups->report_message("Cannot Move Download Folder",
                                          "{!error!}" + escape_markup(path) + " exists and is not a directory");
            // The dialog stays open after this message so that the path can be corrected.
            return;
        }
        logger().debug("Moving {} to: {}", fmt::join(ids, ", "), path);
        call_reporting_failure(screen, "core.move_storage", List{Value(id_list(ids)), path});
        close_applied(result);
    };
    auto dialog =
        std::make_shared<InputPopup>(*screen.popups, "Move Download Folder", std::move(options), borders(0, 0, 1));
    TextInputOptions input;
    input.complete = true;
    dialog->add_text_input("path", "Enter path to move to:", "", input);
    screen.popups->push_popup(dialog);
}

void show_torrent_options_popup(const ActionsScreen& screen, const TorrentIds& ids)
{
    if (ids.empty()) return;
    // The waiting popup is held weakly below, so closing it with Esc lets the callbacks see that
    // it is gone.
    auto waiting = std::make_shared<MessagePopup>(*screen.popups, "Torrent options", "Querying core, please wait...");
    screen.popups->push_popup(waiting);
    ui::SessionProxy* const proxy = screen.session_proxy;
    std::vector<std::string> keys;
    for (const TorrentOption& option : TORRENT_OPTIONS) keys.emplace_back(option.name);
    std::weak_ptr<Popup> weak_waiting = waiting;
    gather_status(
        ids,
        [proxy, keys](const std::string& id) -> Pending<Value> {
            // With a session proxy, its Map answer is wrapped into a Value, so both paths give
            // gather_status the same type.
            if (proxy) return proxy->get_torrent_status(id, keys).then([](const Map& answer) { return Value(answer); });
            return ui::client().call("core.get_torrent_status", List{id, List(keys.begin(), keys.end())});
        },
        [screen, ids, weak_waiting](const std::vector<Map>& answers) {
            const std::shared_ptr<Popup> still = weak_waiting.lock();
            // Closed with Esc while waiting: the user no longer wants it.
            if (!still || still->closed()) return;
            // The waiting popup is popped only if it is still on top.
            if (screen.popups->popup() == still.get()) screen.popups->pop_popup();
            Map merged;
            for (const Map& answer : answers) merge_option_values(merged, answer);
            open_options_popup(screen, ids, merged);
            screen.mode->refresh();
        },
        [screen, weak_waiting](const Failure& failure) {
            // On failure the waiting popup is removed the same way before the error is shown.
            if (const auto still = weak_waiting.lock(); still && screen.popups->popup() == still.get())
                screen.popups->pop_popup();
            report_action_error(screen, failure.message());
        });
    // Draws the waiting popup while the answers are outstanding.
    screen.mode->refresh();
}

}  // namespace ostrel::console
