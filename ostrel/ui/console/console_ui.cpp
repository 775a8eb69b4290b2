// Curses without its function-like macros, which would replace method
// names such as refresh() and erase().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/console_ui.hpp"

#include <curses.h>
#include <fmt/format.h>
#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/event_log.hpp"
#include "ostrel/ui/console/modes/add_torrents.hpp"
#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/ui/console/modes/cmdline.hpp"
#include "ostrel/ui/console/modes/connection_manager.hpp"
#include "ostrel/ui/console/modes/event_view.hpp"
#include "ostrel/ui/console/modes/preferences/preferences.hpp"
#include "ostrel/ui/console/modes/torrent_detail.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/session_proxy.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.console_ui");

// The name under which the command line screen is registered in the mode table.
constexpr std::string_view COMMAND_LINE_MODE = "CmdLine";
// Screens left paused by the first start until they are shown.
const std::vector<std::string> PAUSED_AT_START = {"TorrentList", "EventView", "AddTorrents", "TorrentDetail",
                                                  "Preferences"};

// The arguments of a name lookup: (torrent id, ["name"]).
List name_request(const std::string& id)
{
    // Example: id "abc" gives ("abc", ["name"]).
    List args;
    args.emplace_back(id);
    args.emplace_back(List{Value("name")});
    return args;
}

bool is_quit(std::string_view command)
{
    // Either word stops a one-shot run: the commands after it are not run, but the final quit
    // still is.
    return command == "quit" || command == "exit";
}

std::string terminal_encoding()
{
    // Besides reading the codeset, this switches the process to the environment's locale; a failed
    // switch or an empty codeset name falls back to "utf-8".
    if (!std::setlocale(LC_ALL, "")) return "utf-8";
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset && *codeset ? codeset : "utf-8";
}

// Example matches: "*" and "" match everything; "*iso*" matches names containing "iso"; "*.iso"
// matches names ending so; "ubu*" matches names starting so; anything else must match exactly.
// "**" matches everything, since its middle is empty.
bool pattern_matches(std::string_view pattern, std::string_view text)
{
    if (pattern.empty() || pattern == "*") return true;
    const bool lead = pattern.front() == '*';
    const bool trail = pattern.size() > 1 && pattern.back() == '*';
    if (lead && trail) return text.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
    if (lead) return text.ends_with(pattern.substr(1));
    if (trail) return text.starts_with(pattern.substr(0, pattern.size() - 1));
    return text == pattern;
}

}  // namespace

std::string plain_output(std::string_view markup)
{
    // Markup is removed first; what remains is filtered byte by byte.
    const std::string text = plain_text(markup);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Drops C0 controls other than newline and tab, and DEL. Example: an ESC byte is dropped
        // while the text after it stays.
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) continue;
        // C1 controls (U+0080 to U+009F) are two bytes in UTF-8: C2 80..9F.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // Both bytes of the C1 character are skipped.
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The commander of one-shot mode: output through the console object, and
// every failed command remembered for the exit status.
class OneShotCommander : public Commander {
public:
    OneShotCommander(CommandTable commands, ConsoleUI& ui, bool& failed)
        : Commander(std::move(commands), false), ui_(ui), failed_(failed)
    {
    }
    void write(std::string_view line) override { ui_.write(line); }

protected:
    // Only the fact counts: the name and failure are not kept.
    void command_failed(const std::string&, const Failure&) override { failed_ = true; }

private:
    ConsoleUI& ui_;
    bool& failed_;
};

// Relays terminal size changes to every screen.
class ResizeRelay : public TermResizeHandler {
public:
    explicit ResizeRelay(std::function<void(TermSize)> relay) : relay_(std::move(relay)) {}
    TermSize on_resize() override
    {
        // The base works out the new size; every screen then hears it through the relay.
        const TermSize size = TermResizeHandler::on_resize();
        relay_(size);
        return size;
    }

private:
    std::function<void(TermSize)> relay_;
};

