// Curses is included without its function-like macros: they would replace
// method names such as move() and refresh().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/base_field.hpp"

#include <curses.h>

#include <charconv>
#include <stdexcept>
#include <system_error>

#include "ostrel/ui/console/widgets/checked_input.hpp"

namespace ostrel::console {

namespace {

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

}  // namespace

// --- FieldColumn ------------------------------------------------------------

FieldColumn FieldColumn::parse(std::string_view text)
{
    // An empty text means no column, which resolves to the west border.
    if (text.empty()) return none();
    // Only '+' is stripped: from_chars accepts a leading minus but not a plus, so "-2" parses to
    // -2. "+3" gives {3, true}, "-2" gives {-2, true} and "5" gives {5, false}.
    const bool relative = text.front() == '+' || text.front() == '-';
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Rejects trailing characters ("5x"), a bare "+" (empty digits) and numbers outside int.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        throw std::invalid_argument("Invalid field column: " + std::string(text));
    return {value, relative};
}

// With west = 2: "+3" gives 5, "-2" gives 0, "5" gives 5 and none gives 2. An absolute -1 counts
// as none.
int FieldColumn::resolve(int west) const
{
    if (relative) return west + value;
    return is_none() ? west : value;
}

// --- BaseField --------------------------------------------------------------

BaseField::BaseField(FieldParent& parent, std::string name, FieldOptions options, bool selectable)
    : parent_(parent), name_(std::move(name)), options_(std::move(options)), selectable_(selectable)
{
    default_col_ = options_.col;
    // The order of BASE_FMT_KEYS matters: an alias such as "color_unfocused" -> "color" resolves
    // only against keys set earlier in this loop.
    for (const auto& [key, default_value] : BASE_FMT_KEYS) set_fmt_key(std::string(key), std::string(default_value));
}

bool BaseField::selectable() const
{
    // All three must hold, so a field hidden by an unchecked dependency is skipped even though it
    // has input.
    return has_input() && !depend_skip() && selectable_;
}

void BaseField::set_fmt_key(const std::string& key, const std::string& default_value)
{
    // The caller's option wins; "color_unfocused" without an option copies whatever "color" holds
    // by then, while "white,black" names no key and is stored literally.
    if (const auto given = options_.fmt.find(key); given != options_.fmt.end()) {
        fmt_keys_[key] = given->second;
    } else if (const auto alias = fmt_keys_.find(default_value); alias != fmt_keys_.end()) {
        fmt_keys_[key] = alias->second;
    } else {
        fmt_keys_[key] = default_value;
    }
}

// Unfocused, active, base "color", suffix "_checked" gives "color_unfocused_active_checked" and
// "font_unfocused_active_checked".
FmtKeys BaseField::fmt_key_names(bool focused, bool active, std::string_view color_base, std::string_view suffix)
{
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
        if (const auto found = fmt_keys_.find(name); found != fmt_keys_.end()) return found->second;
        // Drops one "_" segment per pass until a set key is found or no underscore remains.
        const std::size_t cut = name.rfind('_');
        if (cut == std::string_view::npos) break;
        name = name.substr(0, cut);
    }
    // A function-local static, so the returned reference outlives the call.
    static const std::string fallback = "white,black";
    return fallback;
}

std::string BaseField::build_fmt_string(bool focused, bool active, std::string_view text,
                                        std::string_view color_base) const
{
    const FmtKeys keys = get_fmt_keys(focused, active, color_base);
    // With color "black,white" and font "ignore": "{!black,white,ignore!}text{!white,black!}", the
    // closing part taken from "color_end".
    std::string out = "{!" + fmt_key(keys.color) + "," + fmt_key(keys.font) + "!}";
    out += text;
    out += "{!" + fmt_key("color_end") + "!}";
    return out;
}

int BaseField::render(WINDOW*, int, const RenderOptions&)
{
    // The base draws nothing and reports zero rows; fields that show something override it.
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
    // Compared before the move, because `message` is moved from afterwards.
    const bool changed = message != message_;
    message_ = std::move(message);
    return changed;
}

void InputField::set_depend(BaseField* box, bool inverse)
{
    // The cast yields null both for a null box and for any field that is not a CheckedInput, so
    // both throw. The pointer is stored without ownership.
    const auto* checked = dynamic_cast<const CheckedInput*>(box);
    if (checked == nullptr) throw std::invalid_argument("Can only depend on CheckedInputs");
    depend_ = checked;
    depend_inverse_ = inverse;
}

bool InputField::depend_skip() const
{
    // Without a dependency the field is never hidden. Otherwise it is hidden while the box is
    // unchecked, or, with inverse, while it is checked.
    if (depend_ == nullptr) return false;
    return depend_inverse_ ? depend_->checked() : !depend_->checked();
}

}  // namespace ostrel::console
