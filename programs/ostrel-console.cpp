// ostrel-console: console commands from the shell command line, or the
// interactive console.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/console/cmds/connect.hpp"
#include "ostrel/ui/console/console.hpp"

namespace {

// Passwords given on the command line (the -P option, and the password of
// a connect command among the commands) are overwritten in the process's
// own argument memory, which is what process listings show.
void mask_password_arguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        for (const auto& span : ostrel::console::connect_password_spans(arg))
            std::memset(argv[i] + span.begin, '*', span.end - span.begin);
        if ((arg == "-P" || arg == "--password") && i + 1 < argc) {
            std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
            ++i;
        } else if (arg.starts_with("--password=")) {
            std::memset(argv[i] + std::strlen("--password="), '*', arg.size() - std::strlen("--password="));
        } else if (arg.starts_with("-P") && arg.size() > 2) {
            std::memset(argv[i] + 2, '*', arg.size() - 2);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    mask_password_arguments(argc, argv);
    return ostrel::console::start(std::move(args));
}
