/*
 * Implements the "rm" command (alias "del"), which removes the torrents that id patterns match but
 * only when -c is given. Without -c it lists the matches and finishes at once, with no daemon
 * call. With -c it sends every matched id and the --remove_data flag in one core.remove_torrents
 * call. When the answer arrives, any per-torrent errors in it are written to the console, provided
 * the console can still be reached through the watch handle.
 */
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/torrent_ids_command.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.cmds.rm");

class RmCommand : public TorrentIdsCommand {
public:
    RmCommand()
        : TorrentIdsCommand({.name = "rm", .description = "Remove a torrent", .aliases = {"del"}},
                            "One or more torrent ids")
    {
    }

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument(
            {"--remove_data"},
            {.action = ArgAction::store_true, .help = "Also removes the torrent data", .dest = "remove_data"});
        parser.add_argument(
            {"-c", "--confirm"},
            {.action = ArgAction::store_true, .help = "Confirm the removal of the listed torrents", .dest = "confirm"});
        TorrentIdsCommand::add_arguments(parser);
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // All patterns are matched in one console call, and the resulting list is both what gets
        // shown and what gets removed.
        const auto ids = console().match_torrents(patterns(options));
        if (!options.get_bool("confirm")) {
            list_matches(ids);
            // Listing counts as a finished command, so true is returned ready and nothing reaches
            // the daemon.
            return Pending<Value>::ready(true);
        }
        logger().info("Removing {} torrents", ids.size());
        return client()
            .call("core.remove_torrents", {id_list(ids), options.get_bool("remove_data")})
            .then([ui = console_watch()](const Value& errors) {
                if (ConsoleUI* console = ui.get()) report_errors(*console, errors);
                // The command yields true whatever errors the daemon returned; those errors show
                // up only as console lines.
                return Value(true);
            });
    }

private:
    // Nothing is removed without -c: the user sees what the patterns matched
    // first, since a loose pattern can match more than was meant.
    void list_matches(const std::vector<std::string>& ids) const
    {
        const auto count = ids.size();
        // _n picks the singular or plural form from the count; for example, a count of 1 gives "1
        // torrent match".
        console().write(fmt::format("{{!info!}}{} {} {}{{!info!}}", count, _n("torrent", "torrents", count),
                                    _n("match", "matches", count)));
        for (const auto& id : ids) {
            // A torrent that is missing from the console's name lookup is listed with an empty
            // name padded to 50 columns, so the id column still lines up.
            const auto name = console().get_torrent_name(id).value_or("");
            console().write(fmt::format("* {} ({})", escape_markup(pad_string(name, 50)), id));
        }
        console().write(fmt::format("Confirm with -c to remove the listed torrents (Count: {})", count));
    }

    static void report_errors(ConsoleUI& console, const Value& errors)
    {
        // An answer that is not a list, or is an empty list, means there is nothing to report, so
        // no header line is written.
        if (!errors.is_list() || errors.as_list().empty()) return;
        console.write("{!error!}Error(s) occurred when trying to delete torrent(s).");
        for (const auto& error : errors.as_list()) {
            // Each error is read as [id, message], and entries with fewer than two items are
            // skipped without a message.
            if (!error.is_list() || error.as_list().size() < 2) continue;
            console.write(fmt::format("{{!error!}}Error removing torrent {} : {}", escape_markup(error.at(0).str()),
                                      escape_markup(error.at(1).str())));
        }
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_rm_command()
{
    return std::make_shared<RmCommand>();
}

}  // namespace ostrel::console
