/*
 * Tests AlertManager, which sets up a libtorrent session's alerts, polls them on a thread named
 * "alert-poller" and hands each alert to the handlers registered for its type on a Loop. The
 * fixture drives the Loop with a ManualClock, so time moves only when a handler sets it, over a
 * real session with quiet settings. The manager is started, paused, resumed and stopped by name
 * through component_registry, and each returned Pending is run to completion on the loop. settle
 * posts a session statistics alert and waits for the counter registered in SetUp, a barrier behind
 * every alert posted earlier.
 */
#include "ostrel/core/alert_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/quiet_session.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

// Scans the Linux per-thread entries of this process for one whose name is the poller's.
bool poller_thread_running()
{
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "alert-poller") return true;
    }
    return false;
}

// A joined thread's /proc entry is removed by the kernel a moment after
// the join returns, and nothing signals that: look again for a while.
bool poller_thread_gone()
{
    // Polls every millisecond for up to five seconds before giving up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (poller_thread_running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The manager on a loop whose clock moves only when a test moves it, with
// a real engine session.
class AlertManagerTest : public ::testing::Test {
protected:
    // The counter is registered before any test's own handlers, so settle has it in place in every
    // test.
    void SetUp() override
    {
        alerts_.register_handler("session_stats",
                                 make_alert_handler("counter", [this](const lt::alert&) { ++stats_; }));
    }
    void TearDown() override
    {
        // Stops only a manager still running, so a test that stopped it itself does not stop it
        // twice.
        if (alerts_.get_state() != Component::STOPPED) {
            EXPECT_TRUE(wait(component_registry().stop("AlertManager")));
        }
    }

    template <typename T>
    bool wait(const Pending<T>& result)
    {
        // Runs the loop until the result is ready or the time-out passes, and reports which
        // happened.
        return loop_.run_until([&] { return result.is_ready(); }, Duration(10));
    }
    bool start() { return wait(component_registry().start("AlertManager")); }
    // Returns once every alert posted before has been handled: a session
    // statistics alert goes through the queue behind them.
    bool settle()
    {
        // The target is taken before posting, so only this new alert can reach it.
        const int target = stats_ + 1;
        session_.post_session_stats();
        return loop_.run_until([&] { return stats_ >= target; }, Duration(10));
    }
    AlertHandlerPtr recorder(const std::string& name)
    {
        // Records each call as "name:alert", for example "first:session_stats".
        return make_alert_handler(name, [this, name](const lt::alert& a) { calls_.push_back(name + ":" + a.what()); });
    }

    // Shared by the loop and by handlers that move time forward.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    Loop loop_{clock_};
    // Declared before alerts_ because members are built in declaration order and the manager is
    // built on this session.
    lt::session session_{lt::session_params(test::quiet_settings())};
    AlertManager alerts_{session_};
    int stats_ = 0;
    std::vector<std::string> calls_;
};

TEST_F(AlertManagerTest, ConstructionConfiguresTheEngine)
{
    const auto settings = session_.get_settings();
    // Construction alone sets the queue size and this exact category mask on the engine.
    EXPECT_EQ(settings.get_int(lt::settings_pack::alert_queue_size), DEFAULT_ALERT_QUEUE_SIZE);
    const auto expected = lt::alert_category::error | lt::alert_category::port_mapping | lt::alert_category::storage |
                          lt::alert_category::tracker | lt::alert_category::status | lt::alert_category::ip_block |
                          lt::alert_category::performance_warning | lt::alert_category::file_progress;
    EXPECT_EQ(static_cast<std::uint32_t>(settings.get_int(lt::settings_pack::alert_mask)),
              static_cast<std::uint32_t>(expected));

    // The capture starts after construction, so only the resize's log line is counted.
    test::LogCapture logs;
    alerts_.set_alert_queue_size(500);
    EXPECT_EQ(session_.get_settings().get_int(lt::settings_pack::alert_queue_size), 500);
    EXPECT_EQ(logs.count(log::INFO, "Alert Queue Size set to 500"), 1u);
}

TEST_F(AlertManagerTest, HandlersRunPerAlertInRegistrationOrder)
{
    const auto first = recorder("first");
    // Type names work with or without the "_alert" ending, and one handler registered twice runs
    // twice, in registration order.
    alerts_.register_handler("session_stats_alert", first);
    alerts_.register_handler("session_stats", recorder("second"));
    alerts_.register_handler("session_stats", first);
    alerts_.register_handler("torrent_finished_alert", recorder("never"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(settle());
    EXPECT_EQ(calls_, (std::vector<std::string>{"first:session_stats", "second:session_stats", "first:session_stats"}));
}

TEST_F(AlertManagerTest, DeregisteredHandlersAreGoneFromEveryType)
{
    const auto handler = recorder("gone");
    alerts_.register_handler("session_stats", handler);
    alerts_.register_handler("state_update", handler);
    // One call removes the handler from both types; the repeated call is accepted without effect.
    alerts_.deregister_handler(handler);
    alerts_.deregister_handler(handler);
    ASSERT_TRUE(start());
    // Produces a state_update alert, which settle then waits behind.
    session_.post_torrent_updates();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(calls_.empty());
}

TEST_F(AlertManagerTest, PausedManagerHoldsAlertsUntilResumed)
{
    alerts_.register_handler("session_stats", recorder("held"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(settle());
    calls_.clear();
    test::LogCapture logs;
    // While paused the alert is still taken from the engine, as the debug line shows, but no
    // handler runs until resume.
    ASSERT_TRUE(wait(component_registry().pause("AlertManager")));

    session_.post_session_stats();
    ASSERT_TRUE(loop_.run_until([&] { return logs.count(log::DEBUG, "Alert dispatch is paused") > 0; }, Duration(10)));
    loop_.run_ready();
    EXPECT_TRUE(calls_.empty());

    ASSERT_TRUE(wait(component_registry().resume("AlertManager")));
    EXPECT_TRUE(loop_.run_until([&] { return calls_.size() == 1; }, Duration(10)));
}

TEST_F(AlertManagerTest, WarnsWhenABatchPassesNinetyPercentOfTheQueue)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(settle());
    // The manager is paused so each batch piles up and is dispatched as one; only the larger batch
    // is expected to log the warning, which reports the queued count.
    for (const int count : {9000, 9500}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(wait(component_registry().pause("AlertManager")));
        const int target = stats_ + count;
        for (int i = 0; i < count; ++i) session_.post_session_stats();
        // A synchronous call returns after the engine ran every call posted
        // before it, so the whole batch is queued.
        session_.get_settings();
        test::LogCapture warnings(log::WARNING);
        ASSERT_TRUE(wait(component_registry().resume("AlertManager")));
        ASSERT_TRUE(loop_.run_until([&] { return stats_ >= target; }, Duration(30)));
        // Only the second batch passes the warning threshold.
        const std::size_t expected = count > 9000 ? 1 : 0;
        EXPECT_EQ(warnings.count(log::WARNING, "passes 90% of queue size."), expected);
        EXPECT_EQ(warnings.count(log::WARNING, "Warning total alerts queued, 9500, passes 90% of queue size."),
                  expected);
    }
}

// The slow handler moves the clock three seconds, past the two-second wait: the late session_stats
// call is dropped and counted, while the late state_update call still runs with a warning.
TEST_F(AlertManagerTest, LateCallsAreDroppedExceptForAlertsThatMustNotBeLost)
{
    // The first handler of each alert keeps the loop busy past the
    // time-out, so the next call starts late.
    const auto slow =
        make_alert_handler("slow", [this](const lt::alert&) { clock_->set(clock_->now() + std::chrono::seconds(3)); });
    const auto late = recorder("late");
    for (const char* type : {"session_stats", "state_update"}) {
        alerts_.register_handler(type, slow);
        alerts_.register_handler(type, late);
    }
    ASSERT_TRUE(start());
    test::LogCapture logs;
    session_.post_session_stats();
    session_.post_torrent_updates();
    ASSERT_TRUE(loop_.run_until(
        [&] {
            return logs.count(log::WARNING, "Alert handler was timed-out before being called late (session_stats)") ==
                       1 &&
                   !calls_.empty();
        },
        Duration(10)));
    EXPECT_EQ(calls_, (std::vector<std::string>{"late:state_update"}));
    EXPECT_EQ(logs.count(log::WARNING, "Alert handler late for state_update was called"), 1u);
    EXPECT_EQ(logs.count(log::WARNING, "Alert handler calls dropped after waiting over 2 s: 1"), 1u);
}

// is_droppable_alert goes by type name; a name it does not know, like a plugin's own, is not
// droppable.
TEST(AlertDropping, OnlyPureNotificationsMayBeDropped)
{
    // A lost call of any of these leaves a torrent, a move, a rename or a
    // shutdown waiting for good.
    for (const char* type :
         {"add_torrent", "save_resume_data", "save_resume_data_failed", "state_update", "torrent_finished",
          "torrent_paused", "torrent_resumed", "torrent_checked", "storage_moved", "storage_moved_failed",
          "file_renamed", "file_rename_failed", "file_error", "file_prio", "metadata_received", "state_changed",
          "fastresume_rejected", "a_plugins_own"})
        EXPECT_FALSE(is_droppable_alert(type)) << type;
    for (const char* type : {"session_stats", "performance", "external_ip", "tracker_reply", "tracker_announce",
                             "tracker_warning", "tracker_error"})
        EXPECT_TRUE(is_droppable_alert(type)) << type;
}

TEST_F(AlertManagerTest, CallsShareALoopTurnUntilTheirSliceIsUsed)
{
    // Work the first handler queues runs after the second handler while the
    // calls fit in one slice, and before it once the first used the slice
    // up: the loop serves others between slices of one batch.
    struct Case {
        Duration first_takes;
        std::vector<std::string> order;
    };
    // A first call taking no time lets the second handler run before work the first one queued; a
    // call taking the whole ALERT_CALLS_SLICE lets the queued work go first.
    const std::vector<Case> cases{
        {Duration(0), {"first", "second:session_stats", "queued by first"}},
        {ALERT_CALLS_SLICE, {"first", "queued by first", "second:session_stats"}},
    };
    ASSERT_TRUE(start());
    for (const Case& c : cases) {
        const auto first = make_alert_handler("first", [this, &c](const lt::alert&) {
            calls_.push_back("first");
            // Converts the case's Duration to nanoseconds before adding it to the clock.
            clock_->set(clock_->now() + std::chrono::duration_cast<std::chrono::nanoseconds>(c.first_takes));
            loop_.call_soon([this] { calls_.push_back("queued by first"); });
        });
        const auto second = recorder("second");
        alerts_.register_handler("session_stats", first);
        alerts_.register_handler("session_stats", second);
        calls_.clear();
        session_.post_session_stats();
        ASSERT_TRUE(loop_.run_until([&] { return calls_.size() >= 3; }, Duration(10)));
        EXPECT_EQ(std::vector<std::string>(calls_.begin(), calls_.begin() + 3), c.order)
            << "first call takes " << c.first_takes.count() << " s";
        // Removed so the next case's handlers run alone.
        alerts_.deregister_handler(first);
        alerts_.deregister_handler(second);
    }
}

TEST_F(AlertManagerTest, AFailingHandlerLeavesTheOthersRunning)
{
    // The throwing handler is logged as an error on each alert, and the handler after it still
    // runs each time.
    alerts_.register_handler("session_stats", make_alert_handler("broken", [](const lt::alert&) {
                                 throw std::runtime_error("handler broke");
                             }));
    alerts_.register_handler("session_stats", recorder("after"));
    test::LogCapture logs;
    ASSERT_TRUE(start());
    ASSERT_TRUE(settle());
    ASSERT_TRUE(settle());
    EXPECT_GE(calls_.size(), 2u);
    EXPECT_GE(logs.count(log::ERROR, "handler broke"), 2u);
}

TEST_F(AlertManagerTest, StopCancelsWaitingCallsAndEndsThePoller)
{
    std::optional<Pending<ComponentResults>> stopped;
    // Stops the manager from inside a dispatch, only once; the recorder registered after it must
    // then never run.
    const auto stopper = make_alert_handler("stopper", [&](const lt::alert&) {
        if (!stopped) stopped = component_registry().stop("AlertManager");
    });
    ASSERT_TRUE(start());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(poller_thread_running());
    alerts_.register_handler("session_stats", stopper);
    alerts_.register_handler("session_stats", recorder("cancelled"));

    session_.post_session_stats();
    ASSERT_TRUE(loop_.run_until([&] { return stopped.has_value(); }, Duration(10)));
    ASSERT_TRUE(wait(*stopped));
    EXPECT_EQ(alerts_.get_state(), Component::STOPPED);
    EXPECT_TRUE(poller_thread_gone());
    EXPECT_TRUE(calls_.empty());

    // Started again, it picks up where it left off.
    alerts_.deregister_handler(stopper);
    // With the stopper removed, a restart delivers alerts to the recorder again.
    ASSERT_TRUE(start());
    ASSERT_TRUE(settle());
    EXPECT_FALSE(calls_.empty());
}

TEST_F(AlertManagerTest, ABurstOfAlertsReachesTheLoopWhole)
{
    // Room for twice the burst, so neither an engine drop nor an alerts_dropped alert is expected
    // and every update must be counted.
    constexpr int BURST = 10000;
    // Room for the whole burst, so the engine itself drops nothing.
    alerts_.set_alert_queue_size(2 * BURST);
    int updates = 0;
    int dropped = 0;
    alerts_.register_handler("state_update", make_alert_handler("updates", [&](const lt::alert&) { ++updates; }));
    alerts_.register_handler("alerts_dropped", make_alert_handler("dropped", [&](const lt::alert&) { ++dropped; }));
    ASSERT_TRUE(start());
    ASSERT_TRUE(settle());

    for (int i = 0; i < BURST; ++i) session_.post_torrent_updates();
    // The statistics alert queues behind the whole burst, so once it is
    // handled every update that was kept has been too.
    ASSERT_TRUE(settle());
    EXPECT_EQ(updates, BURST);
    EXPECT_EQ(dropped, 0);
}

}  // namespace
}  // namespace ostrel::core
