// ostreld: the daemon program.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/cli/arg_parser_base.hpp"
#include "ostrel/core/daemon.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/log/logging_setup.hpp"
#include "ostrel/platform/memory_release.hpp"
#include "ostrel/platform/process_check.hpp"
#include "ostrel/platform/utf8_locale.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::_;

OSTREL_LOGGER("ostrel.programs.ostreld");

// Registers the daemon's own options in one group; daemon_options reads them back below, and the
// read-only keys default to empty text, which split_keys turns into no keys.
void add_daemon_options(ostrel::ArgParserBase& parser)
{
    auto& group = parser.add_argument_group(_("Daemon Options"));
    group.add_argument({"-u", "--ui-interface"},
                       {.help = _("IP address to listen for UI connections"), .metavar = "<ip-addr>"});
    group.add_argument(
        {"-p", "--port"},
        {.type = ostrel::ArgType::integer, .help = _("Port to listen for UI connections on"), .metavar = "<port>"});
    group.add_argument({"-i", "--interface"},
                       {.help = _("IP address to listen for BitTorrent connections"), .metavar = "<ip-addr>"});
    group.add_argument({"-o", "--outgoing-interface"},
                       {.help = _("The network interface name or IP address for outgoing BitTorrent connections."),
                        .metavar = "<interface>"});
    group.add_argument({"--read-only-config-keys"}, {.default_value = "",
                                                     .help = _("Config keys to be unmodified by `set_config` RPC"),
                                                     .metavar = "<comma-separated-keys>"});
}

// Splits on every comma without trimming and keeps empty pieces: "a,,b" gives "a", "", "b", and
// "a," gives "a" and "". On the last piece `comma` is npos, so substr runs to the end of the text.
std::vector<std::string> split_keys(const std::string& text)
{
    std::vector<std::string> keys;
    if (text.empty()) return keys;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        keys.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return keys;
        start = comma + 1;
    }
}

// Start failures also go, as bare text, to ostreld.log in the configuration
// folder when no log file was asked for: a detached daemon's console output
// is usually lost.
class EntryLog {
public:
    // to_file is true when no --logfile was given.
    explicit EntryLog(bool to_file) : to_file_(to_file) {}

    // Every message goes to the logger; with_trace logs it through exception() instead of error().
    void error(const std::string& message, bool with_trace = false) const
    {
        if (with_trace)
            logger().exception("{}", message);
        else
            logger().error("{}", message);
        if (!to_file_) return;
        // Opened in append mode for each message, so earlier start failures stay in the file; if
        // it cannot be opened, the write does nothing.
        std::ofstream out(ostrel::get_config_dir("ostreld.log"), std::ios::app);
        out << message << '\n';
    }

private:
    bool to_file_;
};

// The process id a pid file names, when its line starts with one.
std::optional<long> pid_named_in(const fs::path& pid_file)
{
    std::ifstream in(pid_file);
    long pid = 0;
    // Only a leading positive integer counts; a missing file, non-numeric text or a zero or
    // negative number gives nullopt.
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
}

// Why a second daemon is refused. Deleting the pid file is suggested only
// when no process holds the folder's single-instance lock: while one does,
// a daemon runs (or is starting) on this folder, whether its pid file is
// there or not.
std::string refusal_text(const fs::path& pid_file, bool lock_held)
{
    constexpr std::string_view FIRST_LINE = "Cannot run multiple daemons with same config directory.";
    // No process holds the lock, so the pid file is only a leftover that can be deleted.
    if (!lock_held)
        return fmt::format("{}\nIf you believe this is an error, force starting by deleting: {}", FIRST_LINE,
                           pid_file.string());
    const auto pid = pid_named_in(pid_file);
    // With pid 4321 the second line reads "A daemon (process 4321) is running with it; …"; without
    // a readable pid the parenthesis is left out.
    return fmt::format("{}\nA daemon{} is running with it; stop it before starting another.", FIRST_LINE,
                       pid ? fmt::format(" (process {})", *pid) : "");
}

struct DaemonOptions {
    std::string listen_interface;
    std::string outgoing_interface;
    std::string ui_interface;
    // Stays -1 when --port is absent and is passed to Daemon unchanged.
    int port = -1;
    std::vector<std::string> read_only_config_keys;
};

DaemonOptions daemon_options(const ostrel::ParsedArgs& options)
{
    DaemonOptions out;
    out.listen_interface = options.get_string("interface").value_or("");
    out.outgoing_interface = options.get_string("outgoing_interface").value_or("");
    out.ui_interface = options.get_string("ui_interface").value_or("");
    // The parsed integer is narrowed to int with a plain cast.
    if (auto port = options.get_int("port")) out.port = static_cast<int>(*port);
    out.read_only_config_keys = split_keys(options.get_string("read_only_config_keys").value_or(""));
    return out;
}

