// GLib's default main context, driven from the program's event loop.
//
// The asio Loop stays the only loop that runs; after each run of ready
// handlers (Loop::set_turn_hook) it gives GLib one non-blocking iteration.
// While GLib has nothing ready, a watcher thread waits on GLib's file
// descriptors and timeout and wakes the Loop when one of them fires, so GTK
// events and GLib timeouts are handled without polling.
#pragma once

namespace ostrel {
class Loop;
}

namespace ostrel::gtkui {

// Makes `loop` drive GLib's default main context, from the loop's thread,
// which then owns that context. A loop already installed is kept as it is.
// Loop thread only.
void install_glib_loop(Loop& loop);

// Undoes install_glib_loop: the watcher thread is joined, the context
// released and the loop's turn hook removed. Nothing when not installed.
void uninstall_glib_loop();

// True while some Loop drives GLib.
bool glib_loop_installed();

// install_glib_loop for the lifetime of a scope (tests, the program's main).
class GlibLoopScope {
public:
    explicit GlibLoopScope(Loop& loop) { install_glib_loop(loop); }
    ~GlibLoopScope() { uninstall_glib_loop(); }
    GlibLoopScope(const GlibLoopScope&) = delete;
    GlibLoopScope& operator=(const GlibLoopScope&) = delete;
};

}  // namespace ostrel::gtkui
