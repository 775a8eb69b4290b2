/*
 * Tests how open_file, open_url_in_browser and show_file start desktop programs, and how file_url
 * percent-encodes paths. The fixture points PATH at a scratch bin folder holding shell scripts
 * named xdg-open and, per test, gdbus, and it clears the session-bus variables. xdg_open_record
 * hands the action a pipe's write end through OSTREL_TEST_FD and returns whatever the xdg-open
 * script wrote there. show_file takes one of three routes: xdg-open on the parent folder when no
 * bus address is set, a gdbus ShowItems call when one is set, or xdg-open again when gdbus exits
 * with a failure status.
 */
#include "ostrel/platform/desktop_actions.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Stand-ins for xdg-open and gdbus: each writes one line per argument and
// then its startup id. xdg-open writes into the pipe whose descriptor the
// test names, so that reading the pipe to its end waits for the program
// without any sleep; gdbus is waited for by the code under test, so a file
// is enough, and it exits with the status the test asks for.
constexpr const char* FAKE_XDG_OPEN = R"(#!/bin/sh
{ echo "program xdg-open"; for a in "$@"; do echo "arg $a"; done; echo "id $DESKTOP_STARTUP_ID"; } > /dev/fd/$OSTREL_TEST_FD
)";
// Writes each argument on its own line to the file named by OSTREL_TEST_GDBUS_LOG and exits with
// OSTREL_TEST_GDBUS_STATUS; the stderr line is what the fallback test expects to see in the debug
// log.
constexpr const char* FAKE_GDBUS = R"(#!/bin/sh
for a in "$@"; do echo "$a"; done > "$OSTREL_TEST_GDBUS_LOG"
echo "Error: no file manager here" >&2
exit "$OSTREL_TEST_GDBUS_STATUS"
)";

class DesktopActions : public ::testing::Test {
protected:
    // PATH holds only the scratch bin folder, so removing a script there makes the program
    // unfindable, which MissingProgramIsTheCallersError relies on.
    void SetUp() override
    {
        fs::create_directory(bin());
        install(bin() / "xdg-open", FAKE_XDG_OPEN);
        env_.set("PATH", bin().string());
        env_.set("OSTREL_TEST_GDBUS_LOG", (root_ / "gdbus.log").string());
        env_.set("OSTREL_TEST_GDBUS_STATUS", "0");
        // Unset so the script's id line shows only what the code under test sets;
        // OpenUrlPassesTheAddressUntouched expects that line to be empty.
        env_.set("DESKTOP_STARTUP_ID", std::nullopt);
        // No session bus unless a test sets one up.
        env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        env_.set("XDG_RUNTIME_DIR", std::nullopt);
    }
    fs::path bin() const { return root_ / "bin"; }
    static void install(const fs::path& path, const char* script)
    {
        std::ofstream(path) << script;
        // owner_all includes the execute bit, without which the PATH lookup could not run the
        // /bin/sh script.
        fs::permissions(path, fs::perms::owner_all);
    }

    // Runs the action and answers what the fake xdg-open wrote (empty when
    // it was not started).
    template <typename Action>
    std::string xdg_open_record(Action action)
    {
        int fds[2];
        // Both ends start close-on-exec; dup does not copy that flag, so only the duplicate writer
        // is inherited by started programs, and the read end never is.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Only the write end may reach the programs started.
        const int writer = ::dup(fds[1]);
        ::close(fds[1]);
        env_.set("OSTREL_TEST_FD", std::to_string(writer));
        // On a throw, both remaining descriptors are closed before rethrowing, so a failing action
        // leaks neither.
        try {
            action();
        } catch (...) {
            ::close(writer);
            ::close(fds[0]);
            throw;
        }
        ::close(writer);
        // read returns 0 only once every copy of the write end is closed, which happens when the
        // started script exits; if nothing was started, the test's own copy is already closed and
        // the record is empty.
        std::string record;
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) record.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        return record;
    }
    std::string gdbus_log() const
    {
        std::stringstream s;
        s << std::ifstream(root_ / "gdbus.log").rdbuf();
        return s.str();
    }
    std::string id_prefix(char separator) const
    {
        // The buffer is zero-filled and gethostname gets one byte less than its size, so the name
        // stays terminated even if it is truncated.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        return std::string(program_invocation_short_name) + separator + std::to_string(::getpid()) + separator + host;
    }

    test::TempDir root_;
    test::ScopedEnv env_;
};

