/*
 * Keeps each event's handlers in a list behind a shared pointer, found by a linear search over
 * name and list pairs kept in a vector. get_or_create is the only way a name is added, so each
 * name appears once. Handlers are added and removed by pointer identity, not by comparing the
 * functions they wrap.
 */
#include "ostrel/ui/client/daemon_proxy.hpp"

#include <algorithm>

namespace ostrel::ui {

EventHandler make_event_handler(EventHandlerFunction function)
{
    // Each call makes a new pointer, so two handlers wrapping the same function are distinct.
    return std::make_shared<const EventHandlerFunction>(std::move(function));
}

std::shared_ptr<EventHandlerTable::Handlers> EventHandlerTable::find(std::string_view event) const
{
    // Returns the shared list itself, so changes made through it show in every table copy that
    // holds it.
    for (const auto& [name, handlers] : entries_)
        if (name == event) return handlers;
    return nullptr;
}

std::pair<std::shared_ptr<EventHandlerTable::Handlers>, bool> EventHandlerTable::get_or_create(const std::string& event)
{
    if (auto handlers = find(event)) return {handlers, false};
    auto handlers = std::make_shared<Handlers>();
    // A new event's list exists only in this table, not in copies made earlier.
    entries_.emplace_back(event, handlers);
    return {handlers, true};
}

std::vector<std::string> EventHandlerTable::events() const
{
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& entry : entries_) names.push_back(entry.first);
    return names;
}

bool add_handler_once(EventHandlerTable::Handlers& handlers, const EventHandler& handler)
{
    // Compares pointers, so a handler already listed is not added again.
    if (std::find(handlers.begin(), handlers.end(), handler) != handlers.end()) return false;
    handlers.push_back(handler);
    return true;
}

bool remove_handler(EventHandlerTable::Handlers& handlers, const EventHandler& handler)
{
    const auto it = std::find(handlers.begin(), handlers.end(), handler);
    if (it == handlers.end()) return false;
    // Removes the single matching entry; add_handler_once keeps at most one.
    handlers.erase(it);
    return true;
}

}  // namespace ostrel::ui
