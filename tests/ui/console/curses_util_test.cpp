#include "ostrel/ui/console/widgets/curses_util.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ui/console/widgets/colors.hpp"

// After the project headers: curses.h defines macros (OK, ERR, move, clear...)
// that must not leak into them.
#include <curses.h>

namespace ostrel::console {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const
    {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A curses screen on a named terminal description, writing to /dev/null and
// reading the bytes given, as if typed, from a pipe. Keypad mode is left
// off: reading the key codes must switch it on by itself.
class TerminalScreen {
public:
    TerminalScreen(const char* term, const std::string& typed)
    {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        const ssize_t written = ::write(fds[1], typed.data(), typed.size());
        ::close(fds[1]);
        if (written != static_cast<ssize_t>(typed.size())) throw std::runtime_error("pipe write failed");
        input_.reset(::fdopen(fds[0], "r"));
        output_.reset(std::fopen("/dev/null", "w"));
        screen_ = newterm(term, output_.get(), input_.get());
        if (screen_ == nullptr) throw std::runtime_error(std::string("no terminal description ") + term);
        set_term(screen_);
    }
    ~TerminalScreen()
    {
        endwin();
        delscreen(screen_);
        reset_color_pairs();
    }
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

private:
    File input_;
    File output_;
    SCREEN* screen_ = nullptr;
};

TEST(CursesKeys, ModifiedKeysComeFromTerminfo)
{
    // xterm's sequences for Alt+Up, Alt+Down, Alt+PageUp, Alt+PageDown,
    // Ctrl+Up and Ctrl+Down, typed in that order.
    const std::string typed = "\x1b[1;3A\x1b[1;3B\x1b[5;3~\x1b[6;3~\x1b[1;5A\x1b[1;5B";
    for (const char* term : {"xterm-256color", "xterm"}) {
        TerminalScreen screen(term, typed);
        const ModifiedKeyCodes codes = read_modified_key_codes();
        const std::vector<int> expected = {codes.alt_and_arrow_up,  codes.alt_and_arrow_down,
                                           codes.alt_and_key_ppage, codes.alt_and_key_npage,
                                           codes.ctrl_and_arrow_up, codes.ctrl_and_arrow_down};
        std::vector<int> read;
        for (std::size_t i = 0; i < expected.size(); ++i) read.push_back(getch());
        EXPECT_EQ(read, expected) << term;
        EXPECT_EQ(std::set<int>(read.begin(), read.end()).size(), read.size()) << term;

        load_modified_key_codes();
        EXPECT_EQ(modified_key_codes(), codes);
    }
}

TEST(CursesKeys, TerminalWithoutModifiedKeysKeepsTheFallbacks)
{
    TerminalScreen screen("vt100", "");
    EXPECT_EQ(read_modified_key_codes(), FALLBACK_MODIFIED_KEY_CODES);
    // vt100 cannot hide its cursor; the call must simply do nothing.
    safe_curs_set(Curser::INVISIBLE);
    safe_curs_set(Curser::VERY_VISIBLE);
}

TEST(CursesKeys, CharacterClasses)
{
    struct Case {
        int code;
        bool printable;
        bool digit;
    };
    const Case cases[] = {
        {31, false, false},         {32, true, false},
        {47, true, false},          {48, true, true},
        {57, true, true},           {58, true, false},
        {126, true, false},         {127, false, false},
        {KEY_ENTER2, false, false}, {KEY_BACKSPACE, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_printable_chr(c.code), c.printable) << c.code;
        EXPECT_EQ(is_int_chr(c.code), c.digit) << c.code;
    }
}

TEST(CursesColors, PairsOnRealTerminals)
{
    {
        TerminalScreen screen("xterm-256color", "");
        init_colors();
        EXPECT_EQ(get_color_pair("white", "black"), 49);
        EXPECT_EQ(get_color_pair("black", "white"), 7);
        EXPECT_EQ(get_color_pair("magentadark", "white"), 67);
        short fg = 0;
        short bg = 0;
        pair_content(static_cast<short>(get_color_pair("white", "grey")), &fg, &bg);
        EXPECT_EQ(fg, COLOR_WHITE);
        EXPECT_EQ(bg, GREY_COLOR);
    }
    {
        // 8 colours and 64 pairs: pair 64 and the extended colours are refused.
        TerminalScreen screen("xterm", "");
        init_colors();
        EXPECT_EQ(get_color_pair("yellow", "white"), 63);
        EXPECT_FALSE(color_pairs().contains({"yellow", "yellow"}));
        EXPECT_FALSE(color_pairs().contains({"white", "grey"}));
        // 63 defined pairs; (white, black) among them replaced the default 0.
        EXPECT_EQ(color_pairs().size(), 63U);
    }
    {
        TerminalScreen screen("vt100", "");
        init_colors();
        EXPECT_EQ(color_pairs().size(), 1U);
        const auto segments = parse_color_string("{!black,white!}x");
        EXPECT_EQ(segments.front().color, (TextColor{0, A_REVERSE}));
    }
}

}  // namespace
}  // namespace ostrel::console
