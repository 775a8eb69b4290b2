// ostrel: the UI launcher.
#include "ostrel/ui/services/ui_launcher.hpp"

int main(int argc, char** argv)
{
    return ostrel::ui::start_ui(argc, argv);
}
