/*
 * Keeps a process-wide registry of dotted-name loggers, each linked to its parent, and a
 * copy-on-write list of root handlers that every logger writes to. A logging call checks the
 * effective level, which is cached per logger and invalidated by a global generation counter. It
 * then builds a Record, formats one line and passes both to each handler; while no handler is
 * installed, only warnings and worse are printed to stderr. LineBatch gathers formatted lines and
 * hands them to the handlers in one call at flush. The registry and handler list are allocated
 * once and never deleted.
 */
#include "ostrel/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "ostrel/wire/error.hpp"

namespace ostrel::log {

namespace {

// Pairs a text with a level: the lowercase names parsed from configuration, where several names
// may share a level, and the uppercase names shown in lines.
struct LevelName {
    std::string_view name;
    int level;
};

// The names accepted by the command line and logging.conf.
constexpr LevelName LEVEL_NAMES[] = {
    {"info", INFO},     {"warn", WARNING}, {"warning", WARNING}, {"error", ERROR},
    {"none", CRITICAL}, {"debug", DEBUG},  {"trace", TRACE},     {"garbage", GARBAGE},
};

// Bumped on every level change so loggers can cache their effective level.
std::atomic<unsigned> level_generation{1};
// Only ever grows: widen_name_column raises it, nothing lowers it.
std::atomic<std::size_t> current_name_width{MAX_LOGGER_NAME_LENGTH};
// Off until widen_names_from_now, so loggers created during static initialisation do not widen the
// column.
std::atomic<bool> widening{false};
std::atomic<bool> milliseconds{std::string_view(OSTREL_VERSION_TEXT).find("dev") != std::string_view::npos};

// std::less<> lets find take a string_view without building a string. Loggers are held by
// unique_ptr, so references handed out stay valid as the map grows.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry()
{
    static Registry* r = new Registry();  // never destroyed: loggers outlive statics
    return *r;
}

using HandlerList = std::vector<std::shared_ptr<Handler>>;

// Copy-on-write: a logging thread takes the current list under the lock and
// writes without it, so handlers run concurrently, each under its own lock.
struct Handlers {
    std::mutex mutex;
    // Starts as an empty list rather than null, so callers of current() can always dereference the
    // result.
    std::shared_ptr<const HandlerList> list = std::make_shared<const HandlerList>();

    std::shared_ptr<const HandlerList> current()
    {
        std::lock_guard lock(mutex);
        return list;
    }
    template <typename Change>
    void update(Change&& change)
    {
        std::lock_guard lock(mutex);
        // Readers holding the old list keep a stable snapshot. The change runs under the lock, so
        // two concurrent updates cannot lose each other's edits.
        auto copy = std::make_shared<HandlerList>(*list);
        change(*copy);
        list = std::move(copy);
    }
};

Handlers& root_handlers()
{
    static Handlers* h = new Handlers();  // never destroyed: static destructors may still log
    return *h;
}

void widen_name_column(std::size_t length)
{
    std::size_t width = current_name_width.load();
    // A failed compare-exchange reloads width; the loop ends once width is at least length, so
    // racing callers keep the maximum. Example: width 10, lengths 14 and 12 race; if 14 lands
    // first, the 12 caller sees 14 and stops.
    while (length > width && !current_name_width.compare_exchange_weak(width, length)) {
    }
}

// "ostrel.core.torrent" gives "ostrel.core", "ostrel" gives "" (the root), and "" also gives "".
std::string parent_name(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(0, dot));
}

}  // namespace

struct Logger::State {
    // Packs the generation and effective level into one word. It starts at 0 while
    // level_generation starts at 1, so the first read never hits the cache.
    std::atomic<int> level{NOTSET};
    // Generation (high half) and effective level (low half) in one word, so
    // that a reader never pairs a level with a generation it was not
    // computed for.
    std::atomic<std::uint64_t> cached_effective{0};
    Logger* parent = nullptr;  // null for the root
};

std::string level_display_name(int level)
{
    constexpr LevelName SHOWN[] = {
        {"GARBAGE", GARBAGE}, {"TRACE", TRACE}, {"DEBUG", DEBUG},       {"INFO", INFO},
        {"WARNING", WARNING}, {"ERROR", ERROR}, {"CRITICAL", CRITICAL},
    };
    for (const auto& shown : SHOWN)
        if (shown.level == level) return std::string(shown.name);
    // A number without a name, such as 15, shows as "Level 15".
    return fmt::format("Level {}", level);
}

bool is_level_name(std::string_view name)
{
    return std::any_of(std::begin(LEVEL_NAMES), std::end(LEVEL_NAMES),
                       [&](const LevelName& l) { return l.name == name; });
}

int level_from_name(std::string_view name)
{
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
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
        time += fmt::format(".{:03d}", ms);
    }
    return fmt::format("{} [{:<8}][{:<{}}:{:<4}] {}", time, level_display_name(record.level), record.logger_name, width,
                       record.line, record.message);
}

void Handler::handle(const Record& record, const std::string& line)
{
    std::lock_guard lock(mutex_);
    emit(record, line);
}

void Handler::handle_lines(std::span<const Record> records, const std::string& lines, std::span<const std::size_t> ends)
{
    std::lock_guard lock(mutex_);
    emit_lines(records, lines, ends);
}

void Handler::emit_lines(std::span<const Record> records, const std::string& lines, std::span<const std::size_t> ends)
{
    // ends[i] is the offset just past line i, and +1 skips the joining '\n'. For lines "ab\ncde"
    // with ends {2,6}, this yields "ab", then "cde" from offset 3.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        emit(records[i], lines.substr(begin, ends[i] - begin));
        begin = ends[i] + 1;
    }
}

