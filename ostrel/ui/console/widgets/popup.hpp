// Popups drawn over a screen: the stack a screen keeps (PopupsHandler), the
// base popup with its sizing and placement, and the three kinds: a menu of
// selectable lines (SelectablePopup), a message box (MessagePopup) and a
// form (InputPopup). Every popup is an input pane in a bordered window
// (WindowPane), so the pane logic is shared by all of them and the sidebar.
//
// Popups are held in shared pointers: a popup's callback may pop the popup
// from its stack while the popup is still handling the key, and the popup
// keeps itself alive until it has finished.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ui/console/widgets/input_pane.hpp"
#include "ostrel/ui/console/widgets/window.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::console {

class Popup;

// Popup placements.
enum class ALIGN {
    TOP_LEFT = 1,
    TOP_CENTER = 2,
    TOP_RIGHT = 3,
    MIDDLE_LEFT = 4,
    MIDDLE_CENTER = 5,
    MIDDLE_RIGHT = 6,
    BOTTOM_LEFT = 7,
    BOTTOM_CENTER = 8,
    BOTTOM_RIGHT = 9,
    DEFAULT = MIDDLE_CENTER,
};

// A stack of popups, kept by screens and preference pages. The owner gives
// every key to popup() first (popup_handle_read does that), pops it when it
// reports closed, and refreshes it last when drawing.
class PopupsHandler {
public:
    virtual ~PopupsHandler();

    // The top popup, or null.
    Popup* popup() const;
    // Puts `popup` on top, after emptying the stack when `clear` is set.
    virtual void push_popup(std::shared_ptr<Popup> popup, bool clear = false);
    // Removes and answers the top popup; null when the stack is empty.
    virtual std::shared_ptr<Popup> pop_popup();
    // A MessagePopup with this stack as its parent.
    void report_message(std::string title, std::string message);

    // The key to the top popup, which is popped when it closed; nothing
    // when there is no popup.
    std::optional<ReadState> popup_handle_read(int c);
    // Refreshes the top popup, if any.
    void refresh_popup() const;

    // The area popups size and place themselves in, and the encoding form
    // popups draw with. A stack that is also a BaseMode answers the
    // screen's; others override these.
    virtual TermSize popup_area() const;
    virtual std::string popup_encoding() const;

private:
    std::vector<std::shared_ptr<Popup>> popups_;
};

// What a popup is drawn over: a popup stack (a screen, a page) or a field's
// parent (a choice box opens its list from inside a pane). The referred
// object must outlive the popup.
class PopupParentRef {
public:
    PopupParentRef(PopupsHandler& handler) : handler_(&handler) {}
    PopupParentRef(FieldParent& parent) : field_parent_(&parent) {}

    int rows() const;
    int cols() const;
    std::string encoding() const;
    void push_popup(std::shared_ptr<Popup> popup, bool clear = false) const;
    std::shared_ptr<Popup> pop_popup() const;

private:
    PopupsHandler* handler_ = nullptr;
    FieldParent* field_parent_ = nullptr;
};

// An input pane in a bordered window: the window supplies the pane's
// drawing parts, the pane supplies the window's scroll state.
class WindowPane : public BaseInputPane, public BaseWindow {
public:
    WindowPane(std::string title, int width, int height, int posy, int posx, std::string encoding,
               PaneOptions pane = {});

    int visible_content_pane_height() const override { return BaseWindow::visible_content_pane_height(); }
    WINDOW* pane_screen() const override { return screen(); }
    std::optional<int> add_string(int row, std::string_view text, WINDOW* window = nullptr,
                                  const DrawOptions& options = {}) override;
    int width() const override { return BaseWindow::width(); }
    std::string encoding() const override { return window_encoding(); }

protected:
    int window_content_height() const override { return get_content_height(); }
    int window_scroll_offset() const override { return lineoff(); }
};

// What a popup's close callback gets.
struct PopupResult {
    // A form's values map, or what close() was given; none when the popup
    // closed with nothing to do (callbacks then do nothing).
    Value data = {};
    bool state_changed = false;
    // A form asks its owner to close it (Esc).
    bool close = false;
    Popup* base_popup = nullptr;
};
using CloseCallback = std::function<void(const PopupResult&)>;

struct PopupOptions {
    // A fraction in (0, 1] of the parent's rows/columns less 2, or a whole
    // number; 0 is half the parent, -1 the whole parent.
    double width_req = 0;
    double height_req = 0;
    ALIGN align = ALIGN::DEFAULT;
    CloseCallback close_cb = {};
    // Lends its width and height requests where these are 0.
    const Popup* base_popup = nullptr;
};

struct PopupGeometry {
    int height = 0;
    int width = 0;
    int posy = 0;
    int posx = 0;
    friend bool operator==(const PopupGeometry&, const PopupGeometry&) = default;
};
// The size and place of a popup in a parent of rows x cols.
PopupGeometry calculate_size(double height_req, double width_req, ALIGN align, int rows, int cols);

