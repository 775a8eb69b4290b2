// Named hierarchical loggers ("ostrel.core.rpcserver") writing one line per
// record to the handlers of the root log. Safe to use from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace ostrel::log {

enum Level : int {
    NOTSET = 0,
    GARBAGE = 1,
    TRACE = 5,
    DEBUG = 10,
    INFO = 20,
    WARNING = 30,
    ERROR = 40,
    CRITICAL = 50,
};

// "TRACE", "GARBAGE", "DEBUG", ... ; other numbers as "Level N".
std::string level_display_name(int level);
// The level names of the command line and logging.conf ("info", "warn",
// "none", "trace", ...). Unknown or empty names mean ERROR.
int level_from_name(std::string_view name);
bool is_level_name(std::string_view name);

struct Record {
    int level;
    std::string logger_name;
    std::string file;
    unsigned line;
    std::chrono::system_clock::time_point time;
    std::string message;
};

class Handler {
public:
    virtual ~Handler() = default;
    // Called with the line already formatted; one call per record, never
    // interleaved with another call on the same handler.
    virtual void emit(const Record& record, const std::string& line) = 0;
    // The kind decides whether a second handler is added by setup.
    virtual std::string_view kind() const = 0;
};

// The fixed line layout: time, level, logger name padded to the widest
// name seen so far, source line, message.
std::string format_line(const Record& record, std::size_t name_width, bool with_milliseconds);

// A format string that also records where the logging call is.
template <typename... Args>
struct FormatAt {
    template <typename S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval FormatAt(const S& s, std::source_location loc = std::source_location::current()) : str(s), where(loc)
    {
    }
    fmt::format_string<Args...> str;
    std::source_location where;
};

class Logger {
public:
    explicit Logger(std::string name);

    const std::string& name() const { return name_; }
    // The level set on this logger, or NOTSET.
    int level() const;
    void set_level(int level);
    // The first level set on this logger or its ancestors (root: its own).
    int effective_level() const;
    bool enabled_for(int level) const { return level >= effective_level(); }

    template <typename... Args>
    void log(int level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const
    {
        if (enabled_for(level)) emit(level, f.where, fmt::format(f.str, std::forward<Args>(args)...));
    }

#define OSTREL_LOG_LEVEL_METHOD(method, lvl)                                                \
    template <typename... Args>                                                            \
    void method(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const          \
    {                                                                                      \
        if (enabled_for(lvl)) emit(lvl, f.where, fmt::format(f.str, std::forward<Args>(args)...)); \
    }
    OSTREL_LOG_LEVEL_METHOD(garbage, GARBAGE)
    OSTREL_LOG_LEVEL_METHOD(trace, TRACE)
    OSTREL_LOG_LEVEL_METHOD(debug, DEBUG)
    OSTREL_LOG_LEVEL_METHOD(info, INFO)
    OSTREL_LOG_LEVEL_METHOD(warning, WARNING)
    OSTREL_LOG_LEVEL_METHOD(warn, WARNING)
    OSTREL_LOG_LEVEL_METHOD(error, ERROR)
    OSTREL_LOG_LEVEL_METHOD(critical, CRITICAL)
#undef OSTREL_LOG_LEVEL_METHOD

    // A message already formatted, with an explicit source position; used
    // where the position is not that of the caller (deprecation warnings).
    void emit(int level, const std::source_location& where, std::string message) const;

private:
    friend Logger& get_logger(std::string_view name);
    struct State;
    std::string name_;
    std::shared_ptr<State> state_;
};

// The logger of that dotted name, created on first use; "" is the root.
// References stay valid for the life of the process.
Logger& get_logger(std::string_view name);
Logger& root();

void add_handler(std::shared_ptr<Handler> handler);
void remove_handler(const std::shared_ptr<Handler>& handler);
void remove_all_handlers();
bool has_handlers();

// Whether timestamps carry milliseconds (development versions).
void set_milliseconds(bool on);
// Current width of the logger-name column; grows with the longest name.
std::size_t name_width();

}  // namespace ostrel::log
