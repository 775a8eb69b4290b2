/*
 * Tests Render, which serves HTML fragments from a folder through the template engine, together
 * with the not-found page and the gettext script built from templates. The templates use
 * {{#_}}...{{/_}} sections, and the expected bodies show the enclosed text coming out unchanged.
 * The RenderTest fixture writes the 404 page, one fragment and a non-HTML file before each test.
 */
#include "ostrel/ui/web/resources/render_resource.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ostrel/ui/web/resources/get_text.hpp"
#include "ostrel/ui/web/resources/web_template.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/get_request.hpp"

namespace ostrel::web {
namespace {

// Sends a fixed "/x" request because these resources decide by rest, then unwraps the pending
// result.
WebResponse get(Resource& resource, const std::vector<std::string>& rest)
{
    return test::ready_response(resource.render(test::get_request("/x"), rest));
}

class RenderTest : public ::testing::Test {
protected:
    RenderTest()
    {
        // Unknown names are answered with this page rendered, as the expected bodies show.
        std::ofstream(dir / "404.html") << "<h1>{{#_}}Not Found{{/_}}</h1>";
        std::ofstream(dir / "tab_status.html") << "<dt>{{#_}}Downloaded{{/_}}</dt>";
        std::ofstream(dir / "notes.txt") << "not a fragment";
    }
    ostrel::test::TempDir dir;
};

TEST_F(RenderTest, KnownFragmentsAreRenderedAsHtml)
{
    Render render(dir.path());
    const WebResponse response = get(render, {"tab_status.html"});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html");
    EXPECT_EQ(response.body, "<dt>Downloaded</dt>");
}

TEST_F(RenderTest, UnknownNamesGetTheNotFoundPage)
{
    Render render(dir.path());
    // Read at start: a fragment added later is as unknown as any other.
    std::ofstream(dir / "later.html") << "late";
    for (const std::vector<std::string>& rest : std::vector<std::vector<std::string>>{
             {"missing.html"}, {"notes.txt"}, {"later.html"}, {"tab_status.html", "x"}, {"..", "tab_status.html"}}) {
        const WebResponse response = get(render, rest);
        EXPECT_EQ(response.status, 404) << rest.front();
        EXPECT_EQ(response.content_type, "text/html");
        EXPECT_EQ(response.body, "<h1>Not Found</h1>") << rest.front();
    }
}

TEST_F(RenderTest, NoNameIsAServerErrorWithoutBody)
{
    Render render(dir.path());
    // An empty list and an empty name both count as no name: 500 with an empty body, not the
    // not-found page.
    for (const std::vector<std::string>& rest : std::vector<std::vector<std::string>>{{}, {""}}) {
        const WebResponse response = get(render, rest);
        EXPECT_EQ(response.status, 500);
        EXPECT_TRUE(response.body.empty());
    }
}

TEST(NotFoundPage, AMissingTemplateStillGivesAPage)
{
    ostrel::test::TempDir dir;
    ostrel::test::LogCapture logs;
    // With no 404.html in the folder a page is still produced, and exactly one warning is logged.
    EXPECT_FALSE(not_found_page(dir.path()).empty());
    EXPECT_EQ(logs.count(log::WARNING, "Cannot render the not-found page"), 1u);
}

TEST(GetText, RendersTheTemplateWithScriptSafeTexts)
{
    ostrel::test::TempDir dir;
    // Escaping "Add" leaves it unchanged, so the expected body is the template with its tags
    // removed.
    std::ofstream(dir / "gettext.js") << "GetText.add('Add', '{{#escape}}{{#_}}Add{{/_}}{{/escape}}');";
    ostrel::test::LogCapture logs;
    const auto resource = make_get_text(dir / "gettext.js");
    const WebResponse response = get(*resource, {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/javascript; encoding=utf-8");
    EXPECT_EQ(response.body, "GetText.add('Add', 'Add');");
    EXPECT_TRUE(response.compressible);
    // No warning mentions gettext.js, which shows the template was found.
    EXPECT_EQ(logs.count(log::WARNING, "gettext.js"), 0u);
}

TEST(GetText, AMissingTemplateGivesTheIdentityScript)
{
    ostrel::test::TempDir dir;
    ostrel::test::LogCapture logs;
    const auto resource = make_get_text(dir / "gettext.js");
    // The warning comes when the resource is made, before any request.
    EXPECT_EQ(logs.count(log::WARNING,
                         "Cannot find \"gettext.js\" translation file! Text will only be available in English."),
              1u);
    const WebResponse response = get(*resource, {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/javascript; encoding=utf-8");
    // The fallback defines _ as the identity, so pages still show their English text.
    EXPECT_EQ(response.body, "function _(string) { return string; }");
}

TEST(GetText, TheInstalledTemplateRenders)
{
    // Renders the installed template, checking only for one known entry and that no "{{" is left
    // unrendered.
    const auto resource = make_get_text(web_data_path("js/gettext.js"));
    const WebResponse response = get(*resource, {});
    EXPECT_NE(response.body.find("GetText.add('Add', 'Add');"), std::string::npos) << response.body;
    EXPECT_EQ(response.body.find("{{"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::web
