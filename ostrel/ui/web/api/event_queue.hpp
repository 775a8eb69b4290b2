// The daemon events each web session asked for, queued until the browser
// fetches them with a long poll.
//
// One client event handler serves every listener of an event name; it is
// registered with the first listener and removed with the last. A queue is
// kept per listener (a web session id) until it is fetched; it is bounded,
// and it goes with its session, so a browser that stops polling cannot make
// the server grow without end.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::web {

class EventQueue {
public:
    // Events kept per listener, and the memory they may take; beyond
    // either the oldest are dropped first. A single event larger than the
    // byte bound is still kept, alone: the daemon's message limit bounds it.
    static constexpr std::size_t MAX_QUEUED_EVENTS = 1000;
    static constexpr std::size_t MAX_QUEUED_BYTES = 1024 * 1024;
    // A poll that finds nothing waits this long for an event, then answers
    // none: 51 checks 0.1 s apart.
    static constexpr Duration POLL_TIMEOUT{5.1};

    explicit EventQueue(ui::Client& client = ui::client());
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Starts queueing `event` for the listener; a listener already there
    // stays once.
    void add_listener(const std::string& listener_id, const std::string& event);
    // Throws std::invalid_argument when the listener is not registered for
    // the event.
    void remove_listener(const std::string& listener_id, const std::string& event);
    // Forgets the listener altogether (its session ended): every event it
    // listened to, its queue, and any poll of it still waiting (answered
    // none).
    void drop_listener(const std::string& listener_id);

    // The listener's queued events as a list of [event name, arguments],
    // oldest first, taken out of the queue. With nothing queued the answer
    // waits for an event up to POLL_TIMEOUT and is none when none came.
    Pending<Value> get_events(const std::string& listener_id);

    // Event names with at least one listener.
    std::vector<std::string> events() const;
    // Listener ids of an event, in the order they registered.
    std::vector<std::string> listeners(const std::string& event) const;

private:
    struct Queue {
        List events;
        // What each event takes in memory, in the same order, and their sum.
        std::deque<std::size_t> sizes;
        std::size_t bytes = 0;
        // The first overflow since the last fetch is logged, not each one.
        bool overflow_logged = false;
    };
    struct Waiter {
        Pending<Value> answer;
        DelayedCall timeout;
    };

    void on_event(const std::string& event, const List& args);
    void push(const std::string& listener_id, const std::string& event, const List& args);
    void wake(const std::string& listener_id);
    Value take_queue(const std::string& listener_id);
    void forget_event(const std::string& event);
    void expire(const std::string& listener_id, Pending<Value> answer);

    ui::Client& client_;
    std::map<std::string, std::vector<std::string>> listeners_;
    std::map<std::string, ui::EventHandler> handlers_;
    std::unordered_map<std::string, Queue> queues_;
    // Polls still waiting, per listener, oldest first.
    std::unordered_map<std::string, std::deque<Waiter>> waiters_;
    // Timers and handlers may still run after this object has gone.
    Liveness<EventQueue> alive_;
};

}  // namespace ostrel::web
