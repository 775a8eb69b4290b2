// The base of every full-screen console view, and the drawing helpers all
// console widgets share.
//
// A screen is at once a component (started, paused and resumed with the
// others, updated every second) and the reader of the terminal's keys while
// it is the active screen: CursesScreen hands it each key that becomes ready
// on standard input (do_read). Drawing is queued on curses windows; the
// terminal is updated once, by the active screen, after everything of a
// frame was queued.
//
// Curses stays out of this header: windows and panels are only declared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"
#include "ostrel/wire/value.hpp"

typedef struct _win_st WINDOW;
typedef struct panel PANEL;

namespace ostrel::console {

class CursesScreen;
class StatusBars;

// The key-input protocol of widgets and minor modes: a handler answers
// whether it took the key, and may leave a result for its caller.
class InputKeyHandler {
public:
    virtual ~InputKeyHandler() = default;

    // The base takes no key.
    virtual ReadState handle_read(int c);
    void set_input_result(Value result);
    // The stored result, which is cleared.
    std::optional<Value> get_input_result();

private:
    std::optional<Value> input_result_;
};

struct TermSize {
    int rows = 0;
    int cols = 0;
    friend bool operator==(const TermSize&, const TermSize&) = default;
};

// Catches the terminal-resize signal (SIGWINCH) on the event loop of the
// process, so on_resize runs between loop turns like any other handler.
// Without a loop, or when the signal cannot be caught, a debug line says so
// and the console runs without resize handling.
class TermResizeHandler {
public:
    // `fd` is the terminal whose size on_resize reads.
    explicit TermResizeHandler(int fd = 0);
    virtual ~TermResizeHandler();
    TermResizeHandler(const TermResizeHandler&) = delete;
    TermResizeHandler& operator=(const TermResizeHandler&) = delete;

    // The size the terminal on `fd` reports; {0, 0} when it is no terminal.
    static TermSize get_window_size(int fd = 0);
    // Reads the size and tells the terminal library (when a curses screen
    // is up); answers the size. Subclasses relay it to their screens.
    virtual TermSize on_resize();

    // Whether the signal is being caught.
    bool catching() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the terminal input watcher needs of a reader of standard input.
class CursesStdIO {
public:
    CursesStdIO() = default;
    virtual ~CursesStdIO() = default;
    CursesStdIO(const CursesStdIO&) = delete;
    CursesStdIO& operator=(const CursesStdIO&) = delete;

    int fileno() const { return 0; }
    // A key (or several) can be read without waiting.
    virtual void do_read() {}
    // Standard input was closed.
    virtual void connection_lost(std::string_view reason);
    // The prefix of the log lines about this source.
    std::string_view log_prefix() const { return "CursesClient"; }

    using Lifetime = Liveness<CursesStdIO>::Watch;
    // Empty once this reader is gone: whoever keeps it to call later holds
    // this watch, so a destroyed screen is never read for.
    Lifetime lifetime() const { return alive_.watch(); }

private:
    Liveness<CursesStdIO> alive_{this};
};

// How add_string draws a row.
struct DrawOptions {
    int col = 0;
    // Fill the row with pad_char after the last segment, up to the edge.
    bool pad = true;
    char32_t pad_char = U' ';
    // Put at the end of a segment cut at the right edge; "" cuts without it.
    std::string trim = "..";
};

// What draw_statusbars draws; the unset bars are those of StatusBars.
struct StatusBarsLayout {
    int top_row = 0;
    // Counted from the screen's row count: -1 is the last row.
    int bottom_row = -1;
    std::optional<std::string> topbar = {};
    std::optional<std::string> bottombar = {};
    // true: the screen's help text; a text: that text; false: none.
    std::variant<bool, std::string> help = true;
    // The screen's own window when null.
    WINDOW* window = nullptr;
};

// The bottom bar with `help` put so that it ends at the right edge of
// `cols` columns: blanks in between, none when the bar is already too wide.
std::string bottombar_with_help(std::string_view bottombar, std::string_view help, int cols);

class BaseMode : public CursesStdIO, public Component {
public:
    static constexpr std::string_view HELP_HSTR = "{!status!} Press {!magenta,blue,bold!}[h]{!status!} for help";

    // Draws the texts of `statusbars`, which outlives the screen. An empty
    // encoding means the terminal's (the locale's) encoding. A subclass
    // passes refresh_now false and refreshes at the end of its own
    // constructor: the virtual refresh is only the base's while the base is
    // being built.
    BaseMode(CursesScreen& screen, StatusBars& statusbars, std::string encoding = "", bool refresh_now = true,
             std::string mode_name = "BaseMode", std::vector<std::string> depend = {});

    const std::string& mode_name() const { return component_name(); }
    CursesScreen& screen() const { return screen_; }
    WINDOW* stdscr() const;
    StatusBars& statusbars() const { return statusbars_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    const std::string& encoding() const { return encoding_; }
    std::string_view help_hstr() const { return HELP_HSTR; }

    virtual void on_resize(int rows, int cols);
    // Standard input is gone: the terminal goes back to line mode.
    void connection_lost(std::string_view reason) override;
    // add_string below, on the screen's window unless `window` is given.
    virtual std::optional<int> add_string(int row, std::string_view text, WINDOW* window = nullptr,
                                          const DrawOptions& options = {});
    virtual void draw_statusbars(const StatusBarsLayout& layout = {});
    Pending<void> pause() override;
    bool mode_paused() const { return paused_; }
    Pending<void> resume() override;
    // Redraws the whole screen; every real screen overrides it.
    virtual void refresh();
    // A key handler that throws is logged with its stack: the key is lost,
    // the screen goes on.
    void do_read() override;
    // The base reads one key, drops it and updates the terminal.
    virtual void read_input();
    // Line mode, no keypad translation, echo on.
    virtual void close();

protected:
    bool paused_ = false;

private:
    CursesScreen& screen_;
    StatusBars& statusbars_;
    std::string encoding_;
    int rows_ = 0;
    int cols_ = 0;
};

// Draws a colour-markup text at `row` of `window` and answers row + 1.
// Malformed markup is logged as an error and drawn without its tags. Each
// segment is cut where it passes the right edge (ending with the trim
// text); columns count display cells, a wide character taking two. Writing
// the bottom-right cell is no error. Text goes through the wide-character
// calls of the terminal library, which encode it in the locale's encoding,
// the console's terminal encoding.
std::optional<int> add_string(int row, std::string_view text, WINDOW* window, const DrawOptions& options = {});

struct WindowDeleter {
    void operator()(WINDOW* window) const;
};
// Deletes the panel, then its window.
struct PanelDeleter {
    void operator()(PANEL* panel) const;
};
using WindowPtr = std::unique_ptr<WINDOW, WindowDeleter>;
using PanelPtr = std::unique_ptr<PANEL, PanelDeleter>;

// A window whose background is a blank in the colour pair (a bold blank on
// a terminal without colours).
WindowPtr mkwin(int color_pair, int rows, int cols, int top, int left);
// Such a window in a new panel, stacked above the earlier ones.
PanelPtr mkpanel(int color_pair, int rows, int cols, int top, int left);
// A pad (a window larger than the screen, shown in parts), same background.
WindowPtr mkpad(int color_pair, int rows, int cols);

// Moves the terminal cursor; a position curses refuses is logged as a
// warning, never raised.
void move_cursor(WINDOW* window, int row, int col);

}  // namespace ostrel::console
