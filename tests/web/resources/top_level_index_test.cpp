/*
 * Tests the index page that TopLevel serves at its root. It covers which script set the query and
 * the version choose, the fallback when a set is incomplete, the base taken from the configured
 * base or the x-ostrel-base header, escaping of config values and of the base, and the theme list
 * with its stylesheets. The fixture's template prints the debug flag, the script URLs, the base
 * and the raw js_config, separated by "|". Each test reads its result by splitting the body on
 * those separators.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/web/resources/script_resource.hpp"
#include "ostrel/ui/web/resources/top_level.hpp"
#include "ostrel/ui/web/resources/web_template.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;

// A release version; with it the page defaults to the "normal" set.
constexpr const char* RELEASE = "2.0.0";
// With this version the page defaults to the "dev" set and logs no fallback warnings, as the cases
// below show.
constexpr const char* DEVELOPMENT = "2.1.0.dev0";

using ostrel::test::write;

// Builds a loopback GET request. Query pairs are kept in order with repeats allowed, and the
// optional value becomes an x-ostrel-base header.
WebRequestPtr get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {},
                  std::optional<std::string> base_header = std::nullopt)
{
    auto request = std::make_shared<WebRequest>();
    request->method = "GET";
    request->path = path;
    request->client_address = "127.0.0.1";
    request->query = std::move(query);
    if (base_header) request->headers.emplace_back("x-ostrel-base", *base_header);
    return request;
}

// Records a failure if the result is not ready, then returns an empty status-0 response so later
// checks fail instead of reading an empty result.
WebResponse response_of(const Pending<WebResponse>& pending)
{
    EXPECT_TRUE(pending.has_value());
    return pending.has_value() ? pending.value() : WebResponse::empty(0);
}

// The default request is built anew on each call. Every index response must be 200 HTML in UTF-8.
std::string page_of(TopLevel& top, const WebRequestPtr& request = get("/"))
{
    const WebResponse response = response_of(top.handle(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
    return response.body;
}

// A page template that shows exactly what the page receives, and one file
// per set, so the chosen set shows in the script list.
class IndexTest : public ::testing::Test {
protected:
    // Each set gets one empty file named after it, so the single URL after gettext.js shows which
    // set was chosen.
    IndexTest()
    {
        write(data / "index.html", "{{debug}}|{{#scripts}}{{.}} {{/scripts}}|{{base}}|{{{js_config}}}");
        for (const char* set : {"dev", "debug", "normal"}) {
            write(data / (std::string(set) + ".js"));
            scripts.add_script(std::string(set) + ".js", data / (std::string(set) + ".js"), set);
        }
        top.set_scripts(&scripts);
        top.set_version(RELEASE);
        // The source captures this, so changes made to config later in a test show up on the next
        // render.
        top.set_config_source([this] { return config; });
    }

    std::string page(const WebRequestPtr& request) { return page_of(top, request); }

    test::TempDir data;
    ScriptResource scripts;
    // pwd_pbkdf2 must never reach the page, and "/configured" is replaced by the request's base
    // (see TheBaseComesFromTheConfigurationOrTheProxy).
    Map config{{"theme", "gray"}, {"base", "/configured"}, {"first_login", false}, {"pwd_pbkdf2", "secret"}};
    // Base "/ostrel", no children, and the page template read from the scratch folder.
    TopLevel top{"/ostrel", {}, data.path()};
};

// "yes" and "TRUE" turn debug on, and for a repeated key the last value counts ("on" then "0" is
// off). A recognised false debug value ("0", "off") picks "normal" even with dev=on or a
// development version. An unrecognised one ("maybe") is ignored, so dev=1 still applies. An
// unrecognised dev value ("nope") keeps "normal".
TEST_F(IndexTest, TheQueryChoosesTheScriptSet)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> query;
        std::string version;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, RELEASE, "false|gettext.js js/normal.js "},
        {{{"debug", "yes"}}, RELEASE, "true|gettext.js js/debug.js "},
        {{{"debug", "TRUE"}}, RELEASE, "true|gettext.js js/debug.js "},
        {{{"debug", "on"}, {"debug", "0"}}, RELEASE, "false|gettext.js js/normal.js "},
        {{{"debug", "0"}}, DEVELOPMENT, "false|gettext.js js/normal.js "},
        {{{"debug", "off"}, {"dev", "on"}}, RELEASE, "false|gettext.js js/normal.js "},
        {{{"dev", "on"}}, RELEASE, "false|gettext.js js/dev.js "},
        {{{"debug", "maybe"}, {"dev", "1"}}, RELEASE, "false|gettext.js js/dev.js "},
        {{{"dev", "nope"}}, RELEASE, "false|gettext.js js/normal.js "},
        {{}, DEVELOPMENT, "false|gettext.js js/dev.js "},
    };
    for (const auto& c : cases) {
        top.set_version(c.version);
        const std::string body = page(get("/", c.query));
        // Appending "|" makes the script list end exactly there, so no extra set's URL can follow.
        EXPECT_TRUE(body.starts_with(c.expected + "|")) << body;
    }
}

// "normal" and "dev" each gain a missing file. The page then uses "debug" and logs one warning for
// the failed set and one for the fallback.
TEST_F(IndexTest, AnIncompleteSetFallsBackToTheFirstCompleteOne)
{
    scripts.add_script("missing.js", data / "missing.js", "normal");
    scripts.add_script("missing.js", data / "missing.js", "dev");
    {
        test::LogCapture logs;
        EXPECT_TRUE(page(get("/")).starts_with("false|gettext.js js/debug.js |"));
        EXPECT_EQ(logs.count(log::WARNING, "Failed to enable WebUI \"normal\" mode, script files are missing!"), 1u);
        EXPECT_EQ(logs.count(log::WARNING, "WebUI falling back to \"debug\" mode."), 1u);
    }
    // A development build runs from a tree without every set: no warnings.
    top.set_version(DEVELOPMENT);
    test::LogCapture logs;
    EXPECT_TRUE(page(get("/")).starts_with("false|gettext.js js/debug.js |"));
    EXPECT_EQ(logs.count(log::WARNING, "WebUI"), 0u);
}

// For "/", "/ostrel" and "/ostrel/" alike, the base is the TopLevel's "/ostrel" with a trailing
// slash, while "proxy" in the header gives "/proxy/".
TEST_F(IndexTest, TheBaseComesFromTheConfigurationOrTheProxy)
{
    struct Case {
        std::string path;
        std::optional<std::string> header;
        std::string base;
    };
    const std::vector<Case> cases = {
        {"/", std::nullopt, "/ostrel/"},
        {"/ostrel", std::nullopt, "/ostrel/"},
        {"/ostrel/", std::nullopt, "/ostrel/"},
        {"/", "proxy", "/proxy/"},
    };
    for (const auto& c : cases) {
        const std::string body = page(get(c.path, {}, c.header));
        // parts is the second "|" (after the debug flag and the scripts) and config_at the third,
        // so the base lies between them and the JSON follows.
        const auto parts = body.find('|', body.find('|') + 1);
        const auto config_at = body.find('|', parts + 1);
        EXPECT_EQ(body.substr(parts + 1, config_at - parts - 1), c.base) << c.path;
        // Only the page's keys, with the request's base.
        EXPECT_EQ(nlohmann::json::parse(body.substr(config_at + 1)),
                  nlohmann::json({{"theme", "gray"}, {"base", c.base}, {"first_login", false}}))
            << body;
    }
}

// Neither "<", ">" nor the two multi-byte characters may appear anywhere in the body, yet parsing
// the JSON must give back the theme unchanged, so escaping happens inside the JSON.
TEST_F(IndexTest, ConfigValuesAndTheBaseCannotBreakOutOfThePage)
{
    const std::string hostile = "</script><script>alert(1)</script>&\xE2\x80\xA8\xE2\x80\xA9'\"";
    config.set("theme", hostile);
    TopLevel quoted{"/a\"b'<c>", {}, data.path()};
    quoted.set_config_source([this] { return config; });
    const std::string body = page_of(quoted);
    for (const std::string_view forbidden : {"<", ">", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        EXPECT_EQ(body.find(forbidden), std::string::npos) << forbidden;
    // Neither the base nor the theme holds a "|", so the last one comes right before the JSON.
    const auto config_at = body.rfind('|');
    EXPECT_EQ(nlohmann::json::parse(body.substr(config_at + 1)).at("theme"), hostile);
    // The quotes and angle brackets of the base are HTML-escaped in its slot, and a trailing slash
    // is added.
    EXPECT_NE(body.find("|/a&quot;b&apos;&lt;c&gt;/|"), std::string::npos) << body;
}

TEST(IndexPage, TheInstalledPageKeepsAHostileValueInsideItsScript)
{
    TopLevel top{"/"};
    top.set_config_source([] { return Map{{"theme", "</script><script>alert(1)</script>"}}; });
    const WebResponse response = response_of(top.handle(get("/")));
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body.find("alert(1)</script>"), std::string::npos);
    EXPECT_NE(response.body.find("gettext.js"), std::string::npos);
    EXPECT_NE(response.body.find("\\u003c/script\\u003e"), std::string::npos);
    EXPECT_EQ(response.body.find("{{"), std::string::npos);
}

// Only files named xtheme-*.css inside themes/css count. A theme's name is the part between
// "xtheme-" and ".css", with its label capitalised, in name order.
TEST(Themes, ListsStyleSheetsAndFallsBackToGray)
{
    test::TempDir data;
    for (const char* file : {"xtheme-gray.css", "xtheme-dark.css", "other.css", "xtheme-blue.txt"})
        write(data / "themes" / "css" / file);
    write(data / "xtheme-outside.css");
    TopLevel top{"/", {}, data.path()};
    EXPECT_EQ(top.get_themes(), (std::vector<std::pair<std::string, std::string>>{{"dark", "Dark"}, {"gray", "Gray"}}));

    const std::vector<std::string> base_sheets = {"css/ext-all-notheme.css", "css/ext-extensions.css",
                                                  "css/ostrel.css"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dark", "dark"}, {"blue", "gray"}, {"../outside", "gray"}, {"", "gray"}, {"dark", "dark"},
    };
    // An unknown name, a name that climbs out of the folder, or an empty name falls back to
    // "gray". Asking for "dark" again afterwards shows the fallback does not stick. The
    // stylesheets are always the three base sheets followed by the chosen theme's sheet.
    for (const auto& [asked, used] : cases) {
        top.set_theme(asked);
        EXPECT_EQ(top.theme(), used) << asked;
        std::vector<std::string> expected = base_sheets;
        expected.push_back("themes/css/xtheme-" + used + ".css");
        EXPECT_EQ(top.stylesheets(), expected) << asked;
    }
}

}  // namespace
}  // namespace ostrel::web
