// The methods of "core" that act on torrents already in the session:
// pause and resume, announces, peers, storage moves, rechecks, options,
// trackers, renames and queue moves.
//
// A caller addresses only the torrents it may see; any other id is answered
// exactly as an id that is not in the session, so a caller cannot learn
// which ids other users have. Methods that take several ids handle them in
// the order given and stop at the first that fails: the ones before it stay
// done. Queue moves instead warn of an id outside the caller's queue and go
// on with the others.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/decorators.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace ostrel::core {

namespace {

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.core.core");
    return l;
}

Pending<Value> done()
{
    return make_ready(Value());
}

// Answers nothing once the work is done, or fails with it.
Pending<Value> done_after(const Pending<void>& work)
{
    return work.then([] { return done(); });
}

// Older clients set one option at a time through these.
struct DeprecatedSetter {
    std::string_view method;
    std::string_view option;
};

inline constexpr std::array<DeprecatedSetter, 12> DEPRECATED_SETTERS{{
    {"set_torrent_max_connections", "max_connections"},
    {"set_torrent_max_upload_slots", "max_upload_slots"},
    {"set_torrent_max_upload_speed", "max_upload_speed"},
    {"set_torrent_max_download_speed", "max_download_speed"},
    {"set_torrent_file_priorities", "file_priorities"},
    {"set_torrent_prioritize_first_last", "prioritize_first_last_pieces"},
    {"set_torrent_auto_managed", "auto_managed"},
    {"set_torrent_stop_at_ratio", "stop_at_ratio"},
    {"set_torrent_stop_ratio", "stop_ratio"},
    {"set_torrent_remove_at_ratio", "remove_at_ratio"},
    {"set_torrent_move_completed", "move_completed"},
    {"set_torrent_move_completed_path", "move_completed_path"},
}};

// How a queue move treats a group of torrents. Moving them one at a time in
// `ascending` order of position (or the reverse) keeps the group's own order.
// A one-step move (`blocker` non-zero) leaves a torrent in place when the
// torrent `blocker` positions from it is one of the group that could not
// move, so a block already at the end of the queue stays as it is instead of
// being shuffled.
struct QueueMove {
    std::string_view name;
    bool (TorrentManager::*move)(const std::string&);
    bool ascending;
    int blocker;
};

inline constexpr QueueMove QUEUE_TOP{"top", &TorrentManager::queue_top, false, 0};
inline constexpr QueueMove QUEUE_UP{"up", &TorrentManager::queue_up, true, -1};
inline constexpr QueueMove QUEUE_DOWN{"down", &TorrentManager::queue_down, false, 1};
inline constexpr QueueMove QUEUE_BOTTOM{"bottom", &TorrentManager::queue_bottom, true, 0};

void move_in_queue(TorrentManager& torrents, EventManager& events, const std::vector<std::string>& ids,
                   const CallContext& caller, const QueueMove& how)
{
    logger().debug("Attempting to queue {} to {}", fmt::join(ids, ", "), how.name);
    std::vector<std::pair<int, std::string>> group;
    for (const std::string& id : ids) {
        const int position = torrents.is_visible(id, caller) ? torrents.get_queue_position(id) : -1;
        if (position < 0) {
            logger().warning("torrent_id: {} does not exist in the queue", id);
            continue;
        }
        group.emplace_back(position, id);
    }
    std::ranges::sort(group);
    // Twice the same id would move it twice.
    group.erase(std::unique(group.begin(), group.end()), group.end());
    if (!how.ascending) std::ranges::reverse(group);

    std::optional<int> stuck;
    for (const auto& [position, id] : group) {
        const bool held = how.blocker != 0 && stuck == position + how.blocker;
        // A handler of an earlier move's event may have removed it.
        if (!held && torrents.contains(id) && (torrents.*how.move)(id))
            events.emit(TorrentQueueChangedEvent());
        else
            stuck = position;
    }
}

// One id as text, or a list of ids where none or an empty list means every
// torrent the caller sees.
std::vector<std::string> ids_or_all_visible(const Value& value, const CallContext& caller, TorrentManager& torrents)
{
    if (value.is_string()) return {value.as_string()};
    std::vector<std::string> ids = text_list_argument(value, "torrent_ids");
    return ids.empty() ? torrents.get_torrent_list(caller) : ids;
}

// Refuses an owner that is no account before any torrent is changed.
void set_torrent_options(Core& core, const std::vector<std::string>& ids, const Map& options, const CallContext& caller)
{
    if (const Value* owner = options.find("owner");
        owner && !(owner->is_string() && core.authmanager().has_account(owner->as_string())))
        throw OstrelError(fmt::format("Username \"{}\" is not known.", owner->str()));
    for (const std::string& id : ids) core.torrentmanager().visible_torrent(id, caller).set_options(options, caller);
}

// The renames answer in the words older clients know for an unknown id.
Torrent& torrent_to_rename(TorrentManager& torrents, const std::string& id, const CallContext& caller)
{
    Torrent* torrent = torrents.find(id);
    if (!torrent || !torrents.is_visible(*torrent, caller)) throw InvalidTorrentError("torrent_id is not in session");
    return *torrent;
}

std::vector<std::pair<std::int64_t, std::string>> file_renames_argument(const Value& value)
{
    const auto refuse = [&] {
        return TypeError(fmt::format("filenames must be a list of (file index, new path), not {}", value.repr()));
    };
    if (!value.is_list()) throw refuse();
    std::vector<std::pair<std::int64_t, std::string>> renames;
    renames.reserve(value.as_list().size());
    for (const Value& rename : value.as_list()) {
        if (!rename.is_list() || rename.as_list().size() != 2) throw refuse();
        const Value& index = rename.as_list()[0];
        const Value& path = rename.as_list()[1];
        if (!index.is_int() || !path.is_string()) throw refuse();
        renames.emplace_back(index.as_int(), path.as_string());
    }
    return renames;
}

}  // namespace

