/*
 * Tests how open_web_conf creates, reads, upgrades and repairs web.conf in a temporary
 * configuration folder, and the password helpers behind it. The file is a version header object
 * followed by a values object. The tests write such files raw, open them, and then read back the
 * resulting Config, the warnings logged, and the file written back. They also read
 * initial_password, which is set only when a password had to be generated. WebPasswordTest checks
 * the pbkdf2 record format that hash_password writes and verify_pbkdf2 accepts.
 */
#include "ostrel/ui/web/web_conf.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/web/api/web_password.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::web {
namespace {

class WebConfTest : public ::testing::Test {
protected:
    // web.conf is saved and forgotten while its folder is still there.
    ~WebConfTest() override { set_config_dir(dir.path().string()); }

    std::filesystem::path file() const { return dir / "web.conf"; }

    // Written in binary mode, so the file holds exactly the given bytes.
    void write_file(const std::string& content) const { std::ofstream(file(), std::ios::binary) << content; }

    // A fresh open, as a new run of the server would do.
    OpenedWebConf reopen() const
    {
        // open_web_conf reads from the configured folder, so the folder is set again before each
        // open.
        set_config_dir(dir.path().string());
        return open_web_conf();
    }

    test::VirtualLoop virtual_loop;
    test::TempConfigDir dir;
};

TEST_F(WebConfTest, FirstStartStoresOnlyTheDigestOfAGeneratedPasswordInAPrivateFile)
{
    const OpenedWebConf opened = open_web_conf();
    ASSERT_TRUE(opened.initial_password.has_value());
    const std::string& password = *opened.initial_password;
    // The generated password is 16 characters. Only its pbkdf2 record reaches the file, and the
    // file must be readable and writable by its owner only (mode 0600).
    EXPECT_EQ(password.size(), 16u);

    EXPECT_EQ(test::file_mode(file()), 0600u);
    const std::string content = test::read_file(file());
    EXPECT_EQ(content.find(password), std::string::npos);
    const std::string record = opened.config->get("pwd_pbkdf2").string_or();
    EXPECT_NE(content.find(record), std::string::npos);
    EXPECT_TRUE(verify_pbkdf2(record, password));
    // No legacy digest is stored alongside the new record, and first_login is true.
    EXPECT_EQ(opened.config->get("pwd_sha1"), Value(""));
    EXPECT_EQ(opened.config->get("first_login"), Value(true));

    // Shown once: the next run finds the stored password and makes none.
    const OpenedWebConf again = reopen();
    EXPECT_FALSE(again.initial_password.has_value());
    EXPECT_EQ(again.config->get("pwd_pbkdf2").string_or(), record);
}

TEST_F(WebConfTest, GeneratedPasswordsDiffer)
{
    EXPECT_NE(generate_password(), generate_password());
}

TEST_F(WebConfTest, NoBuiltInPasswordLogsIn)
{
    // The built-in salt and legacy digest, with no pbkdf2 record, match none of these guesses.
    // match_password reports no_password_stored rather than wrong, so no default password can log
    // in.
    StoredPassword defaults{"", web_conf_defaults().at(Value("pwd_salt")).as_string(),
                            web_conf_defaults().at(Value("pwd_sha1")).as_string()};
    for (const char* guess : {"", "ostrel", "admin", "password"})
        EXPECT_EQ(match_password(defaults, guess), PasswordMatch::no_password_stored) << guess;
}

TEST_F(WebConfTest, AFileWithoutAnyPasswordGetsOne)
{
    // The first object is the version header (file 2, format 1) and the second holds the values.
    // An empty legacy digest with no pbkdf2 record counts as no password, while port 9000 is kept.
    write_file(R"({"file": 2, "format": 1}{"port": 9000, "pwd_sha1": ""})");
    const OpenedWebConf opened = open_web_conf();
    ASSERT_TRUE(opened.initial_password.has_value());
    EXPECT_TRUE(verify_pbkdf2(opened.config->get("pwd_pbkdf2").string_or(), *opened.initial_password));
    EXPECT_EQ(opened.config->get("port"), Value(9000));
}

TEST_F(WebConfTest, AFileWithALegacyDigestKeepsIt)
{
    // The legacy digest built from salt abc and password old stays as it is, and no password is
    // generated. Matching is case sensitive, as Old shows.
    const std::string digest = legacy_sha1_digest("abc", "old");
    write_file(R"({"file": 2, "format": 1}{"pwd_salt": "abc", "pwd_sha1": ")" + digest + R"("})");
    const OpenedWebConf opened = open_web_conf();
    EXPECT_FALSE(opened.initial_password.has_value());
    EXPECT_EQ(opened.config->get("pwd_sha1"), Value(digest));
    EXPECT_EQ(match_password({"", "abc", digest}, "old"), PasswordMatch::right_legacy);
    EXPECT_EQ(match_password({"", "abc", digest}, "Old"), PasswordMatch::wrong);
}

TEST_F(WebConfTest, OlderVersionsAreConvertedToVersionTwoWithTheSystemLanguage)
{
    // A version 1 file is rewritten as version 2. Language is reset to the empty value, other keys
    // such as port keep their values, and the saved file begins with the new header.
    write_file(R"({"file": 1, "format": 1}{"language": "fr", "port": 9000, "pwd_pbkdf2": ")" + hash_password("x") +
               R"("})");
    const OpenedWebConf opened = open_web_conf();
    EXPECT_EQ(opened.config->get("language"), Value(""));
    EXPECT_EQ(opened.config->get("port"), Value(9000));
    EXPECT_EQ(opened.config->version().at(Value("file")), Value(2));
    EXPECT_TRUE(test::read_file(file()).starts_with("{\n    \"file\": 2,"));
}

