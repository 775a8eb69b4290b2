// Curses is included without its function-like macros: they would replace
// method names such as move() and refresh().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/fields.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"

namespace ostrel::console {

namespace {

namespace fs = std::filesystem;

// This file's fields log under their own name. The logger is looked up once, on first use.
const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.ui.console.fields");
    return l;
}

// Places text at `col` without padding. `trim` false empties the trim set so the text's ends are
// kept.
DrawOptions at_col(int col, bool trim = true)
{
    DrawOptions options;
    options.col = col;
    options.pad = false;
    if (!trim) options.trim.clear();
    return options;
}

std::string fixed(double number, int precision)
{
    std::array<char, 512> buffer{};
    // The length snprintf reports is clamped to the buffer. An error gives an empty string, and an
    // overlong result is cut at 511 characters.
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.*f", std::max(0, precision), number);
    return std::string(buffer.data(), static_cast<std::size_t>(std::clamp(n, 0, int(buffer.size()) - 1)));
}

// The printf-style formats of value_fmt and the spinner's fmt, without
// handing a caller's format to printf: "%s", "%d"/"%i", "%f"/"%.Nf" and
// "%%"; anything else stays as written.
std::string apply_format(std::string_view format, const Value& value)
{
    // Supports no flags or width. A conversion such as "%5d" writes its '%' and copies "5d" as
    // literal text.
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        const char next = format[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
        } else if (next == 's') {
            out += value.str();
            ++i;
        } else if (next == 'd' || next == 'i') {
            if (value.is_int()) {
                out += std::to_string(value.as_int());
            } else {
                // A float given to %d or %i is rounded half away from zero. A value that is not a
                // number is printed as its text.
                out += value.is_number() ? std::to_string(std::llround(value.as_float())) : value.str();
            }
            ++i;
        } else if (next == 'f' || next == '.') {
            std::size_t end = i + 1;
            int precision = 6;
            if (next == '.') {
                // For "%.Nf" the digits between '.' and 'f' become the precision. "%.f" reads no
                // digits, so atoi gives 0 decimals.
                std::size_t digits = end + 1;
                while (digits < format.size() && std::isdigit(static_cast<unsigned char>(format[digits]))) ++digits;
                // When a '.' is not followed by digits and then 'f', only the '%' is written. The
                // '.' and the rest are copied on later passes.
                if (digits >= format.size() || format[digits] != 'f') {
                    out += '%';
                    continue;
                }
                precision = std::atoi(std::string(format.substr(end + 1, digits - end - 1)).c_str());
                end = digits;
            }
            out += value.is_number() ? fixed(value.as_float(), precision) : value.str();
            i = end;
        } else {
            out += '%';
        }
    }
    return out;
}

// The first "%s" of a format replaced by `text`.
std::string format_text(std::string_view format, std::string_view text)
{
    std::string out(format);
    const std::size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
}

bool is_backspace(int c)
{
    return c == KEY_BACKSPACE || c == KEY_BACKSPACE2;
}

// Counts code points, not screen columns. Cursor and scroll positions in TextInput use this count.
int length(const std::u32string& text)
{
    return static_cast<int>(text.size());
}

// Default colours and fonts of every field, in the order they are set: a
// default naming a key already set is an alias of that key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> BASE_FMT_KEYS = {{
    {"font", "ignore"},
    {"color", "white,black"},
    {"color_end", "white,black"},
    {"color_active", "black,white"},
    {"color_unfocused", "color"},
    {"color_unfocused_active", "black,whitegrey"},
    {"font_active", "font"},
    {"font_unfocused", "font"},
    {"font_unfocused_active", "font_active"},
}};

// These are set after the base keys, so defaults such as "font_active" resolve to values already
// chosen. Each entry can alias one set earlier in this list.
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

// Option rows; `fixed` keys ignore the caller's options.
struct SelectFmtKey {
    std::string_view key;
    std::string_view default_value;
    bool fixed;
};
// Set after "font_selected", which the first rows alias. Fixed rows take their default, resolved
// as an alias when that key exists, even if the caller gave the key.
constexpr std::array<SelectFmtKey, 15> SELECT_FMT_KEYS = {{
    {"font_active_selected", "font_selected", false},
    {"font_unfocused_selected", "font_selected", false},
    {"font_unfocused_active_selected", "font_active_selected", false},
    {"color_selected", "color", false},
    {"color_active_selected", "color_active", false},
    {"color_unfocused_selected", "color_selected", false},
    {"color_unfocused_active_selected", "color_unfocused_active", false},
    {"color_default_value", "magenta,black", true},
    {"color_default_value_active", "magentadark,white", true},
    {"color_default_value_selected", "color_default_value", false},
    {"color_default_value_unfocused", "color_default_value", false},
    {"color_default_value_unfocused_selected", "color_default_value_selected", false},
    {"color_default_value_active_selected", "magentadark,white", true},
    {"color_default_value_unfocused_active_selected", "color_unfocused_active", false},
    {"color_default_value_unfocused_active", "color_unfocused_active", false},
}};

}  // namespace

// --- FieldColumn ------------------------------------------------------------

FieldColumn FieldColumn::parse(std::string_view text)
{
    // "+3" and "-2" are relative, with values 3 and -2; "5" is absolute 5; empty text is none. "+"
    // alone, "3x" or an overflowing number throw invalid_argument.
    if (text.empty()) return none();
    const bool relative = text.front() == '+' || text.front() == '-';
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        throw std::invalid_argument("Invalid field column: " + std::string(text));
    return {value, relative};
}

int FieldColumn::resolve(int west) const
{
    // With west 10, "+3" resolves to 13, "5" to 5, and none to 10.
    if (relative) return west + value;
    return is_none() ? west : value;
}

// --- BaseField --------------------------------------------------------------

BaseField::BaseField(FieldParent& parent, std::string name, FieldOptions options, bool selectable)
    : parent_(parent), name_(std::move(name)), options_(std::move(options)), selectable_(selectable)
{
    // Keeps the column from the caller's options.
    default_col_ = options_.col;
    // Order matters: each default that names an earlier key copies that key's value.
    for (const auto& [key, default_value] : BASE_FMT_KEYS) set_fmt_key(std::string(key), std::string(default_value));
}

