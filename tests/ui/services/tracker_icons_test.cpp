#include "ostrel/ui/services/tracker_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/services/icon_image.hpp"
#include "ostrel/ui/services/icon_links.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;
using test::http_response;

// ----- images made here -----------------------------------------------------

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, Unref>;

// A picture whose pixels differ from place to place, so that a scaled or
// re-encoded copy is told apart from the original.
PixbufPtr gradient(int width, int height)
{
    PixbufPtr image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    guchar* pixels = gdk_pixbuf_get_pixels(image.get());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + y * stride + x * 4;
            p[0] = static_cast<guchar>(x * 255 / std::max(1, width - 1));
            p[1] = static_cast<guchar>(y * 255 / std::max(1, height - 1));
            p[2] = 128;
            p[3] = 255;
        }
    }
    return image;
}

std::string encoded(int width, int height, const char* format)
{
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(gradient(width, height).get(), &buffer, &size, format, nullptr, nullptr))
        throw std::runtime_error(std::string("cannot make a test image as ") + format);
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

std::string png(int width, int height)
{
    return encoded(width, height, "png");
}
std::string ico(int width, int height)
{
    return encoded(width, height, "ico");
}

const std::string SVG = R"(<?xml version="1.0"?>
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="red"/></svg>)";

struct StoredImage {
    std::string format;
    int width = 0;
    int height = 0;
    std::string pixels;
};

StoredImage read_image(const fs::path& file)
{
    GError* error = nullptr;
    PixbufPtr image(gdk_pixbuf_new_from_file(file.c_str(), &error));
    if (!image) {
        g_error_free(error);
        return {};
    }
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), nullptr, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    StoredImage out{name, gdk_pixbuf_get_width(image.get()), gdk_pixbuf_get_height(image.get()), {}};
    g_free(name);
    const auto* pixels = reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(image.get()));
    out.pixels.assign(pixels, gdk_pixbuf_get_byte_length(image.get()));
    return out;
}

StoredImage decode_bytes_as_image(const std::string& bytes, const fs::path& scratch)
{
    std::ofstream(scratch, std::ios::binary) << bytes;
    return read_image(scratch);
}

// ----- pages ------------------------------------------------------------------

std::string page(const std::string& head)
{
    return "<!DOCTYPE html>\n<html><head><title>tracker</title>\n" + head +
           "</head>\n<body><link rel=\"icon\" href=\"/in-body.png\"><p>hello</p></body></html>\n";
}

std::string ok(const std::string& body, const std::string& type)
{
    return http_response(200, "OK", {{"Content-Type", type}}, body);
}
std::string html(const std::string& head)
{
    return ok(page(head), "text/html; charset=utf-8");
}
std::string status(int code)
{
    return http_response(code, "Refused", {}, "");
}

std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ----- module operations --------------------------------------------------------

TEST(TrackerIconNames, TypesAndExtensionsBothWays)
{
    EXPECT_EQ(mimetype_to_extension("image/vnd.microsoft.icon"), "ico");
    EXPECT_EQ(mimetype_to_extension("IMAGE/X-ICON"), "ico");
    EXPECT_EQ(mimetype_to_extension("image/jpeg"), "jpg");
    EXPECT_EQ(extension_to_mimetype("jpeg"), "image/jpeg");
    EXPECT_EQ(extension_to_mimetype("ICO"), "image/vnd.microsoft.icon");
    EXPECT_EQ(extension_to_mimetype("svg"), "image/svg+xml");
    EXPECT_THROW(mimetype_to_extension("image/bmp"), std::out_of_range);
    EXPECT_THROW(extension_to_mimetype("bmp"), std::out_of_range);
    EXPECT_EQ(host_to_icon_name("tracker.example.org", "image/x-icon"), "tracker.example.org.ico");
    EXPECT_EQ(icon_name_to_host("tracker.example.org.png"), "tracker.example.org");
    EXPECT_EQ(icon_name_to_host("127.0.0.1:6969.png"), "127.0.0.1:6969");
}

