/*
 * Implements the status command, which fetches session totals and, unless -n is given, every
 * torrent's state, then writes them out. show_status is a coroutine that sends both requests
 * before awaiting either. A failed totals request propagates as the command's failure. A failed
 * torrent request is logged and shown as an error line, and it makes the result false.
 */
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/report_output.hpp"
#include "ostrel/ui/console/console_ui.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.cmds.status");

// The session keys are sent together as a single list argument.
const List SESSION_KEYS{"peer.num_peers_connected", "payload_upload_rate", "payload_download_rate", "dht.dht_nodes"};

Pending<Value> show_status(ConsoleUI& ui, bool raw, bool show_torrents)
{
    // Both requests leave before either answer is awaited.
    auto session = ui::client().call("core.get_session_status", List{Value(SESSION_KEYS)});
    std::optional<Pending<Value>> torrents;
    if (show_torrents)
        torrents = ui::client().call("core.get_torrents_status", List{Value(Map{}), Value(List{"state"})});

    // A failure here is the command's failure: without the totals there is
    // nothing to show.
    const Value totals = co_await session;
    Value states;
    // This flag tells a failed request apart from one that was skipped with -n; in both cases
    // `states` stays empty.
    bool torrents_failed = false;
    if (torrents) {
        try {
            states = co_await *torrents;
        } catch (const std::exception& e) {
            logger().warning("Failed to retrieve session status: {}", e.what());
            torrents_failed = true;
        }
    }

    ui.set_batch_write(true);
    for (const std::string& line : session_status_lines(totals.as_map(), raw)) ui.write(line);
    // There are three outcomes: an error line when the request failed, count lines when it
    // succeeded, and nothing beyond the totals under -n.
    if (torrents_failed)
        ui.write("{!error!}Error getting torrent info");
    else if (torrents)
        for (const std::string& line : torrent_count_lines(states.as_map())) ui.write(line);
    ui.set_batch_write(false);
    // The result is false only when the torrent request failed, so -n still yields true.
    co_return Value(!torrents_failed);
}

class StatusCommand final : public BaseCommand {
public:
    StatusCommand() : BaseCommand({.name = "status", .description = "Shows various status information from the daemon"})
    {
    }

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"-r", "--raw"}, {.action = ArgAction::store_true,
                                              .help = "Raw values for upload/download rates (without KiB/s suffix)"
                                                      "(useful for scripts that want to do their own parsing)",
                                              .dest = "raw"});
        // store_false gives show_torrents a default of true, and -n turns it off.
        parser.add_argument({"-n", "--no-torrents"}, {.action = ArgAction::store_false,
                                                      .help = "Do not show torrent status (Improves command speed)",
                                                      .dest = "show_torrents"});
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        return show_status(console(), options.get_bool("raw"), options.get_bool("show_torrents"));
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_status_command()
{
    return std::make_shared<StatusCommand>();
}

}  // namespace ostrel::console
