// Curses is included without its function-like macros: they would replace
// method names such as move() and refresh().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/combo_input.hpp"

#include <curses.h>

#include <algorithm>
#include <cctype>

#include "ostrel/log/i18n.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/field_support.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"

namespace ostrel::console {

using field_support::at_col;

namespace {
OSTREL_LOGGER(field_support::LOGGER_NAME);
}  // namespace

// --- ComboInput -------------------------------------------------------------

ComboInput::ComboInput(FieldParent& parent, std::string name, std::string message, std::vector<ComboChoice> choices,
                       const Value& default_value, bool searchable, FieldOptions options)
    : InputField(parent, std::move(name), std::move(message), std::move(options)),
      choices_(std::move(choices)),
      searchable_(searchable)
{
    ComboInput::set_value(default_value);
}

int ComboInput::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // Draws "message: [label]" on one row. Only the label is coloured for focus and activity.
    parent().add_string(row, message_ + ": [" + build_fmt_string(options.focused, options.active, label_) + "]", screen,
                        at_col(options.col));
    return 1;
}

void ComboInput::set_value(const Value& value)
{
    value_ = value;
    // Compares each choice's value with `value` and takes the first match. With duplicate values,
    // the first pair's label wins.
    const auto found = std::find_if(choices_.begin(), choices_.end(),
                                    [&](const ComboChoice& choice) { return choice.first == value; });
    if (found != choices_.end()) {
        label_ = found->second;
        return;
    }
    label_.clear();
    // A none value clears the label silently. Any other value that no choice holds gets a warning
    // listing every choice's repr.
    if (value.is_none()) return;
    std::string listed;
    for (const auto& [choice, text] : choices_) listed += (listed.empty() ? "" : ", ") + choice.repr();
    logger().warning("Setting value \"{}\" found nothing in choices: [{}]", value.str(), listed);
}

ReadState ComboInput::handle_read(int c)
{
    // Only Space or Enter opens the list. CHANGED is returned when the list opens, and the value
    // changes later, in the selection callback.
    if (c != KEY_SPACE && !is_enter_key(c)) return ReadState::IGNORED;
    open_popup();
    return ReadState::CHANGED;
}

void ComboInput::open_popup()
{
    // The callback holds only a watch on the field. get() gives null once the field is gone, and
    // then a late selection does nothing.
    const auto on_select = [field = alive_.watch()](const MenuSelection& selection) {
        ComboInput* const combo = field.get();
        if (!combo) return false;
        // Lines are named by value.str() in the loop below. The first choice whose text matches is
        // set, and a selection with no name only closes the list.
        if (selection.name) {
            for (const auto& [value, label] : combo->choices_) {
                if (value.str() == *selection.name) {
                    combo->set_value(value);
                    break;
                }
            }
        }
        combo->parent().pop_popup();
        return false;
    };
    // The menu is built with its search callback, which needs the menu.
    const auto menu = std::make_shared<SelectablePopup*>(nullptr);
    InputCallback search;
    if (searchable_) {
        search = [menu](int key) {
            SelectablePopup* popup = *menu;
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
    // The width request is the widest label's width plus 12 columns.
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
        // The line holding the current value starts out selected.
        line.selected = value == value_;
        popup->add_line(value.str(), label, line);
    }
    parent().push_popup(std::move(popup));
}

}  // namespace ostrel::console
