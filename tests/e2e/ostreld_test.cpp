// The real ostreld program: started in its own configuration folder on a
// loopback port the system picks (read back from its pid file), reached by
// the client library over TLS, stopped by RPC and by signals; its start-up
// refusals and its detaching.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/quiet_core_conf.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The system picks the RPC port and the daemon names it in ostreld.pid once
// it serves: a number chosen here could be taken by another test meanwhile.
constexpr int ANY_PORT = 0;
constexpr auto WAIT = test::E2E_TIMEOUT;

using test::accepts_connection;
using test::await_exit;
using test::await_value;
using test::client_loop;
using test::HeldPort;
using test::pidfd_of;
using test::Process;
using test::read_file;
using test::read_pid_file;
using test::spawn_ostreld;

class OstreldTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path config = dir / "config";
    // A deque, so that the reference start() answers stays valid while
    // more processes start.
    std::deque<Process> started;

    void SetUp() override
    {
        client_loop();
        fs::create_directory(config);
        fs::permissions(config, fs::perms::owner_all);
        test::write_core_conf(config, test::quiet_core_conf());
        // Accounts at three levels; localclient is the one the client uses
        // on loopback without a user name.
        const fs::path auth = config / "auth";
        std::ofstream(auth) << "localclient:local-secret:10\nnormal:normal-secret:5\nreader:reader-secret:1\n";
        fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_TRUE(set_config_dir(config.string()));
    }

    void TearDown() override
    {
        for (auto& process : started)
            if (!process.status) {
                ::kill(process.pid, SIGKILL);
                process.wait();
            }
    }

    std::vector<std::string> daemon_args(int port = ANY_PORT, bool foreground = true) const
    {
        std::vector<std::string> args{"-c", config.string(), "-p", std::to_string(port),
                                      "-u", "127.0.0.1",     "-L", "info"};
        if (foreground) args.push_back("-d");
        return args;
    }

    Process& start(std::vector<std::string> args)
    {
        const auto output = dir / fmt::format("output-{}.txt", started.size());
        started.push_back(spawn_ostreld(std::move(args), output));
        return started.back();
    }

    // The RPC port once ostreld.pid names `process`; none when it ended
    // first.
    std::optional<int> await_serving(const Process& process) const { return test::await_serving(config, process); }

    Process& start_serving(int& port)
    {
        Process& process = start(daemon_args());
        const auto serving = await_serving(process);
        EXPECT_TRUE(serving) << process.output();
        port = serving.value_or(0);
        return process;
    }
};

// ----- RPC ------------------------------------------------------------------------

TEST_F(OstreldTest, AnswersItsRpcMethodsAndStopsOnShutdown)
{
    int port = 0;
    Process& daemon = start_serving(port);
    ASSERT_GT(port, 0);

    ui::Client& client = ui::client();
    EXPECT_EQ(await_value(client.connect("127.0.0.1", port)), Value(10));
    EXPECT_EQ(client.daemon_version(), get_version());

    EXPECT_EQ(await_value(client.call("daemon.info")), Value(get_version()));
    EXPECT_EQ(await_value(client.call("daemon.get_version")), Value(get_version()));

    const Value methods = await_value(client.call("daemon.get_method_list"));
    ASSERT_TRUE(methods.is_list());
    List daemon_methods;
    for (const auto& name : methods.as_list())
        if (name.as_string().starts_with("daemon.")) daemon_methods.push_back(name);
    EXPECT_EQ(Value(daemon_methods),
              Value(List{"daemon.authorized_call", "daemon.get_method_list", "daemon.get_version", "daemon.shutdown"}));

    // Whatever arguments it gets are ignored.
    EXPECT_EQ(await_value(client.call("daemon.shutdown", {"now", 1}, {{"reason", "test"}})), Value());
    ASSERT_TRUE(daemon.exited_within(WAIT));
    EXPECT_EQ(daemon.wait(), 0) << daemon.output();
    EXPECT_FALSE(fs::exists(config / "ostreld.pid"));
    const std::string output = daemon.output();
    EXPECT_NE(output.find("Ostrel daemon shutdown successfully"), std::string::npos) << output;
    EXPECT_NE(output.find("Exiting..."), std::string::npos) << output;
    await_value(client.disconnect());
}

