/*
 * Holds what every interface's launch object shares: the constructor keeps the launcher's
 * arguments, takes the arguments to parse from the options or from the process's own command line,
 * builds the interface's parser and sets up translation. start then parses those stored arguments
 * into options, renames the process after the interface and logs the options with password values
 * masked. Free helpers read the process's command line from /proc, run the same program again and
 * set the process title.
 */
#include "ostrel/ui/services/ui_base.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ostrel/files/private_file.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"

namespace ostrel::ui {

namespace {

OSTREL_LOGGER("ostrel.ui.services.ui_base");

// The same whatever the password's length: the mask tells nothing about it.
constexpr std::string_view PASSWORD_MASK = "********";

// Splits the destination at each '_' and matches whole words only, so "connect_password" matches
// and "passwords" does not.
bool is_password_dest(std::string_view dest)
{
    // Using <= lets a final empty word after a trailing '_' be checked; the loop ends once start
    // passes the end.
    for (std::size_t start = 0; start <= dest.size();) {
        const auto end = std::min(dest.find('_', start), dest.size());
        const auto word = dest.substr(start, end - start);
        if (word == "pass" || word == "passwd" || word == "password") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

UI::UI(std::string name, UIOptions options)
    : name_(std::move(name)),
      ui_args_(std::move(options.ui_args)),
      args_(options.args ? std::move(*options.args) : process_arguments()),
      parser_(std::move(options.parser), options.log_stream ? *options.log_stream : std::cout)
{
    setup_translation(resource_filename("ostrel", "i18n"));
}

UI::~UI() = default;

ParsedArgs UI::parse_args(ArgParser& parser, const std::vector<std::string>& args)
{
    ParsedArgs options = parser.parse_args(args);
    // Callers can read "remaining" even when the parser defines no such argument.
    if (!options.contains("remaining")) options.set("remaining", List{});
    return options;
}

void UI::start()
{
    start(parser_);
}

void UI::start(ArgParser& parser)
{
    // Parses the arguments stored at construction, which options() stays empty before.
    options_ = parse_args(parser, args_);
    set_process_title("ostrel-" + name_);
    logger().info("Ostrel ui {}", get_version());
    logger().debug("options: {}", Value(masked_options(options_)).repr());
    logger().info("Starting {} ui..", name_);
}

std::vector<std::string> process_command_line()
{
    // NUL-separated, each argument ended by one.
    std::string all;
    try {
        all = read_whole_file("/proc/self/cmdline");
    } catch (const std::filesystem::filesystem_error&) {
        // Without it there is nothing to run again.
    }
    std::vector<std::string> args;
    // Each argument ends in a NUL, so "a\0bc\0" gives "a" and "bc"; an unread file gives an empty
    // list.
    for (std::size_t start = 0; start < all.size();) {
        const auto end = std::min(all.find('\0', start), all.size());
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::vector<std::string> process_arguments()
{
    auto args = process_command_line();
    // The program name goes; an empty command line stays empty.
    if (!args.empty()) args.erase(args.begin());
    return args;
}

void rerun_program(const std::vector<std::string>& argv)
{
    // execv needs mutable char pointers, so they point into these copies, which outlive the call.
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (auto& arg : copies) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv("/proc/self/exe", pointers.data());
    logger().error("Unable to run the program again: {}", std::strerror(errno));
}

void set_process_title(const std::string& title)
{
    // The kernel keeps 15 bytes and a NUL; a longer title is cut, not refused.
    ::prctl(PR_SET_NAME, title.c_str(), 0, 0, 0);
}

namespace {

// Nested options too: the console keeps each parsed command's options
// (connect's password among them) inside its own.
void mask_passwords(Map& options)
{
    for (auto& [dest, value] : options) {
        // A none value stays none, so an unset password is not shown as set.
        if (dest.is_string() && !value.is_none() && is_password_dest(dest.as_string())) {
            value = std::string(PASSWORD_MASK);
        } else if (value.is_map()) {
            mask_passwords(value.as_map());
        } else if (value.is_list()) {
            for (auto& item : value.as_list())
                if (item.is_map()) mask_passwords(item.as_map());
        }
    }
}

}  // namespace

Map masked_options(const ParsedArgs& options)
{
    // Works on a copy, leaving the parsed options themselves unmasked.
    Map shown = options.values();
    mask_passwords(shown);
    return shown;
}

}  // namespace ostrel::ui
