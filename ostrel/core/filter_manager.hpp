// FilterManager: chooses the torrents a torrent list asks for, and counts
// torrents per value of a few fields for the sidebars of the interfaces.
//
// A filter map names what to keep: "id" (torrent ids), "state" (state
// names, and "Active" for the torrents moving data), a registered filter
// or any status key, each with one value or a list of them. The answer
// only ever holds torrents the caller may see. Status values are read from
// each torrent's cached engine status, so filtering or counting a large
// list asks the engine nothing.
//
// Filters and tree fields keep their registration order; registering a
// name again replaces its function in place. The built-in filters are
// "keyword", "name" and "tracker_host"; the built-in tree fields "state",
// "tracker_host" and "owner".
//
// A tree of only the built-in fields is kept per kind of caller and asked
// shape, and answered again while no torrent changed what it counts
// (Core::torrent_changes) and every engine status it read is still young
// enough to answer from: a sidebar asks every 2 s, mostly of torrents that
// changed nothing. Other fields (a plugin's) have nothing that tells of
// their changes, so a tree holding one is counted afresh each time.
//
// Loop thread only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/rpc_export.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::core {

class Core;
class Torrent;
class TorrentManager;

// The order the "state" counts of a filter tree are listed in: the
// pseudo-states first, then the torrent states in their own order.
inline constexpr std::array<std::string_view, 2 + TORRENT_STATE.size()> STATE_SORT = [] {
    std::array<std::string_view, 2 + TORRENT_STATE.size()> sort{"All", "Active"};
    std::copy(TORRENT_STATE.begin(), TORRENT_STATE.end(), sort.begin() + 2);
    return sort;
}();

// Answers those of the ids that pass for the values; the order of the
// answer does not matter.
using FilterFunction =
    std::function<std::vector<std::string>(const std::vector<std::string>& torrent_ids, const List& values)>;
// Value -> number of torrents.
using TreeCounts = std::map<Value, std::int64_t>;
// The counts a tree field starts from, given the caller's visible ids.
using TreeInitFunction = std::function<TreeCounts(const std::vector<std::string>& visible_ids)>;

class FilterManager : public Component {
public:
    // The Core's torrent manager must exist and outlive the filter manager.
    explicit FilterManager(Core& core);

    // The ids that pass every filter of the map; all visible ids for an
    // empty map. Without a registered filter in the map, they come in the
    // caller's visible order or the order "id" lists them. A name that is
    // neither "id", "state", a registered filter nor a status key passes
    // no torrent. Throws TypeError for a filter name that is not text, or
    // an "id" or "state" value that is not text.
    std::vector<std::string> filter_torrent_ids(const Map& filter_dict, const CallContext& caller);
    // The ids whose payload is moving either way.
    std::vector<std::string> filter_state_active(const std::vector<std::string>& torrent_ids);

    // Field -> list of [value, count] over the caller's visible torrents,
    // fields in registration order without those in `hide_cat`. Without
    // `show_zero_hits` the values of "state", "owner" and "tracker_host"
    // nobody is in are left out, "All" excepted. Values are sorted; those
    // of "state" in STATE_SORT order, others after them. Throws KeyError
    // for a hidden field that is not a tree field.
    Map get_filter_tree(const CallContext& caller, bool show_zero_hits = true,
                        std::span<const std::string> hide_cat = {});

    void register_filter(const std::string& filter_id, FilterFunction filter);
    // Throws KeyError for a filter that is not registered.
    void deregister_filter(const std::string& filter_id);
    const std::vector<std::pair<std::string, FilterFunction>>& registered_filters() const
    {
        return registered_filters_;
    }

    // Without a function the field starts with no counts. Registering or
    // deregistering a field drops the trees kept.
    void register_tree_field(const std::string& field, TreeInitFunction init = {});
    // Nothing when the field is not registered.
    void deregister_tree_field(const std::string& field);
    const std::vector<std::pair<std::string, TreeInitFunction>>& tree_fields() const { return tree_fields_; }

private:
    // The built-in initial counts of "state", recognised by the tree's pass.
    struct StateCounts;
    // A tree answered, for whom and in what shape.
    struct KeptTree {
        int auth_level;
        // Empty for an administrator, who sees every torrent.
        std::string user;
        bool show_zero_hits;
        std::vector<std::string> hide_cat;
        Map tree;
        // Core::torrent_changes() when it was counted, and the read time
        // of the oldest engine status it counted.
        std::uint64_t changes;
        TimePoint oldest_status;
    };

    // The counting itself; `oldest_status` gets the read time of the oldest
    // engine status it read, none when it read none or one had no time.
    Map count_filter_tree(const std::vector<Torrent*>& visible, bool show_zero_hits,
                          std::span<const std::string> hide_cat, std::optional<TimePoint>& oldest_status);
    // Whether every field the tree would hold is a built-in one, whose
    // changes Core::torrent_changes counts.
    bool tree_can_be_kept(std::span<const std::string> hide_cat) const;

    std::vector<std::string> filter_keywords(const std::vector<std::string>& torrent_ids, const List& values);
    std::vector<std::string> filter_by_name(const std::vector<std::string>& torrent_ids, const List& values);
    std::vector<std::string> filter_tracker_host(const std::vector<std::string>& torrent_ids, const List& values);
    TreeCounts init_state_counts(const std::vector<std::string>& visible_ids);

    TorrentManager& torrents_;
    std::vector<std::pair<std::string, FilterFunction>> registered_filters_;
    std::vector<std::pair<std::string, TreeInitFunction>> tree_fields_;
    Core& core_;
    std::vector<KeptTree> kept_trees_;
};

}  // namespace ostrel::core
