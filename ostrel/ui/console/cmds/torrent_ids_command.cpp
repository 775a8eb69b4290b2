/*
 * Implements the base class for torrent-id commands. It registers a "torrent_ids" positional that
 * takes one or more patterns, completes them against the console's torrent ids, and turns the
 * patterns into id lists for daemon calls.
 */
#include "ostrel/ui/console/cmds/torrent_ids_command.hpp"

#include <utility>

#include "ostrel/ui/console/console_ui.hpp"

namespace ostrel::console {

TorrentIdsCommand::TorrentIdsCommand(CommandInfo info, std::string ids_help)
    : BaseCommand(std::move(info)), ids_help_(std::move(ids_help))
{
}

void TorrentIdsCommand::add_arguments(ArgParser& parser) const
{
    // ids_help_ holds the help text each subclass passes to the constructor.
    parser.add_argument({"torrent_ids"}, {.nargs = Nargs("+"), .help = ids_help_, .metavar = "<torrent-id>"});
}

std::vector<std::string> TorrentIdsCommand::complete(const std::string& text)
{
    return console().tab_complete_torrent(text);
}

std::vector<std::string> TorrentIdsCommand::patterns(const ParsedArgs& options)
{
    return options.get_strings("torrent_ids");
}

std::vector<std::string> TorrentIdsCommand::ids_in_pattern_order(const ParsedArgs& options) const
{
    std::vector<std::string> ids;
    for (const auto& pattern : patterns(options)) {
        auto matched = console().match_torrent(pattern);
        // Matches are appended pattern by pattern: for patterns "b" then "a", all of b's ids come
        // before a's, and an id that both match appears twice.
        ids.insert(ids.end(), std::make_move_iterator(matched.begin()), std::make_move_iterator(matched.end()));
    }
    return ids;
}

bool TorrentIdsCommand::names_all(const ParsedArgs& options)
{
    const auto given = patterns(options);
    // Only the first pattern is checked, so "* abc" means everything, while "abc *" is treated as
    // two ordinary patterns.
    return !given.empty() && given.front() == "*";
}

std::vector<std::string> TorrentIdsCommand::all_cached_ids() const
{
    std::vector<std::string> ids;
    for (const auto& [id, name] : console().torrents()) ids.push_back(id);
    return ids;
}

List TorrentIdsCommand::id_list(const std::vector<std::string>& ids)
{
    return List(ids.begin(), ids.end());
}

}  // namespace ostrel::console
