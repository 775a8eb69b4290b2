#include "ostrel/ui/console/widgets/curses_util.hpp"

#include <curses.h>
#include <term.h>

#include <array>

namespace ostrel::console {

bool is_enter_key(int c)
{
    return c == KEY_ENTER || c == KEY_ENTER2;
}

namespace {

ModifiedKeyCodes& current_codes()
{
    static ModifiedKeyCodes codes;
    return codes;
}

// The code ncurses gives the key that terminfo's extended capability `name`
// describes, or `fallback` when the terminal has no such key.
int terminfo_key(const char* name, int fallback)
{
    // tigetstr takes a non-const name in older curses headers.
    char* sequence = tigetstr(const_cast<char*>(name));
    if (sequence == nullptr || sequence == reinterpret_cast<char*>(-1) || *sequence == '\0') return fallback;
    const int code = key_defined(sequence);
    return code > 0 ? code : fallback;
}

}  // namespace

ModifiedKeyCodes read_modified_key_codes()
{
    // ncurses builds its table of key sequences only when keypad mode is
    // first switched on; before that key_defined knows no key at all.
    if (stdscr != nullptr) keypad(stdscr, TRUE);
    const ModifiedKeyCodes fallback = FALLBACK_MODIFIED_KEY_CODES;
    ModifiedKeyCodes codes;
    // Modifier 3 is Alt and 5 is Ctrl in the xterm numbering terminfo uses.
    codes.alt_and_arrow_up = terminfo_key("kUP3", fallback.alt_and_arrow_up);
    codes.alt_and_arrow_down = terminfo_key("kDN3", fallback.alt_and_arrow_down);
    codes.alt_and_key_ppage = terminfo_key("kPRV3", fallback.alt_and_key_ppage);
    codes.alt_and_key_npage = terminfo_key("kNXT3", fallback.alt_and_key_npage);
    codes.ctrl_and_arrow_up = terminfo_key("kUP5", fallback.ctrl_and_arrow_up);
    codes.ctrl_and_arrow_down = terminfo_key("kDN5", fallback.ctrl_and_arrow_down);
    return codes;
}

const ModifiedKeyCodes& modified_key_codes()
{
    return current_codes();
}

void load_modified_key_codes()
{
    current_codes() = read_modified_key_codes();
}

bool is_printable_chr(int code)
{
    return code >= 32 && code <= 126;
}

bool is_int_chr(int code)
{
    return code >= '0' && code <= '9';
}

void safe_curs_set(Curser visibility)
{
    // ERR only means the terminal cannot change its cursor; nothing to do.
    (void)curs_set(static_cast<int>(visibility));
}

}  // namespace ostrel::console