// The answer depends on the level of the session that asks, never on
// another session's.
TEST_F(OstreldTest, AuthorizedCallAnswersForTheCallingSession)
{
    int port = 0;
    Process& daemon = start_serving(port);
    ASSERT_GT(port, 0);

    struct Case {
        std::string user;
        std::string password;
        std::string rpc;
        bool expected;
    };
    const std::vector<Case> cases{
        {"localclient", "local-secret", "daemon.shutdown", true},
        {"localclient", "local-secret", "daemon.authorized_call", true},
        {"localclient", "local-secret", "daemon.no_such_method", false},
        {"localclient", "local-secret", "daemon.info", false},
        {"normal", "normal-secret", "daemon.get_version", true},
        {"normal", "normal-secret", "daemon.get_method_list", true},
        {"normal", "normal-secret", "nothing.here", false},
        {"reader", "reader-secret", "daemon.get_version", false},
        {"reader", "reader-secret", "daemon.shutdown", false},
        {"reader", "reader-secret", "daemon.authorized_call", true},
        {"localclient", "local-secret", "core.get_known_accounts", true},
        {"normal", "normal-secret", "core.get_known_accounts", false},
        {"normal", "normal-secret", "core.set_config", true},
        {"reader", "reader-secret", "core.get_auth_levels_mappings", true},
    };
    // All three sessions stay open together, and are asked in turns.
    std::vector<std::unique_ptr<ui::Client>> clients;
    std::map<std::string, ui::Client*> by_user;
    for (const auto& c : cases) {
        if (by_user.contains(c.user)) continue;
        clients.push_back(std::make_unique<ui::Client>());
        await_value(clients.back()->connect("127.0.0.1", port, c.user, c.password));
        by_user[c.user] = clients.back().get();
    }
    for (const auto& c : cases)
        EXPECT_EQ(await_value(by_user[c.user]->call("daemon.authorized_call", List{c.rpc})), Value(c.expected))
            << c.user << " " << c.rpc;

    // A level-1 session may not stop the daemon.
    EXPECT_THROW(await_value(by_user["reader"]->call("daemon.shutdown")), std::exception);
    EXPECT_TRUE(accepts_connection(port));

    for (auto& client : clients) await_value(client->disconnect());
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

// One client changes core.conf; another, subscribed to the event, hears
// of each change; the keys named read-only on the command line stay as
// they are, also in the file written at shutdown.
TEST_F(OstreldTest, ConfigChangesAreBroadcastAndReadOnlyKeysKept)
{
    auto args = daemon_args();
    args.insert(args.end(), {"--read-only-config-keys", "max_connections_global,dht"});
    Process& daemon = start(args);
    const auto serving = await_serving(daemon);
    ASSERT_TRUE(serving) << daemon.output();

    // Both connect first: the process's clients share one handler table,
    // and a proxy made after the handler was registered would subscribe
    // its own session too.
    ui::Client listener;
    await_value(listener.connect("127.0.0.1", *serving, "localclient", "local-secret"));
    ui::Client changer;
    await_value(changer.connect("127.0.0.1", *serving, "normal", "normal-secret"));
    List changes;
    const auto handler = ui::make_event_handler([&](const List& event) { changes.push_back(Value(event)); });
    listener.register_event_handler("ConfigValueChangedEvent", handler);
    // The interest reaches the daemon before the change below: both travel
    // the same ordered path, and this call waits for its answer.
    await_value(listener.call("daemon.get_version"));

    const Value before = await_value(changer.call("core.get_config_value", {"max_connections_global"}));
    await_value(
        changer.call("core.set_config", {Map{{"max_active_limit", 9}, {"max_connections_global", 3}, {"dht", true}}}));

    test::run_loop_until([&] { return !changes.empty(); });
    EXPECT_EQ(changes, (List{List{"max_active_limit", 9}}));
    EXPECT_EQ(await_value(changer.call("core.get_config_values",
                                       List{Value(List{"max_active_limit", "max_connections_global", "dht"})})),
              Value(Map{{"max_active_limit", 9}, {"max_connections_global", before}, {"dht", false}}));

    // A proxy setting is read back from the engine session.
    Value proxy = await_value(changer.call("core.get_config_value", {"proxy"}));
    proxy.as_map().set("type", 2);
    proxy.as_map().set("hostname", "127.0.0.1");
    proxy.as_map().set("port", 1080);
    await_value(changer.call("core.set_config", {Map{{"proxy", proxy}}}));
    const Value engine_proxy = await_value(changer.call("core.get_proxy"));
    EXPECT_EQ(engine_proxy.as_map().at("type"), Value(2));
    EXPECT_EQ(engine_proxy.as_map().at("port"), Value(1080));

    // Which plugins the daemon loads is the administrators' choice: a
    // normal user's change naming it is refused whole.
    EXPECT_THROW(await_value(changer.call("core.set_config",
                                          {Map{{"max_active_limit", 10}, {"enabled_plugins", List{"Sample Plugin"}}}})),
                 OstrelError);
    EXPECT_EQ(await_value(changer.call("core.get_config_value", {"max_active_limit"})), Value(9));

    // Accounts are for administrators only.
    EXPECT_THROW(await_value(changer.call("core.get_known_accounts")), NotAuthorizedError);
    EXPECT_TRUE(await_value(listener.call("core.get_known_accounts")).is_list());

    listener.deregister_event_handler("ConfigValueChangedEvent", handler);
    await_value(changer.disconnect());
    await_value(listener.disconnect());
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.output();
    const std::string saved = read_file(config / "core.conf");
    const auto body = nlohmann::json::parse(saved.substr(saved.find("}") + 1));
    EXPECT_EQ(body["max_active_limit"], 9);
    EXPECT_EQ(body["dht"], false);
    EXPECT_EQ(body["max_connections_global"], to_json(before));
}

// Interfaces given on the command line hold while the daemon runs; the
// user's own values are back in core.conf once it has stopped.
TEST_F(OstreldTest, CommandLineInterfacesLastOnlyWhileRunning)
{
    auto args = daemon_args();
    args.insert(args.end(), {"-i", "lo", "-o", "127.0.0.1"});
    Process& daemon = start(args);
    const auto serving = await_serving(daemon);
    ASSERT_TRUE(serving) << daemon.output();

    ui::Client client;
    await_value(client.connect("127.0.0.1", *serving, "localclient", "local-secret"));
    EXPECT_EQ(
        await_value(client.call("core.get_config_values", List{Value(List{"listen_interface", "outgoing_interface"})})),
        Value(Map{{"listen_interface", "lo"}, {"outgoing_interface", "127.0.0.1"}}));
    EXPECT_GT(await_value(client.call("core.get_listen_port")).as_int(), 0);
    await_value(client.disconnect());

    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.output();
    const std::string saved = read_file(config / "core.conf");
    const auto body = nlohmann::json::parse(saved.substr(saved.find("}") + 1));
    EXPECT_EQ(body["listen_interface"], "127.0.0.1");
    EXPECT_EQ(body["outgoing_interface"], "");
}

TEST_F(OstreldTest, UiInterfaceThatIsNoAddressIsDropped)
{
    std::vector<std::string> args = daemon_args();
    args[5] = "ui.example";
    Process& daemon = start(args);
    const auto port = await_serving(daemon);
    ASSERT_TRUE(port) << daemon.output();
    // Back on the default address, localhost.
    EXPECT_TRUE(accepts_connection(*port));
    EXPECT_NE(daemon.output().find("Invalid UI interface (must be IP Address): ui.example"), std::string::npos)
        << daemon.output();
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

// ----- signals --------------------------------------------------------------------

TEST_F(OstreldTest, TerminationSignalsStopCleanly)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        fs::remove(config / "session.state");
        int port = 0;
        Process& daemon = start_serving(port);
        ASSERT_GT(port, 0);
        ASSERT_EQ(::kill(daemon.pid, signal), 0);
        ASSERT_TRUE(daemon.exited_within(WAIT)) << signal;
        EXPECT_EQ(daemon.wait(), 0) << signal << daemon.output();
        EXPECT_FALSE(fs::exists(config / "ostreld.pid")) << signal;
        EXPECT_TRUE(fs::exists(config / "session.state")) << signal;
        EXPECT_FALSE(accepts_connection(port)) << signal;
    }
}

