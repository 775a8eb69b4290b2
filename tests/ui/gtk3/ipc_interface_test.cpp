// The single-instance channel with two instances in one process (the lock
// names this process, so the second sees a live first instance), and the
// handling of arguments against a scripted daemon.
#include "ostrel/ui/gtk3/ipc_interface.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "ostrel/text/base64.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/queued_torrents.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/wire/vexpack.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A magnet with an escaped ampersand in its name and a tracker parameter; it must pass through the
// channel and argument handling as one intact argument.
const std::string IPC_MAGNET = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%26b&tr=udp://t:1";
// Only where the URL is dispatched is checked: direct add forwards it to the daemon, and
// interactive add opens a download dialog for it.
const std::string URL = "http://127.0.0.1:1/some.torrent";
// A single-file torrent, small enough to write by hand.
const std::string TORRENT = "d4:infod6:lengthi1e4:name5:a.bin12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee";

// Forks a child that exits at once and reaps it, which gives a pid whose process is gone unless
// the number has since been reused.
int dead_pid()
{
    const pid_t child = ::fork();
    // The child uses _exit so it runs none of the parent's copied exit handlers or test-framework
    // teardown.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class IPCTest : public ::testing::Test {
protected:
    // The first instance's spies.
    IPCHooks first_hooks()
    {
        // Counts presentations and records each argument list; a restart of the first instance
        // counts as a failure.
        return IPCHooks{[this] { ++presented; }, [this](const Args& args) { received.push_back(args); },
                        [] { ADD_FAILURE() << "the first instance restarted"; }};
    }
    // A later instance must never handle anything itself.
    IPCHooks later_hooks()
    {
        // A later instance may only restart; presenting the window or handling arguments itself
        // counts as a failure.
        return IPCHooks{[] { ADD_FAILURE() << "a later instance presented"; },
                        [](const Args&) { ADD_FAILURE() << "a later instance handled arguments"; },
                        [this] { ++restarts; }};
    }

    // The exit status the constructor ended with; nothing when it became
    // the first instance (kept in `made`).
    std::optional<int> construct(const Args& args, IPCHooks hooks)
    {
        // A later instance leaves by throwing SecondInstanceExit with its exit status, and made
        // stays as it was.
        try {
            made = std::make_unique<IPCInterface>(parts, args, std::move(hooks));
        } catch (const SecondInstanceExit& exit) {
            return exit.status();
        }
        return std::nullopt;
    }

    void wait_for_messages(std::size_t count)
    {
        // The ten-second cap makes a lost message fail the test instead of hanging the run.
        ASSERT_TRUE(loop.run_until([&] { return received.size() >= count; }, Duration(10)));
    }

    void send_raw(const std::string& bytes)
    {
        using Local = boost::asio::local::stream_protocol;
        // Connects straight to the listener's socket, bypassing the second-instance path, so
        // arbitrary bytes can be delivered.
        Local::socket out(loop.io());
        out.connect(Local::endpoint((folder() / IPC_SOCKET_NAME).string()));
        bool done = false;
        // The write is asynchronous and finishes only while the loop runs.
        boost::asio::async_write(out, boost::asio::buffer(bytes), [&](auto, std::size_t) { done = true; });
        ASSERT_TRUE(loop.run_until([&] { return done; }, Duration(10)));
        out.close();
    }

    fs::path folder() const { return config.path() / IPC_FOLDER; }
    fs::path lock() const { return folder() / IPC_LOCK_NAME; }
    std::vector<fs::path> markers() const
    {
        // The marker files are those in the folder whose names start with IPC_RESTART_PREFIX.
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(folder()))
            if (entry.path().filename().string().starts_with(IPC_RESTART_PREFIX)) out.push_back(entry.path());
        return out;
    }

    test::TempConfigDir config;
    Loop loop;
    GlibLoopScope glib{loop};
    test::LogCapture log;
    int presented = 0;
    int restarts = 0;
    std::vector<Args> received;
    // The hooks stand in for the window and the additions.
    Parts parts;
    std::unique_ptr<IPCInterface> made;
};

