/*
 * Tests that registering the program as the handler of magnet links works, judged by what GIO
 * reports and what it starts. The parameterised fixture builds a private home under a temporary
 * folder. It runs each test once with xdg-mime on PATH and once with a PATH that finds no tools,
 * in which case the code must write mimeapps.list itself. The registered program is a shell script
 * in a folder whose name needs quoting; it writes each argument it gets to a FIFO.
 * open_with_desktop reads that FIFO after running gio open, so a test sees exactly what the
 * desktop passed. desktop_exec_argument is checked on its own against a table.
 */
#include "ostrel/platform/magnet_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Each case pairs a program path with the Exec argument expected for it. A space, quote or
// semicolon wraps the path in double quotes, and "%" is doubled whether quoted or not. Newline and
// tab come out as backslash escapes inside the quotes, and non-ASCII letters stay as they are.
TEST(DesktopExecArgument, QuotesReservedCharactersAndEscapesTheValue)
{
    struct Case {
        std::string arg;
        // No value means the path cannot be written as an argument at all: a control byte such as
        // \x01 or a byte that is not valid UTF-8 gives this.
        std::optional<std::string> written;
    };
    const std::vector<Case> cases{
        {"/usr/bin/ostrel-gtk", "/usr/bin/ostrel-gtk"},
        {"/opt/my apps/ostrel-gtk", R"("/opt/my apps/ostrel-gtk")"},
        {"/a'b;c", R"("/a'b;c")"},
        // Quoting escapes '"', '`', '$' and '\' with a backslash; the string
        // value then doubles every backslash.
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a`b$HOME", R"("/a\\`b\\$HOME")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/100%/x", "/100%%/x"},
        {"/100% x", R"("/100%% x")"},
        {"/a\nb\tc", R"("/a\nb\tc")"},
        {"/ünï/ostrel-gtk", "/ünï/ostrel-gtk"},
        {"/a\x01"
         "b",
         std::nullopt},
        {"/a\xff"
         "b",
         std::nullopt},
    };
    // Streaming the input names the failing case. For R"(/a\b)" the one backslash becomes two by
    // quoting and four in the string value.
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.written) << c.arg;
}