bool BaseField::selectable() const
{
    // A field takes focus only if it reads input, is not hidden by its checkbox dependency, and
    // was built as selectable.
    return has_input() && !depend_skip() && selectable_;
}

void BaseField::set_fmt_key(const std::string& key, const std::string& default_value)
{
    // A caller's value always wins. Otherwise a default that names a key already set copies that
    // key's current value, and any other default is taken literally. A later change to the aliased
    // key is not followed.
    if (const auto given = options_.fmt.find(key); given != options_.fmt.end()) {
        fmt_keys_[key] = given->second;
    } else if (const auto alias = fmt_keys_.find(default_value); alias != fmt_keys_.end()) {
        fmt_keys_[key] = alias->second;
    } else {
        fmt_keys_[key] = default_value;
    }
}

FmtKeys BaseField::fmt_key_names(bool focused, bool active, std::string_view color_base, std::string_view suffix)
{
    // Example: unfocused and active, with base "color" and suffix "_checked", gives
    // "color_unfocused_active_checked" and "font_unfocused_active_checked".
    FmtKeys keys{std::string(color_base), "font"};
    for (std::string* key : {&keys.color, &keys.font}) {
        if (!focused) *key += "_unfocused";
        if (active) *key += "_active";
        *key += suffix;
    }
    return keys;
}

FmtKeys BaseField::get_fmt_keys(bool focused, bool active, std::string_view color_base) const
{
    return fmt_key_names(focused, active, color_base, "");
}

const std::string& BaseField::fmt_key(std::string_view key) const
{
    // A state variant nobody set falls back to its less specific key
    // ("color_unfocused_active_checked" -> "color_unfocused_active" ...).
    std::string_view name = key;
    while (true) {
        // Cuts one "_part" at a time from the end until a key is found. A name with no match at
        // any length falls to the fixed white-on-black value, even for a font key.
        if (const auto found = fmt_keys_.find(name); found != fmt_keys_.end()) return found->second;
        const std::size_t cut = name.rfind('_');
        if (cut == std::string_view::npos) break;
        name = name.substr(0, cut);
    }
    static const std::string fallback = "white,black";
    return fallback;
}

std::string BaseField::build_fmt_string(bool focused, bool active, std::string_view text,
                                        std::string_view color_base) const
{
    const FmtKeys keys = get_fmt_keys(focused, active, color_base);
    // Produces "{!color,font!}text{!end-color!}". The end marker resets the colour after the text.
    std::string out = "{!" + fmt_key(keys.color) + "," + fmt_key(keys.font) + "!}";
    out += text;
    out += "{!" + fmt_key("color_end") + "!}";
    return out;
}

int BaseField::render(WINDOW*, int, const RenderOptions&)
{
    // The base draws nothing and takes no rows.
    return 0;
}

void BaseField::set_value(const Value& value)
{
    value_ = value;
}

// --- InputField -------------------------------------------------------------

InputField::InputField(FieldParent& parent, std::string name, std::string message, FieldOptions options,
                       bool selectable)
    : BaseField(parent, std::move(name), std::move(options), selectable), message_(std::move(message))
{
}

bool InputField::set_message(std::string message)
{
    // Reports whether the text differed, so the caller can tell whether to redraw.
    const bool changed = message != message_;
    message_ = std::move(message);
    return changed;
}

void InputField::set_depend(BaseField* box, bool inverse)
{
    // Only a CheckedInput can be the dependency. The pointer is not owned, so the box must outlive
    // this field.
    const auto* checked = dynamic_cast<const CheckedInput*>(box);
    if (checked == nullptr) throw std::invalid_argument("Can only depend on CheckedInputs");
    depend_ = checked;
    depend_inverse_ = inverse;
}

bool InputField::depend_skip() const
{
    if (depend_ == nullptr) return false;
    // Skipped while the box is unchecked, or while it is checked when `inverse` is set. Without a
    // dependency the field is never skipped.
    return depend_inverse_ ? depend_->checked() : !depend_->checked();
}

// --- Header, InfoField ------------------------------------------------------

Header::Header(FieldParent& parent, std::string header, bool space_above, bool space_below, FieldOptions options,
               std::optional<std::string> name)
    : NoInputField(parent, name ? std::move(*name) : header, std::move(options)),
      header_(std::move(header)),
      space_above_(space_above),
      space_below_(space_below)
{
}

int Header::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // With space_above the text moves down one row. The returned height also counts the blank row
    // below.
    parent().add_string(row + (space_above_ ? 1 : 0), "{!white,black,bold!}" + header_, screen, at_col(options.col));
    return height();
}

int Header::height() const
{
    return 1 + (space_above_ ? 1 : 0) + (space_below_ ? 1 : 0);
}

InfoField::InfoField(FieldParent& parent, std::string name, std::string label, const Value& value, FieldOptions options)
    : NoInputField(parent, std::move(name), std::move(options)), label_(std::move(label))
{
    InfoField::set_value(value);
}

int InfoField::render(WINDOW* screen, int row, const RenderOptions& options)
{
    parent().add_string(row, text_, screen, at_col(options.col));
    return 1;
}

void InfoField::set_value(const Value& value)
{
    value_ = value;
    // A float is shown with two decimals: label "Speed" and 3.14159 give "Speed 3.14". Other
    // values use their text form.
    text_ = label_ + " " + (value.is_float() ? fixed(value.as_float(), 2) : value.str());
}

// --- CheckedInput -----------------------------------------------------------

CheckedInput::CheckedInput(FieldParent& parent, std::string name, std::string message, CheckedInputOptions check,
                           FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)), checked_(check.checked)
{
    // Forced keys take these values whatever the caller's options hold. The checked-state keys
    // below can then alias them.
    force_fmt_key("msg", message_);
    force_fmt_key("checkbox_format", std::move(check.checkbox_format));
    force_fmt_key("unchecked_char", std::move(check.unchecked_char));
    force_fmt_key("checked_char", std::move(check.checked_char));
    for (const auto& [key, default_value] : CHECKED_FMT_KEYS) set_fmt_key(std::string(key), std::string(default_value));
}

FmtKeys CheckedInput::get_fmt_keys(bool focused, bool active, std::string_view color_base) const
{
    return fmt_key_names(focused, active, color_base, checked_ ? "_checked" : "");
}

