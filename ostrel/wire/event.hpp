// Daemon events. An event is known on the wire by its class name and
// carries an ordered argument list; clients do not rebuild event objects,
// they call the handlers registered under the name with the arguments.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ostrel/wire/value.hpp"

namespace ostrel {

class OstrelEvent {
public:
    OstrelEvent(std::string name, List args) : name_(std::move(name)), args_(std::move(args)) {}
    virtual ~OstrelEvent() = default;

    const std::string& name() const { return name_; }
    const List& args() const { return args_; }
    // The torrent the event is about, for the events that name one; null
    // for the others. The daemon sends such an event only to the sessions
    // that may see that torrent.
    virtual const std::string* torrent_id() const { return nullptr; }

private:
    std::string name_;
    List args_;
};

// An event whose first argument is the id of the torrent it is about.
class TorrentEvent : public OstrelEvent {
public:
    using OstrelEvent::OstrelEvent;
    const std::string* torrent_id() const override { return &args().front().as_string(); }
};

#define OSTREL_EVENT_0(Name)               \
    struct Name : OstrelEvent {            \
        Name() : OstrelEvent(#Name, {}) {} \
    };
#define OSTREL_EVENT_1_OF(Base, Name, T1, a1)                         \
    struct Name : Base {                                              \
        explicit Name(T1 a1) : Base(#Name, {Value(std::move(a1))}) {} \
    };
#define OSTREL_EVENT_2_OF(Base, Name, T1, a1, T2, a2)                                     \
    struct Name : Base {                                                                  \
        Name(T1 a1, T2 a2) : Base(#Name, {Value(std::move(a1)), Value(std::move(a2))}) {} \
    };
#define OSTREL_EVENT_3_OF(Base, Name, T1, a1, T2, a2, T3, a3)                                                          \
    struct Name : Base {                                                                                               \
        Name(T1 a1, T2 a2, T3 a3) : Base(#Name, {Value(std::move(a1)), Value(std::move(a2)), Value(std::move(a3))}) {} \
    };
#define OSTREL_EVENT_1(...) OSTREL_EVENT_1_OF(OstrelEvent, __VA_ARGS__)
#define OSTREL_EVENT_2(...) OSTREL_EVENT_2_OF(OstrelEvent, __VA_ARGS__)
#define OSTREL_EVENT_3(...) OSTREL_EVENT_3_OF(OstrelEvent, __VA_ARGS__)
#define OSTREL_TORRENT_EVENT_1(...) OSTREL_EVENT_1_OF(TorrentEvent, __VA_ARGS__)
#define OSTREL_TORRENT_EVENT_2(...) OSTREL_EVENT_2_OF(TorrentEvent, __VA_ARGS__)
#define OSTREL_TORRENT_EVENT_3(...) OSTREL_EVENT_3_OF(TorrentEvent, __VA_ARGS__)

// from_state: loaded from the saved state (true) or newly added (false).
OSTREL_TORRENT_EVENT_2(TorrentAddedEvent, std::string, torrent_id, bool, from_state)
OSTREL_TORRENT_EVENT_1(TorrentRemovedEvent, std::string, torrent_id)
OSTREL_TORRENT_EVENT_1(PreTorrentRemovedEvent, std::string, torrent_id)
OSTREL_TORRENT_EVENT_2(TorrentStateChangedEvent, std::string, torrent_id, std::string, state)
OSTREL_TORRENT_EVENT_2(TorrentTrackerStatusEvent, std::string, torrent_id, std::string, status)
OSTREL_EVENT_0(TorrentQueueChangedEvent)
OSTREL_TORRENT_EVENT_3(TorrentFolderRenamedEvent, std::string, torrent_id, std::string, old_folder, std::string,
                       new_folder)
OSTREL_TORRENT_EVENT_3(TorrentFileRenamedEvent, std::string, torrent_id, std::int64_t, index, std::string, name)
OSTREL_TORRENT_EVENT_1(TorrentFinishedEvent, std::string, torrent_id)
OSTREL_TORRENT_EVENT_1(TorrentResumedEvent, std::string, torrent_id)
OSTREL_TORRENT_EVENT_2(TorrentFileCompletedEvent, std::string, torrent_id, std::int64_t, index)
// Sent only to the session that asked for the torrent to be created.
OSTREL_EVENT_2(CreateTorrentProgressEvent, std::int64_t, hashed, std::int64_t, total)
OSTREL_EVENT_1(NewVersionAvailableEvent, std::string, new_release)
OSTREL_EVENT_0(SessionStartedEvent)
OSTREL_EVENT_0(SessionPausedEvent)
OSTREL_EVENT_0(SessionResumedEvent)
OSTREL_EVENT_2(ConfigValueChangedEvent, std::string, key, Value, value)
OSTREL_EVENT_1(PluginEnabledEvent, std::string, plugin_name)
OSTREL_EVENT_1(PluginDisabledEvent, std::string, plugin_name)
OSTREL_EVENT_1(ClientDisconnectedEvent, std::int64_t, session_id)
OSTREL_EVENT_1(ExternalIPEvent, std::string, external_ip)

#undef OSTREL_EVENT_0
#undef OSTREL_EVENT_1
#undef OSTREL_EVENT_2
#undef OSTREL_EVENT_3
#undef OSTREL_TORRENT_EVENT_1
#undef OSTREL_TORRENT_EVENT_2
#undef OSTREL_TORRENT_EVENT_3
#undef OSTREL_EVENT_1_OF
#undef OSTREL_EVENT_2_OF
#undef OSTREL_EVENT_3_OF

}  // namespace ostrel