// ----- start-up refusals ----------------------------------------------------------

constexpr std::string_view FORCE_START_HINT = "force starting by deleting";

// While the daemon that locks the pid file lives, deleting the file would
// let a second one in beside it: the refusal names the running one and
// does not suggest that.
TEST_F(OstreldTest, SecondDaemonOnTheSameFolderIsRefused)
{
    int port = 0;
    Process& first = start_serving(port);
    ASSERT_GT(port, 0);
    const std::string pid_text = read_file(config / "ostreld.pid");
    const std::string expected = fmt::format(
        "Cannot run multiple daemons with same config directory.\nA daemon (process {}) is running with it; stop it "
        "before starting another.\n",
        first.pid);

    for (const bool foreground : {true, false}) {
        Process& second = start(daemon_args(ANY_PORT, foreground));
        EXPECT_EQ(second.wait(), 1) << foreground;
        EXPECT_NE(second.output().find(expected), std::string::npos) << foreground << second.output();
        EXPECT_EQ(second.output().find(FORCE_START_HINT), std::string::npos) << foreground << second.output();
    }
    // The refused daemons left the running one's file alone.
    EXPECT_EQ(read_file(config / "ostreld.pid"), pid_text);
    EXPECT_TRUE(accepts_connection(port));

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

// The lock is the folder's, not only the pid file's: deleting the file
// does not let a second daemon in to write the same state files.
TEST_F(OstreldTest, DeletingThePidFileLetsNoSecondDaemonIn)
{
    int port = 0;
    Process& first = start_serving(port);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(fs::remove(config / "ostreld.pid"));

    for (const bool foreground : {true, false}) {
        Process& second = start(daemon_args(ANY_PORT, foreground));
        // A second daemon let in would run on.
        ASSERT_TRUE(second.exited_within(WAIT)) << foreground;
        EXPECT_EQ(second.wait(), 1) << foreground;
        EXPECT_NE(second.output().find("Cannot run multiple daemons with same config directory.\nA daemon is running "
                                       "with it; stop it before starting another.\n"),
                  std::string::npos)
            << foreground << second.output();
    }
    EXPECT_FALSE(fs::exists(config / "ostreld.pid"));
    EXPECT_TRUE(accepts_connection(port));

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    // Once it has ended, a daemon starts again.
    Process& next = start_serving(port);
    ::kill(next.pid, SIGTERM);
    EXPECT_EQ(next.wait(), 0);
}

// A pid file whose process lives and whose port answers, but that no
// daemon locks, is left over from something else: deleting it is safe.
TEST_F(OstreldTest, APidFileNoDaemonLocksSuggestsDeletingIt)
{
    const HeldPort answering(HeldPort::State::LISTENING);
    std::ofstream(config / "ostreld.pid") << fmt::format("{};{}\n", ::getpid(), answering.port());
    Process& daemon = start(daemon_args());
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_NE(daemon.output().find("Cannot run multiple daemons with same config directory.\nIf you believe this is "
                                   "an error, force starting by deleting: " +
                                   (config / "ostreld.pid").string() + "\n"),
              std::string::npos)
        << daemon.output();
}

// Daemons started together: the pid file lock lets exactly one through.
TEST_F(OstreldTest, DaemonsStartedTogetherLeaveOneRunning)
{
    constexpr int COUNT = 4;
    std::vector<std::size_t> indexes;
    for (int i = 0; i < COUNT; ++i) {
        start(daemon_args());
        indexes.push_back(started.size() - 1);
    }
    // The refused ones end at once; a second daemon let through would
    // keep running and leave this waiting in vain.
    std::vector<std::size_t> waiting = indexes;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (waiting.size() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const auto i : waiting) fds.push_back({pidfd_of(started[i].pid), POLLIN, 0});
        ::poll(fds.data(), fds.size(), static_cast<int>(WAIT.count()));
        std::vector<std::size_t> still;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (fds[k].revents & POLLIN)
                started[waiting[k]].wait();
            else
                still.push_back(waiting[k]);
            ::close(fds[k].fd);
        }
        waiting = still;
    }
    ASSERT_EQ(waiting.size(), 1u);
    for (const auto i : indexes) {
        if (i == waiting.front()) continue;
        EXPECT_EQ(started[i].wait(), 1) << started[i].output();
        EXPECT_NE(started[i].output().find("Cannot run multiple daemons with same config directory."),
                  std::string::npos)
            << started[i].output();
    }
    const std::optional<std::size_t> winner = waiting.front();
    Process& running = started[*winner];
    const auto port = await_serving(running);
    ASSERT_TRUE(port);
    EXPECT_TRUE(accepts_connection(*port));
    ::kill(running.pid, SIGTERM);
    EXPECT_EQ(running.wait(), 0);
}