TEST(TrackerIconNames, OnlyPlainHostsMayNameAFile)
{
    for (const std::string host :
         {"tracker.example.org", "t-1.example_x.org", "127.0.0.1", "127.0.0.1:6969", "[::1]", "[::1]:80", "::1"})
        EXPECT_TRUE(is_valid_icon_host(host)) << host;
    const std::string hostile[] = {
        "",
        "..",
        ".",
        "../x",
        "a/b",
        "/etc/passwd",
        "a\\b",
        "x..y",
        ".hidden",
        "trailing.",
        "a b",
        std::string("a\0b", 3),
        "host:0",
        "host:99999",
        "host:80/x",
        "[::1",
        "[::1]/x",
        "[x/y]",
        "Upper.Case",
        std::string(MAX_ICON_HOST_LENGTH - 3, 'a') + ".org",
        std::string(64, 'a') + ".org",
    };
    for (const auto& host : hostile) EXPECT_FALSE(is_valid_icon_host(host)) << host;
}

TEST(TrackerIconFile, TypeFromExtensionBytesOnFirstUseAndEquality)
{
    test::TempDir dir;
    std::ofstream(dir / "a.ico", std::ios::binary) << "same";
    std::ofstream(dir / "b.ico", std::ios::binary) << "same";
    std::ofstream(dir / "c.png", std::ios::binary) << "same";
    TrackerIcon a(dir / "a.ico");
    EXPECT_EQ(a.get_mimetype(), "image/vnd.microsoft.icon");
    EXPECT_EQ(a.get_filename(), (dir / "a.ico").string());
    EXPECT_EQ(a.get_filename(false), "a.ico");
    EXPECT_EQ(a.get_data(), "same");
    // Kept once read.
    std::ofstream(dir / "a.ico", std::ios::binary) << "changed";
    EXPECT_EQ(a.get_data(), "same");
    EXPECT_EQ(a, TrackerIcon(dir / "b.ico"));
    EXPECT_FALSE(a == TrackerIcon(dir / "c.png"));
    EXPECT_THROW(TrackerIcon(dir / "d.bmp"), std::out_of_range);
    a.set_cached_icon(std::string("rendered"));
    EXPECT_EQ(std::any_cast<std::string>(a.get_cached_icon()), "rendered");
}

// ----- the page head ----------------------------------------------------------

TEST(IconLinks, CandidatesOfTheHeadInPageOrder)
{
    const std::string head = R"(
<link rel="stylesheet" href="/style.css">
<link rel="apple-touch-icon" href="/touch.png">
<link rel="icon" href="/favicon.PNG?v=2">
<link rel="Shortcut  Icon" href="img/small.ico">
<link rel="icon" href="/generated" type="image/GIF">
<link rel="icon" href="/unknown-kind">
<link rel="icon" type="image/png">
<link rel="icon" href="//cdn.example.net/x.jpeg">
<link rel="icon" href="http://other.example.org/y.svg" type="image/png">
)";
    const auto links = find_icon_links(page(head), "http://tracker.example.org/");
    const std::vector<IconLink> expected = {
        {"http://tracker.example.org/favicon.PNG?v=2", "image/png"},
        {"http://tracker.example.org/img/small.ico", "image/vnd.microsoft.icon"},
        {"http://tracker.example.org/generated", "image/gif"},
        {"http://cdn.example.net/x.jpeg", "image/jpeg"},
        {"http://other.example.org/y.svg", "image/svg+xml"},
    };
    EXPECT_EQ(links, expected);
}

TEST(IconLinks, PagesWithoutLinks)
{
    EXPECT_TRUE(find_icon_links("", "http://h/").empty());
    EXPECT_TRUE(find_icon_links("just text, no markup", "http://h/").empty());
}

// ----- images -----------------------------------------------------------------

class TrackerIconsTest : public ::testing::Test {
protected:
    // A proxy from the environment must not see loopback traffic.
    void SetUp() override { ::setenv("no_proxy", "127.0.0.1", 1); }

    static std::string host_of(const test::LoopbackHTTPServer& server)
    {
        return "127.0.0.1:" + std::to_string(server.port());
    }

    TrackerIconPtr await(Pending<TrackerIconPtr> result)
    {
        EXPECT_TRUE(loop.run_until([&] { return result.is_ready(); }));
        return result.has_value() ? result.value() : nullptr;
    }

