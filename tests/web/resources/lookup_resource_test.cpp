/*
 * Tests LookupResource and Themes, the two resources that serve a folder, against one scratch
 * layout. ServedFolder writes "www" beside a secret file, with links that lead out of it and one
 * that stays inside. Each fixture builds its resource over www and renders requests through
 * ready_response. Served files must carry their extension's type and nosniff, and absent ones must
 * get the not-found page. Every climbing path, plus the escaping links, must give 404 with one
 * "Refused the path" warning and never the secret.
 */
#include "ostrel/ui/web/resources/lookup_resource.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/ui/web/resources/themes.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/get_request.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;
using test::get_request;
using test::ready_response;
using namespace std::string_view_literals;

// Found in a response body, this text would mean a file outside www was served.
constexpr const char* SECRET = "the secret next to the served folder";

using ostrel::test::write;

// A served folder "www" beside a file that must never be served, with links
// inside it that lead out (a file and a folder) and one that stays in.
class ServedFolder : public ::testing::Test {
protected:
    ServedFolder()
    {
        write(tmp / "secret.txt", SECRET);
        write(www / "style.css", "body { color: gray; }");
        write(www / "app.js", "var a = 1;");
        write(www / "LOGO.PNG", "png bytes");
        write(www / "data.bin", "bytes");
        // The name is taken literally. ServesFilesWithTheTypeOfTheirExtension asks for it by the
        // same literal name and expects the file.
        write(www / "%2e%2e", "a name that only looks encoded");
        write(www / "css" / "xtheme-gray.css", ".x-panel {}");
        write(www / "images" / "gray" / "tabs" / "tab.gif", "gif bytes");
        // The relative target resolves from www to tmp/secret.txt, outside the folder, though the
        // link's own name ends in .css.
        fs::create_symlink("../secret.txt", www / "out.css");
        fs::create_symlink(tmp.path(), www / "up");
        // Stays inside www, so it must be served exactly like style.css.
        fs::create_symlink("style.css", www / "same.css");
    }

    ostrel::test::TempDir tmp;
    const fs::path www = tmp / "www";
};

// Paths of one or more segments, as a resource receives them once the
// request's path is decoded, that would leave the served folder.
const std::vector<std::vector<std::string>> CLIMBING_PATHS = {
    {"..", "secret.txt"},
    {"css", "..", "..", "secret.txt"},
    {"../secret.txt"},
    {"..\\secret.txt"},
    {"/etc/passwd"},
    {"C:secret.txt"},
    {"."},
    {"", "secret.txt"},
    {std::string("style.css\0/../../secret.txt"sv)},
};

// Brackets each segment so that empty segments and embedded separators stay visible in traces,
// e.g. {"", "secret.txt"} gives "[][secret.txt]".
std::string describe(const std::vector<std::string>& rest)
{
    std::string out;
    for (const auto& segment : rest) out += "[" + segment + "]";
    return out;
}

// Each path is answered 404 without the secret, with one warning.
void expect_refused(const std::vector<std::vector<std::string>>& attempts,
                    const std::function<WebResponse(const std::vector<std::string>&)>& request)
{
    for (const auto& rest : attempts) {
        SCOPED_TRACE(describe(rest));
        // Made per attempt, so the warning count belongs to this path alone.
        ostrel::test::LogCapture logs;
        const WebResponse response = request(rest);
        EXPECT_EQ(response.status, 404);
        // Checks that the secret appears nowhere in the body, not only that the body differs.
        EXPECT_EQ(response.body.find(SECRET), std::string::npos);
        EXPECT_EQ(logs.count(log::WARNING, "Refused the path"), 1u);
    }
}

class LookupResourceTest : public ServedFolder {
protected:
    // The default URL is not a style sheet. The compressibility test passes each file's own URL
    // because that outcome follows the URL.
    WebResponse request(const std::vector<std::string>& rest, std::string url = "/css/x")
    {
        return ready_response(css.render(get_request(std::move(url)), rest));
    }

    // Registered under "Css", the name PluginsReachTheResourceByItsName finds it by. Unlike the
    // Images resource below, it is built with the third argument set.
    LookupResource css{"Css", {www}, true};
};

