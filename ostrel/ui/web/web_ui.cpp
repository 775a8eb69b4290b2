/*
 * Builds the web server UI. The constructor fills in the program name and description and adds the
 * server's options. start runs the base UI start, makes a loop if the process has none, then
 * creates the server and starts it, optionally under the profiler. A success report is queued for
 * the loop's first turn, and status 1 is reported when the server's start has already failed by
 * the time it returns. A system error at start is logged with a hint; any other exception is
 * logged and rethrown.
 */
#include "ostrel/ui/web/web_ui.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/process_check.hpp"
#include "ostrel/ui/services/ui_interfaces.hpp"
#include "ostrel/ui/web/ostrel_web.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.web_ui");

// Added under the error message when the start fails with a system error.
constexpr std::string_view LISTEN_HINT =
    "Check that no other web server is running on this address: the program ostrel-web, or a plugin that serves "
    "the web interface from another process.";

void add_web_options(ArgParserBase& parser)
{
    auto& group = parser.add_argument_group(_("Web Server Options"));
    group.add_argument({"-i", "--interface"},
                       {.help = _("IP address for web server to listen on"), .metavar = "<ip_address>"});
    group.add_argument({"-p", "--port"},
                       {.type = ArgType::integer, .help = _("Port for web server to listen on"), .metavar = "<port>"});
    group.add_argument({"-b", "--base"},
                       {.help = _("Set the base path that the ui is running on"), .metavar = "<path>"});
    group.add_argument({"--ssl"}, {.action = ArgAction::store_true, .help = _("Force the web server to use SSL")});
    group.add_argument({"--no-ssl"},
                       {.action = ArgAction::store_true, .help = _("Force the web server to disable SSL")});
    parser.add_process_arg_group(ArgParserBase::StartupReport::by_program);
}

ui::UIOptions with_prog(ui::UIOptions options)
{
    // Fills only what the caller left unset, so another launcher keeps its own name and
    // description.
    if (!options.parser.prog) options.parser.prog = "ostrel-web";
    if (options.parser.description.empty()) options.parser.description = "Starts the Ostrel Web interface";
    return options;
}

}  // namespace

Web::Web(ui::UIOptions options) : UI("web", with_prog(std::move(options)))
{
    add_web_options(parser());
}

Web::~Web() = default;

std::string_view Web::cmd_description() const
{
    return ui::find_ui_interface("web")->cmd_description;
}

void Web::start()
{
    UI::start();
    // Only now: handling the options may have detached the process, and a
    // loop's worker threads do not survive the fork.
    if (!Loop::current_or_null()) loop_ = std::make_unique<Loop>();
    server_ = std::make_unique<OstrelWeb>(web_server_options(options()), true);
    const Value& profile = options().get("profile");
    std::optional<std::filesystem::path> profile_file;
    // A string names the profile output file; profiling itself runs when the option is a string or
    // true.
    if (profile.is_string()) profile_file = profile.as_string();

    // The first loop turn comes only once the server listens: a start that
    // cannot listen is never reported as a success to whoever started it.
    Loop::current().call_soon([this] { parser().report_startup(0); });
    std::exception_ptr failure;
    run_profiled(
        [&] {
            server_->install_signal_handlers();
            const Pending<void> started = server_->start();
            // Only a failure already settled when start returns is seen here. It is captured as an
            // exception pointer, so the handling below runs after run_profiled has returned.
            if (started.has_failed()) {
                started.ignore_failure();
                try {
                    started.failure().rethrow();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
        },
        profile.is_string() || (profile.is_bool() && profile.as_bool()), profile_file);
    if (!failure) return;

    // Status 1 is both stored for exit_status and reported to whoever started the process.
    exit_status_ = 1;
    parser().report_startup(exit_status_);
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        // A system error ends start normally, with exit_status 1 and the hint in the log, so
        // callers must check exit_status.
        logger().error("{}\n{}", e.what(), LISTEN_HINT);
    } catch (const std::exception& e) {
        logger().exception("Unable to start the web server: {}", e.what());
        throw;
    }
}

}  // namespace ostrel::web
