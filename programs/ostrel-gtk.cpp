// ostrel-gtk: the desktop interface.
#include <string>
#include <vector>

#include "ostrel/platform/memory_release.hpp"
#include "ostrel/ui/gtk3/gtk_ui.hpp"

int main(int argc, char** argv)
{
    // Before any thread exists: arenas are made as threads first allocate.
    // Standalone, the engine and its disk threads run in this process, and
    // each thread's arena would keep its own freed blocks resident.
    ostrel::tune_allocator_for_engine();
    return ostrel::gtkui::start(std::vector<std::string>(argv + 1, argv + argc));
}
