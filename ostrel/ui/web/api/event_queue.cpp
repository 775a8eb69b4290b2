/*
 * Buffers events from the client for web listeners that long-poll. add_listener registers one
 * client handler per event name; on_event copies each event into the queue of every listener of
 * that name. get_events answers at once when a queue holds events, or parks the poll until a push
 * wakes it on the next loop turn or POLL_TIMEOUT answers it with an empty Value. Each queue is
 * capped by count and by bytes, oldest events dropped first, and every callback is wrapped by
 * alive_, which the destructor revokes first.
 */
#include "ostrel/ui/web/api/event_queue.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "ostrel/log/log.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.api.event_queue");

// Roughly the memory a value holds: its own slot and the text and
// elements it owns. Values are copied into every listener's queue, so each
// queue holds its own.
std::size_t held_bytes(const Value& value)
{
    // The value's own slot plus its string bytes, recursing into list items and into map keys and
    // values; a list holding one 5-character string counts 2 * sizeof(Value) + 5.
    std::size_t bytes = sizeof(Value);
    switch (value.kind()) {
        case Value::Kind::string:
            bytes += value.as_string().size();
            break;
        case Value::Kind::list:
            for (const auto& item : value.as_list()) bytes += held_bytes(item);
            break;
        case Value::Kind::map:
            for (const auto& [key, item] : value.as_map()) bytes += held_bytes(key) + held_bytes(item);
            break;
        default:
            break;
    }
    return bytes;
}

}  // namespace

EventQueue::EventQueue(ui::Client& client) : client_(client), alive_(this) {}

EventQueue::~EventQueue()
{
    // Revoked before anything else, so guarded wakes, timeouts and event handlers do nothing once
    // the queue is gone.
    alive_.revoke();
    for (const auto& [event, handler] : handlers_) client_.deregister_event_handler(event, handler);
    for (auto& [listener, waiting] : waiters_)
        for (auto& waiter : waiting) waiter.timeout.cancel();
}

void EventQueue::add_listener(const std::string& listener_id, const std::string& event)
{
    auto& listeners = listeners_[event];
    // One client handler per event name, however many listeners it has: registered with the first
    // listener, removed by forget_event with the last.
    if (!handlers_.contains(event)) {
        auto handler = ui::make_event_handler(alive_.guard([this, event](const List& args) { on_event(event, args); }));
        handlers_.emplace(event, handler);
        client_.register_event_handler(event, handler);
    }
    // A listener added twice is listed once, so it gets each event once.
    if (std::ranges::find(listeners, listener_id) == listeners.end()) listeners.push_back(listener_id);
}

void EventQueue::remove_listener(const std::string& listener_id, const std::string& event)
{
    const auto found = listeners_.find(event);
    // Throws both when the event has no listeners and when this listener is not among them.
    if (found == listeners_.end() || std::erase(found->second, listener_id) == 0)
        throw std::invalid_argument("Not listening for event " + event);
    if (found->second.empty()) forget_event(event);
}

void EventQueue::drop_listener(const std::string& listener_id)
{
    std::vector<std::string> emptied;
    // Emptied events are collected first because forget_event erases from listeners_, which this
    // loop walks.
    for (auto& [event, listeners] : listeners_)
        if (std::erase(listeners, listener_id) > 0 && listeners.empty()) emptied.push_back(event);
    for (const auto& event : emptied) forget_event(event);
    queues_.erase(listener_id);
    const auto waiting = waiters_.find(listener_id);
    if (waiting == waiters_.end()) return;
    // Moved out and erased before any answer resolves, so nothing touches the map entry while
    // answers run.
    auto polls = std::move(waiting->second);
    waiters_.erase(waiting);
    for (auto& waiter : polls) {
        waiter.timeout.cancel();
        waiter.answer.resolve(Value());
    }
}

Pending<Value> EventQueue::get_events(const std::string& listener_id)
{
    // A queue entry exists only while it holds events, since take_queue erases it, so its presence
    // means an immediate answer.
    if (queues_.contains(listener_id)) return make_ready(take_queue(listener_id));
    Pending<Value> answer;
    auto timeout = Loop::current().call_later(
        POLL_TIMEOUT, alive_.guard([this, listener_id, answer] { expire(listener_id, answer); }));
    waiters_[listener_id].push_back(Waiter{answer, std::move(timeout)});
    return answer;
}

