// Web sessions and the web password: the component "Auth".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/web/api/json.hpp"

namespace ostrel::web {

class Auth : public JSONComponent {
public:
    // `web_conf` is the server's web.conf. The component offers its methods
    // through `json` and is the endpoint's keeper of sessions until it is
    // destroyed. Both outlive it.
    Auth(Config& web_conf, JSON& json);
    ~Auth() override;

    // Finds the caller's session from its cookie, renews it (the cookie is
    // added to the request's response headers), records the caller's level
    // and session id on the request, and throws NotAuthorizedError when the
    // level is below `required_level`.
    void check_request(WebRequest& request, int required_level);
    bool check_password(const std::string& password);
    // Whether the request carries a session of at least `level`; checked,
    // and so renewed, as check_request does.
    bool has_session_level(WebRequest& request, int level);

    // Called with the session id whenever a session ends (logout or
    // expiry), so that what belongs to it (its uploads, its event queue)
    // goes with it.
    void add_session_end_handler(std::function<void(const std::string& session_id)> handler);

    // Start and stop the cleaner of expired sessions. Stopping also answers
    // the wrong passwords still waiting out their delay, and answers later
    // ones at once until the next start: a stopping server waits for no
    // delay.
    Pending<void> start() override;
    Pending<void> stop() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::web
