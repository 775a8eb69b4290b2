/*
 * Checks the Web user interface object in two ways: the name and help texts it gives without
 * starting, and a start on a port already held by a listening socket. That start must end with
 * exit status 1, a server that is not listening, and a logged error with a hint.
 */
#include "ostrel/ui/web/web_ui.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/web/ostrel_web.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

// Console logging set up by a start stays for the rest of the process, so
// its stream must too.
std::ostream& log_sink()
{
    // A function-local static lives until the process ends, outliving any Web object that logs to
    // it.
    static std::ostringstream sink;
    return sink;
}

TEST(WebUI, NamesItselfAndDescribesItsDefaultAddress)
{
    const Web web({.args = std::vector<std::string>{}, .log_stream = &log_sink()});
    EXPECT_EQ(web.name(), "web");
    EXPECT_EQ(web.cmd_description(), "Web-based user interface (http://localhost:8112)");
    EXPECT_EQ(web.parser().description(), "Starts the Ostrel Web interface");
    EXPECT_NE(web.parser().format_help().find("Starts the Ostrel Web interface"), std::string::npos);
}

TEST(WebUI, APortInUseEndsTheStartWithTheErrorAndAHint)
{
    const test::TempConfigDir config;
    // HeldPort keeps a loopback port listening, so the web server's bind fails. The arguments keep
    // the process in the foreground and point it at that port and at a temporary config folder.
    const test::HeldPort held(test::HeldPort::State::LISTENING);
    const Loop loop{nullptr, 1};
    test::LogCapture log;
    Web web({.args = std::vector<std::string>{"--do-not-daemonize", "-c", config.path().string(), "-i", "127.0.0.1",
                                              "-p", std::to_string(held.port())},
             .log_stream = &log_sink()});
    web.start();
    EXPECT_EQ(web.exit_status(), 1);
    ASSERT_NE(web.server(), nullptr);
    EXPECT_FALSE(web.server()->listening());
    EXPECT_EQ(web.server()->settings().port, held.port());
    EXPECT_EQ(log.count(log::ERROR, "\nCheck that no other web server is running on this address"), 1u);
}

}  // namespace
}  // namespace ostrel::web