TEST_F(DesktopActions, OpenFileStartsXdgOpenWithItsStartupId)
{
    // The time argument 1234 comes back as the TIME1234 suffix of the startup id; open_file joins
    // the prefix with '-' and uses xdg_open, whereas show_file uses '_' and xdg-open.
    const auto record = xdg_open_record([] { open_file("/data/some file.txt", 1234); });
    EXPECT_EQ(record, "program xdg-open\narg /data/some file.txt\nid " + id_prefix('-') + "-xdg_open_TIME1234\n");
}

TEST_F(DesktopActions, RelativeNamesCannotPassForOptions)
{
    // A relative "--help" reaches xdg-open with the current folder in front, so the argument
    // starts with '/' and not '-'.
    const auto record = xdg_open_record([] { open_file("--help", 1); });
    EXPECT_NE(record.find("arg " + (fs::current_path() / "--help").string() + "\n"), std::string::npos) << record;
}

TEST_F(DesktopActions, OpenUrlPassesTheAddressUntouched)
{
    // Quotes, '&', ';' and $(...) arrive as one unchanged argument, so no shell reinterprets the
    // address on the way.
    const auto record = xdg_open_record([] { open_url_in_browser("https://example.org/a b?x=1&y='2';$(id)"); });
    EXPECT_EQ(record, "program xdg-open\narg https://example.org/a b?x=1&y='2';$(id)\nid \n");
}

TEST_F(DesktopActions, ShowFileWithoutBusOpensTheParentFolder)
{
    struct Case {
        const char* path;
        const char* folder;
    };
    install(bin() / "gdbus", FAKE_GDBUS);
    for (const auto& c :
         {Case{"/data/dir/file.txt", "/data/dir"}, Case{"/data/dir/sub/", "/data/dir"}, Case{"/top", "/"}}) {
        const auto record = xdg_open_record([&] { show_file(c.path, 77); });
        EXPECT_EQ(record, std::string("program xdg-open\narg ") + c.folder + "\nid " + id_prefix('_') +
                              "-xdg-open_TIME77 TIMESTAMP=77\n")
            << c.path;
    }
    EXPECT_FALSE(fs::exists(root_ / "gdbus.log")) << "no bus, no D-Bus call";
}

TEST_F(DesktopActions, ShowFileAsksTheFileManagerOverDbus)
{
    install(bin() / "gdbus", FAKE_GDBUS);
    // The address is never dialled by the gdbus script; only its presence selects the D-Bus route.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    const auto record = xdg_open_record([] { show_file("/data/it's here.txt", 5); });
    EXPECT_EQ(record, "") << "the file manager answered: no xdg-open";
    // The path reaches gdbus as a file_url inside a one-element array (apostrophe as %27, space as
    // %20), followed by the quoted startup id and a 10-second timeout.
    EXPECT_EQ(gdbus_log(),
              "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
              "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n"
              "--timeout\n10\n['file:///data/it%27s%20here.txt']\n'" +
                  id_prefix('_') + "-dbus_TIME5 TIMESTAMP=5'\n");
}

TEST_F(DesktopActions, ShowFileFallsBackWhenTheFileManagerCannotBeReached)
{
    install(bin() / "gdbus", FAKE_GDBUS);
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // With status 1 the call counts as failed: show_file falls back to xdg-open on the parent
    // folder and logs the gdbus stderr at DEBUG, which is why the capture starts at that level.
    env_.set("OSTREL_TEST_GDBUS_STATUS", "1");
    test::LogCapture logs(log::DEBUG);
    const auto record = xdg_open_record([] { show_file("/data/dir/file.txt", 9); });
    EXPECT_EQ(record, "program xdg-open\narg /data/dir\nid " + id_prefix('_') + "-xdg-open_TIME9 TIMESTAMP=9\n");
    EXPECT_EQ(logs.count(log::DEBUG, "Unable to get dbus file manager: Error: no file manager here"), 1u);
}

TEST_F(DesktopActions, MissingProgramIsTheCallersError)
{
    fs::remove(bin() / "xdg-open");
    try {
        open_file("/data/x", 1);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        // Only open_file is checked for ENOENT; the other two calls are checked only for the
        // exception type, and show_file here has no bus, so it also goes through xdg-open.
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_THROW(show_file("/data/x", 1), std::system_error);
    EXPECT_THROW(open_url_in_browser("https://example.org/"), std::system_error);
}

TEST(FileUrl, PercentEncodesAllButUnreservedAndSlash)
{
    // é is two UTF-8 bytes, each encoded on its own; '#', '?' and '%' are encoded too, while '/'
    // and the unreserved '-', '_', '.', '~' are kept.
    EXPECT_EQ(file_url("/a b/é#?%.txt"), "file:///a%20b/%C3%A9%23%3F%25.txt");
    EXPECT_EQ(file_url("/A-z_0.9~/"), "file:///A-z_0.9~/");
}

}  // namespace
}  // namespace ostrel