// A value no browser could store (an older server took any) is read as its
// key's default, so the server starts and its users can log in.
TEST_F(WebConfTest, ValuesOutsideTheirKeysRangeAreReadAsTheirDefaults)
{
    // Four values break their key's rule, and three others are unusual but allowed; the stored
    // pbkdf2 record means no password is generated.
    write_file(R"({"file": 2, "format": 1}{"session_timeout": -1, "port": 70000, "https": "yes", )"
               R"("enabled_plugins": [1], "theme": "dark", "show_sidebar": false, "browser_key": [1], )"
               R"("pwd_pbkdf2": ")" +
               hash_password("x") + R"("})");
    const test::LogCapture logs(log::WARNING);
    const OpenedWebConf opened = open_web_conf();
    const Config& config = *opened.config;
    const std::vector<std::pair<std::string, std::string>> replaced{
        {"session_timeout",
         "web.conf: session_timeout must be a whole number from 1 to 31536000, not -1; read as the default 3600"},
        {"port", "web.conf: port must be a port from 0 to 65535, not 70000; read as the default 8112"},
        {"https", "web.conf: https must be true or false, not 'yes'; read as the default False"},
        {"enabled_plugins", "web.conf: enabled_plugins must be a list of texts, not [1]; read as the default []"},
    };
    // Each bad value reads as its key's default and logs exactly one warning naming the rule, the
    // value and the default.
    for (const auto& [key, warning] : replaced) {
        EXPECT_EQ(config.get(key), web_conf_defaults().at(Value(key))) << key;
        EXPECT_EQ(logs.count(log::WARNING, warning), 1u) << warning;
    }
    EXPECT_EQ(config.get("theme"), Value("dark"));
    EXPECT_EQ(config.get("show_sidebar"), Value(false));
    EXPECT_EQ(config.get("browser_key"), Value(List{1}));
    EXPECT_FALSE(opened.initial_password.has_value());
    // Only those four warnings are logged: theme, show_sidebar and browser_key pass as written.
    EXPECT_EQ(logs.lines().size(), replaced.size());
}

TEST_F(WebConfTest, PrivateKeysAreThePasswordAndTheSessions)
{
    for (const char* key : {"pwd_salt", "pwd_sha1", "pwd_pbkdf2", "sessions"})
        EXPECT_TRUE(is_private_web_conf_key(key));
    for (const char* key : {"port", "session_timeout", "first_login", "base"})
        EXPECT_FALSE(is_private_web_conf_key(key));
}

TEST(WebPasswordTest, RecordsCheckTheirPasswordAndRejectDamage)
{
    const std::string record = hash_password("correct horse");
    // A record starts with the scheme and iteration count, and further $-separated fields end in
    // the digest. Two records of the same password differ, so hashing is not repeatable.
    EXPECT_TRUE(record.starts_with("pbkdf2-sha256$210000$"));
    EXPECT_TRUE(verify_pbkdf2(record, "correct horse"));
    EXPECT_FALSE(verify_pbkdf2(record, "correct hors"));
    EXPECT_NE(hash_password("correct horse"), record);

    const std::string digest = record.substr(record.rfind('$') + 1);
    // Each damaged record changes one part: it is empty, has too few fields, names another scheme,
    // has zero or non-numeric iterations, an empty field, a shortened digest, or non-hex
    // characters. verify_pbkdf2 rejects all of them.
    for (const std::string damaged :
         {std::string(), std::string("pbkdf2-sha256$210000$00"), "pbkdf2-sha1$210000$0011$" + digest,
          "pbkdf2-sha256$0$0011$" + digest, "pbkdf2-sha256$x$0011$" + digest, "pbkdf2-sha256$1000$$" + digest,
          "pbkdf2-sha256$1000$0011$" + digest.substr(2), "pbkdf2-sha256$1000$zz$" + digest})
        EXPECT_FALSE(verify_pbkdf2(damaged, "correct horse")) << damaged;
}

}  // namespace
}  // namespace ostrel::web
