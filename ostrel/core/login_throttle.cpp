/*
 * Keeps failed logins per address in a list ordered by most recent failure, with a hash map from
 * address to list position so lookups skip the scan. Both public calls first drop expired entries
 * from the back of the list, then read or update one entry. The wait an address earns comes only
 * from its count of failures in a row, through delay_after.
 */
#include "ostrel/core/login_throttle.hpp"

#include <algorithm>
#include <chrono>

namespace ostrel::core {

namespace {

TimePoint after(TimePoint t, Duration d)
{
    return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

}  // namespace

LoginThrottle::LoginThrottle(const LoginThrottleSettings& settings) : settings_(settings) {}

Duration LoginThrottle::delay_after(std::size_t failures) const
{
    // No failures means no wait, so a fresh address may log in at once.
    if (failures == 0) return Duration(0);
    Duration delay = settings_.first_delay;
    // With a first delay of 0.5 s and a ceiling of 10 s, six failures double through 1, 2, 4, 8
    // and 16, and the min below gives 10. Stopping once the ceiling is reached keeps a huge count
    // from doubling without end.
    for (std::size_t i = 1; i < failures && delay < settings_.max_delay; ++i) delay *= 2;
    return std::min(delay, settings_.max_delay);
}

bool LoginThrottle::expired(const Entry& entry, TimePoint now) const
{
    // Both must hold, so an address still waiting out its delay is kept even after forget_after
    // has passed.
    return now >= after(entry.last_failure, settings_.forget_after) && now >= entry.ready_at;
}

void LoginThrottle::forget_expired(TimePoint now)
{
    // Only the back is checked, and the loop stops at the first entry not yet expired.
    while (!entries_.empty() && expired(entries_.back(), now)) {
        index_.erase(entries_.back().address);
        entries_.pop_back();
    }
}

TimePoint LoginThrottle::ready_at(const std::string& address, TimePoint now)
{
    forget_expired(now);
    const auto found = index_.find(address);
    return found == index_.end() ? now : found->second->ready_at;
}

Duration LoginThrottle::record_failure(const std::string& address, TimePoint now)
{
    forget_expired(now);
    auto found = index_.find(address);
    if (found != index_.end()) {
        // Splicing moves the entry to the front without invalidating the iterator that index_
        // holds.
        entries_.splice(entries_.begin(), entries_, found->second);
    } else {
        // With room for no address at all, nothing is remembered and every failure earns the first
        // delay.
        if (settings_.max_addresses == 0) return delay_after(1);
        if (entries_.size() >= settings_.max_addresses) {
            // The back entry is the one that failed longest ago; it goes to make room.
            index_.erase(entries_.back().address);
            entries_.pop_back();
        }
        // Starts at zero failures; the shared code below counts this failure.
        entries_.push_front(Entry{address, 0, now, now});
        index_.emplace(address, entries_.begin());
    }
    Entry& entry = entries_.front();
    ++entry.failures;
    entry.last_failure = now;
    const Duration delay = delay_after(entry.failures);
    entry.ready_at = after(now, delay);
    return delay;
}

}  // namespace ostrel::core
