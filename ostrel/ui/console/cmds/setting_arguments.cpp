/*
 * Registers the argument layout that config and manage share, and joins the value words back into
 * one string.
 */
#include "ostrel/ui/console/cmds/setting_arguments.hpp"

namespace ostrel::console {

void add_setting_arguments(ArgParser& parser)
{
    ArgGroup& setting = parser.add_argument_group("setting a value");
    setting.add_argument({"-s", "--set"}, {.help = "set value for this key", .metavar = "<key>", .dest = "set"});
    setting.add_argument({"values"}, {.nargs = Nargs("+"), .help = "Value to set", .metavar = "<value>"});
    ArgGroup& getting = parser.add_argument_group("getting values");
    getting.add_argument({"keys"},
                         {.nargs = Nargs("*"), .help = "one or more keys separated by space", .metavar = "<keys>"});
}

std::string joined_words(const std::vector<std::string>& words)
{
    std::string out;
    // A blank goes in only when the text so far is non-empty: {"a", "b"} gives "a b", {"", "x"}
    // gives "x", and an empty list gives "".
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

}  // namespace ostrel::console
