/*
 * Subscribes to the daemon's torrent, session, config and plugin events through the client and
 * turns each one into a single markup line. Each line goes through write, which stamps it with the
 * local time. When the local date differs from the previous line's, write puts a day line first.
 * The constructor registers every handler and keeps each registration, so the destructor can
 * remove those same handler objects. The added-torrent handler asks the daemon for the name and
 * state before writing, and guards the answer with alive_.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/event_log.hpp"

#include <curses.h>

#include <array>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/cmds/report_output.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.event_log");

// Breaks the time down in the process's time zone; the reentrant call fills the local struct
// rather than a shared static buffer.
std::tm local_time(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    return local;
}

std::string format_time(std::string_view format, const std::tm& when)
{
    std::array<char, 256> buffer{};
    // strftime returns 0 when the result and its terminator do not fit the 256 bytes, so an
    // overlong result becomes an empty string rather than a truncated one.
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), std::string(format).c_str(), &when);
    return std::string(buffer.data(), n);
}

bool same_day(const std::tm& a, const std::tm& b)
{
    // Hours are ignored: 23:59 on the 4th and 00:01 on the 5th differ by day of month, so the
    // second line gets a day line.
    return a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

std::string string_arg(const List& args, std::size_t index)
{
    // A missing or non-string argument becomes empty; on_torrent_state_changed treats an empty
    // state as nothing to log.
    return index < args.size() && args[index].is_string() ? args[index].as_string() : std::string();
}

bool bool_arg(const List& args, std::size_t index)
{
    // Missing or non-boolean means false, so an add event without the flag is logged as a new add.
    return index < args.size() && args[index].is_bool() && args[index].as_bool();
}

// " (<id>)" in the id colour, back to the info colour.
std::string id_suffix(const std::string& torrent_id)
{
    return " ({!cyan!}" + escape_markup(torrent_id) + "{!info!})";
}

}  // namespace

EventLog::EventLog(ConsoleUI& console, const Config* config, ui::Client& client, Clock now, Bell bell)
    : Component(std::string(COMPONENT_NAME)),
      console_(console),
      config_(config),
      client_(client),
      now_(now ? std::move(now) : Clock([] { return std::time(nullptr); })),
      bell_(bell ? std::move(bell) : Bell([] {
          // Beeps only once the curses screen exists; before that the default bell does nothing.
          if (stdscr != nullptr) ::beep();
      })),
      // The start of the epoch: the first line of a session always gets a
      // day line.
      previous_time_(local_time(0))
{
    register_handlers();
}

EventLog::~EventLog()
{
    // Deregisters with the very handler objects that were registered, as kept in handlers_.
    for (const auto& [event, handler] : handlers_) client_.deregister_event_handler(event, handler);
}

void EventLog::register_handlers()
{
    // Each handler is made once and stored, because the destructor needs the same handler value to
    // deregister it.
    const auto add = [this](std::string event, ui::EventHandlerFunction function) {
        ui::EventHandler handler = ui::make_event_handler(std::move(function));
        client_.register_event_handler(event, handler);
        handlers_.push_back({std::move(event), std::move(handler)});
    };
    add("TorrentAddedEvent", [this](const List& a) { on_torrent_added(string_arg(a, 0), bool_arg(a, 1)); });
    add("PreTorrentRemovedEvent", [this](const List& a) { on_torrent_removed(string_arg(a, 0)); });
    add("TorrentStateChangedEvent",
        [this](const List& a) { on_torrent_state_changed(string_arg(a, 0), string_arg(a, 1)); });
    add("TorrentFinishedEvent", [this](const List& a) { on_torrent_finished(string_arg(a, 0)); });
    add("NewVersionAvailableEvent", [this](const List& a) { on_new_version_available(string_arg(a, 0)); });
    add("SessionPausedEvent", [this](const List&) { on_session_paused(); });
    add("SessionResumedEvent", [this](const List&) { on_session_resumed(); });
    add("ConfigValueChangedEvent",
        [this](const List& a) { on_config_value_changed(string_arg(a, 0), a.size() > 1 ? a[1] : Value()); });
    add("PluginEnabledEvent", [this](const List& a) { on_plugin_enabled(string_arg(a, 0)); });
    add("PluginDisabledEvent", [this](const List& a) { on_plugin_disabled(string_arg(a, 0)); });
}

void EventLog::write(std::string_view text)
{
    const std::tm now = local_time(now_());
    // Example: the previous line came on Monday at 23:58 and this one comes on Tuesday at 00:03.
    // The days differ, so a blank line and the Tuesday date line come before the stamped text.
    if (!same_day(now, previous_time_)) {
        console_.write_event(" ");
        console_.write_event(format_time(DATE_CHANGE_FORMAT, now));
    }
    console_.write_event(format_time(PREFIX, now) + std::string(text));
    // Set after writing, so the next call compares against this line's day.
    previous_time_ = now;
}

void EventLog::on_torrent_added(const std::string& torrent_id, bool from_state)
{
    // Torrents loaded from saved state are not logged.
    if (from_state) return;
    List args;
    args.emplace_back(torrent_id);
    args.emplace_back(List{Value("name"), Value("state")});
    client_.call("core.get_torrent_status", std::move(args))
        .then(alive_.guard([this, torrent_id](const Value& status) {
            const Map empty;
            // A non-map answer is read as an empty map, which gives an empty name and no state
            // line.
            const Map& fields = status.is_map() ? status.as_map() : empty;
            const Value* name = fields.find_string("name");
            const Value* state = fields.find_string("state");
            write("{!green!}Torrent Added: {!info!}" +
                  escape_markup(name && name->is_string() ? name->as_string() : std::string()) + id_suffix(torrent_id));
            // Follows the added line with the current state; an empty state writes nothing.
            on_torrent_state_changed(torrent_id, state && state->is_string() ? state->as_string() : std::string());
        }))
        .on_error([torrent_id](const Failure& failure) {
            logger().warning("Unable to get the status of added torrent {}: {}", torrent_id, failure.message());
        });
}

void EventLog::on_torrent_removed(const std::string& torrent_id)
{
    // An id the console cannot name still gets a line, with an empty name.
    write("{!red!}Torrent Removed: {!info!}" + escape_markup(console_.get_torrent_name(torrent_id).value_or("")) +
          id_suffix(torrent_id));
}

void EventLog::on_torrent_state_changed(const std::string& torrent_id, const std::string& state)
{
    if (state.empty()) return;
    const auto name = console_.get_torrent_name(torrent_id);
    // States of torrents the console cannot name are not logged.
    if (!name) return;
    const std::string colored = std::string(state_color(state)) + escape_markup(state);
    write(colored + ": {!info!}" + escape_markup(*name) + id_suffix(torrent_id));
}

void EventLog::on_torrent_finished(const std::string& torrent_id)
{
    // Rings only when ring_bell holds a true boolean; with no config, or with any other value, it
    // stays silent.
    if (config_ && config_->get("ring_bell", false).is_bool() && config_->get("ring_bell", false).as_bool()) bell_();
    write("{!info!}Torrent Finished: " + escape_markup(console_.get_torrent_name(torrent_id).value_or("")) +
          id_suffix(torrent_id));
}

void EventLog::on_new_version_available(const std::string& version)
{
    write("{!input!}New Ostrel version available: {!info!}" + escape_markup(version));
}

void EventLog::on_session_paused()
{
    write("{!input!}Session Paused");
}

void EventLog::on_session_resumed()
{
    write("{!green!}Session Resumed");
}

void EventLog::on_config_value_changed(const std::string& key, const Value& value)
{
    write("ConfigValueChanged: {!input!}" + escape_markup(key) + ": " + std::string(color_of_value(value)) +
          escape_markup(value.str()));
}

void EventLog::on_plugin_enabled(const std::string& name)
{
    write("PluginEnabled: {!info!}" + escape_markup(name));
}

void EventLog::on_plugin_disabled(const std::string& name)
{
    write("PluginDisabled: {!info!}" + escape_markup(name));
}

}  // namespace ostrel::console