TEST_F(OstreldTest, StalePidFileDoesNotBlockAStart)
{
    // A process that has ended.
    Process ended = spawn_ostreld({"--version"}, dir / "version.txt");
    ended.wait();
    // Held without a listener for the whole test, so the named port stays
    // refused.
    const HeldPort closed;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"dead process", fmt::format("{};{}\n", ended.pid, closed.port())},
        {"live process, port refused", fmt::format("{};{}\n", ::getpid(), closed.port())},
        {"not two numbers", "garbage\n"},
        {"three numbers", fmt::format("{};{};1\n", ::getpid(), closed.port())},
        {"empty", ""},
    };
    for (const auto& [what, text] : cases) {
        std::ofstream(config / "ostreld.pid") << text;
        int port = 0;
        Process& daemon = start_serving(port);
        ASSERT_GT(port, 0) << what;
        EXPECT_EQ(read_file(config / "ostreld.pid"), fmt::format("{};{}\n", daemon.pid, port)) << what;
        ::kill(daemon.pid, SIGTERM);
        EXPECT_EQ(daemon.wait(), 0) << what;
    }
}

TEST_F(OstreldTest, TakenPortFailsTheStart)
{
    const HeldPort holder(HeldPort::State::LISTENING);
    const std::string expected = fmt::format(
        "Cannot start ostreld, listen port in use.\n Check for other running daemons or services using this port: "
        "127.0.0.1:{}",
        holder.port());
    for (const bool foreground : {true, false}) {
        fs::remove(config / "ostreld.log");
        Process& daemon = start(daemon_args(holder.port(), foreground));
        // Detached, the starter reports the daemon's failure, not its fork.
        EXPECT_EQ(daemon.wait(), 1) << foreground;
        if (foreground) {
            EXPECT_NE(daemon.output().find(expected), std::string::npos) << daemon.output();
        }
        // Without -l the failure also reaches ostreld.log, as bare text.
        EXPECT_EQ(read_file(config / "ostreld.log"), expected + "\n") << foreground;
        EXPECT_FALSE(fs::exists(config / "ostreld.pid")) << foreground;
    }
}

