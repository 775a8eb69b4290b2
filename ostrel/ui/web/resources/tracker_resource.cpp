#include "ostrel/ui/web/resources/tracker_resource.hpp"

#include <string>

#include "ostrel/async/component.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/log/throttled_log.hpp"
#include "ostrel/ui/services/tracker_icons.hpp"
#include "ostrel/ui/web/api/auth.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.resources.tracker_resource");

// Lines that any client can cause, one per request: a flood of bad
// requests must not fill the log.
log::ThrottledLogger& client_log()
{
    static log::ThrottledLogger& l = log::get_throttled_logger(logger());
    return l;
}

constexpr std::string_view PNG = "image/png";
// Stored icons are PNG files the client made itself; anything else in the
// icon folder (an older run's file, a no-icon image of another kind) is
// not served, so that no bytes of a tracker's choosing reach the browser
// under a type it would interpret.
WebResponse icon_response(const ui::TrackerIconPtr& icon)
{
    if (!icon || icon->get_mimetype() != PNG || icon->get_data().empty()) return WebResponse::empty(404);
    WebResponse response;
    response.content_type = PNG;
    response.body = icon->get_data();
    response.headers.emplace_back("Cache-Control", ONE_DAY_CACHE_CONTROL);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace

Tracker::Tracker(Auth& auth)
    : owned_icons_(std::make_unique<ui::TrackerIcons>()), icons_(owned_icons_.get()), auth_(auth)
{
}

Tracker::Tracker(ui::TrackerIcons& icons, Auth& auth) : icons_(&icons), auth_(auth) {}

Tracker::~Tracker() = default;

Pending<WebResponse> Tracker::render(const WebRequestPtr& request, std::span<const std::string> rest)
{
    if (rest.empty() || rest.back().empty()) return make_ready(WebResponse::empty(404));
    const std::string& host = rest.back();
    if (icons_->has(host)) return make_ready(icon_response(icons_->get(host)));
    if (!auth_.has_session_level(*request, AUTH_LEVEL_NORMAL)) {
        client_log().warning("Auth required to download tracker icon.");
        return make_ready(WebResponse::empty(401));
    }
    return icons_->fetch(host).then(icon_response).on_error([](const Failure& failure) {
        logger().warning("Cannot get a tracker icon: {}", failure.describe());
        return WebResponse::empty(404);
    });
}

}  // namespace ostrel::web
