// A sidebar: an input pane in a bordered window at row 1, column 0 of its
// screen, shown, hidden and focused by the screen.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ostrel/ui/console/widgets/popup.hpp"

namespace ostrel::console {

class Sidebar : public WindowPane {
public:
    // Immediate action is always on. The title is drawn into the content
    // pad (row 0, which scrolls with the content; keep it free with a north
    // border of 1).
    Sidebar(BaseMode& parent, int width, int height, std::optional<std::string> title = std::nullopt,
            bool allow_resize = false, PaneOptions pane = {});

    // Pane options keeping the pad's row 0 free (a north border of 1).
    static PaneOptions north_bordered_pane();

    BaseMode& parent() const { return parent_; }
    bool allow_resize() const { return allow_resize_; }
    void set_focused(bool focused) { focused_ = focused; }
    // Focused and not hidden.
    bool has_focus() const;
    // The base resizes the frame to the new width.
    virtual void on_resize(int width);

    // Up and Down move the active field; with allow_resize "+" and "-"
    // widen and narrow the frame; other keys go to the pane.
    ReadState handle_read(int c) override;
    // Renders focused only with focus; the pad is not erased first.
    void refresh() override;

    // FieldParent: the parent screen's stack (when it keeps one) and size.
    void push_popup(std::shared_ptr<Popup> popup, bool clear = false) override;
    std::shared_ptr<Popup> pop_popup() override;
    int rows() const override;
    int cols() const override;

protected:
    WINDOW* title_window() const override { return screen(); }

private:
    BaseMode& parent_;
    bool allow_resize_;
    bool focused_ = false;
};

}  // namespace ostrel::console
