/*
 * Sidebar is an input pane in a window placed at row 1, column 0, with immediate action always
 * forced on. Up and Down move between fields; when resizing is allowed, "+" and "-" change the
 * width by one column. Any other key goes to the base pane. Refresh grows the content pad to fit
 * the fields and borders, erases it and redraws the fields. As a field parent, it forwards popups
 * to its screen when that screen is a PopupsHandler, and it reports the screen's size.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/sidebar.hpp"

#include <curses.h>

#include <utility>

#include "ostrel/log/log.hpp"

namespace ostrel::console {
namespace {

OSTREL_LOGGER("ostrel.ui.console.widgets.sidebar");

// The caller's pane options are copied and immediate_action is overwritten, so the constructor
// argument cannot switch it off.
PaneOptions with_immediate_action(PaneOptions pane)
{
    pane.immediate_action = true;
    return pane;
}

}  // namespace

PaneOptions Sidebar::north_bordered_pane()
{
    PaneOptions pane;
    pane.border_off_north = 1;
    return pane;
}

// An absent title reaches the pane as an empty string.
Sidebar::Sidebar(BaseMode& parent, int width, int height, std::optional<std::string> title, bool allow_resize,
                 PaneOptions pane)
    : WindowPane(title.value_or(""), width, height, 1, 0, parent.encoding(), with_immediate_action(pane)),
      parent_(parent),
      allow_resize_(allow_resize)
{
}

bool Sidebar::has_focus() const
{
    // A hidden sidebar never counts as focused, even after set_focused(true).
    return focused_ && !hidden();
}

void Sidebar::on_resize(int width)
{
    // Only the width changes; the outer window keeps its current height.
    resize_window(getmaxy(outer_screen()), width);
}

ReadState Sidebar::handle_read(int c)
{
    if (c == KEY_UP) {
        move_active_up(1);
    } else if (c == KEY_DOWN) {
        move_active_down(1);
    } else if (allow_resize_ && (c == '+' || c == '-')) {
        // The new width is computed from the current outer window width, one column more or less;
        // no bound is applied here.
        on_resize(getmaxx(outer_screen()) + (c == '+' ? 1 : -1));
    } else {
        return BaseInputPane::handle_read(c);
    }
    return ReadState::READ;
}

void Sidebar::refresh()
{
    const PaneOptions& pane = pane_options();
    // The pad must hold every field row plus both border offsets before rendering. For example, 10
    // content rows with a north border of 1 need 11 rows.
    ensure_content_pane_height(get_content_height() + pane.border_off_north + pane.border_off_south);
    // Fields draw only their text: a text that became shorter (a count
    // with fewer digits, or a narrower sidebar) would leave the end of the
    // old one behind.
    werase(screen());
    render_inputs(has_focus());
    BaseWindow::refresh();
}

void Sidebar::push_popup(std::shared_ptr<Popup> popup, bool clear)
{
    // Not every screen keeps popups, so the parent is checked at run time for the PopupsHandler
    // interface.
    if (auto* const popups = dynamic_cast<PopupsHandler*>(&parent_)) {
        popups->push_popup(std::move(popup), clear);
        return;
    }
    logger().warning("The screen {} of a sidebar keeps no popups: a popup is dropped", parent_.mode_name());
}

std::shared_ptr<Popup> Sidebar::pop_popup()
{
    auto* const popups = dynamic_cast<PopupsHandler*>(&parent_);
    // Returns nullptr when the parent screen keeps no popups.
    return popups ? popups->pop_popup() : nullptr;
}

int Sidebar::rows() const
{
    // Sizes come from the parent screen, not from the sidebar's own window.
    return parent_.rows();
}

int Sidebar::cols() const
{
    return parent_.cols();
}

}  // namespace ostrel::console