// Builds and runs the daemon until its loop ends; answers the exit status.
int run_daemon(ostrel::ArgParserBase& parser, const ostrel::ParsedArgs& options,
               std::unique_ptr<ostrel::core::PidFileLock> pid_lock, const EntryLog& entry_log)
{
    // Created only now: the loop starts worker threads, which must not be
    // lost to the fork that detached the process.
    ostrel::Loop loop;
    // Points at the Daemon only while it exists inside the profiled call, so the signal handler
    // shuts down a live daemon, or stops the loop itself before and after that.
    ostrel::core::Daemon* running = nullptr;
    // Signals take the same path as daemon.shutdown.
    boost::asio::signal_set signals(loop.io(), SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        // An error code means the wait ended without a signal, such as a cancellation, so nothing
        // is stopped.
        if (ec) return;
        if (running)
            running->shutdown();
        else
            loop.stop();
    });

    const DaemonOptions args = daemon_options(options);
    // A string names the profile output file; profiling is on for a string or for true.
    const ostrel::Value& profile = options.get("profile");
    std::optional<fs::path> profile_file;
    if (profile.is_string()) profile_file = profile.as_string();
    try {
        ostrel::run_profiled(
            [&] {
                ostrel::core::Daemon daemon(args.listen_interface, args.outgoing_interface, args.ui_interface,
                                            args.port, false, args.read_only_config_keys, std::move(pid_lock));
                // Cleared once start returns, before the Daemon is destroyed at the end of the
                // lambda.
                running = &daemon;
                daemon.start([&] { parser.report_startup(0); });
                running = nullptr;
            },
            profile.is_string() || (profile.is_bool() && profile.as_bool()), profile_file);
    } catch (const ostrel::core::ListenPortError& e) {
        // The Daemon was destroyed while the exception unwound, so the handler must not reach it.
        running = nullptr;
        entry_log.error(
            fmt::format("Cannot start ostreld, listen port in use.\n Check for other running daemons or "
                        "services using this port: {}:{}",
                        e.address(), e.port()));
        return 1;
    } catch (const std::exception& e) {
        running = nullptr;
        // The trace is logged only when debug logging is enabled.
        entry_log.error(fmt::format("Unable to start ostreld: {}", e.what()), logger().enabled_for(ostrel::log::DEBUG));
        return 1;
    }
    return 0;
}

int start_daemon(int argc, char** argv)
{
    ostrel::setup_mock_translation();

    ostrel::ArgParserBase parser;
    add_daemon_options(parser);
    parser.add_process_arg_group(ostrel::ArgParserBase::StartupReport::by_program);
    ostrel::ParsedArgs options;
    try {
        options = parser.parse_args(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ostrel::ArgParseExit& e) {
        parser.report_startup(e.status());
        return e.status();
    }

    const EntryLog entry_log(!options.get_string("logfile"));
    int status = 1;
    try {
        const fs::path pid_file = ostrel::get_config_dir(ostrel::core::PID_FILE_NAME);
        // Asked before taking the lock, so a refusal can follow either from a daemon that answers
        // or from a lock that cannot be acquired.
        const bool answering = ostrel::core::is_daemon_running(pid_file);
        auto pid_lock = ostrel::core::PidFileLock::acquire(pid_file);
        if (!pid_lock || answering) {
            // Taken before the reset, which would otherwise hide whether acquire failed.
            const bool lock_held = !pid_lock;
            // Releases the lock when it was acquired but a daemon answered, before the refusal is
            // printed.
            pid_lock.reset();
            // The refusal goes to standard output, and status stays 1.
            std::cout << refusal_text(pid_file, lock_held) << std::endl;
        } else {
            status = run_daemon(parser, options, std::move(pid_lock), entry_log);
        }
    } catch (const std::exception& e) {
        entry_log.error(fmt::format("Unable to start ostreld: {}", e.what()), logger().enabled_for(ostrel::log::DEBUG));
        status = 1;
    }

    // Reached on every path after parsing, with the final status, including the refusal and start
    // failures.
    parser.report_startup(status);
    logger().info("Exiting...");
    // The file named by --pidfile is removed on exit; an error, such as a missing file, is
    // ignored.
    if (auto path = options.get_string("pidfile")) {
        std::error_code ignored;
        fs::remove(*path, ignored);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: arenas are made as threads first allocate.
    ostrel::tune_allocator_for_engine();
    // Set before the arguments are parsed or anything is logged.
    ostrel::use_utf8_ctype();
    return start_daemon(argc, argv);
}
