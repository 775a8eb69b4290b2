#include "ostrel/ui/gtk3/glib_loop.hpp"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "ostrel/async/loop.hpp"

namespace ostrel::gtkui {
namespace {

// A GLib source callback from a std::function; the function is freed with
// the source.
guint add_idle(std::function<gboolean()> f)
{
    auto* fn = new std::function<gboolean()>(std::move(f));
    return g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, [](gpointer p) { return (*static_cast<std::function<gboolean()>*>(p))(); }, fn,
        [](gpointer p) { delete static_cast<std::function<gboolean()>*>(p); });
}

guint add_timeout(guint ms, std::function<gboolean()> f)
{
    auto* fn = new std::function<gboolean()>(std::move(f));
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms, [](gpointer p) { return (*static_cast<std::function<gboolean()>*>(p))(); }, fn,
        [](gpointer p) { delete static_cast<std::function<gboolean()>*>(p); });
}

// The ids of this process's threads of that name.
std::set<std::string> threads_named(const std::string& name)
{
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ids.insert(task.path().filename().string());
    }
    return ids;
}

bool thread_named(const std::string& name)
{
    return !threads_named(name).empty();
}

class GlibLoopTest : public ::testing::Test {
protected:
    GlibLoopTest()
    {
        // A test that fails must end rather than hang the run.
        safety_ = loop.call_later(Duration(20), [this] { loop.stop(); });
    }
    ~GlibLoopTest() override { safety_.cancel(); }

    Loop loop;
    GlibLoopScope glib{loop};
    DelayedCall safety_;
};

TEST_F(GlibLoopTest, GlibTimeoutFiresWhileLoopRuns)
{
    bool fired = false;
    add_timeout(20, [&] {
        fired = true;
        loop.stop();
        return G_SOURCE_REMOVE;
    });
    loop.run();
    EXPECT_TRUE(fired);
}

TEST_F(GlibLoopTest, IdleAddedFromLoopHandlerRuns)
{
    bool ran = false;
    loop.call_soon([&] {
        add_idle([&] {
            ran = true;
            loop.stop();
            return G_SOURCE_REMOVE;
        });
    });
    loop.run();
    EXPECT_TRUE(ran);
}

TEST_F(GlibLoopTest, SourceAddedInsideGlibDispatchRunsWithoutOtherEvents)
{
    std::vector<int> order;
    add_idle([&] {
        order.push_back(1);
        // Added from the owner thread while GLib dispatches: GLib does not
        // wake anybody for this.
        add_timeout(0, [&] {
            order.push_back(2);
            loop.stop();
            return G_SOURCE_REMOVE;
        });
        return G_SOURCE_REMOVE;
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(GlibLoopTest, LoopTimerFiresWhileGlibIsIdle)
{
    Gtk::Window window;
    window.show();
    bool fired = false;
    loop.call_later(Duration(0.05), [&] {
        fired = true;
        loop.stop();
    });
    loop.run();
    EXPECT_TRUE(fired);
}

TEST_F(GlibLoopTest, WindowEventsAreHandled)
{
    Gtk::Window window;
    bool configured = false;
    bool drawn = false;
    window.signal_configure_event().connect(
        [&](GdkEventConfigure*) {
            configured = true;
            return false;
        },
        false);
    window.signal_draw().connect(
        [&](const Cairo::RefPtr<Cairo::Context>&) {
            drawn = true;
            return false;
        },
        false);
    window.set_default_size(120, 80);
    window.show();
    EXPECT_TRUE(loop.run_until([&] { return drawn; }));
    // Without a window manager the server reports a configure only when the
    // window's geometry changes.
    window.resize(200, 150);
    EXPECT_TRUE(loop.run_until([&] { return configured; }));
}

TEST_F(GlibLoopTest, LoopHandlerInsideGlibDispatchDoesNotReenterGlib)
{
    std::vector<std::string> order;
    add_idle([&] {
        order.push_back("outer start");
        bool done = false;
        loop.call_soon([&] { done = true; });
        // A nested turn of our loop must not dispatch GLib sources
        // from inside this one.
        loop.run_until([&] { return done; });
        order.push_back("outer end");
        return G_SOURCE_REMOVE;
    });
    add_idle([&] {
        order.push_back("second");
        loop.stop();
        return G_SOURCE_REMOVE;
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"outer start", "outer end", "second"}));
}

// Every idle wait has a deadline of its own (each timeout below is a new
// one): one watcher thread serves them all, none is started per wait.
TEST_F(GlibLoopTest, OneWatcherThreadServesEveryWait)
{
    std::set<std::string> watchers;
    int fired = 0;
    std::function<gboolean()> next = [&] {
        const auto now = threads_named("glib-watch");
        watchers.insert(now.begin(), now.end());
        if (++fired == 5)
            loop.stop();
        else
            add_timeout(5, next);
        return G_SOURCE_REMOVE;
    };
    add_timeout(5, next);
    loop.run();
    EXPECT_EQ(fired, 5);
    EXPECT_EQ(watchers.size(), 1u);
}

TEST(GlibLoop, StopEndsRunAndJoinsTheWatcher)
{
    Loop loop;
    GlibLoopScope glib(loop);
    // GLib waits for a far timeout, so the watcher waits with it; our own
    // timer ends the run while it does.
    const guint far = add_timeout(60000, [] { return G_SOURCE_REMOVE; });
    bool watcher_seen = false;
    loop.call_later(Duration(0.03), [&] {
        watcher_seen = thread_named("glib-watch");
        loop.stop();
    });
    loop.run();
    EXPECT_TRUE(watcher_seen);
    EXPECT_FALSE(thread_named("glib-watch"));
    g_source_remove(far);
}

}  // namespace
}  // namespace ostrel::gtkui
