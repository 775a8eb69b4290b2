#include "ostrel/platform/magnet_handler.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "ostrel/files/safe_replace.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/text_decode.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.platform.magnet_handler");

constexpr std::string_view DEFAULTS_SECTION = "[Default Applications]";

// The characters that make an Exec argument need quotes.
constexpr std::string_view EXEC_RESERVED = " \t\n\r\"'\\><~|&;$*?#`()";

// An environment variable naming a folder; the XDG rules ignore one that
// is empty or relative.
std::optional<fs::path> xdg_folder(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value || !fs::path(value).is_absolute()) return std::nullopt;
    return fs::path(value);
}

fs::path home_folder()
{
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path();
}

// The absolute folders of a ":"-separated list, or `fallback` when the
// variable is unset or empty.
std::vector<fs::path> xdg_folders(const char* name, std::string_view fallback)
{
    const char* value = std::getenv(name);
    return absolute_folders(value && *value ? std::string_view(value) : fallback);
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first desktop file id of the `mime_type` line of the [Default
// Applications] section of a mimeapps.list text; none when it has none.
std::optional<std::string> listed_default(std::string_view text, std::string_view mime_type)
{
    bool in_defaults = false;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        const auto trimmed = strip_chars(line, " \t\r");
        if (trimmed.starts_with('[')) {
            in_defaults = trimmed == DEFAULTS_SECTION;
            continue;
        }
        if (!in_defaults || !trimmed.starts_with(mime_type)) continue;
        const auto rest = strip_chars(trimmed.substr(mime_type.size()), " \t");
        if (!rest.starts_with('=')) continue;
        const auto ids = strip_chars(rest.substr(1), " \t");
        const auto id = strip_chars(ids.substr(0, std::min(ids.find(';'), ids.size())), " \t");
        if (!id.empty()) return std::string(id);
    }
    return std::nullopt;
}

// `text` with the `mime_type` default of its [Default Applications]
// section set to `id` (the section added when missing); everything else
// as it was.
std::string with_default(std::string_view text, std::string_view mime_type, std::string_view id)
{
    const std::string entry = std::string(mime_type) + "=" + std::string(id) + ";";
    std::string out;
    bool in_defaults = false;
    bool done = false;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        const auto trimmed = strip_chars(line, " \t\r");
        if (trimmed.starts_with('[')) {
            if (in_defaults && !done) {
                out += entry + "\n";
                done = true;
            }
            in_defaults = trimmed == DEFAULTS_SECTION;
        } else if (in_defaults && !done && trimmed.starts_with(mime_type) &&
                   strip_chars(trimmed.substr(mime_type.size()), " \t").starts_with('=')) {
            out += entry + "\n";
            done = true;
            continue;
        }
        out += line + "\n";
    }
    if (!done) {
        if (!in_defaults) {
            if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
            out += std::string(DEFAULTS_SECTION) + "\n";
        }
        out += entry + "\n";
    }
    return out;
}

// The folders of desktop entries, the user's first.
std::vector<fs::path> applications_folders()
{
    std::vector<fs::path> folders{user_applications_folder()};
    for (const auto& folder : xdg_folders("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/"))
        folders.push_back(folder / "applications");
    return folders;
}

// Whether a desktop file id names an existing file: "a-b.desktop" may also
// be "a/b.desktop" in a subfolder.
bool desktop_file_exists(const std::string& id)
{
    std::error_code ec;
    for (const auto& folder : applications_folders()) {
        std::string relative = id;
        for (;;) {
            if (fs::is_regular_file(folder / relative, ec)) return true;
            const auto dash = relative.find('-');
            if (dash == std::string::npos) break;
            relative[dash] = '/';
        }
    }
    return false;
}

// In each folder the lists of the current desktops ("gnome-mimeapps.list")
// come before the common one.
std::vector<fs::path> mimeapps_lists()
{
    std::vector<std::string> names;
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    for (std::string_view rest = desktops ? desktops : ""; !rest.empty();) {
        const auto colon = std::min(rest.find(':'), rest.size());
        std::string name(rest.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!name.empty()) names.push_back(name + "-mimeapps.list");
        rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
    names.emplace_back("mimeapps.list");
    std::vector<fs::path> folders{user_config_folder()};
    for (const auto& folder : xdg_folders("XDG_CONFIG_DIRS", "/etc/xdg")) folders.push_back(folder);
    for (const auto& folder : applications_folders()) folders.push_back(folder);
    std::vector<fs::path> lists;
    for (const auto& folder : folders)
        for (const auto& name : names) lists.push_back(folder / name);
    return lists;
}

}  // namespace

std::optional<std::string> default_magnet_handler()
{
    for (const auto& list : mimeapps_lists()) {
        std::error_code ec;
        if (!fs::is_regular_file(list, ec)) continue;
        if (auto id = listed_default(read_text(list), MAGNET_MIME_TYPE); id && desktop_file_exists(*id)) return id;
    }
    return std::nullopt;
}

namespace {

// Writes `bytes` to `path`, replacing it whole; answers why it failed,
// empty on success.
std::string try_replace_file(const fs::path& path, std::string_view bytes)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "cannot create " + path.parent_path().string() + ": " + ec.message();
    std::string why;
    const auto outcome =
        safe_replace(path, bytes, FileMode{0644, true}, BackupRule::none, [&](const ReplaceNote& note) {
            if (why.empty() && !note.reason().empty() && note.error) why = note.reason();
        });
    if (outcome == ReplaceOutcome::replaced) return {};
    return why.empty() ? "cannot write " + path.string() : why;
}

