// The host list's status probe and connection against a real ostreld: a
// daemon that answers is Online without any login, the one the client of
// this process is logged in to is Connected, a port nobody serves is
// Offline. A wrong password only shows when connecting. The daemon's
// version is compiled in, so a daemon of another version is a fake one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/services/host_list.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;
using test::DaemonProcess;

constexpr const char* READER_USER = "reader";
constexpr const char* READER_PASSWORD = "reader-secret";

template <typename T>
T await_result(const Pending<T>& pending)
{
    EXPECT_TRUE(test::run_loop_until([&] { return pending.is_ready(); }));
    if (pending.has_failed()) {
        pending.ignore_failure();
        pending.failure().rethrow();
    }
    return pending.value();
}

// A client configuration folder whose local account is the daemon's
// administrator, as on a machine where both run.
class HostStatusTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path client_config = dir / "client";

    void SetUp() override
    {
        test::client_loop();
        fs::create_directories(client_config);
        fs::permissions(client_config, fs::perms::owner_all);
        std::ofstream(client_config / "auth")
            << DaemonProcess::ADMIN_USER << ":" << DaemonProcess::ADMIN_PASSWORD << ":10\n";
        ASSERT_TRUE(set_config_dir(client_config.string()));
    }

    void TearDown() override
    {
        if (client().connected()) test::await_value(client().disconnect());
    }

    static std::string add(HostList& list, const std::string& host, int port, const std::string& username = "",
                           const std::string& password = "")
    {
        return await_result(list.add_host(host, port, username, password));
    }
    static HostStatus status_of(const HostList& list, const std::string& id)
    {
        return await_result(list.get_host_status(id));
    }
};

class HostStatusDaemonTest : public HostStatusTest {
protected:
    std::unique_ptr<DaemonProcess> daemon;
    int port = 0;

    void SetUp() override
    {
        HostStatusTest::SetUp();
        daemon = std::make_unique<DaemonProcess>(dir / "daemon", test::quiet_core_conf());
        std::ofstream(daemon->config() / "auth", std::ios::app) << READER_USER << ":" << READER_PASSWORD << ":1\n";
        port = daemon->start();
    }

    void TearDown() override
    {
        HostStatusTest::TearDown();
        daemon.reset();
    }
};

TEST_F(HostStatusDaemonTest, OnlineUntilTheClientLogsInThenConnectedForThatUserOnly)
{
    HostList list;
    const std::string local = add(list, "127.0.0.1", port);
    const std::string reader = add(list, "127.0.0.1", port, READER_USER, READER_PASSWORD);
    EXPECT_EQ(status_of(list, local), (HostStatus{local, "Online", get_version()}));

    EXPECT_EQ(await_result(list.connect_host(local)), Value(10));
    EXPECT_EQ(status_of(list, local), (HostStatus{local, "Connected", get_version()}));
    // The same daemon as another user is not the connection of this process.
    EXPECT_EQ(status_of(list, reader), (HostStatus{reader, "Online", get_version()}));
}

TEST_F(HostStatusDaemonTest, ConnectedWhenTheNameStandsForSeveralAddresses)
{
    // The daemon listens on 127.0.0.1 only; the second resolver answers
    // ::1 first, as a machine with both loopbacks named "localhost" does.
    const std::vector<std::pair<std::string, HostResolver>> resolvers{
        {"system", resolve_host},
        {"both loopbacks",
         [](const std::string&) {
             return Pending<std::vector<std::string>>::ready(std::vector<std::string>{"::1", "127.0.0.1"});
         }},
    };
    for (const auto& [name, resolver] : resolvers) {
        SCOPED_TRACE(name);
        HostList list(resolver);
        const std::string id = add(list, "localhost", port);
        EXPECT_EQ(status_of(list, id), (HostStatus{id, "Online", get_version()}));
        EXPECT_EQ(await_result(list.connect_host(id)), Value(10));
        EXPECT_EQ(status_of(list, id), (HostStatus{id, "Connected", get_version()}));
        test::await_value(client().disconnect());
        EXPECT_TRUE(list.remove_host(id));
    }
}

TEST_F(HostStatusDaemonTest, AWrongPasswordIsOnlineButCannotConnect)
{
    HostList list;
    const std::string id = add(list, "127.0.0.1", port, READER_USER, "wrong");
    EXPECT_EQ(status_of(list, id), (HostStatus{id, "Online", get_version()}));

    const Pending<Value> connecting = list.connect_host(id);
    EXPECT_THROW(await_result(connecting), BadLoginError);
    // A connection without a login is not this entry's connection.
    EXPECT_EQ(status_of(list, id), (HostStatus{id, "Online", get_version()}));
}

TEST_F(HostStatusTest, OfflineWhereNothingListens)
{
    const test::HeldPort refusing;
    HostList list;
    const std::string id = add(list, "127.0.0.1", refusing.port());
    EXPECT_EQ(status_of(list, id), (HostStatus{id, "Offline", ""}));
}

TEST_F(HostStatusTest, ADaemonOfAnotherVersionAnswersItsOwnVersion)
{
    test::FakeDaemon other(test::client_loop(), test::shared_certificate());
    ASSERT_NE(get_version(), test::FAKE_DAEMON_VERSION);
    HostList list;
    const std::string id = add(list, "127.0.0.1", other.port());
    EXPECT_EQ(status_of(list, id), (HostStatus{id, "Online", test::FAKE_DAEMON_VERSION}));
    // The probe never logs in.
    EXPECT_TRUE(other.requests_for("daemon.login").empty());

    EXPECT_EQ(await_result(list.connect_host(id)), Value(10));
    EXPECT_EQ(status_of(list, id), (HostStatus{id, "Connected", test::FAKE_DAEMON_VERSION}));
    test::await_value(client().disconnect());
}

}  // namespace
}  // namespace ostrel::ui
