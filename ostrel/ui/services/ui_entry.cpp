/*
 * Turns an interface's run into the process's exit status.
 */
#include "ostrel/ui/services/ui_entry.hpp"

#include <exception>
#include <iostream>

#include "ostrel/cli/arg_parser.hpp"

namespace ostrel::ui {

int run_program(std::string_view program, const std::function<int()>& run)
{
    return run_program(program, run, std::cerr);
}

int run_program(std::string_view program, const std::function<int()>& run, std::ostream& errors)
{
    try {
        return run();
    } catch (const ArgParseExit& e) {
        // A parser exit is not an error; its status passes through unreported.
        return e.status();
    } catch (const std::exception& e) {
        errors << program << ": " << e.what() << '\n';
        return 1;
    }
}

}  // namespace ostrel::ui
