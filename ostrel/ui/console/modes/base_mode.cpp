// Curses is included without its function-like macros: they would replace
// method names such as refresh() and erase().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/base_mode.hpp"

#include <curses.h>
#include <langinfo.h>
#include <panel.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::console {
namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.base_mode");

// Sums char_width over each code point, so "ab" followed by one two-cell character gives 1 + 1 + 2
// = 4 cells.
int u32_width(std::u32string_view text)
{
    int width = 0;
    for (const char32_t c : text) width += char_width(c);
    return width;
}

// The leading characters of `text` that fit in `cells`.
std::u32string fit_cells(std::u32string_view text, int cells)
{
    std::u32string out;
    int used = 0;
    for (const char32_t c : text) {
        const int w = char_width(c);
        // Stops at the first character that does not fit, even if narrower ones after it would:
        // with 3 cells, "ab" plus a two-cell character keeps "ab" and leaves one cell unused.
        if (used + w > cells) break;
        out.push_back(c);
        used += w;
    }
    return out;
}

// A segment that passes the right edge keeps what fits before the trim
// text, which then ends the row.
std::u32string cut_segment(std::u32string_view text, int remaining, const std::string& trim)
{
    // Without a trim text the segment is only cut to the cells that remain.
    if (trim.empty()) return fit_cells(text, remaining);
    const std::u32string trim32 = to_u32(trim);
    // The trim's cells are reserved first: with 5 cells left and trim "..", 3 cells of text are
    // kept and ".." fills the last 2.
    return fit_cells(text, std::max(0, remaining - u32_width(trim32))) + trim32;
}

// Curses draws a control character as "^[" or "~@", two cells where the
// width count (and every column computed from it) has one: the rest of the
// row would shift and overwrite what follows. Names and messages from the
// daemon carry such bytes, so each is drawn as one replacement character.
std::u32string without_controls(std::u32string text)
{
    // Covers the C0 controls below space, DEL and the C1 controls 0x80 to 0x9f, each replaced in
    // place by U+FFFD.
    for (char32_t& c : text)
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) c = U'\uFFFD';
    return text;
}

void write_segment(WINDOW* window, int row, int col, const TextColor& color, std::u32string_view text)
{
    // Each code point becomes one wchar_t for the wide-character curses call.
    const std::wstring wide(text.begin(), text.end());
    wattr_set(window, static_cast<attr_t>(color.attrs), static_cast<short>(color.pair), nullptr);
    // Curses reports an error for the bottom-right cell (the cursor cannot
    // move past it) although the character is drawn.
    mvwaddnwstr(window, row, col, wide.c_str(), static_cast<int>(wide.size()));
    // The window's attributes go back to normal so that later writes not made through this helper
    // do not take on this segment's colour.
    wattr_set(window, A_NORMAL, 0, nullptr);
}

std::string locale_encoding()
{
    // Reads the codeset of the current locale; a null or empty answer falls back to "utf-8".
    const char* codeset = nl_langinfo(CODESET);
    return codeset && *codeset ? codeset : "utf-8";
}

chtype background(int color_pair)
{
    // With colours the blank carries the pair; without them the pair is ignored and the blank is
    // bold.
    return static_cast<chtype>(' ') | (has_colors() ? COLOR_PAIR(color_pair) : A_BOLD);
}

}  // namespace

// --- InputKeyHandler --------------------------------------------------------

ReadState InputKeyHandler::handle_read(int)
{
    return ReadState::IGNORED;
}

void InputKeyHandler::set_input_result(Value result)
{
    input_result_ = std::move(result);
}

std::optional<Value> InputKeyHandler::get_input_result()
{
    // Hands back the stored result and leaves nullopt behind, so a second call answers nothing
    // until set_input_result runs again.
    return std::exchange(input_result_, std::nullopt);
}

// --- TermResizeHandler --------------------------------------------------------

struct TermResizeHandler::Impl {
    explicit Impl(TermResizeHandler& owner, int fd) : owner(owner), fd(fd) {}

    TermResizeHandler& owner;
    int fd = 0;
    std::unique_ptr<boost::asio::signal_set> signals;
    // Guards the pending wait: a handler destroyed meanwhile is never called.
    Liveness<Impl> alive{this};

    // A signal_set wait completes once per signal, so the handler re-arms after every resize. An
    // error code, such as the cancel from the destructor, ends the chain at the early return.
    void arm()
    {
        signals->async_wait(alive.guard([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            try {
                // A throwing on_resize is logged and the wait is still re-armed, so one failed
                // resize does not stop later ones.
                owner.on_resize();
            } catch (...) {
                logger().exception("Error while handling a terminal resize: ");
            }
            arm();
        }));
    }
};

