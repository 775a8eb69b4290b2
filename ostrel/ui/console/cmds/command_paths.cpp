/*
 * Expands a console path argument: a leading "~" or "~user" becomes that user's home folder, a
 * relative result is joined to the current working folder, and the whole is normalised lexically.
 * home_of looks the home folder up, expand_home splices it in front of the text from the first
 * slash on, and expand_path does the joining and normalising.
 */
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
    // For the current user a non-empty HOME wins; an empty or unset HOME falls through to the
    // password database, as does any named user.
    if (user.empty())
        if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // Fixed 16 KiB scratch space for the reentrant lookups; an entry that needs more makes the
    // call return non-zero, which gives nullopt.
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
    // Example: "~bob/x" gives slash 4 and user "bob"; "~" and "~/x" give an empty user, meaning
    // the current one.
    const std::string user(text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    const auto home = home_of(user);
    if (!home) return std::string(text);
    std::string out = home->string();
    if (slash != std::string_view::npos) out += text.substr(slash);
    return out;
}

}  // namespace

fs::path expand_path(std::string_view text)
{
    fs::path path(expand_home(text));
    std::error_code ec;
    if (path.is_relative()) {
        const fs::path cwd = fs::current_path(ec);
        // If the working folder can't be read, the path stays relative instead of failing.
        if (!ec) path = cwd / path;
    }
    path = path.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last name.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

}  // namespace ostrel::console
