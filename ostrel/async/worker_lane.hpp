// A lane of worker threads of its own, for work that others ask for and
// that may take long (the daemon's file-system walks for its clients).
//
// The loop's worker pool serves the program's own work (state saves, torrent
// adds): were client walks queued there, a client could keep every worker
// busy and hold that work up for minutes. Here they wait in a queue of their
// own, and run on the lane's few threads only.
//
// Each job has an owner (a client session). An owner may have a few jobs
// waiting or running at once; more are refused. Owners take turns: a
// thread that comes free takes the next job of the owner after the one it
// served last, so an owner with many jobs delays another by at most one job
// per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"

namespace ostrel {

// An owner asked for more jobs than the lane holds for one owner.
class WorkerLaneFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WorkerLane {
public:
    // `threads` run the jobs (started at the first job); `per_owner` jobs of
    // one owner may be waiting or running at a time.
    WorkerLane(Loop& loop, unsigned threads, std::size_t per_owner);
    // Jobs still waiting are dropped unanswered; running ones are waited
    // for. Loop thread only.
    ~WorkerLane();
    WorkerLane(const WorkerLane&) = delete;
    WorkerLane& operator=(const WorkerLane&) = delete;

    // Runs f on a thread of the lane in its owner's turn; its value or
    // failure comes back as the pending result, on the loop thread. Throws
    // WorkerLaneFull, and queues nothing, when the owner already has
    // `per_owner` jobs. Loop thread only.
    template <typename F>
    auto submit(std::int64_t owner, F f)
    {
        using R = std::invoke_result_t<F&>;
        static_assert(!detail::is_pending_v<R>, "lane jobs answer plain values");
        Pending<R> out;
        enqueue(owner, Job{[f = std::move(f), out]() mutable -> std::function<void()> {
                               auto outcome = detail::outcome_of(f);
                               return [out = std::move(out), outcome]() mutable { detail::settle(out, *outcome); };
                           },
                           [out](Failure why) mutable { out.reject(std::move(why)); }});
        return out;
    }

    // Fails the jobs of `owner` that have not started (it has gone, and
    // nobody waits for their answers); those running finish. Answers how
    // many were dropped.
    std::size_t forget(std::int64_t owner);

    // Jobs of `owner` waiting or running.
    std::size_t jobs_of(std::int64_t owner) const;
    std::size_t per_owner() const;

private:
    struct Job {
        // Runs on a lane thread; answers what hands the outcome over on the
        // loop thread.
        std::function<std::function<void()>()> work;
        std::function<void(Failure)> drop;
    };
    struct Impl;

    void enqueue(std::int64_t owner, Job job);

    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel
