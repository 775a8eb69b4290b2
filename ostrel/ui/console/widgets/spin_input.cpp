// Curses is included without its function-like macros: they would replace
// method names such as move() and refresh().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/spin_input.hpp"

#include <curses.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/field_support.hpp"

namespace ostrel::console {

using field_support::apply_format;
using field_support::at_col;
using field_support::fixed;
using field_support::is_backspace;

namespace {
// The spinners log under the shared field-support logger name.
OSTREL_LOGGER(field_support::LOGGER_NAME);
}  // namespace

// --- IntSpinInput -----------------------------------------------------------

IntSpinInput::IntSpinInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor,
                           const Value& value, SpinOptions spin, FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)),
      spin_(std::move(spin)),
      move_cursor_(move_cursor ? std::move(move_cursor)
                               : CursorCallback([&parent](int row, int col) { parent.move(row, col); }))
{
    // During construction, the virtual calls inside set_value resolve to IntSpinInput's
    // whole-number versions. That is why FloatSpinInput passes an empty Value here and sets its
    // real value later.
    IntSpinInput::set_value(value);
}

std::optional<double> IntSpinInput::convert(std::string_view text) const
{
    // One leading "+" is skipped, since from_chars accepts only a minus sign.
    std::string_view digits = !text.empty() && text.front() == '+' ? text.substr(1) : text;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole text must parse as an int64. For example, "+42" gives 42, while "4a", "", "+", "-"
    // and numbers beyond the int64 range give no number.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return static_cast<double>(number);
}

double IntSpinInput::normalize(double number) const
{
    // Truncates toward zero, so 2.9 becomes 2 and -2.9 becomes -2.
    return std::trunc(number);
}

std::string IntSpinInput::format_number(double number) const
{
    // The number is rounded to a whole number and then formatted with spin_.fmt, which defaults to
    // "%d".
    return apply_format(spin_.fmt, Value(static_cast<std::int64_t>(std::llround(number))));
}

Value IntSpinInput::number_value(double number) const
{
    return static_cast<std::int64_t>(std::llround(number));
}

Value IntSpinInput::get_value() const
{
    // Returns an empty Value while the text does not parse.
    return number_ ? number_value(*number_) : Value();
}

void IntSpinInput::set_value(const Value& value)
{
    // Neither branch validates against the limits, because SetOptions leaves validate false.
    if (value.is_number()) {
        set_number(value.as_float(), {});
    } else if (value.is_string()) {
        set_text(value.as_string(), {});
    } else {
        // The text is left as it was, but the cursor still moves to its end below.
        logger().warning("Cannot set {} to {}: not a number", name(), value.repr());
    }
    // After every set_value, the cursor sits at the end of the text.
    cursor_ = static_cast<int>(text_.size());
}

void IntSpinInput::set_text(const std::string& text, const SetOptions& set)
{
    if (const std::optional<double> number = convert(text)) {
        set_number(*number, set);
        return;
    }
    // The fallback is tried only once: the retry clears it, so the recursion stops after one
    // level.
    if (set.fallback) {
        SetOptions retry = set;
        retry.fallback.reset();
        set_text(*set.fallback, retry);
        return;
    }
    // Unparseable text is kept as typed with no number. last_valid_ is untouched, so leave_field
    // can restore it later.
    number_.reset();
    text_ = text;
    // The cursor moves only when asked, and it is always clamped to the new text length.
    if (set.cursor_on_fail && set.cursor) cursor_ = *set.cursor;
    cursor_ = std::clamp(cursor_, 0, static_cast<int>(text_.size()));
}

