/*
 * Builds the command-line parser the programs share: the common options (help, version, config
 * folder, logging, profiling) and, when asked for, the process-control options. Both parse entry
 * points end in handle_options, which sets up logging and the config folder once and, with the
 * process group, runs control_process once. control_process resolves group and user while the
 * caller still sees the exit status, then detaches with two forks, writes the pid file and
 * switches identity. With by_program reporting, a socket pair links the detached program to the
 * starting process, which exits with the byte report_startup sends. Start-up failures are logged
 * and thrown as ArgParseExit.
 */
#include "ostrel/cli/arg_parser_base.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/log/logging_setup.hpp"
#include "ostrel/platform/os_info.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/human_size.hpp"
#include "ostrel/torrent/engine_check.hpp"

namespace ostrel {

namespace {

OSTREL_LOGGER("ostrel.cli.arg_parser_base");

// The level names of the logging set-up, each accepted in lower and upper case.
std::vector<Value> level_choices()
{
    std::vector<Value> choices;
    // Each name gives two choices, e.g. "warn" gives "warn" and "WARN", so 16 values in all; mixed
    // case such as "Warn" is not accepted.
    for (const char* name : {"info", "warn", "warning", "error", "none", "debug", "trace", "garbage"}) {
        std::string upper(name);
        // The lambda takes unsigned char so that std::toupper never sees a negative value.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        choices.emplace_back(name);
        choices.emplace_back(upper);
    }
    return choices;
}

// Reads the compiler and standard library that built the program from predefined macros, as "GCC
// major.minor.patch, libstdc++ release".
std::string runtime_text()
{
#if defined(__clang__)
    const std::string compiler = fmt::format("Clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    const std::string compiler = fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    const std::string compiler = "unknown compiler";
#endif
#if defined(_GLIBCXX_RELEASE)
    return fmt::format("{}, libstdc++ {}", compiler, _GLIBCXX_RELEASE);
#elif defined(_LIBCPP_VERSION)
    return fmt::format("{}, libc++ {}", compiler, _LIBCPP_VERSION);
#else
    return compiler;
#endif
}

// ----- process control -----------------------------------------------------------

// Start-up cannot go on: say why and end with status 1.
[[noreturn]] void fail_startup(const std::string& message)
{
    logger().error("{}", message);
    // Throwing rather than exiting lets control_process catch the failure and remove the pid file
    // before the exit status reaches the caller.
    throw ArgParseExit(1);
}

[[noreturn]] void fail_startup_errno(const std::string& what)
{
    // strerror reads errno here, so nothing may change errno between the failing call and this
    // one; write_pid_file restores errno after close for this reason.
    fail_startup(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::optional<unsigned long> as_id(const std::string& text)
{
    // Only all-digit text counts as an id: "1000" gives 1000, while "staff", "-1" or empty text
    // return nullopt and are then looked up as names.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    unsigned long id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Digits too large for unsigned long make from_chars report an error, and so do values above
    // 0xFFFFFFFE; both end start-up instead of falling back to a name.
    if (ec != std::errc() || id > 0xFFFFFFFEUL) fail_startup(fmt::format("Invalid user or group id: {}", text));
    return id;
}

// Runs a reentrant database lookup, growing the buffer while it is too
// small, and keeps what `take` copies out before the buffer goes.
template <typename Entry, typename Result, typename Lookup, typename Take>
std::optional<Result> lookup(Lookup&& call, Take&& take)
{
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf cannot give a size (-1), the buffer starts at 16384 bytes; the same hint serves
    // group lookups.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    Entry entry{};
    Entry* result = nullptr;
    int rc = 0;
    while ((rc = call(&entry, buffer.data(), buffer.size(), &result)) == ERANGE) buffer.resize(buffer.size() * 2);
    if (rc != 0 || !result) return std::nullopt;
    // The entry's strings point into `buffer`, which is freed on return, so `take` must copy what
    // it needs.
    return take(*result);
}

// Resolved before detaching so a misspelt user fails while the starting process still sees the
// status.
struct TargetUser {
    uid_t uid;
    std::string name;            // empty for an id without a passwd entry
    std::optional<gid_t> group;  // its primary group
};

gid_t resolve_group(const std::string& text)
{
    // A numeric group is used as given, without checking that the group database knows it.
    if (auto id = as_id(text)) return static_cast<gid_t>(*id);
    const auto gid = lookup<group, gid_t>(
        [&](group* g, char* buf, std::size_t len, group** out) { return getgrnam_r(text.c_str(), g, buf, len, out); },
        [](const group& g) { return g.gr_gid; });
    if (!gid) fail_startup(fmt::format("Unable to change to group \"{}\": there is no such group", text));
    return *gid;
}

TargetUser resolve_user(const std::string& text)
{
    // The user's primary group (pw_gid) becomes the group when --group is not given.
    const auto take = [](const passwd& p) { return TargetUser{p.pw_uid, p.pw_name, p.pw_gid}; };
    if (auto id = as_id(text)) {
        const auto uid = static_cast<uid_t>(*id);
        auto user = lookup<passwd, TargetUser>(
            [&](passwd* p, char* buf, std::size_t len, passwd** out) { return getpwuid_r(uid, p, buf, len, out); },
            take);
        // A numeric uid without a passwd entry is still accepted, but with no name and no group,
        // so switch_identity then needs --group.
        return user ? *user : TargetUser{uid, {}, std::nullopt};
    }
    auto user = lookup<passwd, TargetUser>(
        [&](passwd* p, char* buf, std::size_t len, passwd** out) { return getpwnam_r(text.c_str(), p, buf, len, out); },
        take);
    if (!user) fail_startup(fmt::format("Unable to change to user \"{}\": there is no such user", text));
    return *user;
}

// Drops root's supplementary groups, then the group, then the user, and
// makes sure root cannot be taken back.
void switch_identity(const std::optional<TargetUser>& user, std::optional<gid_t> group)
{
    // Neither --user nor --group given: the process keeps its identity.
    if (!user && !group) return;
    // An explicit --group takes precedence over the user's primary group.
    if (!group && user) group = user->group;
    if (!group)
        fail_startup(fmt::format("Unable to change to user {}: it has no group; give one with --group", user->uid));

    if (user && !user->name.empty()) {
        // initgroups needs a user name: it sets the supplementary groups from the group database
        // plus `*group`.
        if (initgroups(user->name.c_str(), *group) != 0)
            fail_startup_errno("Unable to set the groups of user " + user->name);
    } else {
        // Without a name the supplementary list is cut to the one group, so none of root's groups
        // remain.
        const gid_t only = *group;
        if (setgroups(1, &only) != 0) fail_startup_errno(fmt::format("Unable to change to group {}", only));
    }
    // The group and supplementary groups change before the user, because once setuid drops root,
    // setgroups and setgid would be refused.
    if (setgid(*group) != 0) fail_startup_errno(fmt::format("Unable to change to group {}", *group));
    if (!user) return;
    if (setuid(user->uid) != 0) fail_startup_errno(fmt::format("Unable to change to user {}", user->uid));
    // If setuid(0) still succeeds after switching to a non-root user, root was not dropped for
    // good; uid 0 is skipped because staying root is then what was asked.
    if (user->uid != 0 && setuid(0) == 0)
        fail_startup(fmt::format("Changing to user {} left the process able to regain root", user->uid));
}

// Flushes every C++ and C stream before fork so buffered output is not written once by each
// process.
void flush_all(std::ostream& log_stream)
{
    std::cout.flush();
    std::cerr.flush();
    log_stream.flush();
    std::fflush(nullptr);
}

// The starting process's side of the start-up report: the status byte the
// detached program sent, or 1 when it ended without sending one.
int await_startup_report(int read_fd, pid_t middle)
{
    // Starts at 1 so that end of file (n == 0), when the detached side closes without sending,
    // counts as failure.
    unsigned char status = 1;
    ssize_t n;
    while ((n = ::read(read_fd, &status, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) status = 1;
    ::close(read_fd);
    // Reaps the middle process, which exits right after the second fork, so this does not wait for
    // the daemon itself.
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Two forks around a new session: the process can never get a controlling
// terminal back, and the folder it was started in stays unmountable. When
// the program reports its start-up, answers the write end of the pipe the
// starting process waits on (-1 otherwise).
int detach(std::ostream& log_stream, bool wait_for_report)
{
    flush_all(log_stream);
    int report[2] = {-1, -1};
    // Close-on-exec: programs the daemon runs must not hold the starter up.
    // A socket pair rather than a pipe, so that reporting to a starter that
    // has gone fails quietly instead of raising SIGPIPE in the daemon.
    if (wait_for_report && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0)
        fail_startup_errno("Unable to create the start-up report channel");
    // The parent is the starting process; with at_detach it exits 0 at once.
    pid_t pid = fork();
    if (pid < 0) fail_startup_errno("Unable to fork");
    if (pid > 0) {
        // _exit skips atexit handlers and static destructors, which belong to the process that
        // goes on.
        if (!wait_for_report) _exit(0);
        ::close(report[1]);
        _exit(await_startup_report(report[0], pid));
    }
    if (report[0] >= 0) ::close(report[0]);
    // The first child becomes a session leader with no controlling terminal.
    if (setsid() < 0) fail_startup_errno("Unable to start a new session");
    // The grandchild is not a session leader, so it cannot acquire a terminal; the middle process
    // exits 0 and is reaped by the starter.
    pid = fork();
    if (pid < 0) fail_startup_errno("Unable to fork");
    if (pid > 0) _exit(0);
    const auto folder = get_config_dir();
    // Moving to the config folder releases the folder the program was started in.
    if (chdir(folder.c_str()) != 0) fail_startup_errno("Unable to change to folder " + folder.string());
    return report[1];
}

// Never through a symbolic link: the file may be written as root in a
// folder others can write to.
void write_pid_file(const std::filesystem::path& path)
{
    // O_TRUNC replaces an old pid; with O_NOFOLLOW, open fails if the last path component is a
    // symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail_startup_errno("Unable to write pid file " + path.string());
    const std::string text = fmt::format("{}\n", getpid());
    std::size_t written = 0;
    // Loops over short writes until the whole line, e.g. "4242\n", is written.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so it is kept for the message.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            fail_startup_errno("Unable to write pid file " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Answers the write end of the start-up report pipe, or -1.
int control_process(const ParsedArgs& options, std::ostream& log_stream, bool wait_for_report)
{
    // Everything that can fail on a typing mistake is settled while the
    // caller still sees the exit status, and the pid file's path before
    // the working folder changes.
    std::optional<std::filesystem::path> pid_file;
    // Made absolute before detach changes the folder: "run/d.pid" started in /srv becomes
    // "/srv/run/d.pid".
    if (auto path = options.get_string("pidfile")) pid_file = std::filesystem::absolute(*path);
    std::optional<gid_t> group;
    if (auto text = options.get_string("group")) group = resolve_group(*text);
    std::optional<TargetUser> user;
    if (auto text = options.get_string("user")) user = resolve_user(*text);

    int report_fd = -1;
    // With -d there is no detach, report_fd stays -1 and report_startup does nothing.
    if (!options.get_bool("do_not_daemonize")) report_fd = detach(log_stream, wait_for_report);
    // Written after detach so it holds the daemon's pid, and before the identity switch so it can
    // still be written as root.
    if (pid_file) write_pid_file(*pid_file);
    try {
        switch_identity(user, group);
    } catch (...) {
        // The process ends here: its pid file must not outlive it.
        if (pid_file) {
            std::error_code ignored;
            std::filesystem::remove(*pid_file, ignored);
        }
        throw;
    }
    return report_fd;
}

// The base parser never adds -h itself; the constructor adds it to "Common Options" only when
// `options.add_help` was set.
ParserOptions without_help(ParserOptions options)
{
    options.add_help = false;
    return options;
}

}  // namespace

LoggingSetup logging_setup_for(const ParsedArgs& options)
{
    LoggingSetup setup;
    // -q takes precedence over any --loglevel.
    if (options.get_bool("quiet"))
        setup.level = "none";
    else if (auto level = options.get_string("loglevel"))
        setup.level = ascii_lower(*level);
    if (auto file = options.get_string("logfile")) setup.log_file = *file;
    // Without --logrotate the value is not a string and rotation stays off; "--logrotate" alone
    // yields "2M", and parse_human_size throws InvalidSize for bad text.
    const Value& rotate = options.get("logrotate");
    if (rotate.is_string()) {
        setup.file_mode = "a";
        setup.rotation_size = static_cast<std::uint64_t>(parse_human_size(rotate.as_string()));
    }
    return setup;
}

std::string version_details()
{
    std::string text = get_version() + "\n";
    try {
        check_engine();
        // check_engine throws LibtorrentImportError for an unusable engine, so the libtorrent line
        // is then omitted.
        text += fmt::format("libtorrent: {}\n", engine_version());
    } catch (const LibtorrentImportError&) {
        // An engine too old to use is left out, as a missing one would be.
    }
    text += fmt::format("C++: {}\n", runtime_text());
    utsname system{};
    uname(&system);
    text += fmt::format("OS: {} {}\n", system.sysname, get_os_version());
    return text;
}

ArgParserBase::ArgParserBase(ParserOptions options, std::ostream& log_stream)
    : ArgParser(without_help(options)), log_stream_(log_stream)
{
    ArgGroup& group = add_argument_group("Common Options");
    if (options.add_help)
        group.add_argument({"-h", "--help"}, {.action = ArgAction::help, .help = "Print this help message"});
    // Computed only when -V or -v is given; the lambda holds its own copy of the program name.
    const VersionText version([prog = prog()] { return prog + " " + version_details(); });
    group.add_argument({"-V", "--version"},
                       {.action = ArgAction::version, .help = "Print version information", .version = version});
    group.add_argument({"-v"}, {.action = ArgAction::version, .hidden = true, .version = version});
    group.add_argument({"-c", "--config"}, {.help = "Set the config directory path", .metavar = "<config>"});
    group.add_argument({"-l", "--logfile"},
                       {.help = "Output to specified logfile instead of stdout", .metavar = "<logfile>"});
    // The choices accept more names than the help text lists, e.g. "trace" and "none".
    group.add_argument({"-L", "--loglevel"}, {.choices = level_choices(),
                                              .help = "Set the log level (none, error, warning, info, debug)",
                                              .metavar = "<level>"});
    group.add_argument({"--logrotate"},
                       {.nargs = "?",
                        .const_value = "2M",
                        .help = "Enable logfile rotation, with optional maximum logfile size, default: 2M (Logfile "
                                "rotation count is 5)",
                        .metavar = "<max-size>"});
    group.add_argument({"-q", "--quiet"},
                       {.action = ArgAction::store_true, .help = "Quieten logging output (Same as `--loglevel none`)"});
    // `profile` holds false when absent, true when given without a file, or the file name.
    group.add_argument({"--profile"},
                       {.nargs = "?",
                        .const_value = true,
                        .default_value = false,
                        .help = fmt::format("Profile {}. Outputs to stdout unless a filename is specified", prog()),
                        .metavar = "<profile-file>"});
}

ArgParserBase::~ArgParserBase()
{
    // A report never sent closes here; the starter then reads end of file and exits 1.
    if (startup_report_fd_ >= 0) ::close(startup_report_fd_);
}

void ArgParserBase::report_startup(int status)
{
    if (startup_report_fd_ < 0) return;
    // Statuses outside 0–255 become 1: 3 stays 3, while 256 and -1 both become 1.
    const auto byte = static_cast<unsigned char>(status < 0 || status > 255 ? 1 : status);
    // MSG_NOSIGNAL makes a send to a starter that has gone fail with an error instead of a signal;
    // only EINTR is retried.
    while (::send(startup_report_fd_, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::close(startup_report_fd_);
    // Later reports and the destructor then do nothing, so only the first report counts.
    startup_report_fd_ = -1;
}

void ArgParserBase::add_process_arg_group(StartupReport report)
{
    process_arg_group_ = true;
    startup_report_ = report;
    ArgGroup& group = add_argument_group("Process Control Options");
    group.add_argument({"-P", "--pidfile"}, {.help = "Pidfile to store the process id", .metavar = "<pidfile>"});
    group.add_argument({"-d", "--do-not-daemonize"},
                       {.action = ArgAction::store_true, .help = "Do not daemonize (fork) this process"});
    group.add_argument({"-f", "--fork"},
                       {.action = ArgAction::store_false, .hidden = true, .dest = "do_not_daemonize"});
    group.add_argument({"-U", "--user"},
                       {.help = "Change to this user on startup (Requires root)", .metavar = "<user>"});
    group.add_argument({"-g", "--group"},
                       {.help = "Change to this group on startup (Requires root)", .metavar = "<group>"});
}

ParsedArgs ArgParserBase::parse_args(const std::vector<std::string>& args)
{
    ParsedArgs options = ArgParser::parse_args(args);
    // Set so both entry points give `remaining`, here always empty.
    options.set("remaining", List{});
    handle_options(options);
    return options;
}

ParsedArgs ArgParserBase::parse_known_ui_args(std::vector<std::string> args, const std::vector<std::string>& withhold)
{
    std::erase_if(args, [&](const std::string& arg) {
        // Only exact matches are removed: withholding "--x" drops "--x" but not "--x=1".
        return std::find(withhold.begin(), withhold.end(), arg) != withhold.end();
    });
    auto known = parse_known_args(args);
    List remaining(known.remaining.begin(), known.remaining.end());
    known.options.set("remaining", std::move(remaining));
    handle_options(known.options);
    return std::move(known.options);
}

void ArgParserBase::handle_options(ParsedArgs& options)
{
    // The flags keep a second parse from setting up logging again or detaching twice.
    if (!common_setup_done_) {
        common_setup_done_ = true;
        set_up_logging_and_config(options);
    }
    if (process_arg_group_ && !process_setup_done_) {
        process_setup_done_ = true;
        // The detached process works in another folder: a relative pid file
        // path must keep naming the file the user meant.
        if (auto path = options.get_string("pidfile"))
            options.set("pidfile", std::filesystem::absolute(*path).string());
        // Only by_program asks detach for a report channel.
        startup_report_fd_ = control_process(options, log_stream_, startup_report_ == StartupReport::by_program);
    }
}

void ArgParserBase::set_up_logging_and_config(ParsedArgs& options)
{
    LoggingSetup setup;
    try {
        setup = logging_setup_for(options);
    } catch (const InvalidSize& e) {
        error(fmt::format("argument --logrotate: {}", e.what()));
        // A bad --logrotate size ends with status 2, like other argument mistakes.
        throw ArgParseExit(2);
    }
    // Writes the lower-cased level (or "none" from -q) back into the options.
    if (!setup.level.empty()) options.set("loglevel", setup.level);
    try {
        log::setup_logger(setup.level, setup.log_file, setup.file_mode, setup.rotation_size, log_stream_);
    } catch (const std::system_error& e) {
        // Logging could not be set up, so the error goes straight to std::cerr.
        std::cerr << fmt::format("{}: error: Unable to open log file {}: {}\n", prog(), setup.log_file, e.what());
        throw ArgParseExit(1);
    }

    if (auto folder = options.get_string("config")) {
        if (!set_config_dir(*folder)) {
            logger().error("There was an error setting the config dir! Exiting..");
            throw ArgParseExit(1);
        }
    } else {
        get_default_config_dir();
    }
}

void ArgParserBase::help_requested()
{
    if (subparser_)
        subparser_->print_help(std::cout);
    else
        print_help(std::cout);
    // exit, not _exit: static destructors and stream buffers still run and flush.
    exit(0);
}

std::unique_ptr<ArgParser> ArgParserBase::make_subparser(ParserOptions options) const
{
    // Subparsers log to the same stream as their parent.
    return std::make_unique<ArgParserBase>(std::move(options), log_stream_);
}

}  // namespace ostrel
