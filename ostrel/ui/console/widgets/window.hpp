// A bordered window: a frame (a panel, so popups stack above the screen)
// with a title, and a content pad taller than the frame when the content
// needs it, shown from a scroll offset inside the border.
//
// Curses stays out of this header: windows and panels are only declared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ui/console/modes/base_mode.hpp"

namespace ostrel::console {

class BaseWindow {
public:
    // The frame is height x width cells at (posy, posx); the pad starts
    // with height - 1 rows and width - 2 columns. An empty encoding means
    // the terminal's.
    BaseWindow(std::string title, int width, int height, int posy = 0, int posx = 0, std::string encoding = "");
    virtual ~BaseWindow();
    BaseWindow(const BaseWindow&) = delete;
    BaseWindow& operator=(const BaseWindow&) = delete;

    const std::string& title() const { return title_; }
    void set_title(std::string title) { title_ = std::move(title); }
    const std::string& window_encoding() const { return encoding_; }
    int posy() const { return posy_; }
    int posx() const { return posx_; }
    // The reported size: the frame's after construction and resize_window,
    // the pad's after move_window (fields lay themselves out in it).
    int height() const { return height_; }
    int width() const { return width_; }

    // The content pad, where fields draw.
    WINDOW* screen() const { return screen_.get(); }
    WINDOW* outer_screen() const;
    PANEL* panel() const { return panel_.get(); }

    // Draws on the pad unless `window` is given.
    std::optional<int> add_string(int row, std::string_view text, WINDOW* window = nullptr,
                                  const DrawOptions& options = {}) const;

    void hide();
    void show();
    bool hidden() const;

    // (frame rows - 2, frame columns - 2).
    TermSize visible_content_pane_size() const;
    int visible_content_pane_height() const { return visible_content_pane_size().rows; }
    int visible_content_pane_width() const { return visible_content_pane_size().cols; }

    // Frame to rows x cols, pad to (rows - 2) x (cols - 2).
    void resize_window(int rows, int cols);
    // Positions are cut to whole cells.
    void move_window(double row, double col);
    // Grows the pad to at least `rows` rows, never shrinks it.
    void ensure_content_pane_height(int rows);

    // Erases and borders the frame, draws the title and scroll mark and
    // copies the visible part of the pad onto the screen. The terminal is
    // updated by the screen once its whole frame is drawn.
    virtual void refresh();

protected:
    // The scroll state shown by the frame; a window with a pane reports
    // the pane's. Without content taller than the frame there is no mark.
    virtual int window_content_height() const { return 0; }
    virtual int window_scroll_offset() const { return 0; }
    // Where the title goes: the frame's row 0, or, for a window that keeps
    // everything in its pad, the pad's.
    virtual WINDOW* title_window() const { return outer_screen(); }
    // The frame: erase, border, title, scroll mark.
    void draw_frame();
    // The pad from the scroll offset onto the frame's interior.
    void copy_pad();

private:
    std::string title_;
    std::string encoding_;
    int posy_ = 0;
    int posx_ = 0;
    int height_ = 0;
    int width_ = 0;
    PanelPtr panel_;
    WindowPtr screen_;
};

}  // namespace ostrel::console