void IntSpinInput::set_number(double number, const SetOptions& set)
{
    double value = normalize(number);
    // The cursor goes to the end unless a target position was given or the current position should
    // be kept.
    bool to_end = !set.cursor && !set.keep_cursor;
    std::optional<int> target = set.keep_cursor ? std::nullopt : set.cursor;
    if (set.validate) {
        const auto limited = [&](double limit) {
            // A replacement of 0 counts as unset, so a value out of range falls back to the
            // violated limit instead.
            return set.replacement && *set.replacement != 0 ? *set.replacement : limit;
        };
        double validated = value;
        // The minimum is checked before the maximum. For example, with min 0 and max 10, the value
        // 15 with replacement 7 gives 7, and without a replacement gives 10.
        if (spin_.min_val && validated < *spin_.min_val) validated = limited(*spin_.min_val);
        if (spin_.max_val && validated > *spin_.max_val) validated = limited(*spin_.max_val);
        // A clamped value sends the cursor to the end and overrides any requested position.
        if (validated != value) {
            to_end = true;
            target.reset();
            value = validated;
        }
    }
    std::string text = format_number(value);
    // The cursor moves only when the text actually changes. For example, "+" pressed at the
    // maximum keeps the cursor where it was.
    if (text != text_) {
        if (to_end) {
            cursor_ = static_cast<int>(text.size());
        } else if (target) {
            cursor_ = *target;
        }
    }
    text_ = std::move(text);
    number_ = value;
    // Every number that is set becomes the last valid one, which leave_field falls back to.
    last_valid_ = value;
    cursor_ = std::clamp(cursor_, 0, static_cast<int>(text_.size()));
}

bool IntSpinInput::cursor_right_of_minus() const
{
    // With no minus sign the answer is true. A cursor on or before the minus sign gives false, so
    // digits cannot be typed in front of the sign.
    const std::size_t minus = text_.find('-');
    return minus == std::string::npos || cursor_ > static_cast<int>(minus);
}

void IntSpinInput::leave_field()
{
    // Leaving the field re-reads the text with the limits applied. If the text does not parse, the
    // text of the last valid number is used instead.
    SetOptions set;
    set.validate = true;
    set.fallback = format_number(last_valid_);
    set_text(text_, set);
}

void IntSpinInput::step(double amount)
{
    // Steps do nothing while the text does not parse.
    if (!number_) return;
    SetOptions set;
    set.validate = true;
    set_number(*number_ + amount, set);
}

int IntSpinInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // was_active_ detects the first render after the field stops being active, and leave_field
    // runs at that point.
    if (options.active) {
        was_active_ = true;
    } else if (was_active_) {
        leave_field();
        was_active_ = false;
    }
    std::string line = "{!input!}" + message_ + " ";
    // Empty text is drawn as a blank "[  ]".
    line += text_.empty() ? "[  ]" : "[ " + build_fmt_string(options.focused, options.active, text_) + "{!input!} ]";
    parent().add_string(row, line, screen, at_col(options.col));
    if (options.active) {
        if (options.focused) {
            safe_curs_set(Curser::NORMAL);
            // The cursor column adds the message width, one space, "[" and one more space to the
            // cursor position. For example, col 2, message "Port" and cursor 1 give column 10.
            move_cursor_(row, options.col + get_line_width(message_) + 3 + cursor_);
        } else {
            safe_curs_set(Curser::INVISIBLE);
        }
    }
    return 1;
}

