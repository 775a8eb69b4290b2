// The Daemon object in this process: a real Core and RPC server on a
// loopback port the system picks, started and shut down by the RPC path.
#include "ostrel/core/daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

class FailingShutdown : public Component {
public:
    FailingShutdown() : Component("FailingShutdown") {}
    Pending<void> shutdown() override { return make_failed<void>(Failure(std::runtime_error("disk gone"))); }
};

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::write_core_conf(dir.path(), test::quiet_core_conf());
        // The configuration folder is read again now that core.conf is there.
        ASSERT_TRUE(set_config_dir(dir.path().string()));
    }

    Loop loop;
    test::TempConfigDir dir;
};

// The last line of a run tells whether every component shut down.
TEST_F(DaemonTest, TheLastLineSaysHowTheShutdownWent)
{
    constexpr const char* SUCCESS = "Ostrel daemon shutdown successfully";
    constexpr const char* PARTIAL = "Ostrel daemon shut down, but 1 of its components failed to shut down";
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a component fails to shut down" : "every component shuts down");
        std::unique_ptr<FailingShutdown> component;
        if (failing) component = std::make_unique<FailingShutdown>();
        test::LogCapture logs;
        {
            Daemon daemon("", "", "127.0.0.1", 0);
            daemon.start([&] { daemon.shutdown(); });
        }
        EXPECT_EQ(logs.count(log::INFO, SUCCESS), failing ? 0u : 1u);
        EXPECT_EQ(logs.count(log::ERROR, PARTIAL), failing ? 1u : 0u);
        EXPECT_FALSE(fs::exists(dir / "ostreld.pid"));
    }
}

// Accounts that cannot be read stop the start: every login would fail.
TEST_F(DaemonTest, UnreadableAccountsStopTheStart)
{
    fs::create_directories(dir / "auth" / "inside");
    try {
        Daemon daemon("", "", "127.0.0.1", 0);
        ADD_FAILURE() << "the daemon was built";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "auth").string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "ostreld.pid"));
    // Standalone, nobody logs in: the accounts are read when AuthManager
    // starts, not by the Daemon.
    EXPECT_NO_THROW(Daemon("", "", "", 0, true));
}

}  // namespace
}  // namespace ostrel::core
