#include "ostrel/ui/web/http/http_server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/platform/tls.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpTestClient;
using test::RawHTTPConnection;

using Route = std::function<Pending<WebResponse>(const WebRequestPtr&)>;

// 200 repeats of a 28-byte line, 5600 bytes, repetitive enough that gzip makes it shorter.
const std::string TEXT = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "a compressible line of text\n";
    return text;
}();

// compressible only allows the answer to be gzipped; whether it is gzipped depends on the request.
WebResponse text_response(std::string body, bool compressible = false)
{
    WebResponse response;
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(body);
    response.compressible = compressible;
    return response;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A real server on 127.0.0.1 in this thread's loop; clients run on other
// threads while the loop runs here.
class HTTPServerTest : public ::testing::Test {
protected:
    HTTPServerTest()
    {
        // /upload answers like /text and is the path given a larger body limit in the size tests.
        routes["/text"] = [](const WebRequestPtr&) { return Pending<WebResponse>::ready(text_response(TEXT)); };
        routes["/gzip"] = [](const WebRequestPtr&) { return Pending<WebResponse>::ready(text_response(TEXT, true)); };
        routes["/upload"] = routes["/text"];
    }

    HTTPServerOptions options() const
    {
        HTTPServerOptions o;
        o.interface = "127.0.0.1";
        // Port 0 lets the system choose a free port; port() reads back the one bound.
        o.port = 0;
        o.server_token = "ostrel-test";
        return o;
    }
    void listen(const HTTPServerOptions& o) { server->listen(o); }
    std::uint16_t port() const { return server->bound_port(); }

    // Runs f on another thread and the loop here until f is done.
    template <typename F>
    auto off_loop(F f)
    {
        // The client must run off this thread, because the server only advances while the loop
        // runs here; result.get() rethrows anything the client threw.
        auto result = std::async(std::launch::async, std::move(f));
        EXPECT_TRUE(loop.run_until([&] { return result.wait_for(0s) == std::future_status::ready; }, Duration(60)));
        return result.get();
    }
    HttpReply get(const std::string& target, const test::HttpHeaders& headers = {})
    {
        return off_loop([&] { return HttpTestClient(port()).get(target, headers); });
    }
    std::string exchange_raw(const std::string& bytes)
    {
        return off_loop([&] {
            RawHTTPConnection raw(port());
            raw.send(bytes);
            return raw.read_until_closed();
        });
    }
    void run_until(const std::function<bool()>& done) { ASSERT_TRUE(loop.run_until(done)); }

    Loop loop;
    std::map<std::string, Route> routes;
    std::vector<WebRequestPtr> seen;
    // Every request is recorded before dispatch, so seen also counts those answered 404. A route
    // may answer later through a Pending it resolves.
    std::unique_ptr<HTTPServer> server = std::make_unique<HTTPServer>(loop, [this](const WebRequestPtr& request) {
        seen.push_back(request);
        const auto found = routes.find(request->path);
        if (found == routes.end()) return Pending<WebResponse>::ready(WebResponse::empty(404));
        return found->second(request);
    });
};

TEST_F(HTTPServerTest, HandsTheHandlerADecodedRequestAndWritesItsAnswer)
{
    routes["/a b/c/d"] = [](const WebRequestPtr& request) {
        request->add_response_header("Set-Cookie", "_session_id=s1; Path=/; HttpOnly");
        request->add_response_header("Set-Cookie", "theme=dark; Path=/");
        WebResponse response = text_response("body");
        response.headers.emplace_back("X-Answer", "42");
        return Pending<WebResponse>::ready(response);
    };
    listen(options());

    const auto replies = off_loop([&] {
        HttpTestClient client(port());
        std::vector<HttpReply> out;
        out.push_back(
            client.request("POST", "/a%20b/c%2Fd?x=1&y=a+b%26c&x=2&flag", "posted\r\nbytes", {{"X-Custom", "Value"}}));
        out.push_back(client.get("/nowhere"));
        return out;
    });

    ASSERT_EQ(seen.size(), 2u);
    const WebRequest& request = *seen[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/a b/c/d");
    EXPECT_EQ(request.query, (HeaderList{{"x", "1"}, {"y", "a b&c"}, {"x", "2"}, {"flag", ""}}));
    // Header lookup ignores case.
    EXPECT_EQ(request.header("x-custom"), "Value");
    EXPECT_EQ(request.body, "posted\r\nbytes");
    EXPECT_EQ(request.client_address, "127.0.0.1");
    EXPECT_FALSE(request.secure);
    EXPECT_FALSE(request.client_gone());

    const HttpReply& reply = replies[0];
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "body");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("content-length"), "4");
    EXPECT_EQ(reply.header("server"), "ostrel-test");
    EXPECT_EQ(reply.header("x-answer"), "42");
    // Headers added on the request and on the response are both written, and the two Set-Cookie
    // values stay separate.
    EXPECT_EQ(reply.header_values("set-cookie"),
              (std::vector<std::string>{"_session_id=s1; Path=/; HttpOnly", "theme=dark; Path=/"}));
    // The cookie came back with the next request.
    EXPECT_EQ(seen[1]->cookie("_session_id"), "s1");
    EXPECT_EQ(replies[1].status, 404);
    EXPECT_EQ(replies[1].body, "");
    // The empty 404 carries no content type.
    EXPECT_EQ(replies[1].header("content-type"), std::nullopt);
}

