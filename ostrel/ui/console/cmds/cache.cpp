/*
 * Implements the cache command: asks the daemon's session status for the disk cache keys and
 * writes the lines cache_lines makes from the answer. show_cache is a coroutine, so handle returns
 * its pending result, which fires with true only after every line has been written to the console.
 */
#include <string>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/report_output.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/services/ui_tables.hpp"

namespace ostrel::console {

namespace {

Pending<Value> show_cache(ConsoleUI& ui)
{
    const List keys(ui::DISK_CACHE_KEYS.begin(), ui::DISK_CACHE_KEYS.end());
    auto answer = ui::client().call("core.get_session_status", List{Value(keys)});
    const Value status = co_await answer;
    for (const std::string& line : cache_lines(status.as_map())) ui.write(line);
    co_return Value(true);
}

class CacheCommand final : public BaseCommand {
public:
    CacheCommand() : BaseCommand({.name = "cache", .description = "Show information about the disk cache"}) {}

    std::optional<Pending<Value>> handle(const ParsedArgs&) override { return show_cache(console()); }
};

}  // namespace

std::shared_ptr<BaseCommand> make_cache_command()
{
    return std::make_shared<CacheCommand>();
}

}  // namespace ostrel::console
