// Local users crowding the real ostreld and ostrel-web from 127.0.0.1, the
// address every local interface connects from too: idle connections past
// the per-address cap and clients guessing the password. The right
// password still gets in, and a stop does not wait for the guessers'
// delayed answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/web_server_processes.hpp"

namespace ostrel {
namespace {

using nlohmann::json;
using test::E2E_TIMEOUT;
using test::RawHTTPConnection;

// More than the 32 connections one address may hold without a login.
constexpr int IDLE_CONNECTIONS = 40;

// Plain TCP connections that never send a byte.
std::vector<std::unique_ptr<RawHTTPConnection>> idle_connections(int port)
{
    std::vector<std::unique_ptr<RawHTTPConnection>> idle;
    for (int i = 0; i < IDLE_CONNECTIONS; ++i)
        idle.push_back(std::make_unique<RawHTTPConnection>(port, "127.0.0.1", E2E_TIMEOUT));
    return idle;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(HostileLogins, TheDaemonLetsTheRightPasswordInPastIdleConnectionsAndGuessers)
{
    constexpr int GUESSERS = 8;
    test::client_loop();
    test::TempDir dir;
    test::DaemonProcess daemon(dir / "config", test::quiet_core_conf());
    const int port = daemon.start();
    const auto idle = idle_connections(port);

    // Guessers, each on a connection of its own, checked once the daemon
    // has logged each failure; the answers wait.
    std::vector<std::unique_ptr<ui::Client>> guessers;
    std::vector<Pending<Value>> guesses;
    for (int i = 0; i < GUESSERS; ++i) {
        guessers.push_back(std::make_unique<ui::Client>());
        guesses.push_back(
            guessers.back()->connect("127.0.0.1", port, test::DaemonProcess::ADMIN_USER, "guess " + std::to_string(i)));
    }
    const auto checked = [&] {
        return count_of(daemon.output(), "Ostrel client authentication error made from: 127.0.0.1") ==
               static_cast<std::size_t>(GUESSERS);
    };
    ASSERT_TRUE(test::run_loop_until(checked)) << daemon.output();

    const auto user = daemon.connect_admin();
    EXPECT_EQ(test::await_value(user->call("daemon.info")), Value(get_version()));
    // Answered before the guessers, whose answers go out one after another.
    EXPECT_TRUE(std::any_of(guesses.begin(), guesses.end(), [](const auto& guess) { return !guess.is_ready(); }));

    // A stop does not wait for them either.
    ASSERT_EQ(::kill(daemon.process().pid, SIGTERM), 0);
    EXPECT_TRUE(test::await_exit(daemon.process().pid, E2E_TIMEOUT)) << daemon.output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

class HostileWebLoginsTest : public ::testing::Test {
protected:
    // The guessers still waiting are cut off by the server's stop.
    void TearDown() override
    {
        const pid_t web = processes.web().pid;
        ::kill(web, SIGTERM);
        EXPECT_TRUE(test::await_exit(web, E2E_TIMEOUT)) << processes.output();
        for (auto& guesser : guessers) guesser.wait();
    }

    // Wrong passwords from 127.0.0.1, each on a connection of its own,
    // on threads of their own; each counted once answered (or cut off).
    void start_guessers(int count)
    {
        for (int i = 0; i < count; ++i)
            guessers.push_back(std::async(std::launch::async, [this, i] {
                try {
                    test::HttpTestClient browser(processes.port());
                    // Longer than any wait of the test: only the server ends
                    // the exchange.
                    browser.set_timeout(2 * E2E_TIMEOUT);
                    const json call = {{"method", "auth.login"}, {"params", {"guess " + std::to_string(i)}}, {"id", i}};
                    browser.post_json("/json", call.dump());
                } catch (const std::exception&) {
                    // The server closed the connection or the wait ran out.
                }
                ++finished;
            }));
    }
    std::size_t failed_logins() const
    {
        return count_of(processes.web().output(), "Login failed (ClientIP 127.0.0.1)");
    }

    test::WebServerProcesses processes;
    std::atomic<int> finished = 0;
    std::vector<std::future<void>> guessers;
};

TEST_F(HostileWebLoginsTest, TheRightPasswordGetsInPastIdleConnectionsAndGuessers)
{
    constexpr int GUESSERS = 30;
    const auto idle = idle_connections(processes.port());
    start_guessers(GUESSERS);
    // The first wrong answer has come: the checks have begun.
    ASSERT_TRUE(test::poll_until([&] { return failed_logins() >= 1; })) << processes.output();

    const auto browser = processes.browser();
    EXPECT_EQ(test::json_result(*browser, "auth.login", {processes.password()}), true) << processes.output();
    EXPECT_EQ(test::json_result(*browser, "auth.check_session"), true);
    // Answered before the guessers, whose answers go out one after another.
    EXPECT_LT(finished.load(), GUESSERS);
}

TEST_F(HostileWebLoginsTest, AStopDoesNotWaitForDelayedWrongPasswords)
{
    // Their answers would take more than a minute, one after another.
    constexpr int GUESSERS = 12;
    start_guessers(GUESSERS);
    ASSERT_TRUE(test::poll_until([&] { return failed_logins() >= 1; })) << processes.output();
    EXPECT_LT(finished.load(), GUESSERS);

    const pid_t web = processes.web().pid;
    ASSERT_EQ(::kill(web, SIGTERM), 0);
    ASSERT_TRUE(test::await_exit(web, E2E_TIMEOUT)) << processes.output();
    // Every guesser has its answer, or its connection closed.
    for (auto& guesser : guessers) guesser.wait();
    EXPECT_EQ(finished.load(), GUESSERS);
}

}  // namespace
}  // namespace ostrel