ReadState IntSpinInput::handle_read(int c)
{
    // Keys that a subclass handles take priority over the shared ones.
    if (const ReadState extra = handle_extra_key(c); extra != ReadState::IGNORED) return extra;
    const ModifiedKeyCodes& codes = modified_key_codes();
    const int text_size = static_cast<int>(text_.size());
    // Space is consumed as READ without changing anything.
    if (c == KEY_SPACE) {
    } else if (c == KEY_PPAGE) {
        step(spin_.inc_amt);
    } else if (c == KEY_NPAGE) {
        step(-spin_.inc_amt);
    } else if (c == codes.alt_and_key_ppage) {
        step(spin_.incr_large);
    } else if (c == codes.alt_and_key_npage) {
        step(-spin_.incr_large);
    } else if (c == KEY_LEFT) {
        cursor_ = std::max(0, cursor_ - 1);
    } else if (c == KEY_RIGHT) {
        cursor_ = std::min(text_size, cursor_ + 1);
    } else if (c == KEY_HOME) {
        cursor_ = 0;
    } else if (c == KEY_END) {
        cursor_ = text_size;
    } else if (is_backspace(c)) {
        if (cursor_ > 0) {
            std::string text = text_;
            text.erase(static_cast<std::size_t>(cursor_ - 1), 1);
            set_text(text, {.cursor = cursor_ - 1, .cursor_on_fail = true});
        }
    } else if (c == KEY_DC) {
        // Delete removes the character under the cursor and keeps the cursor where it is, whether
        // or not the rest parses.
        if (cursor_ < text_size) {
            std::string text = text_;
            text.erase(static_cast<std::size_t>(cursor_), 1);
            set_text(text, {.keep_cursor = true});
        }
    } else if (c == '-' || c == '+') {
        // A step that would leave the limits keeps the number as it was.
        if (number_) set_number(*number_ + (c == '+' ? 1 : -1), {.validate = true, .replacement = number_});
    } else if (is_int_chr(c)) {
        // Digits are accepted only to the right of any minus sign.
        if (cursor_right_of_minus()) {
            std::string text = text_;
            text.insert(static_cast<std::size_t>(cursor_), 1, static_cast<char>(c));
            // An insertion that leaves the limits falls back to the previous number. For example,
            // with max 100, typing "0" after "50" gives 500, which is replaced by 50. Unparseable
            // results fall back to the old text.
            set_text(text, {.validate = true, .replacement = number_, .fallback = text_, .cursor = cursor_ + 1});
        }
    } else {
        return ReadState::IGNORED;
    }
    return ReadState::READ;
}

// --- FloatSpinInput ---------------------------------------------------------

FloatSpinInput::FloatSpinInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor,
                               const Value& value, int precision, SpinOptions spin, FieldOptions options)
    : IntSpinInput(parent, std::move(name), std::move(message), std::move(move_cursor), Value(), std::move(spin),
                   std::move(options)),
      precision_(std::clamp(precision, 0, 100))
{
    // The base built itself with the whole-number conversion; the real one
    // exists only now.
    text_.clear();
    // From here on, the virtual calls use the real-number conversion and formatting.
    set_value(value);
    // last_valid_ becomes 0 when the value did not parse.
    last_valid_ = number_.value_or(0);
}

std::optional<double> FloatSpinInput::convert(std::string_view text) const
{
    // Plain decimal notation only: no hexadecimal, infinities or NaN.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
    // strtod needs a null-terminated string, so the view is copied first.
    const std::string copy(text);
    char* end = nullptr;
    const double number = std::strtod(copy.c_str(), &end);
    // The whole text must be consumed and the result must be finite. "1.2.3" stops early and
    // "1e999" overflows to infinity, so both are rejected.
    if (end != copy.c_str() + copy.size() || !std::isfinite(number)) return std::nullopt;
    // The parsed number is rounded to the precision, so it matches the digits the field shows.
    return normalize(number);
}

double FloatSpinInput::normalize(double number) const
{
    // Rounded through its decimal text, as the field shows it.
    return std::strtod(fixed(number, precision_).c_str(), nullptr);
}

std::string FloatSpinInput::format_number(double number) const
{
    return fixed(number, precision_);
}

Value FloatSpinInput::number_value(double number) const
{
    // The real number is returned without rounding to a whole number.
    return number;
}

ReadState FloatSpinInput::handle_extra_key(int c)
{
    // Only the decimal point is handled here; every other key falls through to the shared keys.
    if (c != '.') return ReadState::IGNORED;
    // At most one point is allowed, and only to the right of any minus sign. It is inserted
    // without reformatting, so "5" becomes "5." and the user can keep typing decimals.
    if (cursor_right_of_minus() && text_.find('.') == std::string::npos) {
        text_.insert(static_cast<std::size_t>(cursor_), 1, '.');
        ++cursor_;
        // A lone "." gives no number until more digits follow.
        number_ = convert(text_);
    }
    return ReadState::READ;
}

}  // namespace ostrel::console
