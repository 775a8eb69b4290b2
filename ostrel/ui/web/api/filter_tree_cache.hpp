// The daemon's filter tree as web.update_ui answers it.
//
// Counting every torrent into the tree is the slowest daemon call of an
// update at thousands of torrents, and the daemon answers the update's
// other calls only after it. So an update answers the tree fetched after
// the update before it, and a new tree is asked for a moment after each
// update has been answered, while the page draws that answer: the tree a
// page shows is at most one update interval old. Only the first update
// after a connection waits for the tree.
#pragma once

#include <cstdint>
#include <optional>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::web {

class FilterTreeCache {
public:
    // How long after an answered update the next tree is asked for: a page
    // that asks again at once (the rows in view after a list of every row)
    // is answered before the daemon starts counting.
    static constexpr Duration REFRESH_DELAY{0.5};

    FilterTreeCache() : alive_(this) {}
    ~FilterTreeCache();
    FilterTreeCache(const FilterTreeCache&) = delete;
    FilterTreeCache& operator=(const FilterTreeCache&) = delete;

    // The last tree fetched, or one fetched now when there is none yet.
    Pending<Value> get();
    // An update was answered: a new tree is asked for after REFRESH_DELAY,
    // unless one is already on its way.
    void answered();
    // The connection ended: its tree is forgotten, and answers still on
    // their way are dropped.
    void clear();

private:
    Pending<Value> fetch();

    std::optional<Value> tree_;
    bool fetching_ = false;
    DelayedCall refresh_;
    // Bumped by clear(): an answer asked for before belongs to an earlier
    // connection.
    std::uint64_t generation_ = 0;
    Liveness<FilterTreeCache> alive_;
};

}  // namespace ostrel::web
