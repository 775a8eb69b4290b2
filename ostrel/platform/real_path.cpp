#include "ostrel/platform/real_path.hpp"

#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// The system's own bound on the links one lookup follows.
constexpr int MAX_LINKS = 40;

// Resolves the names of `rest` from the real folder `current`.
fs::path resolve(fs::path current, const fs::path& rest)
{
    // The names still to look up, the next one last.
    std::vector<fs::path> pending;
    const auto push = [&pending](const fs::path& path) {
        const fs::path relative = path.relative_path();
        const std::vector<fs::path> names(relative.begin(), relative.end());
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    push(rest);
    // How many of the last names of `current` do not exist.
    std::size_t missing = 0;
    int links = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // Once the names that do not exist are stepped back over, the
            // folder reached exists again and what follows is looked up.
            current = current.parent_path();
            if (missing > 0) --missing;
            continue;
        }
        fs::path next = current / name;
        if (missing > 0) {
            current = std::move(next);
            ++missing;
            continue;
        }
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(next, ec);
        if (status.type() == fs::file_type::not_found) {
            current = std::move(next);
            missing = 1;
            continue;
        }
        if (ec) throw std::system_error(ec, next.string());
        if (!fs::is_symlink(status)) {
            current = std::move(next);
            continue;
        }
        if (++links > MAX_LINKS)
            throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), next.string());
        // A dangling link counts too: writing through it creates its target.
        const fs::path target = fs::read_symlink(next);
        if (target.is_absolute()) current = target.root_path();
        push(target);
    }
    return current;
}

}  // namespace

fs::path real_path(const fs::path& path)
{
    const fs::path absolute = fs::absolute(path);
    return resolve(absolute.root_path(), absolute.relative_path());
}

fs::path real_path_below(const fs::path& base, const fs::path& relative)
{
    return resolve(base, relative);
}

bool is_within(const fs::path& path, const fs::path& folder)
{
    auto part = path.begin();
    for (const fs::path& name : folder) {
        if (name.empty()) continue;
        if (part == path.end() || *part != name) return false;
        ++part;
    }
    return true;
}

}  // namespace ostrel
