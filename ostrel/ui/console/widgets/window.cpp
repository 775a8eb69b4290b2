// Curses is included without its function-like macros: they would replace
// method names such as refresh() and erase().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/window.hpp"

#include <curses.h>
#include <panel.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::console {
namespace {

OSTREL_LOGGER("ostrel.ui.console.widgets.window");

// White on black, or the default pair before the colours are set up.
int content_pair()
{
    // get_color_pair throws out_of_range while the colours are not set up yet; pair 0 is the
    // terminal default.
    try {
        return get_color_pair("white", "black");
    } catch (const std::out_of_range&) {
        return 0;
    }
}

}  // namespace

// Frame and pad are at least 1x1 even for zero or negative sizes; the pad starts one row taller
// than the area inside the border.
BaseWindow::BaseWindow(std::string title, int width, int height, int posy, int posx, std::string encoding)
    : title_(std::move(title)),
      encoding_(std::move(encoding)),
      posy_(posy),
      posx_(posx),
      height_(height),
      width_(width),
      panel_(mkpanel(0, std::max(1, height), std::max(1, width), posy, posx)),
      screen_(mkpad(content_pair(), std::max(1, height - 1), std::max(1, width - 2)))
{
    // Either curses object failing leaves the window unusable, so the constructor throws.
    if (!panel_ || !screen_)
        throw std::runtime_error("cannot create a window of " + std::to_string(height) + "x" + std::to_string(width));
}

BaseWindow::~BaseWindow() = default;

WINDOW* BaseWindow::outer_screen() const
{
    return panel_window(panel_.get());
}

std::optional<int> BaseWindow::add_string(int row, std::string_view text, WINDOW* window,
                                          const DrawOptions& options) const
{
    // The pad is the default target, so field drawing never has to name it.
    return console::add_string(row, text, window ? window : screen_.get(), options);
}

void BaseWindow::hide()
{
    hide_panel(panel_.get());
}

void BaseWindow::show()
{
    show_panel(panel_.get());
}

bool BaseWindow::hidden() const
{
    return panel_hidden(panel_.get()) == TRUE;
}

// Takes the frame's current size, one cell of border on every side. Example: a 12x40 frame gives
// 10x38.
TermSize BaseWindow::visible_content_pane_size() const
{
    int rows = 0;
    int cols = 0;
    getmaxyx(outer_screen(), rows, cols);
    return {rows - 2, cols - 2};
}

// The panel is told of the resized frame; height_ and width_ become the frame size.
void BaseWindow::resize_window(int rows, int cols)
{
    wresize(outer_screen(), std::max(1, rows), std::max(1, cols));
    replace_panel(panel_.get(), outer_screen());
    wresize(screen_.get(), std::max(1, rows - 2), std::max(1, cols - 2));
    height_ = rows;
    width_ = cols;
}

// Moves only the panel; height_ and width_ are then read back from the pad.
void BaseWindow::move_window(double row, double col)
{
    posy_ = static_cast<int>(row);
    posx_ = static_cast<int>(col);
    move_panel(panel_.get(), posy_, posx_);
    getmaxyx(screen_.get(), height_, width_);
}

void BaseWindow::ensure_content_pane_height(int rows)
{
    int pad_rows = 0;
    int pad_cols = 0;
    getmaxyx(screen_.get(), pad_rows, pad_cols);
    // Only growing resizes the pad, so content drawn below the frame survives a smaller request.
    if (rows > pad_rows) wresize(screen_.get(), rows, pad_cols);
}

void BaseWindow::draw_frame()
{
    WINDOW* const outer = outer_screen();
    werase(outer);
    box(outer, 0, 0);
    if (!title_.empty()) {
        // The title is centred on width_ by character count, at column 1 or more. Example: width
        // 40 and a 10-character title give column 15.
        const int col = std::max(1, width_ / 2 - static_cast<int>(char_count(title_)) / 2);
        console::add_string(0, "{!white,black,bold!}" + title_, title_window(), DrawOptions{.col = col, .pad = false});
    }
    const int visible = visible_content_pane_height();
    const int content = window_content_height();
    if (content > visible && visible > 0) {
        // The mark's row scales the offset over the scrollable range, from row 1 at offset 0 to
        // the last interior row. Example: 10 visible rows, 30 content rows and offset 20 give 11,
        // clamped to 10.
        const int row = std::min(visible, visible * window_scroll_offset() / (content - visible) + 1);
        console::add_string(row, "{!red,black,bold!}#", outer,
                            DrawOptions{.col = getmaxx(outer) - 1, .pad = false, .trim = ""});
    }
}

void BaseWindow::copy_pad()
{
    const TermSize visible = visible_content_pane_size();
    const int offset = window_scroll_offset();
    // The pad must reach the last row shown, or curses refuses the copy.
    ensure_content_pane_height(offset + visible.rows);
    // The target rectangle is the interior of the frame in screen coordinates, one cell inside the
    // border.
    const int top = posy_ + 1;
    const int left = posx_ + 1;
    const int bottom = posy_ + visible.rows;
    const int right = posx_ + visible.cols;
    // pnoutrefresh only stages the copy; a rectangle that does not fit is logged with a stack
    // trace instead of stopping the refresh.
    if (pnoutrefresh(screen_.get(), offset, 0, top, left, bottom, right) == ERR)
        logger().warning("Error on screen.noutrefresh({}, {}, {}, {}, {}, {}): {}\n{}", offset, 0, top, left, bottom,
                         right, "the rectangle does not fit the pad or the terminal", stack_text(8, 1));
}

void BaseWindow::refresh()
{
    // A hidden window stages nothing, so it cannot draw over the windows above it.
    if (hidden()) return;
    draw_frame();
    wnoutrefresh(outer_screen());
    // The pad is copied after the frame is staged, so its rows overwrite the erased interior.
    copy_pad();
}

}  // namespace ostrel::console