struct ConsoleUI::Impl {
    ConsoleUI& self;
    ParsedArgs options;
    CommandTable commands;
    LogStream& log_stream;
    // The log stream's target while the screens are up.
    MockConsoleLog mock_log;
    // Lines for the event view: everything written while the command line is hidden, and events.
    std::vector<std::string> events;
    // Id and name of each known torrent, filled by start and kept current by the add and remove
    // handlers; the source for matching and names.
    std::vector<std::pair<std::string, std::string>> torrents;
    // Computed when Impl is built, which also sets the process locale.
    std::string encoding = terminal_encoding();
    // Turned off by start_ui when the options hold command lines.
    bool interactive = true;
    // The components are started in full only once; later starts go through a SessionProxy
    // restart.
    bool initialized = false;
    // quit() disconnects on purpose: that loss is no news.
    bool quitting = false;
    bool failed = false;
    // Error lines written so far: a failed command that said nothing of
    // its failure is reported by the one-shot runner.
    std::size_t error_lines = 0;
    std::unique_ptr<ui::SessionProxy> sessionproxy;
    std::unique_ptr<ui::CoreConfig> coreconfig;
    std::unique_ptr<StatusBars> statusbars;
    std::unique_ptr<Config> config;
    std::unique_ptr<ResizeRelay> resize;
    std::unique_ptr<EventLog> eventlog;
    // Owns the screens; modes only points to them.
    std::vector<std::unique_ptr<BaseMode>> owned_modes;
    // std::less<> lets string_view names be looked up without building a string.
    std::map<std::string, BaseMode*, std::less<>> modes;
    BaseMode* active_mode = nullptr;
    CursesScreen* screen = nullptr;
    // Ready at first; start_console replaces it with a pending value for each start.
    Pending<Value> started = Pending<Value>::ready(Value(true));
    ui::EventHandler on_added;
    ui::EventHandler on_removed;
    // Stops the handlers being registered twice when start runs again after a reconnection.
    bool handlers_registered = false;
    // Daemon answers and component steps may arrive after the console
    // object is gone; their callbacks are guarded by it.
    Liveness<Impl> alive{this};

    Impl(ConsoleUI& ui, ParsedArgs opts, CommandTable table, LogStream& stream)
        : self(ui), options(std::move(opts)), commands(std::move(table)), log_stream(stream)
    {
    }

    std::vector<ParsedArgs> parsed_commands() const
    {
        std::vector<ParsedArgs> parsed;
        // An absent or non-list entry gives no commands, which start_ui reads as interactive mode.
        if (options.contains("parsed_cmds") && options.get("parsed_cmds").is_list())
            for (const auto& item : options.get("parsed_cmds").as_list()) parsed.push_back(from_value(item));
        return parsed;
    }

    // Straight to standard output, past the command line and any error counting.
    void print(std::string_view text) { std::cout << plain_output(text) << '\n' << std::flush; }

    Pending<Value> exec_args();
    Pending<ComponentResults> start_components();
    void register_handlers();
    void run(CursesScreen& curses);
    void make_screens(CursesScreen& curses);
    void route(std::string_view text, bool event);
    CmdLine* cmdline() const;
    void leave(BaseMode& mode);
    void connection_lost();

    template <typename Mode, typename... Args>
    Mode& own_mode(Args&&... args)
    {
        // The mode's address stays fixed when the pointer moves into the vector, so the returned
        // reference stays valid while owned_modes holds it.
        auto mode = std::make_unique<Mode>(std::forward<Args>(args)...);
        Mode& made = *mode;
        owned_modes.push_back(std::move(mode));
        return made;
    }
};

// --- one-shot --------------------------------------------------------------

