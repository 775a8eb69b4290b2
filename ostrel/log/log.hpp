// Named hierarchical loggers ("ostrel.core.rpcserver") writing one line per
// record to the handlers of the root log. Safe to use from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// The starting width of the logger-name column of log lines.
inline constexpr std::size_t MAX_LOGGER_NAME_LENGTH = 10;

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
    Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler() = default;

    // Passes one record to emit under this handler's own lock, so that lines
    // from different threads never interleave and a slow handler holds up
    // only the threads writing to it.
    void handle(const Record& record, const std::string& line);
    // The same for records logged together (LineBatch): `lines` holds their
    // lines in order, joined by line breaks, and `ends` where each ends.
    void handle_lines(std::span<const Record> records, const std::string& lines, std::span<const std::size_t> ends);

    // The kind decides whether a second handler is added by setup.
    virtual std::string_view kind() const = 0;

protected:
    // Called with the line already formatted, never concurrently with
    // another call on the same handler. Must not log: the caller holds the
    // handler's lock.
    virtual void emit(const Record& record, const std::string& line) = 0;
    // Records logged together, as handle_lines gets them; by default each
    // is emitted on its own. A handler that only writes the lines writes
    // them all at once.
    virtual void emit_lines(std::span<const Record> records, const std::string& lines,
                            std::span<const std::size_t> ends);

private:
    std::mutex mutex_;
};

class Logger;

// Log lines that reach the handlers together, each formatted as it was
// logged (its own time, level and place): a burst of lines, one per torrent
// of a start, then costs a handler one write instead of one per line. The
// lines go at flush(), or when the batch goes. One thread's.
class LineBatch {
public:
    // `on_first` runs when a line joins an empty batch: the owner schedules
    // the flush there.
    explicit LineBatch(std::function<void()> on_first = {}) : on_first_(std::move(on_first)) {}
    ~LineBatch() { flush(); }
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    bool empty() const { return records_.empty(); }
    void flush();

private:
    friend class Logger;
    void add(Record record, const std::string& line);

    std::function<void()> on_first_;
    std::vector<Record> records_;
    std::string lines_;
    std::vector<std::size_t> ends_;
};

// The fixed line layout: time, level, logger name padded to the widest
// name seen so far, source line, message.
std::string format_line(const Record& record, std::size_t name_width, bool with_milliseconds);

// A format string that also records where the logging call is.
template <typename... Args>
struct FormatAt {
    template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval FormatAt(const S& s, std::source_location loc = std::source_location::current()) : str(s), where(loc) {}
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

#define OSTREL_LOG_LEVEL_METHOD(method, lvl)                                                       \
    template <typename... Args>                                                                    \
    void method(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const                   \
    {                                                                                              \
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

    // Like log, but into `batch` when there is one.
    template <typename... Args>
    void log_into(LineBatch* batch, int level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const
    {
        if (!enabled_for(level)) return;
        std::string message = fmt::format(f.str, std::forward<Args>(args)...);
        if (batch)
            add_to(*batch, level, f.where, std::move(message));
        else
            emit(level, f.where, std::move(message));
    }

    // Error level, followed by the exception being handled (call it from a
    // catch block).
    template <typename... Args>
    void exception(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const
    {
        if (enabled_for(ERROR))
            emit(ERROR, f.where, fmt::format(f.str, std::forward<Args>(args)...) + describe_current_exception());
    }

    // A message already formatted, with an explicit source position; used
    // where the position is not that of the caller (deprecation warnings).
    // A default-constructed location shows as "(unknown file)", line 0.
    void emit(int level, const std::source_location& where, std::string message) const;

private:
    static std::string describe_current_exception();
    Record make_record(int level, const std::source_location& where, std::string message) const;
    void add_to(LineBatch& batch, int level, const std::source_location& where, std::string message) const;
    friend Logger& get_logger(std::string_view name);
    struct State;
    std::string name_;
    std::shared_ptr<State> state_;
};

// The logger of that dotted name, created on first use; "" is the root.
// References stay valid for the life of the process.
Logger& get_logger(std::string_view name);
Logger& root();

// The handlers of the root log; every logger writes to all of them.
void add_handler(std::shared_ptr<Handler> handler);
void remove_handler(const std::shared_ptr<Handler>& handler);
void remove_all_handlers();
bool has_handlers();
std::vector<std::shared_ptr<Handler>> handlers();

// Whether timestamps carry milliseconds: on by default in development
// versions (a version text containing "dev").
void set_milliseconds(bool on);
// Current width of the logger-name column: at least 10, and the length of
// the longest logger name created since widening was switched on.
std::size_t name_width();
// From now on every logger created with a name longer than the column
// widens it. Loggers created before (at static initialisation, before the
// log is set up) leave the column alone.
void widen_names_from_now();

}  // namespace ostrel::log

// Defines `logger()` for one source file: the logger named `name`, looked up
// once. Every file names its logger after its own path ("ostrel.core.torrent"
// for ostrel/core/torrent.cpp), so a logging configuration line names a file.
#define OSTREL_LOGGER(name)                                                      \
    const ::ostrel::log::Logger& logger()                                        \
    {                                                                            \
        static const ::ostrel::log::Logger& l = ::ostrel::log::get_logger(name); \
        return l;                                                                \
    }                                                                            \
    static_assert(true, "OSTREL_LOGGER is followed by a semicolon")
