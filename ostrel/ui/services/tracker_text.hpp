// Tracker lists typed as text, as the add-torrent, create-torrent and
// edit-trackers dialogs take them: one URL a line, tiers separated by empty
// lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::ui {

// Tracker URL and tier, in the order first seen; each URL once.
using TrackerTiers = std::vector<std::pair<std::string, int>>;

// Reads tracker text: one URL a line (blanks around it dropped), an empty
// or blank line ends a tier (each one more), backslashes are read as
// slashes, lines that are not URLs are skipped without ending the tier, a
// repeated URL keeps its first tier.
TrackerTiers trackers_tiers_from_text(std::string_view text = {});

}  // namespace ostrel::ui
