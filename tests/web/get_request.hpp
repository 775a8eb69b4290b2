// A browser's GET of a path of the resource tree, and the answer of a
// resource that answers at once.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ostrel/ui/web/http/web_request.hpp"

namespace ostrel::web::test {

// The shared test support stays reachable as test:: from the web tests,
// also in a file compiled together with one that includes this header.
using namespace ostrel::test;

inline WebRequestPtr get_request(std::string path, std::optional<std::string> cookie = std::nullopt)
{
    auto request = std::make_shared<WebRequest>();
    request->method = "GET";
    request->path = std::move(path);
    request->client_address = "127.0.0.1";
    if (cookie) request->headers.emplace_back("cookie", *cookie);
    return request;
}

inline WebResponse ready_response(const Pending<WebResponse>& pending)
{
    EXPECT_TRUE(pending.has_value()) << "the resource did not answer at once";
    return pending.has_value() ? pending.value() : WebResponse::empty(0);
}

// The value of the first header of that name, as the response holds it.
inline std::optional<std::string> response_header(const WebResponse& response, const std::string& name)
{
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return std::nullopt;
}

}  // namespace ostrel::web::test
