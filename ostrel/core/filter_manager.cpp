/*
 * FilterManager narrows a caller's visible torrent ids by a filter dict and counts the filter
 * tree, the values of each tree field with how many visible torrents hold each. filter_torrent_ids
 * applies an "id" filter first, then the "Active" state, then each registered filter function, and
 * compares whatever filters remain with the torrents' status values. get_filter_tree counts all
 * fields in one pass over the torrents through count_filter_tree. It keeps trees per auth level,
 * user and arguments until Core::torrent_changes moves or their oldest status grows too old.
 * Registering or deregistering a tree field drops every kept tree.
 */
#include "ostrel/core/filter_manager.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_status_keys.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::core {

namespace {

// The pseudo-state of the torrents moving data; no torrent is ever in it.
constexpr std::string_view ACTIVE_STATE = "Active";
// Always counts every visible torrent, and is never pruned with the zero-hit values.
constexpr std::string_view ALL_VALUE = "All";
// The tracker filter's value for the torrents whose tracker failed them.
constexpr std::string_view TRACKER_ERROR_VALUE = "Error";
// A torrent counts as a tracker "Error" when this text appears anywhere in its tracker status.
constexpr std::string_view TRACKER_ERROR_MARK = "Error:";
// Ends the case-sensitive part of a name filter value.
constexpr std::string_view NAME_MATCH_MARKER = "::match";
// The fields whose values nobody is in are left out when zero hits are
// not shown; plugin fields keep theirs.
constexpr std::array<std::string_view, 3> ZERO_HIT_FIELDS = {"state", "owner", "tracker_host"};

struct Filter {
    std::string name;
    // A single value stands for the list of it.
    List values;
};
using Filters = std::vector<Filter>;

// A non-list value becomes a one-element list, so {"state": "Seeding"} and {"state": ["Seeding"]}
// filter alike; a name that is not text throws.
Filters filters_of(const Map& filter_dict)
{
    Filters filters;
    filters.reserve(filter_dict.size());
    for (const auto& [name, value] : filter_dict)
        filters.push_back({text_argument(name, "a filter name"), value.is_list() ? value.as_list() : List{value}});
    return filters;
}

Filters::iterator find_filter(Filters& filters, std::string_view name)
{
    return std::ranges::find(filters, name, &Filter::name);
}

template <typename Entries>
auto find_entry(Entries& entries, std::string_view name)
{
    return std::ranges::find(entries, name, &Entries::value_type::first);
}

// A second registration under the same name replaces the function in place, keeping the entry's
// position.
template <typename Entries, typename Function>
void add_or_replace(Entries& entries, const std::string& name, Function function)
{
    if (const auto it = find_entry(entries, name); it != entries.end())
        it->second = std::move(function);
    else
        entries.emplace_back(name, std::move(function));
}

// An empty part is found in any text, so an empty keyword or name matches every torrent.
bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Each value may hold several keywords separated by ",".
std::vector<std::string> keywords_of(const List& values)
{
    // Keywords are lowercased and split on every comma: "Ubuntu,,ISO" gives "ubuntu", "" and
    // "iso".
    std::vector<std::string> keywords;
    for (const Value& value : values) {
        const std::string text = ascii_lower(text_argument(value, "a keyword"));
        for (std::size_t start = 0;;) {
            const std::size_t comma = text.find(',', start);
            keywords.push_back(text.substr(start, comma - start));
            // When no comma is left, the substr above took the rest of the text.
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return keywords;
}

// Only the first value counts; further values are ignored, and an empty list throws TypeError.
const std::string& first_text(const List& values, std::string_view name)
{
    if (values.empty()) throw TypeError(std::string(name) + " needs a value");
    return text_argument(values.front(), name);
}

// The keyword is already lowercase; every field but the torrent id is lowercased before the
// search.
bool matches_keyword(Torrent& torrent, const std::string& keyword)
{
    const List& trackers = torrent.trackers();
    // The first tracker's URL, or empty when there is no tracker, the first is not a map, or it
    // has no "url".
    const auto first_url = [&] {
        const Value* url =
            trackers.empty() || !trackers.front().is_map() ? nullptr : trackers.front().as_map().find("url");
        return url ? url->string_or() : std::string();
    };
    if (contains(ascii_lower(torrent.filename()), keyword) || contains(ascii_lower(torrent.state()), keyword) ||
        contains(ascii_lower(first_url()), keyword) || contains(torrent.torrent_id(), keyword) ||
        contains(ascii_lower(torrent.tracker_status()), keyword))
        return true;
    // The file paths are searched only when none of the fields above matched.
    return std::ranges::any_of(torrent.file_paths(false),
                               [&](const std::string& path) { return contains(ascii_lower(path), keyword); });
}

// The built-in initial counts that do not depend on the torrents, as a
// type of its own so that the tree's pass can take them without a list of
// ids.
struct FixedCounts {
    // count_filter_tree and tree_can_be_kept recognise this type through std::function::target, so
    // its counts are copied rather than called.
    TreeCounts counts;
    TreeCounts operator()(const std::vector<std::string>&) const { return counts; }
};

// The tree fields of the filter manager's own, whose changes
// Core::torrent_changes counts.
constexpr std::array<std::string_view, 3> BUILT_IN_TREE_FIELDS = {"state", "tracker_host", "owner"};

// The tree fields whose values never read the engine status: for others
// the pass refreshes stale statuses in one call first.
constexpr std::array<std::string_view, 2> ENGINE_FREE_FIELDS = {"state", "owner"};

// A field of a filter tree being counted.
struct TreeField {
    // Points into the tree_fields_ entry, so tree_fields_ must not change during a pass.
    const std::string* name;
    // Null for a field that is not a status key: a plugin's, or nobody's.
    const TorrentStatusKey* key;
    // Starts from the field's initial counts, then grows by one per torrent holding each value.
    TreeCounts counts;
    // Whether "Active" is set to the number of active torrents.
    bool counts_active = false;
};

}  // namespace

// count_filter_tree and tree_can_be_kept recognise this init through target and build the state
// counts within the pass rather than calling it.
struct FilterManager::StateCounts {
    FilterManager* manager;
    TreeCounts operator()(const std::vector<std::string>& ids) const { return manager->init_state_counts(ids); }
};

FilterManager::FilterManager(Core& core) : Component("FilterManager"), torrents_(core.torrentmanager()), core_(core)
{
    // Binds a member filter to this manager as a FilterFunction.
    const auto filter = [this](auto member) {
        return [this, member](const std::vector<std::string>& ids, const List& values) {
            return (this->*member)(ids, values);
        };
    };
    register_filter("keyword", filter(&FilterManager::filter_keywords));
    register_filter("name", filter(&FilterManager::filter_by_name));
    register_filter("tracker_host", filter(&FilterManager::filter_tracker_host));

    register_tree_field("state", StateCounts{this});
    // The tracker tree always lists "Error", and the owner tree the empty owner, starting from
    // zero.
    register_tree_field("tracker_host", FixedCounts{{{Value(TRACKER_ERROR_VALUE), 0}}});
    register_tree_field("owner", FixedCounts{{{Value(""), 0}}});
}

std::vector<std::string> FilterManager::filter_torrent_ids(const Map& filter_dict, const CallContext& caller)
{
    // An empty dict returns every torrent the caller may see, unfiltered.
    if (filter_dict.empty()) return torrents_.get_torrent_list(caller);
    Filters filters = filters_of(filter_dict);

    std::vector<std::string> ids;
    // Given ids keep their order; invisible ones and repeats are dropped: ["a", "b", "a"], both
    // visible, gives ["a", "b"].
    if (const auto id_filter = find_filter(filters, "id"); id_filter != filters.end()) {
        std::unordered_set<std::string> taken;
        for (const Value& id : id_filter->values) {
            const std::string& text = text_argument(id, "a filter id");
            if (torrents_.is_visible(text, caller) && taken.insert(text).second) ids.push_back(text);
        }
        filters.erase(id_filter);
    } else {
        ids = torrents_.get_torrent_list(caller);
    }

    if (const auto state = find_filter(filters, "state"); state != filters.end()) {
        // "Active" is no torrent's state, so it is taken out and applied here; other states left
        // in the list still filter below, so ["Active", "Seeding"] keeps active torrents that are
        // also Seeding.
        if (std::erase(state->values, Value(ACTIVE_STATE)) > 0) {
            if (state->values.empty()) filters.erase(state);
            ids = filter_state_active(ids);
        }
    }

    // Registered filters run in the dict's order, each over the ids the ones before it left; their
    // results are deduplicated and their entries removed, leaving only names to compare with
    // status values.
    std::erase_if(filters, [&](const Filter& filter) {
        const auto registered = find_entry(registered_filters_, filter.name);
        if (registered == registered_filters_.end()) return false;
        std::vector<std::string> chosen = registered->second(ids, filter.values);
        std::unordered_set<std::string> taken;
        std::erase_if(chosen, [&](const std::string& id) { return !taken.insert(id).second; });
        ids = std::move(chosen);
        return true;
    });
    if (filters.empty() || ids.empty()) return ids;

    // Status keys are separated once for all ids, not per torrent.
    std::vector<std::string> names;
    names.reserve(filters.size());
    std::ranges::transform(filters, std::back_inserter(names), &Filter::name);
    const SeparatedKeys keys = torrents_.separate_keys(names, ids);
    std::erase_if(ids, [&](const std::string& id) {
        const Map status = torrents_.create_torrent_status(torrents_[id], keys);
        // A torrent stays only when every remaining filter's name is in its status with one of the
        // listed values; a missing key drops it.
        return !std::ranges::all_of(filters, [&](const Filter& filter) {
            const Value* value = status.find(Value(filter.name));
            return value && std::ranges::find(filter.values, *value) != filter.values.end();
        });
    });
    return ids;
}

// Active means a payload rate above zero in either direction; ids no torrent has are skipped.
std::vector<std::string> FilterManager::filter_state_active(const std::vector<std::string>& torrent_ids)
{
    std::vector<std::string> active;
    for (const std::string& id : torrent_ids) {
        Torrent* torrent = torrents_.find(id);
        if (!torrent) continue;
        const auto& status = torrent->lt_status();
        if (status.download_payload_rate > 0 || status.upload_payload_rate > 0) active.push_back(id);
    }
    return active;
}

Map FilterManager::get_filter_tree(const CallContext& caller, bool show_zero_hits,
                                   std::span<const std::string> hide_cat)
{
    // Each hidden category must be a registered tree field, else KeyError.
    for (const std::string& field : hide_cat)
        if (find_entry(tree_fields_, field) == tree_fields_.end()) throw KeyError(field);
    // Trees with a field whose changes torrent_changes does not count are counted anew on every
    // call.
    if (!tree_can_be_kept(hide_cat)) {
        std::optional<TimePoint> oldest;
        return count_filter_tree(torrents_.visible_torrents(caller), show_zero_hits, hide_cat, oldest);
    }

    const RPCServer* server = core_.eventmanager().rpc_server();
    const int level = session_auth_level(server, caller);
    // Administrators share one kept tree whatever their user, since the user is left empty at that
    // level.
    const std::string user = level >= AUTH_LEVEL_ADMIN ? std::string() : session_user(server, caller);
    const std::uint64_t changes = core_.torrent_changes();
    const TimePoint now = Loop::current().now();
    // Trees counted before a change, or of statuses that have grown too
    // old to answer from, would be counted differently now.
    std::erase_if(kept_trees_, [&](const KeptTree& kept) {
        return kept.changes != changes || now - kept.oldest_status > TORRENT_STATUS_MAX_AGE;
    });
    // A kept tree answers only the same level, user, zero-hit choice and hidden categories, in the
    // same order.
    const auto kept = std::ranges::find_if(kept_trees_, [&](const KeptTree& kept) {
        return kept.auth_level == level && kept.user == user && kept.show_zero_hits == show_zero_hits &&
               std::ranges::equal(kept.hide_cat, hide_cat);
    });
    if (kept != kept_trees_.end()) return kept->tree;

    // When some status read had no time, oldest stays empty and the tree is not kept.
    std::optional<TimePoint> oldest;
    Map tree = count_filter_tree(torrents_.visible_torrents(caller), show_zero_hits, hide_cat, oldest);
    // The count as of after the pass: the statuses it read from the engine
    // were stored, and told their changes, before it counted them.
    if (oldest)
        kept_trees_.push_back(KeptTree{
            level, user, show_zero_hits, {hide_cat.begin(), hide_cat.end()}, tree, core_.torrent_changes(), *oldest});
    return tree;
}

// Keepable only when every shown field is a built-in name still with a built-in init; a plugin
// field, or a plugin's function registered under a built-in name, stops it.
bool FilterManager::tree_can_be_kept(std::span<const std::string> hide_cat) const
{
    return std::ranges::all_of(tree_fields_, [&](const auto& entry) {
        const auto& [field, init] = entry;
        if (std::ranges::find(hide_cat, field) != hide_cat.end()) return true;
        return std::ranges::find(BUILT_IN_TREE_FIELDS, field) != BUILT_IN_TREE_FIELDS.end() &&
               (init.template target<FixedCounts>() || init.template target<StateCounts>());
    });
}

Map FilterManager::count_filter_tree(const std::vector<Torrent*>& visible, bool show_zero_hits,
                                     std::span<const std::string> hide_cat, std::optional<TimePoint>& oldest_status)
{
    // One pass over the torrents reads just the values the fields need:
    // with thousands of torrents, a status map per torrent and looking each
    // id up again for every count cost far more than the counting.
    const auto visible_count = static_cast<std::int64_t>(visible.size());
    std::vector<std::string> ids;
    // The id list is built at most once, and only when a plugin's init needs it.
    const auto visible_ids = [&]() -> const std::vector<std::string>& {
        if (ids.empty()) std::ranges::transform(visible, std::back_inserter(ids), &Torrent::torrent_id);
        return ids;
    };

    std::vector<TreeField> fields;
    std::vector<std::string> plugin_fields;
    bool reads_engine = false;
    for (const auto& [field, init] : tree_fields_) {
        if (std::ranges::find(hide_cat, field) != hide_cat.end()) continue;
        // Plugin fields have no status key and are read through add_plugin_status.
        TreeField& entry = fields.emplace_back(&field, find_torrent_status_key(field));
        if (!entry.key) plugin_fields.push_back(field);
        // A fixed init is copied; the state init is built in place (All as the visible count,
        // Active and each TORRENT_STATE at zero); any other non-empty init is called with the
        // visible ids; an empty function gives no initial counts.
        if (const FixedCounts* fixed = init.target<FixedCounts>()) {
            entry.counts = fixed->counts;
        } else if (init.target<StateCounts>()) {
            entry.counts.emplace(Value(ALL_VALUE), visible_count);
            entry.counts.emplace(Value(ACTIVE_STATE), 0);
            for (const std::string_view state : TORRENT_STATE) entry.counts.emplace(Value(state), 0);
            entry.counts_active = true;
        } else if (init) {
            entry.counts = init(visible_ids());
        }
        // Any field outside ENGINE_FREE_FIELDS, or the Active count, needs fresh engine statuses.
        reads_engine = reads_engine || entry.counts_active ||
                       std::ranges::find(ENGINE_FREE_FIELDS, field) == ENGINE_FREE_FIELDS.end();
    }
    const bool counts_tracker_errors =
        std::ranges::any_of(fields, [](const TreeField& f) { return *f.name == "tracker_host"; });

    std::int64_t active = 0;
    std::int64_t tracker_errors = 0;
    // Kept only when every status read had its time; a tree that read none
    // is kept as of now.
    bool timed = true;
    // When every field is hidden, no torrent is read.
    if (!fields.empty()) {
        if (reads_engine) torrents_.refresh_stale_statuses(visible);
        const bool counts_active = std::ranges::any_of(fields, &TreeField::counts_active);
        Map plugin_status;
        for (Torrent* torrent : visible) {
            if (counts_active) {
                const auto& status = torrent->lt_status();
                if (status.download_payload_rate > 0 || status.upload_payload_rate > 0) ++active;
            }
            if (reads_engine) {
                // The oldest read time ages the kept tree; one status without a time makes the
                // tree unkeepable.
                const std::optional<TimePoint>& read = torrent->lt_status_time();
                if (!read)
                    timed = false;
                else if (!oldest_status || *read < *oldest_status)
                    oldest_status = read;
            }
            if (counts_tracker_errors && contains(torrent->tracker_status(), TRACKER_ERROR_MARK)) ++tracker_errors;
            if (!plugin_fields.empty()) {
                // Cleared per torrent, so a plugin value from the torrent before is not counted
                // again.
                plugin_status = Map();
                torrents_.add_plugin_status(torrent->torrent_id(), plugin_fields, false, plugin_status);
            }
            // A field a torrent's status does not hold (a plugin's that has
            // nothing for it) counts nothing for that torrent.
            for (TreeField& field : fields) {
                if (field.key)
                    ++field.counts[field.key->value(*torrent)];
                else if (const Value* value = plugin_status.find(Value(*field.name)))
                    ++field.counts[*value];
            }
        }
    }

    Map tree;
    for (TreeField& entry : fields) {
        const std::string& field = *entry.name;
        TreeCounts& field_counts = entry.counts;
        // Active started at zero, so it ends as the number of active torrents.
        if (entry.counts_active) field_counts[Value(ACTIVE_STATE)] += active;
        // All and Error are set, not added to: with 10 visible torrents, 3 with "Error:" in their
        // tracker status, the tree says All 10 and Error 3.
        if (field == "tracker_host") {
            field_counts[Value(ALL_VALUE)] = visible_count;
            field_counts[Value(TRACKER_ERROR_VALUE)] = tracker_errors;
        }
        // Only the built-in fields drop values nobody has; All stays even when zero.
        if (!show_zero_hits && std::ranges::find(ZERO_HIT_FIELDS, field) != ZERO_HIT_FIELDS.end())
            std::erase_if(field_counts,
                          [](const auto& entry) { return entry.second == 0 && entry.first != Value(ALL_VALUE); });

        // The map already holds the values sorted; the stable sort keeps
        // that order among states STATE_SORT does not know.
        std::vector<std::pair<Value, std::int64_t>> entries(field_counts.begin(), field_counts.end());
        // States go in STATE_SORT order; a state it lacks gets its size as position and goes last.
        if (field == "state") {
            const auto position = [](const auto& entry) {
                const auto it = std::ranges::find(STATE_SORT, entry.first.string_or());
                return std::distance(STATE_SORT.begin(), it);
            };
            std::ranges::stable_sort(entries, {}, position);
        }
        List listed;
        listed.reserve(entries.size());
        // Each value goes out as the two-element list [value, count].
        for (auto& [value, count] : entries) listed.emplace_back(List{std::move(value), count});
        tree.set(field, std::move(listed));
    }
    // A timed pass that read no engine status is kept as of now.
    if (!timed)
        oldest_status.reset();
    else if (!oldest_status)
        oldest_status = Loop::current().now();
    return tree;
}

void FilterManager::register_filter(const std::string& filter_id, FilterFunction filter)
{
    add_or_replace(registered_filters_, filter_id, std::move(filter));
}

// Deregistering an unknown filter throws KeyError; filters do not shape trees, so kept trees stay.
void FilterManager::deregister_filter(const std::string& filter_id)
{
    const auto it = find_entry(registered_filters_, filter_id);
    if (it == registered_filters_.end()) throw KeyError(filter_id);
    registered_filters_.erase(it);
}

// The fields shape every tree, so all kept trees are dropped.
void FilterManager::register_tree_field(const std::string& field, TreeInitFunction init)
{
    add_or_replace(tree_fields_, field, std::move(init));
    kept_trees_.clear();
}

// Deregistering an unknown field is not an error, but kept trees are still dropped.
void FilterManager::deregister_tree_field(const std::string& field)
{
    if (const auto it = find_entry(tree_fields_, field); it != tree_fields_.end()) tree_fields_.erase(it);
    kept_trees_.clear();
}

// Each keyword narrows the list further, so "ubuntu,iso" keeps torrents matching both; unknown ids
// are dropped.
std::vector<std::string> FilterManager::filter_keywords(const std::vector<std::string>& torrent_ids, const List& values)
{
    std::vector<std::string> ids = torrent_ids;
    for (const std::string& keyword : keywords_of(values))
        std::erase_if(ids, [&](const std::string& id) {
            Torrent* torrent = torrents_.find(id);
            return !torrent || !matches_keyword(*torrent, keyword);
        });
    return ids;
}

// A value holding "::match" exactly once matches case-sensitively on the text before it:
// "Ubu::match" looks for "Ubu", "Ubu" looks for "ubu" in the lowercased name.
std::vector<std::string> FilterManager::filter_by_name(const std::vector<std::string>& torrent_ids, const List& values)
{
    const std::string& value = first_text(values, "a name filter value");
    const std::size_t marker = value.find(NAME_MATCH_MARKER);
    const bool exact_case =
        marker != std::string::npos && value.find(NAME_MATCH_MARKER, marker + 1) == std::string::npos;
    const std::string wanted = exact_case ? value.substr(0, marker) : ascii_lower(value);

    static const std::vector<std::string> NAME_KEY{"name"};
    std::vector<std::string> ids;
    for (const std::string& id : torrent_ids) {
        Torrent* torrent = torrents_.find(id);
        if (!torrent) continue;
        const std::string name = torrent->get_status(NAME_KEY).at("name").string_or();
        if (contains(exact_case ? name : ascii_lower(name), wanted)) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> FilterManager::filter_tracker_host(const std::vector<std::string>& torrent_ids,
                                                            const List& values)
{
    // Only the first value is used: "Error" picks torrents whose tracker failed them, any other
    // value must equal the tracker host exactly.
    const std::string& value = first_text(values, "a tracker_host filter value");
    std::vector<std::string> ids;
    for (const std::string& id : torrent_ids) {
        Torrent* torrent = torrents_.find(id);
        if (!torrent) continue;
        const bool kept = value == TRACKER_ERROR_VALUE ? contains(torrent->tracker_status(), TRACKER_ERROR_MARK)
                                                       : torrent->tracker_host() == value;
        if (kept) ids.push_back(id);
    }
    return ids;
}

// Builds the same starting state counts as the pass does, but counts Active by reading each
// torrent through filter_state_active.
TreeCounts FilterManager::init_state_counts(const std::vector<std::string>& visible_ids)
{
    TreeCounts counts{{Value(ALL_VALUE), static_cast<std::int64_t>(visible_ids.size())},
                      {Value(ACTIVE_STATE), static_cast<std::int64_t>(filter_state_active(visible_ids).size())}};
    // emplace leaves All and Active as set above should TORRENT_STATE hold either.
    for (const std::string_view state : TORRENT_STATE) counts.emplace(Value(state), 0);
    return counts;
}

}  // namespace ostrel::core
