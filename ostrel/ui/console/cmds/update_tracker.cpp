#include <memory>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/torrent_ids_command.hpp"

namespace ostrel::console {

namespace {

class UpdateTrackerCommand : public TorrentIdsCommand {
public:
    UpdateTrackerCommand()
        : TorrentIdsCommand({.name = "update_tracker",
                             .description = "Update tracker for torrent(s)",
                             .aliases = {"reannounce"},
                             .usage = "update_tracker [ * | <torrent-id> [<torrent-id> ...] ]"},
                            "One or more torrent ids. \"*\" updates all torrents")
    {
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        const auto ids = names_all(options) ? all_cached_ids() : ids_in_pattern_order(options);
        // Sent even when nothing matched: the daemon answers an empty list
        // with nothing done. Answered before the command counts as done, so
        // that a one-shot run does not end (or go on) with the call still on
        // its way.
        return client().call("core.force_reannounce", {id_list(ids)});
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_update_tracker_command()
{
    return std::make_shared<UpdateTrackerCommand>();
}

}  // namespace ostrel::console