TermResizeHandler::TermResizeHandler(int fd) : impl_(std::make_unique<Impl>(*this, fd))
{
    Loop* loop = Loop::current_or_null();
    if (!loop) {
        logger().debug("TermResize unavailable, unable to catch SIGWINCH signal: {}", "no event loop");
        return;
    }
    try {
        // Building the signal set can throw; the catch below then leaves the console without
        // resize handling.
        impl_->signals = std::make_unique<boost::asio::signal_set>(loop->io(), SIGWINCH);
        impl_->arm();
    } catch (const std::exception& e) {
        // Clearing the set makes catching() answer false and keeps the destructor from cancelling
        // it.
        impl_->signals.reset();
        logger().debug("TermResize unavailable, unable to catch SIGWINCH signal: {}", e.what());
    }
}

TermResizeHandler::~TermResizeHandler()
{
    if (impl_->signals) {
        boost::system::error_code ignored;
        // Cancelling completes the pending wait with an error, so it is not re-armed; the liveness
        // guard keeps the handler from running on a destroyed Impl.
        impl_->signals->cancel(ignored);
    }
}

bool TermResizeHandler::catching() const
{
    return impl_->signals != nullptr;
}

TermSize TermResizeHandler::get_window_size(int fd)
{
    winsize size{};
    // A failed ioctl, as when the fd is no terminal, answers {0, 0}.
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
    return {size.ws_row, size.ws_col};
}

TermSize TermResizeHandler::on_resize()
{
    const TermSize size = get_window_size(impl_->fd);
    // Without a curses screen there is nothing to resize; a size of zero
    // means standard input is no terminal.
    if (stdscr != nullptr && size.rows > 0 && size.cols > 0) resizeterm(size.rows, size.cols);
    return size;
}

// --- CursesStdIO ------------------------------------------------------------

void CursesStdIO::connection_lost(std::string_view) {}

// --- drawing helpers --------------------------------------------------------

std::optional<int> add_string(int row, std::string_view text, WINDOW* window, const DrawOptions& options)
{
    std::vector<ColorSegment> segments;
    try {
        // Malformed markup throws BadColorString; the fallback draws the markup-free text as one
        // segment in the default colour.
        segments = parse_color_string(text);
    } catch (const BadColorString& e) {
        logger().error("Cannot add bad color string {}: {}", text, e.what());
        segments = {ColorSegment{TextColor{}, plain_text(text)}};
    }
    int height = 0;
    int width = 0;
    getmaxyx(window, height, width);
    (void)height;
    int col = options.col;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Segments that start at or past the right edge are dropped.
        if (col >= width) break;
        std::u32string segment = without_controls(to_u32(segments[i].text));
        int cells = u32_width(segment);
        // Only the last segment is padded. At width 80, col 70 and 4 cells, fill is 6, giving 6
        // blanks; a two-cell pad_char would give 3. The max(1, …) keeps a zero-width pad character
        // from dividing by zero.
        if (i + 1 == segments.size() && options.pad) {
            const int fill = width - (col + cells);
            const int fill_width = std::max(1, char_width(options.pad_char));
            if (fill > 0) segment.append(static_cast<std::size_t>(fill / fill_width), options.pad_char);
            cells = u32_width(segment);
        }
        if (col + cells > width) segment = cut_segment(segment, std::max(0, width - col), options.trim);
        write_segment(window, row, col, segments[i].color, segment);
        col += u32_width(segment);
    }
    // Always answers the next row, even when nothing fit.
    return row + 1;
}

std::string bottombar_with_help(std::string_view bottombar, std::string_view help, int cols)
{
    // Widths are measured without the markup tags: 80 columns, a 50-cell bar and a 20-cell help
    // give 10 blanks; a negative count becomes none.
    const int blanks = cols - strwidth(remove_formatting(bottombar)) - strwidth(remove_formatting(help));
    std::string out(bottombar);
    out.append(static_cast<std::size_t>(std::max(0, blanks)), ' ');
    out.append(help);
    return out;
}

void WindowDeleter::operator()(WINDOW* window) const
{
    delwin(window);
}

void PanelDeleter::operator()(PANEL* panel) const
{
    // The window is fetched before del_panel, after which the panel can no longer be asked for it.
    WINDOW* window = panel_window(panel);
    del_panel(panel);
    delwin(window);
}