Pending<Value> ConsoleUI::Impl::exec_args()
{
    // Lives in the coroutine frame across every await below; command failures set failed.
    OneShotCommander commander(commands, self, failed);
    auto parsed = parsed_commands();
    const std::string host = options.get_string("daemon_addr").value_or("127.0.0.1");
    const auto port = options.get_int("daemon_port").value_or(ui::DEFAULT_DAEMON_PORT);
    // Only used in the failure message.
    std::string target = host + ":" + std::to_string(port);

    std::optional<Failure> connect_failure;
    // A leading connect command replaces the options' connect: it is taken out of the list, run
    // first, and its host names the target.
    if (!parsed.empty() && parsed.front().get_string("command") == "connect") {
        const ParsedArgs connect = parsed.front();
        parsed.erase(parsed.begin());
        target = connect.get_string("host").value_or("");
        auto result = commander.exec_command(connect);
        // No pending value means the command finished at once.
        if (result) {
            try {
                co_await *result;
            } catch (...) {
                connect_failure = Failure::current();
            }
        }
        // A connect command that returned without a connection counts as failed.
        if (!connect_failure && !ui::client().connected())
            connect_failure = Failure(std::runtime_error("the connect command did not connect"));
    } else {
        const std::string user = options.get_string("daemon_user").value_or("");
        // The password is passed to connect but never logged.
        logger().info("Connect: host={}, port={}, username={}", host, port, user);
        auto connecting =
            ui::client().connect(host, static_cast<int>(port), user, options.get_string("daemon_pass").value_or(""));
        try {
            co_await connecting;
        } catch (...) {
            connect_failure = Failure::current();
        }
    }

    if (connect_failure) {
        print("Could not connect to daemon: " + target + "\n " + connect_failure->message());
        failed = true;
        // The quit disconnects if needed and stops the loop; 1 is returned whatever it answers.
        auto quitting = self.quit();
        co_await quitting;
        co_return Value(1);
    }

    // Waited for before any command runs, so the torrent cache is loaded and ids can be matched.
    auto starting = self.start_console();
    co_await starting;

    for (const auto& command : parsed) {
        const std::string name = command.get_string("command").value_or("");
        if (is_quit(name)) break;
        // Error lines counted before the command, to see whether it reported its own failure.
        const std::size_t errors_before = error_lines;
        auto result = commander.exec_command(command);
        // A command with no pending value counts as done.
        if (!result) continue;
        std::optional<Failure> failure;
        try {
            co_await *result;
        } catch (...) {
            failure = Failure::current();
        }
        if (!failure) continue;
        failed = true;
        logger().debug("Command \"{}\" failed: {}", name, failure->describe());
        // Printed once: unless the command told of its failure itself.
        if (error_lines == errors_before)
            self.write("{!error!}" + escape_markup(fmt::format("Command \"{}\" failed: {}", name, failure->message())));
    }
    auto quitting = self.quit();
    co_await quitting;
    // 1 also when a command only wrote an error line, since write sets failed.
    co_return Value(failed ? 1 : 0);
}

// --- components ------------------------------------------------------------

Pending<ComponentResults> ConsoleUI::Impl::start_components()
{
    // One-shot mode starts just these three components; the screens are never started.
    if (!interactive) return component::start({"SessionProxy", std::string(COMPONENT_NAME), "CoreConfig"});
    // Interactive mode starts every registered component, then pauses each screen in the list that
    // is registered and not active.
    return component::start().then([this, alive = alive.watch()](const ComponentResults& results) {
        // With the console gone, the results are passed on as they are.
        if (!alive) return make_ready(results);
        ComponentRegistry::Names to_pause;
        for (const auto& name : PAUSED_AT_START)
            if (component_registry().contains(name) && !(active_mode && active_mode->mode_name() == name))
                to_pause.push_back(name);
        // When nothing is to be paused, the results are answered at once.
        if (to_pause.empty()) return make_ready(results);
        return component::pause(to_pause).then([results](const ComponentResults&) { return results; });
    });
}

void ConsoleUI::Impl::register_handlers()
{
    // The two handlers are kept so the destructor can deregister exactly these.
    if (handlers_registered) return;
    handlers_registered = true;
    on_added = ui::make_event_handler([this](const List& args) {
        // The first argument is the torrent id; any other event shape is ignored.
        if (args.empty() || !args[0].is_string()) return;
        const std::string id = args[0].as_string();
        ui::client()
            .call("core.get_torrent_status", name_request(id))
            .then(alive.guard([this, id](const Value& status) {
                const Value* name = status.is_map() ? status.as_map().find_string("name") : nullptr;
                // An answer without a string name stores an empty name.
                torrents.emplace_back(id, name && name->is_string() ? name->as_string() : std::string());
            }))
            .on_error([id](const Failure& failure) {
                logger().warning("Unable to get the name of added torrent {}: {}", id, failure.message());
            });
    });
    on_removed = ui::make_event_handler([this](const List& args) {
        if (args.empty() || !args[0].is_string()) return;
        const std::string id = args[0].as_string();
        // Every entry with that id is removed.
        std::erase_if(torrents, [&](const auto& entry) { return entry.first == id; });
    });
    ui::client().register_event_handler("TorrentAddedEvent", on_added);
    ui::client().register_event_handler("TorrentRemovedEvent", on_removed);
}

