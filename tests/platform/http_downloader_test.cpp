/*
 * Exercises download_file end to end against a loopback HTTP server that replays canned raw
 * responses and records each request head. Each test routes a reply on the server, then calls
 * fetch, which starts the download and runs the event loop until the pending result settles. The
 * tests then check the returned path, the files left in a scratch folder, the recorded requests
 * and captured log lines. The helpers above the fixture build raw responses, zlib or gzip bodies
 * and fixed byte patterns. The server's request list grows across routes within one test, so
 * counts are taken relative to an earlier size.
 */
#include "ostrel/platform/http_downloader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using HeaderLines = test::HTTPHeaderLines;
using test::http_response;
using test::read_file;

// A 200 reply. Passing headers replaces the default list entirely, so a caller can send no
// Content-Type at all by passing an empty list.
std::string ok(std::string_view body, const HeaderLines& headers = {{"Content-Type", "application/x-bittorrent"}})
{
    return http_response(200, "OK", headers, body);
}

std::string redirect(int status, std::string_view location)
{
    // The body is filler; a followed redirect should never store it.
    return http_response(status, "Moved", {{"Location", std::string(location)}}, "elsewhere");
}

// Compresses data in one shot; window_bits picks the wrapper, following the zlib deflateInit2
// convention.
std::string compressed(std::string_view data, int window_bits)
{
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives an upper bound on the output, so a single Z_FINISH call has room to
    // finish the stream. The extra 64 bytes leave margin for the gzip header and trailer.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    // zlib's next_in is non-const, but deflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Trim to the bytes deflate actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
std::string gzip(std::string_view data)
{
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
    // wrapper.
    return compressed(data, 15 + 16);
}
std::string zlib(std::string_view data)
{
    // Plain 15 gives the zlib-wrapped form that HTTP "deflate" denotes.
    return compressed(data, 15);
}

// A zlib stream of empty stored blocks: many bytes on the wire that decode
// to nothing.
std::string empty_blocks_stream(int blocks)
{
    std::string out("\x78\x9c", 2);
    // Five bytes per block, so 2000 blocks put about 10,000 bytes on the wire while decoding to
    // zero bytes.
    for (int i = 0; i < blocks; ++i) out.append("\x00\x00\x00\xff\xff", 5);
    out.append("\x03\x00", 2);          // final, empty fixed-Huffman block
    out.append("\x00\x00\x00\x01", 4);  // Adler-32 of nothing
    return out;
}

// Covers all 256 byte values, including NUL and bytes that are not valid UTF-8, so a stored body
// proves a byte-for-byte copy.
std::string every_byte()
{
    std::string out;
    for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
    return out;
}

std::string random_bytes(std::size_t size)
{
    // The fixed seed makes every run send the same body. The cast keeps only the low byte of each
    // 32-bit draw.
    std::mt19937 generator(7);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(generator());
    return out;
}

void write_file(const fs::path& path, std::string_view content)
{
    // The temporary stream is flushed and closed at the end of the statement, before any later
    // read.
    std::ofstream(path, std::ios::binary) << content;
}

bool has_header_line(const std::string& head, const std::string& line)
{
    // Requiring CRLF on both sides matches a whole header line. This rules out the request line
    // and also rules out a longer value such as "User-Agent: Ostrel/2".
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

class HTTPDownloaderTest : public ::testing::Test {
protected:
    // A proxy from the environment must not see loopback traffic.
    void SetUp() override { ::setenv("no_proxy", "127.0.0.1", 1); }

    // The finished result of a download.
    Pending<std::string> fetch(const std::string& path, const fs::path& target, DownloadProgress callback = {},
                               HTTPHeaders headers = {}, bool force_filename = false, bool allow_compression = true,
                               bool handle_redirects = true, std::uint64_t max_size = DEFAULT_MAX_DOWNLOAD_SIZE)
    {
        return await(download_file(path.starts_with("/") ? server.url(path) : path, target.string(),
                                   std::move(callback), std::move(headers), force_filename, allow_compression,
                                   handle_redirects, max_size));
    }

    Pending<std::string> await(Pending<std::string> result)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(loop.run_until([&] { return result.is_ready(); }));
        result.ignore_failure();
        return result;
    }

    std::vector<std::string> entries(const fs::path& where) const
    {
        std::vector<std::string> names;
        // Sorted so comparisons do not depend on the order of directory iteration.
        for (const auto& entry : fs::directory_iterator(where)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> entries() const { return entries(folder); }

    test::LoopbackHTTPServer server;
    Loop loop;
    test::TempDir scratch;
    // Members are initialised in declaration order, so scratch must stay declared above folder for
    // this to read a constructed TempDir.
    const fs::path folder = scratch.path();
};

// ----- success --------------------------------------------------------------

TEST_F(HTTPDownloaderTest, StoresTheBodyInPlaceOfAnExistingFile)
{
    test::LogCapture log;
    const std::string body = every_byte();
    server.route("/a.torrent", ok(body));
    // A pre-existing target shows that the body replaces it under the same name. The entries check
    // below also shows that no temporary or backup file is left behind.
    write_file(folder / "a.torrent", "old content");

    const auto result = fetch("/a.torrent", folder / "a.torrent");

    ASSERT_TRUE(result.has_value()) << result.failure().describe();
    EXPECT_EQ(result.value(), (folder / "a.torrent").string());
    EXPECT_EQ(read_file(folder / "a.torrent"), body);
    EXPECT_EQ(entries(), std::vector<std::string>{"a.torrent"});
    EXPECT_EQ(log.count(log::DEBUG, "Download success!"), 1u);
}

TEST_F(HTTPDownloaderTest, SendsTheDefaultUserAgentAndAcceptedEncodings)
{
    server.route("/a", ok("x"));
    ASSERT_TRUE(fetch("/a", folder / "a").has_value());

    // The first recorded request. Its head is the request line followed by the header lines.
    const auto head = server.requests().at(0).head;
    EXPECT_TRUE(head.starts_with("GET /a HTTP/1.1\r\n")) << head;
    EXPECT_TRUE(has_header_line(head, "User-Agent: Ostrel")) << head;
    EXPECT_TRUE(has_header_line(head, "Accept-Encoding: gzip, x-gzip, deflate")) << head;
}

TEST_F(HTTPDownloaderTest, SendsTheCallersHeaders)
{
    server.route("/a", ok("x"));
    // A header with several values must go out as one line per value. A caller's lowercase
    // user-agent must displace the default, so header names are compared without regard to case.
    const HTTPHeaders headers{{"Cookie", {"session=1"}}, {"X-Many", {"one", "two"}}, {"user-agent", {"Mine/2"}}};
    ASSERT_TRUE(fetch("/a", folder / "a", {}, headers).has_value());

    const auto head = server.requests().at(0).head;
    for (const auto* line : {"Cookie: session=1", "X-Many: one", "X-Many: two", "user-agent: Mine/2"})
        EXPECT_TRUE(has_header_line(head, line)) << line << " missing from\n" << head;
    // The default agent must appear nowhere once the caller supplies one.
    EXPECT_EQ(head.find("Ostrel"), std::string::npos) << head;
}

TEST_F(HTTPDownloaderTest, RefusesHeaderValuesThatWouldAddHeaders)
{
    server.route("/a", ok("x"));
    // A CRLF inside a value would start a new header line on the wire.
    const auto result = fetch("/a", folder / "a", {}, {{"X-Evil", {"1\r\nInjected: yes"}}});

    ASSERT_TRUE(result.has_failed());
    EXPECT_TRUE(result.failure().is<std::invalid_argument>()) << result.failure().describe();
    // The value is refused before any connection is made: the server saw no request and no file
    // was created.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(entries().empty());
}

// ----- progress -------------------------------------------------------------

TEST_F(HTTPDownloaderTest, ReportsEveryPortionOnTheLoopThread)
{
    // 600 KiB is large enough to arrive in several portions, so the callback runs more than once.
    const std::string body = random_bytes(600 * 1024);
    struct Case {
        const char* name;
        bool with_length;
        std::uint64_t expected;
    };
    // The length reported to the callback is the announced body size, or 0 when the reply carries
    // no Content-Length.
    for (const Case& c : {Case{"with content-length", true, body.size()}, Case{"without content-length", false, 0}}) {
        SCOPED_TRACE(c.name);
        server.route("/big",
                     http_response(200, "OK", {{"Content-Type", "application/octet-stream"}}, body, c.with_length));
        std::string seen;
        bool counts_match = true;
        bool all_on_loop_thread = true;
        bool after_result = false;
        bool finished = false;
        std::vector<std::uint64_t> expected;
        auto result = download_file(server.url("/big"), (folder / "big").string(),
                                    [&](std::string_view data, std::uint64_t received, std::uint64_t length) {
                                        // Each flag latches: a single bad call keeps it in its
                                        // failing state for the rest of the download.
                                        all_on_loop_thread = all_on_loop_thread && loop.in_loop_thread();
                                        after_result = after_result || finished;
                                        seen.append(data);
                                        // received must be the running total of every portion so
                                        // far, not the size of this portion.
                                        counts_match = counts_match && received == seen.size();
                                        expected.push_back(length);
                                    });
        // finished is set on either outcome, so run_until stops even when the download fails.
        result.add_callbacks([&](const std::string&) { finished = true; }, [&](const Failure&) { finished = true; });
        ASSERT_TRUE(loop.run_until([&] { return finished; }));
        // Drains tasks queued behind the result, so a late progress call would still be caught by
        // after_result.
        loop.run_ready();  // anything still queued behind the result
        ASSERT_TRUE(result.has_value()) << result.failure().describe();

        EXPECT_TRUE(all_on_loop_thread);
        EXPECT_FALSE(after_result);
        EXPECT_EQ(seen, body);
        EXPECT_TRUE(counts_match);
        ASSERT_FALSE(expected.empty());
        // Every call must carry the same length value, taken from the case.
        EXPECT_TRUE(std::all_of(expected.begin(), expected.end(), [&](auto e) { return e == c.expected; }));
    }
}

TEST_F(HTTPDownloaderTest, ReportsPortionsAsTheyArriveButReplacesTheTargetOnlyAtTheEnd)
{
    const std::string first(1000, 'a');
    const std::string rest(1000, 'b');
    const std::string raw = ok(first + rest);
    // Sends raw.size() - rest.size() bytes, that is the head plus the first 1000 body bytes, then
    // waits for release().
    server.route("/slow", test::ScriptedReply(raw, raw.size() - rest.size()));
    write_file(folder / "slow", "old");
    std::string seen;
    auto result = download_file(server.url("/slow"), (folder / "slow").string(),
                                [&](std::string_view data, std::uint64_t, std::uint64_t) { seen.append(data); });

    // The server holds back the rest of the body until released.
    ASSERT_TRUE(loop.run_until([&] { return seen.size() >= first.size(); }));
    // The first portion is reported while the result is still pending and the old file is
    // untouched. The target changes only once the whole body is in.
    EXPECT_EQ(seen, first);
    EXPECT_FALSE(result.is_ready());
    EXPECT_EQ(read_file(folder / "slow"), "old");

    server.release();
    // Runs the loop again until the released remainder completes the download.
    result = await(std::move(result));
    ASSERT_TRUE(result.has_value()) << result.failure().describe();
    EXPECT_EQ(seen, first + rest);
    EXPECT_EQ(read_file(folder / "slow"), first + rest);
}

// ----- HTTP errors ----------------------------------------------------------

TEST_F(HTTPDownloaderTest, AnErrorStatusFailsAndLeavesTheTargetAlone)
{
    for (const auto& [status, reason] : std::vector<std::pair<int, std::string>>{
             {400, "Bad Request"}, {404, "Not Found"}, {503, "Service Unavailable"}}) {
        SCOPED_TRACE(status);
        test::LogCapture log;
        server.route("/missing", http_response(status, reason, {{"Content-Type", "text/html"}}, "<p>no such file</p>"));
        write_file(folder / "a.torrent", "kept");
        bool called = false;

        // The callback must never see the error page as body data.
        const auto result = fetch("/missing", folder / "a.torrent", [&](auto...) { called = true; });

        ASSERT_TRUE(result.has_failed());
        const auto* error = result.failure().get<HTTPError>();
        ASSERT_NE(error, nullptr) << result.failure().describe();
        EXPECT_EQ(error->status(), status);
        EXPECT_FALSE(result.failure().is<RedirectError>());
        const std::string message = std::to_string(status) + " " + reason;
        // The exception text is the status code and reason phrase, for example "404 Not Found".
        EXPECT_STREQ(error->what(), message.c_str());
        EXPECT_FALSE(called) << "the error page was reported as the body";
        EXPECT_EQ(read_file(folder / "a.torrent"), "kept");
        EXPECT_EQ(entries(), std::vector<std::string>{"a.torrent"});
        // Exactly one warning names the URL in quotes, followed by the same status text.
        EXPECT_EQ(log.count(log::WARNING,
                            "Error occurred downloading file from \"" + server.url("/missing") + "\": " + message),
                  1u);
    }
}

TEST_F(HTTPDownloaderTest, AnUnreachableServerFailsWithTheClientsError)
{
    // Held without a listener: the connection is refused.
    const test::HeldPort closed;
    // The port stays reserved for the test's duration, so nothing else can start listening on it.
    const std::string url = test::http_url(closed.port(), "/a");
    test::LogCapture log;

    const auto result = fetch(url, folder / "a");

    ASSERT_TRUE(result.has_failed());
    EXPECT_TRUE(result.failure().is<DownloadError>()) << result.failure().describe();
    // Only the fixed prefix is given, because the client library's own error text follows the
    // colon.
    EXPECT_EQ(log.count(log::WARNING, "Error occurred downloading file from \"" + url + "\": "), 1u);
    EXPECT_TRUE(entries().empty());
}

TEST_F(HTTPDownloaderTest, AFileThatCannotBeWrittenFailsTheDownload)
{
    server.route("/a", ok("x"));
    // The parent folder does not exist, so writing fails with a filesystem error and no HTTP-level
    // error.
    const auto result = fetch("/a", folder / "no-such-folder" / "a");

    ASSERT_TRUE(result.has_failed());
    EXPECT_TRUE(result.failure().is<fs::filesystem_error>()) << result.failure().describe();
    EXPECT_TRUE(entries().empty());
}

// ----- redirects ------------------------------------------------------------

TEST_F(HTTPDownloaderTest, FollowsRedirects)
{
    for (int status : {301, 302, 303, 307}) {
        SCOPED_TRACE(status);
        server.route("/old", redirect(status, "/new"));
        server.route("/new", ok("moved body"));
        // Requests accumulate across iterations; the count taken before each fetch isolates this
        // one, which should make exactly two.
        const auto before = server.requests().size();

        const auto result = fetch("/old", folder / "a");

        ASSERT_TRUE(result.has_value()) << result.failure().describe();
        EXPECT_EQ(read_file(folder / "a"), "moved body");
        EXPECT_EQ(server.requests().size(), before + 2);
    }
}

TEST_F(HTTPDownloaderTest, WithoutRedirectHandlingARedirectFailsWithItsLocation)
{
    for (int status : {301, 302, 303, 307}) {
        SCOPED_TRACE(status);
        server.route("/old", redirect(status, "/new?x=1"));
        server.route("/new", ok("moved body"));
        const auto before = server.requests().size();

        // The seventh argument turns redirect handling off.
        const auto result = fetch("/old", folder / "a", {}, {}, false, true, false);

        ASSERT_TRUE(result.has_failed());
        const auto* error = result.failure().get<RedirectError>();
        ASSERT_NE(error, nullptr) << result.failure().describe();
        EXPECT_EQ(error->status(), status);
        // The Location value is returned verbatim, relative path and query included, and the
        // target is never requested.
        EXPECT_EQ(error->location(), "/new?x=1");
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(HTTPDownloaderTest, OnlyHttpAndHttpsAreFetched)
{
    write_file(folder / "secret", "local secret");
    const std::string local = "file://" + (folder / "secret").string();
    struct Case {
        const char* name;
        std::string url;
    };
    // Redirects to other schemes must be refused just like direct URLs with those schemes.
    server.route("/to-file", redirect(302, local));
    server.route("/to-ftp", redirect(302, "ftp://127.0.0.1:21/a.torrent"));
    for (const Case& c : {Case{"redirect to file", "/to-file"}, Case{"redirect to ftp", "/to-ftp"},
                          Case{"file URL", local}, Case{"gopher URL", "gopher://127.0.0.1/a"}}) {
        SCOPED_TRACE(c.name);
        const auto result = fetch(c.url, folder / "a");

        ASSERT_TRUE(result.has_failed());
        EXPECT_TRUE(result.failure().is<DownloadError>()) << result.failure().describe();
        // Only the planted local file remains: nothing was copied from it into the target "a".
        EXPECT_EQ(entries(), std::vector<std::string>{"secret"});
    }
}

TEST_F(HTTPDownloaderTest, EndlessRedirectsFail)
{
    server.route("/loop", redirect(302, "/loop"));
    const auto result = fetch("/loop", folder / "a");

    ASSERT_TRUE(result.has_failed());
    EXPECT_TRUE(result.failure().is<DownloadError>()) << result.failure().describe();
    // One initial request plus MAX_REDIRECTS followed ones, after which the download gives up.
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(MAX_REDIRECTS + 1));
    EXPECT_TRUE(entries().empty());
}

// ----- compression ----------------------------------------------------------

TEST_F(HTTPDownloaderTest, DecodesCompressedBodies)
{
    std::string body;
    // The repeated pieces make the body compress well, and every_byte adds values that would
    // expose any text handling.
    for (int i = 0; i < 2000; ++i) body += "d8:announce" + std::to_string(i) + "e";
    body += every_byte();
    // x-gzip is sent with the same gzip bytes, and deflate with the zlib-wrapped form.
    for (const auto& [encoding, sent] : std::vector<std::pair<std::string, std::string>>{
             {"gzip", gzip(body)}, {"x-gzip", gzip(body)}, {"deflate", zlib(body)}}) {
        SCOPED_TRACE(encoding);
        server.route("/c", ok(sent, {{"Content-Type", "application/x-bittorrent"}, {"Content-Encoding", encoding}}));

        const auto result = fetch("/c", folder / "c");

        ASSERT_TRUE(result.has_value()) << result.failure().describe();
        EXPECT_EQ(read_file(folder / "c"), body);
    }
}

TEST_F(HTTPDownloaderTest, WithoutCompressionTheBodyIsKeptAsSent)
{
    const std::string sent = gzip("plain text");
    server.route("/c", ok(sent, {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}}));

    // The sixth argument turns decompression off. The gzip bytes are then stored untouched and no
    // Accept-Encoding header is sent.
    const auto result = fetch("/c", folder / "c", {}, {}, false, false);

    ASSERT_TRUE(result.has_value()) << result.failure().describe();
    EXPECT_EQ(read_file(folder / "c"), sent);
    EXPECT_EQ(server.requests().at(0).head.find("Accept-Encoding"), std::string::npos);
}

// ----- bounds ---------------------------------------------------------------

TEST_F(HTTPDownloaderTest, ABodyCutShortFailsAndWritesNothing)
{
    // Announces 100 bytes but sends 50. The final false stops the helper from adding its own
    // Content-Length over the one given here.
    const std::string declared = http_response(200, "OK", {{"Content-Length", "100"}}, std::string(50, 'x'), false);
    // The chunk size "10" is hexadecimal, so 16 bytes are announced; only 10 follow before the
    // connection ends.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789";
    for (const auto& [name, raw] : std::vector<std::pair<std::string, std::string>>{
             {"shorter than content-length", declared}, {"cut inside a chunk", chunked}}) {
        SCOPED_TRACE(name);
        server.route("/cut", raw);
        write_file(folder / "a.torrent", "kept");

        const auto result = fetch("/cut", folder / "a.torrent");

        ASSERT_TRUE(result.has_failed());
        EXPECT_TRUE(result.failure().is<DownloadError>()) << result.failure().describe();
        EXPECT_EQ(read_file(folder / "a.torrent"), "kept");
        EXPECT_EQ(entries(), std::vector<std::string>{"a.torrent"});
    }
}

TEST_F(HTTPDownloaderTest, BodiesOverTheSizeLimitFailAndWriteNothing)
{
    // The limit is inclusive: a body of exactly 1000 bytes is accepted.
    constexpr std::uint64_t LIMIT = 1000;
    const std::string too_big(5000, 'z');
    struct Case {
        const char* name;
        std::string raw;
        bool fits;
    };
    // Cases cover the limit as enforced on the announced length, on streamed bytes, and on decoded
    // bytes (5000 'z' gzip to very few bytes but expand past 1000). The last case shows that wire
    // bytes count too: about 10,000 bytes decode to nothing.
    const std::vector<Case> cases{
        {"exactly the limit", ok(std::string(LIMIT, 'z')), true},
        {"announced by content-length", ok(too_big), false},
        {"without content-length", http_response(200, "OK", {}, too_big, false), false},
        {"decompresses beyond the limit", ok(gzip(too_big), {{"Content-Encoding", "gzip"}}), false},
        {"compressed stream too long on the wire",
         http_response(200, "OK", {{"Content-Encoding", "deflate"}}, empty_blocks_stream(2000), false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/big", c.raw);
        // Clears the previous iteration's file, so the empty-folder check applies to this case
        // alone.
        fs::remove(folder / "big");

        const auto result = fetch("/big", folder / "big", {}, {}, false, true, true, LIMIT);

        if (c.fits) {
            ASSERT_TRUE(result.has_value()) << result.failure().describe();
            EXPECT_EQ(fs::file_size(folder / "big"), LIMIT);
            continue;
        }
        ASSERT_TRUE(result.has_failed());
        EXPECT_TRUE(result.failure().is<DownloadError>()) << result.failure().describe();
        // The message embeds the limit passed in, here 1000.
        EXPECT_EQ(result.failure().message(), "the body exceeds the size limit of 1000 bytes");
        EXPECT_TRUE(entries().empty());
    }
}

// ----- text -----------------------------------------------------------------

TEST_F(HTTPDownloaderTest, OnlyTextWithACharsetIsStoredAsUtf8)
{
    const std::string binary =
        "d4:info\xe9\xff\x00\x80"
        "e";
    struct Case {
        const char* content_type;  // null: no header
        std::string sent;
        std::string stored;
    };
    const std::vector<Case> cases{
        {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"text/html; charset=\"iso-8859-1\"", "caf\xe9", "caf\xc3\xa9"},
        {"TEXT/plain;charset=windows-1252", "\x80", "\xe2\x82\xac"},
        {"text/plain", "caf\xe9", "caf\xe9"},
        {"application/json; charset=iso-8859-1", "caf\xe9", "caf\xe9"},
        {"application/x-bittorrent", binary, binary},
        {nullptr, binary, binary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content_type ? c.content_type : "no content-type");
        HeaderLines headers;
        // With no Content-Type the list stays empty, and ok() then sends no Content-Type header,
        // because the list replaces its default.
        if (c.content_type) headers.emplace_back("Content-Type", c.content_type);
        server.route("/t", ok(c.sent, headers));

        const auto result = fetch("/t", folder / "t");

        ASSERT_TRUE(result.has_value()) << result.failure().describe();
        EXPECT_EQ(read_file(folder / "t"), c.stored);
    }
}

TEST_F(HTTPDownloaderTest, TextThatDoesNotMatchItsCharsetFails)
{
    // Invalid UTF-8, an unknown charset and a charset carrying a //TRANSLIT suffix must all fail.
    for (const auto* type :
         {"text/plain; charset=utf-8", "text/plain; charset=no-such-charset", "text/plain; charset=latin1//TRANSLIT"}) {
        SCOPED_TRACE(type);
        server.route("/t", ok("bad \xff\xfe bytes", {{"Content-Type", type}}));
        write_file(folder / "t", "kept");

        const auto result = fetch("/t", folder / "t");

        ASSERT_TRUE(result.has_failed());
        // The failure comes from text decoding rather than the transfer, and the old file is kept.
        EXPECT_FALSE(result.failure().is<DownloadError>()) << result.failure().describe();
        EXPECT_EQ(read_file(folder / "t"), "kept");
        EXPECT_EQ(entries(), std::vector<std::string>{"t"});
    }
}

// ----- suggested names ------------------------------------------------------

TEST_F(HTTPDownloaderTest, ASuggestedNameTakenGetsTheFirstFreeSuffix)
{
    write_file(folder / "a.torrent", "first");
    write_file(folder / "a-1.torrent", "second");
    // The server's suggested name replaces the caller's "given.torrent". Because "a.torrent" and
    // "a-1.torrent" both exist, numbering continues until a free name is found.
    server.route("/get", ok("third", {{"Content-Disposition", "attachment; filename=\"a.torrent\""}}));

    const auto result = fetch("/get", folder / "given.torrent");

    ASSERT_TRUE(result.has_value()) << result.failure().describe();
    // The suffix goes before the extension, and the returned path is the name actually used.
    EXPECT_EQ(result.value(), (folder / "a-2.torrent").string());
    EXPECT_EQ(read_file(folder / "a-2.torrent"), "third");
    EXPECT_EQ(read_file(folder / "a.torrent"), "first");
    EXPECT_EQ(read_file(folder / "a-1.torrent"), "second");
    EXPECT_EQ(entries(), (std::vector<std::string>{"a-1.torrent", "a-2.torrent", "a.torrent"}));
}

TEST_F(HTTPDownloaderTest, SuggestedNamesAreReducedToAPlainNameInTheTargetFolder)
{
    struct Case {
        std::string disposition;
        std::string stored_as;
        std::size_t warnings;
    };
    // Names are reduced to their last component, and leading dots are stripped with a warning.
    // filename* wins over filename, and it is percent-decoded from its declared charset into
    // UTF-8. When nothing usable remains, or no filename is given at all, the caller's name is
    // used.
    const std::vector<Case> cases{
        {"attachment; filename=\"a.torrent\"", "a.torrent", 0},
        {"attachment; filename=../../x.torrent", "x.torrent", 1},
        {"attachment; filename=..\\..\\x.torrent", "x.torrent", 1},
        {"attachment; filename=\".hidden.torrent\"", "hidden.torrent", 1},
        {"attachment; filename*=UTF-8''%E2%82%AC%20rate.torrent; filename=\"fallback.torrent\"",
         "\xe2\x82\xac rate.torrent", 0},
        {"attachment; filename*=UTF-8''..%2F..%2Fy.torrent", "y.torrent", 1},
        {"attachment; filename*=iso-8859-1'en'caf%E9.torrent", "caf\xc3\xa9.torrent", 0},
        // A broken escape or a NUL spoils the extended name: the plain one serves.
        {"attachment; filename*=UTF-8''bad%G1.torrent; filename=\"plain.torrent\"", "plain.torrent", 0},
        {"attachment; filename*=UTF-8''cut%00.torrent; filename=\"plain.torrent\"", "plain.torrent", 0},
        {"attachment; filename=\"..\"", "given.torrent", 1},
        {"inline", "given.torrent", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        // A fresh subfolder per case keeps earlier files from pushing names onto numbered
        // suffixes.
        const fs::path where = folder / std::to_string(n++);
        fs::create_directory(where);
        server.route("/get", ok("body", {{"Content-Disposition", c.disposition}}));
        test::LogCapture log;

        const auto result = fetch("/get", where / "given.torrent");

        ASSERT_TRUE(result.has_value()) << result.failure().describe();
        EXPECT_EQ(result.value(), (where / c.stored_as).string());
        EXPECT_EQ(entries(where), std::vector<std::string>{c.stored_as});
        // Only names that had to be altered log a warning.
        EXPECT_EQ(log.count(log::WARNING, "Potentially malicious server: trying to write to file: "), c.warnings);
    }
}

TEST_F(HTTPDownloaderTest, AForcedNameIgnoresTheSuggestion)
{
    server.route("/get", ok("body", {{"Content-Disposition", "attachment; filename=\"../../x.torrent\""}}));
    test::LogCapture log;

    // The fifth argument forces the caller's name. The suggestion is then not even inspected, so
    // no warning is logged.
    const auto result = fetch("/get", folder / "given.torrent", {}, {}, true);

    ASSERT_TRUE(result.has_value()) << result.failure().describe();
    EXPECT_EQ(result.value(), (folder / "given.torrent").string());
    EXPECT_EQ(entries(), std::vector<std::string>{"given.torrent"});
    EXPECT_EQ(log.count(log::WARNING, "Potentially malicious server"), 0u);
}

TEST(SanitiseFilename, KeepsOnlyAPlainName)
{
    struct Case {
        std::string given;
        std::string kept;
        std::size_t warnings;
    };
    // Surrounding quotes and whitespace are removed silently. Either kind of path separator keeps
    // only the last part; a trailing separator or a bare ".." leaves an empty string. Leading dots
    // and spaces are stripped, and control characters are dropped. ";" and "|" are kept but still
    // logged.
    const std::vector<Case> cases{
        {"a.torrent", "a.torrent", 0},
        {"\"a.torrent\"", "a.torrent", 0},
        {"'\"a.torrent\"'", "a.torrent", 0},
        {"  spaced name.torrent \t", "spaced name.torrent", 0},
        {"../../x.torrent", "x.torrent", 1},
        {"C:\\Users\\x.torrent", "x.torrent", 1},
        {"/etc/passwd", "passwd", 1},
        {"dir/", "", 1},
        {".hidden", "hidden", 1},
        {"..", "", 1},
        {". .x", "x", 1},
        {"a;b|c.torrent", "a;b|c.torrent", 1},
        {std::string("a\x01\x7f"
                     "b\nc.torrent"),
         "abc.torrent", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        test::LogCapture log;
        EXPECT_EQ(sanitise_filename(c.given), c.kept);
        // The warning quotes the name exactly as received.
        EXPECT_EQ(log.count(log::WARNING, "Potentially malicious server: trying to write to file: " + c.given),
                  c.warnings);
    }
}

}  // namespace
}  // namespace ostrel