TEST_F(HTTPServerTest, KeepsOneConnectionAliveForManyRequests)
{
    listen(options());
    const auto [statuses, connections] = off_loop([&] {
        HttpTestClient client(port());
        std::vector<int> out;
        // Alternates 404 and 200; a 404 does not close the connection, so all four requests go
        // over one.
        for (int i = 0; i < 4; ++i) out.push_back(client.get(i % 2 ? "/text" : "/missing").status);
        return std::make_pair(out, client.connections_made());
    });
    EXPECT_EQ(statuses, (std::vector<int>{404, 200, 404, 200}));
    EXPECT_EQ(connections, 1);
}

TEST_F(HTTPServerTest, CompressesOnlyMarkedAnswersForBrowsersAcceptingGzip)
{
    struct Case {
        const char* path;
        std::optional<std::string> accept_encoding;
        bool gzipped;
    };
    // Compression needs both a compressible answer and gzip accepted. q=0 refuses gzip, * accepts
    // it unless q=0, identity alone refuses it, and the coding name is matched ignoring case.
    const std::vector<Case> cases{
        {"/gzip", "gzip, deflate, br", true},   {"/gzip", std::nullopt, false}, {"/text", "gzip", false},
        {"/gzip", "gzip;q=0, deflate", false},  {"/gzip", "*", true},           {"/gzip", "identity", false},
        {"/gzip", "deflate, GZIP;q=0.5", true}, {"/gzip", "*;q=0", false},
    };
    listen(options());
    for (const auto& c : cases) {
        test::HttpHeaders headers;
        if (c.accept_encoding) headers.emplace_back("Accept-Encoding", *c.accept_encoding);
        const HttpReply reply = get(c.path, headers);
        const std::string what = std::string(c.path) + " " + c.accept_encoding.value_or("<none>");
        EXPECT_EQ(reply.status, 200) << what;
        EXPECT_EQ(reply.body, TEXT) << what;
        EXPECT_EQ(reply.gzipped, c.gzipped) << what;
        // Vary: Accept-Encoding is sent only with a gzipped answer.
        EXPECT_EQ(reply.header("vary"), c.gzipped ? std::optional<std::string>("Accept-Encoding") : std::nullopt)
            << what;
        if (c.gzipped) {
            EXPECT_LT(std::stoul(*reply.header("content-length")), TEXT.size()) << what;
        }
    }
}

