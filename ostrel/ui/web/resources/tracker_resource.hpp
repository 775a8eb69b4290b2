// The "tracker" resource: the icon of a tracker host, as the browser
// application shows it beside each tracker.
#pragma once

#include <memory>

#include "ostrel/ui/web/resources/resource.hpp"

namespace ostrel::ui {
class TrackerIcons;
}

namespace ostrel::web {

class Auth;

class Tracker : public Resource {
public:
    // Fetches icons only for the sessions `auth` keeps; `auth` outlives the
    // resource. Makes (and owns) its own component "TrackerIcons".
    explicit Tracker(Auth& auth);
    // Uses `icons`, which must outlive it.
    Tracker(ui::TrackerIcons& icons, Auth& auth);
    ~Tracker() override;

    // The last segment names the host. An icon already at hand is sent to
    // anyone; fetching one, which makes the server reach out to the host,
    // needs a web session. Icons go out only as PNG.
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

private:
    std::unique_ptr<ui::TrackerIcons> owned_icons_;
    ui::TrackerIcons* icons_;
    Auth& auth_;
};

}  // namespace ostrel::web
