#include "ostrel/core/auth_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/rpc_server.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/local_auth.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

const std::regex LOCAL_LINE(R"(localclient:([0-9a-f]{40}):10)");

class AuthManagerTest : public ::testing::Test {
protected:
    fs::path path(const std::string& name = "auth") const { return root_ / name; }
    std::string read(const std::string& name = "auth") const { return test::read_file(path(name)); }
    // Writes the file with a modification time of its own, as an edit by
    // hand some time after the last load would have.
    void write(const std::string& text, const std::string& name = "auth")
    {
        std::ofstream(path(name), std::ios::binary) << text;
        fs::last_write_time(path(name), fs::file_time_type::clock::now() + std::chrono::seconds(++edits_));
    }
    mode_t mode(const std::string& name = "auth") const { return test::file_mode(path(name)); }
    // A folder where a file is expected makes every write to that name fail.
    void block(const std::string& name) { fs::create_directories(path(name) / "blocker"); }

    static void expect_error(const std::function<void()>& call, const std::string& class_name, const List& args)
    {
        try {
            call();
            ADD_FAILURE() << "expected " << class_name;
        } catch (const OstrelError& e) {
            EXPECT_EQ(e.class_name(), class_name);
            EXPECT_EQ(e.args(), args);
        }
    }

    test::VirtualLoop vloop_;
    test::LogCapture logs_;
    test::TempConfigDir root_;
    int edits_ = 0;
    AuthManager auth_;
};

constexpr const char* LOCAL = "localclient:secret:10\n";

TEST_F(AuthManagerTest, ReadsEveryLineForm)
{
    struct Case {
        std::string line;
        std::optional<int> level;  // none: the line is skipped
        std::string log;
    };
    const Case cases[] = {
        {"user:pw:1", 1, ""},
        {"user:pw:ADMIN", AUTH_LEVEL_ADMIN, ""},
        {"user:pw:DEFAULT", AUTH_LEVEL_DEFAULT, ""},
        // Numbers outside the known levels are never honoured.
        {"user:pw:7", std::nullopt, "Your auth file is malformed: '7' is not a valid auth level"},
        {"user:pw:-1", std::nullopt, "Your auth file is malformed: '-1' is not a valid auth level"},
        {"user:pw:11", std::nullopt, "Your auth file is malformed: '11' is not a valid auth level"},
        {"user:pw:0", AUTH_LEVEL_NONE, ""},
        {"  user : pw : 5  ", 5, ""},
        {"user:pw", AUTH_LEVEL_DEFAULT,
         "Your auth entry for user contains no auth level, using AUTH_LEVEL_DEFAULT(5).."},
        {"user:pw:admin", std::nullopt, "Your auth file is malformed: 'admin' is not a valid auth level"},
        {"user:pw:WIZARD", std::nullopt, "Your auth file is malformed: 'WIZARD' is not a valid auth level"},
        {"user:pw:5:extra", std::nullopt, "Your auth file is malformed: Incorrect number of fields!"},
        {"user", std::nullopt, "Your auth file is malformed: Incorrect number of fields!"},
        {"# user:pw:5", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write(std::string(LOCAL) + c.line + "\n");
        test::LogCapture logs;
        auth_.stop();
        auth_.start();
        EXPECT_EQ(auth_.has_account("user"), c.level.has_value());
        if (c.level) {
            EXPECT_EQ(auth_.authorize("user", "pw"), *c.level);
        }
        if (!c.log.empty()) {
            EXPECT_EQ(logs.count(log::WARNING, c.log) + logs.count(log::ERROR, c.log), 1u);
        }
    }
}

TEST_F(AuthManagerTest, LinesWithoutLevelAreUpgradedInTheFile)
{
    write("localclient:secret\n# a comment\n\nuser:pw\nadmin:apw:ADMIN\n");
    auth_.start();
    EXPECT_EQ(auth_.authorize("localclient", "secret"), AUTH_LEVEL_ADMIN);
    EXPECT_EQ(auth_.authorize("user", "pw"), AUTH_LEVEL_DEFAULT);
    EXPECT_EQ(logs_.count(log::INFO, "Re-writing auth file (upgrade)"), 1u);
    EXPECT_EQ(read(), "localclient:secret:10\nuser:pw:5\nadmin:apw:10\n");
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(AuthManagerTest, LaterLinesReplaceEarlierOnesInPlace)
{
    write("user:old:1\nlocalclient:secret:10\nuser:new:5\n");
    auth_.start();
    const List accounts = auth_.get_known_accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0], Value(Map{{"username", "user"}, {"authlevel", "NORMAL"}, {"authlevel_int", 5}}));
    EXPECT_EQ(accounts[1]["username"], Value("localclient"));
}

