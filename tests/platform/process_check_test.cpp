/*
 * Tests is_process_running on this process, a reaped child and the group numbers 0 and -1. It also
 * tests run_profiled, which calls a function once and reports wall-clock and CPU times. Without
 * the flag it only calls the function. With it, it prints stats ordered longest first, or saves
 * them to a given file and announces the path, even when the function throws.
 */
#include "ostrel/platform/process_check.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(IsProcessRunning, LivingDeadAndInvalidPids)
{
    EXPECT_TRUE(is_process_running(::getpid()));

    // The child exits at once; waitpid reaps it so that its pid no longer names any process, not
    // even a zombie.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(is_process_running(child));

    // 0 and negative numbers name process groups, never one process.
    EXPECT_FALSE(is_process_running(0));
    EXPECT_FALSE(is_process_running(-1));
}

class RunProfiled : public ::testing::Test {
protected:
    // Naming by pid and test name keeps files of parallel runs and of different tests apart;
    // TearDown removes each.
    fs::path stats_file() const
    {
        return fs::temp_directory_path() / ("ostrel-profile-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove(stats_file()); }
};

TEST_F(RunProfiled, WithoutTheFlagOnlyRuns)
{
    int calls = 0;
    ::testing::internal::CaptureStdout();
    // With the flag false the function still runs once, but nothing is printed and no file is
    // written.
    run_profiled([&] { ++calls; }, false, stats_file());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(stats_file()));
}

TEST_F(RunProfiled, PrintsStatsLongestFirst)
{
    int calls = 0;
    ::testing::internal::CaptureStdout();
    // Called with only the function, the stats go to standard output.
    run_profiled([&] { ++calls; });
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 1);
    ASSERT_NE(out.find("wall-clock time"), std::string::npos) << out;
    const auto cpu = out.find("CPU time (user + system)");
    ASSERT_NE(cpu, std::string::npos) << out;
    const auto user = out.find("user CPU time");
    const auto system = out.find("system CPU time");
    ASSERT_NE(user, std::string::npos) << out;
    ASSERT_NE(system, std::string::npos) << out;
    // The sum can never be shorter than either part.
    EXPECT_LT(cpu, user) << out;
    EXPECT_LT(cpu, system) << out;
}

TEST_F(RunProfiled, SavesStatsToTheFileEvenWhenTheFunctionThrows)
{
    test::LogCapture logs(log::INFO);
    ::testing::internal::CaptureStdout();
    // The exception passes through after the stats are saved. Standard output then holds only the
    // saved-to line, which is also logged once at INFO.
    EXPECT_THROW(run_profiled([] { throw std::runtime_error("boom"); }, true, stats_file()), std::runtime_error);
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto line = "Profile stats saved to " + stats_file().string();
    EXPECT_EQ(out, line + "\n");
    EXPECT_EQ(logs.count(log::INFO, line), 1u);
    std::stringstream saved;
    saved << std::ifstream(stats_file()).rdbuf();
    EXPECT_NE(saved.str().find("wall-clock time"), std::string::npos) << saved.str();
}

}  // namespace
}  // namespace ostrel