bool CheckedInput::set_message(std::string message)
{
    bool changed = InputField::set_message(message);
    // Also counts as a change when the stored "msg" key differs, even if message_ already matched.
    if (fmt_key("msg") != message) changed = true;
    force_fmt_key("msg", std::move(message));
    return changed;
}

std::string CheckedInput::box_text() const
{
    // The first "%s" of the checkbox format is replaced by the checked or unchecked character.
    return format_text(fmt_key("checkbox_format"), fmt_key(checked_ ? "checked_char" : "unchecked_char"));
}

int CheckedInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // The box text goes first, uncoloured. Only the message gets the state colours, which include
    // "_checked" while checked.
    parent().add_string(row, box_text() + build_fmt_string(options.focused, options.active, message_), screen,
                        at_col(options.col));
    return 1;
}

ReadState CheckedInput::handle_read(int c)
{
    // Only Space toggles; every other key is left to the caller.
    if (c != KEY_SPACE) return ReadState::IGNORED;
    checked_ = !checked_;
    return ReadState::CHANGED;
}

void CheckedInput::set_value(const Value& value)
{
    // A bool is used as it is, and a number counts when it is nonzero. Any other non-none value
    // counts as checked, and none as unchecked.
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
    // Every method below uses the child without checking it, so a missing child is refused here.
    if (!child_) throw std::invalid_argument("CheckedPlusInput needs a child field");
}

int CheckedPlusInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    RenderOptions box = options;
    // While the child is being edited, the box is drawn inactive so only the child's highlight
    // shows.
    box.active = options.active && !child_active_;
    CheckedInput::render(screen, row, box);
    int rows = 1;
    // The hint row shows only when the child can be reached: always visible, or this field active
    // and checked.
    if (show_usage_hints_ && (child_always_visible_ || (options.active && checked()))) {
        const std::string hint = child_active_ ? "(esc to leave)" : "(right arrow to edit)";
        parent().add_string(row + 1, hint, screen, at_col(options.col));
        rows = 2;
    }
    // The child starts after the box and message text as the message format lays it out. Colour
    // markup is stripped so only visible columns are counted.
    const int msg_len = get_line_width(format_text(msg_fmt_, box_text() + strip_colors(message_)));
    if (checked() || child_always_visible_) {
        RenderOptions child = options;
        child.width = options.width - msg_len;
        child.active = child_active_ && options.active;
        child.col = options.col + msg_len;
        // The row count is the larger of the hint's rows and the child's own height.
        rows = std::max(rows, child_->render(screen, row, child));
    } else {
        parent().add_string(row, "(enable to view/edit value)", screen, at_col(options.col + msg_len));
    }
    return rows;
}

ReadState CheckedPlusInput::handle_read(int c)
{
    // While the child is active, every key except Esc goes to it, and Esc returns control to the
    // checkbox.
    if (child_active_) {
        if (c == KEY_ESC) {
            child_active_ = false;
            return ReadState::READ;
        }
        return child_->handle_read(c);
    }
    if (c == KEY_SPACE) return CheckedInput::handle_read(c);
    // Right arrow enters the child only when it is shown, so a hidden child never takes keys.
    if (c == KEY_RIGHT && (checked() || child_always_visible_)) {
        child_active_ = true;
        return ReadState::READ;
    }
    return ReadState::IGNORED;
}

int CheckedPlusInput::height() const
{
    // The height is at least 2 when hints are on, because the hint row takes space even when it is
    // not drawn.
    return std::max(show_usage_hints_ ? 2 : 1, child_->height());
}

// --- IntSpinInput -----------------------------------------------------------

IntSpinInput::IntSpinInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor,
                           const Value& value, SpinOptions spin, FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)),
      spin_(std::move(spin)),
      move_cursor_(move_cursor ? std::move(move_cursor)
                               : CursorCallback([&parent](int row, int col) { parent.move(row, col); }))
{
    // Qualified so this class's version runs even though it is called from the constructor.
    IntSpinInput::set_value(value);
}

std::optional<double> IntSpinInput::convert(std::string_view text) const
{
    // Takes an optional leading '+' and then the whole text as base-10 digits. Empty text, stray
    // characters or an overflowing number give nullopt.
    std::string_view digits = !text.empty() && text.front() == '+' ? text.substr(1) : text;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return static_cast<double>(number);
}

double IntSpinInput::normalize(double number) const
{
    // Whole numbers only: fractions are cut toward zero, so 7.9 becomes 7 and -7.9 becomes -7.
    return std::trunc(number);
}

std::string IntSpinInput::format_number(double number) const
{
    // The number is rounded to an integer and passed through the spin format.
    return apply_format(spin_.fmt, Value(static_cast<std::int64_t>(std::llround(number))));
}

Value IntSpinInput::number_value(double number) const
{
    return static_cast<std::int64_t>(std::llround(number));
}

Value IntSpinInput::get_value() const
{
    // Gives none while the text does not parse.
    return number_ ? number_value(*number_) : Value();
}

void IntSpinInput::set_value(const Value& value)
{
    if (value.is_number()) {
        set_number(value.as_float(), {});
    } else if (value.is_string()) {
        set_text(value.as_string(), {});
    } else {
        logger().warning("Cannot set {} to {}: not a number", name(), value.repr());
    }
    // Whatever path was taken, the cursor ends at the end of the text.
    cursor_ = static_cast<int>(text_.size());
}

void IntSpinInput::set_text(const std::string& text, const SetOptions& set)
{
    // Text that parses becomes the number. Validation and reformatting then happen in set_number.
    if (const std::optional<double> number = convert(text)) {
        set_number(*number, set);
        return;
    }
    // On a parse failure, the fallback text is tried once. The retry drops the fallback, so the
    // recursion stops there.
    if (set.fallback) {
        SetOptions retry = set;
        retry.fallback.reset();
        set_text(*set.fallback, retry);
        return;
    }
    // With no fallback, the raw text stays on screen and the number is cleared until valid text
    // returns. The cursor moves to the requested place only when cursor_on_fail is set.
    number_.reset();
    text_ = text;
    if (set.cursor_on_fail && set.cursor) cursor_ = *set.cursor;
    cursor_ = std::clamp(cursor_, 0, static_cast<int>(text_.size()));
}