TEST_F(AuthManagerTest, KnownAccountsShowLevelNames)
{
    write(std::string(LOCAL) + "reader:r:1\nnormal:n:DEFAULT\n");
    auth_.start();
    const List accounts = auth_.get_known_accounts();
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0]["authlevel"], Value("ADMIN"));
    EXPECT_EQ(accounts[1]["authlevel"], Value("READONLY"));
    EXPECT_EQ(accounts[2]["authlevel"], Value("NORMAL"));
    EXPECT_EQ(accounts[2]["authlevel_int"], Value(5));
    // Passwords never leave the daemon: each account is its name and level.
    for (const Value& account : accounts) {
        std::set<std::string> keys;
        for (const auto& [key, value] : account.as_map()) keys.insert(key.as_string());
        EXPECT_EQ(keys, (std::set<std::string>{"username", "authlevel", "authlevel_int"}));
    }
    EXPECT_EQ(Value(accounts).repr().find("secret"), std::string::npos);
}

TEST_F(AuthManagerTest, MissingFileIsCreatedWithALocalAccount)
{
    auth_.start();
    EXPECT_TRUE(std::regex_match(read(), std::regex(R"(localclient:[0-9a-f]{40}:10\n)")));
    EXPECT_EQ(mode(), 0600u);
    EXPECT_TRUE(auth_.has_account("localclient"));
}

TEST_F(AuthManagerTest, FileWithoutLocalAccountGetsOneAppended)
{
    write("user:pw:5\n");
    auth_.start();
    std::smatch first;
    const std::string content = read();
    ASSERT_TRUE(std::regex_search(content, first, LOCAL_LINE));
    EXPECT_TRUE(content.starts_with("user:pw:5\n"));

    // Deleting the line again makes the next check append a new account
    // with a new password.
    write("user:pw:5\n");
    auth_.update();
    std::smatch second;
    const std::string again = read();
    ASSERT_TRUE(std::regex_search(again, second, LOCAL_LINE));
    EXPECT_NE(first[1].str(), second[1].str());
    EXPECT_EQ(logs_.count(log::INFO, "Auth file changed, reloading it!"), 1u);
}

TEST_F(AuthManagerTest, UpdateFollowsTheFile)
{
    write(std::string(LOCAL) + "user:pw:5\n");
    auth_.start();
    ASSERT_TRUE(auth_.has_account("user"));

    write(LOCAL);
    auth_.update();
    EXPECT_FALSE(auth_.has_account("user"));

    fs::remove(path());
    auth_.update();
    EXPECT_EQ(logs_.count(log::INFO, "Authfile not found, recreating it."), 1u);
    EXPECT_TRUE(fs::exists(path()));
    EXPECT_TRUE(auth_.has_account("localclient"));
}

