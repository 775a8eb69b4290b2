/*
 * Tests TopLevel's routing. absolute_base_url completes a base with leading and trailing slashes.
 * handle sends a path, with or without the configured base in front, to the child named by its
 * first segment, and sets the request's base_path from the configuration or the x-ostrel-base
 * header. Unknown or traversing paths and unsafe headers are refused, children can be swapped or
 * removed, and child failures become 500s. RecordingResource counts calls and keeps what it
 * received, and FailingResource fails either at once or through its result.
 */
#include "ostrel/ui/web/resources/top_level.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ui/web/api/json.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

// Answers 200 and remembers what reached it.
class RecordingResource : public Resource {
public:
    // The segments are copied because a span does not own them, so they can still be checked after
    // render returns.
    Pending<WebResponse> render(const WebRequestPtr& request, std::span<const std::string> rest) override
    {
        ++calls;
        seen_rest.assign(rest.begin(), rest.end());
        seen_base = request->base_path;
        return make_ready(WebResponse::empty(200));
    }

    int calls = 0;
    std::vector<std::string> seen_rest;
    std::string seen_base;
};

class FailingResource : public Resource {
public:
    // true makes render throw; false makes it return a result that holds an error.
    explicit FailingResource(bool throws) : throws_(throws) {}
    Pending<WebResponse> render(const WebRequestPtr&, std::span<const std::string>) override
    {
        if (throws_) throw std::runtime_error("render broke");
        return make_failed<WebResponse>(std::runtime_error("render failed later"));
    }

private:
    bool throws_;
};

WebRequestPtr request_for(const std::string& path, std::optional<std::string> base_header = std::nullopt)
{
    auto request = std::make_shared<WebRequest>();
    request->method = "GET";
    request->path = path;
    request->client_address = "127.0.0.1";
    if (base_header) request->headers.emplace_back("x-ostrel-base", *base_header);
    return request;
}

// Records a failure if the result is not ready, and returns an empty status-0 response so the
// caller's checks fail cleanly.
WebResponse answer_of(const Pending<WebResponse>& pending)
{
    EXPECT_TRUE(pending.has_value());
    return pending.has_value() ? pending.value() : WebResponse::empty(0);
}

TEST(AbsoluteBaseUrl, AddsTheMissingSlashes)
{
    // An empty base and "/" both give "/", and a missing slash at either end is added.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},          {"/", "/"}, {"ostrel", "/ostrel/"}, {"/ostrel", "/ostrel/"}, {"ostrel/", "/ostrel/"},
        {"/a/b/", "/a/b/"},
    };
    for (const auto& [base, url] : cases) EXPECT_EQ(absolute_base_url(base), url) << base;
}

class TopLevelTest : public ::testing::Test {
protected:
    RecordingResource json;
    RecordingResource upload;
    // Declared after the two children, so they are built before top refers to them and destroyed
    // after it.
    TopLevel top{"/ostrel", {{"json", json}, {"upload", upload}}};
};

TEST_F(TopLevelTest, RoutesByFirstSegmentWithOrWithoutTheBase)
{
    struct Case {
        std::string path;
        std::optional<std::string> header;
        RecordingResource* child;
        std::vector<std::string> rest;
        std::string base_path;
    };
    // Cases: the base prefix is optional. An empty header leaves the configured base. Repeated
    // slashes are skipped, so "//upload/a/b" reaches upload with a and b. A trailing slash leaves
    // one empty segment.
    const std::vector<Case> cases = {
        {"/ostrel/json", std::nullopt, &json, {}, "/ostrel/"},
        {"/json", std::nullopt, &json, {}, "/ostrel/"},
        {"/json", "proxy", &json, {}, "/proxy/"},
        {"/json", "/deep/proxy/", &json, {}, "/deep/proxy/"},
        {"/json", "", &json, {}, "/ostrel/"},
        {"//upload/a/b", std::nullopt, &upload, {"a", "b"}, "/ostrel/"},
        {"/ostrel/upload/", std::nullopt, &upload, {""}, "/ostrel/"},
    };
    for (const auto& c : cases) {
        // The child this case does not target must see no new call.
        RecordingResource& other = c.child == &json ? upload : json;
        const int before = other.calls;
        const auto request = request_for(c.path, c.header);
        EXPECT_EQ(answer_of(top.handle(request)).status, 200) << c.path;
        EXPECT_EQ(c.child->seen_rest, c.rest) << c.path;
        EXPECT_EQ(c.child->seen_base, c.base_path) << c.path;
        EXPECT_EQ(request->base_path, c.base_path) << c.path;
        EXPECT_EQ(other.calls, before) << c.path;
    }
}

