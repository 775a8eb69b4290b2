#include "ostrel/ui/services/file_url.hpp"

#include <cctype>

#include "ostrel/text/percent_decode.hpp"

namespace ostrel::ui {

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
    if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    // Lenient: a "%" that starts no escape is part of the name.
    return ostrel::percent_decode(rest, {});
}

}  // namespace ostrel::ui
