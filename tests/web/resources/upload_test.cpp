/*
 * Drives the /upload resource through its render call with hand-built multipart POST requests, and
 * checks both what it answers and what it leaves on disk. UploadTest points TMPDIR at a temporary
 * folder and logs in through a real Auth from the shared WebSession fixture. It then counts the
 * ostrelweb- folders in that temporary folder to tell whether anything was stored. Each test
 * checks the status, and then whether files exist and belong to the session in UploadStore, or
 * that none were made.
 */
#include "ostrel/ui/web/resources/upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/web/api/json.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/web_session_fixture.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same boundary goes into the bodies form() builds and into the content-type header post()
// sets; the multipart parser needs the two to agree to find the parts.
constexpr const char* BOUNDARY = "----ostrelformboundary";

// A multipart/form-data body of (field name, file name, data) parts; an
// empty file name makes a plain field.
std::string form(const std::vector<std::tuple<std::string, std::string, std::string>>& parts)
{
    std::string body;
    // Each part opens with --BOUNDARY and a Content-Disposition header. For {"file", "a.torrent",
    // "x"} that header is name="file"; filename="a.torrent", followed by a Content-Type line, then
    // a blank line, the data and CRLF.
    for (const auto& [name, filename, data] : parts) {
        body += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: application/x-bittorrent";
        body += "\r\n\r\n" + data + "\r\n";
    }
    // The closing delimiter ends with two extra dashes; an empty parts list gives only this line,
    // which the empty-form case relies on.
    return body + "--" + BOUNDARY + "--\r\n";
}

class UploadTest : public ::testing::Test {
protected:
    WebRequestPtr post(std::string body, const std::string& cookie = {})
    {
        auto request = std::make_shared<WebRequest>();
        request->method = "POST";
        request->path = "/upload";
        request->client_address = "127.0.0.1";
        // Content-type is the first header, so a test can rewrite it through headers.front().
        request->headers.emplace_back("content-type", std::string("multipart/form-data; boundary=") + BOUNDARY);
        if (!cookie.empty()) request->headers.emplace_back("cookie", cookie);
        request->body = std::move(body);
        return request;
    }

    // The folders uploads were stored in.
    std::size_t upload_folders() const
    {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(tmp.path()))
            if (entry.path().filename().string().starts_with("ostrelweb-")) ++n;
        return n;
    }

    WebResponse send(const WebRequestPtr& request)
    {
        // The test expects render to answer without the loop being run. If it does not, a failure
        // is recorded and an empty response with status 0 is returned, so the later checks fail
        // rather than read a missing value.
        const Pending<WebResponse> response = upload.render(request, {});
        EXPECT_TRUE(response.has_value());
        return response.has_value() ? response.value() : WebResponse::empty(0);
    }

    std::string log_in() { return session.login(vl.loop, endpoint); }

    // Members are built in this order because tmpdir needs tmp's path, session needs endpoint, and
    // upload needs store and the session's Auth. Destruction runs the other way, so upload goes
    // before the Auth it refers to.
    ostrel::test::VirtualLoop vl;
    ostrel::test::TempDir tmp;
    ostrel::test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    JSON endpoint;
    UploadStore store;
    test::WebSession session{endpoint};
    Upload upload{store, *session.auth};
};

TEST_F(UploadTest, WithoutASessionNothingIsStored)
{
    const std::string body = form({{"file", "a.torrent", "d4:infoe"}});
    EXPECT_EQ(send(post(body)).status, 403);
    // A real session exists from here on, so the second refusal shows that the check rests on the
    // request's own cookie and not on any session existing.
    log_in();
    const WebResponse forged = send(post(body,
                                         "_session_id=00000000000000000000000000000000"
                                         "0000"));
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(forged.body, "");
    EXPECT_EQ(upload_folders(), 0u);
}

TEST_F(UploadTest, OnlyPostIsServed)
{
    const std::string cookie = log_in();
    auto request = post(form({{"file", "a.torrent", "d4:infoe"}}), cookie);
    request->method = "GET";
    EXPECT_EQ(send(request).status, 405);
    EXPECT_EQ(upload_folders(), 0u);
}

TEST_F(UploadTest, StoresEveryFileFieldForTheSession)
{
    const std::string cookie = log_in();
    ostrel::test::LogCapture logs;
    // The middle part has no file name, so only the two file parts are stored, in their order; the
    // CRLF inside the first file's data must survive parsing.
    const auto request = post(
        form({{"file", "a.torrent", "first\r\nbytes"}, {"note", "", "not a file"}, {"file", "b.torrent", "second"}}),
        cookie);
    const WebResponse response = send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html");
    EXPECT_TRUE(response.compressible);

    const json body = json::parse(response.body);
    EXPECT_EQ(body["success"], true);
    ASSERT_EQ(body["files"].size(), 2u);
    const fs::path first = body["files"][0].get<std::string>();
    const fs::path second = body["files"][1].get<std::string>();
    EXPECT_EQ(ostrel::test::read_file(first), "first\r\nbytes");
    EXPECT_EQ(ostrel::test::read_file(second), "second");
    EXPECT_EQ(first.extension(), ".torrent");
    EXPECT_TRUE(first.parent_path().filename().string().starts_with("ostrelweb-"));
    // Each stored path is registered in UploadStore under the session id the request carries after
    // render.
    EXPECT_TRUE(store.owns(request->session_id, first));
    EXPECT_TRUE(store.owns(request->session_id, second));
    EXPECT_EQ(logs.count(log::DEBUG, "uploading files to " + first.parent_path().string()), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "uploaded 2 file(s)"), 1u);
}

TEST_F(UploadTest, ABodyWithoutFilesStoresNothing)
{
    const std::string cookie = log_in();
    // A form with only a plain field, a form with just the closing delimiter, and an empty body
    // each answer 200 with success false and no files.
    for (const auto& body : {form({{"note", "", "text"}}), form({}), std::string()}) {
        const WebResponse response = send(post(body, cookie));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(json::parse(response.body), json({{"success", false}, {"files", json::array()}}));
    }
    auto plain = post("file=x", cookie);
    // A urlencoded body is not read as an upload, even though a valid session is present.
    plain->headers.front().second = "application/x-www-form-urlencoded";
    EXPECT_EQ(json::parse(send(plain).body)["success"], false);
    EXPECT_EQ(upload_folders(), 0u);
}

TEST_F(UploadTest, AMalformedFormIsRefused)
{
    const std::string cookie = log_in();
    // An opening delimiter with no blank line to end the part headers gives 400, and no folder is
    // made.
    const WebResponse response = send(post("--" + std::string(BOUNDARY) + "\r\nno headers end", cookie));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(upload_folders(), 0u);
}

}  // namespace
}  // namespace ostrel::web
