/*
 * Failures are kept in a list ordered by latest failure, front first, with a hash map from each
 * key to its list node. record_failure drops expired entries from the back, moves or inserts the
 * key's entry at the front, and chains its answer time after the key's previous one. address_group
 * turns a host string into the key that limits count by, and SparseLog folds frequent events into
 * one count per interval.
 */
#include "ostrel/server/login_throttle.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <chrono>
#include <utility>

namespace ostrel {

namespace {

TimePoint after(TimePoint t, Duration d)
{
    return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

}  // namespace

LoginThrottle::LoginThrottle(const LoginThrottleSettings& settings) : settings_(settings) {}

Duration LoginThrottle::delay_after(std::size_t failures) const
{
    if (failures == 0) return Duration(0);
    Duration delay = settings_.first_delay;
    // The loop stops once the ceiling is reached, so a huge failure count costs few steps. With
    // 0.5 s first and 10 s ceiling: 1 failure gives 0.5, 4 give 4, and 6 give 16, cut to 10.
    for (std::size_t i = 1; i < failures && delay < settings_.max_delay; ++i) delay *= 2;
    return std::min(delay, settings_.max_delay);
}

bool LoginThrottle::expired(const Entry& entry, TimePoint now) const
{
    // Both must pass, because dropping a key whose answer is still pending would let its next
    // failure start a fresh chain at the first delay.
    return now >= after(entry.last_failure, settings_.forget_after) && now >= entry.answer_at;
}

void LoginThrottle::forget_expired(TimePoint now)
{
    while (!entries_.empty() && expired(entries_.back(), now)) {
        index_.erase(entries_.back().key);
        entries_.pop_back();
    }
}

TimePoint LoginThrottle::record_failure(const std::string& key, TimePoint now)
{
    forget_expired(now);
    auto found = index_.find(key);
    if (found != index_.end()) {
        // splice relinks the node without invalidating the iterator stored in index_.
        entries_.splice(entries_.begin(), entries_, found->second);
    } else {
        // With no room at all nothing is stored, so every failure gets the one-failure delay.
        if (settings_.max_keys == 0) return after(now, delay_after(1));
        if (entries_.size() >= settings_.max_keys) {
            index_.erase(entries_.back().key);
            entries_.pop_back();
        }
        entries_.push_front(Entry{key, 0, now, now});
        index_.emplace(key, entries_.begin());
    }
    Entry& entry = entries_.front();
    ++entry.failures;
    entry.last_failure = now;
    const Duration delay = delay_after(entry.failures);
    // Answers chain: with a 0.5 s first delay, three failures at once at t=0 are due at 0.5, 1.5
    // and 3.5.
    entry.answer_at = after(std::max(now, entry.answer_at), delay);
    return entry.answer_at;
}

std::string address_group(const std::string& host)
{
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    const auto address = ip::make_address(host, ec);
    if (ec || !address.is_v6()) return host;
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Zeroing the last 8 bytes keeps the /64 prefix, so 2001:db8::1 becomes 2001:db8::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return ip::address_v6(bytes).to_string() + "/64";
}

std::size_t SparseLog::count(TimePoint now)
{
    ++counted_;
    // next_line_ starts at the clock's zero, so a first call is due at once.
    if (now < next_line_) return 0;
    next_line_ = after(now, interval_);
    return std::exchange(counted_, 0);
}

}  // namespace ostrel