void IntSpinInput::set_number(double number, const SetOptions& set)
{
    double value = normalize(number);
    // Without an explicit cursor or keep_cursor, the cursor goes to the end of any new text.
    bool to_end = !set.cursor && !set.keep_cursor;
    std::optional<int> target = set.keep_cursor ? std::nullopt : set.cursor;
    if (set.validate) {
        const auto limited = [&](double limit) {
            // A nonzero replacement is used in place of the broken limit. A zero or missing
            // replacement gives the limit itself.
            return set.replacement && *set.replacement != 0 ? *set.replacement : limit;
        };
        double validated = value;
        if (spin_.min_val && validated < *spin_.min_val) validated = limited(*spin_.min_val);
        if (spin_.max_val && validated > *spin_.max_val) validated = limited(*spin_.max_val);
        // Example: limits 0..100, the text was 15 and a typed digit made 150. With replacement 15
        // the value goes back to 15, and the cursor moves to the end.
        if (validated != value) {
            to_end = true;
            target.reset();
            value = validated;
        }
    }
    std::string text = format_number(value);
    // The cursor moves only when the shown text changes. Otherwise it stays where the user had it.
    if (text != text_) {
        if (to_end) {
            cursor_ = static_cast<int>(text.size());
        } else if (target) {
            cursor_ = *target;
        }
    }
    text_ = std::move(text);
    number_ = value;
    // The last value that passed through here, used by leave_field to restore unparsable text.
    last_valid_ = value;
    cursor_ = std::clamp(cursor_, 0, static_cast<int>(text_.size()));
}

bool IntSpinInput::cursor_right_of_minus() const
{
    // True when the text has no minus or the cursor is after it. Digits are never typed in front
    // of the sign.
    const std::size_t minus = text_.find('-');
    return minus == std::string::npos || cursor_ > static_cast<int>(minus);
}

void IntSpinInput::leave_field()
{
    SetOptions set;
    set.validate = true;
    // Example: the user deleted every digit of "42". The empty text fails, so the fallback "42"
    // from last_valid_ is set instead, validated against the limits.
    set.fallback = format_number(last_valid_);
    set_text(text_, set);
}

void IntSpinInput::step(double amount)
{
    // Page keys do nothing while the text does not parse.
    if (!number_) return;
    SetOptions set;
    set.validate = true;
    set_number(*number_ + amount, set);
}

int IntSpinInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // The field notices losing focus when it is first drawn inactive after being active. At that
    // point it validates and reformats its text.
    if (options.active) {
        was_active_ = true;
    } else if (was_active_) {
        leave_field();
        was_active_ = false;
    }
    std::string line = "{!input!}" + message_ + " ";
    line += text_.empty() ? "[  ]" : "[ " + build_fmt_string(options.focused, options.active, text_) + "{!input!} ]";
    parent().add_string(row, line, screen, at_col(options.col));
    if (options.active) {
        if (options.focused) {
            safe_curs_set(Curser::NORMAL);
            // The text starts after the message, a space and "[ ", which is why 3 is added to the
            // message width.
            move_cursor_(row, options.col + get_line_width(message_) + 3 + cursor_);
        } else {
            safe_curs_set(Curser::INVISIBLE);
        }
    }
    return 1;
}

ReadState IntSpinInput::handle_read(int c)
{
    // A key the subclass handles is never seen by the keys below.
    if (const ReadState extra = handle_extra_key(c); extra != ReadState::IGNORED) return extra;
    const ModifiedKeyCodes& codes = modified_key_codes();
    const int text_size = static_cast<int>(text_.size());
    // Space is consumed without any effect.
    if (c == KEY_SPACE) {
    } else if (c == KEY_PPAGE) {
        step(spin_.inc_amt);
    } else if (c == KEY_NPAGE) {
        step(-spin_.inc_amt);
    } else if (c == codes.alt_and_key_ppage) {
        // The Alt page-key codes come from terminfo, so they are compared with the loaded table
        // and not with constants.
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
            // A failed parse still moves the cursor back one place, so deleting the last digit
            // leaves an empty text with the cursor at 0.
            set_text(text, {.cursor = cursor_ - 1, .cursor_on_fail = true});
        }
    } else if (c == KEY_DC) {
        if (cursor_ < text_size) {
            std::string text = text_;
            text.erase(static_cast<std::size_t>(cursor_), 1);
            // Delete keeps the cursor in place, whether or not the result parses.
            set_text(text, {.keep_cursor = true});
        }
    } else if (c == '-' || c == '+') {
        // A step that would leave the limits keeps the number as it was.
        if (number_) set_number(*number_ + (c == '+' ? 1 : -1), {.validate = true, .replacement = number_});
    } else if (is_int_chr(c)) {
        if (cursor_right_of_minus()) {
            std::string text = text_;
            text.insert(static_cast<std::size_t>(cursor_), 1, static_cast<char>(c));
            // If the longer text breaks a limit, the old number stays. If it does not parse, the
            // old text is restored through the fallback.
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
    // Called again after the body's text_ was cleared, now with the float conversion and format.
    set_value(value);
    // Starts at the constructed number, or 0 when the given value gave none.
    last_valid_ = number_.value_or(0);
}

std::optional<double> FloatSpinInput::convert(std::string_view text) const
{
    // Plain decimal notation only: no hexadecimal, infinities or NaN.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
    // strtod needs a terminated string. The whole copy must be used, and an infinite result is
    // refused.
    const std::string copy(text);
    char* end = nullptr;
    const double number = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(number)) return std::nullopt;
    return normalize(number);
}

// Rounds through the shown text: with precision 2, 2.3456 becomes "2.35" and then 2.35.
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
    return number;
}

ReadState FloatSpinInput::handle_extra_key(int c)
{
    // Returns READ for every '.', even one that is refused, so a second dot or a dot before the
    // minus is swallowed.
    if (c != '.') return ReadState::IGNORED;
    if (cursor_right_of_minus() && text_.find('.') == std::string::npos) {
        text_.insert(static_cast<std::size_t>(cursor_), 1, '.');
        ++cursor_;
        // The text keeps its raw form, such as "12.", until the next reformat. number_ already
        // holds the parsed value.
        number_ = convert(text_);
    }
    return ReadState::READ;
}

// --- SelectInput ------------------------------------------------------------

