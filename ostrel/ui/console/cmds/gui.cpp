/*
 * Provides the gui command, which leaves the command line for the torrent list screen. handle
 * refuses in one-shot mode or when no torrent list mode is found, marks the list to go to its top,
 * switches to it and resumes that component, reporting true once resuming is done.
 */
#include <memory>
#include <stdexcept>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"

namespace ostrel::console {

namespace {

class GuiCommand : public BaseCommand {
public:
    GuiCommand() : BaseCommand({.name = "gui", .description = "Enable interactive mode"}) {}

    std::optional<Pending<Value>> handle(const ParsedArgs&) override
    {
        // One-shot mode has no screens: the command fails.
        if (!console().interactive()) throw std::runtime_error("There are no screens in one-shot mode");
        // dynamic_cast gives null when the mode under that name is not a TorrentList, which is
        // reported like a missing one.
        auto* list = dynamic_cast<TorrentList*>(console().find_mode(TorrentList::COMPONENT_NAME));
        if (!list) throw std::runtime_error("There is no torrent list screen");
        // Set before the switch, whose redraw puts the selection on top.
        list->set_go_top();
        console().set_mode(TorrentList::COMPONENT_NAME);
        return component::resume(ComponentRegistry::Names{std::string(TorrentList::COMPONENT_NAME)})
            .then([](const ComponentResults&) { return Value(true); });
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_gui_command()
{
    return std::make_shared<GuiCommand>();
}

}  // namespace ostrel::console
