/*
 * Tests the Tracker resource, which serves a tracker's icon by host name through TrackerIcons. An
 * icon already stored is served to anyone. Fetching a new one needs a logged-in session and gets a
 * 401 without one. A fetched icon is stored as host.png and served from then on without network
 * access. Only PNG images are ever returned. A LoopbackHTTPServer answers the page and image
 * requests and records each target. make() builds the icons component and the tracker in that
 * order, after any files are in place.
 */
#include "ostrel/ui/web/resources/tracker_resource.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/text/base64.hpp"
#include "ostrel/ui/services/tracker_icons.hpp"
#include "ostrel/ui/web/api/json.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/get_request.hpp"
#include "tests/web/web_session_fixture.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;
using ostrel::test::http_response;

// A 1x1 PNG image that decodes.
const std::string TINY_PNG =
    base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");

// A minimal SVG document, used as a no-icon image that is not a PNG.
const std::string SVG = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"/>)";

// An HTML page whose head links an icon at /i.png. The targets recorded below show the fetch
// follows that link.
std::string page_with_icon()
{
    return http_response(200, "OK", {{"Content-Type", "text/html"}},
                         R"(<html><head><link rel="icon" href="/i.png"></head><body></body></html>)");
}

// The loopback address plus the server's port, used both as the host segment and as the stored
// file's name.
std::string host_of(const ostrel::test::LoopbackHTTPServer& server)
{
    return "127.0.0.1:" + std::to_string(server.port());
}

using ostrel::test::write;

class TrackerResourceTest : public ::testing::Test {
protected:
    // The icons of earlier runs must be in place before the component
    // reads its folder.
    void make(std::optional<fs::path> no_icon = std::nullopt)
    {
        icons.emplace(tmp / "icons", no_icon);
        tracker.emplace(*icons, *session.auth);
    }

    // Requests "/tracker/<host>", passing the host as the only remaining segment, with an optional
    // session cookie.
    Pending<WebResponse> render(const std::string& host, std::optional<std::string> cookie = std::nullopt)
    {
        return tracker->render(test::get_request("/tracker/" + host, std::move(cookie)), std::vector{host});
    }

    // Runs the virtual loop until the result is ready, failing if it never gets there, and returns
    // an empty status-0 response when there is no value.
    WebResponse await(const Pending<WebResponse>& pending)
    {
        EXPECT_TRUE(vl.loop.run_until([&] { return pending.is_ready(); }));
        return pending.has_value() ? pending.value() : WebResponse::empty(0);
    }

    // A served icon must be a PNG cached for one day and must forbid type sniffing.
    static void expect_png(const WebResponse& response, const std::string& body)
    {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_type, "image/png");
        EXPECT_EQ(response.body, body);
        EXPECT_EQ(test::response_header(response, "Cache-Control"), ONE_DAY_CACHE_CONTROL);
        EXPECT_EQ(test::response_header(response, "X-Content-Type-Options"), "nosniff");
    }

    // A proxy from the environment must not see loopback traffic.
    ostrel::test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1"};
    ostrel::test::VirtualLoop vl;
    ostrel::test::TempDir tmp;
    JSON endpoint;
    test::WebSession session{endpoint};
    // Optional so make() can build them after a test writes its files and rebuild them for each
    // case.
    std::optional<ui::TrackerIcons> icons;
    std::optional<Tracker> tracker;
};

// The icon is stored before make(), so it is served with no cookie and no server at all.
TEST_F(TrackerResourceTest, AnIconAtHandIsServedWithoutASession)
{
    const fs::path file = tmp / "icons" / "tracker.example.org.png";
    write(file, TINY_PNG);
    make();
    // The component may have re-encoded the file as it read it.
    expect_png(test::ready_response(render("tracker.example.org")), ostrel::test::read_file(file));
    // A request that names no host is a 404.
    EXPECT_EQ(test::ready_response(tracker->render(test::get_request("/tracker"), {})).status, 404);
}