SelectInput::SelectInput(FieldParent& parent, std::string name, std::string message, std::vector<std::string> labels,
                         std::vector<Value> values, SelectOptions select, FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)),
      labels_(std::move(labels)),
      values_(std::move(values)),
      active_(select.active_index),
      selected_(select.active_index),
      require_select_action_(select.require_select_action)
{
    // Labels and values pair by index, and the starting index must name an existing option.
    if (labels_.size() != values_.size()) throw std::invalid_argument("SelectInput needs one value per label");
    if (active_ < 0 || active_ >= static_cast<int>(labels_.size()))
        throw std::invalid_argument("SelectInput active index out of range");
    // With active_default, the starting option keeps the default-value colours however the
    // selection moves.
    if (select.active_default) default_option_ = active_;
    // An option row always shows its highlighted option in bold.
    force_fmt_key("font_active", "bold");
    const auto given = this->options().fmt.find("font_selected");
    // A caller's "font_selected" wins; otherwise bold underline is used.
    set_fmt_key("font_selected", given != this->options().fmt.end() ? given->second : "bold,underline");
    for (const SelectFmtKey& key : SELECT_FMT_KEYS) {
        // Fixed keys are forced; the rest follow the usual option, alias, literal order.
        if (key.fixed) {
            force_fmt_key(std::string(key.key), fmt_keys().contains(key.default_value)
                                                    ? fmt_keys().find(key.default_value)->second
                                                    : std::string(key.default_value));
        } else {
            set_fmt_key(std::string(key.key), std::string(key.default_value));
        }
    }
}

int SelectInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    if (!message_.empty()) parent().add_string(row++, message_, screen, at_col(options.col));
    int col = options.col + 1;
    for (int i = 0; i < static_cast<int>(labels_.size()); ++i) {
        // The default option draws from the "color_default_value" keys. All options add
        // "_selected" when chosen, and "_active" goes only to the highlighted one.
        const std::string_view base = default_option_ == i ? "color_default_value" : "color";
        const FmtKeys keys =
            fmt_key_names(options.focused, options.active && i == active_, base, i == selected_ ? "_selected" : "");
        const std::string text = "[{!" + fmt_key(keys.color) + "," + fmt_key(keys.font) + "!}" + labels_[i] + "{!" +
                                 fmt_key("color_end") + "!}]";
        parent().add_string(row, text, screen, at_col(col));
        // Each option takes its label width plus 3 columns: the two brackets and one blank.
        col += get_line_width(labels_[i]) + 3;
    }
    return height();
}

ReadState SelectInput::handle_read(int c)
{
    const int last = static_cast<int>(labels_.size()) - 1;
    if (c == KEY_LEFT || c == KEY_RIGHT) {
        // Arrows stop at the ends and do not wrap. Without require_select_action, the selection
        // follows the highlight.
        active_ = std::clamp(active_ + (c == KEY_LEFT ? -1 : 1), 0, last);
        if (!require_select_action_) selected_ = active_;
    } else if (c == KEY_SPACE) {
        if (require_select_action_) selected_ = active_;
    } else {
        return ReadState::IGNORED;
    }
    return ReadState::READ;
}

void SelectInput::set_value(const Value& value)
{
    // The first equal value is chosen. A value that is not among the options throws
    // invalid_argument.
    const auto found = std::find(values_.begin(), values_.end(), value);
    if (found == values_.end()) throw std::invalid_argument("Invalid value for SelectInput");
    selected_ = static_cast<int>(found - values_.begin());
}

// --- TextInput --------------------------------------------------------------

TextInput::TextInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor, int width,
                     std::string value, TextInputOptions input, FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)),
      move_cursor_(move_cursor ? std::move(move_cursor)
                               : CursorCallback([&parent](int row, int col) { parent.move(row, col); })),
      width_(width),
      initial_value_(to_u32(value)),
      text_(initial_value_),
      cursor_(length(text_)),
      complete_(input.complete),
      activate_input_(input.activate_input),
      input_active_(!input.activate_input),
      password_(input.password),
      read_byte_([]() -> std::optional<int> {
          // Before curses has a screen, no byte can be read.
          if (::stdscr == nullptr) return std::nullopt;
          // The screen reads without waiting already; a byte that is not
          // there yet is not waited for either.
          nodelay(::stdscr, TRUE);
          // Returns nullopt when no byte is waiting, so the field never blocks on a half-sent
          // sequence.
          const int c = wgetch(::stdscr);
          if (c == ERR) return std::nullopt;
          return c;
      }),
      unread_key_([](int key) { ungetch(key); })
{
}

std::string TextInput::text() const
{
    return to_utf8(text_);
}

std::string TextInput::completion_line() const
{
    return to_utf8(completion_line_);
}

void TextInput::set_value(const Value& value)
{
    // None becomes empty text. The cursor moves to the end.
    text_ = to_u32(value.is_none() ? std::string() : value.str());
    cursor_ = length(text_);
}

void TextInput::update_scroll(int width)
{
    // Keeps the cursor inside the shown width. With width 10 and cursor 15, the offset is 6,
    // putting the cursor in the last column. Text that fits in width-1 always scrolls back to 0.
    const int w = std::max(1, width);
    if (cursor_ > w - 1) {
        scroll_offset_ = cursor_ - w + 1;
    } else {
        scroll_offset_ = std::min(scroll_offset_, cursor_);
        if (length(text_) <= w - 1) scroll_offset_ = 0;
    }
}

int TextInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // Empty text in an inactive field goes back to the initial value.
    if (text_.empty() && !options.active && !initial_value_.empty()) {
        text_ = initial_value_;
        cursor_ = length(text_);
    }
    if (!message_.empty()) parent().add_string(row++, message_, screen, at_col(options.col));
    const int width = std::max(1, options.width);
    update_scroll(width);
    // Shows at most `width` code points from the scroll offset. The offset is capped at the text
    // length so substr cannot throw.
    std::u32string shown = text_.substr(static_cast<std::size_t>(std::min(scroll_offset_, length(text_))),
                                        static_cast<std::size_t>(width));
    // Every shown character becomes the first code point of the mask, so the cursor column is
    // still counted on what is drawn.
    if (password_) shown.assign(shown.size(), to_u32(PASSWORD_MASK).front());
    const std::u32string before_cursor = shown.substr(0, static_cast<std::size_t>(cursor_ - scroll_offset_));
    // Padded with blanks to the full width so the input background covers the whole box.
    shown.resize(static_cast<std::size_t>(width), U' ');

    if (options.active) {
        if (!completion_line_.empty()) {
            const std::u32string page = completion_line_.substr(
                static_cast<std::size_t>(std::min(completion_offset_, length(completion_line_))));
            parent().add_string(row + 1, escape_markup(to_utf8(page)), screen, at_col(options.col));
        }
        if (options.focused && input_active_) {
            safe_curs_set(Curser::NORMAL);
            // The cursor column is the display width of the text before it, capped at the last
            // column, so wide characters are counted correctly.
            move_cursor_(row, options.col + std::min(strwidth(to_utf8(before_cursor)), width - 1));
        }
    }
    // When the input waits for an activation key, it is drawn black on white instead of white on
    // grey.
    const bool waiting = options.active && options.focused && !input_active_;
    const std::string color = waiting ? "{!black,white,bold!}" : "{!white,grey,bold!}";
    parent().add_string(row, color + escape_markup(to_utf8(shown)), screen, at_col(options.col, false));
    return height();
}

ReadState TextInput::ignore_key()
{
    // Any unhandled key drops the completion list and its page, and restarts Tab counting.
    completion_line_.clear();
    completion_offset_ = 0;
    tab_count_ = 0;
    return ReadState::IGNORED;
}

ReadState TextInput::handle_read(int c)
{
    if (activate_input_ && !input_active_) {
        // Only these keys switch input on in a field that needs activation. They are used up doing
        // so and do not also edit.
        constexpr std::array ACTIVATORS = {KEY_LEFT, KEY_RIGHT, KEY_HOME, KEY_END, KEY_ENTER, KEY_ENTER2};
        if (std::find(ACTIVATORS.begin(), ACTIVATORS.end(), c) == ACTIVATORS.end()) return ReadState::IGNORED;
        input_active_ = true;
        return ReadState::READ;
    }
    if (c == KEY_ESC) return handle_escape();
    if (c == KEY_TAB) {
        if (!complete_) return ignore_key();
        // Every second Tab counts as the second hit and resets the count, so hits alternate
        // between first and second.
        const bool second_hit = ++tab_count_ > 1;
        if (second_hit) tab_count_ = 0;
        // Completes only when the cursor is at the end or on a blank; otherwise the Tab is used up
        // with no effect.
        if (cursor_ == length(text_) || text_[static_cast<std::size_t>(cursor_)] == U' ') complete(second_hit);
        return ReadState::READ;
    }
    return handle_edit_key(c);
}

ReadState TextInput::handle_escape()
{
    // Alt+Backspace arrives as Esc with Backspace right behind it; any
    // other key behind the Esc is given back to be read on its own.
    const std::optional<int> next = read_byte_ ? read_byte_() : std::nullopt;
    // Esc followed straight away by Backspace deletes as Alt+Backspace. delete_alt_backspace
    // returns the new text and cursor.
    if (next && is_backspace(*next)) {
        auto [text, cursor] = delete_alt_backspace(to_utf8(text_), cursor_);
        text_ = to_u32(text);
        cursor_ = std::clamp(cursor, 0, length(text_));
        return ReadState::READ;
    }
    if (next && unread_key_) unread_key_(*next);
    // In a field that needs activation, Esc leaves input mode instead of passing up.
    if (activate_input_) {
        input_active_ = false;
        return ReadState::READ;
    }
    return ignore_key();
}

ReadState TextInput::handle_edit_key(int c)
{
    if (c == KEY_LEFT) {
        cursor_ = std::max(0, cursor_ - 1);
    } else if (c == KEY_RIGHT) {
        cursor_ = std::min(length(text_), cursor_ + 1);
    } else if (c == KEY_HOME) {
        cursor_ = 0;
    } else if (c == KEY_END) {
        cursor_ = length(text_);
    } else if (is_backspace(c)) {
        if (cursor_ > 0) text_.erase(static_cast<std::size_t>(--cursor_), 1);
    } else if (c == KEY_DC) {
        if (cursor_ < length(text_)) text_.erase(static_cast<std::size_t>(cursor_), 1);
    } else if (c >= 32 && c < 128) {
        // Backspace's code 127 falls in this range, so the backspace test must come first.
        insert_char(static_cast<char32_t>(c));
    } else if (c >= 128 && c <= 255) {
        insert_multibyte(c);
    } else {
        return ignore_key();
    }
    return ReadState::READ;
}

void TextInput::insert_char(char32_t c)
{
    text_.insert(static_cast<std::size_t>(cursor_), 1, c);
    ++cursor_;
}

void TextInput::insert_multibyte(int first)
{
    std::string encoding = parent().encoding();
    std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // For a Latin-1 encoding, the byte is the code point itself.
    if (encoding.find("8859-1") != std::string::npos || encoding.find("latin") != std::string::npos) {
        insert_char(static_cast<char32_t>(first));
        return;
    }
    // UTF-8: the lead byte fixes the length (at most 4); the rest must be
    // continuation bytes that are already there. Anything else is dropped,
    // so a broken or cut-off sequence never blocks the editor.
    struct Lead {
        int low, high, size;
        char32_t bits;
        int second_low, second_high;
    };
    // Each row gives a lead-byte range, the sequence length, a mask for the lead byte's bits and
    // the range the second byte must fall in. Later bytes must be 0x80..0xBF.
    constexpr std::array<Lead, 7> LEADS = {{
        {0xC2, 0xDF, 2, 0x1F, 0x80, 0xBF},
        {0xE0, 0xE0, 3, 0x0F, 0xA0, 0xBF},
        {0xE1, 0xEC, 3, 0x0F, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x0F, 0x80, 0x9F},
        {0xEE, 0xEF, 3, 0x0F, 0x80, 0xBF},
        {0xF0, 0xF0, 4, 0x07, 0x90, 0xBF},
        {0xF1, 0xF4, 4, 0x07, 0x80, 0xBF},
    }};
    const auto lead =
        std::find_if(LEADS.begin(), LEADS.end(), [first](const Lead& l) { return first >= l.low && first <= l.high; });
    if (lead == LEADS.end()) {
        logger().debug("Dropped the invalid input byte {:#x}", first);
        return;
    }
    // Example: 0xC3 then 0xA9 gives (0xC3 & 0x1F) = 0x03, shifted by 6 to 0xC0, or'd with 0x29,
    // giving 0xE9.
    char32_t decoded = static_cast<char32_t>(first) & lead->bits;
    for (int i = 1; i < lead->size; ++i) {
        const std::optional<int> next = read_byte_ ? read_byte_() : std::nullopt;
        const int low = i == 1 ? lead->second_low : 0x80;
        const int high = i == 1 ? lead->second_high : 0xBF;
        if (!next || *next < low || *next > high) {
            // A wrong byte that is not a continuation byte, such as a plain key or a new lead, is
            // pushed back to be read as its own key. Stray continuation bytes are dropped.
            if (next && unread_key_ && (*next < 0x80 || *next > 0xBF)) unread_key_(*next);
            logger().debug("Dropped an incomplete multi-byte character");
            return;
        }
        decoded = (decoded << 6) | (static_cast<char32_t>(*next) & 0x3F);
    }
    // Code points above 0x10FFFF are dropped.
    if (first == 0xF4 && decoded > 0x10FFFF) return;
    insert_char(decoded);
}

