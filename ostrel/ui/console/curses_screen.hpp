// The curses screen of the interactive console, and the wrapper that sets
// it up around the console's run and puts the terminal back afterwards.
//
// Keys are read through the event loop: the loop watches the input
// descriptor and hands each readiness to the current reader (the active
// screen), which reads what is ready without blocking. Nothing polls and
// nothing waits for a key on the loop thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ostrel/ui/console/modes/base_mode.hpp"

typedef struct _win_st WINDOW;

namespace ostrel {
class Loop;
}

namespace ostrel::console {

class CursesStdIO;

struct CursesScreenOptions {
    int input_fd = 0;
    int output_fd = 1;
    // The terminal type; TERM when empty.
    std::string term = {};
};

class CursesScreen {
public:
    using Options = CursesScreenOptions;

    // Starts the terminal library on the terminal (with the environment's
    // locale, which wide characters need): keys unbuffered and not echoed,
    // keypad translation on, reads that never wait. Throws
    // std::runtime_error when the terminal cannot be set up.
    explicit CursesScreen(Options options = {});
    // Puts the terminal back (restore).
    ~CursesScreen();
    CursesScreen(const CursesScreen&) = delete;
    CursesScreen& operator=(const CursesScreen&) = delete;

    // The whole-screen window.
    WINDOW* stdscr() const;
    TermSize size() const;
    bool has_colors() const;

    // The source whose do_read runs whenever input is ready, from now on;
    // null stops watching. The watch runs on the process's current loop.
    // When the input closes, the reader's connection_lost runs once and the
    // watch ends. A reader destroyed meanwhile is simply not called.
    void set_reader(CursesStdIO* reader);
    // Null when there is none, or it is gone.
    CursesStdIO* reader() const;

    // Keypad off, echo and line mode on, the terminal's own modes and
    // screen back. Safe to call more than once; the screen is unusable
    // afterwards.
    void restore();
    bool restored() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct CursesWrapperOptions {
    CursesScreen::Options screen = {};
    // Runs on the loop when SIGINT or SIGTERM arrives while `run` runs.
    // Stops the loop when empty, so that a `run` that runs the loop returns
    // and the terminal is restored.
    std::function<void()> on_interrupt = {};
};

// Sets up the curses screen, calls `run` with it and restores the terminal
// when `run` returns or throws (the exception passes on). SIGINT and
// SIGTERM are caught on the process's current loop before the terminal
// library starts, so they reach on_interrupt instead of ending the process
// with the terminal in raw mode.
void curses_wrapper(const std::function<void(CursesScreen&)>& run, CursesWrapperOptions options = {});

}  // namespace ostrel::console
