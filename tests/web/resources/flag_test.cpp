/*
 * Checks that Flag serves the PNG for a two-letter country code in any case, with a one-day cache
 * header and nosniff, and answers everything else with 404 and an empty body. The fixture builds a
 * folder with two flags, a file beside it, and a link inside that leads to that file.
 */
#include "ostrel/ui/web/resources/flag.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/ui/web/resources/static_file.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/get_request.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;
using test::ready_response;

class FlagTest : public ::testing::Test {
protected:
    FlagTest()
    {
        // Makes tmp/flags before the files are written into it.
        fs::create_directories(flags);
        std::ofstream(flags / "de.png", std::ios::binary) << "flag of de";
        std::ofstream(flags / "fr.png", std::ios::binary) << "flag of fr";
        std::ofstream(tmp / "secret.png", std::ios::binary) << "not a flag";
        // The relative target resolves from the flags folder to tmp/secret.png, outside it, so
        // asking for "xx" tests whether a link can lead out.
        fs::create_symlink("../secret.png", flags / "xx.png");
    }

    WebResponse request(const std::vector<std::string>& rest)
    {
        return ready_response(flag.render(test::get_request("/flag"), rest));
    }

    ostrel::test::TempDir tmp;
    const fs::path flags = tmp / "flags";
    // Declared after tmp and flags because members initialise in declaration order, so the path
    // exists before Flag receives it.
    Flag flag{flags};
};

TEST_F(FlagTest, ServesTheFlagOfACodeInEitherCaseForADay)
{
    struct Case {
        std::vector<std::string> rest;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"DE"}, "flag of de"},
        {{"de"}, "flag of de"},
        {{"Fr"}, "flag of fr"},
        // Only the last segment names the country.
        {{"de", "fr"}, "flag of fr"},
    };
    for (const auto& c : cases) {
        // Traces by the last segment, so a failure shows which code was asked for.
        SCOPED_TRACE(c.rest.back());
        const WebResponse response = request(c.rest);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_type, "image/png");
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(test::response_header(response, "Cache-Control"), ONE_DAY_CACHE_CONTROL);
        EXPECT_EQ(test::response_header(response, "X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(FlagTest, AnythingButTwoLettersWithAFlagIsNotFound)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"d"},
        {"deu"},
        {"d1"},
        {"zz"},
        {".."},
        {"d/"},
        {"\xc3\xa9"},
        {"de.png"},
        // A link out of the folder is no flag, whatever its name.
        {"xx"},
    };
    for (const auto& rest : cases) {
        // An empty path has no back(), hence the placeholder label.
        SCOPED_TRACE(rest.empty() ? "(none)" : rest.back());
        const WebResponse response = request(rest);
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body, "");
    }
}

}  // namespace
}  // namespace ostrel::web