TEST_F(HTTPServerTest, AnswersFailuresAndUnsafeHeadersWith500)
{
    // GET on /json answers 405, showing that an ordinary non-200 status passes through unchanged.
    routes["/json"] = [](const WebRequestPtr& request) {
        return Pending<WebResponse>::ready(WebResponse::empty(request->method == "POST" ? 200 : 405));
    };
    routes["/throws"] = [](const WebRequestPtr&) -> Pending<WebResponse> { throw std::runtime_error("thrown"); };
    routes["/fails"] = [](const WebRequestPtr&) {
        return Pending<WebResponse>::failed(Failure(std::runtime_error("failed later")));
    };
    routes["/split-header"] = [](const WebRequestPtr&) {
        WebResponse response = text_response("secret");
        // A header value holding CR or LF, whether on the response or added to the request's
        // response headers, turns the answer into an empty 500, so none of its headers are sent.
        response.headers.emplace_back("X-Evil", "a\r\nSet-Cookie: injected=1");
        return Pending<WebResponse>::ready(response);
    };
    routes["/split-cookie"] = [](const WebRequestPtr& request) {
        request->response_headers.emplace_back("Set-Cookie", "a=b\nLocation: /elsewhere");
        return Pending<WebResponse>::ready(text_response("secret"));
    };
    // 1200 is outside the status range and is also answered with 500.
    routes["/bad-status"] = [](const WebRequestPtr&) { return Pending<WebResponse>::ready(WebResponse::empty(1200)); };
    listen(options());
    test::LogCapture logs(log::ERROR);

    const std::vector<std::pair<std::string, int>> cases{
        {"/json", 405},         {"/throws", 500},       {"/fails", 500},
        {"/split-header", 500}, {"/split-cookie", 500}, {"/bad-status", 500},
    };
    for (const auto& [path, status] : cases) {
        const HttpReply reply = get(path);
        EXPECT_EQ(reply.status, status) << path;
        EXPECT_EQ(reply.body, "") << path;
        EXPECT_EQ(reply.header("set-cookie"), std::nullopt) << path;
        EXPECT_EQ(reply.header("location"), std::nullopt) << path;
        EXPECT_EQ(reply.header("x-evil"), std::nullopt) << path;
    }
    // The thrown, failed and X-Evil cases are each expected once in the error log.
    EXPECT_EQ(logs.count(log::ERROR, "thrown"), 1u);
    EXPECT_EQ(logs.count(log::ERROR, "failed later"), 1u);
    EXPECT_EQ(logs.count(log::ERROR, "X-Evil"), 1u);
}

TEST_F(HTTPServerTest, RefusesMalformedRequestsWith400AndCloses)
{
    // Each case is malformed in one way: no HTTP request line, a bad or truncated percent escape
    // in path or query, an escape decoding to NUL, an absolute URL as target, a non-numeric
    // length, a bad chunk size, or a header line without a colon.
    const std::vector<std::string> cases{
        "NOT HTTP AT ALL\r\n\r\n",
        "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /a%0 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /text?q=%g1 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET http://elsewhere/text HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /text HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "POST /text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET /text HTTP/1.1\r\nBad Header\r\n\r\n",
    };
    auto o = options();
    o.request_timeout = 1s;
    listen(o);
    for (const auto& bytes : cases) {
        const std::string answer = exchange_raw(bytes);
        EXPECT_TRUE(starts_with(answer, "HTTP/1.1 400")) << bytes << " -> " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << bytes;
    }
    // None reaches the handler, and the server still answers a good request afterwards.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(get("/text").status, 200);
}

