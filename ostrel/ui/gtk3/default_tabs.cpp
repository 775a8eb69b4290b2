/*
 * Lists the standard detail tabs, each built from the same Parts.
 */
#include "ostrel/ui/gtk3/details_tab.hpp"
#include "ostrel/ui/gtk3/files_tab.hpp"
#include "ostrel/ui/gtk3/options_tab.hpp"
#include "ostrel/ui/gtk3/peers_tab.hpp"
#include "ostrel/ui/gtk3/status_tab.hpp"
#include "ostrel/ui/gtk3/torrent_details.hpp"
#include "ostrel/ui/gtk3/trackers_tab.hpp"

namespace ostrel::gtkui {

// Each call builds six new tabs, so callers never share instances.
std::vector<std::shared_ptr<Tab>> default_tabs(const Parts& parts)
{
    // Their notebook order follows the saved weights, not this order.
    return {std::make_shared<StatusTab>(parts),  std::make_shared<DetailsTab>(parts),
            std::make_shared<FilesTab>(parts),   std::make_shared<PeersTab>(parts),
            std::make_shared<OptionsTab>(parts), std::make_shared<TrackersTab>(parts)};
}

}  // namespace ostrel::gtkui
