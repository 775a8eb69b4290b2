#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/command_paths.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"

namespace ostrel::console {

namespace {

namespace fs = std::filesystem;

OSTREL_LOGGER("ostrel.ui.console.cmds.move");

bool is_dir(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The entries of `folder` whose names begin with `prefix`, as full paths;
// folders end with "/" when `mark_folders`.
std::vector<std::string> entries_of(const fs::path& folder, const std::string& prefix, bool skip_hidden,
                                    bool mark_folders)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || (skip_hidden && name.starts_with('.'))) continue;
        std::string entry = it->path().string();
        if (mark_folders && is_dir(it->path())) entry += '/';
        out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// The same folder written two ways ("/a/b/", "/a/./b") is one folder.
std::string folder_key(const std::string& path)
{
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

Value status_entry(const Value& statuses, const std::string& id, std::string_view key)
{
    const Value* status = statuses.is_map() ? statuses.as_map().find_string(id) : nullptr;
    const Value* entry = status && status->is_map() ? status->as_map().find_string(key) : nullptr;
    return entry ? *entry : Value();
}

Pending<Value> move_status(const std::vector<std::string>& ids)
{
    return ui::client().call("core.get_torrents_status", {Map{{"id", List(ids.begin(), ids.end())}},
                                                          List{"state", "download_location", "message"}});
}

// Follows the moves the daemon started: a torrent whose data is on its way
// is "Moving" until the engine has moved it or failed to, and its next state
// tells which. The torrent leaving the session ends the wait too, and so
// does the connection: as a component, the follower is stopped with all
// the others when it is lost. One follower per move command, for as long
// as the command waits.
class MoveFollower : public Component {
public:
    MoveFollower() : Component(fmt::format("ConsoleMoveFollower{}", ++count_))
    {
        changed_ = ui::make_event_handler([this](const List& args) {
            if (args.size() >= 2 && args[0].is_string() && args[1] != Value("Moving")) finish(args[0].as_string());
        });
        removed_ = ui::make_event_handler([this](const List& args) {
            if (!args.empty() && args[0].is_string()) finish(args[0].as_string());
        });
        // Before the move is asked for, so that no event of it is missed.
        ui::client().register_event_handler("TorrentStateChangedEvent", changed_);
        ui::client().register_event_handler("TorrentRemovedEvent", removed_);
        component::start({component_name()});
    }
    ~MoveFollower() override
    {
        ui::client().deregister_event_handler("TorrentStateChangedEvent", changed_);
        ui::client().deregister_event_handler("TorrentRemovedEvent", removed_);
    }

    // The daemon has answered the move: a move ends after that answer, so
    // from now on a torrent leaving "Moving" (or the session) has ended its
    // move, even before the status that shows it "Moving" is answered.
    void move_answered() { recording_ = true; }

    // Fires once the torrent's move has ended: at once when it already has.
    Pending<Value> wait_for(const std::string& id)
    {
        Pending<Value> done;
        if (stopped_)
            done.resolve(Value(false));
        else if (ended_.contains(id))
            done.resolve(Value(true));
        else
            waiting_.emplace(id, done);
        return done;
    }

    Pending<void> stop() override
    {
        stopped_ = true;
        // The waits end on the next turn, not inside the registry's stop.
        Loop::current().call_soon([waiting = std::exchange(waiting_, {})]() mutable {
            for (auto& [id, done] : waiting) done.resolve(Value(false));
        });
        return make_ready();
    }

    // Gone on a later turn: the registry may be busy with it now.
    static void dispose(std::shared_ptr<MoveFollower> follower)
    {
        Loop::current().call_soon([follower = std::move(follower)] {});
    }

private:
    void finish(const std::string& id)
    {
        if (recording_) ended_.insert(id);
        const auto [first, last] = waiting_.equal_range(id);
        std::vector<Pending<Value>> done;
        for (auto it = first; it != last; ++it) done.push_back(it->second);
        waiting_.erase(first, last);
        for (auto& pending : done) pending.resolve(Value(true));
    }

    static inline int count_ = 0;
    ui::EventHandler changed_;
    ui::EventHandler removed_;
    std::multimap<std::string, Pending<Value>> waiting_;
    // Torrents whose move ended after the daemon answered the move.
    std::set<std::string> ended_;
    bool recording_ = false;
    bool stopped_ = false;
};

Pending<Value> report_moves(ConsoleUI& ui, MoveFollower& follower, std::vector<std::string> ids,
                            std::vector<std::string> names, std::string path);

// Moves the torrents and reports, once the daemon has, where each one's
// data ended up: only the torrents that did arrive are reported moved.
Pending<Value> move_torrents(ConsoleUI& ui, std::vector<std::string> ids, std::vector<std::string> names,
                             std::string path)
{
    auto follower = std::make_shared<MoveFollower>();
    auto outcome = report_moves(ui, *follower, std::move(ids), std::move(names), std::move(path));
    std::optional<Failure> failed;
    Value all_moved;
    try {
        all_moved = co_await outcome;
    } catch (...) {
        failed = Failure::current();
    }
    MoveFollower::dispose(std::move(follower));
    if (failed) failed->rethrow();
    co_return all_moved;
}

Pending<Value> report_moves(ConsoleUI& ui, MoveFollower& follower, std::vector<std::string> ids,
                            std::vector<std::string> names, std::string path)
{
    auto asked = ui::client().call("core.move_storage", {List(ids.begin(), ids.end()), path});
    std::optional<Failure> refused;
    try {
        co_await asked;
    } catch (...) {
        refused = Failure::current();
    }
    if (refused) {
        ui.write("{!error!}" + escape_markup(fmt::format("Could not move \"{}\" to {}: {}", join(names, ", "), path,
                                                         failure_reason(*refused))));
        co_return Value(false);
    }
    follower.move_answered();

    auto first_look = move_status(ids);
    Value statuses = co_await first_look;
    std::vector<Pending<Value>> moving;
    for (const auto& id : ids)
        if (status_entry(statuses, id, "state") == Value("Moving")) moving.push_back(follower.wait_for(id));
    if (!moving.empty()) {
        auto ended = all_settled(std::move(moving));
        co_await ended;
        auto last_look = move_status(ids);
        statuses = co_await last_look;
    }

    std::vector<std::string> moved;
    bool all_moved = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Value location = status_entry(statuses, ids[i], "download_location");
        const Value state = status_entry(statuses, ids[i], "state");
        if (location.is_string() && folder_key(location.as_string()) == folder_key(path) && state != Value("Error")) {
            moved.push_back(names[i]);
            continue;
        }
        all_moved = false;
        std::string why;
        if (state == Value("Error"))
            why = status_entry(statuses, ids[i], "message").string_or();
        else if (location.is_string())
            why = "its data is in " + location.as_string();
        else
            why = "it is no longer in the session";
        ui.write("{!error!}" + escape_markup(fmt::format("Could not move \"{}\" to {}: {}", names[i], path, why)));
    }
    if (!moved.empty()) {
        const std::string message = fmt::format("Moved \"{}\" to {}", join(moved, ", "), path);
        ui.write(escape_markup(message));
        logger().info("{}", message);
    }
    co_return Value(all_moved);
}

class MoveCommand : public BaseCommand {
public:
    MoveCommand() : BaseCommand({.name = "move", .description = "Move torrents' storage location"}) {}

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"torrent_ids"},
                            {.nargs = Nargs("+"), .help = "One or more torrent ids", .metavar = "<torrent-id>"});
        parser.add_argument({"path"}, {.help = "The path to move the torrents to", .metavar = "<path>"});
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        // The path goes to the daemon as typed: it names a folder on the
        // daemon's host, which need not be this one.
        const std::string path = options.get_string("path").value_or("");
        std::error_code ec;
        if (fs::exists(path, ec) && !is_dir(path)) {
            console().write(fmt::format("{{!error!}}Cannot Move Download Folder: {} exists and is not a directory",
                                        escape_markup(path)));
            return std::nullopt;
        }
        const auto patterns = options.get_strings("torrent_ids");
        const auto ids = console().match_torrents(patterns);
        if (ids.empty()) {
            console().write("{!error!}" + escape_markup(fmt::format("No torrent matches {}: nothing was moved",
                                                                    join(patterns, " "))));
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const auto& id : ids) names.push_back(console().get_torrent_name(id).value_or(id));
        return move_torrents(console(), ids, std::move(names), path);
    }

    // Simpler than the command line's own path completion: full paths of
    // the local file system, the way the argument is checked above.
    std::vector<std::string> complete(const std::string& text) override
    {
        const fs::path path = expand_path(text);
        std::error_code ec;
        if (is_dir(path)) return entries_of(path, "", true, true);
        if (fs::exists(path, ec)) return entries_of(path.parent_path(), path.filename().string(), false, false);
        if (is_dir(path.parent_path())) return entries_of(path.parent_path(), path.filename().string(), false, true);
        return {};
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_move_command()
{
    return std::make_shared<MoveCommand>();
}

}  // namespace ostrel::console
