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
        if (names_all(options)) {
            client().call("core.pause_session");
            return std::nullopt;
        }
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
