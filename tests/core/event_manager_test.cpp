/*
 * Checks how EventManager calls the handlers registered under an event name when an event is
 * emitted: in registration order, each with the event's arguments, at most once per registration,
 * past a handler that throws, and with changes made during an emit applying only to the next one.
 * Each handler built by recorder appends its label and arguments to calls_, so a test compares the
 * whole sequence of calls at once. The last test ties the manager to an RPCServer built with it
 * and checks that the link lasts only as long as that server.
 */
#include "ostrel/core/event_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/rpc_server.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

class EventManagerTest : public ::testing::Test {
protected:
    // A handler that records its name and arguments in the shared log.
    EventHandlerPtr recorder(const std::string& name)
    {
        // The lambda captures the fixture through this, so a handler built here must not be called
        // after the fixture is gone; the recorded label is the name passed in.
        return make_event_handler(name, [this, name](const List& args) { calls_.push_back({name, args}); });
    }

    // The defaulted equality compares label and arguments, so EXPECT_EQ can compare whole vectors
    // of calls.
    struct Call {
        std::string handler;
        List args;
        friend bool operator==(const Call&, const Call&) = default;
    };

    // Declared before events_, so the loop is built before the manager and destroyed after it.
    test::VirtualLoop vloop_;
    EventManager events_;
    std::vector<Call> calls_;
};

TEST_F(EventManagerTest, HandlersRunInRegistrationOrderWithTheEventArguments)
{
    const auto first = recorder("first");
    const auto second = recorder("second");
    const auto other = recorder("other");
    // second is registered before first, so the expected order is registration order, not name
    // order; the handler on TorrentRemovedEvent must never run.
    events_.register_event_handler("TorrentAddedEvent", second);
    events_.register_event_handler("TorrentAddedEvent", first);
    events_.register_event_handler("TorrentRemovedEvent", other);

    events_.emit(TorrentAddedEvent("abc", true));

    // TorrentAddedEvent("abc", true) reaches each handler as the argument list {"abc", true}.
    EXPECT_EQ(calls_, (std::vector<Call>{{"second", {"abc", true}}, {"first", {"abc", true}}}));
}

TEST_F(EventManagerTest, AHandlerIsListedOncePerEvent)
{
    const auto handler = recorder("h");
    events_.register_event_handler("SessionPausedEvent", handler);
    // The second registration of the same pointer adds nothing, so one emit gives exactly one
    // call.
    events_.register_event_handler("SessionPausedEvent", handler);
    events_.emit(SessionPausedEvent());
    EXPECT_EQ(calls_.size(), 1u);

    events_.deregister_event_handler("SessionPausedEvent", handler);
    // Removing what is not there is no failure.
    events_.deregister_event_handler("SessionPausedEvent", handler);
    // Deregistering from an event name that never had handlers does not throw either.
    events_.deregister_event_handler("NoSuchEvent", handler);
    events_.emit(SessionPausedEvent());
    // Still one call: after deregistration the second emit reaches no handler.
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(EventManagerTest, AFailingHandlerIsLoggedAndTheNextStillRuns)
{
    test::LogCapture logs;
    events_.register_event_handler("TorrentFinishedEvent",
                                   make_event_handler("broken", [](const List&) { throw std::runtime_error("oops"); }));
    // Registered after the throwing handler, so its call shows the exception did not end the emit.
    events_.register_event_handler("TorrentFinishedEvent", recorder("after"));

    events_.emit(TorrentFinishedEvent("abc"));

    EXPECT_EQ(calls_, (std::vector<Call>{{"after", {"abc"}}}));
    // The error line names the event and the failing handler's label, and the exception's message
    // is logged as well.
    EXPECT_EQ(logs.count(log::ERROR, "Event handler TorrentFinishedEvent failed in broken with exception"), 1u);
    EXPECT_EQ(logs.count(log::ERROR, "oops"), 1u);
}

TEST_F(EventManagerTest, HandlersChangedDuringAnEmitTakeEffectNextTime)
{
    const auto late = recorder("late");
    // The handler needs its own pointer to deregister itself, so it captures a shared holder that
    // is filled in after the handler is made.
    const auto self_removing = std::make_shared<EventHandlerPtr>();
    *self_removing = make_event_handler("once", [this, self_removing, late](const List& args) {
        calls_.push_back({"once", args});
        events_.deregister_event_handler("SessionResumedEvent", *self_removing);
        events_.register_event_handler("SessionResumedEvent", late);
    });
    events_.register_event_handler("SessionResumedEvent", *self_removing);

    events_.emit(SessionResumedEvent());
    // The first emit runs only "once", although it registered "late" while running; the second
    // runs only "late", since "once" removed itself.
    events_.emit(SessionResumedEvent());

    EXPECT_EQ(calls_, (std::vector<Call>{{"once", {}}, {"late", {}}}));
    // The holder owns the handler whose lambda owns the holder; resetting it breaks that cycle.
    self_removing->reset();
}

// The manager reaches the sessions of the server made with it, and of no
// server once that one has gone or was never made: events emitted then must
// not go through a pointer to a server that does not exist.
TEST_F(EventManagerTest, ServesTheSessionsOfTheServerMadeWithItWhileThatServerLives)
{
    const test::TempConfigDir config;
    boost::asio::io_context io;
    const boost::asio::ip::tcp::acceptor taken(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_ANY_THROW(RPCServer(taken.local_endpoint().port(), "127.0.0.1", false, true, RPCLimits{},
                               RPCServerManagers{nullptr, &events_}));
    // A server whose construction threw leaves no pointer behind in the manager.
    EXPECT_EQ(events_.rpc_server(), nullptr);

    // Held in an optional so the server can be destroyed partway through the test with reset.
    std::optional<RPCServer> server;
    server.emplace(0, "", false, false, RPCLimits{}, RPCServerManagers{nullptr, &events_});
    EXPECT_EQ(events_.rpc_server(), &*server);
    const auto local = recorder("local");
    events_.register_event_handler("TorrentAddedEvent", local);
    server.reset();
    EXPECT_EQ(events_.rpc_server(), nullptr);
    // With the server gone, an emit still reaches the local handlers and nothing else.
    events_.emit(TorrentAddedEvent("abc", false));
    EXPECT_EQ(calls_, (std::vector<Call>{{"local", List{"abc", false}}}));
}

}  // namespace
}  // namespace ostrel::core
