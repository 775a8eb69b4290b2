// Failed logins per key (a user name, an address), so that password
// guessing slows down without keeping anyone out.
//
// Each failure in a row for a key earns a longer delay, from a first delay
// doubling up to a ceiling. The delay holds back only the answer to the
// failure: logins are checked as soon as they come, so a right password is
// never kept waiting by somebody else's wrong ones. Failure answers of one
// key go out one after another, each its delay after the one before, so
// that guesses for one key made in parallel over many connections are
// answered no faster than guesses made one after another.
//
// The table keeps a bounded number of keys: the one that failed longest
// ago goes first, and a key that has not failed for a while (and has no
// answer still waiting) is forgotten.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "ostrel/async/loop.hpp"

namespace ostrel {

struct LoginThrottleSettings {
    Duration first_delay{0.5};
    Duration max_delay{10};
    std::size_t max_keys = 1024;
    // How long after its last failure a key is forgotten.
    Duration forget_after{600};
};

class LoginThrottle {
public:
    explicit LoginThrottle(const LoginThrottleSettings& settings);

    // The wait after `failures` failures in a row: none for 0, the first
    // delay for 1, doubled for each further one, at most the ceiling.
    Duration delay_after(std::size_t failures) const;

    // Records a failed login for the key at `now` and answers when its
    // answer is due: the key's delay after `now`, and no sooner than that
    // delay after the key's previous failure answer.
    TimePoint record_failure(const std::string& key, TimePoint now);

    // Keys remembered.
    std::size_t size() const { return index_.size(); }

private:
    struct Entry {
        std::string key;
        std::size_t failures = 0;
        TimePoint last_failure;
        // When the key's latest failure is answered.
        TimePoint answer_at;
    };
    using Entries = std::list<Entry>;

    bool expired(const Entry& entry, TimePoint now) const;
    void forget_expired(TimePoint now);

    LoginThrottleSettings settings_;
    // Most recent failure first, so the entries to forget are at the back.
    Entries entries_;
    std::unordered_map<std::string, Entries::iterator> index_;
};

// What limits on connections and failed logins count a peer by: its
// address, or for IPv6 its /64 network, which one host usually has whole.
// An IPv4 address mapped into IPv6 counts as the IPv4 address.
std::string address_group(const std::string& host);

// Of a map from address group to the ids of its connections (ids growing
// in order of acceptance, none of the sets empty), the group holding the
// most; among equals, the one whose oldest connection came first. The end
// when there is none. It is the one to give up a place when all are taken.
template <typename Groups>
auto most_crowded(Groups& groups)
{
    auto most = groups.begin();
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (it->second.size() > most->second.size() ||
            (it->second.size() == most->second.size() && *it->second.begin() < *most->second.begin()))
            most = it;
    }
    return most;
}

// Lines about something that may happen very often (connections closed
// for room in a flood): at most one every interval, telling how many
// happened since the line before.
class SparseLog {
public:
    explicit SparseLog(Duration interval) : interval_(interval) {}
    // Counts one; when a line is due, answers how many were counted since
    // the last line (this one included), else 0.
    std::size_t count(TimePoint now);

private:
    Duration interval_;
    std::size_t counted_ = 0;
    TimePoint next_line_{};
};

}  // namespace ostrel