// A private home: every XDG folder the registration and the desktop read
// lies in a temporary folder, with xdg-mime on PATH or not.
class MagnetHandler : public ::testing::TestWithParam<bool> {
protected:
    // The parameter says whether xdg-mime is used. gio is needed either way, since every test asks
    // it for the default.
    void SetUp() override
    {
        if (GetParam() && !fs::exists("/usr/bin/xdg-mime")) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
        // The desktop's own view of the handler.
        if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
        // HOME and every XDG search path point inside root_, so no handler or list of the real
        // user or system is seen.
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_DATA_HOME", data_home().string());
        env_.set("XDG_CONFIG_HOME", config_home().string());
        env_.set("XDG_DATA_DIRS", (root_ / "system-data").string());
        env_.set("XDG_CONFIG_DIRS", (root_ / "system-config").string());
        // Left without a desktop name, so the session running the tests plays no part.
        env_.set("XDG_CURRENT_DESKTOP", std::nullopt);
        env_.set("KDE_SESSION_VERSION", std::nullopt);
        // With the parameter false, PATH names a folder that is never created, so no xdg-mime can
        // be found.
        env_.set("PATH", GetParam() ? "/usr/bin:/bin" : (root_ / "no-tools").string());
        fs::create_directories(root_ / "home");
        // Characters the desktop entry must quote; GIO cannot start a
        // program whose path holds "%", so that one is in the table above.
        program_ = root_ / R"(my "apps" $x `y` back\slash)" / "ostrel-gtk";
        fs::create_directories(program_.parent_path());
        // A FIFO rather than a file: the reader can wait on it until the started program writes.
        ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0);
        // The script prints each argument on a line of its own, so an argument split at a space
        // would show as two lines.
        std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record().string() << "'\n";
        // owner_all makes the script executable, which gio open needs to start it.
        fs::permissions(program_, fs::perms::owner_all);
    }

    fs::path data_home() const { return root_ / "data"; }
    fs::path config_home() const { return root_ / "config"; }
    // The desktop entry the registration writes, in the user's data home.
    fs::path entry() const { return data_home() / "applications" / "ostrel-gtk.desktop"; }
    fs::path mimeapps() const { return config_home() / "mimeapps.list"; }
    fs::path record() const { return root_ / "started.fifo"; }

    // The default GIO, the desktop's library, opens magnet links with.
    static std::optional<std::string> desktop_default()
    {
        // For output like "Default application for X: name.desktop\n" this returns "name.desktop",
        // the text after ": " up to the first newline. Anything not starting with that head, such
        // as a report of no default, gives no value.
        const auto answer = test::run_command({"/usr/bin/gio", "mime", "x-scheme-handler/magnet"});
        const std::string head = "Default application for";
        if (answer.output.rfind(head, 0) != 0) return std::nullopt;
        const auto colon = answer.output.find(": ");
        const auto end = answer.output.find('\n');
        // end < colon means the ": " lies past the first line, so it is not part of the head line.
        if (colon == std::string::npos || end == std::string::npos || end < colon) return std::nullopt;
        return answer.output.substr(colon + 2, end - colon - 2);
    }

    // What the desktop's own opener (GIO) starts for the magnet link: the
    // lines the program printed, one per argument.
    std::vector<std::string> open_with_desktop(const std::string& magnet) const
    {
        // Opening the read end first, and without blocking, lets the open succeed with no writer
        // yet and lets the script's open for writing succeed later.
        const int fd = ::open(record().c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return {"cannot open the record"};
        const auto opened = test::run_command({"/usr/bin/gio", "open", magnet});
        if (opened.status != 0) {
            ::close(fd);
            return {"gio open failed: " + opened.output};
        }
        std::string text;
        bool written = false;
        for (;;) {
            // A guard against a program that never starts, not a timing.
            pollfd ready{fd, POLLIN, 0};
            // A timeout or a poll error ends the wait, with whatever was read so far.
            if (::poll(&ready, 1, 60'000) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read of 0 before any data means no writer has come yet, so the loop polls again.
            // After data, 0 is end of file once the script closes.
            if (n > 0) {
                written = true;
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 && written) {
                break;
            } else if (n < 0 && errno != EAGAIN) {
                break;
            }
        }
        ::close(fd);
        // One line per argument the program received.
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test::TempDir root_;
    test::ScopedEnv env_;
    fs::path program_;
};

// The display name holds a space, so the link reaches the program whole only if nothing splits it.
constexpr const char* MAGNET = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=two words";

TEST_P(MagnetHandler, RegistersWhenNoneIsAndTheDesktopThenOpensMagnetsWithIt)
{
    EXPECT_EQ(magnet_handler(), std::nullopt);
    EXPECT_EQ(desktop_default(), std::nullopt);

    // With false, registration happens only when no handler is found, and returns true once it has
    // written.
    EXPECT_TRUE(register_magnet_handler(program_, false));
    EXPECT_EQ(desktop_default(), "ostrel-gtk.desktop");
    EXPECT_NE(test::read_file(entry()).find("MimeType=x-scheme-handler/magnet;\n"), std::string::npos);
    EXPECT_NE(test::read_file(mimeapps()).find("x-scheme-handler/magnet=ostrel-gtk.desktop"), std::string::npos)
        << test::read_file(mimeapps());
    // The desktop starts the program from its quoted path and passes the link as its only
    // argument.
    EXPECT_EQ(open_with_desktop(MAGNET), std::vector<std::string>{MAGNET});

    // Registered now: a start leaves it, the preferences' button renews it.
    EXPECT_FALSE(register_magnet_handler(program_, false));
    // With true, the entry and the default are written again though already in place.
    EXPECT_TRUE(register_magnet_handler(program_, true));
    EXPECT_EQ(open_with_desktop(MAGNET), std::vector<std::string>{MAGNET});
}

// A second entry that only declares the magnet type is enough to count as a handler, so an
// unforced registration writes nothing.
TEST_P(MagnetHandler, AnotherHandlerIsKeptUnlessOverwrittenAndTheRestOfTheListStays)
{
    fs::create_directories(data_home() / "applications");
    std::ofstream(data_home() / "applications" / "other.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/magnet;\n";
    // Declared, with no default: the desktop opens magnets with it all the
    // same.
    EXPECT_EQ(magnet_handler(), "other.desktop");
    EXPECT_FALSE(register_magnet_handler(program_, false));
    EXPECT_FALSE(fs::exists(entry()));

    fs::create_directories(config_home());
    const std::string kept_lines =
        "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\ntext/html=browser.desktop\n";
    // kept_lines are unrelated associations that must survive; the magnet line makes other.desktop
    // the explicit default.
    std::ofstream(mimeapps()) << kept_lines << "x-scheme-handler/magnet=other.desktop;\n";

    EXPECT_FALSE(register_magnet_handler(program_, false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(magnet_handler(), "other.desktop");
    EXPECT_EQ(desktop_default(), "other.desktop");

    // Forced, the registration takes the default and removes other.desktop from the list, leaving
    // the lines before it unchanged at the start.
    EXPECT_TRUE(register_magnet_handler(program_, true));
    EXPECT_EQ(desktop_default(), "ostrel-gtk.desktop");
    EXPECT_EQ(default_magnet_handler(), "ostrel-gtk.desktop");
    const std::string list = test::read_file(mimeapps());
    EXPECT_EQ(list.rfind(kept_lines, 0), 0u) << list;
    EXPECT_EQ(list.find("other.desktop"), std::string::npos) << list;
}

// The entry cannot be written, so even a forced registration returns false, logs one error and
// never reaches the default list.
TEST_P(MagnetHandler, AFailedWriteIsReportedAndChangesNoDefault)
{
    // A file where the folder of desktop entries should be.
    fs::create_directories(data_home());
    std::ofstream(data_home() / "applications") << "not a folder";
    test::LogCapture log;

    EXPECT_FALSE(register_magnet_handler(program_, true));
    EXPECT_EQ(log.count(log::ERROR, "Unable to register Ostrel as default magnet URI handler."), 1u);
    EXPECT_FALSE(fs::exists(mimeapps()));
    EXPECT_EQ(desktop_default(), std::nullopt);
}

// Names the two runs by whether xdg-mime was on PATH.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutXdgMime, MagnetHandler, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "XdgMime" : "OwnMimeappsList"; });

}  // namespace
}  // namespace ostrel
