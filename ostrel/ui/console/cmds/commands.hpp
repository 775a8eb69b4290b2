// The makers of the console's commands, one per command file. The command
// table (make_command_table) calls each once.
#pragma once

#include <memory>

namespace ostrel::console {

class BaseCommand;

// Action commands.
std::shared_ptr<BaseCommand> make_add_command();
std::shared_ptr<BaseCommand> make_connect_command();
std::shared_ptr<BaseCommand> make_debug_command();
std::shared_ptr<BaseCommand> make_gui_command();
std::shared_ptr<BaseCommand> make_halt_command();
std::shared_ptr<BaseCommand> make_help_command();
std::shared_ptr<BaseCommand> make_move_command();
std::shared_ptr<BaseCommand> make_pause_command();
std::shared_ptr<BaseCommand> make_plugin_command();
std::shared_ptr<BaseCommand> make_quit_command();
std::shared_ptr<BaseCommand> make_recheck_command();
std::shared_ptr<BaseCommand> make_resume_command();
std::shared_ptr<BaseCommand> make_rm_command();
std::shared_ptr<BaseCommand> make_update_tracker_command();

// Reporting and settings commands.
std::shared_ptr<BaseCommand> make_cache_command();
std::shared_ptr<BaseCommand> make_config_command();
std::shared_ptr<BaseCommand> make_info_command();
std::shared_ptr<BaseCommand> make_manage_command();
std::shared_ptr<BaseCommand> make_status_command();

}  // namespace ostrel::console
