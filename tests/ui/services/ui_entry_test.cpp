// The interfaces' shared program entry: how the start's outcome becomes
// the exit status and what the user reads.
#include "ostrel/ui/services/ui_entry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ostrel/cli/arg_parser.hpp"

namespace ostrel::ui {
namespace {

// Each case gives the start function handed to run_program, the exit status expected back and the
// exact text expected on the error stream. ArgParseExit passes its code straight through (0 for
// --help, 2 for a bad option) and prints nothing. Any other exception gives status 1 and one line
// of the form "program-name: message".
TEST(RunProgram, TheStartsOutcomeBecomesTheExitStatus)
{
    struct Case {
        std::string name;
        std::function<int()> run;
        int status;
        std::string errors;
    };
    const Case cases[] = {
        {"a clean run", [] { return 0; }, 0, ""},
        {"a run that failed a command", [] { return 1; }, 1, ""},
        {"--help", []() -> int { throw ArgParseExit(0); }, 0, ""},
        {"a bad option", []() -> int { throw ArgParseExit(2); }, 2, ""},
        {"an error", []() -> int { throw std::runtime_error("no config folder"); }, 1,
         "ostrel-test: no config folder\n"},
    };
    // SCOPED_TRACE names the failing case, and a fresh stream for each case keeps one case's error
    // text out of the next one's check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream errors;
        EXPECT_EQ(run_program("ostrel-test", c.run, errors), c.status);
        EXPECT_EQ(errors.str(), c.errors);
    }
}

}  // namespace
}  // namespace ostrel::ui