TEST_F(HTTPServerTest, RefusesOversizeHeadersAndBodies)
{
    auto o = options();
    o.header_limit = 4096;
    o.request_timeout = 1s;
    // Bodies may be 64 KiB on /upload but only 1024 bytes elsewhere.
    o.body_limit = [](std::string_view path) { return path == "/upload" ? std::size_t{64 * 1024} : std::size_t{1024}; };
    listen(o);
    const std::string big(2000, 'b');
    // Splits the body into 500-byte chunks, 1f4 in hex, so 2000 bytes make four chunks plus the
    // closing zero chunk.
    const auto chunked = [](const std::string& path, const std::string& body) {
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 500) request += "1f4\r\n" + body.substr(at, 500) + "\r\n";
        return request + "0\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string status_line;
    };
    // Headers over 4096 bytes give 431. A body over the path's limit gives 413, whether declared
    // by Content-Length, even before it is sent, or given by chunk sizes.
    const std::vector<Case> cases{
        {"header", "GET /text HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'h') + "\r\n\r\n", "HTTP/1.1 431"},
        // Beast bounds the request line and the fields each on its own once
        // the first read holds the whole request line.
        {"request line and fields each under the limit, together over it",
         "GET /text?q=" + std::string(380, 'q') + " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3800, 'h') +
             "\r\n\r\n",
         "HTTP/1.1 431"},
        {"declared length, body not sent", "POST /text HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n",
         "HTTP/1.1 413"},
        {"declared length with body", "POST /text HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + big,
         "HTTP/1.1 413"},
        {"chunked", chunked("/text", big), "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange_raw(c.bytes);
        EXPECT_TRUE(starts_with(answer, c.status_line)) << c.what << " -> " << answer;
    }
    EXPECT_TRUE(seen.empty());

    // The larger limit of another path, by length and chunked.
    const std::string first =
        exchange_raw("POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2000\r\n\r\n" + big);
    EXPECT_TRUE(starts_with(first, "HTTP/1.1 200")) << first;
    std::string second_request = chunked("/upload", big);
    // Adds Connection: close before the blank line that ends the header, so the server closes and
    // read_until_closed returns.
    second_request.insert(second_request.find("\r\n\r\n"), "\r\nConnection: close");
    const std::string second = exchange_raw(second_request);
    EXPECT_TRUE(starts_with(second, "HTTP/1.1 200")) << second;
    // Only the two /upload requests reached the handler, each with its full 2000-byte body.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]->body, big);
    EXPECT_EQ(seen[1]->body, big);
}

// The parser's own default (1 MiB) must not apply before the path's limit
// does: a path may take more.
TEST_F(HTTPServerTest, APathsLimitAboveOneMebibyteApplies)
{
    constexpr std::size_t MIB = 1024 * 1024;
    auto o = options();
    // /upload allows 3 MiB, above the 1 MiB parser default; other paths allow 1024 bytes.
    o.body_limit = [](std::string_view path) { return path == "/upload" ? 3 * MIB : std::size_t{1024}; };
    listen(o);
    const std::string body(2 * MIB, 'u');
    const auto request = [](const std::string& head, const std::string& rest) {
        return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + head + "\r\n\r\n" + rest;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string status_line;
    };
    // The chunked case sends one chunk of 200000 hex, which is 2097152 bytes or 2 MiB. The last
    // case declares 3 MiB plus one and sends no body.
    const std::vector<Case> cases{
        {"declared length", request("Content-Length: " + std::to_string(body.size()), body), "HTTP/1.1 200"},
        {"chunked", request("Transfer-Encoding: chunked", "200000\r\n" + body + "\r\n0\r\n\r\n"), "HTTP/1.1 200"},
        {"declared length over the path's limit", request("Content-Length: " + std::to_string(3 * MIB + 1), ""),
         "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange_raw(c.bytes);
        EXPECT_TRUE(starts_with(answer, c.status_line)) << c.what << " -> " << answer.substr(0, 200);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]->body, body);
    EXPECT_EQ(seen[1]->body, body);
}

TEST_F(HTTPServerTest, AnswersExpectContinueBeforeTheBody)
{
    listen(options());
    const auto [interim, final_answer] = off_loop([&] {
        RawHTTPConnection raw(port());
        // Only the header is sent first; the server must answer 100 Continue before the client
        // sends the five body bytes.
        raw.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        std::string first = raw.read_some();
        raw.send("hello");
        return std::make_pair(first, raw.read_some());
    });
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(starts_with(final_answer, "HTTP/1.1 200")) << final_answer;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]->body, "hello");
}

