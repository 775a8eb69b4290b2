// The event log (component "EventLog"): turns the daemon's events into
// time-stamped markup lines and hands them to the console object's
// write_event, which keeps them for the event view and the command line.
// A day line goes before the first line of a session and before the first
// line of every new day.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::console {

class ConsoleUI;

class EventLog : public Component {
public:
    static constexpr std::string_view COMPONENT_NAME = "EventLog";
    static constexpr std::string_view PREFIX = "{!event!}* [%H:%M:%S] ";
    static constexpr std::string_view DATE_CHANGE_FORMAT = "On {!yellow!}%a, %d %b %Y{!input!} %Z:";

    using Clock = std::function<std::time_t()>;
    using Bell = std::function<void()>;

    // Registers the event handlers with `client`. `config` is console.conf
    // (its ring_bell is read when a torrent finishes); none means no bell.
    // The clock and the bell are the system's unless given.
    EventLog(ConsoleUI& console, const Config* config, ui::Client& client = ui::client(), Clock now = {},
             Bell bell = {});
    ~EventLog() override;

    // One line: the day line first when the local day changed since the
    // last line, then the prefix with the time and the text.
    void write(std::string_view text);

    void on_torrent_added(const std::string& torrent_id, bool from_state);
    void on_torrent_removed(const std::string& torrent_id);
    void on_torrent_state_changed(const std::string& torrent_id, const std::string& state);
    void on_torrent_finished(const std::string& torrent_id);
    void on_new_version_available(const std::string& version);
    void on_session_paused();
    void on_session_resumed();
    void on_config_value_changed(const std::string& key, const Value& value);
    void on_plugin_enabled(const std::string& name);
    void on_plugin_disabled(const std::string& name);

private:
    struct Registration {
        std::string event;
        ui::EventHandler handler;
    };

    void register_handlers();

    ConsoleUI& console_;
    const Config* config_;
    ui::Client& client_;
    Clock now_;
    Bell bell_;
    std::tm previous_time_{};
    std::vector<Registration> handlers_;
    // Lookups still in flight are guarded by it, so a late answer after the
    // log is gone writes nothing.
    Liveness<EventLog> alive_{this};
};

}  // namespace ostrel::console
