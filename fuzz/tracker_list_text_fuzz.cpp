// The tracker list a user types or pastes into the add-torrent, create-
// torrent and edit-trackers dialogs: one URL a line, tiers separated by
// empty lines. Whatever the text, every entry read is a URL the code
// accepts, standing alone on its line (no line break, no blanks around it,
// no backslash), each URL once, tiers never going back; and the list
// written back as text (one URL a line, an empty line per tier step) reads
// back as the same list.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ostrel/text/strip.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/ui/services/tracker_text.hpp"

namespace {

using ostrel::ui::TrackerTiers;

void check_entries(const TrackerTiers& tiers, std::string_view text)
{
    std::set<std::string_view> seen;
    int last_tier = 0;
    for (const auto& [url, tier] : tiers) {
        if (!ostrel::is_url(url)) std::abort();
        if (url.find_first_of("\n\\") != std::string::npos || ostrel::strip_blanks(url) != url) std::abort();
        if (!seen.insert(url).second) std::abort();
        if (tier < last_tier) std::abort();
        last_tier = tier;
    }
    // Every tier step is an empty line of the text.
    if (static_cast<std::size_t>(last_tier) > static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')))
        std::abort();
}

// The text a dialog would show for the list. A list whose first tier is
// not 0 starts with a line that is no URL, so that the empty lines after
// it still count.
std::string write_text(const TrackerTiers& tiers)
{
    std::string text;
    int tier = 0;
    if (!tiers.empty() && tiers.front().second > 0) text = "-";
    for (const auto& [url, url_tier] : tiers) {
        if (!text.empty()) text += '\n';
        text.append(static_cast<std::size_t>(url_tier - tier), '\n');
        tier = url_tier;
        text += url;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const TrackerTiers tiers = ostrel::ui::trackers_tiers_from_text(text);
    check_entries(tiers, text);
    if (ostrel::ui::trackers_tiers_from_text(write_text(tiers)) != tiers) std::abort();
    return 0;
}
