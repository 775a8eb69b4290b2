// Key codes and key-handling results shared by every console widget and
// screen, and small cursor helpers. Free of curses headers.
#pragma once

namespace ostrel::console {

// Plain keys; the terminal library's own codes are used for Enter,
// Backspace, Delete, the arrows, Home, End, Page Up and Page Down.
inline constexpr int KEY_BELL = 7;
inline constexpr int KEY_TAB = 9;
inline constexpr int KEY_ENTER2 = 10;  // Enter as line feed
inline constexpr int KEY_ESC = 27;
inline constexpr int KEY_SPACE = 32;
inline constexpr int KEY_BACKSPACE2 = 127;  // Backspace as DEL

// Enter, as the terminal library's key code or as a line feed.
bool is_enter_key(int c);

// Alt/Ctrl with arrows and page keys. ncurses gives these keys codes of its
// own, numbered when the terminal's description is loaded, so the real codes
// come from terminfo (kUP3, kDN3, kPRV3, kNXT3, kUP5, kDN5); the defaults
// are the codes of older terminals and stay when terminfo has no entry.
struct ModifiedKeyCodes {
    int alt_and_arrow_up = 564;
    int alt_and_arrow_down = 523;
    int alt_and_key_ppage = 553;
    int alt_and_key_npage = 548;
    int ctrl_and_arrow_up = 566;
    int ctrl_and_arrow_down = 525;
    friend bool operator==(const ModifiedKeyCodes&, const ModifiedKeyCodes&) = default;
};
inline constexpr ModifiedKeyCodes FALLBACK_MODIFIED_KEY_CODES{};

// The codes of the current curses screen's terminal (call after the screen
// exists; switches keypad mode on for stdscr, which ncurses needs to know
// the keys); the fall-back for each key terminfo lacks.
ModifiedKeyCodes read_modified_key_codes();
// Process-wide codes the handlers compare with: the fall-backs until
// load_modified_key_codes() runs after the screen is set up.
const ModifiedKeyCodes& modified_key_codes();
void load_modified_key_codes();

// Result of every key handler.
enum class ReadState {
    IGNORED = 0,  // not handled; the caller goes on with the key
    READ = 1,     // handled, nothing to collect
    CHANGED = 2,  // handled and the handler's state changed
};

// Terminal cursor visibilities.
enum class Curser { INVISIBLE = 0, NORMAL = 1, VERY_VISIBLE = 2 };

// Codes 32..126.
bool is_printable_chr(int code);
// The digits 0..9.
bool is_int_chr(int code);
// Sets the cursor visibility; a terminal that refuses it is left as it is.
void safe_curs_set(Curser visibility);

}  // namespace ostrel::console