MethodTable Core::torrent_control_methods()
{
    MethodTable methods{
        {"force_reannounce",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_ids"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             logger().debug("Forcing reannouncement to: {}", args[0].repr());
             for (const std::string& id : text_list_argument(args[0], "torrent_ids"))
                 torrentmanager().visible_torrent(id, caller).force_reannounce();
             return done();
         }},
        {"connect_peer",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_id"}, {"ip"}, {"port"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             const std::string& id = text_argument(args[0], "torrent_id");
             const std::string& ip = text_argument(args[1], "ip");
             if (!torrentmanager().visible_torrent(id, caller).connect_peer(ip, args[2]))
                 logger().warning("Error adding peer {}:{} to {}", ip, args[2].str(), id);
             return done();
         }},
        {"move_storage",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_ids"}, {"dest"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             const std::vector<std::string> ids = text_list_argument(args[0], "torrent_ids");
             const std::string& dest = text_argument(args[1], "dest");
             for (const std::string& id : ids) {
                 Torrent& torrent = torrentmanager().visible_torrent(id, caller);
                 torrent.check_data_folder(dest, "dest", caller);
                 if (!torrent.move_storage(dest)) logger().warning("Error moving torrent {} to {}", id, dest);
             }
             return done();
         }},
        {"force_recheck",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_ids"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             for (const std::string& id : text_list_argument(args[0], "torrent_ids"))
                 torrentmanager().visible_torrent(id, caller).force_recheck();
             return done();
         }},
        {"set_torrent_options",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_ids"}, {"options"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             set_torrent_options(*this, text_or_list_argument(args[0], "torrent_ids"), map_argument(args[1], "options"),
                                 caller);
             return done();
         }},
        {"set_torrent_trackers",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_id"}, {"trackers"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             const std::string& id = text_argument(args[0], "torrent_id");
             if (!args[1].is_list())
                 throw TypeError(fmt::format("trackers must be a list of maps, not {}", args[1].repr()));
             torrentmanager().visible_torrent(id, caller).set_trackers(args[1].as_list());
             return done();
         }},
        {"rename_files",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_id"}, {"filenames"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             const std::string& id = text_argument(args[0], "torrent_id");
             torrent_to_rename(torrentmanager(), id, caller);
             // The engine's renames complete through alerts, each told as
             // TorrentFileRenamedEvent; the call answers once they are asked for.
             Pending<void> asked;
             Loop::current().call_soon(
                 [alive = alive_.watch(), id, caller, asked, renames = file_renames_argument(args[1])]() mutable {
                     Core* const core = alive.get();
                     if (!core) {
                         asked.reject(Failure(InvalidTorrentError("torrent_id is not in session")));
                         return;
                     }
                     try {
                         torrent_to_rename(core->torrentmanager(), id, caller).rename_files(renames);
                         asked.resolve();
                     } catch (...) {
                         asked.reject(Failure::current());
                     }
                 });
             return done_after(asked);
         }},
        {"rename_folder",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_id"}, {"folder"}, {"new_folder"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             Torrent& torrent = torrent_to_rename(torrentmanager(), text_argument(args[0], "torrent_id"), caller);
             return done_after(
                 torrent.rename_folder(text_argument(args[1], "folder"), text_argument(args[2], "new_folder")));
         }},
    };

    using Action = void (Torrent::*)();
    for (const auto& [verb, act] : {std::pair<std::string, Action>{"pause", &Torrent::pause},
                                    std::pair<std::string, Action>{"resume", &Torrent::resume}}) {
        const MethodFunction apply = [this, act](const CallContext& caller, const BoundArgs& args) {
            for (const std::string& id : ids_or_all_visible(args[0], caller, torrentmanager()))
                (torrentmanager().visible_torrent(id, caller).*act)();
            return done();
        };
        methods.push_back({verb + "_torrent", AUTH_LEVEL_DEFAULT, {{"torrent_id"}}, apply});
        methods.push_back({verb + "_torrents", AUTH_LEVEL_DEFAULT, {{"torrent_ids", Value()}}, apply});
    }

    for (const QueueMove* how : {&QUEUE_TOP, &QUEUE_UP, &QUEUE_DOWN, &QUEUE_BOTTOM})
        methods.push_back({fmt::format("queue_{}", how->name),
                           AUTH_LEVEL_DEFAULT,
                           {{"torrent_ids"}},
                           [this, how](const CallContext& caller, const BoundArgs& args) {
                               move_in_queue(torrentmanager(), eventmanager(),
                                             text_list_argument(args[0], "torrent_ids"), caller, *how);
                               return done();
                           }});

    for (const DeprecatedSetter& setter : DEPRECATED_SETTERS)
        methods.push_back({std::string(setter.method),
                           AUTH_LEVEL_DEFAULT,
                           {{"torrent_id"}, {"value"}},
                           [this, setter](const CallContext& caller, const BoundArgs& args) {
                               warn_deprecated(setter.method, std::source_location::current());
                               set_torrent_options(*this, {text_argument(args[0], "torrent_id")},
                                                   Map{{std::string(setter.option), args[1]}}, caller);
                               return done();
                           }});
    return methods;
}

}  // namespace ostrel::core
