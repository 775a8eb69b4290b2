/*
 * Sizes and places popups, keeps the popup stack and implements the menu, message box and form
 * popups on top of the shared window pane. An owner hands a key to popup_handle_read, which passes
 * it to the top popup. Each kind lets the pane handle navigation and field keys first, then acts
 * on Enter, Esc or other keys, often through a user callback. A popup that marked itself closed
 * during that key is then dropped from the stack. A popup's size comes from its requests and its
 * parent's area, both when it is built and again on handle_resize.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/popup.hpp"

#include <curses.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {
namespace {

// Only (0, 1] counts as a fraction, so 0 and -1 pass through requested unchanged as the special
// values calculate_size tests for.
bool is_fraction(double request)
{
    return request > 0 && request <= 1;
}

// Rows 24 with request 0.5 gives floor(22 * 0.5) = 11; a request of 40 gives 40, and 1.5 truncates
// to 1.
int requested(double request, int available)
{
    return is_fraction(request) ? static_cast<int>(std::floor(available * request)) : static_cast<int>(request);
}

enum class Edge { START, MIDDLE, END };

// ALIGN runs 1..9 row by row, so (value - 1) / 3 is the row and (value - 1) % 3 the column:
// BOTTOM_LEFT = 7 gives index 6, END vertically and START horizontally.
Edge vertical(ALIGN align)
{
    const int index = static_cast<int>(align) - 1;
    return static_cast<Edge>(index / 3);
}

Edge horizontal(ALIGN align)
{
    const int index = static_cast<int>(align) - 1;
    return static_cast<Edge>(index % 3);
}

// "Q_uit" -> "Q{!+underline!}u{!-underline!}it".
std::string underline_first_marked(const std::string& text)
{
    // Only the first "_" is handled; a trailing "_" is simply dropped with nothing underlined, and
    // the underline spans the bytes char_offset gives for one character.
    const auto mark = text.find('_');
    if (mark == std::string::npos) return text;
    const std::string rest = text.substr(mark + 1);
    if (rest.empty()) return text.substr(0, mark);
    const std::size_t letter = char_offset(rest, 1);
    return text.substr(0, mark) + "{!+underline!}" + rest.substr(0, letter) + "{!-underline!}" + rest.substr(letter);
}

}  // namespace

// --- geometry --------------------------------------------------------------------

PopupGeometry calculate_size(double height_req, double width_req, ALIGN align, int rows, int cols)
{
    // Height is limited to rows - 2 but width to the full cols: with 24 x 80 and requests 0.5, the
    // height is 11 and the width floor(78 * 0.5) = 39; a request of 0 gives 12 and 40 instead.
    PopupGeometry g;
    g.height = requested(height_req, rows - 2);
    if (g.height == 0)
        g.height = rows / 2;
    else if (g.height == -1 || g.height > rows - 2)
        g.height = rows - 2;

    g.width = requested(width_req, cols - 2);
    if (g.width == 0)
        g.width = cols / 2;
    else if (g.width == -1 || g.width >= cols)
        g.width = cols;

    // START leaves row 0 free and END leaves the last row free. MIDDLE for 24 rows and height 11
    // gives 12 - 5.5 = 6.5, truncated to 6; for 80 columns and width 39 it gives 20.
    switch (vertical(align)) {
        case Edge::START:
            g.posy = 1;
            break;
        case Edge::MIDDLE:
            g.posy = static_cast<int>(rows / 2.0 - g.height / 2.0);
            break;
        case Edge::END:
            g.posy = rows - g.height - 1;
            break;
    }
    switch (horizontal(align)) {
        case Edge::START:
            g.posx = 0;
            break;
        case Edge::MIDDLE:
            g.posx = static_cast<int>(cols / 2.0 - g.width / 2.0);
            break;
        case Edge::END:
            g.posx = cols - g.width;
            break;
    }
    return g;
}

// --- the stack -----------------------------------------------------------------

PopupsHandler::~PopupsHandler() = default;

Popup* PopupsHandler::popup() const
{
    return popups_.empty() ? nullptr : popups_.back().get();
}

void PopupsHandler::push_popup(std::shared_ptr<Popup> popup, bool clear)
{
    // Clearing drops the stack's owners, so popups held nowhere else are destroyed here.
    if (clear) popups_.clear();
    popups_.push_back(std::move(popup));
}

std::shared_ptr<Popup> PopupsHandler::pop_popup()
{
    if (popups_.empty()) return nullptr;
    std::shared_ptr<Popup> top = std::move(popups_.back());
    popups_.pop_back();
    return top;
}

void PopupsHandler::report_message(std::string title, std::string message)
{
    push_popup(std::make_shared<MessagePopup>(*this, std::move(title), std::move(message)));
}

std::optional<ReadState> PopupsHandler::popup_handle_read(int c)
{
    // No optional result tells the owner to handle the key itself.
    if (popups_.empty()) return std::nullopt;
    // A copy of the owner keeps the popup alive even if its callback pops it during handle_read.
    const std::shared_ptr<Popup> top = popups_.back();
    const ReadState result = top->handle_read(c);
    // Its callback may have popped it, or pushed another popup above it.
    if (top->closed()) std::erase(popups_, top);
    return result;
}

void PopupsHandler::refresh_popup() const
{
    if (Popup* const top = popup()) top->refresh();
}

TermSize PopupsHandler::popup_area() const
{
    // Without a BaseMode the whole curses screen is used, or a zero size before curses has created
    // stdscr.
    if (const auto* screen = dynamic_cast<const BaseMode*>(this)) return {screen->rows(), screen->cols()};
    if (!::stdscr) return {};
    return {getmaxy(::stdscr), getmaxx(::stdscr)};
}

std::string PopupsHandler::popup_encoding() const
{
    if (const auto* screen = dynamic_cast<const BaseMode*>(this)) return screen->encoding();
    return {};
}

// --- parents -----------------------------------------------------------------------

int PopupParentRef::rows() const
{
    // Each constructor sets exactly one pointer, so when handler_ is null field_parent_ is the one
    // set.
    return handler_ ? handler_->popup_area().rows : field_parent_->rows();
}

int PopupParentRef::cols() const
{
    return handler_ ? handler_->popup_area().cols : field_parent_->cols();
}

std::string PopupParentRef::encoding() const
{
    return handler_ ? handler_->popup_encoding() : field_parent_->encoding();
}

void PopupParentRef::push_popup(std::shared_ptr<Popup> popup, bool clear) const
{
    if (handler_)
        handler_->push_popup(std::move(popup), clear);
    else
        field_parent_->push_popup(std::move(popup), clear);
}

std::shared_ptr<Popup> PopupParentRef::pop_popup() const
{
    return handler_ ? handler_->pop_popup() : field_parent_->pop_popup();
}

// --- pane in a window ----------------------------------------------------------------

WindowPane::WindowPane(std::string title, int width, int height, int posy, int posx, std::string encoding,
                       PaneOptions pane)
    : BaseInputPane(pane), BaseWindow(std::move(title), width, height, posy, posx, std::move(encoding))
{
}

std::optional<int> WindowPane::add_string(int row, std::string_view text, WINDOW* window, const DrawOptions& options)
{
    return BaseWindow::add_string(row, text, window, options);
}

// --- popup -----------------------------------------------------------------------------

namespace {

PopupOptions with_base_requests(PopupOptions popup)
{
    // Only zero requests borrow: own width 0 and base width 0.6 gives 0.6. A base whose own
    // request is 0 still leaves half the parent.
    if (popup.base_popup) {
        if (popup.width_req == 0) popup.width_req = popup.base_popup->width_req();
        if (popup.height_req == 0) popup.height_req = popup.base_popup->height_req();
    }
    return popup;
}

PopupGeometry geometry_in(const PopupParentRef& parent, const PopupOptions& popup)
{
    return calculate_size(popup.height_req, popup.width_req, popup.align, parent.rows(), parent.cols());
}

}  // namespace

// The window needs its size at construction, so the geometry is computed in the initializers and
// placed at 0,0, then moved in the body. The stored requests include borrowed ones, so
// handle_resize and popups lending from this one see them.
Popup::Popup(PopupParentRef parent, std::string title, PopupOptions popup, PaneOptions pane, std::string encoding)
    : WindowPane(std::move(title), geometry_in(parent, with_base_requests(popup)).width,
                 geometry_in(parent, with_base_requests(popup)).height, 0, 0, std::move(encoding), pane),
      parent_(parent),
      width_req_(with_base_requests(popup).width_req),
      height_req_(with_base_requests(popup).height_req),
      align_(popup.align),
      close_cb_(std::move(popup.close_cb))
{
    const PopupGeometry g = geometry_in(parent_, with_base_requests(popup));
    move_window(g.posy, g.posx);
}

std::shared_ptr<Popup> Popup::keep_alive()
{
    // Null when no shared pointer owns the popup, as during construction, and then nothing is kept
    // alive.
    return weak_from_this().lock();
}

void Popup::close(const Value& data, bool call_cb)
{
    // closed_ is set before the callback so that popup_handle_read and close_applied see the popup
    // as closed even when the callback returns into them.
    const auto self = keep_alive();
    closed_ = true;
    if (call_cb && close_cb_) {
        // A copy: the callback may replace the popup's callback or drop the
        // popup's last owner.
        const CloseCallback cb = close_cb_;
        cb(PopupResult{.data = data, .base_popup = this});
    }
    hide();
}

void Popup::handle_resize()
{
    // Uses the stored requests, so MessagePopup can change height_req first and then call this to
    // resize and re-centre.
    const PopupGeometry g = calculate_size(height_req_, width_req_, align_, parent_.rows(), parent_.cols());
    resize_window(g.height, g.width);
    move_window(g.posy, g.posx);
}

void Popup::refresh()
{
    werase(screen());
    const PaneOptions& pane = pane_options();
    // The pad must hold every field plus the north and south border rows before rendering, or
    // lower fields are cut off.
    ensure_content_pane_height(get_content_height() + pane.border_off_north + pane.border_off_south);
    render_inputs(true);
    BaseWindow::refresh();
}

void Popup::push_popup(std::shared_ptr<Popup> popup, bool clear)
{
    // Popups opened from fields inside this one go onto the parent's stack, not a stack of their
    // own.
    parent_.push_popup(std::move(popup), clear);
}

std::shared_ptr<Popup> Popup::pop_popup()
{
    return parent_.pop_popup();
}

// --- menu --------------------------------------------------------------------------------

SelectablePopup::SelectablePopup(PopupParentRef parent, std::string title, SelectionCallback selection_cb,
                                 PopupOptions popup, InputCallback input_cb, PaneOptions pane, Map cb_args)
    : Popup(parent, std::move(title), std::move(popup), pane),
      selection_cb_(std::move(selection_cb)),
      input_cb_(std::move(input_cb)),
      cb_args_(std::move(cb_args))
{
}

TextField* SelectablePopup::add_line(std::string name, std::string text, LineOptions line)
{
    FieldOptions field = std::move(line.field);
    // A foreground of "red" gives "red,black" and "red,white", overriding those keys in
    // line.field.fmt.
    if (line.foreground) {
        field.fmt["color"] = *line.foreground + ",black";
        field.fmt["color_active"] = *line.foreground + ",white";
    }
    if (line.use_underline) text = underline_first_marked(text);
    TextField* const added = add_text_field(name, text, line.selectable, std::move(field));
    // A refused line records no cb_arg; a selected line becomes active at the last index, the one
    // just appended.
    if (!added) return nullptr;
    line_args_.set(name, std::move(line.cb_arg));
    if (line.selected) set_active_input(static_cast<int>(inputs().size()) - 1);
    return added;
}

DividerField* SelectablePopup::add_divider(std::optional<std::string> message, std::string fill, bool fill_width)
{
    // The fill is repeated across the width only when there is no message and fill_width is set.
    const bool repeat = !message && fill_width;
    return add_divider_field("", message ? *message : fill, DividerOptions{.selectable = false, .fill_width = repeat});
}

void SelectablePopup::set_selection(int index)
{
    // With 5 lines, index 9 gives 4 and -2 gives 0; an empty menu gives 0.
    const int last = static_cast<int>(inputs().size()) - 1;
    set_active_input(std::max(0, std::min(index, last)));
}

ReadState SelectablePopup::handle_read(int c)
{
    const auto self = keep_alive();
    if (is_enter_key(c)) {
        const BaseField* const line = active_field();
        // Enter on a line without input, or with no callback, still counts as read. args["data"]
        // holds every line's cb_arg, not only the active one's.
        if (line && line->has_input() && selection_cb_) {
            Map args = cb_args_;
            args.set("data", line_args_);
            const SelectionCallback cb = selection_cb_;
            if (cb(MenuSelection{.name = line->name(), .args = std::move(args), .popup = this})) close();
        }
        return ReadState::READ;
    }
    const ReadState navigated = BaseInputPane::handle_read(c);
    if (navigated != ReadState::IGNORED) return navigated;
    // close() runs first, so close_cb is called and the popup is marked closed before the
    // selection callback hears of the cancel.
    if (c == KEY_ESC) {
        close();
        const SelectionCallback cb = selection_cb_;
        if (cb && cb(MenuSelection{.popup = this})) close();
        return ReadState::READ;
    }
    // Other keys are reported IGNORED even after input_cb took them, so the owner may act on them
    // too; refresh is skipped when the callback closed the popup.
    if (input_cb_) {
        const InputCallback cb = input_cb_;
        cb(c);
        if (!closed()) refresh();
    }
    return ReadState::IGNORED;
}

// --- message box -------------------------------------------------------------------------------

MessagePopup::MessagePopup(PopupParentRef parent, std::string title, std::string message, ALIGN align,
                           double height_req, double width_req)
    : Popup(parent, std::move(title), PopupOptions{.width_req = width_req, .height_req = height_req, .align = align},
            PaneOptions{.immediate_action = true}),
      message_(std::move(message))
{
    // The message is wrapped to width() - 3 columns, and 2 rows are added for the border. With 5
    // lines, 24 parent rows and 0.75, min(7, 18) gives 7; 30 lines give 18. Whole-number requests
    // keep calculate_size's result.
    if (is_fraction(height_req)) {
        const int lines = static_cast<int>(wrap_string(message_, width() - 3, 3).size());
        const int most = static_cast<int>(std::floor(this->parent().rows() * height_req));
        set_height_req(std::min(lines + 2, most));
        handle_resize();
    }
    add_text_area("TextMessage", message_);
}

ReadState MessagePopup::handle_read(int c)
{
    // The text has no field to move between: the keys scroll it, Home and
    // End to its ends and the page keys by what the window shows.
    const int visible = visible_content_pane_height();
    // Content of 40 rows, 1 border row on each side and 20 visible rows give last = 22; Page Down
    // from 10 goes to 30, clamped to 22.
    const int last =
        std::max(0, get_content_height() + pane_options().border_off_north + pane_options().border_off_south - visible);
    const int page = std::max(1, visible);
    std::optional<int> offset;
    if (c == KEY_HOME)
        offset = 0;
    else if (c == KEY_END)
        offset = last;
    else if (c == KEY_NPAGE)
        offset = lineoff() + page;
    else if (c == KEY_PPAGE)
        offset = lineoff() - page;
    if (offset) {
        set_lineoff(std::clamp(*offset, 0, last));
        return ReadState::READ;
    }
    // Esc closes with no data, so close_cb gets an empty value.
    const ReadState navigated = BaseInputPane::handle_read(c);
    if (navigated != ReadState::IGNORED) return navigated;
    if (c == KEY_ESC) {
        close();
        return ReadState::READ;
    }
    return ReadState::IGNORED;
}

// --- form -----------------------------------------------------------------------------------------

InputPopup::InputPopup(PopupParentRef parent, std::string title, PopupOptions popup, PaneOptions pane)
    : Popup(parent, std::move(title), std::move(popup), pane, parent.encoding())
{
}

void InputPopup::call_close_cb(bool state_changed, bool close)
{
    if (!close_cb()) return;
    const CloseCallback cb = close_cb();
    cb(PopupResult{.data = get_values(), .state_changed = state_changed, .close = close, .base_popup = this});
}

void InputPopup::immediate_action_cb(bool state_changed)
{
    call_close_cb(state_changed, false);
}

ReadState InputPopup::handle_read(int c)
{
    const auto self = keep_alive();
    // Field keys and navigation come first. Enter then hands the values without closing and hides
    // the cursor. Esc hands them with close true and then closes, which calls close_cb again with
    // no data. Any key returns READ.
    const ReadState handled = BaseInputPane::handle_read(c);
    if (handled != ReadState::IGNORED) return handled;
    if (is_enter_key(c)) {
        call_close_cb(false, false);
        safe_curs_set(Curser::INVISIBLE);
    } else if (c == KEY_ESC) {
        call_close_cb(false, true);
        close();
    } else if (!closed()) {
        refresh();
    }
    return ReadState::READ;
}

void close_applied(const PopupResult& result)
{
    // A form called from Enter with close false and still open is closed without its callback,
    // which prevents recursion. popup_handle_read then removes it from the stack.
    if (result.close || !result.base_popup || result.base_popup->closed()) return;
    result.base_popup->close(Value(), false);
}

}  // namespace ostrel::console