WindowPtr mkwin(int color_pair, int rows, int cols, int top, int left)
{
    WindowPtr window(newwin(rows, cols, top, left));
    // newwin answers null on failure; the background is only set on a window that was made.
    if (window) wbkgd(window.get(), background(color_pair));
    return window;
}

PanelPtr mkpanel(int color_pair, int rows, int cols, int top, int left)
{
    WindowPtr window = mkwin(color_pair, rows, cols, top, left);
    if (!window) return nullptr;
    PanelPtr panel(new_panel(window.get()));
    // Ownership of the window passes to the panel only once the panel exists; otherwise the
    // WindowPtr deletes the window on return.
    if (panel) window.release();
    return panel;
}

WindowPtr mkpad(int color_pair, int rows, int cols)
{
    WindowPtr pad(newpad(rows, cols));
    if (pad) wbkgd(pad.get(), background(color_pair));
    return pad;
}

void move_cursor(WINDOW* window, int row, int col)
{
    if (wmove(window, row, col) == ERR)
        logger().warning("Error setting cursor position to row {}, col {} (terminal {} lines, {} cols): {}\n{}", row,
                         col, LINES, COLS, "the position is outside the window", stack_text(8, 1));
}

// --- BaseMode ---------------------------------------------------------------

BaseMode::BaseMode(CursesScreen& screen, StatusBars& statusbars, std::string encoding, bool refresh_now,
                   std::string mode_name, std::vector<std::string> depend)
    : Component(std::move(mode_name), Duration(1), std::move(depend)),
      screen_(screen),
      statusbars_(statusbars),
      encoding_(encoding.empty() ? locale_encoding() : std::move(encoding))
{
    // With nodelay, wgetch answers ERR at once when no key is waiting, so reading never blocks the
    // event loop.
    nodelay(stdscr(), TRUE);
    getmaxyx(stdscr(), rows_, cols_);
    // Qualified so the base's refresh runs even when called from a subclass's base-class
    // construction.
    if (refresh_now) BaseMode::refresh();
}

WINDOW* BaseMode::stdscr() const
{
    return screen_.stdscr();
}

void BaseMode::on_resize(int rows, int cols)
{
    // Only the stored size changes here; nothing is redrawn.
    rows_ = rows;
    cols_ = cols;
}

void BaseMode::connection_lost(std::string_view reason)
{
    logger().info("Terminal input closed: {}", reason);
    close();
}

std::optional<int> BaseMode::add_string(int row, std::string_view text, WINDOW* window, const DrawOptions& options)
{
    return console::add_string(row, text, window ? window : stdscr(), options);
}

void BaseMode::draw_statusbars(const StatusBarsLayout& layout)
{
    add_string(layout.top_row, layout.topbar.value_or(statusbars_.topbar()), layout.window);
    std::string bottombar = layout.bottombar.value_or(statusbars_.bottombar());
    // A text is used as it is; true gives HELP_HSTR and false an empty help, which leaves the
    // bottom bar unchanged.
    const std::string help = std::holds_alternative<std::string>(layout.help)
                                 ? std::get<std::string>(layout.help)
                                 : std::string(std::get<bool>(layout.help) ? HELP_HSTR : "");
    if (!help.empty()) bottombar = bottombar_with_help(bottombar, help, cols_);
    // bottom_row counts from the row count: with 24 rows the default -1 draws on row 23.
    add_string(rows_ + layout.bottom_row, bottombar, layout.window);
}

Pending<void> BaseMode::pause()
{
    paused_ = true;
    return make_ready();
}

Pending<void> BaseMode::resume()
{
    paused_ = false;
    // The screen is redrawn at once, since it may have been covered while paused.
    refresh();
    return make_ready();
}

void BaseMode::refresh()
{
    werase(stdscr());
    draw_statusbars();
    add_string(1, "{!info!}Base Mode (or subclass has not overridden refresh)");
    // redrawwin marks every line as changed, so wrefresh repaints the whole window and not just
    // the differences curses knows of.
    redrawwin(stdscr());
    wrefresh(stdscr());
}

void BaseMode::do_read()
{
    try {
        read_input();
    } catch (...) {
        logger().exception("Error while handling a key: ");
    }
}

void BaseMode::read_input()
{
    // The key is consumed and discarded; with nodelay set this answers ERR at once when none is
    // ready.
    wgetch(stdscr());
    wrefresh(stdscr());
}

void BaseMode::close()
{
    // Hands the terminal back through the screen: line mode, no keypad translation, echo on.
    screen_.restore();
}

}  // namespace ostrel::console
