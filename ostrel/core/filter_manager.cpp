#include "ostrel/core/filter_manager.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ostrel/core/core.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"

namespace ostrel::core {

namespace {

// The pseudo-state of the torrents moving data; no torrent is ever in it.
constexpr std::string_view ACTIVE_STATE = "Active";

struct Filter {
    std::string name;
    // A single value stands for the list of it.
    List values;
};
using Filters = std::vector<Filter>;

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

}  // namespace

FilterManager::FilterManager(Core& core) : Component("FilterManager"), torrents_(core.torrentmanager()) {}

std::vector<std::string> FilterManager::filter_torrent_ids(const Map& filter_dict, const CallContext& caller)
{
    if (filter_dict.empty()) return torrents_.get_torrent_list(caller);
    Filters filters = filters_of(filter_dict);

    std::vector<std::string> ids;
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
        if (std::erase(state->values, Value(ACTIVE_STATE)) > 0) {
            if (state->values.empty()) filters.erase(state);
            ids = filter_state_active(ids);
        }
    }
    if (filters.empty() || ids.empty()) return ids;

    std::vector<std::string> names;
    names.reserve(filters.size());
    std::ranges::transform(filters, std::back_inserter(names), &Filter::name);
    // No plugin provides status fields yet: a plugin key is held by no
    // torrent's status, so it passes none.
    const SeparatedKeys keys = torrents_.separate_keys(names, ids);
    std::erase_if(ids, [&](const std::string& id) {
        const Map status = torrents_[id].get_status(keys.torrent_keys);
        return !std::ranges::all_of(filters, [&](const Filter& filter) {
            const Value* value = status.find(Value(filter.name));
            return value && std::ranges::find(filter.values, *value) != filter.values.end();
        });
    });
    return ids;
}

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

}  // namespace ostrel::core