TEST_F(LookupResourceTest, ServesFilesWithTheTypeOfTheirExtension)
{
    struct Case {
        std::string name;
        std::string type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"style.css", "text/css", "body { color: gray; }"},
        {"app.js", "text/javascript", "var a = 1;"},
        {"LOGO.PNG", "image/png", "png bytes"},
        {"data.bin", "application/octet-stream", "bytes"},
        // A link that stays inside the folder is as good as the file.
        {"same.css", "text/css", "body { color: gray; }"},
        // Paths arrive decoded once; they are never decoded again.
        {"%2e%2e", "application/octet-stream", "a name that only looks encoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WebResponse response = request({c.name});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_type, c.type);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(test::response_header(response, "X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(LookupResourceTest, OnlyStyleSheetURLsOfACompressingResourceAreCompressible)
{
    LookupResource images("Images", {www});
    // Only a .css URL on the resource built with the flag comes out compressible. app.js on it and
    // style.css on images do not.
    EXPECT_TRUE(request({"style.css"}, "/css/style.css").compressible);
    EXPECT_FALSE(request({"app.js"}, "/css/app.js").compressible);
    EXPECT_FALSE(ready_response(images.render(get_request("/images/style.css"), std::vector<std::string>{"style.css"}))
                     .compressible);
}

TEST_F(LookupResourceTest, MissingFilesAndUnknownSubPathsAnswerTheNotFoundPage)
{
    // {} and {"css"} name no file. css/xtheme-gray.css exists on disk, but no sub-path "css" is
    // registered, so all of these get the default not-found page.
    const std::vector<std::vector<std::string>> missing = {
        {}, {"missing.css"}, {"css"}, {"css", "xtheme-gray.css"}, {"plugin", "style.css"}};
    for (const auto& rest : missing) {
        SCOPED_TRACE(describe(rest));
        const WebResponse response = request(rest);
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
        EXPECT_EQ(response.body, default_not_found_page());
    }
    // Once a page function is set, its result replaces the default body.
    css.set_not_found_page([] { return std::string("<p>rendered 404</p>"); });
    EXPECT_EQ(request({"missing.css"}).body, "<p>rendered 404</p>");
}

TEST_F(LookupResourceTest, SubPathsServeTheirFoldersInTheOrderAdded)
{
    const fs::path first = tmp / "first";
    const fs::path second = tmp / "second";
    write(first / "both.css", "first");
    write(second / "both.css", "second");
    write(second / "only.css", "only second");

    // Leading or trailing slashes name the same sub-path, and the folder added first wins for a
    // file both hold.
    css.add_directory(first, "/plugin/x/");
    css.add_directory(second, "plugin/x");
    EXPECT_EQ(request({"plugin", "x", "both.css"}).body, "first");
    EXPECT_EQ(request({"plugin", "x", "only.css"}).body, "only second");
    // Sub-paths match whole segments: "plugin" alone is not registered, and a sub-path's files are
    // not reachable from the root.
    EXPECT_EQ(request({"plugin", "both.css"}).status, 404);
    EXPECT_EQ(request({"both.css"}).status, 404);

    // Removing one folder lets the next one answer. After both are gone the root folder still
    // serves.
    css.remove_directory(first, "plugin/x");
    EXPECT_EQ(request({"plugin", "x", "both.css"}).body, "second");
    css.remove_directory(second, "/plugin/x");
    EXPECT_EQ(request({"plugin", "x", "both.css"}).status, 404);
    EXPECT_EQ(request({"style.css"}).status, 200);
}

TEST_F(LookupResourceTest, PluginsReachTheResourceByItsName)
{
    EXPECT_EQ(component_registry().find_as<LookupResource>("Css"), &css);
}

TEST_F(LookupResourceTest, PathsThatLeaveTheFolderAreRefused)
{
    // Copies the shared list and adds the escaping link, whose name looks harmless.
    std::vector<std::vector<std::string>> attempts = CLIMBING_PATHS;
    attempts.push_back({"out.css"});
    expect_refused(attempts, [this](const auto& rest) { return request(rest); });
}

class ThemesTest : public ServedFolder {
protected:
    WebResponse request(const std::vector<std::string>& rest, std::string url = "/themes/x")
    {
        return ready_response(themes.render(get_request(std::move(url)), rest));
    }

    Themes themes{www};
};

TEST_F(ThemesTest, ServesFilesAtAnyDepthAndCompressesStyleSheets)
{
    const WebResponse sheet = request({"css", "xtheme-gray.css"}, "/themes/css/xtheme-gray.css");
    EXPECT_EQ(sheet.status, 200);
    EXPECT_EQ(sheet.content_type, "text/css");
    EXPECT_EQ(sheet.body, ".x-panel {}");
    EXPECT_TRUE(sheet.compressible);

    const WebResponse image = request({"images", "gray", "tabs", "tab.gif"}, "/themes/images/gray/tabs/tab.gif");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.content_type, "image/gif");
    EXPECT_EQ(image.body, "gif bytes");
    EXPECT_FALSE(image.compressible);
}

TEST_F(ThemesTest, FoldersAndMissingFilesAnswerTheNotFoundPage)
{
    // The empty path and the bare "css" folder are not files, so they get the not-found page like
    // an absent sheet.
    for (const auto& rest : std::vector<std::vector<std::string>>{{}, {"css"}, {"css", "xtheme-dark.css"}}) {
        SCOPED_TRACE(describe(rest));
        const WebResponse response = request(rest);
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body, default_not_found_page());
    }
}

TEST_F(ThemesTest, PathsThatLeaveTheFolderAreRefused)
{
    std::vector<std::vector<std::string>> attempts = CLIMBING_PATHS;
    // Themes takes several segments, so it also gets a path through the linked folder.
    attempts.push_back({"out.css"});
    // A linked folder leads out as surely as a link to a file.
    attempts.push_back({"up", "secret.txt"});
    expect_refused(attempts, [this](const auto& rest) { return request(rest); });
}

}  // namespace
}  // namespace ostrel::web
