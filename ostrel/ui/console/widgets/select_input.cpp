// Curses is included without its function-like macros: they would replace
// method names such as move() and refresh().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/select_input.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/field_support.hpp"

namespace ostrel::console {

using field_support::at_col;

namespace {

// Option rows; `fixed` keys ignore the caller's options.
struct SelectFmtKey {
    std::string_view key;
    std::string_view default_value;
    bool fixed;
};
// Each entry supplies a default for one format key of the option row. Entries that are not fixed
// go through set_fmt_key; fixed ones go through force_fmt_key. A fixed entry copies the format of
// an already known key when its default names one, so the table order matters.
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
    // get_value indexes values_ with selected_, so the two vectors must stay the same length and
    // the starting index must be valid.
    if (labels_.size() != values_.size()) throw std::invalid_argument("SelectInput needs one value per label");
    // An empty label list always fails here, because index 0 is not below size 0. A constructed
    // SelectInput therefore has at least one option.
    if (active_ < 0 || active_ >= static_cast<int>(labels_.size()))
        throw std::invalid_argument("SelectInput active index out of range");
    // The default option keeps the index it had at construction. It is drawn with the
    // color_default_value keys even after the selection moves elsewhere.
    if (select.active_default) default_option_ = active_;
    // An option row always shows its highlighted option in bold.
    force_fmt_key("font_active", "bold");
    // A caller's font_selected wins; otherwise it becomes "bold,underline". It is set before the
    // loop because several table entries name it as their default.
    const auto given = this->options().fmt.find("font_selected");
    set_fmt_key("font_selected", given != this->options().fmt.end() ? given->second : "bold,underline");
    for (const SelectFmtKey& key : SELECT_FMT_KEYS) {
        if (key.fixed) {
            // Uses the format already stored under the default's name when a key of that name
            // exists, and otherwise the default text itself.
            force_fmt_key(std::string(key.key), fmt_keys().contains(key.default_value)
                                                    ? fmt_keys().find(key.default_value)->second
                                                    : std::string(key.default_value));
        } else {
            set_fmt_key(std::string(key.key), std::string(key.default_value));
        }
    }
}

// Draws the message on its own row when there is one, then every option on the next row. It
// returns height(), which matches those one or two rows.
int SelectInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    if (!message_.empty()) parent().add_string(row++, message_, screen, at_col(options.col));
    // Options start one column in from the message's column.
    int col = options.col + 1;
    for (int i = 0; i < static_cast<int>(labels_.size()); ++i) {
        // The default option draws from the color_default_value family of keys; every other option
        // draws from the plain color keys.
        const std::string_view base = default_option_ == i ? "color_default_value" : "color";
        // The key names depend on the pane's focus, on whether this option is the highlighted one
        // of an active field, and on the "_selected" suffix for the selected option.
        const FmtKeys keys =
            fmt_key_names(options.focused, options.active && i == active_, base, i == selected_ ? "_selected" : "");
        // Each option appears as "[label]". Its color and font markup is switched on inside the
        // bracket and ended by color_end after the label.
        const std::string text = "[{!" + fmt_key(keys.color) + "," + fmt_key(keys.font) + "!}" + labels_[i] + "{!" +
                                 fmt_key("color_end") + "!}]";
        parent().add_string(row, text, screen, at_col(col));
        // The next option starts after the label width plus the two brackets and a space. For
        // example, labels "Yes" and "No" at col 5 put "[Yes]" at column 6 and "[No]" at column 12.
        col += get_line_width(labels_[i]) + 3;
    }
    return height();
}

ReadState SelectInput::handle_read(int c)
{
    // The constructor guarantees at least one option, so last is at least 0 and the clamp bounds
    // are valid.
    const int last = static_cast<int>(labels_.size()) - 1;
    if (c == KEY_LEFT || c == KEY_RIGHT) {
        // The highlight stops at either end instead of wrapping. For example, Left on option 0
        // stays at 0.
        active_ = std::clamp(active_ + (c == KEY_LEFT ? -1 : 1), 0, last);
        // Without a required select action, the selection follows the highlight on every move.
        if (!require_select_action_) selected_ = active_;
    } else if (c == KEY_SPACE) {
        // When no select action is required, Space is still consumed as READ but changes nothing.
        if (require_select_action_) selected_ = active_;
    } else {
        // Any other key is left for the caller to handle.
        return ReadState::IGNORED;
    }
    return ReadState::READ;
}

void SelectInput::set_value(const Value& value)
{
    // Matching uses Value's operator==. With duplicate values, only the first matching option can
    // ever be selected this way.
    const auto found = std::find(values_.begin(), values_.end(), value);
    // The current selection is unchanged when the value is not found.
    if (found == values_.end()) throw std::invalid_argument("Invalid value for SelectInput");
    selected_ = static_cast<int>(found - values_.begin());
}

}  // namespace ostrel::console
