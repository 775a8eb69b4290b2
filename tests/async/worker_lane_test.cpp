#include "ostrel/async/worker_lane.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

// Jobs that wait on their worker until the test lets them go, noting the
// order in which they started.
class Gates {
public:
    ~Gates() { open_all(); }

    // A job named `name` that answers its name once opened.
    std::function<std::string()> job(const std::string& name)
    {
        return [this, name] {
            std::unique_lock lock(mutex_);
            started_.push_back(name);
            changed_.notify_all();
            changed_.wait(lock, [&] { return all_open_ || opened_.contains(name); });
            return name;
        };
    }
    void open(const std::string& name)
    {
        const std::lock_guard lock(mutex_);
        opened_.insert(name);
        changed_.notify_all();
    }
    void open_all()
    {
        const std::lock_guard lock(mutex_);
        all_open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` jobs have started; answers their names in order.
    std::vector<std::string> started(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_.size() >= count; });
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::set<std::string> opened_;
    bool all_open_ = false;
};

struct WorkerLaneTest : ::testing::Test {
    test::VirtualLoop vl;
    Loop& loop = vl.loop;
    Gates gates;

    template <typename T>
    bool wait(const Pending<T>& result)
    {
        return loop.run_until([&] { return result.is_ready(); });
    }
};

// The loop's own workers stay free for the program's work however many
// jobs hold the lane.
TEST_F(WorkerLaneTest, HeldJobsLeaveTheLoopsWorkersFree)
{
    WorkerLane lane(loop, 2, 64);
    std::vector<Pending<std::string>> jobs;
    for (int i = 0; i < 40; ++i) jobs.push_back(lane.submit(i % 4, gates.job(std::to_string(i))));
    EXPECT_EQ(gates.started(2).size(), 2u);

    Pending<int> own = loop.defer_to_thread([] { return 7; });
    ASSERT_TRUE(wait(own));
    EXPECT_EQ(own.value(), 7);
    for (const auto& job : jobs) EXPECT_FALSE(job.is_ready());

    gates.open_all();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_TRUE(wait(jobs[i]));
        EXPECT_EQ(jobs[i].value(), std::to_string(i));
    }
    EXPECT_EQ(lane.jobs_of(0), 0u);
}

TEST_F(WorkerLaneTest, AnOwnerBeyondItsShareIsRefused)
{
    WorkerLane lane(loop, 1, 3);
    std::vector<Pending<std::string>> jobs;
    for (const char* name : {"a1", "a2", "a3"}) jobs.push_back(lane.submit(1, gates.job(name)));
    EXPECT_THROW(lane.submit(1, gates.job("a4")), WorkerLaneFull);
    EXPECT_EQ(lane.jobs_of(1), 3u);
    // Another owner has a share of its own.
    jobs.push_back(lane.submit(2, gates.job("b1")));

    // An answer frees a place at once, before its listeners run.
    std::optional<Pending<std::string>> again;
    jobs[0].add_callbacks([&](const std::string&) { again = lane.submit(1, gates.job("a4")); }, [](const Failure&) {});
    gates.open("a1");
    ASSERT_TRUE(wait(jobs[0]));
    ASSERT_TRUE(again);

    gates.open_all();
    ASSERT_TRUE(wait(*again));
    EXPECT_EQ(again->value(), "a4");
}

// One thread, so the order in which jobs start is the order of turns.
TEST_F(WorkerLaneTest, OwnersTakeTurns)
{
    WorkerLane lane(loop, 1, 8);
    std::vector<Pending<std::string>> jobs;
    for (const char* name : {"a1", "a2", "a3", "a4"}) jobs.push_back(lane.submit(1, gates.job(name)));
    for (const char* name : {"b1", "b2"}) jobs.push_back(lane.submit(2, gates.job(name)));
    jobs.push_back(lane.submit(3, gates.job("c1")));
    gates.open_all();
    for (const auto& job : jobs) ASSERT_TRUE(wait(job));
    EXPECT_EQ(gates.started(7), (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "b2", "a4"}));
}

TEST_F(WorkerLaneTest, FailuresComeBackAndForgottenJobsFail)
{
    WorkerLane lane(loop, 1, 8);
    Pending<int> failing = lane.submit(1, []() -> int { throw std::invalid_argument("no such folder"); });
    ASSERT_TRUE(wait(failing));
    ASSERT_TRUE(failing.has_failed());
    failing.ignore_failure();
    EXPECT_EQ(failing.failure().message(), "no such folder");

    Pending<std::string> running = lane.submit(1, gates.job("running"));
    gates.started(1);
    Pending<std::string> waiting = lane.submit(1, gates.job("waiting"));
    Pending<std::string> other = lane.submit(2, gates.job("other"));
    EXPECT_EQ(lane.forget(1), 1u);
    ASSERT_TRUE(waiting.is_ready());
    EXPECT_TRUE(waiting.has_failed());
    waiting.ignore_failure();
    // The running job still answers, and still counts until it has.
    EXPECT_EQ(lane.jobs_of(1), 1u);
    gates.open_all();
    ASSERT_TRUE(wait(running));
    EXPECT_EQ(running.value(), "running");
    ASSERT_TRUE(wait(other));
    EXPECT_EQ(gates.started(2), (std::vector<std::string>{"running", "other"}));
    EXPECT_EQ(lane.jobs_of(1), 0u);
    EXPECT_EQ(lane.forget(7), 0u);
}

}  // namespace
}  // namespace ostrel
