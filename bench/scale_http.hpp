// The few HTTP requests the scale benchmark makes to the peers' web APIs,
// over one kept-alive libcurl handle, on loopback only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::bench {

struct HTTPResponse {
    long status = 0;
    std::string body;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
};

// One part of a multipart/form-data body: a field, or a file when
// `filename` is set.
struct FormPart {
    std::string name;
    std::string data;
    std::string filename;
};

class HTTPClient {
public:
    HTTPClient();
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // None when nothing answered (not listening yet, or gone).
    std::optional<HTTPResponse> get(const std::string& url);
    std::optional<HTTPResponse> post(const std::string& url, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {});
    std::optional<HTTPResponse> post_form(const std::string& url, const std::vector<FormPart>& parts);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace ostrel::bench
