// ostrel-gtk: the desktop interface.
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/gtk_ui.hpp"

int main(int argc, char** argv)
{
    return ostrel::gtkui::start(std::vector<std::string>(argv + 1, argv + argc));
}
