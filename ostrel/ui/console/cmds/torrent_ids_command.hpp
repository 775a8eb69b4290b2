// The base of the commands that act on torrents named by id patterns
// (pause, resume, recheck, update_tracker, rm): one positional argument
// "<torrent-id>" taking one or more patterns, completed with torrent ids.
#pragma once

#include <string>
#include <vector>

#include "ostrel/ui/console/cmds/base_command.hpp"

namespace ostrel::console {

class TorrentIdsCommand : public BaseCommand {
public:
    TorrentIdsCommand(CommandInfo info, std::string ids_help);

    void add_arguments(ArgParser& parser) const override;
    std::vector<std::string> complete(const std::string& text) override;

protected:
    // The patterns as typed.
    static std::vector<std::string> patterns(const ParsedArgs& options);
    // The ids of each pattern in turn, concatenated: an id matched by two
    // patterns is listed twice, as the daemon takes repeats harmlessly.
    std::vector<std::string> ids_in_pattern_order(const ParsedArgs& options) const;
    // Whether the first pattern is the lone "*" that means every torrent
    // (or the whole session).
    static bool names_all(const ParsedArgs& options);
    // Every id of the console's torrent cache, in its order.
    std::vector<std::string> all_cached_ids() const;
    // The ids as the daemon's methods take them.
    static List id_list(const std::vector<std::string>& ids);

private:
    std::string ids_help_;
};

}  // namespace ostrel::console