// --- interactive -----------------------------------------------------------

void ConsoleUI::Impl::make_screens(CursesScreen& curses)
{
    // The order matters: the connection manager is shown first, and the
    // screens made later return to the torrent list.
    self.register_mode(own_mode<ConnectionManager>(curses, *statusbars, self, encoding), true);
    // Passed to the later screens, which work on the torrent list's data.
    TorrentList& torrent_list =
        own_mode<TorrentList>(curses, *statusbars, *coreconfig, *config, encoding, &self, sessionproxy.get());
    self.register_mode(torrent_list);
    self.register_mode(own_mode<CmdLine>(curses, *statusbars, self, *config, encoding));
    self.register_mode(own_mode<EventView>(curses, self, torrent_list, encoding));
    self.register_mode(own_mode<TorrentDetail>(curses, torrent_list, *config, encoding, &self, sessionproxy.get()));
    self.register_mode(own_mode<Preferences>(curses, torrent_list, *coreconfig, *config, encoding));
    self.register_mode(own_mode<AddTorrents>(torrent_list, curses, *coreconfig, *config, encoding));
}

void ConsoleUI::Impl::run(CursesScreen& curses)
{
    init_colors();
    // Must come before make_screens: registering the connection manager as active calls set_mode,
    // which throws while there is no screen.
    self.set_screen(&curses);
    // Opened only here, so one-shot runs never read or convert console.conf; the screens below are
    // built with it.
    config = open_console_conf();
    // Built before the screens, which are handed the status bars.
    statusbars = std::make_unique<StatusBars>(*coreconfig);
    make_screens(curses);
    eventlog = std::make_unique<EventLog>(self, config.get());
    // Resizes reach every registered screen, not only the active one.
    resize = std::make_unique<ResizeRelay>([this](TermSize size) { self.on_resize(size.rows, size.cols); });
    // The connection manager, made active while registering, is drawn before the loop runs; the
    // loop runs until a quit stops it.
    active_mode->refresh();
    Loop::current().run();
    // The screens live on the curses screen, which ends with this call.
    screen->set_reader(nullptr);
    // Torn down in reverse of building, before the screens they refer to.
    resize.reset();
    eventlog.reset();
    active_mode = nullptr;
    modes.clear();
    // Destroys the screens only after the table and active pointer are cleared.
    owned_modes.clear();
    screen = nullptr;
}

CmdLine* ConsoleUI::Impl::cmdline() const
{
    const auto found = modes.find(COMMAND_LINE_MODE);
    // Null when no screen has that name or it is not a CmdLine.
    return found == modes.end() ? nullptr : dynamic_cast<CmdLine*>(found->second);
}

void ConsoleUI::Impl::route(std::string_view text, bool event)
{
    if (!interactive) {
        // One-shot mode goes straight to standard output.
        print(text);
        return;
    }
    CmdLine* const cmd = cmdline();
    try {
        // With the command line shown, text goes to it directly; only events are also listed for
        // the event view.
        if (cmd && active_mode == cmd) {
            if (event) events.emplace_back(text);
            cmd->write(text);
            return;
        }
        // Kept in the command line's buffer for when it is next shown, and
        // listed in the event view meanwhile.
        events.emplace_back(text);
        if (cmd) cmd->add_line(text, false);
    } catch (const std::exception& e) {
        // A failing command line is logged; the writer never sees the exception.
        logger().error("Unable to write to the command line: {}", e.what());
    }
}

void ConsoleUI::Impl::leave(BaseMode& mode)
{
    // Paused directly first; the registry pause follows, and the check for leftover popups runs
    // once it has finished.
    mode.pause();
    const std::string name = mode.mode_name();
    // The registry calls the same pause once more, as the component hook.
    component::pause(ComponentRegistry::Names{name}).then(alive.guard([this, name](const ComponentResults&) {
        const auto* handler = dynamic_cast<const PopupsHandler*>(self.find_mode(name));
        if (const Popup* left = handler ? handler->popup() : nullptr)
            logger().error(
                "Mode \"{}\" still has popups available after being paused. Ensure all popups are removed on "
                "pause! Popup: {}",
                name, left->title());
    }));
    // Keys stop reaching the left screen; set_mode gives the reader to the next one.
    screen->set_reader(nullptr);
}

