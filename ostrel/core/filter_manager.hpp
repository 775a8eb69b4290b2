// FilterManager: chooses the torrents a torrent list asks for.
//
// A filter map names what to keep: "id" (torrent ids), "state" (state
// names, and "Active" for the torrents moving data) or any status key,
// each with one value or a list of them. The answer only ever holds
// torrents the caller may see. Status values are read from each torrent's
// cached engine status, so filtering a large list asks the engine nothing.
//
// Loop thread only.
#pragma once

#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/core/rpc_export.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::core {

class Core;
class TorrentManager;

class FilterManager : public Component {
public:
    // The Core's torrent manager must exist and outlive the filter manager.
    explicit FilterManager(Core& core);

    // The ids, in the caller's visible order or the order "id" lists them,
    // that pass every filter of the map; all visible ids for an empty map.
    // A name that is neither "id" nor "state" nor a status key passes no
    // torrent. Throws TypeError for a filter name that is not text, or an
    // "id" or "state" value that is not text.
    std::vector<std::string> filter_torrent_ids(const Map& filter_dict, const CallContext& caller);
    // The ids whose payload is moving either way.
    std::vector<std::string> filter_state_active(const std::vector<std::string>& torrent_ids);

private:
    TorrentManager& torrents_;
};

}  // namespace ostrel::core
