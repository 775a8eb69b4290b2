// Reading and writing magnet URIs (BitTorrent v1 info-hashes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel {

// The map {"name", "info_hash", "files_tree", "trackers"}: the info-hash as
// 40 lower-case hexadecimal characters (given as hex or Base32), the name
// (the info-hash when none is given), files_tree always "" and trackers as
// tracker URL -> tier. Empty when the text is not a magnet URI or carries
// no usable info-hash. Never throws.
Map get_magnet_info(std::string_view uri);

// A magnet URI for a 40-character hexadecimal info-hash, with the name when
// it is not empty. Throws std::invalid_argument for any other info-hash.
std::string create_magnet_uri(std::string_view info_hash, std::string_view name = {});
// With trackers as tracker URL -> tier (whole number), listed by ascending
// tier and in the map's order within a tier.
std::string create_magnet_uri(std::string_view info_hash, std::string_view name, const Map& tracker_tiers);
// With trackers in their own order, their tiers following it.
std::string create_magnet_uri(std::string_view info_hash, std::string_view name,
                              const std::vector<std::string>& trackers);

}  // namespace ostrel
