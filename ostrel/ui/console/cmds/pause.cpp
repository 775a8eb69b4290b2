#include <memory>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/torrent_ids_command.hpp"

namespace ostrel::console {

namespace {

class PauseCommand : public TorrentIdsCommand {
public:
    PauseCommand()
        : TorrentIdsCommand({.name = "pause",
                             .description = "Pause torrents",
                             .usage = "pause [ * | <torrent-id> [<torrent-id> ...] ]"},
                            "One or more torrent ids. Use \"*\" to pause all torrents")
    {
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // "*" pauses the engine session itself: every torrent keeps its own
        // state and carries on from it when the session resumes.
        // Answered before the command counts as done, so that a one-shot run
        // does not end (or go on) with the call still on its way.
        if (names_all(options)) return client().call("core.pause_session");
        const auto ids = ids_in_pattern_order(options);
        if (ids.empty()) return std::nullopt;
        return client().call("core.pause_torrent", {id_list(ids)});
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_pause_command()
{
    return std::make_shared<PauseCommand>();
}

}  // namespace ostrel::console
