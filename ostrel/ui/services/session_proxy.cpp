#include "ostrel/ui/services/session_proxy.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ostrel/log/log.hpp"

namespace ostrel::ui {

namespace {

OSTREL_LOGGER("ostrel.ui.services.session_proxy");

// A torrent added while the cache runs is stale at once, so the first
// caller after the add fetches it with its own keys.
constexpr Duration ADDED_AGE = SessionProxy::CACHE_TIME + Duration(1);

constexpr std::string_view QUEUE_KEY = "queue";

// Full statuses asked for in one request: every key of a torrent is a few
// kilobytes, and the daemon closes a connection whose unread answers pass
// its ceiling.
constexpr std::size_t ADDED_PER_REQUEST = 500;

TimePoint now()
{
    return Loop::current().now();
}

List to_list(const SessionProxy::Keys& keys)
{
    List out;
    out.reserve(keys.size());
    for (const auto& key : keys) out.emplace_back(key);
    return out;
}

// Restriction looks up each requested key rather than copying the whole
// map and dropping the rest: thousands of torrents are restricted to the
// same short key list on every redraw, so the cost follows the key list,
// not the size of the cached maps. `distinct`: the keys hold no repeats,
// so the kept pairs need no check for one.
Map restrict_status(const Map& status, const List& keys, bool distinct = false)
{
    if (keys.empty()) return status;
    std::vector<Map::Entry> kept;
    kept.reserve(keys.size());
    for (const Value& key : keys)
        if (const Value* value = status.find(key)) kept.emplace_back(key, *value);
    return distinct ? Map::from_distinct(std::move(kept)) : Map(std::move(kept));
}

// The keys without repeats, each in the place it first had.
SessionProxy::Keys distinct(const SessionProxy::Keys& keys)
{
    SessionProxy::Keys out;
    out.reserve(keys.size());
    for (const auto& key : keys)
        if (std::ranges::find(out, key) == out.end()) out.push_back(key);
    return out;
}

// The ids of an id filter: one id or a list of them.
std::vector<std::string> filter_ids(const Value& ids)
{
    if (ids.is_string()) return {ids.as_string()};
    std::vector<std::string> out;
    out.reserve(ids.as_list().size());
    for (const Value& id : ids.as_list()) out.push_back(id.as_string());
    return out;
}

}  // namespace

SessionProxy::SessionProxy(Client& client, Keys added_keys)
    : Component("SessionProxy", Duration(5)), client_(client), added_keys_(to_list(added_keys)), alive_(this)
{
}

SessionProxy::~SessionProxy()
{
    alive_.revoke();
    deregister_handlers();
}

Pending<List> SessionProxy::start_session()
{
    register_handlers();
    active_ = true;
    Pending<Value> answer;
    try {
        answer = client_.call("core.get_session_state");
    } catch (...) {
        return make_failed<List>(Failure::current());
    }
    return answer.then([watch = alive_.watch()](const Value& ids) -> List {
        const List& list = ids.as_list();
        SessionProxy* self = watch.get();
        if (!self || !self->active_) return list;
        const TimePoint t = now();
        self->torrents_.reserve(self->torrents_.size() + list.size());
        for (const Value& id : list) self->torrents_.try_emplace(id.as_string(), Entry{t, Map{}, {}});
        return list;
    });
}

Pending<void> SessionProxy::stop()
{
    deregister_handlers();
    active_ = false;
    torrents_.clear();
    added_.clear();
    return make_ready();
}

Map SessionProxy::create_status_dict(const std::vector<std::string>& torrent_ids, const Keys& keys) const
{
    const List key_values = to_list(distinct(keys));
    std::vector<Map::Entry> out;
    out.reserve(torrent_ids.size());
    for (const auto& id : torrent_ids) {
        const auto it = torrents_.find(id);
        if (it != torrents_.end()) out.emplace_back(id, restrict_status(it->second.status, key_values, true));
    }
    return Map(std::move(out));
}

Map SessionProxy::all_statuses(const Keys& keys) const
{
    const List key_values = to_list(distinct(keys));
    std::vector<Map::Entry> out;
    out.reserve(torrents_.size());
    for (const auto& [id, entry] : torrents_) out.emplace_back(id, restrict_status(entry.status, key_values, true));
    return Map::from_distinct(std::move(out));
}

std::optional<Map> SessionProxy::cached_statuses(const Keys& keys, Age age) const
{
    if (!answers_alone(keys, age)) return std::nullopt;
    return all_statuses(keys);
}

bool SessionProxy::visit_cached(const Keys& keys, Age age, const StatusVisitor& visit) const
{
    if (!answers_alone(keys, age)) return false;
    for (const auto& [id, entry] : torrents_) visit(id, entry.status);
    return true;
}

bool SessionProxy::answers_alone(const Keys& keys, Age age) const
{
    // Every cached torrent, walked in place: a list of thousands, often
    // answered from the cache alone, needs no copy of the ids and no second
    // lookup of each.
    return std::ranges::none_of(torrents_, [&](const auto& torrent) { return needs_fetch(torrent.second, keys, age); });
}

std::vector<std::string> SessionProxy::cached_ids() const
{
    std::vector<std::string> ids;
    ids.reserve(torrents_.size());
    for (const auto& [id, entry] : torrents_) ids.push_back(id);
    return ids;
}

SessionProxy::Entry* SessionProxy::find_entry(const std::string& torrent_id)
{
    const auto it = torrents_.find(torrent_id);
    return it == torrents_.end() ? nullptr : &it->second;
}

bool SessionProxy::is_stale(TimePoint t) const
{
    return now() - t > CACHE_TIME;
}

bool SessionProxy::key_is_stale(const Entry& entry, const std::string& key) const
{
    const auto it = entry.key_times.find(key);
    if (it == entry.key_times.end() || is_stale(it->second)) return true;
    return key == QUEUE_KEY && entry.queue_moves_seen != queue_moves_;
}

bool SessionProxy::needs_fetch(const Entry& entry, const Keys& keys, Age age) const
{
    // A key in the status has been fetched. The status, a short array, is
    // searched first: the key times (a hash table per torrent, walked node
    // by node at this size) only for a key the daemon left out, which makes
    // a list of thousands of torrents several times quicker.
    if (age == Age::any && !keys.empty())
        return std::ranges::any_of(keys, [&](const std::string& key) {
            return !entry.status.find_string(key) && !entry.key_times.contains(key);
        });
    if (is_stale(entry.fetched)) return true;
    return std::ranges::any_of(keys, [&](const std::string& key) { return key_is_stale(entry, key); });
}

SessionProxy::Keys SessionProxy::stale_keys(const Entry& entry, const Keys& keys) const
{
    Keys stale;
    for (const auto& key : keys)
        if (key_is_stale(entry, key)) stale.push_back(key);
    return stale;
}

void SessionProxy::merge(Entry& entry, const Map& answer)
{
    const TimePoint t = now();
    // An answer holding every cached key (a first one, or the first after
    // state events) is taken whole: thousands of torrents are filled at a
    // start, and one copy of each map costs far less than its keys set one
    // by one.
    if (std::ranges::all_of(entry.status,
                            [&](const Map::Entry& cached) { return answer.find(cached.first) != nullptr; }))
        entry.status = answer;
    else
        for (const auto& [key, value] : answer) entry.status.set(key, value);
    if (entry.key_times.empty()) entry.key_times.reserve(answer.size());
    for (const auto& [key, value] : answer) entry.key_times[key.as_string()] = t;
    if (answer.find(QUEUE_KEY)) entry.queue_moves_seen = queue_moves_;
}

// A difference answer leaves out what did not change, so every key asked
// for is fresh after an answer, not only the keys that came back; an empty
// key list asked for all of them.
void SessionProxy::merge(Entry& entry, const Map& answer, const Keys& requested_keys)
{
    merge(entry, answer);
    const TimePoint t = now();
    if (requested_keys.empty()) {
        for (const auto& [key, value] : entry.status)
            if (!answer.find(key)) entry.key_times[key.as_string()] = t;
        entry.queue_moves_seen = queue_moves_;
        return;
    }
    for (const auto& key : requested_keys)
        if (!answer.find_string(key)) entry.key_times[key] = t;
    if (std::ranges::find(requested_keys, QUEUE_KEY) != requested_keys.end()) entry.queue_moves_seen = queue_moves_;
}

void SessionProxy::merge_answers(const Map& answers, const Keys& keys)
{
    const TimePoint t = now();
    for (const auto& [id, status] : answers) {
        const auto it = torrents_.find(id.as_string());
        if (it == torrents_.end()) continue;  // removed meanwhile, or never visible to this cache
        it->second.fetched = t;
        merge(it->second, status.as_map(), keys);
    }
}

Pending<Map> SessionProxy::get_torrent_status(const std::string& torrent_id, Keys keys)
{
    const auto it = torrents_.find(torrent_id);
    if (it == torrents_.end()) return fetch_uncached(torrent_id, keys);
    if (keys.empty()) {
        keys.reserve(it->second.status.size());
        for (const auto& [key, value] : it->second.status) keys.push_back(key.as_string());
    }
    Keys to_get = stale_keys(it->second, keys);
    if (to_get.empty()) return make_ready(restrict_status(it->second.status, to_list(keys)));
    Pending<Value> answer;
    try {
        answer = client_.call("core.get_torrent_status", List{torrent_id, to_list(to_get), true});
    } catch (...) {
        return make_failed<Map>(Failure::current());
    }
    return answer.then([watch = alive_.watch(), torrent_id, keys = std::move(keys),
                        to_get = std::move(to_get)](const Value& status) -> Map {
        SessionProxy* self = watch.get();
        Entry* entry = self ? self->find_entry(torrent_id) : nullptr;
        if (!entry) {
            logger().debug("Status missing for torrent (removed?): {}", torrent_id);
            return Map{};
        }
        entry->fetched = now();
        self->merge(*entry, status.as_map(), to_get);
        return restrict_status(entry->status, to_list(keys));
    });
}

// An id the cache does not hold may still be one the daemon knows (a
// caller that is quicker than the add event): its answer starts an entry.
Pending<Map> SessionProxy::fetch_uncached(const std::string& torrent_id, const Keys& keys)
{
    Pending<Value> answer;
    try {
        answer = client_.call("core.get_torrent_status", List{torrent_id, to_list(keys), true});
    } catch (...) {
        return make_failed<Map>(Failure::current());
    }
    return answer.then([watch = alive_.watch(), torrent_id](const Value& status) -> Map {
        const Map& map = status.as_map();
        SessionProxy* self = watch.get();
        if (map.empty() || !self || !self->active_) return map;
        Entry& entry = self->torrents_[torrent_id];
        entry.fetched = now();
        // Only the answered keys are fresh: a key the daemon left out is
        // not in the cache.
        self->merge(entry, map);
        return map;
    });
}

Pending<Value> SessionProxy::call_torrents_status(Map filter, const Keys& keys) const
{
    // Built by moves: a braced list copies its elements, and an id filter
    // can name thousands of torrents.
    List args;
    args.reserve(3);
    args.emplace_back(std::move(filter));
    args.emplace_back(to_list(keys));
    args.emplace_back(true);
    return client_.call("core.get_torrents_status", std::move(args));
}

Pending<Map> SessionProxy::get_torrents_status(const Map& filter, Keys keys, Age age)
{
    try {
        const Value* id_filter = filter.size() == 1 ? filter.find("id") : nullptr;
        if (!filter.empty() && !id_filter) {
            return call_torrents_status(filter, keys).then([watch = alive_.watch(), keys](const Value& answer) -> Map {
                SessionProxy* self = watch.get();
                if (!self) return Map{};
                const Map& answers = answer.as_map();
                self->merge_answers(answers, keys);
                std::vector<std::string> answered;
                answered.reserve(answers.size());
                for (const auto& [id, status] : answers) answered.push_back(id.as_string());
                return self->create_status_dict(answered, keys);
            });
        }
        if (!id_filter)
            if (auto statuses = cached_statuses(keys, age)) return make_ready(std::move(*statuses));
        std::vector<std::string> ids = id_filter ? filter_ids(*id_filter) : cached_ids();
        List to_fetch;
        for (const auto& id : ids) {
            const auto it = torrents_.find(id);
            if (it != torrents_.end() && needs_fetch(it->second, keys, age)) to_fetch.emplace_back(id);
        }
        if (to_fetch.empty()) return make_ready(create_status_dict(ids, keys));
        Map fetch_filter;
        fetch_filter.set("id", std::move(to_fetch));
        return call_torrents_status(std::move(fetch_filter), keys)
            .then([watch = alive_.watch(), ids = std::move(ids), keys](const Value& answer) -> Map {
                SessionProxy* self = watch.get();
                if (!self) return Map{};
                self->merge_answers(answer.as_map(), keys);
                return self->create_status_dict(ids, keys);
            });
    } catch (...) {
        return make_failed<Map>(Failure::current());
    }
}

void SessionProxy::on_torrent_state_changed(const std::string& torrent_id, const std::string& state)
{
    const auto it = torrents_.find(torrent_id);
    if (it == torrents_.end()) return;
    it->second.status.set("state", state);
    it->second.key_times["state"] = now();
}

void SessionProxy::on_torrent_added(const std::string& torrent_id, bool from_state)
{
    torrents_.insert_or_assign(torrent_id,
                               Entry{now() - std::chrono::duration_cast<TimePoint::duration>(ADDED_AGE), Map{}, {}});
    // A torrent of the daemon's start-up load waits, stale, for its first
    // reader: thousands come in bursts while the daemon loads them, and a
    // request per burst had the daemon gather statuses all along its load
    // (in standalone mode on the window's own loop), while the lists ask
    // for all of them once it has loaded.
    if (from_state) return;
    added_.push_back(torrent_id);
    if (added_fetch_scheduled_) return;
    added_fetch_scheduled_ = true;
    // The events read with this one are handled before the next turn, so
    // the whole burst is in by then.
    Loop::current().call_soon(alive_.guard([this] { fetch_added(); }));
}

void SessionProxy::fetch_added()
{
    added_fetch_scheduled_ = false;
    List ids;
    for (auto& id : std::exchange(added_, {}))
        if (torrents_.contains(id)) ids.emplace_back(std::move(id));  // removed meanwhile: nothing to ask
    for (std::size_t first = 0; first < ids.size(); first += ADDED_PER_REQUEST) {
        const auto from = ids.begin() + static_cast<std::ptrdiff_t>(first);
        List batch(from, from + static_cast<std::ptrdiff_t>(std::min(ADDED_PER_REQUEST, ids.size() - first)));
        const std::size_t count = batch.size();
        Pending<Value> answer;
        try {
            answer = client_.call("core.get_torrents_status", List{Map{{"id", std::move(batch)}}, added_keys_, false});
        } catch (...) {
            logger().warning("Unable to get the status of {} added torrents: {}", count, Failure::current().describe());
            return;
        }
        // The fetch times stay stale: these answers were not differences,
        // so the daemon holds no previous status for this connection yet,
        // and the next caller's fetch of the list sets one up.
        answer.add_callbacks(
            [watch = alive_.watch()](const Value& statuses) {
                SessionProxy* self = watch.get();
                if (!self) return;
                for (const auto& [id, status] : statuses.as_map())
                    // Removed before the answer came: nothing to fill.
                    if (Entry* entry = self->find_entry(id.as_string())) self->merge(*entry, status.as_map());
            },
            [count](const Failure& failure) {
                logger().warning("Unable to get the status of {} added torrents: {}", count, failure.describe());
            });
    }
}

void SessionProxy::on_torrent_removed(const std::string& torrent_id)
{
    torrents_.erase(torrent_id);
}

void SessionProxy::register_handlers()
{
    if (!handlers_.empty()) return;
    handlers_ = {
        {"TorrentStateChangedEvent", make_event_handler(alive_.guard([this](const List& args) {
             on_torrent_state_changed(args.at(0).as_string(), args.at(1).as_string());
         }))},
        {"TorrentRemovedEvent",
         make_event_handler(alive_.guard([this](const List& args) { on_torrent_removed(args.at(0).as_string()); }))},
        {"TorrentQueueChangedEvent", make_event_handler(alive_.guard([this](const List&) { ++queue_moves_; }))},
        {"TorrentAddedEvent", make_event_handler(alive_.guard([this](const List& args) {
             on_torrent_added(args.at(0).as_string(), args.size() > 1 && args[1] == Value(true));
         }))},
    };
    for (const auto& [event, handler] : handlers_) client_.register_event_handler(event, handler);
}

void SessionProxy::deregister_handlers()
{
    for (const auto& [event, handler] : handlers_) client_.deregister_event_handler(event, handler);
    handlers_.clear();
}

}  // namespace ostrel::ui
