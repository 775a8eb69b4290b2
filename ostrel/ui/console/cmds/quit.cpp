/*
 * Registers the console "quit" command, also reachable as "exit". It takes no arguments, and its
 * handler returns whatever the console's quit() returns as the command's result.
 */
#include <memory>

#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"

namespace ostrel::console {

namespace {

class QuitCommand : public BaseCommand {
public:
    QuitCommand() : BaseCommand({.name = "quit", .description = "Exit the client", .aliases = {"exit"}}) {}

    std::optional<Pending<Value>> handle(const ParsedArgs&) override { return console().quit(); }
};

}  // namespace

std::shared_ptr<BaseCommand> make_quit_command()
{
    return std::make_shared<QuitCommand>();
}

}  // namespace ostrel::console