void LineBatch::add(Record record, const std::string& line)
{
    const bool first = records_.empty();
    if (!first) lines_ += '\n';
    lines_ += line;
    ends_.push_back(lines_.size());
    records_.push_back(std::move(record));
    // Fires only on the empty-to-nonempty step, after the line is stored.
    if (first && on_first_) on_first_();
}

void LineBatch::flush()
{
    if (records_.empty()) return;
    // Members are taken out first, so the batch is empty again before any handler runs, and the
    // next add fires on_first_ anew.
    const std::vector<Record> records = std::exchange(records_, {});
    const std::string lines = std::exchange(lines_, {});
    const std::vector<std::size_t> ends = std::exchange(ends_, {});
    const auto list = root_handlers().current();
    if (list->empty()) {
        // Nothing set up yet: warnings and worse still reach someone.
        std::size_t begin = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].level >= WARNING)
                std::fprintf(stderr, "%.*s\n", static_cast<int>(ends[i] - begin), lines.data() + begin);
            begin = ends[i] + 1;
        }
        return;
    }
    for (const auto& handler : *list) handler->handle_lines(records, lines, ends);
}

Logger::Logger(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

int Logger::level() const
{
    return state_->level.load(std::memory_order_relaxed);
}

void Logger::set_level(int level)
{
    state_->level.store(level, std::memory_order_relaxed);
    // Bumping the generation invalidates every logger's cache, because a child's effective level
    // depends on its ancestors.
    level_generation.fetch_add(1, std::memory_order_release);
}

int Logger::effective_level() const
{
    const unsigned gen = level_generation.load(std::memory_order_acquire);
    const std::uint64_t cached = state_->cached_effective.load(std::memory_order_acquire);
    // The high 32 bits hold the generation the cached level was computed under.
    if (cached >> 32 == gen) return static_cast<int>(cached & 0xffffffffu);
    int effective = NOTSET;
    for (const Logger* l = this; l; l = l->state_->parent) {
        effective = l->level();
        if (effective != NOTSET) break;
    }
    if (effective == NOTSET) effective = ERROR;
    state_->cached_effective.store(std::uint64_t{gen} << 32 | static_cast<std::uint32_t>(effective),
                                   std::memory_order_release);
    return effective;
}

Record Logger::make_record(int level, const std::source_location& where, std::string message) const
{
    // Texts from clients may hold NUL bytes, which would cut the line short
    // wherever it is handled as a C string.
    for (std::size_t at = message.find('\0'); at != std::string::npos; at = message.find('\0', at + 4))
        message.replace(at, 1, "\\x00");
    const std::string_view file = where.file_name();
    return Record{level,
                  name_,
                  file.empty() ? std::string("(unknown file)") : std::string(file),
                  file.empty() ? 0 : where.line(),
                  std::chrono::system_clock::now(),
                  std::move(message)};
}

void Logger::add_to(LineBatch& batch, int level, const std::source_location& where, std::string message) const
{
    Record record = make_record(level, where, std::move(message));
    // The line is formatted now, so a batched line keeps its own time and the width in force when
    // it was logged.
    const std::string line = format_line(record, current_name_width.load(), milliseconds.load());
    batch.add(std::move(record), line);
}

void Logger::emit(int level, const std::source_location& where, std::string message) const
{
    const Record record = make_record(level, where, std::move(message));
    const std::string line = format_line(record, current_name_width.load(), milliseconds.load());
    // A snapshot: handlers added or removed during this write do not affect this record.
    const auto list = root_handlers().current();
    if (list->empty()) {
        // Nothing set up yet: warnings and worse still reach someone.
        if (level >= WARNING) std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    for (const auto& handler : *list) handler->handle(record, line);
}

std::string Logger::describe_current_exception()
{
    // Outside a catch block this is empty, so exception() then logs just the message.
    if (!std::current_exception()) return {};
    return "\n" + Failure::current().describe();
}

Logger& get_logger(std::string_view name)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
    // Create the chain of ancestors first so each logger knows its parent.
    std::vector<std::string> missing;
    // Collects the requested name and its ancestors up to the first one already registered, or up
    // to and including the root "". With "" and "ostrel" present, "ostrel.core.x" collects
    // "ostrel.core.x" and "ostrel.core".
    for (std::string n(name);; n = parent_name(n)) {
        if (r.loggers.count(n)) break;
        missing.push_back(n);
        if (n.empty()) break;
    }
    // Created in reverse, from the top down, so each parent is already in the map when its child
    // looks it up.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        auto logger = std::make_unique<Logger>(*it);
        if (!it->empty())
            logger->state_->parent = r.loggers.at(parent_name(*it)).get();
        else
            logger->set_level(ERROR);
        if (widening.load()) widen_name_column(it->size());
        r.loggers.emplace(*it, std::move(logger));
    }
    return *r.loggers.at(std::string(name));
}

Logger& root()
{
    return get_logger("");
}

void add_handler(std::shared_ptr<Handler> handler)
{
    root_handlers().update([&](HandlerList& list) { list.push_back(std::move(handler)); });
}

void remove_handler(const std::shared_ptr<Handler>& handler)
{
    // Matches by pointer equality; removing a handler that is not in the list changes nothing.
    root_handlers().update([&](HandlerList& list) { std::erase(list, handler); });
}

void remove_all_handlers()
{
    root_handlers().update([](HandlerList& list) { list.clear(); });
}

bool has_handlers()
{
    return !root_handlers().current()->empty();
}

std::vector<std::shared_ptr<Handler>> handlers()
{
    // Returns a copy of the current snapshot, unaffected by later changes.
    return *root_handlers().current();
}

void set_milliseconds(bool on)
{
    milliseconds.store(on);
}

std::size_t name_width()
{
    return current_name_width.load();
}

void widen_names_from_now()
{
    widening.store(true);
}

}  // namespace ostrel::log
