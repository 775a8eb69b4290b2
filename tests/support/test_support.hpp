// Fixtures shared by every test program: log capture, virtual time, child
// programs, and the first rung of the fixture ladder, a scratch folder
// (made the configuration folder where a test needs one).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/value.hpp"

extern char** environ;

namespace ostrel {

// Failed expectations show values as text, not as bytes.
inline void PrintTo(const Value& value, std::ostream* out)
{
    *out << value.repr();
}
inline void PrintTo(const List& list, std::ostream* out)
{
    *out << Value(list).repr();
}
inline void PrintTo(const Map& map, std::ostream* out)
{
    *out << Value(map).repr();
}

}  // namespace ostrel

namespace ostrel::test {

// Collects every log record while it lives.
class LogCapture {
public:
    struct Line {
        int level;
        std::string logger;
        unsigned line;
        std::string message;
    };

    explicit LogCapture(int level = log::GARBAGE) : handler_(std::make_shared<Collector>())
    {
        saved_level_ = log::root().level();
        log::root().set_level(level);
        log::add_handler(handler_);
    }
    ~LogCapture()
    {
        log::remove_handler(handler_);
        log::root().set_level(saved_level_);
    }

    std::vector<Line> lines() const
    {
        std::lock_guard lock(handler_->mutex);
        return handler_->lines;
    }
    // Number of records at `level` whose message contains `text`.
    std::size_t count(int level, const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.level == level && l.message.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    struct Collector : log::Handler {
        void emit(const log::Record& r, const std::string&) override
        {
            std::lock_guard lock(mutex);
            lines.push_back({r.level, r.logger_name, r.line, r.message});
        }
        std::string_view kind() const override { return "capture"; }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<Collector> handler_;
    int saved_level_;
};

// A loop on virtual time.
struct VirtualLoop {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Loop loop{clock};
};

// What a program run to its end printed and how it ended.
struct CommandResult {
    int status = -1;     // the exit status; -1 when it did not start or was killed
    std::string output;  // standard output and error as they came
};

// Runs a program found on PATH with standard input empty and standard
// output and error captured together.
inline CommandResult run_command(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    CommandResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A fresh folder under the system temporary folder, removed with all it
// holds when the object goes.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A scratch folder that is the process's configuration folder from its
// construction on, so that nothing a test writes there (auth, pins,
// core.conf) meets another test's.
class TempConfigDir : public TempDir {
public:
    TempConfigDir()
    {
        if (!set_config_dir(path().string()))
            throw std::runtime_error("cannot use " + path().string() + " as the configuration folder");
    }
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The permission bits of a file. A file that is not there fails the test
// by exception rather than passing as some mode.
inline mode_t file_mode(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    return st.st_mode & 07777;
}

// Swaps a stream's buffer for a string while it lives.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(saved_); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* saved_;
};

// Sets or unsets environment variables and puts each back as it was before
// its first change, at the latest when the object goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets the variable, or unsets it for std::nullopt.
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
    }

    // Puts every variable back now, for callers that must act on the old
    // environment before the object goes (such as re-reading the time zone).
    void restore()
    {
        for (const auto& [name, value] : saved_) apply(name, value);
        saved_.clear();
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value)
    {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ostrel::test