TEST_F(HTTPServerTest, ClosesConnectionsThatSendNothingOrIdleTooLong)
{
    auto o = options();
    // Both timeouts are one second, so the silent, partial and idle connections close within the
    // test.
    o.request_timeout = 1s;
    o.keep_alive_timeout = 1s;
    listen(o);
    std::vector<std::unique_ptr<RawHTTPConnection>> silent;
    // Twenty connections that send nothing, and one whose header is never finished.
    for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawHTTPConnection>(port()));
    auto partial = std::make_unique<RawHTTPConnection>(port());
    partial->send("GET /text HTTP/1.1\r\nHost: x\r\n");

    // The silent ones do not keep others from being served.
    EXPECT_EQ(get("/text").status, 200);

    // Each is closed with nothing written to it, not even an error answer.
    for (auto& connection : silent) EXPECT_EQ(off_loop([&] { return connection->read_until_closed(); }), "");
    EXPECT_EQ(off_loop([&] { return partial->read_until_closed(); }), "");

    // A kept-alive connection gets its answer, then is closed when idle.
    const std::string kept = exchange_raw("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(starts_with(kept, "HTTP/1.1 200")) << kept;
    EXPECT_EQ(kept.find("Connection: close"), std::string::npos);
    // The kept-alive connection is closed after its idle timeout, leaving none open.
    run_until([&] { return server->connection_count() == 0; });
}

