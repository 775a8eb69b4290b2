#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/event_view.hpp"

#include <curses.h>

#include <algorithm>
#include <string>

#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"

namespace ostrel::console {

EventView::EventView(CursesScreen& screen, ConsoleUI& console, BaseMode& parent_mode, std::string encoding)
    : BaseMode(screen, parent_mode.statusbars(), std::move(encoding), false, std::string(COMPONENT_NAME)),
      console_(console),
      parent_mode_(parent_mode)
{
    refresh();
}

void EventView::back_to_overview()
{
    console_.set_mode(parent_mode_.mode_name());
}

Pending<void> EventView::update()
{
    refresh();
    return make_ready();
}

void EventView::refresh()
{
    // The screen's window is the terminal's: drawn while another screen
    // is shown (a connect command starts every screen's updates), it would
    // cover that screen, whose keys would then go on unseen.
    if (!console_.is_active_mode(*this)) return;
    werase(stdscr());
    // This screen has no help to show.
    draw_statusbars({.help = false});
    const std::vector<std::string>& events = console_.events();
    if (events.empty()) {
        add_string(1, "{!white,black,bold!}No events to show yet");
    } else {
        const int count = static_cast<int>(events.size());
        // Rows 1 to rows - 2 lie between the status bars; when the events
        // run past them, the last of those rows says how many are left out:
        // rows - 3 events stay visible above it.
        for (int i = offset_; i < count; ++i) {
            const int shown = i - offset_;
            if (shown >= rows() - 2) {
                add_string(shown, "  (And " + std::to_string(count - offset_ - rows() + 3) + " more)");
                break;
            }
            add_string(shown + 1, events[static_cast<std::size_t>(i)]);
        }
    }
    wnoutrefresh(stdscr());
    doupdate();
}

void EventView::on_resize(int rows, int cols)
{
    BaseMode::on_resize(rows, cols);
    refresh();
}

void EventView::read_input()
{
    for (int c = wgetch(stdscr()); c != ERR; c = wgetch(stdscr())) {
        handle_key(c);
        // q and Esc leave the screen; later keys belong to the next one.
        if (!console_.is_active_mode(*this)) return;
    }
}

void EventView::handle_key(int c)
{
    if (c == 'q' || c == KEY_ESC) {
        back_to_overview();
        return;
    }
    const int jump = rows() - 3;
    const int count = static_cast<int>(console_.events().size());
    switch (c) {
        case KEY_UP:
        case 'k':
            --offset_;
            break;
        case KEY_DOWN:
        case 'j':
            ++offset_;
            break;
        case KEY_PPAGE:
            offset_ -= jump;
            break;
        case KEY_NPAGE:
            offset_ += jump;
            break;
        case KEY_HOME:
            offset_ = 0;
            break;
        case KEY_END:
            offset_ += count;
            break;
        default:
            break;
    }
    clamp_offset();
    refresh();
}

void EventView::clamp_offset()
{
    const int count = static_cast<int>(console_.events().size());
    offset_ = std::max(0, offset_);
    if (count > rows() - 3)
        offset_ = std::min(offset_, count - rows() + 3);
    else
        offset_ = 0;
}

}  // namespace ostrel::console
