// Curses is included without its function-like macros: they would replace
// method names such as move() and refresh().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/text_fields.hpp"

#include <curses.h>

#include <algorithm>

#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/field_support.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {

using field_support::apply_format;
using field_support::at_col;
using field_support::fixed;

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
    // The header is drawn in bold white on black, one row lower when space_above is set.
    // space_below only adds to the height.
    parent().add_string(row + (space_above_ ? 1 : 0), "{!white,black,bold!}" + header_, screen, at_col(options.col));
    return height();
}

int Header::height() const
{
    // For example, space both above and below gives 3 rows.
    return 1 + (space_above_ ? 1 : 0) + (space_below_ ? 1 : 0);
}

InfoField::InfoField(FieldParent& parent, std::string name, std::string label, const Value& value, FieldOptions options)
    : NoInputField(parent, std::move(name), std::move(options)), label_(std::move(label))
{
    // The displayed text is built once here and rebuilt only by set_value.
    InfoField::set_value(value);
}

int InfoField::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // The text was built by set_value, so rendering does no formatting.
    parent().add_string(row, text_, screen, at_col(options.col));
    return 1;
}

void InfoField::set_value(const Value& value)
{
    value_ = value;
    // Floating-point values show two decimals; every other value uses its str() form.
    text_ = label_ + " " + (value.is_float() ? fixed(value.as_float(), 2) : value.str());
}

// --- TextField, TextArea, DividerField --------------------------------------

TextField::TextField(FieldParent& parent, std::string name, const Value& value, TextFieldOptions text,
                     FieldOptions options)
    : BaseField(parent, std::move(name), std::move(options), text.selectable), value_fmt_(std::move(text.value_fmt))
{
    // The value is assigned after the base is built, and value_fmt_ is applied only when the text
    // is drawn.
    value_ = value;
}

std::string TextField::formatted() const
{
    // The format is applied again on each call, so a changed value_ shows at the next render.
    return apply_format(value_fmt_, value_);
}

int TextField::render(WINDOW* screen, int row, const RenderOptions& options)
{
    // The terminal cursor is hidden while a plain text field is drawn.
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
    // The wrap width is the parent width minus 3, but at least 1, so a very narrow parent still
    // gets a positive width.
    return wrap_string(formatted(), std::max(1, parent().width() - 3), 3, true);
}

int TextArea::render(WINDOW* screen, int row, const RenderOptions& options)
{
    safe_curs_set(Curser::INVISIBLE);
    const std::vector<std::string> wrapped = lines();
    for (std::size_t i = 0; i < wrapped.size(); ++i)
        parent().add_string(row + static_cast<int>(i), "{!white,black!}" + wrapped[i], screen,
                            at_col(options.col, false));
    // The number of rows drawn equals the number of wrapped lines, the same count that height()
    // reports.
    return static_cast<int>(wrapped.size());
}

int TextArea::height() const
{
    // The text is rewrapped on every call, so the height follows changes to the parent width.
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
        // With fill_width, the text is repeated width minus its length plus one times. For
        // example, "-" at width 40 gives 40 copies. A text longer than width plus one gives zero
        // or fewer repeats and draws nothing.
        const int times = options.width - static_cast<int>(char_count(text)) + 1;
        for (int i = 0; i < times; ++i) shown += text;
    }
    parent().add_string(row, build_fmt_string(options.focused, options.active, shown), screen,
                        at_col(options.col, false));
    return 1;
}

}  // namespace ostrel::console
