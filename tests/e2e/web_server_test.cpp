// The web server program as a user starts it, through the launcher: on
// its first start it shows a generated password with its address on the
// terminal (never in its log file), and that password logs a browser in.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/http_test_client.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The first match of `pattern`'s group in the program's output so far.
std::optional<std::string> found_in(const test::Process& process, const std::string& pattern)
{
    std::smatch match;
    const std::string output = process.output();
    if (!std::regex_search(output, match, std::regex(pattern))) return std::nullopt;
    return match[1].str();
}

std::string login_call(const std::string& password)
{
    return R"({"method": "auth.login", "params": [")" + password + R"("], "id": 1})";
}

TEST(WebServerProgram, TheGeneratedPasswordLogsInAndTheServerStopsOnSigterm)
{
    const test::TempDir root;
    const fs::path config = root.path() / "config";
    fs::create_directories(config);
    // The system picks the port; the server says which in its output.
    std::ofstream(config / "web.conf") << R"({"file": 2, "format": 1}{"interface": "127.0.0.1", "port": 0})";

    const fs::path log_file = root.path() / "web.log";
    test::Process web = test::spawn_process({OSTREL_PROGRAM, "-c", config.string(), "web", "--do-not-daemonize",
                                             "--loglevel", "info", "--logfile", log_file.string()},
                                            root.path() / "web.txt");
    ASSERT_TRUE(test::await_output(web, "with the password ")) << web.output();
    const auto port = found_in(web, R"(log in at http://127\.0\.0\.1:(\d+)/)");
    const auto password = found_in(web, R"(with the password (\S+) )");
    ASSERT_TRUE(port && password) << web.output();

    test::HttpTestClient browser(static_cast<std::uint16_t>(std::stoi(*port)));
    const test::HttpReply wrong = browser.post_json("/json", login_call(*password + "x"));
    EXPECT_EQ(wrong.status, 200);
    EXPECT_NE(wrong.body.find(R"("result":false)"), std::string::npos) << wrong.body;
    const test::HttpReply right = browser.post_json("/json", login_call(*password));
    EXPECT_NE(right.body.find(R"("result":true)"), std::string::npos) << right.body;
    EXPECT_TRUE(browser.session_cookie());
    const test::HttpReply checked =
        browser.post_json("/json", R"({"method": "auth.check_session", "params": [], "id": 2})");
    EXPECT_NE(checked.body.find(R"("result":true)"), std::string::npos) << checked.body;

    ::kill(web.pid, SIGTERM);
    ASSERT_TRUE(web.exited_within(test::E2E_TIMEOUT)) << web.output();
    EXPECT_EQ(web.wait(), 0) << web.output();
    // The password is shown on the terminal only, never in the log file.
    const std::string logged = test::read_file(log_file);
    EXPECT_NE(logged.find("Serving at http://127.0.0.1:" + *port + "/"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Shutting down webserver"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(*password), std::string::npos) << logged;
    EXPECT_EQ(test::read_file(config / "web.conf").find(*password), std::string::npos);
}

}  // namespace
}  // namespace ostrel
