#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/command_paths.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

namespace fs = std::filesystem;

OSTREL_LOGGER("ostrel.ui.console.cmds.move");

bool is_dir(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The entries of `folder` whose names begin with `prefix`, as full paths;
// folders end with "/" when `mark_folders`.
std::vector<std::string> entries_of(const fs::path& folder, const std::string& prefix, bool skip_hidden,
                                    bool mark_folders)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || (skip_hidden && name.starts_with('.'))) continue;
        std::string entry = it->path().string();
        if (mark_folders && is_dir(it->path())) entry += '/';
        out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

class MoveCommand : public BaseCommand {
public:
    MoveCommand() : BaseCommand({.name = "move", .description = "Move torrents' storage location"}) {}

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"torrent_ids"},
                            {.nargs = Nargs("+"), .help = "One or more torrent ids", .metavar = "<torrent-id>"});
        parser.add_argument({"path"}, {.help = "The path to move the torrents to", .metavar = "<path>"});
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // The path goes to the daemon as typed: it names a folder on the
        // daemon's host, which need not be this one.
        const std::string path = options.get_string("path").value_or("");
        std::error_code ec;
        if (fs::exists(path, ec) && !is_dir(path)) {
            console().write(fmt::format("{{!error!}}Cannot Move Download Folder: {} exists and is not a directory",
                                        escape_markup(path)));
            return std::nullopt;
        }
        const auto ids = console().match_torrents(options.get_strings("torrent_ids"));
        std::vector<std::string> names;
        for (const auto& id : ids) names.push_back(console().get_torrent_name(id).value_or(id));
        return client()
            .call("core.move_storage", {List(ids.begin(), ids.end()), path})
            .then([names, path](const Value&) {
                const std::string message = fmt::format("Moved \"{}\" to {}", join(names, ", "), path);
                console().write(escape_markup(message));
                logger().info("{}", message);
                return Value(true);
            });
    }

    // Simpler than the command line's own path completion: full paths of
    // the local file system, the way the argument is checked above.
    std::vector<std::string> complete(const std::string& text) override
    {
        const fs::path path = expand_path(text);
        std::error_code ec;
        if (is_dir(path)) return entries_of(path, "", true, true);
        if (fs::exists(path, ec)) return entries_of(path.parent_path(), path.filename().string(), false, false);
        if (is_dir(path.parent_path())) return entries_of(path.parent_path(), path.filename().string(), false, true);
        return {};
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_move_command()
{
    return std::make_shared<MoveCommand>();
}

}  // namespace ostrel::console
