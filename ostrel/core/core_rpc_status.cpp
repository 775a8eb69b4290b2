// The "core" methods that tell about torrents: their status, one or many,
// the caller's torrent list, the counts of the sidebars' filter tree and
// magnet links. A torrent the caller may not see is answered exactly as one
// that is not in the session.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/filter_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"

namespace ostrel::core {

namespace {

// Clients send flags as a boolean or as 0/1.
bool flag_argument(const Value& flag, std::string_view name)
{
    if (flag.is_bool()) return flag.as_bool();
    if (flag.is_int()) return flag.as_int() != 0;
    throw TypeError(std::string(name) + " must be true or false, not " + flag.repr());
}

// The arguments of core.get_torrents_status.
struct StatusListArguments {
    explicit StatusListArguments(const BoundArgs& args)
        : filter_dict(args[0].is_none() ? Map{} : map_argument(args[0], "filter_dict")),
          keys(text_list_argument(args[1], "keys")),
          diff(flag_argument(args[2], "diff"))
    {
    }

    Map filter_dict;
    std::vector<std::string> keys;
    bool diff;
};

}  // namespace

MethodTable Core::torrent_status_methods()
{
    return {
        {"get_torrent_status",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_id"}, {"keys"}, {"diff", false}},
         [this](const CallContext& caller, const BoundArgs& args) -> Pending<Value> {
             const std::string& id = text_argument(args[0], "torrent_id");
             const std::vector<std::string> keys = text_list_argument(args[1], "keys");
             // Differences are kept per RPC session.
             const auto session = flag_argument(args[2], "diff") ? std::optional(caller.session_id) : std::nullopt;
             TorrentManager& torrents = *torrentmanager_;
             if (!torrents.is_visible(id, caller)) return make_ready(Value(Map{}));
             const std::vector<std::string> ids{id};
             const SeparatedKeys separated = torrents.separate_keys(keys, ids);
             return make_ready(
                 Value(torrents.create_torrent_status(torrents[id], separated, keys.empty(), session, true)));
         }},
        {"get_torrents_status",
         AUTH_LEVEL_DEFAULT,
         {{"filter_dict"}, {"keys"}, {"diff", false}},
         [this](const CallContext& caller, const BoundArgs& args) {
             StatusListArguments list(args);
             std::vector<std::string> ids = filtermanager_->filter_torrent_ids(list.filter_dict, caller);
             const bool all_keys = list.keys.empty();
             return torrentmanager_->torrents_status_update(std::move(ids), std::move(list.keys), list.diff, caller)
                 .then([this, all_keys](const TorrentsStatus& status) {
                     for (auto& [id, torrent_status] : status.statuses)
                         torrentmanager_->add_plugin_status(id.as_string(), status.plugin_keys, all_keys,
                                                            torrent_status.as_map());
                     return Value(std::move(status.statuses));
                 });
         },
         // A list of thousands of torrents is encoded as it is worked out.
         // Differences are kept as maps per session and plugins add their
         // fields to maps: those lists are built as values.
         [this](const CallContext& caller, const BoundArgs& args) -> std::optional<Pending<EncodedValue>> {
             StatusListArguments list(args);
             if (list.diff || torrentmanager_->plugin_status_asked(list.keys)) return std::nullopt;
             const auto encoded = [](const TorrentsStatus& status) { return status.encoded; };
             // No filter: every torrent the caller may see, taken as the
             // answer is made, without an id made and looked up for each.
             if (list.filter_dict.empty())
                 return torrentmanager_->visible_torrents_status_encoded(caller, std::move(list.keys)).then(encoded);
             std::vector<std::string> ids = filtermanager_->filter_torrent_ids(list.filter_dict, caller);
             return torrentmanager_->torrents_status_encoded(std::move(ids), std::move(list.keys)).then(encoded);
         }},
        {"get_filter_tree",
         AUTH_LEVEL_DEFAULT,
         {{"show_zero_hits", true}, {"hide_cat", Value()}},
         [this](const CallContext& caller, const BoundArgs& args) {
             const bool show_zero_hits = flag_argument(args[0], "show_zero_hits");
             const std::vector<std::string> hide_cat = text_list_argument(args[1], "hide_cat");
             return make_ready(Value(filtermanager_->get_filter_tree(caller, show_zero_hits, hide_cat)));
         }},
        {"get_session_state",
         AUTH_LEVEL_DEFAULT,
         {},
         [this](const CallContext& caller, const BoundArgs&) {
             List ids;
             for (std::string& id : torrentmanager_->get_torrent_list(caller)) ids.emplace_back(std::move(id));
             return make_ready(Value(std::move(ids)));
         }},
        {"get_magnet_uri",
         AUTH_LEVEL_DEFAULT,
         {{"torrent_id"}},
         [this](const CallContext& caller, const BoundArgs& args) {
             const std::string& id = text_argument(args[0], "torrent_id");
             return make_ready(Value(torrentmanager_->visible_torrent(id, caller).get_magnet_uri()));
         }},
    };
}

}  // namespace ostrel::core
