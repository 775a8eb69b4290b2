#include <memory>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/torrent_ids_command.hpp"

namespace ostrel::console {

namespace {

class RecheckCommand : public TorrentIdsCommand {
public:
    RecheckCommand()
        : TorrentIdsCommand({.name = "recheck",
                             .description = "Forces a recheck of the torrent data",
                             .usage = "recheck [ * | <torrent-id> [<torrent-id> ...] ]"},
                            "One or more torrent ids")
    {
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // Answered before the command counts as done, so that a one-shot run
        // does not end (or go on) with the call still on its way.
        if (names_all(options)) return client().call("core.force_recheck", {id_list(all_cached_ids())});
        const auto ids = ids_in_pattern_order(options);
        if (ids.empty()) return std::nullopt;
        return client().call("core.force_recheck", {id_list(ids)});
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_recheck_command()
{
    return std::make_shared<RecheckCommand>();
}

}  // namespace ostrel::console