void ConsoleUI::Impl::connection_lost()
{
    // Started means connected: every component stops, the screens stay
    // with what they showed last.
    component::stop();
    // In one-shot mode, during a quit, or before the screens exist, only the stop happens.
    if (!interactive || quitting || !screen) return;
    // What is on the screens is no longer live: the status bars say so at
    // once on every screen, and the event log names the daemon.
    const std::optional<std::string> where = statusbars ? statusbars->connection_lost() : std::nullopt;
    // The address is escaped so that none of its characters are read as markup.
    self.write("{!error!}Disconnected from the daemon" + (where ? " at " + escape_markup(*where) : std::string()));
    if (active_mode) active_mode->refresh();
}

// --- ConsoleUI -------------------------------------------------------------

ConsoleUI::ConsoleUI(ParsedArgs options, CommandTable commands, LogStream& log_stream)
    : Component(std::string(COMPONENT_NAME)),
      impl_(std::make_unique<Impl>(*this, std::move(options), std::move(commands), log_stream))
{
    logger().debug("Using encoding: {}", impl_->encoding);
    // Each command gets a watch on this object's liveness, to check before using the console.
    for (const auto& [name, command] : impl_->commands) command->bind_console(alive_.watch());
    impl_->sessionproxy = std::make_unique<ui::SessionProxy>();
    impl_->coreconfig = std::make_unique<ui::CoreConfig>();
    // Cleared again in the destructor, so a later disconnect never calls into a destroyed console.
    ui::client().set_disconnect_callback([this] { impl_->connection_lost(); });
}

ConsoleUI::~ConsoleUI()
{
    // Revoked first, so commands' watches see the console gone before anything else is torn down.
    alive_.revoke();
    // Restored only while the target is the mock log, which is destroyed with Impl.
    if (&impl_->log_stream.target() == &impl_->mock_log) impl_->log_stream.set_target(std::cerr);
    ui::client().set_disconnect_callback({});
    if (impl_->on_added) ui::client().deregister_event_handler("TorrentAddedEvent", impl_->on_added);
    if (impl_->on_removed) ui::client().deregister_event_handler("TorrentRemovedEvent", impl_->on_removed);
}

Pending<Value> ConsoleUI::start_ui()
{
    // Command lines in the options mean one-shot mode.
    if (!impl_->parsed_commands().empty()) {
        impl_->interactive = false;
        if (impl_->commands.empty()) {
            // With no commands at all nothing can run; the status is 0.
            impl_->print("No valid console commands found");
            return Pending<Value>::ready(Value(0));
        }
        Pending<Value> result = impl_->exec_args();
        // The loop runs until the quit at the end of exec_args stops it, unless the result is
        // already there.
        if (!result.is_ready()) Loop::current().run();
        return result;
    }

    // Log records are dropped while curses owns the terminal.
    impl_->log_stream.set_target(impl_->mock_log);
    ::setenv("ESCDELAY", "0", 0);
    // The ESCDELAY set just before, unless already set in the environment, makes curses wait no
    // time after an escape key; curses_wrapper returns once run has finished and its loop has
    // stopped.
    curses_wrapper([this](CursesScreen& curses) { impl_->run(curses); });
    return Pending<Value>::ready(Value(0));
}

Pending<Value> ConsoleUI::quit()
{
    // Set before disconnecting, so the coming connection loss reports nothing.
    impl_->quitting = true;
    Pending<Value> disconnected = Pending<Value>::ready(Value());
    // Disconnects only when connected; the loop is then stopped unless it is not running or
    // already stopping.
    if (ui::client().connected()) disconnected = ui::client().disconnect();
    return disconnected.then([](const Value&) {
        Loop& loop = Loop::current();
        if (loop.running() && !loop.stopping()) loop.stop();
        return Value(true);
    });
}

