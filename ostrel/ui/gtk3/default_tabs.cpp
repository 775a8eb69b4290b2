#include "ostrel/ui/gtk3/details_tab.hpp"
#include "ostrel/ui/gtk3/files_tab.hpp"
#include "ostrel/ui/gtk3/options_tab.hpp"
#include "ostrel/ui/gtk3/peers_tab.hpp"
#include "ostrel/ui/gtk3/status_tab.hpp"
#include "ostrel/ui/gtk3/torrent_details.hpp"
#include "ostrel/ui/gtk3/trackers_tab.hpp"

namespace ostrel::gtkui {

std::vector<std::shared_ptr<Tab>> default_tabs()
{
    // Their notebook order follows the saved weights, not this order.
    return {std::make_shared<StatusTab>(), std::make_shared<DetailsTab>(), std::make_shared<FilesTab>(),
            std::make_shared<PeersTab>(),  std::make_shared<OptionsTab>(), std::make_shared<TrackersTab>()};
}

}  // namespace ostrel::gtkui
