// Failed logins per remote address, so that password guessing slows down.
//
// Each failure in a row from an address makes the next failure from there
// wait twice as long, from a first delay up to a ceiling, and no login from
// the address is considered before that delay has passed. The table keeps
// a bounded number of addresses: the one that failed longest ago goes
// first, and an address that has not failed for a while is forgotten.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "ostrel/async/loop.hpp"

namespace ostrel::core {

struct LoginThrottleSettings {
    Duration first_delay{0.5};
    Duration max_delay{10};
    std::size_t max_addresses = 1024;
    // How long after its last failure an address is forgotten.
    Duration forget_after{600};
};

class LoginThrottle {
public:
    explicit LoginThrottle(const LoginThrottleSettings& settings);

    // The wait after `failures` failures in a row: none for 0, the first
    // delay for 1, doubled for each further one, at most the ceiling.
    Duration delay_after(std::size_t failures) const;

    // The earliest time a login from the address may be considered.
    TimePoint ready_at(const std::string& address, TimePoint now);
    // Records a failed login from the address at `now`; answers the wait it
    // earns, which is also how long the address's next login must wait.
    Duration record_failure(const std::string& address, TimePoint now);

    // Addresses remembered.
    std::size_t size() const { return index_.size(); }

private:
    struct Entry {
        std::string address;
        std::size_t failures = 0;
        TimePoint last_failure;
        TimePoint ready_at;
    };
    using Entries = std::list<Entry>;

    bool expired(const Entry& entry, TimePoint now) const;
    void forget_expired(TimePoint now);

    LoginThrottleSettings settings_;
    // Most recent failure first, so the entries to forget are at the back.
    Entries entries_;
    std::unordered_map<std::string, Entries::iterator> index_;
};

}  // namespace ostrel::core
