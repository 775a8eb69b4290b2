// The host list on a scratch configuration folder: its entries, their
// checks, the local account filled in, the older layouts brought up to
// date, and the passwords kept out of logs and out of other users' reach.
// Names resolve through a table here; the system resolver is used only for
// names this machine answers itself.
#include "ostrel/ui/services/host_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/files/local_auth.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;

// The failure text the table resolver gives for names it lacks; tests expect HostList to put it
// into its messages after "Host <name>: ".
constexpr std::string_view NOT_FOUND = "Name or service not known";

// Writes a host list file of `file_version` holding `hosts`.
void write_hostlist(const fs::path& path, int file_version, const List& hosts)
{
    // The first line is the version header, naming the file version and format 1; the second line
    // is the body, with the hosts list under a "hosts" key.
    std::ofstream(path) << R"({"file": )" << file_version << R"(, "format": 1})"
                        << "\n"
                        << to_json(Value(Map{{"hosts", hosts}})).dump();
}

class HostListTest : public ::testing::Test {
protected:
    Loop loop{nullptr, 1};
    test::TempConfigDir dir;
    // The file HostList keeps in the scratch folder; tests read it byte for byte to see whether a
    // refused change wrote anything.
    fs::path hostlist_file = dir / "hostlist.conf";

    // The only names the test resolver knows; a test erases one to make a host that resolved when
    // it was added fail to resolve later.
    std::map<std::string, std::vector<std::string>> names{
        {"127.0.0.1", {"127.0.0.1"}},
        {"localhost", {"127.0.0.1"}},
        {"seedbox.example", {"192.0.2.7"}},
        {"nas.example", {"192.0.2.8"}},
    };
    // Answers with an already settled Pending, either ready with the table's addresses or failed
    // with NOT_FOUND, so no lookup waits.
    HostResolver resolver = [this](const std::string& host) {
        const auto found = names.find(host);
        if (found == names.end())
            return Pending<std::vector<std::string>>::failed(Failure(std::runtime_error(std::string(NOT_FOUND))));
        return Pending<std::vector<std::string>>::ready(found->second);
    };

    // Each call builds a new HostList on the same folder, which is how tests check what was saved
    // to the file.
    std::unique_ptr<HostList> open() { return std::make_unique<HostList>(resolver); }

    template <typename T>
    T await(const Pending<T>& pending)
    {
        // Runs the loop until the result settles or Duration(10) passes, then turns a failure into
        // an exception so failure_text can catch it; for Pending<void> nothing is returned.
        EXPECT_TRUE(loop.run_until([&] { return pending.is_ready(); }, Duration(10)));
        if (pending.has_failed()) {
            pending.ignore_failure();
            pending.failure().rethrow();
        }
        if constexpr (!std::is_void_v<T>) return pending.value();
    }

