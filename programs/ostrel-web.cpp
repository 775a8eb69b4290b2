// ostrel-web: the web UI server.
#include <exception>

#include "ostrel/async/loop.hpp"
#include "ostrel/cli/arg_parser.hpp"
#include "ostrel/platform/memory_release.hpp"
#include "ostrel/ui/web/web_ui.hpp"

int main()
{
    // Before any thread exists: arenas are made as threads first allocate.
    ostrel::tune_allocator();
    try {
        ostrel::web::Web web;
        // The loop is made after the options are handled, inside start:
        // detaching forks, and the loop's worker threads must not be lost.
        web.start();
        return web.exit_status();
    } catch (const ostrel::ArgParseExit& e) {
        return e.status();
    } catch (const std::exception&) {
        // Logged by the start.
        return 1;
    }
}