TEST_F(AuthManagerTest, AuthorizeChecksInOrder)
{
    write(std::string(LOCAL) + "user:pw:5\nopen::1\n");
    auth_.start();
    EXPECT_EQ(auth_.authorize("user", "pw"), 5);
    EXPECT_EQ(auth_.authorize("open", ""), 1);

    struct Case {
        std::string username;
        std::string password;
        std::string class_name;
        std::string message;
    };
    const Case cases[] = {
        {"", "pw", "AuthenticationRequired", "Username and Password are required."},
        {"ghost", "pw", "BadLoginError", "Username does not exist"},
        {"user", "", "AuthenticationRequired", "Password is required"},
        {"user", "PW", "BadLoginError", "Password does not match"},
        {"user", "pw ", "BadLoginError", "Password does not match"},
        {"user", "p", "BadLoginError", "Password does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username + "/" + c.password);
        expect_error([&] { auth_.authorize(c.username, c.password); }, c.class_name, List{c.message, c.username});
    }
}

TEST_F(AuthManagerTest, AuthorizeRereadsTheFileForAnUnknownUser)
{
    write(LOCAL);
    auth_.start();
    write(std::string(LOCAL) + "newcomer:pw:1\n");
    EXPECT_EQ(auth_.authorize("newcomer", "pw"), 1);
}

TEST_F(AuthManagerTest, CreateAccountWritesTheFile)
{
    write(LOCAL);
    auth_.start();
    EXPECT_TRUE(auth_.create_account("reader", "rpw", "READONLY"));
    EXPECT_EQ(read(), "localclient:secret:10\nreader:rpw:1\n");
    EXPECT_EQ(read("auth.bak"), LOCAL);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(mode("auth.bak"), 0600u);
    EXPECT_FALSE(fs::exists(path("auth.tmp")));
    EXPECT_EQ(auth_.authorize("reader", "rpw"), 1);
}

TEST_F(AuthManagerTest, AccountOperationsRefuseBadInput)
{
    write(std::string(LOCAL) + "user:pw:5\n");
    auth_.start();
    struct Case {
        std::string operation;
        std::string username;
        std::string password;
        std::string level;
        std::string message;
    };
    const Case cases[] = {
        {"create", "user", "x", "NORMAL", "Username in use."},
        {"create", "new", "x", "WIZARD", "Invalid auth level: WIZARD"},
        {"create", "new", "x", "normal", "Invalid auth level: normal"},
        {"update", "ghost", "x", "NORMAL", "Username not known"},
        {"update", "user", "x", "5", "Invalid auth level: 5"},
        {"create", "a:b", "x", "NORMAL", "Username and password cannot contain ':' or line breaks."},
        {"create", "new", "x:10", "NORMAL", "Username and password cannot contain ':' or line breaks."},
        {"create", "new", "x\nroot:y:10", "NORMAL", "Username and password cannot contain ':' or line breaks."},
        {"update", "user", "x\r", "NORMAL", "Username and password cannot contain ':' or line breaks."},
        {"create", "new", " x", "NORMAL", "Username and password cannot begin or end with blanks."},
        {"update", "user", "x\t", "NORMAL", "Username and password cannot begin or end with blanks."},
        {"create", " new", "x", "NORMAL", "Username and password cannot begin or end with blanks."},
        {"create", "#new", "x", "NORMAL", "Username cannot begin with '#'."},
        {"create", "", "x", "NORMAL", "Username cannot be empty."},
        {"create", "new", "", "NORMAL", "Password cannot be empty."},
        {"update", "user", "", "NORMAL", "Password cannot be empty."},
        {"create", std::string("ne\0w", 4), "x", "NORMAL", "Username and password cannot contain control characters."},
        {"create", "new", std::string("x\0y", 3), "NORMAL", "Username and password cannot contain control characters."},
        {"create", "ne\x1bw", "x", "NORMAL", "Username and password cannot contain control characters."},
        {"update", "user", "x\ty", "NORMAL", "Username and password cannot contain control characters."},
        {"create", std::string(100'000, 'n'), "x", "NORMAL", "Username and password cannot be longer than 255 bytes."},
        {"create", std::string(256, 'n'), "x", "NORMAL", "Username and password cannot be longer than 255 bytes."},
        {"update", "user", std::string(256, 'p'), "NORMAL", "Username and password cannot be longer than 255 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.username);
        expect_error(
            [&] {
                if (c.operation == "create")
                    auth_.create_account(c.username, c.password, c.level);
                else
                    auth_.update_account(c.username, c.password, c.level);
            },
            "AuthManagerError", List{c.message, c.username});
    }
    EXPECT_EQ(read(), std::string(LOCAL) + "user:pw:5\n");
}

TEST_F(AuthManagerTest, UpdateAndRemoveAccounts)
{
    write(std::string(LOCAL) + "user:pw:5\nother:o:1\n");
    auth_.start();
    EXPECT_TRUE(auth_.update_account("user", "new", "ADMIN"));
    EXPECT_EQ(auth_.authorize("user", "new"), AUTH_LEVEL_ADMIN);
    EXPECT_TRUE(auth_.remove_account(CallContext{3, "user", AUTH_LEVEL_ADMIN}, "other"));
    EXPECT_EQ(read(), "localclient:secret:10\nuser:new:10\n");
    expect_error(
        [&] {
            auth_.remove_account(CallContext{3, "user", AUTH_LEVEL_ADMIN}, "other");
        },
        "AuthManagerError", List{"Username not known", "other"});
}

TEST_F(AuthManagerTest, TheLongestNameAndPasswordAreAccepted)
{
    write(LOCAL);
    auth_.start();
    const std::string name(255, 'n');
    const std::string password(255, 'p');
    EXPECT_TRUE(auth_.create_account(name, password, "READONLY"));
    auth_.stop();
    auth_.start();
    EXPECT_EQ(auth_.authorize(name, password), AUTH_LEVEL_READONLY);
}

// Only an administrator can change accounts: the last one keeps its level
// and its account, whoever asks.
TEST_F(AuthManagerTest, TheLastAdministratorIsNeverDemotedOrRemoved)
{
    const CallContext other_admin{3, "someone", AUTH_LEVEL_ADMIN};
    struct Case {
        const char* name;
        std::string file;
        std::function<void()> call;
        std::optional<std::string> refusal;  // none: allowed
    };
    const std::vector<Case> cases = {
        {"demote the only admin", std::string(LOCAL) + "user:pw:5\n",
         [&] { auth_.update_account("localclient", "secret", "NONE"); }, "The last administrator cannot be demoted."},
        {"remove the only admin", "user:pw:5\nlocalclient:secret:10\n",
         [&] { auth_.remove_account(other_admin, "localclient"); }, "The last administrator cannot be removed."},
        {"demote one of two admins", std::string(LOCAL) + "admin:pw:10\n",
         [&] { auth_.update_account("localclient", "secret", "NORMAL"); }, std::nullopt},
        {"keep the only admin an admin", LOCAL, [&] { auth_.update_account("localclient", "new", "ADMIN"); },
         std::nullopt},
        {"remove one of two admins", std::string(LOCAL) + "admin:pw:10\n",
         [&] { auth_.remove_account(other_admin, "admin"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        auth_.stop();
        auth_.start();
        if (c.refusal) {
            expect_error(c.call, "AuthManagerError", List{*c.refusal, "localclient"});
            EXPECT_EQ(read(), c.file) << "the file is unchanged";
            EXPECT_EQ(auth_.authorize("localclient", "secret"), AUTH_LEVEL_ADMIN);
        } else {
            EXPECT_NO_THROW(c.call());
        }
    }
}

TEST_F(AuthManagerTest, NobodyRemovesTheAccountTheyAreLoggedInWith)
{
    write(std::string(LOCAL) + "admin:pw:10\n");
    auth_.start();
    expect_error(
        [&] {
            auth_.remove_account(CallContext{3, "admin", AUTH_LEVEL_ADMIN}, "admin");
        },
        "AuthManagerError", List{"You cannot delete your own account while logged in!", "admin"});
    // The in-process client of standalone mode is the local account.
    RPCServer standalone(DEFAULT_RPC_PORT, "", false, false);
    expect_error([&] { auth_.remove_account(CallContext::local(), "localclient"); }, "AuthManagerError",
                 List{"You cannot delete your own account while logged in!", "localclient"});
    EXPECT_TRUE(auth_.has_account("admin"));
}

TEST_F(AuthManagerTest, FailedSavePutsTheBackupBack)
{
    write(LOCAL);
    auth_.start();
    block("auth.tmp");
    auth_.create_account("new", "pw", "NORMAL");
    EXPECT_EQ(logs_.count(log::ERROR, "Unable to save auth"), 1u);
    EXPECT_EQ(logs_.count(log::INFO, "Restoring backup of"), 1u);
    EXPECT_EQ(read(), LOCAL);
    EXPECT_FALSE(fs::exists(path("auth.bak")));
    // The table keeps the change until the file is read again.
    EXPECT_TRUE(auth_.has_account("new"));
}

TEST_F(AuthManagerTest, FailedBackupSkipsTheSave)
{
    write(LOCAL);
    auth_.start();
    block("auth.bak");
    auth_.create_account("new", "pw", "NORMAL");
    EXPECT_EQ(logs_.count(log::ERROR, "Unable to backup"), 1u);
    EXPECT_EQ(logs_.count(log::INFO, "Saving the auth"), 0u);
    EXPECT_EQ(read(), LOCAL);
}

TEST_F(AuthManagerTest, ReadsTheBackupWhenTheFileCannotBeRead)
{
    write(std::string(LOCAL) + "user:pw:5\n", "auth.bak");
    block("auth");
    auth_.start();
    EXPECT_EQ(auth_.authorize("user", "pw"), 5);
    EXPECT_EQ(logs_.count(log::ERROR, "Unable to load"), 1u);
}

TEST_F(AuthManagerTest, LoadFailsWhenNeitherFileCanBeRead)
{
    block("auth");
    EXPECT_THROW(auth_.start(), std::runtime_error);
    EXPECT_EQ(logs_.count(log::ERROR, "Unable to load"), 2u);
    // Nothing was appended or created beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator()), 1);
    // The periodic check logs and goes on.
    auth_.update();
    EXPECT_EQ(logs_.count(log::ERROR, "Unable to reload"), 1u);
}

TEST_F(AuthManagerTest, PasswordsNeverReachTheLog)
{
    write(std::string(LOCAL) + "user:hunter2:5\n");
    auth_.start();
    auth_.create_account("new", "swordfish", "NORMAL");
    EXPECT_THROW(auth_.authorize("user", "wrongpass"), BadLoginError);
    for (const auto& line : logs_.lines()) {
        EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("swordfish"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("wrongpass"), std::string::npos) << line.message;
    }
}

TEST(AuthLevels, TablesAndLookups)
{
    EXPECT_EQ(auth_levels_mapping(), (Map{{"NONE", 0}, {"READONLY", 1}, {"DEFAULT", 5}, {"NORMAL", 5}, {"ADMIN", 10}}));
    EXPECT_EQ(auth_levels_mapping_reverse(), (Map{{0, "NONE"}, {1, "READONLY"}, {5, "NORMAL"}, {10, "ADMIN"}}));
    EXPECT_EQ(auth_level_from_name("DEFAULT"), 5);
    EXPECT_EQ(auth_level_from_name("Admin"), std::nullopt);
    EXPECT_EQ(auth_level_name(5), "NORMAL");
    EXPECT_EQ(auth_level_name(7), std::nullopt);
}

}  // namespace
}  // namespace ostrel::core
