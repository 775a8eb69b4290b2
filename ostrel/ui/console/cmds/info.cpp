/*
 * Provides the info command, which lists torrents from the daemon in short or long form. handle
 * gathers ids from the patterns (or every known torrent), adds an optional state filter, settles
 * the sort key and hands an InfoRequest to list_torrents. That coroutine asks
 * core.get_torrents_status for the STATUS_KEYS fields, sorts the answer and writes each torrent's
 * lines as one batch. Bad state text ends the command with a message, while an unknown sort key
 * falls back to name.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/report_output.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

constexpr std::string_view INFO_EPILOG =
    "\n"
    "  You can give the first few characters of a torrent-id to identify the torrent.\n"
    "\n"
    "  Tab Completion in interactive mode (info *pattern*<tab>):\n"
    "\n"
    "      | First press of <tab> will output up to 15 matches;\n"
    "      | hitting <tab> a second time, will print 15 more matches;\n"
    "      | and a third press will print all remaining matches.\n"
    "      | (To modify behaviour of third <tab>, set `third_tab_lists_all` to False)\n";

// Joins the table's items with ", "; it works for any range whose items convert to std::string.
template <typename Table>
std::string joined(const Table& table)
{
    std::string out;
    for (const auto& item : table) out += (out.empty() ? "" : ", ") + std::string(item);
    return out;
}

// What handle passes to list_torrents: the daemon-side filter, the sort field and direction, and
// the switches for the long forms.
struct InfoRequest {
    Map filter;
    std::string sort_key;
    bool reverse = false;
    bool verbose = false;
    bool detailed = false;
};

Pending<Value> list_torrents(ConsoleUI& ui, InfoRequest request)
{
    // Every status field the output might use is requested, whichever form is printed.
    const List keys(STATUS_KEYS.begin(), STATUS_KEYS.end());
    auto answer = ui::client().call("core.get_torrents_status", List{Value(request.filter), Value(keys)});
    try {
        const Value torrents = co_await answer;
        // Errors from the call, the sorting or the line layout all land in the catch below.
        for (const auto& [id, status] : sort_torrents(torrents.as_map(), request.sort_key, request.reverse)) {
            // Each torrent's lines are laid out before any is written, so a
            // status that cannot be shown leaves no half-written torrent.
            const std::vector<std::string> lines = request.verbose || request.detailed
                                                       ? info_long_lines(id, status, request.detailed)
                                                       : info_short_lines(id, status, ui.interactive());
            ui.set_batch_write(true);
            for (const std::string& line : lines) ui.write(line);
            // Long forms get a blank line after each torrent; short forms follow one another
            // directly.
            if (request.verbose || request.detailed) ui.write("");
            ui.set_batch_write(false);
        }
    } catch (const std::exception& e) {
        // Turned off in case the failure came while a torrent's lines were being written.
        ui.set_batch_write(false);
        ui.write(std::string("{!error!}Error getting torrent info: ") + e.what());
        co_return Value(false);
    }
    co_return Value(true);
}

class InfoCommand final : public BaseCommand {
public:
    InfoCommand()
        : BaseCommand({.name = "info",
                       .description = "Show information about the torrents",
                       .epilog = std::string(INFO_EPILOG)})
    {
    }

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument(
            {"-v", "--verbose"},
            {.action = ArgAction::store_true, .help = "Show more information per torrent.", .dest = "verbose"});
        parser.add_argument({"-d", "--detailed"}, {.action = ArgAction::store_true,
                                                   .help = "Show more detailed information including files and peers.",
                                                   .dest = "detailed"});
        parser.add_argument({"-s", "--state"},
                            {.help = "Show torrents with state STATE: " + joined(STATES) + ".", .dest = "state"});
        parser.add_argument(
            {"--sort"},
            {.default_value = Value(""), .help = "sort items.  Possible keys: " + joined(STATUS_KEYS), .dest = "sort"});
        parser.add_argument(
            {"--sort-reverse"},
            {.default_value = Value(""), .help = "Same as --sort but items are in reverse order.", .dest = "sort_rev"});
        parser.add_argument({"torrent_ids"}, {.nargs = Nargs("*"),
                                              .help = "One or more torrent ids. If none is given, list all",
                                              .metavar = "<torrent-id>"});
    }

    std::vector<std::string> complete(const std::string& text) override { return console().tab_complete_torrent(text); }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        ConsoleUI& ui = console();
        InfoRequest request;
        request.verbose = options.get_bool("verbose");
        request.detailed = options.get_bool("detailed");

        const std::vector<std::string> patterns = options.get_strings("torrent_ids");
        std::vector<std::string> ids;
        // With no patterns, every torrent the console knows is listed; patterns that match nothing
        // give an empty id list, which is still sent as the filter.
        if (patterns.empty())
            for (const auto& [id, name] : ui.torrents()) ids.push_back(id);
        for (const std::string& pattern : patterns)
            for (std::string& id : ui.match_torrent(pattern)) ids.push_back(std::move(id));
        request.filter.set(Value("id"), Value(List(ids.begin(), ids.end())));

        if (const auto typed = options.get_string("state")) {
            const auto state = state_from_text(*typed);
            if (!state) {
                ui.write("Invalid state: " + escape_markup(*typed));
                ui.write("Possible values are: " + joined(STATES) + ".");
                return std::nullopt;
            }
            request.filter.set(Value("state"), Value(*state));
        }

        // --sort wins over --sort-reverse, and reverse order is used only when --sort is empty and
        // --sort-reverse is given; example: "--sort-reverse k" gives key k with reverse true.
        request.sort_key = options.get_string("sort").value_or("");
        if (request.sort_key.empty()) {
            request.sort_key = options.get_string("sort_rev").value_or("");
            request.reverse = !request.sort_key.empty();
        }
        if (request.sort_key.empty()) request.sort_key = "name";
        // An unknown key is not an error: a warning is written and the list is sorted by name in
        // ascending order.
        if (std::find(STATUS_KEYS.begin(), STATUS_KEYS.end(), request.sort_key) == STATUS_KEYS.end()) {
            ui.write("");
            ui.write("{!error!}Unknown sort key: " + escape_markup(request.sort_key) + ", will sort on name");
            request.sort_key = "name";
            request.reverse = false;
        }
        // The request is moved into the coroutine, which owns it while it waits for the daemon.
        return list_torrents(console(), std::move(request));
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_info_command()
{
    return std::make_shared<InfoCommand>();
}

}  // namespace ostrel::console
