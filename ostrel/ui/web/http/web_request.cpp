#include "ostrel/ui/web/http/web_request.hpp"

#include <algorithm>
#include <stdexcept>

#include "ostrel/text/strip.hpp"

namespace ostrel::web {

namespace {

constexpr std::string_view COOKIE_BLANKS = " \t";

// The value of `name` among the "a=b; c=d" pairs of one Cookie header.
// RFC 6265 lets a value be wrapped in double quotes, which are not part of it.
std::optional<std::string> find_cookie(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        const auto end = std::min(header.find(';'), header.size());
        const std::string_view pair = strip_chars(header.substr(0, end), COOKIE_BLANKS);
        header.remove_prefix(std::min(end + 1, header.size()));
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || strip_chars(pair.substr(0, equals), COOKIE_BLANKS) != name) continue;
        std::string_view value = strip_chars(pair.substr(equals + 1), COOKIE_BLANKS);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

bool breaks_header(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> WebRequest::header(std::string_view lower_name) const
{
    for (const auto& [name, value] : headers)
        if (name == lower_name) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::string> WebRequest::query_value(std::string_view name) const
{
    std::optional<std::string> found;
    for (const auto& [key, value] : query)
        if (key == name) found = value;
    return found;
}

std::optional<std::string> WebRequest::cookie(std::string_view name) const
{
    // A browser may split its cookies over several Cookie headers; the first
    // match wins, as browsers send the most specific path first.
    for (const auto& [header_name, value] : headers) {
        if (header_name != "cookie") continue;
        if (auto found = find_cookie(value, name)) return found;
    }
    return std::nullopt;
}

void WebRequest::add_response_header(std::string name, std::string value)
{
    if (name.empty() || name.find(':') != std::string::npos || breaks_header(name))
        throw std::invalid_argument("invalid response header name");
    if (breaks_header(value)) throw std::invalid_argument("response header " + name + " holds a line break or NUL");
    response_headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace ostrel::web