TEST_F(IPCTest, FirstInstanceListensPrivatelyAndHandlesItsOwnArguments)
{
    // The folder is made readable by others beforehand, so the mode checks below show the instance
    // narrowing it to 0700 and the socket to 0600.
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(0755));
    ASSERT_EQ(construct({"one"}, first_hooks()), std::nullopt);
    EXPECT_TRUE(made->listening());
    EXPECT_EQ(received, (std::vector<Args>{{"one"}}));
    EXPECT_EQ(test::file_mode(folder()), 0700u);
    EXPECT_EQ(test::file_mode(folder() / IPC_SOCKET_NAME), 0600u);
    // The lock is a symlink whose target is the owner's pid as text.
    EXPECT_EQ(fs::read_symlink(lock()).string(), std::to_string(::getpid()));

    // Shutdown stops listening and removes both the lock and the socket file.
    made->shutdown();
    EXPECT_FALSE(made->listening());
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock())));
    EXPECT_FALSE(fs::exists(folder() / IPC_SOCKET_NAME));
}

TEST_F(IPCTest, SecondInstanceHandsItsArgumentsOverAndEndsWithStatusZero)
{
    struct Case {
        Args args;
        bool focus_on_add;
        bool presents;
    };
    // The cases show that arguments bring the window up only when focus_main_window_on_add is set,
    // while an empty list always does.
    const Case cases[] = {
        {{"a b.torrent", IPC_MAGNET, "ünïcode"}, true, true},
        {{"a.torrent"}, false, false},
        // Starting again without arguments always brings the window up.
        {{}, false, true},
    };
    // The first instance is kept in first, so each later construct finds it alive and listening.
    ASSERT_EQ(construct({}, first_hooks()), std::nullopt);
    auto first = std::move(made);
    std::size_t successes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        gtkui_config()->set_item("focus_main_window_on_add", c.focus_on_add);
        received.clear();
        presented = 0;
        // Each later instance hands its list over and exits with status 0, and the first receives
        // exactly that list.
        EXPECT_EQ(construct(c.args, later_hooks()), 0);
        wait_for_messages(1);
        EXPECT_EQ(received, std::vector<Args>{c.args});
        EXPECT_EQ(presented, c.presents ? 1 : 0);
        // The success line is counted across passes, so it must grow by one per handover.
        EXPECT_EQ(log.count(log::INFO, "Success sending arguments to running Ostrel."), ++successes);
    }
    EXPECT_TRUE(first->listening());
}

TEST_F(IPCTest, StaleLockOfADeadProcessIsTakenOver)
{
    fs::create_directories(folder());
    // A lock naming a dead pid and a plain file sitting where the socket goes; the new instance
    // takes both over without restarting.
    fs::create_symlink(std::to_string(dead_pid()), lock());
    std::ofstream(folder() / IPC_SOCKET_NAME) << "left over";
    ASSERT_EQ(construct({}, first_hooks()), std::nullopt);
    EXPECT_TRUE(made->listening());
    EXPECT_EQ(fs::read_symlink(lock()).string(), std::to_string(::getpid()));
    EXPECT_EQ(restarts, 0);
}

TEST_F(IPCTest, RestartedInstanceNeverDisplacesALiveListener)
{
    ASSERT_EQ(construct({}, first_hooks()), std::nullopt);
    auto first = std::move(made);
    // A leftover restart marker does not let a later instance replace a live listener. It still
    // hands over, the marker is removed and the lock keeps naming the first instance.
    std::ofstream(folder() / (std::string(IPC_RESTART_PREFIX) + "x"));
    received.clear();
    EXPECT_EQ(construct({"x.torrent"}, later_hooks()), 0);
    wait_for_messages(1);
    EXPECT_EQ(received, (std::vector<Args>{{"x.torrent"}}));
    EXPECT_TRUE(markers().empty());
    EXPECT_EQ(fs::read_symlink(lock()).string(), std::to_string(::getpid()));
    EXPECT_TRUE(first->listening());
    EXPECT_EQ(log.count(log::WARNING, "not a Ostrel process"), 0u);
}