TEST_F(TopLevelTest, TheRootAndTheBaseAreTheTopLevelItself)
{
    // The root, the base with or without its slash, and "//" all give the index page, never a
    // child.
    for (const char* path : {"/", "/ostrel", "/ostrel/", "//"}) {
        const WebResponse response = answer_of(top.handle(request_for(path)));
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.content_type, "text/html; charset=utf-8") << path;
        EXPECT_NE(response.body.find("gettext.js"), std::string::npos) << path;
    }
    EXPECT_EQ(json.calls + upload.calls, 0);
}

TEST_F(TopLevelTest, UnknownSegmentsAndTraversalAreNotFound)
{
    ostrel::test::LogCapture logs;
    // A NUL byte, held through the length-9 constructor, and backslash-dotted names are also
    // refused. Two of the eight paths get a 404 without the "Refused the path" warning.
    const std::vector<std::string> paths = {
        "/unknown", "/ostrel/ostrel/x", "/json/../../etc/passwd",     "/./json",
        "/..",      "/upload/..",       std::string("/json/a\0b", 9), "/json/a\\..\\b",
    };
    for (const auto& path : paths) EXPECT_EQ(answer_of(top.handle(request_for(path))).status, 404) << path;
    EXPECT_EQ(json.calls + upload.calls, 0);
    EXPECT_EQ(logs.count(log::WARNING, "Refused the path"), paths.size() - 2);
}

TEST_F(TopLevelTest, HostileBaseHeadersAreRefusedAndNeverEchoed)
{
    ostrel::test::LogCapture logs;
    // Covers CR LF, markup, a space, ".." and "." segments, a semicolon, and a value one character
    // over MAX_BASE_LENGTH. Each must give a bare 400 that sets no header, echoes nothing and logs
    // one single-line warning.
    const std::vector<std::string> headers = {
        "a\r\nSet-Cookie: x=1", "<script>alert(1)</script>",           "/pro xy/", "/../admin", "a/./b",
        "proxy;path=/",         std::string(MAX_BASE_LENGTH + 1, 'a'),
    };
    for (const auto& header : headers) {
        const auto request = request_for("/json", header);
        const WebResponse response = answer_of(top.handle(request));
        EXPECT_EQ(response.status, 400) << header;
        EXPECT_EQ(response.body.find(header), std::string::npos);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_TRUE(request->response_headers.empty());
    }
    EXPECT_EQ(json.calls, 0);
    EXPECT_EQ(logs.count(log::WARNING, "Refused the x-ostrel-base header"), headers.size());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find('\n'), std::string::npos);
    // A base of exactly MAX_BASE_LENGTH characters is still accepted.
    EXPECT_EQ(answer_of(top.handle(request_for("/json", std::string(MAX_BASE_LENGTH, 'a')))).status, 200);
}

// put_child over an existing name replaces that child. handler() routes just like handle, and
// after remove_child the name is a 404.
TEST_F(TopLevelTest, ChildrenCanBeReplacedAndRemoved)
{
    RecordingResource replacement;
    top.put_child("json", replacement);
    EXPECT_EQ(answer_of(top.handler()(request_for("/json/x"))).status, 200);
    EXPECT_EQ(replacement.calls, 1);
    EXPECT_EQ(json.calls, 0);
    top.remove_child("json");
    EXPECT_EQ(answer_of(top.handle(request_for("/json"))).status, 404);
}

// A throw inside render and a failed result both become a 500, and each logs the error's message
// once.
TEST_F(TopLevelTest, AFailingChildAnswersServerError)
{
    FailingResource throwing(true);
    FailingResource failing(false);
    top.put_child("throws", throwing);
    top.put_child("fails", failing);
    ostrel::test::LogCapture logs;
    EXPECT_EQ(answer_of(top.handle(request_for("/throws"))).status, 500);
    EXPECT_EQ(answer_of(top.handle(request_for("/fails"))).status, 500);
    EXPECT_EQ(logs.count(log::ERROR, "render broke"), 1u);
    EXPECT_EQ(logs.count(log::ERROR, "render failed later"), 1u);
}

// The real JSON endpoint answers a plain GET with 405, which shows the request passed through the
// base and reached it with base_path already set.
TEST(TopLevelWithJson, TheJsonEndpointIsReachedUnderTheConfiguredBase)
{
    ostrel::test::VirtualLoop vl;
    JSON endpoint;
    TopLevel top("/ostrel", {{"json", endpoint}});
    const auto request = request_for("/ostrel/json");
    EXPECT_EQ(answer_of(top.handle(request)).status, 405);
    EXPECT_EQ(request->base_path, "/ostrel/");
}

}  // namespace
}  // namespace ostrel::web
