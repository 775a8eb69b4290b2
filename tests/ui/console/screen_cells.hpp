// Reading a curses window back in console tests: a row as characters or as
// UTF-8 text, a cell's colour pair and attributes. And the curses screen on
// a pseudo-terminal, colours set up, that the widget tests draw on.
#pragma once

#ifndef NCURSES_NOMACROS
#define NCURSES_NOMACROS
#endif
#include <curses.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "tests/ui/console/pty_terminal.hpp"

namespace ostrel::test {

// The characters of a window row, a wide character once, up to `width`
// cells: curses stops at the window's right edge anyway, so the default
// reads any row whole.
inline std::u32string row_chars(WINDOW* window, int row, int width = 511)
{
    std::wstring buffer(static_cast<std::size_t>(width) + 1, L'\0');
    mvwinnwstr(window, row, 0, buffer.data(), width);
    buffer.resize(std::wcslen(buffer.c_str()));
    return std::u32string(buffer.begin(), buffer.end());
}

// A window row as UTF-8, trailing blanks dropped: rows are padded to the
// window's width, which a test rarely means to spell out.
inline std::string row_text(WINDOW* window, int row, int width = 511)
{
    std::string text = console::to_utf8(row_chars(window, row, width));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

struct Cell {
    int pair = 0;
    attr_t attrs = 0;
    char32_t ch = 0;  // the cell's first character
};

inline Cell cell_at(WINDOW* window, int row, int col)
{
    cchar_t c;
    mvwin_wch(window, row, col, &c);
    wchar_t text[CCHARW_MAX + 1] = {};
    Cell cell;
    short pair = 0;
    getcchar(&c, text, &cell.attrs, &pair, nullptr);
    cell.pair = pair;
    cell.ch = static_cast<char32_t>(text[0]);
    return cell;
}

inline int pair_at(WINDOW* window, int row, int col)
{
    return cell_at(window, row, col).pair;
}

// A curses screen on a ROWS x COLS pseudo-terminal with the colour pairs
// set up. The pairs live in curses, not in the screen, so they are reset
// for the next test; whatever holds windows of the screen must be gone
// before TearDown restores it.
template <int ROWS, int COLS>
class CursesScreenTest : public ::testing::Test {
protected:
    void SetUp() override { console::init_colors(); }
    void TearDown() override
    {
        screen->restore();
        console::reset_color_pairs();
    }

    Loop loop;
    PtyTerminal pty{ROWS, COLS};
    std::unique_ptr<console::CursesScreen> screen = std::make_unique<console::CursesScreen>(
        console::CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
};

}  // namespace ostrel::test
