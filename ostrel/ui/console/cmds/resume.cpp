#include <memory>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/torrent_ids_command.hpp"

namespace ostrel::console {

namespace {

class ResumeCommand : public TorrentIdsCommand {
public:
    ResumeCommand()
        : TorrentIdsCommand({.name = "resume",
                             .description = "Resume torrents",
                             .usage = "Usage: resume [ * | <torrent-id> [<torrent-id> ...] ]"},
                            "One or more torrent ids. Use \"*\" to resume all torrents")
    {
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // "*" resumes the engine session, not each torrent: torrents paused
        // one by one stay paused.
        // Answered before the command counts as done, so that a one-shot run
        // does not end (or go on) with the call still on its way.
        if (names_all(options)) return client().call("core.resume_session");
        const auto ids = ids_in_pattern_order(options);
        if (ids.empty()) return std::nullopt;
        return client().call("core.resume_torrent", {id_list(ids)});
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_resume_command()
{
    return std::make_shared<ResumeCommand>();
}

}  // namespace ostrel::console
