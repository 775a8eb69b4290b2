/*
 * Implements the console "manage" command, which either shows chosen per-torrent options or sets
 * one option on every matched torrent. handle turns the torrent expression into ids through the
 * console and then branches. With --set it goes to set_option, which checks the key, converts the
 * words to the option's type and calls core.set_torrent_options. Otherwise it checks each
 * requested key, and show_options fetches those keys plus "name" and writes manage_lines for each
 * torrent. An unknown key writes one error line and returns no pending result, so no daemon call
 * is made.
 */
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/command_values.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/report_output.hpp"
#include "ostrel/ui/console/cmds/setting_arguments.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/torrent_option_types.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

// Resolves to false after one error line when awaiting the status, or reading it as maps, throws a
// std::exception. Otherwise it writes the lines of every torrent in the answer and resolves to
// true.
Pending<Value> show_options(ConsoleUI& ui, List ids, List keys)
{
    // The first argument is a filter map keyed by "id"; keys limits which status fields come back.
    auto answer = ui::client().call("core.get_torrents_status", List{Value(Map{{"id", Value(std::move(ids))}}), keys});
    try {
        const Value torrents = co_await answer;
        for (const auto& [id, status] : torrents.as_map())
            for (const std::string& line : manage_lines(id.str(), status.as_map())) ui.write(line);
    } catch (const std::exception&) {
        ui.write("{!error!}Failed to get torrent data.");
        co_return Value(false);
    }
    co_return Value(true);
}

class ManageCommand final : public BaseCommand {
public:
    ManageCommand()
        : BaseCommand({.name = "manage",
                       .description = "Show and manage per-torrent options",
                       .usage = "Usage: manage <torrent-id> [--set <key> <value>] [<key> [<key>...] ]"})
    {
    }

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"torrent"}, {.help = "an expression matched against torrent ids and torrent names",
                                          .metavar = "<torrent>"});
        add_setting_arguments(parser);
    }

    std::vector<std::string> complete(const std::string& text) override { return console().tab_complete_torrent(text); }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        const std::vector<std::string> ids = console().match_torrent(options.get_string("torrent").value_or(""));
        const std::vector<std::string> words = options.get_strings("values");
        if (const auto key = options.get_string("set"))
            return set_option(console(), List(ids.begin(), ids.end()), *key, words);

        // One unknown word aborts the whole command before any daemon call, even when the other
        // words are valid.
        List keys;
        for (const std::string& word : words) {
            if (!find_torrent_option(word)) {
                console().write("{!error!}Unknown torrent option: " + escape_markup(word));
                return std::nullopt;
            }
            keys.emplace_back(word);
        }
        // "name" is always requested so manage_lines can print the Name line first; it then skips
        // "name" in its loop.
        keys.emplace_back("name");
        return show_options(console(), List(ids.begin(), ids.end()), std::move(keys));
    }

private:
    // The daemon is called only when the key names a known option. Otherwise an error line is
    // written and no pending result is returned.
    static std::optional<Pending<Value>> set_option(ConsoleUI& ui, List ids, const std::string& key,
                                                    const std::vector<std::string>& words)
    {
        const TorrentOption* option = find_torrent_option(key);
        if (!option) {
            ui.write("{!error!}Invalid key: " + escape_markup(key));
            return std::nullopt;
        }
        const std::string text = joined_words(words);
        // Read as JSON first so that "false" and "0" switch a flag off; any
        // other text would count as true.
        const Value typed = option->type == OptionType::boolean ? json_eval(text) : Value(text);
        const Value value = convert_option_value(option->type, typed);
        ui.write("Setting " + escape_markup(key) + " to " + escape_markup(value_text(value)) + " for torrents " +
                 Value(ids).repr() + "..");
        // The single key/value pair goes through to_daemon_options before it is sent.
        const Map options = to_daemon_options(Map{{Value(key), value}});
        return client()
            .call("core.set_torrent_options", List{Value(std::move(ids)), Value(options)})
            .then([&ui](const Value&) {
                // Written only once the call resolves; a failure is not caught here and travels in
                // the returned pending. The lambda holds ui by reference, so that ConsoleUI has to
                // outlive the call.
                ui.write("{!success!}Torrent option successfully updated.");
                return Value(true);
            });
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_manage_command()
{
    return std::make_shared<ManageCommand>();
}

}  // namespace ostrel::console