TEST_F(IPCTest, LiveLockWithoutListenerRestartsOnceThenTakesOver)
{
    // A live pid in the lock but nothing on the socket: a crashed instance
    // whose pid went to another process.
    fs::create_directories(folder());
    // Our own pid is alive but nothing listens. The first run fails to connect, asks for one
    // restart, leaves one marker and exits with status 1.
    fs::create_symlink(std::to_string(::getpid()), lock());
    EXPECT_EQ(construct({"a"}, later_hooks()), 1);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(markers().size(), 1u);
    EXPECT_EQ(log.count(log::WARNING, "Connection to running instance failed."), 1u);

    // The restarted run finds the marker, removes the lock as not belonging to an Ostrel process
    // and becomes the first instance, handling its own arguments.
    ASSERT_EQ(construct({"a"}, first_hooks()), std::nullopt);
    EXPECT_TRUE(made->listening());
    EXPECT_TRUE(markers().empty());
    EXPECT_EQ(received, (std::vector<Args>{{"a"}}));
    EXPECT_EQ(log.count(log::WARNING, "Found running PID but it is not a Ostrel process, removing lockfile..."), 1u);
}

TEST_F(IPCTest, BadMessagesAreDroppedAndTheListenerKeepsRunning)
{
    ASSERT_EQ(construct({}, first_hooks()), std::nullopt);
    received.clear();
    // Each entry is malformed in its own way, and the last one exceeds IPC_MAX_MESSAGE by one
    // byte. Each must add exactly one warning containing Dropped.
    const std::string bad[] = {
        "\xff\xfe not vexpack",
        vexpack::dumps(Value(Map{{"a", 1}})),
        vexpack::dumps(Value(List{Value("a"), Value(1)})),
        vexpack::dumps(Value(List{Value(std::string("\xc3\x28"))})),
        std::string(IPC_MAX_MESSAGE + 1, 'x'),
    };
    std::size_t dropped = 0;
    for (const auto& bytes : bad) {
        send_raw(bytes);
        ++dropped;
        // Each drop is awaited before the next send, so the running warning count lines up with
        // dropped.
        ASSERT_TRUE(loop.run_until([&] { return log.count(log::WARNING, "Dropped") == dropped; }, Duration(10)));
    }
    send_raw(encode_ipc_message({"good"}));
    wait_for_messages(1);
    EXPECT_EQ(received, (std::vector<Args>{{"good"}}));
    // A good message after the bad ones is handled and presents the window once, which shows the
    // listener survived them.
    EXPECT_EQ(presented, 1);
}

TEST_F(IPCTest, AFailedAcceptIsTriedAgainLaterAndTheMessageStillArrives)
{
    ASSERT_EQ(construct({}, first_hooks()), std::nullopt);
    received.clear();
    using Local = boost::asio::local::stream_protocol;
    // The client connects before the limit is lowered, so its own descriptor already exists and
    // only the listener's accept lacks one.
    Local::socket out(loop.io());
    out.connect(Local::endpoint((folder() / IPC_SOCKET_NAME).string()));
    // No descriptor is left for the listener: its accept fails.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor, and setting the soft limit to that number leaves
    // none free. For example, with descriptors 0 to 6 open, dup gives 7 and a limit of 7 allows
    // only 0 to 6.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit starved = saved;
    starved.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &starved), 0);
    // The result is kept in a variable so that the limit is restored before any assertion can end
    // the test early.
    const bool failed = loop.run_until([&] { return log.count(log::WARNING, "Accepting") > 0; }, Duration(10));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(failed);
    // The failure is not retried at once, over and over.
    EXPECT_EQ(log.count(log::WARNING, "Accepting"), 1u);

    // With the limit restored, the retried accept takes the pending connection and the message
    // written now is received.
    const std::string message = encode_ipc_message({"late"});
    bool written = false;
    boost::asio::async_write(out, boost::asio::buffer(message), [&](auto, std::size_t) { written = true; });
    ASSERT_TRUE(loop.run_until([&] { return written; }, Duration(10)));
    out.close();
    wait_for_messages(1);
    EXPECT_EQ(received, (std::vector<Args>{{"late"}}));
}

TEST(IPCPeerCheck, OnlyTheOwningUserMayConnect)
{
    const uid_t own = 1000;
    // Only the connecting uid is compared with the owner's; the gid plays no part.
    EXPECT_TRUE(ipc_peer_allowed(PeerCredentials{42, own, 1000}, own));
    EXPECT_FALSE(ipc_peer_allowed(PeerCredentials{42, own + 1, 1000}, own));
    // Root is refused like any other user, and missing credentials are refused too.
    EXPECT_FALSE(ipc_peer_allowed(PeerCredentials{42, 0, 0}, own));
    EXPECT_FALSE(ipc_peer_allowed(std::nullopt, own));
}

// --- process_args -----------------------------------------------------------