void ConsoleUI::quit_from_key()
{
    // A failed quit is only logged; the result is otherwise dropped.
    quit().add_callbacks([](const Value&) {},
                         [](const Failure& failure) { logger().error("Could not quit: {}", failure.message()); });
}

Pending<Value> ConsoleUI::start_console()
{
    // Each start gets a new pending value, resolved by whichever of the two paths below finishes
    // first.
    impl_->started = Pending<Value>();
    Pending<ComponentResults> starting;
    if (!impl_->initialized) {
        impl_->initialized = true;
        // The first start starts the components; each later start stops SessionProxy and then
        // starts them again.
        starting = impl_->start_components();
    } else {
        // A disconnection stopped every component; a reconnection brings
        // them all back, the session cache first emptied by its restart.
        starting = component::stop({"SessionProxy"})
                       .then([this, alive = impl_->alive.watch()](const ComponentResults& results) {
                           if (!alive) return make_ready(results);
                           return impl_->start_components();
                       });
    }
    Pending<Value> started = impl_->started;
    // When the console object was already running (a connect command starts
    // every component) its start does not run again: the cache is loaded.
    starting.then([started](const ComponentResults&) mutable {
        // Resolved only once: start may already have resolved it after loading the torrents.
        if (!started.is_ready()) started.resolve(Value(true));
    });
    return started;
}

Pending<void> ConsoleUI::start()
{
    ui::Client& client = ui::client();
    // Two daemon calls in turn: the session's torrent ids, then the names of exactly those
    // torrents.
    return client.call("core.get_session_state")
        .then([&client](const Value& ids) {
            Map filter;
            filter.set(Value("id"), ids);
            List args;
            args.emplace_back(std::move(filter));
            args.emplace_back(List{Value("name")});
            return client.call("core.get_torrents_status", std::move(args));
        })
        .then(impl_->alive.guard([this](const Value& status) {
            // The whole cache is replaced, so torrents removed while disconnected disappear.
            impl_->torrents.clear();
            if (status.is_map()) {
                for (const auto& [id, entry] : status.as_map()) {
                    const Value* name = entry.is_map() ? entry.as_map().find_string("name") : nullptr;
                    impl_->torrents.emplace_back(id.as_string(),
                                                 name && name->is_string() ? name->as_string() : std::string());
                }
            }
            // Events are cleared on every start, including each restart after a reconnection.
            impl_->events.clear();
            // Resolved once the cache is loaded, so waiting callers can match ids.
            if (!impl_->started.is_ready()) impl_->started.resolve(Value(true));
            impl_->register_handlers();
        }));
}

bool ConsoleUI::interactive() const
{
    return impl_->interactive;
}

const CommandTable& ConsoleUI::commands() const
{
    return impl_->commands;
}

ui::CoreConfig& ConsoleUI::core_config() const
{
    return *impl_->coreconfig;
}

ui::SessionProxy& ConsoleUI::session_proxy() const
{
    return *impl_->sessionproxy;
}

StatusBars* ConsoleUI::statusbars() const
{
    return impl_->statusbars.get();
}

Config* ConsoleUI::config() const
{
    return impl_->config.get();
}

EventLog* ConsoleUI::eventlog() const
{
    return impl_->eventlog.get();
}

std::vector<std::string> ConsoleUI::match_torrent(std::string_view pattern) const
{
    std::vector<std::string> found;
    for (const auto& [id, name] : impl_->torrents) {
        // Matches by id or by name. Example: pattern "*iso" finds torrents whose id or name ends
        // in "iso", each id listed once, in cache order.
        if (!pattern_matches(pattern, id) && !pattern_matches(pattern, name)) continue;
        if (std::find(found.begin(), found.end(), id) == found.end()) found.push_back(id);
    }
    return found;
}

std::vector<std::string> ConsoleUI::match_torrents(const std::vector<std::string>& patterns) const
{
    std::vector<std::string> found;
    // The union over all patterns, in first-found order, without repeats.
    for (const auto& pattern : patterns)
        for (auto& id : match_torrent(pattern))
            if (std::find(found.begin(), found.end(), id) == found.end()) found.push_back(std::move(id));
    return found;
}

