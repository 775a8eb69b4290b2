// The JSON endpoint: one POST resource that runs the web server's own
// methods (local) and forwards every other "object.method" to the daemon
// (remote), so the browser sees one API.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/web/resources/resource.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class Client;
}

namespace ostrel::web {

class Auth;

// A malformed JSON request; answered with error code 5.
class JSONException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A local method: the positional `params` of the call, and the request it
// came with (for the session, the client's address and cookies to set).
using JSONMethodFunction = std::function<Pending<Value>(const WebRequestPtr& request, const List& params)>;

struct JSONMethod {
    // The operation's name without the object ("update_ui").
    std::string name;
    int auth_level = AUTH_LEVEL_DEFAULT;
    JSONMethodFunction call;
};

using JSONMethodTable = std::vector<JSONMethod>;

class JSON : public Component, public Resource {
public:
    // Forwards remote methods through the process's client.
    JSON();
    explicit JSON(ui::Client& client);
    ~JSON() override;

    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override;

    // Registers every method of the table as lower-cased `name` + "." +
    // method name; a later registration of the same full name replaces the
    // earlier one. `owner` identifies the object for deregister_object.
    void register_object(const void* owner, const std::string& name, const JSONMethodTable& methods);
    void deregister_object(const void* owner);

    // The keeper of the web sessions that the calls' levels are checked
    // against, or none: without one nobody has a session, and only the
    // methods that need none run. Auth sets and clears itself.
    void set_auth(Auth* auth);

    // Asks the daemon for daemon.get_method_list and keeps the answer.
    Pending<Value> get_remote_methods();
    const std::vector<std::string>& remote_methods() const;
    std::vector<std::string> local_methods() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The base of every object whose methods are local JSON methods: it
// registers them with its endpoint under its lower-cased name and
// deregisters them when destroyed. Without an endpoint (a part tested on its
// own) the methods are offered nowhere; the endpoint must outlive the
// object.
class JSONComponent : public Component {
public:
    JSONComponent(JSON* json, std::string name, Duration interval = Duration(1), std::vector<std::string> depend = {});
    ~JSONComponent() override;

protected:
    // Called at the end of the derived class's constructor.
    void export_methods(const JSONMethodTable& methods);
    JSON* json_endpoint() const { return json_; }

private:
    JSON* json_;
};

}  // namespace ostrel::web