// A daemon whose accounts cannot be read would refuse every login: it does
// not start, and says why where a failed start is told.
TEST_F(OstreldTest, UnreadableAccountsFailTheStart)
{
    fs::remove(config / "auth");
    fs::create_directories(config / "auth" / "inside");
    const std::string expected =
        "Unable to start ostreld: Unable to read the accounts in " + (config / "auth").string();
    for (const bool foreground : {true, false}) {
        fs::remove(config / "ostreld.log");
        Process& daemon = start(daemon_args(ANY_PORT, foreground));
        ASSERT_TRUE(daemon.exited_within(WAIT)) << foreground << daemon.output();
        EXPECT_EQ(daemon.wait(), 1) << foreground;
        if (foreground) {
            EXPECT_NE(daemon.output().find(expected), std::string::npos) << daemon.output();
        }
        EXPECT_TRUE(read_file(config / "ostreld.log").starts_with(expected)) << read_file(config / "ostreld.log");
        EXPECT_FALSE(fs::exists(config / "ostreld.pid")) << foreground;
    }
}

// A core.conf too large to be anyone's settings is neither read nor
// replaced by the defaults: the daemon does not start and says why.
TEST_F(OstreldTest, OversizedCoreConfFailsTheStartAndStaysAsItIs)
{
    const fs::path conf = config / "core.conf";
    std::string content = read_file(conf);
    content += std::string(MAX_CONFIG_FILE_SIZE + 1 - content.size(), ' ');
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << content;
    fs::remove(config / "core.conf.bak");

    Process& daemon = start(daemon_args());
    ASSERT_TRUE(daemon.exited_within(WAIT)) << daemon.output();
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_NE(daemon.output().find("Unable to start ostreld: The config file " + conf.string() +
                                   " is larger than 16777216 bytes"),
              std::string::npos)
        << daemon.output().substr(0, 4096);
    EXPECT_TRUE(read_file(conf) == content) << "the file was changed";
    EXPECT_FALSE(fs::exists(config / "core.conf.bak"));
    EXPECT_FALSE(fs::exists(config / "ostreld.pid"));
}