TEST_F(TrackerResourceTest, FetchingAnIconNeedsASession)
{
    ostrel::test::LoopbackHTTPServer server(page_with_icon());
    make();
    const std::string host = host_of(server);
    // With no cookie or with this cookie, the result is an immediate 401 with an empty body and
    // one warning.
    for (const auto& cookie : std::vector<std::optional<std::string>>{
             std::nullopt, "_session_id=0000000000000000000000000000000000000000"}) {
        ostrel::test::LogCapture logs;
        const WebResponse response = test::ready_response(render(host, cookie));
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(logs.count(log::WARNING, "Auth required to download tracker icon."), 1u);
    }
    // The refused requests reached no server and stored nothing.
    EXPECT_TRUE(server.targets().empty());
    EXPECT_FALSE(icons->has(host));
}

TEST_F(TrackerResourceTest, WithASessionTheIconIsFetchedAndThenServedToAnyone)
{
    // Every target except "/" and "/i.png" answers 404.
    ostrel::test::LoopbackHTTPServer server(http_response(404, "Not Found", {}, ""));
    server.route("/", page_with_icon());
    server.route("/i.png", http_response(200, "OK", {{"Content-Type", "image/png"}}, TINY_PNG));
    make();
    const std::string host = host_of(server);
    const std::string cookie = session.login(vl.loop, endpoint);

    const WebResponse fetched = await(render(host, cookie));
    const std::string stored = ostrel::test::read_file(tmp / "icons" / (host + ".png"));
    // The stored file starts with the PNG signature, and the fetched response is exactly that
    // file.
    ASSERT_TRUE(stored.starts_with("\x89PNG"));
    expect_png(fetched, stored);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/", "/i.png"}));

    // Asked again without a cookie, the stored icon is served, and the server still saw only its
    // two earlier requests.
    expect_png(test::ready_response(render(host)), stored);
    EXPECT_EQ(server.targets().size(), 2u);
}

TEST_F(TrackerResourceTest, OnlyPNGIconsAreEverServed)
{
    ostrel::test::LoopbackHTTPServer server(http_response(404, "Not Found", {}, ""));
    write(tmp / "none.png", TINY_PNG);
    write(tmp / "none.svg", SVG);
    struct Case {
        std::string what;
        std::optional<fs::path> no_icon;
        std::string host;
        int status;
    };
    // A server with no icon gives an empty 404. A name that is not a valid host gets the no-icon
    // image: a 200 if that image is a PNG, and a 404 if it is an SVG.
    const std::vector<Case> cases = {
        {"a server without an icon", std::nullopt, host_of(server), 404},
        // Not a host name: the no-icon entry, without any network access.
        {"a PNG no-icon image", tmp / "none.png", "not a host!", 200},
        {"an SVG no-icon image", tmp / "none.svg", "not a host!", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(c.no_icon);
        const std::string cookie = session.login(vl.loop, endpoint);
        const WebResponse response = await(render(c.host, cookie));
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200)
            expect_png(response, TINY_PNG);
        else
            EXPECT_EQ(response.body, "");
        // The tracker goes before the icons it was built on, and the icons folder is removed so
        // the next case starts empty.
        tracker.reset();
        icons.reset();
        fs::remove_all(tmp / "icons");
    }
}

// Built with only the session's auth, Tracker registers its own TrackerIcons under the session
// folder's "icons", and that registration is gone once the Tracker is destroyed.
TEST_F(TrackerResourceTest, MakesTheIconsComponentWhenThereIsNone)
{
    ASSERT_EQ(component_registry().find_as<ui::TrackerIcons>("TrackerIcons"), nullptr);
    {
        Tracker own(*session.auth);
        const auto* made = component_registry().find_as<ui::TrackerIcons>("TrackerIcons");
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->icon_dir(), session.dir / "icons");
    }
    EXPECT_EQ(component_registry().find_as<ui::TrackerIcons>("TrackerIcons"), nullptr);
}

}  // namespace
}  // namespace ostrel::web
