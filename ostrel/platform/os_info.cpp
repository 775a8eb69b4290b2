/*
 * Reads the kernel's system name and release through uname() and compares them to fixed strings
 * for the three system checks. get_os_version() reads the first os-release file it can, at
 * /etc/os-release and then /usr/lib/os-release, parses its KEY=value lines into a map, and joins
 * NAME, VERSION_ID and the code name with blanks. A path whose read throws a filesystem_error
 * moves on to the next one. When neither can be read, or the text names none of the three, the
 * kernel release is returned instead.
 */
#include "ostrel/platform/os_info.hpp"

#include <sys/utsname.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ostrel/files/private_file.hpp"
#include "ostrel/text/strip.hpp"

namespace ostrel {

namespace {

struct Uname {
    std::string sysname;
    std::string release;
};

// When uname() fails both fields come back empty, so every check returns false and
// get_os_version() falls back on an empty release.
Uname read_uname()
{
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return {u.sysname, u.release};
}

// os-release values follow shell quoting: "..." and '...' around the value,
// backslash escapes inside double quotes.
std::string unquote(std::string_view value)
{
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    // Single quotes are removed with no escape handling; a value quoted with neither kind, or
    // shorter than two characters, is kept as it stands.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash drops itself and keeps the next character, so "a\"b" becomes a"b. A
        // backslash that is the last character inside the quotes is kept as is.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text)
{
    std::map<std::string, std::string, std::less<>> fields;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = strip_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The line splits at its first '=' only, so a value may itself hold '='. A key that comes
        // again overwrites its earlier value.
        fields[std::string(strip_blanks(line.substr(0, eq)))] = unquote(strip_blanks(line.substr(eq + 1)));
    }
    return fields;
}

std::string field(const std::map<std::string, std::string, std::less<>>& fields, std::string_view key)
{
    const auto it = fields.find(key);
    return it == fields.end() ? std::string{} : it->second;
}

// Older releases name their code name only inside VERSION: "10 (buster)".
std::string codename_of(const std::map<std::string, std::string, std::less<>>& fields)
{
    if (auto codename = field(fields, "VERSION_CODENAME"); !codename.empty()) return codename;
    const auto version = field(fields, "VERSION");
    const auto open = version.find('(');
    // For "10 (buster)", open is 3 and close is 10, which gives "buster". When there is no '(',
    // find starting from npos also yields npos.
    const auto close = version.find(')', open);
    if (open == std::string::npos || close == std::string::npos) return {};
    return std::string(strip_blanks(std::string_view(version).substr(open + 1, close - open - 1)));
}

}  // namespace

bool windows_check()
{
    const auto name = read_uname().sysname;
    return name == "Windows" || name == "Microsoft";
}

bool osx_check()
{
    return read_uname().sysname == "Darwin";
}

bool vista_check()
{
    return read_uname().release == "Vista";
}

std::string os_version_from_release(std::string_view os_release_text, std::string_view kernel_release)
{
    const auto fields = parse_os_release(os_release_text);
    std::string text;
    // NAME="Debian GNU/Linux", VERSION_ID="10" and VERSION="10 (buster)" give "Debian GNU/Linux 10
    // buster". Empty parts are skipped without an extra blank.
    for (const auto& part : {field(fields, "NAME"), field(fields, "VERSION_ID"), codename_of(fields)}) {
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text.empty() ? std::string(kernel_release) : text;
}

std::string get_os_version()
{
    const auto kernel_release = read_uname().release;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        try {
            return os_version_from_release(read_whole_file(path), kernel_release);
        } catch (const std::filesystem::filesystem_error&) {
            // Not there: try the next place, then the kernel.
        }
    }
    return kernel_release;
}

}  // namespace ostrel
