#include <memory>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"

namespace ostrel::console {

namespace {

constexpr std::string_view TORRENT_LIST = "TorrentList";

class GuiCommand : public BaseCommand {
public:
    GuiCommand() : BaseCommand({.name = "gui", .description = "Enable interactive mode"}) {}

    std::optional<Pending<Value>> handle(const ParsedArgs&) override
    {
        // Throws in one-shot mode, where there is no screen to switch to.
        console().set_mode(TORRENT_LIST);
        return component::resume(ComponentRegistry::Names{std::string(TORRENT_LIST)}).then([](const ComponentResults&) {
            return Value(true);
        });
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_gui_command()
{
    return std::make_shared<GuiCommand>();
}

}  // namespace ostrel::console
