// The session status cache: status maps of every torrent the session may
// see, so that interfaces can redraw often without asking the daemon each
// time.
//
// A status key is fetched again only once it is older than CACHE_TIME, and
// then with the daemon's difference mode, which answers only what changed
// since this connection's previous answer: every key asked for is fresh
// after an answer, whether or not it came back. Three torrent events keep
// the set of torrents and their state current between fetches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {

class SessionProxy : public Component {
public:
    static constexpr Duration CACHE_TIME{1.5};

    using Keys = std::vector<std::string>;

    // How old a cached value may be to answer get_torrents_status without
    // asking the daemon: no older than CACHE_TIME, or any age as long as
    // the key was fetched once (what orders a long list, where the order
    // matters at once and the values of the rows shown follow).
    enum class Age { fresh, any };

    // `added_keys`: the status keys asked for a torrent announced as added;
    // none asks for every key. A key left out is fetched the first time a
    // caller asks for it, like any key never refreshed.
    explicit SessionProxy(Client& client = ui::client(), Keys added_keys = {});
    ~SessionProxy() override;

    // Registers the event handlers and caches every visible torrent with no
    // keys; fires with the daemon's id list.
    Pending<List> start_session();
    Pending<void> start() override { return start_session().discard_value(); }
    // Deregisters the event handlers and forgets every torrent.
    Pending<void> stop() override;

    // One torrent's status restricted to `keys` (empty: every cached key).
    Pending<Map> get_torrent_status(const std::string& torrent_id, Keys keys);
    // Torrent id -> status map for the torrents the filter selects. An
    // empty filter or one holding only "id" is answered from the cache
    // where it is fresh (with Age::any: where every key was fetched once;
    // empty keys then still ask for what is not fresh); any other filter
    // is always sent to the daemon.
    Pending<Map> get_torrents_status(const Map& filter, Keys keys, Age age = Age::fresh);
    // What get_torrents_status with an empty filter answers when the cache
    // alone answers it (every cached torrent, in the cache's own order), or
    // nothing when it would ask the daemon. The map is the caller's: an
    // answer of thousands of statuses is not copied on its way.
    std::optional<Map> cached_statuses(const Keys& keys, Age age = Age::fresh) const;
    // Calls `visit` with the id and whole cached status of every torrent, in
    // the cache's own order, when cached_statuses would answer; answers
    // whether it did. Nothing is copied, for a caller that takes a few values
    // of each.
    using StatusVisitor = std::function<void(const std::string& torrent_id, const Map& status)>;
    bool visit_cached(const Keys& keys, Age age, const StatusVisitor& visit) const;
    // Torrent id -> status map from the cache alone, for the cached ids in
    // order; with keys, only the requested keys that are cached.
    Map create_status_dict(const std::vector<std::string>& torrent_ids, const Keys& keys) const;
    // create_status_dict of every cached torrent, in the cache's own order.
    Map all_statuses(const Keys& keys) const;

    void on_torrent_state_changed(const std::string& torrent_id, const std::string& state);
    void on_torrent_added(const std::string& torrent_id, bool from_state);
    void on_torrent_removed(const std::string& torrent_id);

    // Cached torrent ids, in no particular order.
    std::vector<std::string> cached_ids() const;

private:
    struct Entry {
        TimePoint fetched;
        Map status;
        // A key missing here has never been refreshed.
        std::unordered_map<std::string, TimePoint> key_times;
        // The queue moves counted when "queue" was last stored.
        std::uint64_t queue_moves_seen = 0;
    };

    Entry* find_entry(const std::string& torrent_id);
    bool is_stale(TimePoint t) const;
    bool key_is_stale(const Entry& entry, const std::string& key) const;
    bool needs_fetch(const Entry& entry, const Keys& keys, Age age) const;
    // Whether every cached torrent has `keys` as `age` allows.
    bool answers_alone(const Keys& keys, Age age) const;
    Keys stale_keys(const Entry& entry, const Keys& keys) const;
    // Stores the answered keys, each stamped now.
    void merge(Entry& entry, const Map& answer);
    // The same, and stamps now every key asked for in `requested_keys`
    // (none: every cached key) whether or not it came back.
    void merge(Entry& entry, const Map& answer, const Keys& requested_keys);
    void merge_answers(const Map& answers, const Keys& keys);
    // Asks for the full status of the torrents announced since the last
    // call, in as few requests as the answer size allows.
    void fetch_added();
    Pending<Map> fetch_uncached(const std::string& torrent_id, const Keys& keys);
    Pending<Value> call_torrents_status(Map filter, const Keys& keys) const;
    void register_handlers();
    void deregister_handlers();

    Client& client_;
    const List added_keys_;
    std::unordered_map<std::string, Entry> torrents_;
    std::vector<std::pair<std::string, EventHandler>> handlers_;
    // Queue moves announced by the daemon. A move shifts the positions of
    // the torrents it passes, which the daemon does not announce one by one,
    // so every cached "queue" is stale after one.
    std::uint64_t queue_moves_ = 0;
    // Torrents announced by add events and not asked for yet: a burst of
    // adds (thousands when a folder is added) is one request on the loop's
    // next turn, not one request per torrent.
    std::vector<std::string> added_;
    bool added_fetch_scheduled_ = false;
    // Between start and stop: answers arriving otherwise start no entry.
    bool active_ = false;
    // Callbacks waiting on the daemon hold it weakly: the cache may be
    // destroyed before an answer arrives.
    Liveness<SessionProxy> alive_;
};

}  // namespace ostrel::ui