// Whether a desktop entry's text declares the magnet scheme in MimeType.
bool declares_magnet(std::string_view text)
{
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        const auto trimmed = strip_chars(line, " \t\r");
        if (!trimmed.starts_with("MimeType=")) continue;
        std::string_view types = trimmed.substr(std::string_view("MimeType=").size());
        while (!types.empty()) {
            const auto semicolon = std::min(types.find(';'), types.size());
            if (strip_chars(types.substr(0, semicolon), " \t") == MAGNET_MIME_TYPE) return true;
            types.remove_prefix(std::min(semicolon + 1, types.size()));
        }
    }
    return false;
}

// The first desktop entry (its id) that declares the magnet scheme, the
// user's folder first: what the desktops fall back on without a default.
std::optional<std::string> declared_magnet_handler()
{
    for (const auto& folder : applications_folders()) {
        std::error_code ec;
        std::vector<fs::path> entries;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) entries.push_back(it->path());
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            if (!declares_magnet(read_text(entry))) continue;
            std::string id = entry.lexically_relative(folder).string();
            std::replace(id.begin(), id.end(), '/', '-');
            return id;
        }
    }
    return std::nullopt;
}

// Makes the entry the default; answers why it failed, empty on success.
std::string make_default(const std::optional<fs::path>& xdg_mime)
{
    if (xdg_mime) {
        const auto run = run_to_end(
            *xdg_mime, {"xdg-mime", "default", std::string(MAGNET_DESKTOP_ENTRY), std::string(MAGNET_MIME_TYPE)},
            CapturedOutput::both);
        if (run.status == 0) return {};
        return xdg_mime->string() + " ended with status " + std::to_string(run.status) + ": " + run.text;
    }
    const fs::path list = user_config_folder() / "mimeapps.list";
    std::error_code ec;
    const std::string current = fs::exists(list, ec) ? read_text(list) : std::string();
    return try_replace_file(list, with_default(current, MAGNET_MIME_TYPE, MAGNET_DESKTOP_ENTRY));
}

}  // namespace

fs::path user_applications_folder()
{
    return xdg_folder("XDG_DATA_HOME").value_or(home_folder() / ".local" / "share") / "applications";
}

fs::path user_config_folder()
{
    return xdg_folder("XDG_CONFIG_HOME").value_or(home_folder() / ".config");
}

std::optional<std::string> desktop_exec_argument(std::string_view arg)
{
    if (!is_valid_utf8(arg)) return std::nullopt;
    // Quoted only when needed: simple readers of Exec (xdg-mime's among
    // them) take its first word as the program's path.
    const bool quote = arg.empty() || arg.find_first_of(EXEC_RESERVED) != std::string_view::npos;
    std::string argument = quote ? "\"" : "";
    for (const char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        if (c == '%') argument += '%';
        argument += c;
    }
    if (quote) argument += '"';
    // The string-value escapes apply before the quoting is read back, so
    // every backslash of the argument is written twice.
    std::string value;
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            value += "\\\\";
        else if (c == '\n')
            value += "\\n";
        else if (c == '\t')
            value += "\\t";
        else if (c == '\r')
            value += "\\r";
        else if (byte < 0x20 || byte == 0x7f)
            return std::nullopt;
        else
            value += c;
    }
    return value;
}

std::optional<std::string> magnet_desktop_entry(const fs::path& program)
{
    const auto exec = desktop_exec_argument(program.string());
    if (!exec) return std::nullopt;
    // Hidden from menus: the entry exists to open magnet links.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ostrel\n"
           "GenericName=BitTorrent Client\n"
           "Comment=Open magnet links with Ostrel\n"
           "Icon=ostrel\n"
           "Exec=" +
           *exec +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           std::string(MAGNET_MIME_TYPE) + ";\n";
}

std::optional<std::string> magnet_handler()
{
    if (auto id = default_magnet_handler()) return id;
    return declared_magnet_handler();
}

bool register_magnet_handler(const fs::path& program, bool overwrite)
{
    const auto failed = [](const std::string& why) {
        logger().error("Unable to register Ostrel as default magnet URI handler.");
        logger().error("{}", why);
        return false;
    };
    // Without a home folder the user's folders would be relative to
    // wherever the program was started.
    if (!user_applications_folder().is_absolute() || !user_config_folder().is_absolute())
        return failed("No home folder (HOME) to register in");
    try {
        // Only absolute folders: this runs at every start of the desktop
        // interface, whatever folder it was started in.
        const char* search_path = std::getenv("PATH");
        const auto xdg_mime = find_program_in("xdg-mime", absolute_folders(search_path ? search_path : ""));
        if (!overwrite) {
            if (const auto current = magnet_handler()) {
                logger().debug("Magnet links are opened with {} already", *current);
                return false;
            }
        }
        const auto entry = magnet_desktop_entry(program);
        if (!entry) return failed("The program's path cannot be written in a desktop entry: " + program.string());
        if (auto why = try_replace_file(user_applications_folder() / MAGNET_DESKTOP_ENTRY, *entry); !why.empty())
            return failed(why);
        if (auto why = make_default(xdg_mime); !why.empty()) return failed(why);
        // A desktop's own list (gnome-mimeapps.list, ...) may still win
        // over the user's common one. Read as the desktops read it: xdg-mime
        // cannot tell a quoted program path from a missing program.
        const auto now = default_magnet_handler();
        if (now != std::string(MAGNET_DESKTOP_ENTRY))
            return failed("Magnet links are still opened with " + now.value_or("nothing"));
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    logger().info("Ostrel registered as default magnet URI handler!");
    return true;
}

}  // namespace ostrel
