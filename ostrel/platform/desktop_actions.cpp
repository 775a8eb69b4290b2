/*
 * Opens files and URLs with the desktop's handlers, and shows files in the file manager, by
 * starting outside programs. open_file and open_url_in_browser go through xdg_open, which finds
 * xdg-open on PATH and starts it with spawn_detached. show_file first asks the file manager over
 * D-Bus by running gdbus through run_to_end; if that fails, it opens the folder holding the file.
 * spawn_detached builds argv and the environment before forking and learns of an exec failure
 * through a close-on-exec pipe. run_to_end waits for its program and captures the chosen output.
 */
#include "ostrel/platform/desktop_actions.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel/log/log.hpp"

extern char** environ;

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILE_MANAGER_SERVICE = "org.freedesktop.FileManager1";
constexpr std::string_view FILE_MANAGER_OBJECT = "/org/freedesktop/FileManager1";
// Long enough for the bus to start a file manager that is not running yet.
constexpr int DBUS_TIMEOUT_SECONDS = 10;
// While the text is under this limit, whole reads of up to 1024 bytes are appended, so it can end
// up to 1023 bytes over.
constexpr std::size_t MAX_CAPTURED_TEXT = 64 * 1024;

OSTREL_LOGGER("ostrel.platform.desktop_actions");

std::int64_t seconds_or_now(std::optional<std::int64_t> timestamp)
{
    return timestamp ? *timestamp : static_cast<std::int64_t>(std::time(nullptr));
}

std::string host_name()
{
    char name[256] = {};
    // The zeroed buffer with one byte held back keeps the name NUL-terminated; a failure gives an
    // empty name.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string program_name()
{
    // glibc's short program name, without folder.
    return program_invocation_short_name;
}

std::optional<fs::path> find_program(std::string_view name)
{
    const char* search = std::getenv("PATH");
    // An unset or empty PATH falls back to this list.
    std::string_view dirs = search && *search ? search : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        // An empty entry, as in "::" or a leading ":", means the current folder.
        const auto candidate = fs::path(dir.empty() ? "." : dir) / name;
        struct stat st {};
        // Only regular files this process may execute qualify; the first in PATH order wins.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

fs::path require_program(std::string_view name)
{
    if (auto path = find_program(name)) return *path;
    throw std::system_error(ENOENT, std::generic_category(), fmt::format("cannot start {}", name));
}

// NUL-terminated arrays for exec, built before any fork: the child of a
// threaded process may not allocate.
class CStrings {
public:
    // The pointers point into items_'s strings, which never change afterwards.
    explicit CStrings(std::vector<std::string> items) : items_(std::move(items))
    {
        for (auto& s : items_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

// The process environment, with `name` set to `value` when one is given.
std::vector<std::string> environment_with(std::string_view name, const std::optional<std::string>& value)
{
    std::vector<std::string> env;
    const std::string prefix = std::string(name) + '=';
    for (char** e = environ; e && *e; ++e)
        if (!value || !std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
    if (value) env.push_back(prefix + *value);
    return env;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int report_fd)
{
    // The child inherits the signal mask and dispositions; it clears the mask and restores default
    // SIGPIPE before exec.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::execve(program, argv, envp);
    // Reached only when execve fails: its errno goes back through the pipe, and the exit status is
    // 127.
    const int err = errno;
    [[maybe_unused]] auto ignored = ::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

// Starts the program and returns once it runs. It is started through an
// intermediate child that exits at once, so that it is reparented and
// reaped by the system instead of staying a zombie of this process.
void spawn_detached(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env)
{
    const std::string program_text = program.string();
    const CStrings argv(std::move(args));
    const CStrings envp(std::move(env));
    int report[2];
    // A successful exec closes the child's write end, so the parent's read sees end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::system_error(err, std::generic_category(), "fork");
    }
    if (middle == 0) {
        ::close(report[0]);
        // A failed inner fork is reported through the pipe, like a failed exec.
        const pid_t child = ::fork();
        if (child == 0) exec_child(program_text.c_str(), argv.get(), envp.get(), report[1]);
        if (child < 0) {
            const int err = errno;
            [[maybe_unused]] auto ignored = ::write(report[1], &err, sizeof err);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes at the exec; a number arriving means it failed.
    int err = 0;
    ssize_t n;
    // Blocks until every write end is closed: the parent's own was closed above, the middle
    // process has exited, and the grandchild either execs or writes its errno.
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // A read that returns fewer bytes than an int, or none, means the exec succeeded.
    if (n == static_cast<ssize_t>(sizeof err))
        throw std::system_error(err, std::generic_category(), fmt::format("cannot start {}", program_text));
}

void xdg_open(const std::string& target, const std::optional<std::string>& startup_id)
{
    // The startup id, when there is one, goes in DESKTOP_STARTUP_ID.
    spawn_detached(require_program("xdg-open"), {"xdg-open", target},
                   environment_with("DESKTOP_STARTUP_ID", startup_id));
}

bool session_bus_available()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    // Without the variable, D-Bus clients look for the per-user bus socket.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    // Checks only that a socket exists at $XDG_RUNTIME_DIR/bus, not that a bus answers.
    return ::stat((fs::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A GVariant text-format string literal.
std::string gvariant_string(std::string_view text)
{
    std::string out = "'";
    for (const char c : text) {
        // it's becomes 'it\'s'.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Asks the file manager over D-Bus; false when it cannot be reached.
bool show_items_over_dbus(const std::string& url, const std::string& startup_id)
{
    if (!session_bus_available()) return false;
    const auto gdbus = find_program("gdbus");
    if (!gdbus) return false;
    // Calls ShowItems with an array of one URL plus the startup id.
    std::vector<std::string> args = {"gdbus", "call", "--session", "--dest", std::string(FILE_MANAGER_SERVICE)};
    args.insert(args.end(), {"--object-path", std::string(FILE_MANAGER_OBJECT)});
    args.insert(args.end(), {"--method", fmt::format("{}.ShowItems", FILE_MANAGER_SERVICE)});
    args.insert(args.end(), {"--timeout", std::to_string(DBUS_TIMEOUT_SECONDS)});
    args.insert(args.end(), {"[" + gvariant_string(url) + "]", gvariant_string(startup_id)});
    // Only stderr is captured, to explain a failure in the debug log.
    const auto done = run_to_end(*gdbus, std::move(args), CapturedOutput::errors);
    if (done.status == 0) return true;
    logger().debug("Unable to get dbus file manager: {}", done.text);
    return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The folder holding the item, as the shell's dirname does it.
std::string parent_folder(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/a/b/" gives "/a", "/a" gives "/", and "a" gives an empty string.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::optional<fs::path> find_program_in(std::string_view name, const std::vector<fs::path>& folders)
{
    std::error_code ec;
    for (const auto& folder : folders) {
        const fs::path candidate = folder / name;
        // An entry that can't be examined counts as absent instead of throwing.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::vector<fs::path> absolute_folders(std::string_view list)
{
    std::vector<fs::path> folders;
    while (!list.empty()) {
        // npos becomes the list's size, so the last entry is taken whole.
        const auto colon = std::min(list.find(':'), list.size());
        const fs::path folder(list.substr(0, colon));
        // Relative and empty entries are dropped: "::/usr/bin:bin" yields only "/usr/bin".
        if (folder.is_absolute()) folders.push_back(folder);
        list.remove_prefix(std::min(colon + 1, list.size()));
    }
    return folders;
}

fs::path running_program_folder()
{
    std::error_code ec;
    // Empty when /proc/self/exe can't be read.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

std::vector<fs::path> program_folders(const fs::path& own_folder, std::string_view search_path)
{
    std::vector<fs::path> folders = absolute_folders(search_path);
    if (!own_folder.empty()) folders.insert(folders.begin(), own_folder);
    return folders;
}

ProgramRun run_to_end(const fs::path& program, std::vector<std::string> args, CapturedOutput captured)
{
    const std::string program_text = program.string();
    const CStrings argv(std::move(args));
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so the program can't wait for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // errors sends stdout to /dev/null and stderr to the pipe; output does the reverse; any other
    // value sends both to the pipe.
    if (captured == CapturedOutput::errors)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (captured == CapturedOutput::output)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.get(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    // The write end was closed just above; otherwise the reads below would never see end of file.
    ProgramRun result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        // On spawn failure the text holds the error message, and status keeps its default.
        result.text = std::error_code(rc, std::generic_category()).message();
        return result;
    }
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The pipe is drained to its end even past the limit, so the program never blocks on a
        // full pipe.
        if (result.text.size() < MAX_CAPTURED_TEXT) result.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.text.empty() && std::isspace(static_cast<unsigned char>(result.text.back()))) result.text.pop_back();
    // The text has lost its trailing whitespace, such as a final newline.
    return result;
}

std::string file_url(const fs::path& absolute_path)
{
    std::string url = "file://";
    for (const char ch : absolute_path.string()) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            url += ch;
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    return url;
}

void open_file(const fs::path& path, std::optional<std::int64_t> timestamp)
{
    // Program "ed", pid 42, host "box" and time 1000 give "ed-42-box-xdg_open_TIME1000".
    const auto startup_id =
        fmt::format("{}-{}-{}-xdg_open_TIME{}", program_name(), ::getpid(), host_name(), seconds_or_now(timestamp));
    // Absolute, so that a name beginning with "-" cannot pass for an option.
    xdg_open(fs::absolute(path).string(), startup_id);
}

void show_file(const fs::path& path, std::optional<std::int64_t> timestamp)
{
    const auto seconds = seconds_or_now(timestamp);
    const auto startup_id =
        fmt::format("{}_{}_{}-dbus_TIME{} TIMESTAMP={}", program_name(), ::getpid(), host_name(), seconds, seconds);
    const auto absolute = fs::absolute(path);
    if (show_items_over_dbus(file_url(absolute), startup_id)) return;
    // Fallback: opens the folder holding the file, with each "dbus" in the startup id replaced by
    // "xdg-open".
    xdg_open(parent_folder(absolute.string()), replace_all(startup_id, "dbus", "xdg-open"));
}

void open_url_in_browser(const std::string& url)
{
    // With no startup id, any DESKTOP_STARTUP_ID is passed on unchanged from the environment.
    xdg_open(url, std::nullopt);
}

}  // namespace ostrel