void TextInput::complete(bool second_hit)
{
    // While a list is shown, each Tab pages through it instead of searching again.
    if (!completion_line_.empty()) {
        const int previous = completion_offset_;
        // One page is the field width less 3 columns, at least 1.
        const int advanced = completion_offset_ + std::max(1, width_ - 3);
        // Back to just after the last double blank before the new offset,
        // a page break between two candidates.
        const std::size_t blank = advanced >= 2 ? completion_line_.rfind(U"  ", static_cast<std::size_t>(advanced - 2))
                                                : std::u32string::npos;
        // The new page starts after the last double blank at or before the advanced offset minus
        // 2, so a name is never split. With no such blank, the offset stays where it was.
        completion_offset_ = blank == std::u32string::npos ? previous : static_cast<int>(blank) + 2;
        // If a second hit could not move forward, the list wraps back to its start.
        if (second_hit && completion_offset_ == previous) completion_offset_ = 0;
        return;
    }
    const std::vector<std::string> candidates = complete_path(to_utf8(text_));
    // A single match replaces the text and ends the Tab sequence.
    if (candidates.size() == 1) {
        text_ = to_u32(candidates.front());
        cursor_ = length(text_);
        tab_count_ = 0;
        return;
    }
    // Zero matches change nothing.
    if (candidates.size() < 2) return;
    std::vector<std::u32string> wide;
    for (const std::string& candidate : candidates) wide.push_back(to_u32(candidate));
    // Narrows the length shared by all candidates: "/a/foo" and "/a/fob" share 5 code points,
    // "/a/fo".
    std::size_t common = wide.front().size();
    for (const std::u32string& candidate : wide) {
        const auto [mismatch, unused] =
            std::mismatch(wide.front().begin(), wide.front().begin() + static_cast<std::ptrdiff_t>(common),
                          candidate.begin(), candidate.end());
        common = static_cast<std::size_t>(mismatch - wide.front().begin());
    }
    if (common > 0) {
        text_ = wide.front().substr(0, common);
        cursor_ = length(text_);
    }
    // The first hit only extends the text; the second also lists the matches.
    if (!second_hit) return;
    // The list shows each match's name after the last '/' of the text, joined by double blanks.
    const std::size_t separator = text_.rfind(U'/');
    const std::size_t start = separator == std::u32string::npos ? 0 : separator + 1;
    completion_line_.clear();
    for (const std::u32string& candidate : wide) {
        if (!completion_line_.empty()) completion_line_ += U"  ";
        completion_line_ += candidate.substr(std::min(start, candidate.size()));
    }
    completion_offset_ = 0;
}

std::vector<std::string> TextInput::complete_path(std::string_view text)
{
    std::string line(text);
    // A leading "~" or "~/" becomes $HOME when it is set.
    if (!line.empty() && line.front() == '~' && (line.size() == 1 || line[1] == '/')) {
        if (const char* home = std::getenv("HOME")) line = home + line.substr(1);
    }
    std::error_code error;
    // The path is made absolute against the working directory and normalised. Trailing slashes are
    // then dropped except for the root, so "/tmp/" is treated as the folder "/tmp".
    fs::path path = fs::absolute(fs::path(line), error).lexically_normal();
    if (error) return {};
    std::string normal = path.string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    path = normal;

    const auto listing = [](const fs::path& folder, const std::string& prefix, bool skip_hidden, bool mark_folders) {
        std::vector<std::string> found;
        std::error_code list_error;
        // A listing error ends the loop early and keeps what was found. Results are full paths.
        for (fs::directory_iterator it(folder, list_error), end; !list_error && it != end; it.increment(list_error)) {
            const std::string name = it->path().filename().string();
            if (skip_hidden && name.starts_with('.')) continue;
            if (!name.starts_with(prefix)) continue;
            std::string full = (folder / name).string();
            std::error_code kind_error;
            if (mark_folders && fs::is_directory(folder / name, kind_error)) full += '/';
            found.push_back(std::move(full));
        }
        return found;
    };
    // An existing folder lists its visible entries, marked with '/'. An existing file lists its
    // siblings with the same prefix, unmarked.
    if (fs::exists(path, error)) {
        if (fs::is_directory(path, error)) return listing(path, "", true, true);
        return listing(path.parent_path(), path.filename().string(), false, false);
    }
    // A name that does not exist yet lists the parent folder's entries starting with it, marking
    // folders so the next Tab can go down into them.
    if (fs::is_directory(path.parent_path(), error)) {
        return listing(path.parent_path(), path.filename().string(), false, true);
    }
    return {};
}

// --- ComboInput -------------------------------------------------------------

ComboInput::ComboInput(FieldParent& parent, std::string name, std::string message, std::vector<ComboChoice> choices,
                       const Value& default_value, bool searchable, FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)),
      choices_(std::move(choices)),
      searchable_(searchable)
{
    // Qualified so this class's version runs during construction. A none default leaves the label
    // empty without a warning.
    ComboInput::set_value(default_value);
}

int ComboInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    parent().add_string(row, message_ + ": [" + build_fmt_string(options.focused, options.active, label_) + "]", screen,
                        at_col(options.col));
    return 1;
}

