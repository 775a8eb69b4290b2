/*
 * Implements the console's add command, which sends each torrent argument to the daemon and writes
 * one outcome line per argument. handle builds the torrent options map once, then add_one sorts
 * each argument into URL, magnet URI or local file and makes the matching daemon call, and
 * report_add attaches the success or failure message to that call. The command's own result fires
 * with true once every call has settled, whether they succeeded or not. Arguments refused locally
 * write their own error and add no call.
 */
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/files/private_file.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/command_paths.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/modes/cmdline.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/file_url.hpp"

namespace ostrel::console {

namespace {

namespace fs = std::filesystem;

class AddCommand : public BaseCommand {
public:
    AddCommand() : BaseCommand({.name = "add", .description = "Add torrents"}) {}

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"-p", "--path"}, {.help = "Download folder for torrent", .dest = "path"});
        parser.add_argument({"-m", "--move-path"},
                            {.help = "Move the completed torrent to this folder", .dest = "move_completed_path"});
        parser.add_argument(
            {"torrents"},
            {.nargs = Nargs("+"), .help = "One or more torrent files, URLs or magnet URIs", .metavar = "<torrent>"});
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // Built once and shared, so -p and -m apply to every torrent of the line.
        const Map torrent_options = options_of(options);
        std::vector<Pending<void>> adds;
        for (const auto& argument : options.get_strings("torrents")) {
            // Arguments made only of blanks are skipped silently instead of being reported as
            // missing files.
            if (strip_chars(argument, ASCII_BLANKS).empty()) continue;
            if (auto added = add_one(argument, torrent_options)) adds.push_back(report_add(*added));
        }
        // all_settled waits for failed adds too; each outcome was already written by report_add,
        // so the values are discarded and the command answers true.
        return all_settled(std::move(adds)).then([](const auto&) { return Value(true); });
    }

    std::vector<std::string> complete(const std::string& text) override
    {
        return console().tab_complete_path(text, "file", ".torrent", "date", DirsFirst::FOLDERS_FIRST);
    }

private:
    // Writes the outcome of one add: the daemon answers the new torrent's id,
    // or nothing when the torrent was already in its session.
    Pending<void> report_add(const Pending<Value>& added) const
    {
        return added
            .then([ui = console_watch()](const Value& torrent_id) {
                ConsoleUI* console = ui.get();
                // The console is gone: the answer is dropped unwritten.
                if (!console) return;
                // A non-string or empty id is read as the daemon declining a torrent it already
                // has.
                if (torrent_id.is_string() && !torrent_id.as_string().empty())
                    console->write("{!success!}Torrent added!");
                else
                    console->write("{!error!}Torrent was not added: Already in session");
            })
            .on_error([ui = console_watch()](const Failure& failure) {
                if (ConsoleUI* console = ui.get())
                    console->write("{!error!}Torrent was not added: " + escape_markup(failure_reason(failure)));
            });
    }

    static Map options_of(const ParsedArgs& options)
    {
        Map out;
        // Only options given on the line are set, leaving the daemon's defaults for the rest; a
        // move path also switches move_completed on.
        if (const auto path = options.get_string("path")) out.set("download_location", expand_path(*path).string());
        if (const auto path = options.get_string("move_completed_path")) {
            out.set("move_completed", true);
            out.set("move_completed_path", expand_path(*path).string());
        }
        return out;
    }

    // The call that adds one argument, or nothing when it was refused here.
    std::optional<Pending<Value>> add_one(const std::string& argument, const Map& torrent_options) const
    {
        // URL is tested first, then magnet; anything else is a local path, replaced by what
        // file_url_path yields when it yields something.
        if (is_url(argument)) {
            console().write("{!info!}Attempting to add torrent from URL: " + escape_markup(argument));
            return client().call("core.add_torrent_url", {argument, torrent_options});
        }
        if (is_magnet(argument)) {
            console().write("{!info!}Attempting to add torrent from magnet URI: " + escape_markup(argument));
            return client().call("core.add_torrent_magnet", {argument, torrent_options});
        }
        return add_file(expand_path(ui::file_url_path(argument).value_or(argument)), torrent_options);
    }

    std::optional<Pending<Value>> add_file(const fs::path& path, const Map& torrent_options) const
    {
        std::error_code ec;
        // The error_code overloads do not throw: a failed check reads as false, so an unreadable
        // location is reported as not existing.
        if (!fs::exists(path, ec)) {
            // The doubled braces are fmt escapes, so the {!error!} tag survives formatting.
            console().write(fmt::format("{{!error!}}{} does not exist!", escape_markup(path.string())));
            return std::nullopt;
        }
        // Any existing path that is not a regular file is refused with this message.
        if (!fs::is_regular_file(path, ec)) {
            console().write("{!error!}This is a directory!");
            return std::nullopt;
        }
        console().write("{!info!}Attempting to add torrent: " + escape_markup(path.string()));
        std::string bytes;
        try {
            // Only filesystem_error is caught here; other exception types leave through handle,
            // where exec_command reports them.
            bytes = read_whole_file(path);
        } catch (const fs::filesystem_error& e) {
            console().write("{!error!}Torrent was not added: " + escape_markup(e.what()));
            return std::nullopt;
        }
        // The content goes inline as base64 together with the base name only, not the local path.
        return client().call("core.add_torrent_file_async",
                             {path.filename().string(), base64_encode(bytes), torrent_options});
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_add_command()
{
    return std::make_shared<AddCommand>();
}

}  // namespace ostrel::console
