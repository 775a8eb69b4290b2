#include "ostrel/ui/services/tracker_text.hpp"

#include <algorithm>

#include "ostrel/text/strip.hpp"
#include "ostrel/text/url_checks.hpp"

namespace ostrel::ui {

TrackerTiers trackers_tiers_from_text(std::string_view text)
{
    TrackerTiers tiers;
    int tier = 0;
    std::string_view rest = strip_blanks(text);
    if (rest.empty()) return tiers;
    while (true) {
        const auto end = rest.find('\n');
        // Blanks around a line are none of the URL: pasted text may have
        // "\r\n" line ends or trailing blanks, and a line of blanks only
        // is an empty one.
        const std::string_view line = strip_blanks(rest.substr(0, end));
        if (line.empty()) {
            ++tier;
        } else {
            std::string url(line);
            std::replace(url.begin(), url.end(), '\\', '/');
            const bool known = std::any_of(tiers.begin(), tiers.end(), [&](const auto& t) { return t.first == url; });
            if (is_url(url) && !known) tiers.emplace_back(std::move(url), tier);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return tiers;
}

}  // namespace ostrel::ui