void ComboInput::set_value(const Value& value)
{
    value_ = value;
    const auto found = std::find_if(choices_.begin(), choices_.end(),
                                    [&](const ComboChoice& choice) { return choice.first == value; });
    // The first pair whose value equals `value` supplies the label.
    if (found != choices_.end()) {
        label_ = found->second;
        return;
    }
    label_.clear();
    if (value.is_none()) return;
    std::string listed;
    for (const auto& [choice, text] : choices_) listed += (listed.empty() ? "" : ", ") + choice.repr();
    logger().warning("Setting value \"{}\" found nothing in choices: [{}]", value.str(), listed);
}

ReadState ComboInput::handle_read(int c)
{
    // The list opens on Space or Enter, and CHANGED is reported at once.
    if (c != KEY_SPACE && !is_enter_key(c)) return ReadState::IGNORED;
    open_popup();
    return ReadState::CHANGED;
}

void ComboInput::open_popup()
{
    // Only a weak reference goes into the callback. Once the field is destroyed, lock() fails and
    // a late selection is ignored.
    const std::weak_ptr<ComboInput*> field = alive_;
    const auto on_select = [field](const MenuSelection& selection) {
        const std::shared_ptr<ComboInput*> alive = field.lock();
        if (!alive) return false;
        ComboInput& combo = **alive;
        if (selection.name) {
            for (const auto& [value, label] : combo.choices_) {
                // Lines are named by value.str(), so that text picks the choice. A selection
                // without a name only closes the list.
                if (value.str() == *selection.name) {
                    combo.set_value(value);
                    break;
                }
            }
        }
        combo.parent().pop_popup();
        return false;
    };
    // The menu is built with its search callback, which needs the menu.
    const auto menu = std::make_shared<SelectablePopup*>(nullptr);
    InputCallback search;
    if (searchable_) {
        search = [menu](int key) {
            SelectablePopup* popup = *menu;
            // Until the popup is stored in the holder, or for keys outside 32..126, the search
            // does nothing.
            if (popup == nullptr || !is_printable_chr(key)) return;
            const auto& lines = popup->inputs();
            const int count = static_cast<int>(lines.size());
            const int current = popup->current_selection();
            const auto matches = [&](int i) {
                std::string text = plain_text(lines[static_cast<std::size_t>(i)]->get_value().str());
                std::transform(text.begin(), text.end(), text.begin(),
                               [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                return !text.empty() && text.front() == static_cast<char>(key);
            };
            for (int step = 1; step < count; ++step) {
                const int i = (current + step) % count;
                if (matches(i)) {
                    popup->set_selection(i);
                    return;
                }
            }
        };
    }
    int longest = 0;
    for (const auto& [value, label] : choices_) longest = std::max(longest, strwidth(label));
    PopupOptions popup_options;
    // The list is 12 columns wider than the widest label.
    popup_options.width_req = longest + 12;
    PaneOptions pane;
    pane.border_off_west = 1;
    pane.active_wrap = false;
    auto popup = std::make_shared<SelectablePopup>(PopupParentRef(parent()), " " + _("Select Language") + " ",
                                                   on_select, popup_options, search, pane);
    *menu = popup.get();
    for (const auto& [value, label] : choices_) {
        LineOptions line;
        line.use_underline = false;
        line.cb_arg = Map{{"data", value}};
        // The current value's line starts out selected.
        line.selected = value == value_;
        popup->add_line(value.str(), label, line);
    }
    parent().push_popup(std::move(popup));
}

// --- TextField, TextArea, DividerField --------------------------------------

TextField::TextField(FieldParent& parent, std::string name, const Value& value, TextFieldOptions text,
                     FieldOptions options)
    : BaseField(parent, std::move(name), std::move(options), text.selectable), value_fmt_(std::move(text.value_fmt))
{
    value_ = value;
}

std::string TextField::formatted() const
{
    // The value goes through the printf-like format each time it is drawn.
    return apply_format(value_fmt_, value_);
}

int TextField::render(WINDOW* screen, int row, const RenderOptions& options)
{
    safe_curs_set(Curser::INVISIBLE);
    parent().add_string(row, build_fmt_string(options.focused, options.active, formatted()), screen,
                        at_col(options.col, false));
    return 1;
}

TextArea::TextArea(FieldParent& parent, std::string name, const Value& value, std::string value_fmt,
                   FieldOptions options)
    : TextField(parent, std::move(name), value, TextFieldOptions{false, std::move(value_fmt)}, std::move(options))
{
}

std::vector<std::string> TextArea::lines() const
{
    // Wrapped to the parent's width less 3 columns, at least 1 column.
    return wrap_string(formatted(), std::max(1, parent().width() - 3), 3, true);
}

int TextArea::render(WINDOW* screen, int row, const RenderOptions& options)
{
    safe_curs_set(Curser::INVISIBLE);
    const std::vector<std::string> wrapped = lines();
    for (std::size_t i = 0; i < wrapped.size(); ++i)
        parent().add_string(row + static_cast<int>(i), "{!white,black!}" + wrapped[i], screen,
                            at_col(options.col, false));
    return static_cast<int>(wrapped.size());
}

int TextArea::height() const
{
    // Rewraps on every call, so the height tracks the parent's current width.
    return static_cast<int>(lines().size());
}

DividerField::DividerField(FieldParent& parent, std::string name, const Value& value, DividerOptions divider,
                           FieldOptions options)
    : NoInputField(parent, std::move(name), std::move(options), divider.selectable),
      fill_width_(divider.fill_width),
      value_fmt_(std::move(divider.value_fmt))
{
    value_ = value;
}

int DividerField::render(WINDOW* screen, int row, const RenderOptions& options)
{
    safe_curs_set(Curser::INVISIBLE);
    const std::string text = apply_format(value_fmt_, value_);
    std::string shown = text;
    if (fill_width_) {
        shown.clear();
        // The text is repeated width - length + 1 times: "-" at width 40 gives 40 dashes. A width
        // shorter than the text leaves nothing to draw.
        const int times = options.width - static_cast<int>(char_count(text)) + 1;
        for (int i = 0; i < times; ++i) shown += text;
    }
    parent().add_string(row, build_fmt_string(options.focused, options.active, shown), screen,
                        at_col(options.col, false));
    return 1;
}

}  // namespace ostrel::console
