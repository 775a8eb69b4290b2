#include "ostrel/ui/console/cmds/command_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace ostrel::console {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_of(const std::string& user)
{
    if (user.empty())
        if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = user.empty() ? ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found)
                                : ::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return fs::path(found->pw_dir);
}

std::string expand_home(std::string_view text)
{
    if (!text.starts_with('~')) return std::string(text);
    const auto slash = text.find('/');
    const std::string user(text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    const auto home = home_of(user);
    if (!home) return std::string(text);
    std::string out = home->string();
    if (slash != std::string_view::npos) out += text.substr(slash);
    return out;
}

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

fs::path expand_path(std::string_view text)
{
    fs::path path(expand_home(text));
    std::error_code ec;
    if (path.is_relative()) {
        const fs::path cwd = fs::current_path(ec);
        if (!ec) path = cwd / path;
    }
    path = path.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last name.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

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
    return percent_decode(rest);
}

}  // namespace ostrel::console
