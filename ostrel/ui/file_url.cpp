/*
 * Turns a "file:" URL into a local path, or nothing when it is not one. The scheme is matched
 * without regard to case; an authority, if present, must be empty or "localhost"; query and
 * fragment are cut off; and percent escapes in what remains are decoded. A URL without "//", such
 * as "file:/x", gives its path directly.
 */
#include "ostrel/ui/file_url.hpp"

#include <cctype>

namespace ostrel::ui {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the '%'; otherwise the '%' is kept as typed.
        // Example: "a%20b" gives a space at i 1 and skips to 'b'.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> file_url_path(std::string_view text)
{
    constexpr std::string_view SCHEME = "file:";
    if (text.size() < SCHEME.size()) return std::nullopt;
    for (std::size_t i = 0; i < SCHEME.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != SCHEME[i]) return std::nullopt;
    std::string_view rest = text.substr(SCHEME.size());
    // "file://host/path": only an empty host or "localhost" names this
    // machine; the path is what follows the authority.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    // Query and fragment are cut before decoding, so an encoded "%3F" stays in the path as '?'.
    if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    return percent_decode(rest);
}

}  // namespace ostrel::ui
