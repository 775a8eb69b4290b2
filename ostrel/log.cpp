/*
 * Keeps a process-wide registry of dotted loggers, each pointing at its parent, and a shared list
 * of handlers. A logger's effective level comes from the first level set up its chain and is
 * cached until any set_level bumps a shared generation counter. emit formats each record once and
 * passes the line to every handler, or to stderr when none is installed.
 */
#include "ostrel/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace ostrel::log {

namespace {

// The name column never narrows below this, even when every logger name is shorter.
constexpr std::size_t MIN_NAME_WIDTH = 10;

struct LevelName {
    std::string_view name;
    int level;
};

// The names accepted by the command line and logging.conf.
constexpr LevelName LEVEL_NAMES[] = {
    {"info", INFO},   {"warn", WARNING}, {"warning", WARNING}, {"error", ERROR},
    {"none", CRITICAL}, {"debug", DEBUG}, {"trace", TRACE},     {"garbage", GARBAGE},
};

// Bumped on every level change so loggers can cache their effective level.
std::atomic<unsigned> level_generation{1};
// Widest logger name seen so far; it only grows, through the compare-exchange in get_logger.
std::atomic<std::size_t> current_name_width{MIN_NAME_WIDTH};
std::atomic<bool> milliseconds{false};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry()
{
    static Registry* r = new Registry();  // never destroyed: loggers outlive statics
    return *r;
}

struct Handlers {
    std::mutex mutex;
    std::vector<std::shared_ptr<Handler>> list;
};

Handlers& handlers()
{
    static Handlers* h = new Handlers();
    return *h;
}

std::string parent_name(std::string_view name)
{
    const auto dot = name.rfind('.');
    // "a.b.c" gives "a.b"; a name with no dot gives "", the root.
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(0, dot));
}

}  // namespace

struct Logger::State {
    std::atomic<int> level{NOTSET};
    std::atomic<int> cached_effective{NOTSET};
    // Starts at 0, which never equals level_generation (it starts at 1), so the first
    // effective_level call always computes.
    std::atomic<unsigned> cached_generation{0};
    Logger* parent = nullptr;  // null for the root
};

std::string level_display_name(int level)
{
    switch (level) {
    case GARBAGE: return "GARBAGE";
    case TRACE: return "TRACE";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return fmt::format("Level {}", level);
    }
}

bool is_level_name(std::string_view name)
{
    return std::any_of(std::begin(LEVEL_NAMES), std::end(LEVEL_NAMES), [&](const LevelName& l) { return l.name == name; });
}

int level_from_name(std::string_view name)
{
    // "warn" and "warning" both give WARNING; "none" gives CRITICAL, so only critical records
    // pass.
    for (const auto& l : LEVEL_NAMES)
        if (l.name == name) return l.level;
    return ERROR;
}

std::string format_line(const Record& record, std::size_t width, bool with_ms)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    std::string time = clock;
    if (with_ms) {
        // Milliseconds within the second: for example 5123 ms since the epoch gives 123, printed
        // as ".123".
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
        time += fmt::format(".{:03d}", ms);
    }
    // With width 11: "12:00:05 [INFO    ][ostrel.core:42  ] text"; the level is padded to 8 and
    // the line number to 4.
    return fmt::format("{} [{:<8}][{:<{}}:{:<4}] {}", time, level_display_name(record.level), record.logger_name, width,
                       record.line, record.message);
}

Logger::Logger(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

int Logger::level() const { return state_->level.load(std::memory_order_relaxed); }

void Logger::set_level(int level)
{
    state_->level.store(level, std::memory_order_relaxed);
    // Any change invalidates the cache of every logger, since a descendant's effective level can
    // come from this one.
    level_generation.fetch_add(1, std::memory_order_release);
}

int Logger::effective_level() const
{
    // The generation is read before the walk: if another set_level lands meanwhile, the older
    // generation is stored and the next call recomputes.
    const unsigned gen = level_generation.load(std::memory_order_acquire);
    if (state_->cached_generation.load(std::memory_order_acquire) == gen)
        return state_->cached_effective.load(std::memory_order_relaxed);
    int effective = NOTSET;
    for (const Logger* l = this; l; l = l->state_->parent) {
        effective = l->level();
        if (effective != NOTSET) break;
    }
    // Every level up the chain is NOTSET, for example after the root itself was set to NOTSET.
    if (effective == NOTSET) effective = ERROR;
    state_->cached_effective.store(effective, std::memory_order_relaxed);
    state_->cached_generation.store(gen, std::memory_order_release);
    return effective;
}

void Logger::emit(int level, const std::source_location& where, std::string message) const
{
    Record record{level, name_, where.file_name(), where.line(), std::chrono::system_clock::now(), std::move(message)};
    const std::string line = format_line(record, current_name_width.load(), milliseconds.load());
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    if (h.list.empty()) {
        // Nothing set up yet: warnings and worse still reach someone.
        if (level >= WARNING) std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    // The lock is held across all handlers, which keeps two calls on one handler from
    // interleaving.
    for (const auto& handler : h.list) handler->emit(record, line);
}

Logger& get_logger(std::string_view name)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
    // Create the chain of ancestors first so each logger knows its parent.
    std::vector<std::string> missing;
    // For "a.b.c" when only the root exists, this collects "a.b.c", "a.b" and "a", then stops at
    // "" because the root is registered.
    for (std::string n(name);; n = parent_name(n)) {
        if (r.loggers.count(n)) break;
        missing.push_back(n);
        if (n.empty()) break;
    }
    // Created from the outermost name inward, so each parent is already in the map when its child
    // looks it up with at().
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        auto logger = std::make_unique<Logger>(*it);
        if (!it->empty()) logger->state_->parent = r.loggers.at(parent_name(*it)).get();
        else logger->set_level(ERROR);
        std::size_t width = current_name_width.load();
        // Raises the shared width only if this name is longer; a failed exchange reloads width and
        // the test repeats.
        while (it->size() > width && !current_name_width.compare_exchange_weak(width, it->size())) {
        }
        r.loggers.emplace(*it, std::move(logger));
    }
    return *r.loggers.at(std::string(name));
}

Logger& root() { return get_logger(""); }

void add_handler(std::shared_ptr<Handler> handler)
{
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    h.list.push_back(std::move(handler));
}

void remove_handler(const std::shared_ptr<Handler>& handler)
{
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    // Removes every entry holding this pointer; nothing happens when it is absent.
    std::erase(h.list, handler);
}

void remove_all_handlers()
{
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    h.list.clear();
}

bool has_handlers()
{
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    return !h.list.empty();
}

void set_milliseconds(bool on) { milliseconds.store(on); }

std::size_t name_width() { return current_name_width.load(); }

}  // namespace ostrel::log
