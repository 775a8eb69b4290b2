/*
 * Builds the console's command lookup: each maker in MAKERS is called once, and its command is
 * filed under its name and under every alias, all keys sharing one shared_ptr. emplace keeps the
 * first entry for a key, so a name or alias already taken by an earlier command is not replaced.
 */
#include <memory>

#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"

namespace ostrel::console {

namespace {

using Maker = std::shared_ptr<BaseCommand> (*)();

constexpr Maker MAKERS[] = {
    make_add_command,    make_cache_command, make_config_command, make_connect_command,        make_debug_command,
    make_gui_command,    make_halt_command,  make_help_command,   make_info_command,           make_manage_command,
    make_move_command,   make_pause_command, make_plugin_command, make_quit_command,           make_recheck_command,
    make_resume_command, make_rm_command,    make_status_command, make_update_tracker_command,
};

}  // namespace

CommandTable make_command_table()
{
    CommandTable table;
    for (const Maker make : MAKERS) {
        std::shared_ptr<BaseCommand> command = make();
        table.emplace(command->name(), command);
        for (const auto& alias : command->aliases()) table.emplace(alias, command);
    }
    return table;
}

}  // namespace ostrel::console