class Popup : public WindowPane, public std::enable_shared_from_this<Popup> {
public:
    Popup(PopupParentRef parent, std::string title, PopupOptions popup = {}, PaneOptions pane = {},
          std::string encoding = "");

    const PopupParentRef& parent() const { return parent_; }
    double width_req() const { return width_req_; }
    double height_req() const { return height_req_; }
    ALIGN align() const { return align_; }
    bool closed() const { return closed_; }
    const CloseCallback& close_cb() const { return close_cb_; }
    void set_close_cb(CloseCallback cb) { close_cb_ = std::move(cb); }

    // Marks the popup closed, calls close_cb with `data` (unless call_cb is
    // false) and hides the panel.
    void close(const Value& data = Value(), bool call_cb = true);
    // Size and place again from the parent.
    virtual void handle_resize();
    // Erases the pad, renders the fields focused, then the window.
    void refresh() override;

    // FieldParent: the parent's stack and size.
    void push_popup(std::shared_ptr<Popup> popup, bool clear = false) override;
    std::shared_ptr<Popup> pop_popup() override;
    int rows() const override { return parent_.rows(); }
    int cols() const override { return parent_.cols(); }

protected:
    void set_height_req(double height_req) { height_req_ = height_req; }
    // An owner that keeps this popup alive until the end of the current
    // key, also when a callback pops it.
    std::shared_ptr<Popup> keep_alive();

private:
    PopupParentRef parent_;
    double width_req_;
    double height_req_;
    ALIGN align_;
    CloseCallback close_cb_;
    bool closed_ = false;
};

// --- menu -----------------------------------------------------------------

class SelectablePopup;

// What a menu's selection callback gets.
struct MenuSelection {
    // The active line's name; none when the menu was cancelled with Esc.
    std::optional<std::string> name = std::nullopt;
    // The menu's cb_args and "data": each line's name to its cb_arg; empty
    // when cancelled.
    Map args = {};
    SelectablePopup* popup = nullptr;
};
// Answers whether the menu should close.
using SelectionCallback = std::function<bool(const MenuSelection&)>;
// Keys the menu does not take.
using InputCallback = std::function<void(int key)>;

struct LineOptions {
    // The first "_" is dropped and the letter after it underlined.
    bool use_underline = true;
    Value cb_arg = {};
    // A colour name: the line in that colour on black, on white when active.
    std::optional<std::string> foreground = std::nullopt;
    bool selectable = true;
    // Makes the line the active one.
    bool selected = false;
    FieldOptions field = {};
};

class SelectablePopup : public Popup {
public:
    SelectablePopup(PopupParentRef parent, std::string title, SelectionCallback selection_cb, PopupOptions popup = {},
                    InputCallback input_cb = {}, PaneOptions pane = {}, Map cb_args = {});

    TextField* add_line(std::string name, std::string text, LineOptions line = {});
    // An unselectable line named "" filled with `fill`, or the message
    // alone when given.
    DividerField* add_divider(std::optional<std::string> message = std::nullopt, std::string fill = "-",
                              bool fill_width = true);
    int current_selection() const { return active_input(); }
    // Capped to the last line.
    void set_selection(int index);
    const Map& cb_args() const { return cb_args_; }
    const Map& line_args() const { return line_args_; }

    // Enter selects, Esc cancels, other keys go to input_cb.
    ReadState handle_read(int c) override;

private:
    SelectionCallback selection_cb_;
    InputCallback input_cb_;
    Map cb_args_;
    // Line name -> cb_arg.
    Map line_args_;
};

// --- message box ------------------------------------------------------------

class MessagePopup : public Popup {
public:
    // A fractional height request becomes the smaller of the wrapped lines
    // + 2 and that fraction of the parent's rows.
    MessagePopup(PopupParentRef parent, std::string title, std::string message, ALIGN align = ALIGN::DEFAULT,
                 double height_req = 0.75, double width_req = 0.5);

    const std::string& message() const { return message_; }
    // Navigation scrolls the text; Esc closes.
    ReadState handle_read(int c) override;

private:
    std::string message_;
};

// --- form ---------------------------------------------------------------------

class InputPopup : public Popup {
public:
    // Draws with the parent's encoding.
    InputPopup(PopupParentRef parent, std::string title, PopupOptions popup = {}, PaneOptions pane = {});

    // Enter hands the values to close_cb (close false); Esc hands them with
    // close true, then closes (close_cb once more, with no data). A form
    // takes every key.
    ReadState handle_read(int c) override;
    // With immediate action: close_cb with the values, the given
    // state_changed and close false.
    void immediate_action_cb(bool state_changed = true) override;

private:
    void call_close_cb(bool state_changed, bool close);
};

// For a form's close callback that has applied what Enter handed it:
// closes the form without calling the callback again, so its owner pops it
// and a second Enter cannot send the same request once more. Does nothing
// for the Esc calls, which close the form themselves.
void close_applied(const PopupResult& result);

}  // namespace ostrel::console