    // The text of the failure; "" when the call succeeded.
    template <typename T>
    std::string failure_text(const Pending<T>& pending)
    {
        // Only std::invalid_argument is turned into text; any other exception escapes and fails
        // the test, so refusals must use that type.
        try {
            await(pending);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    }

    static Credentials local_account() { return get_localhost_auth().value(); }

    // The entry as stored, password included.
    static List stored_entry(const HostList& list, const std::string& host_id)
    {
        // Each stored entry is a list of id, host, port, user name and password; an id not in the
        // list yields an empty list.
        for (const Value& entry : list.config()["hosts"].as_list())
            if (entry.as_list().at(0) == Value(host_id)) return entry.as_list();
        return {};
    }
};

// ----- entries ----------------------------------------------------------------

TEST_F(HostListTest, AFreshFolderHoldsTheLocalDaemonWithTheLocalAccount)
{
    const auto list = open();
    const auto hosts = list->get_hosts_info();
    ASSERT_EQ(hosts.size(), 1u);
    // A new entry's id is 32 lowercase hexadecimal characters.
    EXPECT_TRUE(std::regex_match(hosts[0].host_id, std::regex("[0-9a-f]{32}"))) << hosts[0].host_id;
    // HostInfo carries no password; the stored entry below shows that the password is the local
    // account's.
    EXPECT_EQ(hosts[0], (HostInfo{hosts[0].host_id, "127.0.0.1", 58846, "localclient"}));
    const Credentials local = local_account();
    EXPECT_EQ(stored_entry(*list, hosts[0].host_id),
              (List{hosts[0].host_id, "127.0.0.1", 58846, local.username, local.password}));

    // A fresh list is saved at once as file version 3, format 1, without any change being made.
    EXPECT_EQ(list->config().version(), (Map{{"file", 3}, {"format", 1}}));
    EXPECT_TRUE(fs::exists(hostlist_file));
    // A second list reads the same file rather than making a new default.
    EXPECT_EQ(open()->get_hosts_info(), hosts);
}

TEST_F(HostListTest, AddsUpdatesAndRemovesEntriesAndKeepsThemInTheFile)
{
    const auto list = open();
    const std::string default_id = list->get_hosts_info().at(0).host_id;
    const std::string id = await(list->add_host("seedbox.example", 58900, "alice", "alice-pass"));
    EXPECT_NE(id, default_id);
    EXPECT_EQ(list->get_host_info(id), (HostInfo{id, "seedbox.example", 58900, "alice"}));

    EXPECT_TRUE(await(list->update_host(id, "nas.example", 58901, "bob", "bob-pass")));
    EXPECT_EQ(stored_entry(*list, id), (List{id, "nas.example", 58901, "bob", "bob-pass"}));
    const std::vector<HostInfo> both{list->get_hosts_info().at(0), HostInfo{id, "nas.example", 58901, "bob"}};
    EXPECT_EQ(list->get_hosts_info(), both);
    EXPECT_EQ(open()->get_hosts_info(), both);

    // An unknown id is not a failure: update_host answers false and no entry is made.
    EXPECT_FALSE(await(list->update_host("0123456789abcdef0123456789abcdef", "nas.example", 1, "x", "y")));
    EXPECT_EQ(list->get_host_info("0123456789abcdef0123456789abcdef"), std::nullopt);

    const std::string before = test::read_file(hostlist_file);
    // Removing an unknown id answers false and leaves the file byte for byte unchanged.
    EXPECT_FALSE(list->remove_host("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(test::read_file(hostlist_file), before);

    EXPECT_TRUE(list->remove_host(default_id));
    EXPECT_EQ(open()->get_hosts_info(), (std::vector<HostInfo>{both[1]}));

    // With the default entry gone it can be added again, once.
    const std::string again = await(list->add_default_host());
    EXPECT_EQ(list->get_host_info(again), (HostInfo{again, "127.0.0.1", 58846, "localclient"}));
    // A second default entry has the same host, port and user as the first, so it is refused as a
    // duplicate.
    EXPECT_EQ(failure_text(list->add_default_host()), "Host details already in hostlist");
}

TEST_F(HostListTest, RefusesInvalidDetailsWithTheirTextsAndStoresNothing)
{
    struct Case {
        std::string host;
        Value port;
        std::string text;
    };
    // Each case gives the text that all three entry points must fail with. The port must be an
    // integer Value, so text, a floating 58846.0 and null are refused by type. Integers outside 0
    // to 65535, including one past the 64-bit range, are refused by range.
    const std::vector<Case> cases{
        {"nowhere.example", 58846, "Host nowhere.example: " + std::string(NOT_FOUND)},
        // The name is checked before the port.
        {"nowhere.example", "x", "Host nowhere.example: " + std::string(NOT_FOUND)},
        {"seedbox.example", "58846", "Invalid port. Must be an integer"},
        {"seedbox.example", 58846.0, "Invalid port. Must be an integer"},
        {"seedbox.example", Value(), "Invalid port. Must be an integer"},
        {"seedbox.example", 65536, "Invalid port. Must be between 0-65535"},
        {"seedbox.example", -1, "Invalid port. Must be between 0-65535"},
        {"seedbox.example", BigInt{"18446744073709551616"}, "Invalid port. Must be between 0-65535"},
    };
    const auto list = open();
    const std::string id = list->get_hosts_info().at(0).host_id;
    const std::string before = test::read_file(hostlist_file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.port.repr());
        // The same case is put to the bare check, to add_host, and to update_host on the default
        // entry.
        EXPECT_EQ(failure_text(validate_host_info(c.host, c.port, resolver)), c.text);
        EXPECT_EQ(failure_text(list->add_host(c.host, c.port, "alice", "pass")), c.text);
        EXPECT_EQ(failure_text(list->update_host(id, c.host, c.port, "alice", "pass")), c.text);
    }
    EXPECT_EQ(test::read_file(hostlist_file), before);
    // Both ends of the port range are accepted.
    for (const Value port : {0, 65535}) EXPECT_EQ(failure_text(validate_host_info("nas.example", port, resolver)), "");
}

TEST_F(HostListTest, RefusesDuplicatesButNotAnEntryItsOwnDetails)
{
    const auto list = open();
    // A duplicate is judged on host, port and user name only: a different password does not make a
    // new entry.
    const std::string id = await(list->add_host("seedbox.example", 58846, "alice", "one"));
    EXPECT_EQ(failure_text(list->add_host("seedbox.example", 58846, "alice", "two")),
              "Host details already in hostlist");
    // Any of host, port or user name makes another entry.
    const std::string other_user = await(list->add_host("seedbox.example", 58846, "bob", "one"));
    await(list->add_host("seedbox.example", 58847, "alice", "one"));
    await(list->add_host("nas.example", 58846, "alice", "one"));

    // Updating an entry into another entry's details is refused, and the entry keeps its own
    // values.
    EXPECT_EQ(failure_text(list->update_host(other_user, "seedbox.example", 58846, "alice", "x")),
              "Host details already in hostlist");
    EXPECT_EQ(stored_entry(*list, other_user), (List{other_user, "seedbox.example", 58846, "bob", "one"}));
    // An entry may be updated to its own details, here with only the password changed; five
    // entries remain, the default and four added.
    EXPECT_TRUE(await(list->update_host(id, "seedbox.example", 58846, "alice", "new password")));
    EXPECT_EQ(list->get_hosts_info().size(), 5u);
}

// ----- the local account --------------------------------------------------------

TEST_F(HostListTest, LocalEntriesWithoutCredentialsTakeTheLocalAccount)
{
    const auto list = open();
    const Credentials local = local_account();
    // An empty user on a local name is filled with localclient and the local password, so adding
    // it again matches the stored details and is refused.
    const std::string id = await(list->add_host("localhost", 58846, "", ""));
    EXPECT_EQ(stored_entry(*list, id), (List{id, "localhost", 58846, "localclient", local.password}));
    EXPECT_EQ(failure_text(list->add_host("localhost", 58846, "", "")), "Host details already in hostlist");

    // Naming the local account without a password is enough.
    const std::string named = await(list->add_host("localhost", 58847, "localclient", ""));
    EXPECT_EQ(stored_entry(*list, named), (List{named, "localhost", 58847, "localclient", local.password}));
    // A typed password is kept: another daemon on this machine has its own.
    const std::string typed = await(list->add_host("localhost", 58849, "localclient", "other daemon's"));
    EXPECT_EQ(stored_entry(*list, typed), (List{typed, "localhost", 58849, "localclient", "other daemon's"}));
    // The typed password survives an update that moves the host from localhost to 127.0.0.1.
    EXPECT_TRUE(await(list->update_host(typed, "127.0.0.1", 58849, "localclient", "changed")));
    EXPECT_EQ(stored_entry(*list, typed), (List{typed, "127.0.0.1", 58849, "localclient", "changed"}));

    // Other users on this machine, and every user elsewhere, keep what they gave.
    const std::string user = await(list->add_host("localhost", 58848, "alice", ""));
    EXPECT_EQ(stored_entry(*list, user), (List{user, "localhost", 58848, "alice", ""}));
    // A remote host with empty credentials is stored as given: the local account is not filled in
    // for a remote name.
    const std::string remote = await(list->add_host("seedbox.example", 58846, "", ""));
    EXPECT_EQ(stored_entry(*list, remote), (List{remote, "seedbox.example", 58846, "", ""}));
}

TEST_F(HostListTest, AnUpdateIsCheckedForDuplicatesWithTheLocalAccountFilledIn)
{
    const auto list = open();
    const std::string default_id = list->get_hosts_info().at(0).host_id;
    const std::string id = await(list->add_host("127.0.0.1", 58847, "alice", "pass"));
    // Without credentials this entry would become the default one.
    EXPECT_EQ(failure_text(list->update_host(id, "127.0.0.1", 58846, "", "")), "Host details already in hostlist");
    // The refused update leaves the entry as it was.
    EXPECT_EQ(stored_entry(*list, id), (List{id, "127.0.0.1", 58847, "alice", "pass"}));

    // The default entry can take its own details back, and its stored credentials come out as the
    // local account's.
    EXPECT_TRUE(await(list->update_host(default_id, "127.0.0.1", 58846, "", "")));
    const Credentials local = local_account();
    EXPECT_EQ(stored_entry(*list, default_id), (List{default_id, "127.0.0.1", 58846, "localclient", local.password}));
}

// ----- older files ----------------------------------------------------------------

TEST_F(HostListTest, AVersionTwoFileGetsTheLocalAccountForLocalEntriesWithoutAUser)
{
    const Credentials local = local_account();
    // Three version-2 entries: a local one without a user, a local IPv6 one with a user, and a
    // remote one without a user; only the first should change.
    write_hostlist(hostlist_file, 2,
                   List{List{"a", "localhost", 58846, "", ""}, List{"b", "::1", 58847, "alice", "pw"},
                        List{"c", "seedbox.example", 58846, "", ""}});
    const auto list = open();
    EXPECT_EQ(list->config().version(), (Map{{"file", 3}, {"format", 1}}));
    const List expected{List{"a", "localhost", 58846, "localclient", local.password},
                        List{"b", "::1", 58847, "alice", "pw"}, List{"c", "seedbox.example", 58846, "", ""}};
    EXPECT_EQ(list->config()["hosts"].value(), Value(expected));
    // Saved as well, as version 3.
    Config reread("hostlist.conf", {}, dir.path());
    EXPECT_EQ(reread.version(), list->config().version());
    EXPECT_EQ(reread["hosts"].value(), Value(expected));
}

TEST_F(HostListTest, WithoutALocalAccountTheConverterLeavesEntriesAlone)
{
    // An auth file listing only another user leaves no local account for the converter to use.
    std::ofstream(dir / "auth") << "alice:alice-pass:10\n";
    const Map data{{"hosts", List{List{"a", "localhost", 58846, "", ""}}}};
    // The data given is returned unchanged, empty user and password included.
    EXPECT_EQ(migrate_config_2_to_3(data), data);
}

TEST_F(HostListTest, AnOldFileIsMovedOverAndSetAside)
{
    const Credentials local = local_account();
    // A version-1 file under an older name sits beside a stale backup of that name and a current
    // file with other entries.
    const fs::path old_file = dir / "hostlist.conf.1.2";
    write_hostlist(old_file, 1, List{List{"a", "127.0.0.1", 58846, "", ""}});
    std::ofstream(dir / "hostlist.conf.1.2.bak") << "old backup";
    // What the current name held is replaced.
    write_hostlist(hostlist_file, 3, List{List{"z", "nas.example", 1, "u", "p"}});

    const auto list = open();
    // The old file's entry, migrated with the local account, replaces what the current file held.
    EXPECT_EQ(list->config()["hosts"].value(),
              Value(List{List{"a", "127.0.0.1", 58846, "localclient", local.password}}));
    EXPECT_FALSE(fs::exists(old_file));
    // The old file is renamed with .old, and the stale .bak under its name is gone.
    EXPECT_TRUE(fs::exists(dir / "hostlist.conf.1.2.old"));
    EXPECT_FALSE(fs::exists(dir / "hostlist.conf.1.2.bak"));
}

// ----- secrets --------------------------------------------------------------------

TEST_F(HostListTest, TheFileIsPrivateFromItsCreationWhateverTheUmask)
{
    // With the umask cleared, a file created with default permissions would be readable by
    // everyone, so 0600 shows the mode is set when the file is made.
    const mode_t saved = ::umask(0);
    {
        const auto list = open();
        await(list->add_host("seedbox.example", 58846, "alice", "pass"));
    }
    // In a second round, the current file and its backup are removed and an old file is present,
    // so opening the list migrates again and recreates both; each must also come out 0600.
    write_hostlist(dir / "hostlist.conf.1.2", 1, List{List{"a", "127.0.0.1", 58846, "", ""}});
    fs::remove(hostlist_file);
    fs::remove(dir / "hostlist.conf.bak");
    open();
    ::umask(saved);
    EXPECT_EQ(test::file_mode(hostlist_file), 0600u);
    EXPECT_EQ(test::file_mode(dir / "hostlist.conf.bak"), 0600u);
}

TEST_F(HostListTest, PasswordsNeverReachTheLog)
{
    const Credentials local = local_account();
    // Captures every log line from two lists' lifetimes: the first adds and updates an entry, and
    // the second reads the file back.
    const test::LogCapture capture;
    {
        const auto list = open();
        const std::string id = await(list->add_host("seedbox.example", 58846, "alice", "first-secret"));
        await(list->update_host(id, "seedbox.example", 58846, "alice", "second-secret"));
    }
    open();
    bool masked_entry_logged = false;
    for (const auto& line : capture.lines()) {
        for (const std::string& secret : {local.password, std::string("first-secret"), std::string("second-secret")})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        // At least one line must show an entry with its password replaced.
        masked_entry_logged = masked_entry_logged || line.message.find("**********") != std::string::npos;
    }
    EXPECT_TRUE(masked_entry_logged);
    // Masking replaces only the fifth field of each entry, with ten asterisks.
    EXPECT_EQ(mask_hosts_password(List{List{"a", "h", 1, "u", "p"}}),
              Value(List{List{"a", "h", 1, "u", "**********"}}));
}

// ----- probing and connecting without a daemon ------------------------------------

TEST_F(HostListTest, UnknownOrUnresolvableHostsAreOffline)
{
    const auto list = open();
    const test::LogCapture capture;
    // An id not in the list gives an Offline status with an empty version and one warning.
    EXPECT_EQ(await(list->get_host_status("unknown")), (HostStatus{"unknown", "Offline", ""}));
    EXPECT_EQ(capture.count(log::WARNING, "Problem getting host_id info from hostlist"), 1u);

    const std::string id = await(list->add_host("seedbox.example", 58846, "alice", "pass"));
    // The entry stays, but its host no longer resolves, so the status is Offline and the
    // resolver's text is logged.
    names.erase("seedbox.example");
    EXPECT_EQ(await(list->get_host_status(id)), (HostStatus{id, "Offline", ""}));
    EXPECT_EQ(capture.count(log::WARNING, "Unable to resolve host seedbox.example to IP: " + std::string(NOT_FOUND)),
              1u);
}

TEST_F(HostListTest, ConnectingToAnUnknownIdFails)
{
    const auto list = open();
    // connect_host refuses an unknown id with this text.
    EXPECT_EQ(failure_text(list->connect_host("unknown")), "Bad host id");
}

TEST_F(HostListTest, TheSystemResolverAnswersThisMachinesNames)
{
    EXPECT_EQ(await(resolve_host("127.0.0.1")), (std::vector<std::string>{"127.0.0.1"}));
    const auto local = await(resolve_host("localhost"));
    EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
    EXPECT_EQ(failure_text(validate_host_info("127.0.0.1", 58846)), "");
    // An empty name is no name: refused without asking any server.
    EXPECT_TRUE(failure_text(validate_host_info("", 58846)).starts_with("Host : "))
        << failure_text(validate_host_info("", 58846));
}

}  // namespace
}  // namespace ostrel::ui
