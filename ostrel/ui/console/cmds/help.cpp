/*
 * Provides the help command: with names it prints each named command's full help, and without them
 * a summary of every command with its usage. Names are looked up in the console's command table,
 * where aliases are keys too, so asking for an alias shows its command; the summary skips alias
 * keys so that each command appears once. complete offers every key, aliases included, that starts
 * with the typed text.
 */
#include <fmt/format.h>

#include <memory>

#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

std::string without_final_break(std::string text)
{
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class HelpCommand : public BaseCommand {
public:
    HelpCommand() : BaseCommand({.name = "help", .description = "Displays help on other commands"}) {}

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"commands"}, {.nargs = "*", .help = "One or more commands", .metavar = "<command>"});
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        ConsoleUI& ui = console();
        const auto names = options.get_strings("commands");
        if (!names.empty()) {
            for (const auto& name : names) {
                const auto found = ui.commands().find(name);
                if (found == ui.commands().end()) {
                    ui.write("{!error!}Unknown command " + name);
                    continue;
                }
                ui.write(found->second->create_parser()->format_help());
                ui.write(" ");
            }
            // No pending work: the command is done once the lines are written.
            return std::nullopt;
        }

        // Batch writing is turned on only around the summary; the per-name branch above writes
        // line by line.
        ui.set_batch_write(true);
        const ConsoleColorFormatter formatter;
        std::string entries;
        for (const auto& [key, command] : ui.commands()) {
            if (key != command->name()) continue;
            const std::string usage = without_final_break(command->create_parser()->format_usage());
            // Braces are doubled so that fmt emits literal {!info!} and {!input!} color tags; the
            // name column is padded to 9 characters.
            const std::string entry = fmt::format("{{!info!}}{:<9}{{!input!}} - {}\n     {}",
                                                  command->name_with_alias(), command->description(), usage);
            if (!entries.empty()) entries += '\n';
            entries += formatter.format_colors(entry);
        }
        ui.write(entries);
        ui.write(" ");
        ui.write("For help on a specific command, use `<command> --help`");
        ui.set_batch_write(false);
        return std::nullopt;
    }

    std::vector<std::string> complete(const std::string& text) override
    {
        std::vector<std::string> found;
        for (const auto& [key, command] : console().commands())
            if (key.starts_with(text)) found.push_back(key);
        return found;
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_help_command()
{
    return std::make_shared<HelpCommand>();
}

}  // namespace ostrel::console
