/*
 * Tests the auth file helpers: create_auth_file, create_localclient_account (which replaces the
 * file or appends to it), and get_localhost_auth, which reads the localclient entry back or
 * creates one when the file is missing. Each test gets its own config folder, whose `auth` file
 * the fixture reads, writes and stats. A test sets up the file's text, calls one helper, and then
 * checks the content, the 0600 mode and any leftover files.
 */
#include "ostrel/files/local_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "ostrel/files/config_dir.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// regex_match needs the whole string to match, so this accepts exactly one newline-terminated
// line: the name, a 40-character lowercase hex password and 10 in the third field.
const std::regex LOCAL_LINE(R"(localclient:([0-9a-f]{40}):10\n)");

class LocalAuth : public ::testing::Test {
protected:
    fs::path auth() const { return root_ / "auth"; }
    std::string read_auth() const { return test::read_file(auth()); }
    void write_auth(const std::string& text) const { std::ofstream(auth(), std::ios::binary) << text; }
    mode_t auth_mode() const { return test::file_mode(auth()); }
    // Anything but `auth` left in the folder, such as a temporary file.
    std::size_t other_files() const
    {
        std::size_t n = 0;
        // The bool adds 0 or 1, so every entry whose path is not auth() is counted.
        for (const auto& e : fs::directory_iterator(root_.path())) n += e.path() != auth();
        return n;
    }

    // auth() builds its path from root_, so every helper works in this test's own folder.
    test::TempConfigDir root_;
};

TEST_F(LocalAuth, CreateAuthFileMakesAnEmptyPrivateFileOnce)
{
    // A permissive umask must not widen the file.
    const mode_t old_umask = ::umask(0);
    // With umask 0, a create that relied on the umask would leave wider bits, which the 0600 check
    // below would catch.
    create_auth_file();
    ::umask(old_umask);
    EXPECT_EQ(read_auth(), "");
    EXPECT_EQ(auth_mode(), 0600);

    write_auth("alice:pw:5\n");
    // A second call must not truncate: the text written in between survives.
    create_auth_file();
    EXPECT_EQ(read_auth(), "alice:pw:5\n");
}

TEST_F(LocalAuth, AccountReplacesTheFileWithAFreshPrivateLine)
{
    // A foreign account and mode 0644 are set up so the checks below show that alice's line is
    // dropped and the mode is narrowed.
    write_auth("alice:pw:5\n");
    ::chmod(auth().c_str(), 0644);
    create_localclient_account();
    const auto first = read_auth();
    std::smatch m1;
    ASSERT_TRUE(std::regex_match(first, m1, LOCAL_LINE)) << first;
    EXPECT_EQ(auth_mode(), 0600);
    // No temporary file may be left beside `auth` after the replacement.
    EXPECT_EQ(other_files(), 0u);

    create_localclient_account();
    const auto second = read_auth();
    std::smatch m2;
    ASSERT_TRUE(std::regex_match(second, m2, LOCAL_LINE)) << second;
    // Capture group 1 is the password, so two runs must generate different ones.
    EXPECT_NE(m1[1].str(), m2[1].str());
}

TEST_F(LocalAuth, AppendKeepsExistingLines)
{
    struct Case {
        const char* existing;
        const char* kept;
    };
    // An unterminated last line gets its line break before the new account.
    for (const auto& c : {Case{"alice:pw:5\n", "alice:pw:5\n"}, Case{"alice:pw:5", "alice:pw:5\n"}, Case{"", ""}}) {
        write_auth(c.existing);
        // `true` selects appending; in the "" case the whole file is the new line.
        create_localclient_account(true);
        const auto text = read_auth();
        ASSERT_TRUE(text.starts_with(c.kept)) << text;
        EXPECT_TRUE(std::regex_match(text.substr(std::string(c.kept).size()), LOCAL_LINE)) << text;
        EXPECT_EQ(auth_mode(), 0600);
    }
}

TEST_F(LocalAuth, MissingFileGetsAFreshAccount)
{
    // No file was written, so this call must create one with a fresh account.
    const auto answer = get_localhost_auth();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->username, "localclient");
    EXPECT_EQ(read_auth(), "localclient:" + answer->password + ":10\n");
    EXPECT_EQ(auth_mode(), 0600);
}

// The answer is the account the daemon checks local logins against: any
// other would offer a password that never works.
TEST_F(LocalAuth, ReadsTheLocalclientAccountAsTheDaemonDoes)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> password;
        std::size_t malformed_logs;
    };
    // Traced: a later valid line overrides an earlier one, lines with one or four fields are each
    // logged once as malformed, and a third field that is not a known level is skipped without a
    // log.
    const Case cases[] = {
        {"four fields skipped", "localclient:bad:10:extra\nlocalclient:good:10\n", "good", 1},
        {"comments, blanks and padding", "# localclient:commented:10\n\n   \n  localclient:padded:10  \n", "padded", 0},
        {"two fields", "alice:a\nlocalclient:two\n", "two", 0},
        {"a later line replaces an earlier one", "localclient:first:10\nlocalclient:second:10\n", "second", 0},
        {"fields stripped", "localclient : pw : 10\n", "pw", 0},
        {"a line with an unknown level is skipped", "localclient:old:WIZARD\nlocalclient:new:10\n", "new", 0},
        {"a number that is no level is skipped", "localclient:seven:7\n", std::nullopt, 0},
        {"empty password", "localclient::10\n", "", 0},
        {"one field is malformed", "justaname\nlocalclient:p:10\n", "p", 1},
        {"no local account", "alice:a:10\nbob:b:5\n", std::nullopt, 0},
        {"empty file", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        write_auth(c.text);
        test::LogCapture logs(log::ERROR);
        const auto answer = get_localhost_auth();
        if (c.password) {
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(*answer, (Credentials{"localclient", *c.password})) << c.name;
        } else {
            EXPECT_FALSE(answer) << c.name;
        }
        EXPECT_EQ(logs.count(log::ERROR, "Your auth file is malformed: Incorrect number of fields!"), c.malformed_logs)
            << c.name;
        // Reading an existing file never rewrites it, even when it finds no account.
        EXPECT_EQ(read_auth(), c.text) << c.name << ": reading must not change the file";
    }
}

}  // namespace
}  // namespace ostrel
