/*
 * Provides the debug command, which switches the logger between debug and error levels. The parser
 * limits the state to "on" or "off", handle maps "on" to debug and anything else to error and
 * finishes at once, and complete offers those states that start with the typed text.
 */
#include <memory>

#include "ostrel/log/logging_setup.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"

namespace ostrel::console {

namespace {

constexpr std::string_view DEBUG_STATES[] = {"on", "off"};

class DebugCommand : public BaseCommand {
public:
    DebugCommand() : BaseCommand({.name = "debug", .description = "Enable and disable debugging"}) {}

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"state"},
                            {.choices = {Value("on"), Value("off")}, .help = "The new state", .metavar = "<on|off>"});
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // Comparing the optional with "on" is false when it holds nothing, which also gives the
        // error level.
        log::set_logger_level(options.get_string("state") == "on" ? "debug" : "error");
        return Pending<Value>::ready(Value(true));
    }

    std::vector<std::string> complete(const std::string& text) override
    {
        std::vector<std::string> found;
        for (const auto state : DEBUG_STATES)
            if (state.starts_with(text)) found.emplace_back(state);
        return found;
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_debug_command()
{
    return std::make_shared<DebugCommand>();
}

}  // namespace ostrel::console
