/*
 * Limits each call site to BURST lines per interval. admit lets lines through, counts the ones it
 * holds back, and arms one loop timer per interval whose callback calls summarize. Site state is
 * keyed by source file and line; the liveness watch turns a timer that fires after destruction
 * into a no-op.
 */
#include "ostrel/log/throttled_log.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

namespace ostrel::log {

ThrottledLogger::ThrottledLogger(const Logger& logger, Duration interval) : logger_(logger), interval_(interval) {}

ThrottledLogger::~ThrottledLogger()
{
    // Revoking first makes any queued callback see null; the timers are cancelled as well.
    alive_.revoke();
    for (auto& [key, site] : sites_) site.summary.cancel();
}

bool ThrottledLogger::admit(int level, const std::source_location& where)
{
    Loop* loop = Loop::current_or_null();
    // With no loop the line is written and no site is recorded.
    if (!loop) return true;
    const SiteKey key{where.file_name(), where.line()};
    Site& site = sites_[key];
    const TimePoint now = loop->now();
    if (site.loop_id != loop->id() || now >= site.interval_end) {
        // A summary still due belongs to the interval that just ended.
        if (site.loop_id == loop->id() && site.held > 0) summarize(key);
        // A summary still due was written just above; one from another loop is dropped unwritten.
        site.summary.cancel();
        site.loop_id = loop->id();
        site.interval_end = now + std::chrono::duration_cast<TimePoint::duration>(interval_);
        site.written = 0;
        site.held = 0;
    }
    if (site.written < BURST) {
        ++site.written;
        return true;
    }
    // Only the first held line arms the timer and fixes the summary's level and location.
    if (site.held++ == 0) {
        site.level = level;
        site.where = where;
        site.summary = loop->call_later(Duration(site.interval_end - now), [alive = alive_.watch(), key] {
            if (ThrottledLogger* self = alive.get()) self->summarize(key);
        });
    }
    return false;
}

void ThrottledLogger::summarize(const SiteKey& key)
{
    Site& site = sites_.at(key);
    // Nothing to report when admit has already summarized.
    if (site.held == 0) return;
    logger_.emit(site.level, site.where,
                 fmt::format("{} more messages from here were left out in the last {} seconds", site.held,
                             std::lround(interval_.count())));
    site.held = 0;
}

ThrottledLogger& get_throttled_logger(const Logger& logger)
{
    static std::mutex mutex;
    static std::map<const Logger*, std::unique_ptr<ThrottledLogger>> throttled;
    const std::lock_guard lock(mutex);
    // Entries are never removed, so the returned reference stays valid.
    auto& slot = throttled[&logger];
    if (!slot) slot = std::make_unique<ThrottledLogger>(logger);
    return *slot;
}

}  // namespace ostrel::log
