/*
 * Provides the halt command, which asks the connected daemon to shut down by calling
 * daemon.shutdown. On success a line is written and the daemon's answer is passed on; on failure
 * an error line is written and the result becomes false instead of a failure, so the error is not
 * passed on to the caller.
 */
#include <memory>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"

namespace ostrel::console {

namespace {

class HaltCommand : public BaseCommand {
public:
    HaltCommand() : BaseCommand({.name = "halt", .description = "Shutdown the ostrel server."}) {}

    std::optional<Pending<Value>> handle(const ParsedArgs&) override
    {
        return client()
            .call("daemon.shutdown")
            .then([ui = console_watch()](const Value& answer) {
                if (ConsoleUI* console = ui.get()) console->write("{!success!}Daemon was shutdown");
                return answer;
            })
            .on_error([ui = console_watch()](const Failure& failure) -> Value {
                if (ConsoleUI* console = ui.get())
                    console->write("{!error!}Unable to shutdown daemon: " + failure.message());
                return Value(false);
            });
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_halt_command()
{
    return std::make_shared<HaltCommand>();
}

}  // namespace ostrel::console
