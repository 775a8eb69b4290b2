#include "ostrel/core/event_manager.hpp"

#include <algorithm>

#include "ostrel/core/rpc_server.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::core {

namespace {

OSTREL_LOGGER("ostrel.core.event_manager");

}  // namespace

EventManager::EventManager() : Component("EventManager") {}

void EventManager::emit(const OstrelEvent& event, std::optional<TorrentAudience> audience)
{
    // Who may see the torrent is worked out only for an event some session
    // asked for: a start emits events for each of thousands of torrents,
    // most often heard by nobody.
    const std::string* torrent_id = event.torrent_id();
    if (torrent_id && !audience && rpc_server_ && rpc_server_->wants_event(event.name())) {
        if (audience_lookup_) audience = audience_lookup_(*torrent_id);
        if (!audience) audience = TorrentAudience{};
    }
    if (rpc_server_) rpc_server_->emit_event(event, audience ? &*audience : nullptr);

    auto entry =
        std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& e) { return e.first == event.name(); });
    if (entry == handlers_.end()) return;
    // A handler may register or deregister handlers while it runs; this
    // emit calls those that were registered when it began.
    const std::vector<EventHandlerPtr> handlers = entry->second;
    for (const auto& handler : handlers) {
        try {
            handler->call(event.args());
        } catch (...) {
            logger().error("Event handler {} failed in {} with exception {}", event.name(), handler->name,
                           Failure::current().describe());
        }
    }
}

void EventManager::emit_to_session(std::int64_t session_id, const OstrelEvent& event)
{
    if (rpc_server_) rpc_server_->emit_event_for_session_id(session_id, event);
}

void EventManager::register_event_handler(const std::string& event, EventHandlerPtr handler)
{
    auto entry = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& e) { return e.first == event; });
    if (entry == handlers_.end()) entry = handlers_.insert(handlers_.end(), {event, {}});
    auto& list = entry->second;
    if (std::find(list.begin(), list.end(), handler) == list.end()) list.push_back(std::move(handler));
}

void EventManager::deregister_event_handler(const std::string& event, const EventHandlerPtr& handler)
{
    auto entry = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& e) { return e.first == event; });
    if (entry == handlers_.end()) return;
    std::erase(entry->second, handler);
}

}  // namespace ostrel::core