TEST_F(HTTPServerTest, AtTheCapsAnOlderConnectionMakesRoom)
{
    Pending<WebResponse> later;
    routes["/slow"] = [&](const WebRequestPtr&) { return later; };
    auto o = options();
    // At most two connections per address and three in all.
    o.max_connections_per_address = 2;
    o.max_connections = 3;
    // Longer than the client waits: only making room closes one.
    o.request_timeout = 60s;
    listen(o);
    const auto open_from = [&](const std::string& source) {
        // source is the address the connection comes from as the server sees it, so one test can
        // act as several clients on the loopback range.
        return std::make_unique<RawHTTPConnection>(port(), "127.0.0.1", 30000ms, source);
    };
    // Runs the loop until the server has closed the connection.
    const auto closed = [&](RawHTTPConnection& connection) {
        return off_loop([&] { return connection.read_until_closed(); }) == "";
    };

    auto first = open_from("127.0.0.1");
    run_until([&] { return server->connection_count() == 1; });
    auto busy = open_from("127.0.0.1");
    busy->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    run_until([&] { return seen.size() == 1; });
    // Two from 127.0.0.1 are open: the newcomer is taken, and the one that
    // waits for a request goes rather than the older one being answered.
    auto third = open_from("127.0.0.1");
    // first had sent nothing, so it is closed to make room for third, while busy, with a request
    // in flight, is kept.
    EXPECT_TRUE(closed(*first));
    EXPECT_EQ(server->connection_count(), 2u);

    // Three are open in all: the address holding the most gives one up.
    auto elsewhere = open_from("127.0.0.2");
    run_until([&] { return server->connection_count() == 3; });
    auto another = open_from("127.0.0.3");
    EXPECT_TRUE(closed(*third));
    EXPECT_EQ(server->connection_count(), 3u);

    // When every connection of that address is being answered, its oldest
    // is given up but first sends its answer, with the close announced.
    auto last = open_from("127.0.0.4");
    run_until([&] { return server->connection_count() == 4; });
    EXPECT_FALSE(seen[0]->client_gone());
    // Resolving the slow answer lets busy finish. Its answer is written with Connection: close,
    // and the count falls back to three.
    later.resolve(text_response("still delivered"));
    const std::string delivered = off_loop([&] { return busy->read_until_closed(); });
    EXPECT_TRUE(starts_with(delivered, "HTTP/1.1 200")) << delivered;
    EXPECT_NE(delivered.find("Connection: close"), std::string::npos) << delivered;
    EXPECT_NE(delivered.find("still delivered"), std::string::npos) << delivered;
    run_until([&] { return server->connection_count() == 3; });

    // The newest are served.
    for (auto* connection : {elsewhere.get(), another.get(), last.get()}) {
        // Each newer connection still gets its answer.
        connection->send("GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string answer = off_loop([&] { return connection->read_until_closed(); });
        EXPECT_TRUE(starts_with(answer, "HTTP/1.1 200")) << answer;
    }
}

TEST_F(HTTPServerTest, ConnectionsFinishingTheirAnswerCountForTheOverallCap)
{
    Pending<WebResponse> later;
    routes["/slow"] = [&](const WebRequestPtr&) { return later; };
    auto o = options();
    // One connection per address and two in all.
    o.max_connections_per_address = 1;
    o.max_connections = 2;
    o.request_timeout = 60s;
    listen(o);
    const auto open_from = [&](const std::string& source) {
        return std::make_unique<RawHTTPConnection>(port(), "127.0.0.1", 30000ms, source);
    };

    auto busy = open_from("127.0.0.1");
    busy->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    run_until([&] { return seen.size() == 1; });
    // Given up for room, it stays open to send its answer...
    auto second = open_from("127.0.0.1");
    // busy is given up for second but stays open for its answer, so both count and the browser is
    // not yet gone.
    run_until([&] { return server->connection_count() == 2; });
    EXPECT_FALSE(seen[0]->client_gone());
    // ...until the overall cap needs its place: then it goes before anyone
    // still counted for an address.
    auto elsewhere = open_from("127.0.0.2");
    // A third connection exceeds the overall cap. busy, already given up, is closed without its
    // answer and its request is marked gone.
    EXPECT_EQ(off_loop([&] { return busy->read_until_closed(); }), "");
    EXPECT_TRUE(seen[0]->client_gone());
    run_until([&] { return server->connection_count() == 2; });
    // The answer resolved after the close is not written anywhere.
    later.resolve(text_response("nobody reads this"));

    for (auto* connection : {second.get(), elsewhere.get()}) {
        connection->send("GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string answer = off_loop([&] { return connection->read_until_closed(); });
        EXPECT_TRUE(starts_with(answer, "HTTP/1.1 200")) << answer;
    }
}

TEST_F(HTTPServerTest, ServesHttpsWithTheDaemonKeys)
{
    test::TempConfigDir config;
    // Writes daemon.cert and daemon.pkey into the ssl folder of the temporary config directory.
    generate_ssl_keys();
    auto o = options();
    o.https = true;
    o.cert_file = get_config_dir("ssl") / "daemon.cert";
    o.pkey_file = get_config_dir("ssl") / "daemon.pkey";
    listen(o);

    const auto [replies, connections] = off_loop([&] {
        HttpTestClient client(port(), true);
        // gzip and keep-alive also work over TLS: both answers come on one connection.
        std::vector<HttpReply> out{client.get("/gzip", {{"Accept-Encoding", "gzip"}}), client.get("/text")};
        return std::make_pair(out, client.connections_made());
    });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_TRUE(replies[0].gzipped);
    EXPECT_EQ(replies[0].body, TEXT);
    EXPECT_EQ(replies[1].body, TEXT);
    EXPECT_EQ(connections, 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0]->secure);

    // Plain HTTP on the TLS port fails the handshake and is closed.
    const std::string answer = exchange_raw("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
    // Plain HTTP on the TLS port gets no HTTP answer and never reaches the handler.
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(HTTPServerTest, ListenFailsWithTheReason)
{
    listen(options());
    HTTPServer second(loop, [](const WebRequestPtr&) { return Pending<WebResponse>::ready(WebResponse::empty(200)); });
    auto o = options();
    // Binding the port the first server holds fails with EADDRINUSE and leaves second not
    // listening.
    o.port = port();
    try {
        second.listen(o);
        ADD_FAILURE() << "a port in use was bound";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    EXPECT_FALSE(second.listening());

    test::TempDir empty;
    o.port = 0;
    o.https = true;
    // Key files that do not exist make listen throw as well.
    o.cert_file = empty / "daemon.cert";
    o.pkey_file = empty / "daemon.pkey";
    EXPECT_THROW(second.listen(o), std::runtime_error);
    EXPECT_FALSE(second.listening());
}

TEST_F(HTTPServerTest, ListensOnAnIPv6Literal)
{
    auto o = options();
    o.interface = "::1";
    // Skips when the machine has no IPv6 loopback to bind.
    try {
        listen(o);
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_EQ(server->bound_address(), "::1");
    const HttpReply reply = off_loop([&] { return HttpTestClient(port(), false, "::1").get("/text"); });
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]->client_address, "::1");
}

TEST_F(HTTPServerTest, StopClosesIdleConnectionsAndDeliversPendingAnswers)
{
    Pending<WebResponse> later;
    routes["/slow"] = [&](const WebRequestPtr&) { return later; };
    listen(options());
    RawHTTPConnection idle(port());
    // The /slow request runs on its own thread, so the loop can still run here while stop waits
    // for it.
    auto reply = std::async(std::launch::async, [&] { return HttpTestClient(port()).get("/slow"); });
    run_until([&] { return !seen.empty(); });

    // stop ends listening at once and returns the same Pending on a second call. It closes idle
    // connections and stays unresolved while an answer is pending.
    auto stopped = server->stop();
    EXPECT_FALSE(server->listening());
    EXPECT_TRUE(server->stop().same_as(stopped));
    EXPECT_EQ(off_loop([&] { return idle.read_until_closed(); }), "");
    EXPECT_FALSE(stopped.is_ready());
    EXPECT_THROW(RawHTTPConnection(port(), "127.0.0.1", 5s), std::runtime_error);

    // Once resolved, the answer is written without keep-alive, and stop resolves true.
    later.resolve(text_response("finally"));
    run_until([&] { return reply.wait_for(0s) == std::future_status::ready; });
    const HttpReply answer = reply.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "finally");
    EXPECT_FALSE(answer.keep_alive);
    run_until([&] { return stopped.is_ready(); });
    EXPECT_TRUE(stopped.value());

    // Stopped, it is no longer listening.
    auto again = server->stop();
    // A stop after the server has stopped answers false at once.
    ASSERT_TRUE(again.is_ready());
    EXPECT_FALSE(again.value());
}

TEST_F(HTTPServerTest, StopOfAServerNeverListeningIsFalseAtOnce)
{
    // A server that never listened answers stop with false at once.
    auto stopped = server->stop();
    ASSERT_TRUE(stopped.is_ready());
    EXPECT_FALSE(stopped.value());
}

TEST_F(HTTPServerTest, DropsTheAnswerOfABrowserThatLeft)
{
    Pending<WebResponse> later;
    routes["/slow"] = [&](const WebRequestPtr&) { return later; };
    listen(options());
    auto raw = std::make_unique<RawHTTPConnection>(port());
    raw->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    run_until([&] { return !seen.empty(); });
    EXPECT_FALSE(seen[0]->client_gone());

    // Closing the client marks the request gone and drops the connection before any answer exists.
    raw.reset();
    run_until([&] { return seen[0]->client_gone(); });
    EXPECT_EQ(server->connection_count(), 0u);
    // The late answer has nowhere to go. run_ready runs what resolving it queued, before the next
    // request checks that the server still serves.
    later.resolve(text_response("nobody reads this"));
    loop.run_ready();
    EXPECT_EQ(get("/text").status, 200);
}

TEST_F(HTTPServerTest, DestroyingTheServerWithAnAnswerPendingIsSafe)
{
    Pending<WebResponse> later;
    routes["/slow"] = [&](const WebRequestPtr&) { return later; };
    listen(options());
    RawHTTPConnection raw(port());
    raw.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    run_until([&] { return !seen.empty(); });

    // Destroying the server marks the pending request gone. Resolving the answer afterwards writes
    // nothing, and the client sees the connection closed without an answer.
    server.reset();
    EXPECT_TRUE(seen[0]->client_gone());
    later.resolve(text_response("too late"));
    EXPECT_EQ(off_loop([&] { return raw.read_until_closed(); }), "");
}

}  // namespace
}  // namespace ostrel::web
