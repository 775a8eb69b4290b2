/*
 * Tests the per-session event queue that sits between the UI client and web polls. A scripted
 * daemon emits events through the client, and the queue keeps a separate copy for each listening
 * session. get_events either answers at once with the queued list, or returns a pending poll that
 * a later event or a time-out settles. A virtual loop drives time, so advance() decides when
 * answers and time-outs happen. The fixture members are built in declaration order, so the client
 * exists before the queue is built from it.
 */
#include "ostrel/ui/web/api/event_queue.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

const std::string ADDED = "TorrentAddedEvent";
const std::string REMOVED = "TorrentRemovedEvent";

class EventQueueTest : public ::testing::Test {
protected:
    // The client is connected to the scripted daemon before any test adds listeners, so events
    // emitted later reach the queue.
    void SetUp() override { client.start_standalone(daemon.factory()); }

    void advance(double seconds) { vl.loop.advance(Duration(seconds)); }
    // Each queued item comes out as [name, args]; event() builds that shape for the expected
    // answers.
    void added(const std::string& id) { daemon.emit(ADDED, List{id, false}); }

    static Value event(const std::string& name, const List& args) { return List{name, args}; }

    test::VirtualLoop vl;
    test::ScriptedDaemon daemon;
    ui::Client client;
    EventQueue queue{client};
};

TEST_F(EventQueueTest, QueuedEventsAreAnsweredAtOnceAndTakenOutOfTheQueue)
{
    queue.add_listener("s1", ADDED);
    queue.add_listener("s1", REMOVED);
    added("a");
    daemon.emit(REMOVED, List{"b"});

    const Pending<Value> first = queue.get_events("s1");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first.value(), Value(List{event(ADDED, {"a", false}), event(REMOVED, {"b"})}));

    // The first answer took both events out of the queue, so a second poll finds nothing and stays
    // open.
    EXPECT_FALSE(queue.get_events("s1").is_ready());
}

TEST_F(EventQueueTest, APollWithoutEventsAnswersNoneAfterItsLastCheck)
{
    queue.add_listener("s1", ADDED);
    const Pending<Value> poll = queue.get_events("s1");
    // The poll has no events, so only its time-out can answer it; that time-out falls between 5.0
    // and 5.1 seconds.
    advance(5.0);
    EXPECT_FALSE(poll.is_ready());
    advance(0.1);
    ASSERT_TRUE(poll.has_value());
    EXPECT_TRUE(poll.value().is_none());
}

TEST_F(EventQueueTest, AnEventDuringTheWaitAnswersTheOldestWaitingPoll)
{
    queue.add_listener("s1", ADDED);
    const Pending<Value> older = queue.get_events("s1");
    const Pending<Value> newer = queue.get_events("s1");
    advance(2.0);
    added("a");
    added("b");
    // Events reach a waiting poll only once the loop runs. Both events arrive in one answer to the
    // older poll.
    advance(0.01);
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ(older.value(), Value(List{event(ADDED, {"a", false}), event(ADDED, {"b", false})}));
    EXPECT_FALSE(newer.is_ready());

    // The answered poll's time-out is gone; the other one still ends.
    advance(5.1);
    // The newer poll was made at time zero, so its time-out falls within this 5.1 s advance (7.11
    // s in all).
    ASSERT_TRUE(newer.has_value());
    EXPECT_TRUE(newer.value().is_none());
}

TEST_F(EventQueueTest, EveryListenerGetsEachEventOnce)
{
    queue.add_listener("s1", ADDED);
    queue.add_listener("s2", ADDED);
    // Adding the same session and event twice is ignored: s2 is listed once and receives the event
    // once.
    queue.add_listener("s2", ADDED);
    EXPECT_EQ(queue.listeners(ADDED), (std::vector<std::string>{"s1", "s2"}));
    added("a");

    for (const std::string listener : {"s1", "s2"}) {
        const Pending<Value> events = queue.get_events(listener);
        ASSERT_TRUE(events.has_value()) << listener;
        EXPECT_EQ(events.value(), Value(List{event(ADDED, {"a", false})})) << listener;
    }
}

TEST_F(EventQueueTest, TheLastListenerGoneTakesTheClientHandlerWithIt)
{
    queue.add_listener("s1", ADDED);
    queue.add_listener("s2", ADDED);
    queue.remove_listener("s1", ADDED);
    added("a");
    // s1 stopped listening before the event, so nothing is queued for it and its poll waits.
    EXPECT_FALSE(queue.get_events("s1").is_ready());
    EXPECT_TRUE(queue.get_events("s2").is_ready());

    queue.remove_listener("s2", ADDED);
    // Removing the last listener also removes the event name from events().
    EXPECT_TRUE(queue.events().empty());

    // Had the first handler stayed, the event would now be queued twice.
    queue.add_listener("s3", ADDED);
    added("b");
    const Pending<Value> events = queue.get_events("s3");
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events.value(), Value(List{event(ADDED, {"b", false})}));
}

