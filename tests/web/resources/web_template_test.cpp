/*
 * Checks the web template layer in two parts. The first is escape_script_string, for text placed
 * inside single-quoted script strings. The second is Template rendering of brace tags: HTML
 * escaping, sections over lists, the _, escape and version built-ins, and the errors raised by
 * malformed templates and missing files.
 */
#include "ostrel/ui/web/resources/web_template.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

TEST(EscapeScriptString, QuotesAndEveryLineBreakKind)
{
    // Single quotes get a backslash and each line break becomes \n. CRLF counts as one break,
    // while LF followed by CR counts as two; double quotes are left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"it's", "it\\'s"},
        {"''", "\\'\\'"},
        {"a\r\nb", "a\\nb"},
        {"a\rb", "a\\nb"},
        {"a\nb", "a\\nb"},
        {"a\n\rb", "a\\n\\nb"},
        {"a\r\n\r\nb", "a\\n\\nb"},
        {"end\r", "end\\n"},
        {"\"double\"", "\"double\""},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_script_string(text), escaped) << text;
}

TEST(Template, ValuesAreHtmlEscapedUnlessTripleBraced)
{
    // Double braces escape <, >, & and the apostrophe, and triple braces insert raw text. A
    // section over a vector renders its body once per item, with {{.}} as the escaped item.
    const Template page("{{text}}|{{{text}}}|{{#items}}[{{.}}]{{/items}}");
    EXPECT_EQ(page.render({{"text", std::string("<a href='x'>&</a>")}, {"items", std::vector<std::string>{"1", "<"}}}),
              "&lt;a href=&apos;x&apos;&gt;&amp;&lt;/a&gt;|<a href='x'>&</a>|[1][&lt;]");
}

TEST(Template, BuiltinsTranslateEscapeAndGiveTheVersion)
{
    // The _ section renders its text, escape applies script-string escaping to what it encloses,
    // and version is get_version().
    const Template page("{{#_}}Add{{/_}}|'{{#escape}}{{{said}}}{{/escape}}'|{{version}}");
    EXPECT_EQ(page.render({{"said", std::string("it's\r\nok")}}), "Add|'it\\'s\\nok'|" + get_version());
}

TEST(Template, BadTemplatesAndMissingFilesThrow)
{
    // An unclosed section throws at construction, and a missing file throws from from_file.
    EXPECT_THROW(Template("{{#open}}never closed"), std::invalid_argument);
    test::TempDir dir;
    EXPECT_THROW(Template::from_file(dir / "missing.html"), std::runtime_error);
    std::ofstream(dir / "page.html") << "<p>{{#_}}Hello{{/_}}</p>";
    EXPECT_EQ(Template::from_file(dir / "page.html").render(), "<p>Hello</p>");
}

}  // namespace
}  // namespace ostrel::web
