/*
 * Turns raw torrent status values into the display strings of the details notebook. Private
 * helpers coerce loosely typed values: booleans become 0 or 1, anything else non-numeric becomes
 * 0, and numbers are printed as trimmed decimals or whole digits. The public formatters build
 * their texts from these helpers and from the shared size, speed, date and time formatters. The
 * tab_formatter overloads adapt one-, two- and three-argument formatters to formatters that take a
 * positional list. The markup functions escape plain text and can wrap web addresses in links.
 */
#include "ostrel/ui/gtk3/tab_formatters.hpp"

#include <glibmm/markup.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "ostrel/log/i18n.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/services/ui_tables.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::gtkui {

namespace {

// Booleans count as 0 and 1; anything that is not a number as 0.
double number(const Value& v)
{
    if (v.is_number()) return v.as_float();
    if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
    return 0.0;
}

// Empty strings, lists and maps are false, and none is false. Every other kind goes through
// number(), so a kind that is not numeric also counts as false.
bool truthy_value(const Value& v)
{
    switch (v.kind()) {
        case Value::Kind::none:
            return false;
        case Value::Kind::boolean:
            return v.as_bool();
        case Value::Kind::string:
            return !v.as_string().empty();
        case Value::Kind::list:
            return !v.as_list().empty();
        case Value::Kind::map:
            return !v.as_map().empty();
        default:
            return number(v) != 0.0;
    }
}

// Fixed decimals, then trailing zeros and a trailing point removed.
std::string trimmed_decimal(double value, int decimals)
{
    char buffer[64];
    // "%.*f" rounds to the given decimals. With 3 decimals, 0.5 prints as "0.500" and trims to
    // "0.5", and 2.0 prints as "2.000" and trims to "2".
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text(buffer);
    // Zeros are stripped only after a decimal point, so "100" keeps its zeros and texts without a
    // point, such as "inf", are left alone.
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    // A small negative value that rounds to zero, such as -0.0001 with 3 decimals, prints as
    // "-0.000" and trims to "-0".
    if (text == "-0") text = "0";
    return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    if (from.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // (for example "a" replaced by "aa") is not scanned again and cannot loop.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// A whole number as digits; a fraction as it is written ("50.0").
std::string plain_number(const Value& v)
{
    if (v.is_bool()) return v.as_bool() ? "1" : "0";
    // Integer and other non-float values are printed by their own repr.
    if (!v.is_float()) return v.repr();
    char buffer[64];
    // to_chars writes the shortest text that reads back as the same double. For 50.0 this is "50",
    // which then gets ".0" appended.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v.as_float());
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Exponent forms such as "1e+20" and the texts "nan" and "inf" (both contain 'n') are kept as
    // they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string whole_number(const Value& v)
{
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_big_int()) return v.as_big_int().digits;
    // floor rounds toward negative infinity, so 2.7 gives "2" and -2.5 gives "-3".
    return std::to_string(static_cast<long long>(std::floor(number(v))));
}

constexpr std::string_view INFINITY_SIGN = "\u221e";

}  // namespace

std::string ftotal_sized(const Value& first, const Value& second)
{
    return ostrel::fsize(number(first), 1, true) + " (" + ostrel::fsize(number(second), 1, true) + ")";
}

std::string fratio(const Value& value)
{
    const double v = number(value);
    // A negative ratio is shown as infinite.
    if (v < 0) return std::string(INFINITY_SIGN);
    return trimmed_decimal(v, 3);
}

std::string fpcnt(const Value& value, const Value& state, const Value& message)
{
    const std::string state_name = state.str();
    const std::string translated = _(state_name);
    // The templates are translated before substitution, so a translation may reorder the
    // placeholders. A none message leaves the message part empty.
    if (state_name == torrent_state::ERROR) {
        std::string text = _("{state}: {err_msg}");
        replace_all(text, "{err_msg}", message.is_none() ? std::string() : message.str());
        replace_all(text, "{state}", translated);
        return text;
    }
    const double percent = number(value);
    // For example, "Downloading" at 45.456 gives "Downloading 45.46%". At 100 or while seeding,
    // only the translated state is shown.
    if (state_name != torrent_state::SEEDING && percent < 100) {
        std::string text = _("{state} {percent}%");
        replace_all(text, "{percent}", trimmed_decimal(percent, 2));
        replace_all(text, "{state}", translated);
        return text;
    }
    return translated;
}

std::string fspeed_max(const Value& value, const Value& max_value)
{
    std::string text = ostrel::fspeed(number(value), 1, true);
    // A limit of 0 or more is shown. It keeps its own form, so a float 50.0 shows as "50.0 K/s". A
    // limit of -1 or a non-number is treated as no limit.
    if (max_value.is_number() && max_value.as_float() > -1)
        text += " (" + plain_number(max_value) + " " + _("K/s") + ")";
    return text;
}

std::string fdate_or_never(const Value& value)
{
    const double v = number(value);
    // Timestamps of 0 or below mean the event never happened.
    return v > 0 ? ostrel::fdate(v, true) : _("Never");
}

std::string fdate_or_dash(const Value& value)
{
    const double v = number(value);
    return v > 0 ? ostrel::fdate(v) : "-";
}

std::string ftime_or_dash(const Value& value)
{
    const double v = number(value);
    if (v > 0) return ostrel::ftime(v);
    if (v < 0) return std::string(INFINITY_SIGN);
    return "-";
}

std::string fseed_rank_or_dash(const Value& seed_rank, const Value& seeding_time)
{
    // The seeding time is checked first, so a rank shows only once seeding time is above 0.
    if (number(seeding_time) <= 0) return "-";
    const double rank = number(seed_rank);
    // For 12345, floor(12.345) gives 12, which shows as "12 k". Ranks below 1000 are printed
    // whole.
    if (rank >= 1000) return std::to_string(static_cast<long long>(std::floor(rank / 1000))) + " k";
    return whole_number(seed_rank);
}

std::string fpieces_num_size(const Value& num_pieces, const Value& piece_size)
{
    return whole_number(num_pieces) + " (" + ostrel::fsize(number(piece_size), 0) + ")";
}

std::string fcount(const Value& value)
{
    // Any value that is not a list or map counts as 0 elements.
    if (value.is_list()) return std::to_string(value.as_list().size());
    if (value.is_map()) return std::to_string(value.as_map().size());
    return "0";
}

std::string ftranslate(const Value& text)
{
    if (!text.is_string()) return text.is_none() ? std::string() : text.str();
    std::string result = text.as_string();
    // If the whole text equals a status word, the whole text is translated as one unit.
    for (auto word : ui::TRACKER_STATUS_TRANSLATION)
        if (result == word) return _(word);
    if (result.empty()) return result;
    // Otherwise only the first status word found in the text is translated, at each of its
    // occurrences.
    for (auto word : ui::TRACKER_STATUS_TRANSLATION) {
        if (result.find(word) != std::string::npos) {
            replace_all(result, word, _(word));
            break;
        }
    }
    return result;
}

std::string fyes_no(const Value& value)
{
    return truthy_value(value) ? _("Yes") : _("No");
}

std::string fpeer_values(const Value& connected, const Value& total)
{
    // The casts truncate toward zero, so 3.9 peers count as 3.
    return ostrel::fpeer(static_cast<std::int64_t>(number(connected)), static_cast<std::int64_t>(number(total)));
}

namespace {

const Value& arg(const List& values, std::size_t i)
{
    // A single shared none value, so a list shorter than the formatter's arity still yields a
    // valid reference for each missing position.
    static const Value none;
    return i < values.size() ? values[i] : none;
}

}  // namespace

TabFormatter tab_formatter(std::string (*f)(const Value&))
{
    // The lambda holds the function pointer by value and reads positions 0, 1 and 2 of the list as
    // needed.
    return [f](const List& values) { return f(arg(values, 0)); };
}

TabFormatter tab_formatter(std::string (*f)(const Value&, const Value&))
{
    return [f](const List& values) { return f(arg(values, 0), arg(values, 1)); };
}

TabFormatter tab_formatter(std::string (*f)(const Value&, const Value&, const Value&))
{
    return [f](const List& values) { return f(arg(values, 0), arg(values, 1), arg(values, 2)); };
}

std::string escape_markup(const std::string& text)
{
    return Glib::Markup::escape_text(text);
}

std::string escape_and_link_urls(const std::string& text)
{
    static constexpr std::array<std::string_view, 3> SCHEMES = {"http://", "https://", "ftp://"};
    // Addresses are searched in the already escaped text, so an "&" in an address appears as
    // "&amp;" both in the link target and in its text.
    const std::string escaped = escape_markup(text);
    const auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::string out;
    std::size_t pos = 0;
    std::size_t plain_start = 0;
    while (pos < escaped.size()) {
        std::size_t length = 0;
        for (auto scheme : SCHEMES) {
            // Near the end of the text the compared range is shorter than the scheme, so the
            // comparison fails and no link is made.
            if (escaped.compare(pos, scheme.size(), scheme) != 0) continue;
            std::size_t end = pos + scheme.size();
            while (end < escaped.size() && !is_blank(escaped[end])) ++end;
            if (end > pos + scheme.size()) length = end - pos;
            break;
        }
        if (length == 0) {
            // No address starts here, so the scan moves on by one character and the character
            // stays in the pending plain text.
            ++pos;
            continue;
        }
        const std::string url = escaped.substr(pos, length);
        // The plain text between the previous link and this address is copied out before the link.
        out.append(escaped, plain_start, pos - plain_start);
        out += "<a href=\"" + url + "\">" + url + "</a>";
        pos += length;
        plain_start = pos;
    }
    // Copies the plain text after the last link, or the whole escaped text if no link was found.
    out.append(escaped, plain_start, std::string::npos);
    return out;
}

}  // namespace ostrel::gtkui
