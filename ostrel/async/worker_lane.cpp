/*
 * Runs owner-tagged jobs on a thread pool created at the first job, at most `threads` at a time,
 * rotating between owners. enqueue files a job under its owner and puts the owner at the back of
 * `turns` when it had nothing waiting. start_next hands out jobs while threads are free: one job
 * from the front owner, which goes back to the end if it still has jobs. Each job posts back to
 * the loop thread, where finished frees the slot and starts the next job before the answer is
 * delivered.
 */
#include "ostrel/async/worker_lane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <map>
#include <utility>

namespace ostrel {

namespace asio = boost::asio;

struct WorkerLane::Impl : std::enable_shared_from_this<Impl> {
    struct Owner {
        std::deque<Job> waiting;
        std::size_t running = 0;
    };

    Impl(Loop& loop, unsigned threads, std::size_t per_owner)
        : loop(loop), threads(std::max(1u, threads)), per_owner(per_owner)
    {
    }

    Loop& loop;
    const unsigned threads;
    const std::size_t per_owner;
    std::unique_ptr<asio::thread_pool> pool;
    std::map<std::int64_t, Owner> owners;
    // Owners with jobs waiting, in the order they take their turns.
    std::deque<std::int64_t> turns;
    unsigned running = 0;

    void start_next()
    {
        while (running < threads && !turns.empty()) {
            const std::int64_t id = turns.front();
            turns.pop_front();
            Owner& owner = owners.at(id);
            Job job = std::move(owner.waiting.front());
            owner.waiting.pop_front();
            if (!owner.waiting.empty()) turns.push_back(id);
            ++owner.running;
            ++running;
            if (!pool) pool = std::make_unique<asio::thread_pool>(threads);
            asio::post(*pool, [lane = weak_from_this(), loop = &loop, id, work = std::move(job.work)]() mutable {
                // Dropping the job's function before posting leaves the posted callback as the
                // last holder of what it captured (for submit's jobs, the pending result), so that
                // is released on the loop thread, not here.
                std::function<void()> deliver = work();
                work = nullptr;
                loop->call_soon_threadsafe([lane, id, deliver = std::move(deliver)] {
                    // The slot is free before the answer goes out, so that
                    // whoever hears it may ask again at once.
                    if (auto self = lane.lock()) self->finished(id);
                    deliver();
                });
            });
        }
    }

    void finished(std::int64_t id)
    {
        --running;
        const auto it = owners.find(id);
        // An owner's entry lives while it has jobs waiting or running; forget can leave one with
        // only running jobs, and it is erased here.
        if (it != owners.end() && --it->second.running == 0 && it->second.waiting.empty()) owners.erase(it);
        start_next();
    }
};

WorkerLane::WorkerLane(Loop& loop, unsigned threads, std::size_t per_owner)
    : impl_(std::make_shared<Impl>(loop, threads, per_owner))
{
}

WorkerLane::~WorkerLane()
{
    // Waiting jobs are discarded without calling drop, so their results never fire; join then
    // blocks until jobs already on the pool return.
    impl_->turns.clear();
    impl_->owners.clear();
    if (impl_->pool) impl_->pool->join();
}

void WorkerLane::enqueue(std::int64_t owner, Job job)
{
    const std::size_t jobs = jobs_of(owner);
    if (jobs >= impl_->per_owner) {
        throw WorkerLaneFull(
            fmt::format("{} jobs of this owner are waiting or running already (at most {})", jobs, impl_->per_owner));
    }
    Impl::Owner& entry = impl_->owners[owner];
    if (entry.waiting.empty()) impl_->turns.push_back(owner);
    entry.waiting.push_back(std::move(job));
    impl_->start_next();
}

std::size_t WorkerLane::forget(std::int64_t owner)
{
    const auto it = impl_->owners.find(owner);
    if (it == impl_->owners.end()) return 0;
    std::deque<Job> dropped = std::move(it->second.waiting);
    // The moved-from deque is cleared so the entry surely reads as having nothing waiting.
    it->second.waiting.clear();
    std::erase(impl_->turns, owner);
    if (it->second.running == 0) impl_->owners.erase(it);
    for (Job& job : dropped) job.drop(Failure(std::runtime_error("dropped before it started: its owner has gone")));
    return dropped.size();
}

std::size_t WorkerLane::jobs_of(std::int64_t owner) const
{
    const auto it = impl_->owners.find(owner);
    return it == impl_->owners.end() ? 0 : it->second.waiting.size() + it->second.running;
}

std::size_t WorkerLane::per_owner() const
{
    return impl_->per_owner;
}

}  // namespace ostrel