std::vector<std::string> EventQueue::events() const
{
    std::vector<std::string> names;
    for (const auto& [event, listeners] : listeners_) names.push_back(event);
    return names;
}

std::vector<std::string> EventQueue::listeners(const std::string& event) const
{
    const auto found = listeners_.find(event);
    return found == listeners_.end() ? std::vector<std::string>{} : found->second;
}

void EventQueue::on_event(const std::string& event, const List& args)
{
    const auto found = listeners_.find(event);
    if (found == listeners_.end()) return;
    for (const auto& listener_id : found->second) push(listener_id, event, args);
}

void EventQueue::push(const std::string& listener_id, const std::string& event, const List& args)
{
    Queue& queue = queues_[listener_id];
    Value queued(List{event, args});
    const std::size_t size = held_bytes(queued);
    std::size_t dropped = 0;
    // Drops the oldest events until fewer than MAX_QUEUED_EVENTS remain and the new event fits in
    // MAX_QUEUED_BYTES, but never the new one: an event larger than the byte limit empties the
    // queue and is kept alone. A queue at MAX_QUEUED_EVENTS loses exactly one.
    while (dropped < queue.events.size() &&
           (queue.events.size() - dropped >= MAX_QUEUED_EVENTS || queue.bytes + size > MAX_QUEUED_BYTES)) {
        // sizes runs parallel to events, keeping bytes their sum; the events themselves are erased
        // in one step afterwards.
        queue.bytes -= queue.sizes.front();
        queue.sizes.pop_front();
        ++dropped;
    }
    if (dropped > 0) {
        queue.events.erase(queue.events.begin(), queue.events.begin() + static_cast<std::ptrdiff_t>(dropped));
        // Warned once per queue; a queue taken by a poll starts again unlogged.
        if (!queue.overflow_logged)
            logger().warning("Event queue of a web session is full, dropping its oldest events");
        queue.overflow_logged = true;
    }
    queue.events.push_back(std::move(queued));
    queue.sizes.push_back(size);
    queue.bytes += size;
    // A waiting poll is answered on the next turn rather than at once, so
    // the events one daemon message brings arrive in one answer.
    if (waiters_.contains(listener_id))
        Loop::current().call_soon(alive_.guard([this, listener_id] { wake(listener_id); }));
}

void EventQueue::wake(const std::string& listener_id)
{
    const auto waiting = waiters_.find(listener_id);
    // Several pushes in one turn schedule several wakes; the first takes the whole queue and the
    // rest find none and return.
    if (waiting == waiters_.end() || !queues_.contains(listener_id)) return;
    // The oldest parked poll gets the events; later polls of the same listener keep waiting.
    Waiter waiter = std::move(waiting->second.front());
    waiting->second.pop_front();
    if (waiting->second.empty()) waiters_.erase(waiting);
    waiter.timeout.cancel();
    waiter.answer.resolve(take_queue(listener_id));
}

Value EventQueue::take_queue(const std::string& listener_id)
{
    const auto found = queues_.find(listener_id);
    // The caller must have checked that the queue exists; found is not tested here.
    Value events(std::move(found->second.events));
    queues_.erase(found);
    return events;
}

void EventQueue::forget_event(const std::string& event)
{
    listeners_.erase(event);
    const auto handler = handlers_.find(event);
    if (handler == handlers_.end()) return;
    client_.deregister_event_handler(event, handler->second);
    handlers_.erase(handler);
}

void EventQueue::expire(const std::string& listener_id, Pending<Value> answer)
{
    const auto waiting = waiters_.find(listener_id);
    if (waiting == waiters_.end()) return;
    auto& polls = waiting->second;
    // Only this poll is removed, matched by identity, so other polls of the same listener keep
    // waiting.
    std::erase_if(polls, [&](const Waiter& w) { return w.answer.same_as(answer); });
    if (polls.empty()) waiters_.erase(waiting);
    answer.resolve(Value());
}

}  // namespace ostrel::web
