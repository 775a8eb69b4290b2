// One HTTP request as the web server's resources see it, and the answer
// they give.
//
// The HTTP layer turns each request into a WebRequest (decoded path, query
// and lower-case header names) and sends back the WebResponse a resource
// answers, adding the headers gathered on the request on the way (the
// session cookie a check renewed). Resources never see the socket.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/pending.hpp"

namespace ostrel::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class WebRequest {
public:
    // Upper-case verb ("GET", "POST").
    std::string method;
    // The percent-decoded path, without the query; always starts with "/".
    std::string path;
    // Decoded query parameters, in the order they came.
    HeaderList query;
    // Header names are lower-case; values as sent.
    HeaderList headers;
    std::string body;
    // The peer's address without port (an IPv6 address without brackets).
    std::string client_address;
    // Whether it arrived over TLS (session cookies are then Secure).
    bool secure = false;

    // Set while the request passes the resource tree and the session check.
    std::string base_path = "/";
    int auth_level = 0;
    std::string session_id;

    // Headers every answer to this request carries (a renewed cookie).
    // Values must not hold CR or LF; add_response_header refuses them.
    HeaderList response_headers;

    // The value of the first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view lower_name) const;
    // The last value of a query parameter.
    std::optional<std::string> query_value(std::string_view name) const;
    // A cookie of the Cookie header(s).
    std::optional<std::string> cookie(std::string_view name) const;
    // Throws std::invalid_argument for a name or value holding CR, LF or NUL.
    void add_response_header(std::string name, std::string value);

    // Whether the connection that sent the request has closed, so an answer
    // would go nowhere. Set by the HTTP layer.
    bool client_gone() const { return gone_ && *gone_; }
    void set_gone_flag(std::shared_ptr<const bool> gone) { gone_ = std::move(gone); }

private:
    std::shared_ptr<const bool> gone_;
};

using WebRequestPtr = std::shared_ptr<WebRequest>;

struct WebResponse {
    int status = 200;
    // Empty: no Content-Type header.
    std::string content_type;
    HeaderList headers;
    std::string body;
    // The HTTP layer compresses the body with gzip when the browser accepts
    // it and this is set.
    bool compressible = false;

    static WebResponse empty(int status)
    {
        WebResponse response;
        response.status = status;
        return response;
    }
};

// What the HTTP layer calls for every request.
using WebHandler = std::function<Pending<WebResponse>(const WebRequestPtr&)>;

}  // namespace ostrel::web