std::optional<std::string> ConsoleUI::get_torrent_name(std::string_view torrent_id) const
{
    // Empty optional when the id is not cached; an empty string when its name is not known.
    for (const auto& [id, name] : impl_->torrents)
        if (id == torrent_id) return name;
    return std::nullopt;
}

const std::vector<std::pair<std::string, std::string>>& ConsoleUI::torrents() const
{
    return impl_->torrents;
}

void ConsoleUI::write(std::string_view text)
{
    // In one-shot mode an error-markup line both marks the run failed and counts toward
    // error_lines.
    if (!impl_->interactive && text.starts_with("{!error!}")) {
        impl_->failed = true;
        ++impl_->error_lines;
    }
    impl_->route(text, false);
}

void ConsoleUI::write_event(std::string_view text)
{
    impl_->route(text, true);
}

void ConsoleUI::set_batch_write(bool batch)
{
    CmdLine* const cmd = impl_->cmdline();
    // Only the active command line batches; otherwise this does nothing.
    if (impl_->interactive && cmd && impl_->active_mode == cmd) cmd->set_batch_write(batch);
}

std::vector<std::string> ConsoleUI::tab_complete_torrent(std::string_view line)
{
    CmdLine* const cmd = impl_->cmdline();
    // Completion needs the command line shown; otherwise there are no candidates.
    if (!impl_->interactive || !cmd || impl_->active_mode != cmd) return {};
    return cmd->tab_complete_torrent(line);
}

std::vector<std::string> ConsoleUI::tab_complete_path(std::string_view line, std::string_view path_type,
                                                      std::string_view ext, std::string_view sort, DirsFirst dirs_first)
{
    CmdLine* const cmd = impl_->cmdline();
    if (!impl_->interactive || !cmd || impl_->active_mode != cmd) return {};
    return cmd->tab_complete_path(line, path_type, ext, sort, dirs_first);
}

BaseMode& ConsoleUI::register_mode(BaseMode& mode, bool set_active)
{
    // A mode registered under an existing name replaces the earlier one in the table.
    impl_->modes[mode.mode_name()] = &mode;
    if (set_active) set_mode(mode.mode_name());
    return mode;
}

BaseMode* ConsoleUI::set_mode(std::string_view name, bool refresh)
{
    // Throws in one-shot mode and before run has set the screen.
    if (!impl_->interactive || !impl_->screen) throw std::runtime_error("There are no screens in one-shot mode");
    logger().debug("Setting console mode: {}", name);
    BaseMode* const next = find_mode(name);
    if (!next) {
        logger().error("Non-existent mode requested: {}", name);
        return nullptr;
    }
    // The screen is erased before the old mode is left and cleared after the switch, so the new
    // mode starts drawing on a blank screen.
    werase(impl_->screen->stdscr());
    if (impl_->active_mode) impl_->leave(*impl_->active_mode);
    impl_->active_mode = next;
    impl_->screen->set_reader(next);
    wclear(impl_->screen->stdscr());
    const ComponentRegistry::Names names{next->mode_name()};
    // A screen that was never shown is started with what it depends on;
    // one shown before was paused when it was left.
    if (next->get_state() == Component::STOPPED)
        component::start(names);
    else
        component::resume(names);
    // Resumed directly as well, just as leave pauses the mode directly.
    next->resume();
    if (refresh) next->refresh();
    return next;
}

BaseMode* ConsoleUI::find_mode(std::string_view name) const
{
    const auto found = impl_->modes.find(name);
    return found == impl_->modes.end() ? nullptr : found->second;
}

void ConsoleUI::set_screen(CursesScreen* screen)
{
    impl_->screen = screen;
}

void ConsoleUI::on_resize(int rows, int cols)
{
    for (const auto& [name, mode] : impl_->modes) mode->on_resize(rows, cols);
}

bool ConsoleUI::is_active_mode(const BaseMode& mode) const
{
    return impl_->active_mode == &mode;
}

BaseMode* ConsoleUI::active_mode() const
{
    return impl_->active_mode;
}

const std::vector<std::string>& ConsoleUI::events() const
{
    return impl_->events;
}

int ConsoleUI::exit_status() const
{
    // Set by failed connects and commands in one-shot mode and by error lines written there.
    return impl_->failed ? 1 : 0;
}

}  // namespace ostrel::console
