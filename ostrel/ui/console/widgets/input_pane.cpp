/*
 * Holds an ordered list of owned fields, one of which may be active. The add_* methods build each
 * field kind and pass it through add_input, which turns away a second input field of the same name
 * and can make the first selectable field active. Keys go first to the active field. Only when it
 * ignores a key does the pane move the selection, scroll, or swap the field with a neighbour.
 * render_inputs first shifts lineoff_ so the active field is in view when scroll_to_active_ is
 * set. It then draws each field not skipped by dependency, stacking their heights, and shows the
 * cursor only if move was called while drawing. NCURSES_NOMACROS keeps curses from defining macros
 * such as move that would clash with member names.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/input_pane.hpp"

#include <curses.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <string>
#include <typeinfo>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::console {
namespace {

OSTREL_LOGGER("ostrel.ui.console.widgets.input_pane");

// The fields whose default column is "+1" get it when the caller left the
// column unset.
FieldOptions plus_one(FieldOptions options)
{
    // Such a column is relative to the pane, one to the right.
    if (options.col.is_none()) options.col = FieldColumn{1, true};
    return options;
}

std::string describe(const BaseField& field)
{
    // The field's demangled dynamic type and name, for the log.
    return boost::core::demangle(typeid(field).name()) + " \"" + field.name() + "\"";
}

}  // namespace

BaseInputPane::BaseInputPane(PaneOptions options) : options_(options) {}

BaseInputPane::~BaseInputPane() = default;

// --- adding fields ---------------------------------------------------------

bool BaseInputPane::add_input(std::unique_ptr<BaseField> field)
{
    for (const auto& existing : inputs_) {
        // Headings, labels and dividers may share names; anything else,
        // text areas included, may not, or get_values would lose a value.
        if (existing->name() != field->name() || dynamic_cast<const NoInputField*>(existing.get())) continue;
        // The warning also carries a stack text, so the caller that added the duplicate can be
        // found.
        logger().warning("Input element with name \"{}\" already exists in input pane ({}):\n{}", field->name(),
                         describe(*existing), stack_text(5, 1));
        return false;
    }
    inputs_.push_back(std::move(field));
    // Only the first selectable field becomes active, because the option is cleared afterwards.
    if (options_.set_first_input_active && inputs_.back()->selectable()) {
        set_active_input(static_cast<int>(inputs_.size()) - 1);
        options_.set_first_input_active = false;
    }
    return true;
}

Header* BaseInputPane::add_header(std::string text, bool space_above, bool space_below, FieldOptions options)
{
    return add_field(std::make_unique<Header>(*this, std::move(text), space_above, space_below, std::move(options)));
}

InfoField* BaseInputPane::add_info_field(std::string name, std::string label, const Value& value, FieldOptions options)
{
    return add_field(std::make_unique<InfoField>(*this, std::move(name), std::move(label), value, std::move(options)));
}

TextField* BaseInputPane::add_text_field(std::string name, const Value& text, bool selectable, FieldOptions options)
{
    // Text fields, text inputs, check boxes, spinners and combo boxes default to column +1.
    // Headers, info fields, text areas and dividers keep the column they are given.
    return add_field(std::make_unique<TextField>(
        *this, std::move(name), text, TextFieldOptions{.selectable = selectable}, plus_one(std::move(options))));
}

TextArea* BaseInputPane::add_text_area(std::string name, const Value& text, FieldOptions options)
{
    return add_field(std::make_unique<TextArea>(*this, std::move(name), text, "%s", std::move(options)));
}

DividerField* BaseInputPane::add_divider_field(std::string name, const Value& text, DividerOptions divider,
                                               FieldOptions options)
{
    return add_field(
        std::make_unique<DividerField>(*this, std::move(name), text, std::move(divider), std::move(options)));
}

TextInput* BaseInputPane::add_text_input(std::string name, std::string message, std::string value,
                                         TextInputOptions input, FieldOptions options)
{
    // The input is given the pane's width at the time it is added.
    return add_field(std::make_unique<TextInput>(*this, std::move(name), std::move(message), CursorCallback{}, width(),
                                                 std::move(value), input, plus_one(std::move(options))));
}

SelectInput* BaseInputPane::add_select_input(std::string name, std::string message, std::vector<std::string> labels,
                                             std::vector<Value> values, SelectOptions select, FieldOptions options)
{
    return add_field(std::make_unique<SelectInput>(*this, std::move(name), std::move(message), std::move(labels),
                                                   std::move(values), select, std::move(options)));
}

CheckedInput* BaseInputPane::add_checked_input(std::string name, std::string message, bool checked,
                                               FieldOptions options)
{
    return add_field(std::make_unique<CheckedInput>(*this, std::move(name), std::move(message),
                                                    CheckedInputOptions{.checked = checked},
                                                    plus_one(std::move(options))));
}

CheckedPlusInput* BaseInputPane::add_checkedplus_input(std::string name, std::string message,
                                                       std::unique_ptr<InputField> child, CheckedPlusOptions plus,
                                                       FieldOptions options)
{
    return add_field(std::make_unique<CheckedPlusInput>(*this, std::move(name), std::move(message), std::move(child),
                                                        std::move(plus), plus_one(std::move(options))));
}

FloatSpinInput* BaseInputPane::add_float_spin_input(std::string name, std::string message, double value, int precision,
                                                    SpinOptions spin, FieldOptions options)
{
    return add_field(std::make_unique<FloatSpinInput>(*this, std::move(name), std::move(message), CursorCallback{},
                                                      Value(value), precision, std::move(spin),
                                                      plus_one(std::move(options))));
}

IntSpinInput* BaseInputPane::add_int_spin_input(std::string name, std::string message, std::int64_t value,
                                                SpinOptions spin, FieldOptions options)
{
    return add_field(std::make_unique<IntSpinInput>(*this, std::move(name), std::move(message), CursorCallback{},
                                                    Value(value), std::move(spin), plus_one(std::move(options))));
}

ComboInput* BaseInputPane::add_combo_input(std::string name, std::string message, std::vector<ComboChoice> choices,
                                           const Value& default_value, FieldOptions options)
{
    return add_field(std::make_unique<ComboInput>(*this, std::move(name), std::move(message), std::move(choices),
                                                  default_value, true, plus_one(std::move(options))));
}

TextArea* BaseInputPane::add_text(const Value& text)
{
    return add_text_area("", text);
}

TextArea* BaseInputPane::add_spaces(int n)
{
    // The number of fields added so far goes into the name, so repeated spacers do not collide in
    // add_input.
    return add_text_area("space " + std::to_string(inputs_.size()), std::string(static_cast<std::size_t>(n), '\n'));
}

// --- fields and values -----------------------------------------------------

BaseField* BaseInputPane::get_input(std::string_view name) const
{
    // The first field with that name, or null when there is none.
    const auto found = std::find_if(inputs_.begin(), inputs_.end(), [&](const auto& f) { return f->name() == name; });
    return found == inputs_.end() ? nullptr : found->get();
}

Map BaseInputPane::get_values() const
{
    Map values;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        const BaseField& field = *inputs_[i];
        // Fields without input give no value.
        if (!field.has_input()) continue;
        // Each value comes with its position in the pane and whether it is the active one.
        values.set(field.name(), Map{{"value", field.get_value()},
                                     {"order", static_cast<std::int64_t>(i)},
                                     {"active", static_cast<int>(i) == active_input_}});
    }
    return values;
}

BaseField* BaseInputPane::active_field() const
{
    // An active_input_ out of range, such as -1 for nothing active, gives null.
    if (active_input_ < 0 || active_input_ >= static_cast<int>(inputs_.size())) return nullptr;
    return inputs_[static_cast<std::size_t>(active_input_)].get();
}

int BaseInputPane::get_content_height() const
{
    int height = 0;
    // Fields skipped by dependency take no rows.
    for (const auto& field : inputs_)
        if (!field->depend_skip()) height += field->height();
    return height;
}

// --- movement ----------------------------------------------------------------

bool BaseInputPane::step_active(int direction)
{
    const int count = static_cast<int>(inputs_.size());
    // Without wrap-around the search ends at the first or last field; with
    // it, it visits every other field once.
    const int reach = options_.active_wrap ? count - 1 : (direction > 0 ? count - 1 - active_input_ : active_input_);
    int index = active_input_;
    for (int i = 0; i < reach; ++i) {
        // Keeps the index non-negative going back: (0 - 1) % 5 is -1, and -1 + 5 gives 4.
        index = ((index + direction) % count + count) % count;
        if (inputs_[static_cast<std::size_t>(index)]->selectable()) {
            active_input_ = index;
            // Asks the next render to bring the field into view.
            scroll_to_active_ = true;
            return true;
        }
    }
    return false;
}

void BaseInputPane::scroll_up()
{
    lineoff_ = std::max(0, lineoff_ - 1);
}

void BaseInputPane::scroll_down(int limit)
{
    // Clamped to the limit, and never below 0, even when the content is shorter than the pane.
    lineoff_ = std::max(0, std::min(lineoff_ + 1, limit));
}

void BaseInputPane::move_active(int direction, int n)
{
    if (inputs_.empty()) return;
    for (int i = 0; i < n; ++i) {
        if (step_active(direction)) continue;
        // Nothing more to select that way: the rest of the content (a long
        // text after the last field) scrolls into view instead.
        if (direction > 0)
            scroll_down(get_content_height() + options_.border_off_north + options_.border_off_south -
                        visible_content_pane_height());
        else
            scroll_up();
    }
    // The callback gets false after a move. rearrange passes true.
    if (options_.immediate_action) immediate_action_cb(false);
}

void BaseInputPane::move_active_up(int n)
{
    move_active(-1, n);
}

void BaseInputPane::move_active_down(int n)
{
    move_active(1, n);
}

ReadState BaseInputPane::rearrange(int direction)
{
    const int target = active_input_ + direction;
    // Swapping with a neighbour that does not exist, or when rearranging is off, is refused. The
    // key still counts as read.
    if (!options_.allow_rearrange || target < 0 || target >= static_cast<int>(inputs_.size())) return ReadState::READ;
    std::swap(inputs_[static_cast<std::size_t>(active_input_)], inputs_[static_cast<std::size_t>(target)]);
    // The active index follows the moved field.
    set_active_input(target);
    if (options_.immediate_action) immediate_action_cb(true);
    return ReadState::READ;
}

ReadState BaseInputPane::handle_read(int c)
{
    // An empty pane ignores every key.
    if (inputs_.empty()) return ReadState::IGNORED;
    if (BaseField* const field = active_field()) {
        const ReadState result = field->handle_read(c);
        if (result != ReadState::IGNORED) {
            scroll_to_active_ = true;
            // The callback is told whether the field's result was anything other than READ.
            if (options_.immediate_action) immediate_action_cb(result != ReadState::READ);
            return result;
        }
    }
    const ModifiedKeyCodes& keys = modified_key_codes();
    const int count = static_cast<int>(inputs_.size());
    if (c == KEY_UP)
        move_active_up(1);
    else if (c == KEY_DOWN)
        move_active_down(1);
    else if (c == KEY_HOME)
        move_active_up(count);
    else if (c == KEY_END)
        move_active_down(count);
    else if (c == KEY_PPAGE)
        move_active_up(MOVE_ACTIVE_MANY);
    else if (c == KEY_NPAGE)
        move_active_down(MOVE_ACTIVE_MANY);
    else if (c == keys.alt_and_arrow_up)
        scroll_up();
    else if (c == keys.alt_and_arrow_down)
        scroll_down(get_content_height() - visible_content_pane_height());
    else if (c == keys.ctrl_and_arrow_up)
        return rearrange(-1);
    else if (c == keys.ctrl_and_arrow_down)
        return rearrange(1);
    else
        return ReadState::IGNORED;
    return ReadState::READ;
}

// --- drawing -------------------------------------------------------------------

void BaseInputPane::move(int row, int col)
{
    // Only recorded. render_inputs places the terminal cursor after all fields are drawn.
    cursor_ = std::pair{row, col};
}

void BaseInputPane::render_inputs(bool focused)
{
    // Cleared each frame, so a cursor from the last draw is not kept.
    cursor_.reset();
    safe_curs_set(Curser::INVISIBLE);
    const int visible = visible_content_pane_height();

    int row = options_.border_off_north;
    // Rows are counted from the north border, skipping hidden fields, as in the drawing loop
    // below.
    for (std::size_t i = 0; scroll_to_active_ && i < inputs_.size(); ++i) {
        const BaseField& field = *inputs_[i];
        if (field.depend_skip()) continue;
        const int end = row + field.height();
        if (static_cast<int>(i) == active_input_ && field.has_input()) {
            // Example: lineoff_ 0, 10 visible rows, and an active field ending at row 15 give
            // lineoff_ 5. A field above the view moves lineoff_ up to its first row.
            if (end > lineoff_ + visible) lineoff_ += end - (lineoff_ + visible);
            if (row < lineoff_) lineoff_ = row;
            break;
        }
        row = end;
    }
    // Cleared so a manual scroll is not undone on the next render.
    scroll_to_active_ = false;

    row = options_.border_off_north;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        BaseField& field = *inputs_[i];
        if (field.depend_skip()) continue;
        const FieldColumn& col = field.default_col();
        // A relative column narrows the width given to the field.
        const int relative = col.relative ? col.value : 0;
        const RenderOptions options{
            .width = width() - options_.border_off_east - options_.border_off_west - relative,
            .active = static_cast<int>(i) == active_input_,
            .focused = focused,
            .col = col.resolve(options_.border_off_west),
        };
        // Each field returns the rows it used, which places the next one below it.
        row += field.render(pane_screen(), row, options);
    }

    if (cursor_) {
        safe_curs_set(Curser::VERY_VISIBLE);
        move_cursor(pane_screen(), cursor_->first, cursor_->second);
    }
}

}  // namespace ostrel::console