TEST_F(EventQueueTest, RemovingAListenerThatIsNotThereIsAnError)
{
    queue.add_listener("s1", ADDED);
    // Both an unknown session and an event the session does not listen to throw. Neither failure
    // changes the listener list.
    EXPECT_THROW(queue.remove_listener("s2", ADDED), std::invalid_argument);
    EXPECT_THROW(queue.remove_listener("s1", REMOVED), std::invalid_argument);
    EXPECT_EQ(queue.listeners(ADDED), std::vector<std::string>{"s1"});
}

TEST_F(EventQueueTest, ADroppedListenerLosesItsEventsItsQueueAndItsWaitingPolls)
{
    queue.add_listener("s1", ADDED);
    queue.add_listener("s1", REMOVED);
    queue.add_listener("s2", ADDED);
    const Pending<Value> waiting = queue.get_events("s1");
    added("a");

    // The event has not yet reached s1's waiting poll, so dropping s1 settles that poll with None
    // rather than with the event.
    queue.drop_listener("s1");
    ASSERT_TRUE(waiting.has_value());
    EXPECT_TRUE(waiting.value().is_none());
    // REMOVED had s1 as its only listener, so it leaves events(); ADDED stays because s2 still
    // listens.
    EXPECT_EQ(queue.events(), std::vector<std::string>{ADDED});
    EXPECT_EQ(queue.listeners(ADDED), std::vector<std::string>{"s2"});

    advance(0.01);
    // s1's queue was discarded along with its listeners, while s2 still holds "a".
    EXPECT_FALSE(queue.get_events("s1").is_ready());
    EXPECT_TRUE(queue.get_events("s2").is_ready());
}

TEST_F(EventQueueTest, AFullQueueDropsItsOldestEventsAndSaysSoOnce)
{
    const test::LogCapture log(log::WARNING);
    queue.add_listener("s1", ADDED);
    const std::size_t extra = 5;
    // MAX_QUEUED_EVENTS + 5 events are sent. The five oldest (ids 0 to 4) are dropped, so the list
    // starts at "5".
    for (std::size_t i = 0; i < EventQueue::MAX_QUEUED_EVENTS + extra; ++i) added(std::to_string(i));

    const Pending<Value> events = queue.get_events("s1");
    ASSERT_TRUE(events.has_value());
    const List& list = events.value().as_list();
    ASSERT_EQ(list.size(), EventQueue::MAX_QUEUED_EVENTS);
    EXPECT_EQ(list.front(), event(ADDED, {std::to_string(extra), false}));
    // The queue overflowed five times but logs only one warning.
    EXPECT_EQ(log.count(log::WARNING, "full"), 1u);
}

TEST_F(EventQueueTest, AQueueIsBoundedInBytesAsWellAsInEvents)
{
    // A daemon user may set a large config value again and again; every
    // session that listens holds its own copy of each change.
    const std::string CHANGED = "ConfigValueChangedEvent";
    const std::string big(64 * 1024, 'v');
    const test::LogCapture log(log::WARNING);
    queue.add_listener("s1", CHANGED);
    queue.add_listener("s2", CHANGED);
    const int sent = 100;
    for (int i = 0; i < sent; ++i) daemon.emit(CHANGED, List{"key" + std::to_string(i), big});

    for (const std::string session : {"s1", "s2"}) {
        const Pending<Value> events = queue.get_events(session);
        ASSERT_TRUE(events.has_value());
        const List& list = events.value().as_list();
        std::size_t text_bytes = 0;
        // Only the large string (args[1]) is counted, so this checks the byte bound on payload
        // alone.
        for (const Value& item : list) text_bytes += item.at(1).at(1).as_string().size();
        // Kept: as many of the newest as fit in the bound, oldest dropped.
        EXPECT_LE(text_bytes, EventQueue::MAX_QUEUED_BYTES) << session;
        // The kept payload is within two large values of the limit, so the queue was not trimmed
        // much further than needed.
        EXPECT_GE(text_bytes, EventQueue::MAX_QUEUED_BYTES - 2 * big.size()) << session;
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back(), event(CHANGED, {"key" + std::to_string(sent - 1), big}));
        // The oldest kept key is sent minus the list size, so the kept events are one unbroken run
        // of the newest.
        EXPECT_EQ(list.front().at(1).at(0), Value("key" + std::to_string(sent - static_cast<int>(list.size()))));
    }
    // One warning is logged per session queue, giving two.
    EXPECT_EQ(log.count(log::WARNING, "full"), 2u);

    // One event larger than the bound is still delivered, alone.
    const std::string huge(EventQueue::MAX_QUEUED_BYTES + 1, 'h');
    // s1's queue was emptied by the poll above. "small" is dropped to make room, and "huge" is
    // kept even though it alone exceeds the bound.
    daemon.emit(CHANGED, List{"small", "x"});
    daemon.emit(CHANGED, List{"huge", huge});
    const Pending<Value> events = queue.get_events("s1");
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events.value(), Value(List{event(CHANGED, {"huge", huge})}));
}

}  // namespace
}  // namespace ostrel::web
