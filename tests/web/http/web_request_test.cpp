/*
 * Exercises WebRequest's read helpers and its response-header guard on requests built by hand,
 * without a server. It covers cookie lookup across Cookie headers, first-wins headers against
 * last-wins query values, refused header names and values, and the shared flag behind client_gone.
 */
#include "ostrel/ui/web/http/web_request.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrel::web {
namespace {

// Builds a request with only its header list filled in, leaving every other field at its default.
WebRequest with_headers(HeaderList headers)
{
    WebRequest request;
    request.headers = std::move(headers);
    return request;
}

struct CookieCase {
    const char* what;
    HeaderList headers;
    // std::nullopt means no such cookie, while "" means the cookie is present with an empty value.
    std::optional<std::string> expected;
};

TEST(WebRequestTest, ReadsTheSessionCookie)
{
    const std::vector<CookieCase> cases{
        {"alone", {{"cookie", "_session_id=abc123"}}, "abc123"},
        {"among others, blanks around", {{"cookie", "theme=dark ;  _session_id = abc123 ; lang=en"}}, "abc123"},
        {"quoted", {{"cookie", "_session_id=\"abc123\""}}, "abc123"},
        {"in a second Cookie header", {{"cookie", "theme=dark"}, {"cookie", "_session_id=abc123"}}, "abc123"},
        {"first of two wins", {{"cookie", "_session_id=first; _session_id=second"}}, "first"},
        {"empty value", {{"cookie", "_session_id="}}, ""},
        {"a longer name is another cookie", {{"cookie", "x_session_id=abc; _session_idx=def"}}, std::nullopt},
        {"a pair without '=' is skipped", {{"cookie", "_session_id; other=1"}}, std::nullopt},
        {"empty pairs and a trailing ';'", {{"cookie", ";;_session_id=abc;"}}, "abc"},
        {"only in another header", {{"x-cookie", "_session_id=abc"}}, std::nullopt},
        {"no header", {}, std::nullopt},
    };
    // Names match exactly after blanks are trimmed, so x_session_id and _session_idx never count,
    // and quotes around a value are dropped.
    for (const auto& c : cases) EXPECT_EQ(with_headers(c.headers).cookie("_session_id"), c.expected) << c.what;
}

TEST(WebRequestTest, HeaderIsTheFirstAndQueryValueTheLast)
{
    // Both lists repeat a key so the two rules can be told apart: header() must give the first
    // accept and query_value() the last name.
    WebRequest request = with_headers({{"accept", "text/html"}, {"accept", "application/json"}});
    request.query = {{"name", "one"}, {"other", "x"}, {"name", "two"}};

    EXPECT_EQ(request.header("accept"), "text/html");
    EXPECT_EQ(request.header("content-type"), std::nullopt);
    EXPECT_EQ(request.query_value("name"), "two");
    EXPECT_EQ(request.query_value("missing"), std::nullopt);
}

TEST(WebRequestTest, AddResponseHeaderRefusesWhatWouldSplitTheAnswer)
{
    WebRequest request;
    request.add_response_header("Set-Cookie", "_session_id=abc; Path=/; HttpOnly");
    ASSERT_EQ(request.response_headers.size(), 1u);
    EXPECT_EQ(request.response_headers[0].first, "Set-Cookie");

    // Each pair would put a line break, a NUL or a colon into the header block, or it has an empty
    // name.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"Set-Cookie", "a=b\r\nLocation: http://elsewhere/"},
        {"Set-Cookie", "a=b\nX: y"},
        {"Set-Cookie", "a=b\rX: y"},
        {"Set-Cookie", std::string("a=b\0c", 5)},
        {"X-Bad\r\nName", "1"},
        {"X-Bad:Name", "1"},
        {"", "1"},
    };
    for (const auto& [name, value] : refused)
        EXPECT_THROW(request.add_response_header(name, value), std::invalid_argument) << name << ": " << value;
    // Refused calls must throw before appending anything, so only the one accepted header remains.
    EXPECT_EQ(request.response_headers.size(), 1u);
}

TEST(WebRequestTest, ClientGoneFollowsTheFlagItWasGiven)
{
    WebRequest request;
    EXPECT_FALSE(request.client_gone());
    auto gone = std::make_shared<bool>(false);
    // The request keeps the shared_ptr, so a later write through gone is seen by client_gone(), as
    // the next lines check.
    request.set_gone_flag(gone);
    EXPECT_FALSE(request.client_gone());
    *gone = true;
    EXPECT_TRUE(request.client_gone());
}

}  // namespace
}  // namespace ostrel::web
