/*
 * Checks the web utility methods get_languages and get_themes by calling them through the method
 * list the utilities publish, each expected to answer at once.
 */
#include "ostrel/ui/web/api/web_utils.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

// Finds a published method by name and calls it with an empty request and no arguments. A missing
// method, or an answer not ready at once, fails the test and yields an empty Value.
Value call(const WebUtils& utils, const std::string& name)
{
    for (const auto& method : utils.methods())
        if (method.name == name) {
            const Pending<Value> answer = method.call(std::make_shared<WebRequest>(), {});
            EXPECT_TRUE(answer.has_value()) << name;
            return answer.has_value() ? answer.value() : Value();
        }
    ADD_FAILURE() << "no method " << name;
    return Value();
}

TEST(WebUtilsTest, LanguagesAreTheInstalledCataloguesByName)
{
    const test::VirtualLoop vl;
    const test::TempDir catalogues;
    // nl gets a directory but no catalogue file, so only de and fr count. They come back ordered
    // by display name, French before German, not by code.
    for (const std::string code : {"de", "fr", "nl"}) {
        std::filesystem::create_directories(catalogues / code / "LC_MESSAGES");
        if (code != "nl") std::ofstream(catalogues / code / "LC_MESSAGES" / "ostrel.mo") << "";
    }
    const WebUtils utils(nullptr, catalogues.path());
    EXPECT_EQ(call(utils, "get_languages"), Value(List{List{"fr", "French"}, List{"de", "German"}}));
}

TEST(WebUtilsTest, WithoutCataloguesOrThemesTheListsAreEmpty)
{
    const test::VirtualLoop vl;
    const test::TempDir nothing;
    // A catalogue directory that does not exist and no theme lister both give empty lists rather
    // than an error.
    const WebUtils utils(nullptr, nothing / "missing");
    EXPECT_EQ(call(utils, "get_languages"), Value(List{}));
    EXPECT_EQ(call(utils, "get_themes"), Value(List{}));
}

TEST(WebUtilsTest, ThemesComeFromTheServersLister)
{
    const test::VirtualLoop vl;
    WebUtils utils(nullptr);
    // The lister's pairs come back as two-element lists in the order given.
    utils.set_theme_lister([] { return WebUtils::ThemeList{{"dark", "Dark"}, {"gray", "Gray"}}; });
    EXPECT_EQ(call(utils, "get_themes"), Value(List{List{"dark", "Dark"}, List{"gray", "Gray"}}));
}

}  // namespace
}  // namespace ostrel::web