class ProcessArgsTest : public ::testing::Test {
protected:
    void connect()
    {
        // Every call is answered with an empty value and recorded in daemon.calls, so tests read
        // back what was sent.
        daemon.responder = [](const test::ScriptedDaemon::Call&) { return std::optional<Value>(Value()); };
        ui::client().start_standalone(daemon.factory());
    }
    void TearDown() override
    {
        // The client is process-wide, so its standalone daemon must be stopped before the next
        // test.
        if (ui::client().is_standalone()) ui::client().stop_standalone();
    }
    fs::path write_torrent(const std::string& name)
    {
        const auto path = files / name;
        std::ofstream(path, std::ios::binary) << TORRENT;
        return path;
    }

    test::TempConfigDir config;
    test::TempDir files;
    Parts parts;
    Loop loop;
    GlibLoopScope glib{loop};
    test::LogCapture log;
    test::ScriptedDaemon daemon;
};

TEST_F(ProcessArgsTest, WhileNotConnectedTheWholeListIsQueued)
{
    // Without a connection the whole list is queued as given, blank entries included.
    OwnedPart<QueuedTorrents> queue{parts.queued_torrents};
    queue.make(parts);
    process_args(parts, {"a.torrent", "", IPC_MAGNET});
    EXPECT_EQ(queue->queue(), (Args{"a.torrent", "", IPC_MAGNET}));
}

TEST_F(ProcessArgsTest, DirectAddSendsEachKindAndSkipsBlankAndMissing)
{
    connect();
    // With interactive add off, each argument becomes a direct call to the daemon.
    gtkui_config()->set_item("interactive_add", false);
    const auto torrent = write_torrent("a b.torrent");
    process_args(parts, {"", " \t", URL, (files / "missing.torrent").string(), IPC_MAGNET,
                         "file://" + (files / "a%20b.torrent").string()});
    ASSERT_EQ(daemon.calls.size(), 3u);
    EXPECT_EQ(daemon.calls[0].method, "core.add_torrent_url");
    EXPECT_EQ(daemon.calls[0].args, (List{Value(URL), Value(Map{})}));
    EXPECT_EQ(daemon.calls[1].method, "core.add_torrent_magnet");
    EXPECT_EQ(daemon.calls[1].args, (List{Value(IPC_MAGNET), Value(Map{})}));
    EXPECT_EQ(daemon.calls[2].method, "core.add_torrent_file");
    // The file call carries the file's base name and its contents in base64.
    EXPECT_EQ(daemon.calls[2].args, (List{Value("a b.torrent"), Value(base64_encode(TORRENT)), Value(Map{})}));
    EXPECT_EQ(log.count(log::ERROR, "No such file: " + (files / "missing.torrent").string()), 1u);
}

TEST_F(ProcessArgsTest, InteractiveAddFillsTheDialogInstead)
{
    connect();
    ui::CoreConfig core_config;
    // The dialog's folder fields need the process's handler, gone with the test.
    struct HandlerScope {
        // The handler is created before the dialog is made and destroyed when the test ends.
        explicit HandlerScope(ui::CoreConfig& config) { PathChoosersHandler::create(config); }
        ~HandlerScope() { PathChoosersHandler::destroy_instance(); }
    } handler_scope(core_config);
    OwnedPart<AddTorrentDialog> dialog_part{parts.add_torrent_dialog};
    AddTorrentDialog& dialog = dialog_part.make(parts, core_config);
    const auto torrent = write_torrent("a.torrent");
    // With a connected client, the file and the magnet become pending dialog entries, and the URL
    // starts a download dialog.
    process_args(parts, {torrent.string(), IPC_MAGNET, URL});
    const auto pending = dialog.pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].filename, torrent.string());
    EXPECT_EQ(pending[0].info, TORRENT);
    EXPECT_EQ(pending[1].filename, IPC_MAGNET);
    // The URL's torrent file is being downloaded.
    EXPECT_NE(dialog.download_dialog(), nullptr);
    ASSERT_TRUE(loop.run_until([&] { return dialog.dialog().get_visible(); }, Duration(10)));
    // Nothing was added directly: no call to the daemon may be an add_torrent method.
    for (const auto& call : daemon.calls) EXPECT_FALSE(call.method.starts_with("core.add_torrent")) << call.method;
}

}  // namespace
}  // namespace ostrel::gtkui