    fs::path stored(const std::string& host) const { return dir / "icons" / (host + ".png"); }

    test::TempDir dir;
    Loop loop;
};

TEST_F(TrackerIconsTest, EachKindOfIconLinkIsFollowedAndStoredAsPNG)
{
    struct Case {
        std::string head;
        std::string icon_path;
        std::string icon;
        std::string served_type;
    };
    const std::vector<Case> cases = {
        {R"(<link rel="icon" href="/i.png">)", "/i.png", png(16, 16), "image/png"},
        {R"(<link rel="shortcut icon" href="img/s.ico">)", "/img/s.ico", ico(16, 16), "image/x-icon"},
        {R"(<link rel="icon" href="/make-icon" type="image/png">)", "/make-icon", png(8, 8), "image/png"},
        {R"(<link rel="icon" href="http://127.0.0.1:PORT/abs/x.gif">)", "/abs/x.gif", png(16, 16), "image/gif"},
        // The bytes decide the decoder, not the name or the declared type.
        {R"(<link rel="icon" href="/lying.png">)", "/lying.png", ico(16, 16), "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        test::LoopbackHTTPServer server(status(404));
        std::string head = c.head;
        if (const auto at = head.find("PORT"); at != std::string::npos)
            head.replace(at, 4, std::to_string(server.port()));
        server.route("/", html(head));
        server.route(c.icon_path, ok(c.icon, c.served_type));
        TrackerIcons icons(dir / "icons");
        const std::string host = host_of(server);

        const auto icon = await(icons.fetch(host));
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->get_filename(), stored(host).string());
        EXPECT_EQ(icon->get_mimetype(), "image/png");
        EXPECT_EQ(read_image(stored(host)).format, "png");
        EXPECT_EQ(server.targets(), (std::vector<std::string>{"/", c.icon_path}));
        EXPECT_EQ(icons.get(host), icon);
        EXPECT_EQ(entries(dir / "icons"), std::vector<std::string>{host + ".png"});
        fs::remove_all(dir / "icons");
    }
}

TEST_F(TrackerIconsTest, OnlyAMissingOrForbiddenCandidateMovesOnToTheNext)
{
    struct Case {
        int first_status;
        bool second_used;
    };
    for (const Case c : {Case{404, true}, Case{403, true}, Case{500, false}, Case{401, false}}) {
        SCOPED_TRACE(c.first_status);
        test::LoopbackHTTPServer server(status(404));
        server.route("/", html(R"(<link rel="icon" href="/a.png"><link rel="icon" href="/b.png">)"));
        server.route("/a.png", status(c.first_status));
        server.route("/b.png", ok(png(16, 16), "image/png"));
        TrackerIcons icons(dir / "icons");

        const auto icon = await(icons.fetch(host_of(server)));
        EXPECT_EQ(icon != nullptr, c.second_used);
        const std::vector<std::string> tried =
            c.second_used ? std::vector<std::string>{"/", "/a.png", "/b.png"} : std::vector<std::string>{"/", "/a.png"};
        EXPECT_EQ(server.targets(), tried);
        EXPECT_TRUE(icons.has(host_of(server)));
        fs::remove_all(dir / "icons");
    }
}

TEST_F(TrackerIconsTest, APageWithoutLinksLeadsToFaviconIco)
{
    test::LoopbackHTTPServer server(status(404));
    server.route("/", html("<meta charset=\"utf-8\">"));
    server.route("/favicon.ico", ok(ico(16, 16), "image/vnd.microsoft.icon"));
    TrackerIcons icons(dir / "icons");
    const std::string host = host_of(server);

    const auto icon = await(icons.fetch(host));
    ASSERT_TRUE(icon);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/", "/favicon.ico"}));
    const auto image = read_image(stored(host));
    EXPECT_EQ(image.format, "png");
    EXPECT_EQ(image.width, 16);
    EXPECT_EQ(image.height, 16);
}

TEST_F(TrackerIconsTest, HostsWithoutAnIconGetTheNoIconEntryOnce)
{
    struct Case {
        const char* name;
        std::string page;
        std::vector<std::string> tried;
    };
    const std::vector<Case> cases = {
        {"no links, no favicon.ico", html(""), {"/", "/favicon.ico"}},
        {"no page", status(404), {"/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackHTTPServer server(status(404));
        server.route("/", c.page);
        TrackerIcons icons(dir / "icons");
        const std::string host = host_of(server);

        EXPECT_EQ(await(icons.fetch(host)), nullptr);
        EXPECT_TRUE(icons.has(host));
        EXPECT_EQ(icons.get(host), nullptr);
        const auto again = icons.fetch(host);
        EXPECT_TRUE(again.is_ready());
        EXPECT_EQ(server.targets(), c.tried);
        EXPECT_TRUE(entries(dir / "icons").empty());
    }
}

TEST_F(TrackerIconsTest, UnusableIconsAreRefusedAndNeverStored)
{
    std::string oversized = png(16, 16);
    oversized.resize(MAX_ICON_FILE_SIZE + 1, '\0');
    struct Case {
        const char* name;
        std::string body;
        std::string type;
    };
    const std::vector<Case> cases = {
        // The system's image library has an SVG loader; it must never run.
        {"svg", SVG, "image/svg+xml"},
        {"svg named png", SVG, "image/png"},
        {"not an image", "<html>not found</html>", "image/png"},
        {"empty", "", "image/png"},
        {"truncated png", png(16, 16).substr(0, 60), "image/png"},
        {"too many pixels", png(MAX_ICON_SOURCE_PIXELS + 1, 2), "image/png"},
        {"too many bytes", oversized, "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackHTTPServer server(status(404));
        server.route("/", html(R"(<link rel="icon" href="/icon.png"><link rel="icon" href="/good.png">)"));
        server.route("/icon.png", ok(c.body, c.type));
        server.route("/good.png", ok(png(16, 16), "image/png"));
        TrackerIcons icons(dir / "icons");
        const std::string host = host_of(server);

        EXPECT_EQ(await(icons.fetch(host)), nullptr);
        EXPECT_TRUE(icons.has(host));
        EXPECT_TRUE(entries(dir / "icons").empty());
        EXPECT_EQ(server.targets(), (std::vector<std::string>{"/", "/icon.png"}));
        fs::remove_all(dir / "icons");
    }
}

TEST_F(TrackerIconsTest, LargeIconsAreScaledAndSmallOnesKeepTheirPixels)
{
    struct Case {
        const char* name;
        std::string icon;
        int width;
        int height;
    };
    const std::vector<Case> cases = {
        {"32x32 ico", ico(32, 32), 16, 16},
        {"64x20 png", png(64, 20), 16, 16},
        {"16x16 png", png(16, 16), 16, 16},
        {"10x12 png", png(10, 12), 10, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackHTTPServer server(status(404));
        server.route("/", html(R"(<link rel="icon" href="/favicon.ico">)"));
        server.route("/favicon.ico", ok(c.icon, "image/x-icon"));
        TrackerIcons icons(dir / "icons");
        const std::string host = host_of(server);

        ASSERT_TRUE(await(icons.fetch(host)));
        // Only the PNG: the file as downloaded is gone.
        EXPECT_EQ(entries(dir / "icons"), std::vector<std::string>{host + ".png"});
        const auto image = read_image(stored(host));
        EXPECT_EQ(image.format, "png");
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        const auto original = decode_bytes_as_image(c.icon, dir / "original");
        const bool small = original.width <= ICON_SIZE && original.height <= ICON_SIZE;
        EXPECT_EQ(image.pixels == original.pixels, small);
        fs::remove_all(dir / "icons");
    }
}

TEST_F(TrackerIconsTest, ConcurrentFetchesShareOnePageDownload)
{
    test::LoopbackHTTPServer server(status(404));
    server.route("/", html(R"(<link rel="icon" href="/i.png">)"));
    server.route("/i.png", ok(png(16, 16), "image/png"));
    TrackerIcons icons(dir / "icons");
    const std::string host = host_of(server);

    auto first = icons.fetch(host);
    auto second = icons.fetch(host);
    auto third = icons.fetch("127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(icons.has(host));
    ASSERT_TRUE(loop.run_until([&] { return first.is_ready() && second.is_ready() && third.is_ready(); }));
    ASSERT_TRUE(first.value());
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(third.value(), first.value());
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/", "/i.png"}));

    const auto later = icons.fetch(host);
    ASSERT_TRUE(later.is_ready());
    EXPECT_EQ(later.value(), first.value());
    EXPECT_EQ(server.targets().size(), 2u);
}

TEST_F(TrackerIconsTest, AnUnreachableHostGetsTheNoIconFileAndLaterFetchesAnswerAtOnce)
{
    std::ofstream(dir / "no_icon.png", std::ios::binary) << png(16, 16);
    test::HeldPort refusing;
    TrackerIcons icons(dir / "icons", dir / "no_icon.png");
    ASSERT_TRUE(icons.get(""));
    EXPECT_EQ(icons.get("")->get_filename(), (dir / "no_icon.png").string());
    const std::string host = "127.0.0.1:" + std::to_string(refusing.port());

    const auto icon = await(icons.fetch(host));
    EXPECT_EQ(icon, icons.get(""));
    const auto again = icons.fetch(host);
    ASSERT_TRUE(again.is_ready());
    EXPECT_EQ(again.value(), icons.get(""));
    EXPECT_TRUE(entries(dir / "icons").empty());
}

TEST_F(TrackerIconsTest, HostileHostsNeverReachTheNetworkOrAPath)
{
    test::LoopbackHTTPServer server(ok(png(16, 16), "image/png"));
    const std::string port = std::to_string(server.port());
    TrackerIcons icons(dir / "icons");
    const std::string hostile[] = {
        "../x",
        "a/b",
        "..",
        "127.0.0.1:" + port + "/../../x",
        "127.0.0.1/" + port,
        std::string(300, 'a'),
        "127.0.0.1:" + port + "#",
        "127.0.0.1:" + port + "\\x",
    };
    for (const auto& host : hostile) {
        SCOPED_TRACE(host);
        const auto result = icons.fetch(host);
        ASSERT_TRUE(result.is_ready());
        EXPECT_EQ(result.value(), nullptr);
        EXPECT_FALSE(icons.has(host));
    }
    loop.run_ready();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(entries(dir / "icons").empty());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"icons"});
}

TEST_F(TrackerIconsTest, IconsOfEarlierRunsAreFoundAtStart)
{
    fs::create_directories(dir / "icons");
    std::ofstream(dir / "icons" / "tracker.example.org.ico", std::ios::binary) << ico(16, 16);
    std::ofstream(dir / "icons" / "Other.Example.net.png", std::ios::binary) << png(16, 16);
    std::ofstream(dir / "icons" / "bitmap.example.com.bmp", std::ios::binary) << "BM";
    std::ofstream(dir / "icons" / "vector.example.com.svg", std::ios::binary) << SVG;
    std::ofstream(dir / "icons" / "..png", std::ios::binary) << png(16, 16);
    std::ofstream(dir / "icons" / "broken.example.com.png", std::ios::binary) << "\x89PNG not an image";
    // A PNG of the same host wins over a copy of another type.
    std::ofstream(dir / "icons" / "other.example.net.gif", std::ios::binary) << "GIF89a";
    test::LogCapture log;
    TrackerIcons icons(dir / "icons");

    // Found icons are served as this client stores them: re-encoded PNG.
    ASSERT_TRUE(icons.get("TRACKER.example.org"));
    EXPECT_EQ(icons.get("tracker.example.org")->get_mimetype(), "image/png");
    EXPECT_EQ(icons.get("tracker.example.org")->get_data(), icon_to_png(ico(16, 16)));
    EXPECT_EQ(icons.get("tracker.example.org")->get_filename(false), "tracker.example.org.png");
    ASSERT_TRUE(icons.get("other.example.net"));
    EXPECT_EQ(icons.get("other.example.net")->get_filename(false), "Other.Example.net.png");
    EXPECT_FALSE(icons.has("bitmap.example.com"));
    EXPECT_FALSE(icons.has("vector.example.com"));
    EXPECT_FALSE(icons.has("broken.example.com"));
    EXPECT_FALSE(icons.has("."));
    EXPECT_EQ(log.count(log::WARNING, "invalid icon bitmap.example.com.bmp"), 1u);
    EXPECT_EQ(log.count(log::WARNING, "invalid icon vector.example.com.svg"), 1u);
    EXPECT_EQ(log.count(log::WARNING, "invalid icon ..png"), 1u);
    EXPECT_EQ(log.count(log::WARNING, "invalid icon broken.example.com.png"), 1u);
    EXPECT_FALSE(fs::exists(dir / "icons" / "tracker.example.org.ico"));

    // Found on disk: no network at all (the name resolves nowhere).
    const auto icon = icons.fetch("tracker.example.org");
    ASSERT_TRUE(icon.is_ready());
    EXPECT_EQ(icon.value(), icons.get("tracker.example.org"));
}

// Icons go to browsers: a link placed in the folder must not make a file
// from elsewhere one. The folder itself may be a link.
TEST_F(TrackerIconsTest, LinksInTheFolderLeadingOutOfItAreIgnored)
{
    std::ofstream(dir / "outside.png", std::ios::binary) << png(16, 16);
    const fs::path real = dir / "real-icons";
    fs::create_directories(real);
    std::ofstream(real / "inside.example.org.png", std::ios::binary) << png(16, 16);
    fs::create_symlink("inside.example.org.png", real / "same.example.org.png");
    fs::create_symlink(dir / "outside.png", real / "out.example.org.png");
    fs::create_directory_symlink(real, dir / "icons");
    test::LogCapture log;
    TrackerIcons icons(dir / "icons");

    EXPECT_TRUE(icons.get("inside.example.org"));
    EXPECT_TRUE(icons.get("same.example.org"));
    EXPECT_FALSE(icons.has("out.example.org"));
    EXPECT_EQ(log.count(log::WARNING, "Ignored the icon out.example.org.png: it leads out of"), 1u);
}

TEST_F(TrackerIconsTest, TheIconFolderDefaultsToTheConfigurationFolder)
{
    test::TempConfigDir config;
    TrackerIcons icons;
    EXPECT_EQ(icons.icon_dir(), config / "icons");
    EXPECT_TRUE(fs::is_directory(config / "icons"));
    EXPECT_TRUE(icons.has(""));
    EXPECT_EQ(icons.get(""), nullptr);
}

// ----- the time limit, on virtual time ------------------------------------------

TEST(TrackerIconsTimeLimit, AServerThatNeverFinishesGivesTheNoIconEntry)
{
    ::setenv("no_proxy", "127.0.0.1", 1);
    test::TempDir dir;
    test::VirtualLoop virtual_loop;
    Loop& loop = virtual_loop.loop;
    test::LogCapture log;
    // Destroyed before the loop: the transfer it holds ends with it.
    test::LoopbackHTTPServer server(status(404));
    const std::string body = page(R"(<link rel="icon" href="/i.png">)");
    server.route("/", test::ScriptedReply(ok(body, "text/html"), 20));
    TrackerIcons icons(dir / "icons");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());

    auto result = icons.fetch(host);
    ASSERT_TRUE(loop.run_until([&] { return server.requests().size() == 1; }));
    loop.advance(ICON_DOWNLOAD_TIMEOUT - Duration(1));
    EXPECT_FALSE(result.is_ready());
    loop.advance(Duration(1));
    ASSERT_TRUE(result.is_ready());
    EXPECT_EQ(result.value(), nullptr);
    EXPECT_TRUE(icons.has(host));

    // The page that arrives late is not kept anywhere.
    server.release();
    ASSERT_TRUE(loop.run_until([&] { return log.count(log::DEBUG, "Download success!") == 1; }));
    loop.run_ready();
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/"});
    EXPECT_TRUE(entries(dir / "icons").empty());
    for (const auto& line : log.lines()) {
        const auto at = line.message.find(" to /");
        if (line.message.starts_with("Downloading ") && at != std::string::npos) {
            EXPECT_FALSE(fs::exists(line.message.substr(at + 4))) << line.message;
        }
    }
}

}  // namespace
}  // namespace ostrel::ui
