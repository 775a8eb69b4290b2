// Curses is included without its function-like macros: they would replace
// method names such as move() and refresh().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/checked_input.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/field_support.hpp"

namespace ostrel::console {

using field_support::at_col;
using field_support::format_text;

namespace {

// Each checked-state format key paired with its default value. Every default is the name of
// another key, which forms chains such as font_unfocused_checked → font_checked → font.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> CHECKED_FMT_KEYS = {{
    {"font_checked", "font"},
    {"font_unfocused_checked", "font_checked"},
    {"font_active_checked", "font_active"},
    {"font_unfocused_active_checked", "font_active_checked"},
    {"color_checked", "color"},
    {"color_active_checked", "color_active"},
    {"color_unfocused_checked", "color_checked"},
    {"color_unfocused_active_checked", "color_unfocused_active"},
}};

}  // namespace

// --- CheckedInput -----------------------------------------------------------

CheckedInput::CheckedInput(FieldParent& parent, std::string name, std::string message, CheckedInputOptions check,
                           FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)), checked_(check.checked)
{
    // The message was moved into the base, so the base's message_ is read here and not the
    // moved-from parameter.
    force_fmt_key("msg", message_);
    force_fmt_key("checkbox_format", std::move(check.checkbox_format));
    force_fmt_key("unchecked_char", std::move(check.unchecked_char));
    force_fmt_key("checked_char", std::move(check.checked_char));
    // Unlike the four keys above, these go through set_fmt_key rather than force_fmt_key.
    for (const auto& [key, default_value] : CHECKED_FMT_KEYS) set_fmt_key(std::string(key), std::string(default_value));
}

FmtKeys CheckedInput::get_fmt_keys(bool focused, bool active, std::string_view color_base) const
{
    // The "_checked" suffix is passed only while the box is ticked, so the keys from
    // CHECKED_FMT_KEYS style a checked box and the plain names style an unchecked one.
    return fmt_key_names(focused, active, color_base, checked_ ? "_checked" : "");
}

bool CheckedInput::set_message(std::string message)
{
    // The base gets a copy, because the message is moved into the "msg" key afterwards. The result
    // is true if the base reports a change or if the stored "msg" key differed.
    bool changed = InputField::set_message(message);
    if (fmt_key("msg") != message) changed = true;
    force_fmt_key("msg", std::move(message));
    return changed;
}

std::string CheckedInput::box_text() const
{
    // With the default options, "[%s] " and "X" give "[X] ", and "[%s] " and " " give "[ ] ".
    return format_text(fmt_key("checkbox_format"), fmt_key(checked_ ? "checked_char" : "unchecked_char"));
}

int CheckedInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // The box and the formatted message share one row, so a check box always takes one line.
    parent().add_string(row, box_text() + build_fmt_string(options.focused, options.active, message_), screen,
                        at_col(options.col));
    return 1;
}

ReadState CheckedInput::handle_read(int c)
{
    // Only the space bar toggles. Every other key comes back IGNORED so the parent can handle it.
    if (c != KEY_SPACE) return ReadState::IGNORED;
    checked_ = !checked_;
    return ReadState::CHANGED;
}

void CheckedInput::set_value(const Value& value)
{
    // A bool is taken as it is, and a number is checked when nonzero (0.0 gives unchecked). A none
    // value gives unchecked, and any other kind of value gives checked.
    checked_ = value.is_bool() ? value.as_bool() : (value.is_number() ? value.as_float() != 0 : !value.is_none());
}

// --- CheckedPlusInput -------------------------------------------------------

CheckedPlusInput::CheckedPlusInput(FieldParent& parent, std::string name, std::string message,
                                   std::unique_ptr<InputField> child, CheckedPlusOptions plus, FieldOptions options)
    : CheckedInput(parent, std::move(name), std::move(message), CheckedInputOptions{.checked = plus.checked},
                   std::move(options)),
      child_(std::move(child)),
      child_always_visible_(plus.child_always_visible),
      show_usage_hints_(plus.show_usage_hints),
      msg_fmt_(std::move(plus.msg_fmt))
{
    // render and height dereference child_ without a check, so a null child is refused here.
    if (!child_) throw std::invalid_argument("CheckedPlusInput needs a child field");
}

int CheckedPlusInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    RenderOptions box = options;
    // While the child has focus, the box is drawn inactive so that only one part looks active.
    box.active = options.active && !child_active_;
    CheckedInput::render(screen, row, box);
    int rows = 1;
    // The hint goes on the row below, which makes this field two rows high.
    if (show_usage_hints_ && (child_always_visible_ || (options.active && checked()))) {
        const std::string hint = child_active_ ? "(esc to leave)" : "(right arrow to edit)";
        parent().add_string(row + 1, hint, screen, at_col(options.col));
        rows = 2;
    }
    // The child's column is the width of msg_fmt applied to box plus plain message. For example,
    // "[X] " and "Limit" with "%s " give "[X] Limit ", which is 10 wide, so the child starts 10
    // columns right and is 10 narrower.
    const int msg_len = get_line_width(format_text(msg_fmt_, box_text() + strip_colors(message_)));
    if (checked() || child_always_visible_) {
        RenderOptions child = options;
        child.width = options.width - msg_len;
        child.active = child_active_ && options.active;
        child.col = options.col + msg_len;
        // The height is the larger of the box/hint rows and the rows the child drew.
        rows = std::max(rows, child_->render(screen, row, child));
    } else {
        parent().add_string(row, "(enable to view/edit value)", screen, at_col(options.col + msg_len));
    }
    return rows;
}

ReadState CheckedPlusInput::handle_read(int c)
{
    // While the child has focus, every key except Esc is passed to it unchanged.
    if (child_active_) {
        if (c == KEY_ESC) {
            child_active_ = false;
            return ReadState::READ;
        }
        return child_->handle_read(c);
    }
    // Space toggles the box even when the child is hidden.
    if (c == KEY_SPACE) return CheckedInput::handle_read(c);
    // Right gives focus to the child only when the child is drawn, which means checked or always
    // visible.
    if (c == KEY_RIGHT && (checked() || child_always_visible_)) {
        child_active_ = true;
        return ReadState::READ;
    }
    return ReadState::IGNORED;
}

int CheckedPlusInput::height() const
{
    // The height is 2 when hints are enabled, whatever the checked state is, and more if the child
    // is taller.
    return std::max(show_usage_hints_ ? 2 : 1, child_->height());
}

}  // namespace ostrel::console
