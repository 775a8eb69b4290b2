/*
 * Implements the torrent list's queue mode and its queue menu. Arrow, Home and End keys, or the
 * menu entries, send the held torrent ids to the daemon's queue_top, queue_up, queue_down or
 * queue_bottom method. After a successful call, follow_queue_move treats the cursor row and the
 * marked rows as queue positions and replays the daemon's group move on them through
 * queue_rows_after and moved_positions. The cursor and marks then move to the new positions unless
 * torrentview.move_selection is false. Failures are reported on the actions screen's popups, and a
 * QueueMode moves only the ids it was built with.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/torrentlist/queue_mode.hpp"

#include <curses.h>

#include <algorithm>
#include <map>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"

namespace ostrel::console {

namespace {

constexpr std::string_view QUEUE_MODE_BAR = "{!black,white!}Queue mode: change queue position of selected torrents.";
constexpr std::string_view QUEUE_HELP_HINT = " Press [h] for help";

const std::string QUEUE_HELP =
    "\n"
    "Change queue position of selected torrents\n"
    "\n"
    "{!info!}'Home'{!normal!} - {|indent_pos:|}Move to top\n"
    "{!info!}'End'{!normal!} - {|indent_pos:|}Move to bottom\n";

// The daemon method of each queue action.
std::string_view queue_method(Action action)
{
    // Any other action gives an empty method, and do_queue sends nothing for it.
    switch (action) {
        case Action::queue_top:
            return "core.queue_top";
        case Action::queue_up:
            return "core.queue_up";
        case Action::queue_down:
            return "core.queue_down";
        case Action::queue_bottom:
            return "core.queue_bottom";
        default:
            return {};
    }
}

std::optional<Action> key_to_action(int c)
{
    // Keys not listed here give no action, and handle_read ignores them.
    switch (c) {
        case KEY_HOME:
            return Action::queue_top;
        case KEY_UP:
            return Action::queue_up;
        case KEY_DOWN:
            return Action::queue_down;
        case KEY_END:
            return Action::queue_bottom;
        default:
            return std::nullopt;
    }
}

// Old queue position -> new one for each torrent of `group` (positions,
// sorted ascending, each once), moved as the daemon moves a group: one
// torrent at a time, so the group keeps its order; a one-step move leaves a
// torrent in place when the torrent it would pass is one of the group that
// could not move.
std::map<int, int> moved_positions(Action action, const std::vector<int>& group, int queue_length)
{
    std::map<int, int> moved;
    const int count = static_cast<int>(group.size());
    for (int i = 0; i < count; ++i) {
        const int position = group[static_cast<std::size_t>(i)];
        // Top and bottom place the group together in its order; the group {2,5,7} in a queue of 10
        // goes to 0,1,2 for top and to 7,8,9 for bottom.
        if (action == Action::queue_top) moved[position] = i;
        if (action == Action::queue_bottom) moved[position] = queue_length - count + i;
    }
    // stuck holds the last group member that stayed where it was, and each following member is
    // checked against it.
    std::optional<int> stuck;
    if (action == Action::queue_up)
        for (const int position : group) {
            // The walk is ascending; for the group {0,1,3}, 0 stays at the top, 1 is held behind
            // it, and 3 moves to 2.
            const bool held = stuck == position - 1;
            moved[position] = held || position == 0 ? position : position - 1;
            if (moved[position] == position) stuck = position;
        }
    if (action == Action::queue_down)
        for (auto it = group.rbegin(); it != group.rend(); ++it) {
            const int position = *it;
            const bool held = stuck == position + 1;
            moved[position] = held || position == queue_length - 1 ? position : position + 1;
            if (moved[position] == position) stuck = position;
        }
    return moved;
}

}  // namespace

QueueRows queue_rows_after(Action action, const QueueRows& rows, int queue_length)
{
    std::vector<int> group;
    for (const int mark : rows.marks)
        if (mark >= 0 && mark < queue_length) group.push_back(mark);
    std::ranges::sort(group);
    // Duplicates are removed so that each position moves once.
    group.erase(std::unique(group.begin(), group.end()), group.end());
    const std::map<int, int> moved = moved_positions(action, group, queue_length);

    QueueRows after{rows.selection, {}};
    // The selection moves only when it is one of the group; otherwise it keeps its row even if
    // group members passed it.
    if (const auto it = moved.find(rows.selection); it != moved.end()) after.selection = it->second;
    // The kept marks stay in their original order, and duplicates are kept.
    for (const int mark : rows.marks)
        if (const auto it = moved.find(mark); it != moved.end()) after.marks.push_back(it->second);
    return after;
}

QueueMode::QueueMode(TorrentList* list, TorrentIds torrent_ids, ActionsScreen screen)
    : list_(list), torrent_ids_(std::move(torrent_ids)), screen_(std::move(screen))
{
    // When there is a list but no screen mode was given, the screen is derived from the list.
    if (list_ && !screen_.mode) screen_ = actions_screen(*list_);
}

void QueueMode::set_statusbar_args(StatusBarsLayout& layout)
{
    layout.bottombar = std::string(QUEUE_MODE_BAR);
    layout.help = std::string(QUEUE_HELP_HINT);
}

void QueueMode::update_cursor()
{
    safe_curs_set(Curser::INVISIBLE);
}

ReadState QueueMode::handle_read(int c)
{
    // Every key returns READ, so no key falls through to the list while this mode is active.
    if (c == KEY_ESC || c == 7) {  // 7: Ctrl+G
        if (list_) list_->set_minor_mode(nullptr);
    } else if (c == 'h') {
        if (list_) {
            auto help = std::make_shared<MessagePopup>(*list_, "Help", QUEUE_HELP, ALIGN::DEFAULT, 0.75, 0.65);
            help->pane_options().border_off_west = 1;
            list_->push_popup(help, true);
            list_->refresh();
        }
    } else if (const auto action = key_to_action(c)) {
        do_queue(*action);
    }
    return ReadState::READ;
}

void QueueMode::do_queue(Action action)
{
    const std::string_view method = queue_method(action);
    // Without a method (a non-queue action) or without ids, no call is made.
    if (method.empty() || torrent_ids_.empty()) return;
    // The callbacks capture copies of the screen and list pointer, so they do not need this
    // QueueMode to still exist.
    const ActionsScreen screen = screen_;
    TorrentList* const list = list_;
    ui::client()
        .call(std::string(method), List{Value(List(torrent_ids_.begin(), torrent_ids_.end()))})
        .add_callbacks(
            [list, action](const Value&) {
                // The rows are moved only after the daemon has accepted the move.
                if (list) follow_queue_move(*list, action);
            },
            [screen](const Failure& failure) {
                if (screen.popups) report_action_error(screen, failure.message());
            });
}

void follow_queue_move(TorrentList& list, Action action)
{
    const Value& section = list.config().get_item("torrentview");
    const Value* moves = section.is_map() ? section.as_map().find_string("move_selection") : nullptr;
    // A missing or non-bool move_selection counts as true; only an explicit false stops the rows
    // from moving.
    if (moves && moves->is_bool() && !moves->as_bool()) return;
    TorrentView& view = list.torrentview();
    if (!view.cursel()) return;
    int queue_length = 0;
    for (const auto& [id, status] : view.curstate()) {
        const Value* queue = status.is_map() ? status.as_map().find_string("queue") : nullptr;
        // Only torrents with an int queue value other than -1 count towards the queue length.
        if (queue && queue->is_int() && queue->as_int() != -1) ++queue_length;
    }
    // The cursor row and the marked rows are taken as queue positions.
    const QueueRows after = queue_rows_after(action, {*view.cursel(), view.marked()}, queue_length);
    view.set_cursel(after.selection);
    view.set_marked(after.marks);
    list.refresh();
}

void QueueMode::popup(const ActionsScreen& screen)
{
    if (!screen.popups) return;
    // The menu keeps this mode: it acts on the ids given when it opened.
    auto self = std::make_shared<QueueMode>(*this);
    PaneOptions pane;
    pane.border_off_west = 1;
    auto menu = std::make_shared<SelectablePopup>(
        *screen.popups, "Queue Action",
        [self](const MenuSelection& selection) {
            // The entry names are the action names added below, so find_action recovers the
            // action; an unknown name does nothing.
            if (const auto action = selection.name ? find_action(*selection.name) : std::nullopt)
                self->do_queue(*action);
            return false;
        },
        PopupOptions{}, InputCallback{}, pane);
    menu->add_line(std::string(action_name(Action::queue_top)), "_Top");
    menu->add_line(std::string(action_name(Action::queue_up)), "_Up");
    menu->add_line(std::string(action_name(Action::queue_down)), "_Down");
    menu->add_line(std::string(action_name(Action::queue_bottom)), "_Bottom");
    screen.popups->push_popup(menu);
}

}  // namespace ostrel::console