// ----- detaching ------------------------------------------------------------------

std::optional<uid_t> uid_of(const std::string& user)
{
    const passwd* entry = ::getpwnam(user.c_str());
    if (!entry) return std::nullopt;
    return entry->pw_uid;
}

// The real uid of a running process, from its status file.
std::optional<uid_t> process_uid(int pid)
{
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return std::nullopt;
}

TEST_F(OstreldTest, DetachedStartReportsOnlyOnceServing)
{
    // In a folder the daemon can still write once it runs as nobody.
    const fs::path process_pid_file = config / "daemon.pid";
    std::vector<std::string> args = daemon_args(ANY_PORT, false);
    args.insert(args.end(), {"-P", process_pid_file.string()});

    const bool as_root = ::geteuid() == 0 && uid_of("nobody") && ::getgrnam("nogroup");
    if (as_root) {
        args.insert(args.end(), {"-U", "nobody", "-g", "nogroup"});
        const uid_t nobody = *uid_of("nobody");
        const gid_t nogroup = ::getgrnam("nogroup")->gr_gid;
        for (const auto& entry : fs::recursive_directory_iterator(config))
            ASSERT_EQ(::chown(entry.path().c_str(), nobody, nogroup), 0);
        ASSERT_EQ(::chown(config.c_str(), nobody, nogroup), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }

    Process& starter = start(args);
    ASSERT_EQ(starter.wait(), 0) << starter.output();

    // The starter ended only once the daemon served: no waiting here.
    const auto entry = read_pid_file(config / "ostreld.pid");
    ASSERT_TRUE(entry) << starter.output();
    const auto [pid, port] = *entry;
    EXPECT_TRUE(accepts_connection(port));
    EXPECT_NE(pid, starter.pid);
    EXPECT_EQ(read_file(process_pid_file), fmt::format("{}\n", pid));
    EXPECT_NE(::getsid(pid), ::getsid(0));
    if (as_root)
        EXPECT_EQ(process_uid(pid), uid_of("nobody"));
    else
        EXPECT_EQ(process_uid(pid), ::getuid());

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(await_exit(pid));
    EXPECT_FALSE(fs::exists(config / "ostreld.pid"));
    EXPECT_FALSE(fs::exists(process_pid_file));
}

}  // namespace
}  // namespace ostrel
