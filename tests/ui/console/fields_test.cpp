/*
 * Drives the console form fields on a real curses screen of FIELDS_ROWS by FIELDS_COLS. Each test
 * builds fields over a TestParent, feeds keys through handle_read and checks the returned
 * ReadState, the field's text, value and cursor. It then renders into the screen's window and
 * reads back characters, colour pairs and attributes. TestParent records cursor requests and keeps
 * a popup stack, so spinners, editors and choice boxes can be checked without a real form.
 * FieldsTest::render clears the rows a field may draw on before drawing, and TearDown drops popups
 * before the screen. NCURSES_NOMACROS is defined before any include so curses does not turn names
 * such as move into macros that would clash with TestParent::move.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/fields.hpp"

#include <curses.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

namespace fs = std::filesystem;

// These sizes feed the screen fixture's template arguments, TestParent::rows/cols and the default
// width_. render also uses FIELDS_COLS - col as the width when a test passes width 0.
constexpr int FIELDS_ROWS = 20;
constexpr int FIELDS_COLS = 60;

using test::Cell;
using test::cell_at;
using test::row_chars;
using test::row_text;

// A form the fields draw into: the screen's whole window, a recorded cursor
// request and a popup stack.
class TestParent : public FieldParent {
public:
    // window_ is not owned; it is the window drawn into whenever a field passes no window of its
    // own.
    explicit TestParent(WINDOW* window) : window_(window) {}

    // Forwards to the free console::add_string, substituting the parent's window when the field
    // gives nullptr, so fields can draw without knowing the target window.
    std::optional<int> add_string(int row, std::string_view text, WINDOW* window, const DrawOptions& options) override
    {
        return console::add_string(row, text, window != nullptr ? window : window_, options);
    }
    // Returns width_, which tests change between calls to drive wrapping; TextArea reads it again
    // each time its height is asked.
    int width() const override { return width_; }
    // TextInput decides how to read incoming bytes from this value; tests switch it to
    // "ISO-8859-1" to get one character per byte.
    std::string encoding() const override { return encoding_; }
    // Records the request instead of moving the curses cursor, so tests can compare the exact
    // (row, col) a field asked for; tests reset cursor to see whether a render asked at all.
    void move(int row, int col) override { cursor = std::pair{row, col}; }
    // With clear set, the whole stack is dropped before the new popup goes on top, so at most the
    // new popup remains.
    void push_popup(std::shared_ptr<Popup> popup, bool clear) override
    {
        if (clear) popups.clear();
        popups.push_back(std::move(popup));
    }
    // An empty stack gives nullptr instead of failing, so a field may pop even when nothing was
    // pushed.
    std::shared_ptr<Popup> pop_popup() override
    {
        if (popups.empty()) return nullptr;
        std::shared_ptr<Popup> top = popups.back();
        popups.pop_back();
        return top;
    }
    int rows() const override { return FIELDS_ROWS; }
    int cols() const override { return FIELDS_COLS; }

    // Public so tests can set the parent width directly, for example 13 for TextArea wrapping.
    int width_ = FIELDS_COLS;
    std::string encoding_ = "UTF-8";
    // Empty until a field calls move; holds only the last request.
    std::optional<std::pair<int, int>> cursor;
    // Owning pointers to the open popups; back() is the top. TearDown clears this before the
    // screen goes.
    std::vector<std::shared_ptr<Popup>> popups;

private:
    WINDOW* window_;
};

// Base for all screen tests here: supplies screen (whose stdscr the fields draw into) and pty
// (used to type real terminal bytes).
class FieldsTest : public test::CursesScreenTest<FIELDS_ROWS, FIELDS_COLS> {
protected:
    void TearDown() override
    {
        // Popups own panels, which must go before the screen.
        parent.popups.clear();
        CursesScreenTest::TearDown();
    }

    WINDOW* window() const { return screen->stdscr(); }
    // Returns what field.render returns, which the tests compare with the number of rows the field
    // used. Example: render(header, 2, inactive_at(4)) clears rows 2 to 4, sets width to 60 - 4 =
    // 56 and draws.
    int render(BaseField& field, int row, RenderOptions options)
    {
        // A parent erases its window before drawing its fields.
        for (int r = row; r < row + 3 && r < FIELDS_ROWS; ++r) {
            // Clears from column 0 to the end of each row, so row_text sees only what this render
            // drew and not leftovers from an earlier one.
            wmove(window(), r, 0);
            wclrtoeol(window());
        }
        // A width of 0 means the rest of the row from the field's column.
        if (options.width == 0) options.width = FIELDS_COLS - options.col;
        return field.render(window(), row, options);
    }
    // The aggregate order is {width, active, focused, col}: active_at draws active and focused,
    // inactive_at inactive but focused. A width of 0 is widened by render.
    static RenderOptions active_at(int col = 0, int width = 0) { return {width, true, true, col}; }
    static RenderOptions inactive_at(int col = 0, int width = 0) { return {width, false, true, col}; }

    // Built over the fixture screen's stdscr, so every field in these tests draws into the same
    // window that row_text and cell_at read.
    TestParent parent{screen->stdscr()};
};

// Builds FieldOptions from a format-key map only, leaving the second member at its default;
// std::less<> lets the map be searched with string_view keys as well.
FieldOptions with_fmt(std::map<std::string, std::string, std::less<>> fmt)
{
    return FieldOptions{std::move(fmt), {}};
}

// --- columns and format keys -------------------------------------------------

TEST(FieldColumn, ParsesAbsoluteRelativeAndNone)
{
    // "+n" and "-n" parse as relative, plain digits as absolute and an empty string as none. A
    // relative form with no number behind the sign throws std::invalid_argument.
    EXPECT_EQ(FieldColumn::parse("+1"), (FieldColumn{1, true}));
    EXPECT_EQ(FieldColumn::parse("-2"), (FieldColumn{-2, true}));
    EXPECT_EQ(FieldColumn::parse("5"), FieldColumn::absolute(5));
    EXPECT_TRUE(FieldColumn::parse("").is_none());
    EXPECT_THROW(FieldColumn::parse("+x"), std::invalid_argument);
    // resolve adds a relative offset to the given column (2 + 1 = 3, 2 - 1 = 1), ignores it for an
    // absolute column (7) and returns it unchanged for none (2).
    EXPECT_EQ(FieldColumn::parse("+1").resolve(2), 3);
    EXPECT_EQ(FieldColumn::parse("-1").resolve(2), 1);
    EXPECT_EQ(FieldColumn::absolute(7).resolve(2), 7);
    EXPECT_EQ(FieldColumn::none().resolve(2), 2);
}

// build gets the fixture's parent because every field needs a FieldParent. expected lists only the
// keys checked; other keys in fmt_keys() are left unchecked.
struct FmtKeyCase {
    const char* name;
    std::function<std::unique_ptr<BaseField>(FieldParent&)> build;
    std::map<std::string, std::string> expected;
};
// gtest prints a parameter with this on failure; without it a struct holding a std::function would
// be shown as raw bytes.
void PrintTo(const FmtKeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class FmtKeyTest : public FieldsTest, public ::testing::WithParamInterface<FmtKeyCase> {};

// ASSERT_TRUE stops the loop on a missing key before at() would throw and end the test with an
// exception instead of a message naming the key.
TEST_P(FmtKeyTest, KeysFollowOptionsAliasesAndDefaults)
{
    const std::unique_ptr<BaseField> field = GetParam().build(parent);
    for (const auto& [key, value] : GetParam().expected) {
        ASSERT_TRUE(field->fmt_keys().contains(key)) << key;
        EXPECT_EQ(field->fmt_keys().at(key), value) << key;
    }
}

// Rows check default keys and how an unset key inherits from a related one. "ignore" as a font and
// pairs such as "white,black" are the values the keys must hold, and "whitegrey" is a colour name
// as written.
INSTANTIATE_TEST_SUITE_P(
    Fields, FmtKeyTest,
    ::testing::Values(FmtKeyCase{"BaseDefaults",
                                 [](FieldParent& p) { return std::make_unique<TextField>(p, "t", "x"); },
                                 {{"font", "ignore"},
                                  {"color", "white,black"},
                                  {"color_end", "white,black"},
                                  {"color_active", "black,white"},
                                  {"color_unfocused", "white,black"},
                                  {"color_unfocused_active", "black,whitegrey"},
                                  {"font_active", "ignore"},
                                  {"font_unfocused", "ignore"},
                                  {"font_unfocused_active", "ignore"}}},
                      FmtKeyCase{"AliasesTakeTheCallersValue",
                                 [](FieldParent& p) {
                                     // Only color and font_active are given; color_unfocused
                                     // follows color and font_unfocused_active follows
                                     // font_active, while font_unfocused keeps the default
                                     // "ignore".
                                     return std::make_unique<TextField>(
                                         p, "t", "x", TextFieldOptions{},
                                         with_fmt({{"color", "red,black"}, {"font_active", "bold"}}));
                                 },
                                 {{"color", "red,black"},
                                  {"color_unfocused", "red,black"},
                                  {"font_active", "bold"},
                                  {"font_unfocused_active", "bold"},
                                  {"font_unfocused", "ignore"}}},
                      FmtKeyCase{"CheckBoxKeys",
                                 [](FieldParent& p) {
                                     // The check box adds checked-state keys plus msg,
                                     // checkbox_format and the two box characters. Given
                                     // color_active "blue,white", color_active_checked follows it,
                                     // while font_active_checked stays "ignore" even though
                                     // font_checked is set.
                                     return std::make_unique<CheckedInput>(
                                         p, "c", "Msg", CheckedInputOptions{},
                                         with_fmt({{"color_active", "blue,white"}, {"font_checked", "underline"}}));
                                 },
                                 {{"font_checked", "underline"},
                                  {"font_unfocused_checked", "underline"},
                                  {"font_active_checked", "ignore"},
                                  {"color_checked", "white,black"},
                                  {"color_active_checked", "blue,white"},
                                  {"color_unfocused_checked", "white,black"},
                                  {"color_unfocused_active_checked", "black,whitegrey"},
                                  {"msg", "Msg"},
                                  {"checkbox_format", "[%s] "},
                                  {"checked_char", "X"},
                                  {"unchecked_char", " "}}},
                      FmtKeyCase{"OptionRowKeys",
                                 [](FieldParent& p) {
                                     // For the option row the table expects font_active to stay
                                     // "bold" while the caller's "underline" appears in
                                     // font_unfocused_active. The color_default_value keys keep
                                     // their magenta values whatever the caller passed.
                                     // color_selected "green,black" also appears in
                                     // color_unfocused_selected.
                                     return std::make_unique<SelectInput>(
                                         p, "s", "", std::vector<std::string>{"a", "b"}, std::vector<Value>{1, 2},
                                         SelectOptions{},
                                         with_fmt({{"font_active", "underline"},
                                                   {"color_default_value", "red,black"},
                                                   {"color_selected", "green,black"}}));
                                 },
                                 {{"font_active", "bold"},
                                  {"font_unfocused_active", "underline"},
                                  {"font_selected", "bold,underline"},
                                  {"font_active_selected", "bold,underline"},
                                  {"font_unfocused_active_selected", "bold,underline"},
                                  {"color_selected", "green,black"},
                                  {"color_unfocused_selected", "green,black"},
                                  {"color_active_selected", "black,white"},
                                  {"color_default_value", "magenta,black"},
                                  {"color_default_value_active", "magentadark,white"},
                                  {"color_default_value_selected", "magenta,black"},
                                  {"color_default_value_unfocused_selected", "magenta,black"},
                                  {"color_default_value_active_selected", "magentadark,white"},
                                  {"color_default_value_unfocused_active_selected", "black,whitegrey"},
                                  {"color_default_value_unfocused_active", "black,whitegrey"}}},
                      FmtKeyCase{"OptionRowFontSelectedOption",
                                 [](FieldParent& p) {
                                     // A caller's font_selected is kept and copied to
                                     // font_unfocused_selected.
                                     return std::make_unique<SelectInput>(p, "s", "", std::vector<std::string>{"a"},
                                                                          std::vector<Value>{1}, SelectOptions{},
                                                                          with_fmt({{"font_selected", "reverse"}}));
                                 },
                                 {{"font_selected", "reverse"}, {"font_unfocused_selected", "reverse"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// keys joins the color and font key names chosen for a (focused, active) pair, so one string shows
// both choices.
TEST_F(FieldsTest, TheKeysFollowFocusActivityAndCheckedState)
{
    CheckedInput box(parent, "c", "Msg");
    const auto keys = [&](bool focused, bool active) {
        const FmtKeys k = box.get_fmt_keys(focused, active);
        return k.color + "|" + k.font;
    };
    // Focused and inactive gives the plain keys; "_unfocused" appears only with active, and after
    // a Space toggles the box "_checked" is appended.
    EXPECT_EQ(keys(true, false), "color|font");
    EXPECT_EQ(keys(false, true), "color_unfocused_active|font_unfocused_active");
    box.handle_read(KEY_SPACE);
    EXPECT_EQ(keys(true, true), "color_active_checked|font_active_checked");
    // The markup opens with the chosen color and font values inside "{!...!}", then the text, then
    // closes with the color_end value. Here, unfocused and inactive on a checked box, the keys
    // hold the default "white,black" and "ignore".
    EXPECT_EQ(box.build_fmt_string(false, false, "T"), "{!white,black,ignore!}T{!white,black!}");
}

// --- no-input fields -------------------------------------------------------

TEST_F(FieldsTest, HeaderDrawsBelowItsSpaceAndCountsBothSpaces)
{
    // Both flags add a blank row, one above and one below the title, so the height is 3. Rendered
    // at row 2 and column 4, row 2 stays blank, the bold title lands on row 3 and render reports
    // all three rows.
    Header above(parent, "Title", true, true);
    EXPECT_EQ(above.name(), "Title");
    EXPECT_FALSE(above.selectable());
    EXPECT_EQ(above.height(), 3);
    EXPECT_EQ(render(above, 2, inactive_at(4)), 3);
    EXPECT_EQ(row_text(window(), 2), "");
    EXPECT_EQ(row_text(window(), 3), "    Title");
    EXPECT_TRUE(cell_at(window(), 3, 4).attrs & A_BOLD);

    // Without spaces the height is 1. The last argument names the field; without it the name is
    // the title text, as "Title" above.
    Header plain(parent, "Plain", false, false, {}, "named");
    EXPECT_EQ(plain.name(), "named");
    EXPECT_EQ(plain.height(), 1);
    EXPECT_EQ(render(plain, 6, inactive_at()), 1);
    EXPECT_EQ(row_text(window(), 6), "Plain");
}

TEST_F(FieldsTest, InfoFieldShowsRealNumbersWithTwoDecimals)
{
    // Message and value are joined by one blank. A real is shown with two decimals (1.5 becomes
    // "1.50"), while an integer or text Value is shown as it is.
    InfoField info(parent, "speed", "Speed:", 1.5);
    EXPECT_EQ(info.text(), "Speed: 1.50");
    info.set_value(Value(7));
    EXPECT_EQ(info.text(), "Speed: 7");
    info.set_value(Value("fast"));
    render(info, 0, inactive_at(1));
    EXPECT_EQ(row_text(window(), 0), " Speed: fast");
    EXPECT_FALSE(info.has_input());
}

TEST_F(FieldsTest, TextFieldFormatsItsValueInTheFieldColours)
{
    // TextFieldOptions holds {selectable, format}; 42 goes through "<%d>" and is drawn from column
    // 2 in the active colours. Keys are never consumed, even by a selectable text field.
    TextField field(parent, "t", Value(42), TextFieldOptions{true, "<%d>"});
    render(field, 0, active_at(2));
    EXPECT_EQ(row_text(window(), 0), "  <42>");
    EXPECT_EQ(cell_at(window(), 0, 2).pair, get_color_pair("black", "white"));
    EXPECT_TRUE(field.selectable());
    EXPECT_EQ(field.handle_read('x'), ReadState::IGNORED);
    TextField unselectable(parent, "u", "x", TextFieldOptions{false, "%s"});
    EXPECT_FALSE(unselectable.selectable());
}

TEST_F(FieldsTest, TextAreaWrapsToTheParentWidthWithAtLeastThreeLines)
{
    // Height is at least 3 even for text that wraps to fewer lines.
    parent.width_ = 13;  // wraps at 10
    TextArea area(parent, "a", "one two three four five");
    EXPECT_FALSE(area.selectable());
    EXPECT_EQ(area.height(), 3);
    EXPECT_EQ(render(area, 1, inactive_at()), 3);
    EXPECT_EQ(row_text(window(), 1), "one two");
    EXPECT_EQ(row_text(window(), 2), "three");
    EXPECT_EQ(row_text(window(), 3), "four five");

    TextArea short_text(parent, "b", "hi");
    EXPECT_EQ(short_text.height(), 3);
    // At width 13 these seven words need more than three lines; height is recomputed from the
    // parent's current width on every call.
    TextArea long_text(parent, "c", "aaaa bbbb cccc dddd eeee ffff gggg");
    EXPECT_GT(long_text.height(), 3);
    // At 50 the whole text fits on one row, yet height and render still report the minimum of
    // three rows.
    parent.width_ = 50;
    EXPECT_EQ(long_text.height(), 3);
    EXPECT_EQ(render(long_text, 5, inactive_at()), 3);
    EXPECT_EQ(row_text(window(), 5), "aaaa bbbb cccc dddd eeee ffff gggg");
}

TEST_F(FieldsTest, DividerFillsTheWidthExactlyOrDrawsItsTextOnce)
{
    // The fill text is repeated to the render width: width 10 at column 2 gives ten dashes on
    // columns 2 to 11, and the blank at column 12 shows nothing is drawn past the width.
    DividerField fill(parent, "d", "-");
    EXPECT_FALSE(fill.selectable());
    render(fill, 0, inactive_at(2, 10));
    EXPECT_EQ(to_utf8(row_chars(window(), 0)).substr(0, 13), "  ----------" + std::string(" "));
    // With DividerOptions{true, false, "[%s]"} the text is drawn once through the format instead
    // of being repeated.
    DividerField once(parent, "e", "Title", DividerOptions{true, false, "[%s]"});
    EXPECT_FALSE(once.selectable());  // no input, whatever it was built with
    render(once, 1, inactive_at(0, 30));
    EXPECT_EQ(row_text(window(), 1), "[Title]");
}

// --- check boxes and dependencies ------------------------------------------

TEST_F(FieldsTest, CheckBoxDrawsItsBoxAndSpaceToggles)
{
    // The options set the checked and unchecked characters and the box format, matching the
    // checked_char, unchecked_char and checkbox_format keys. Only the message gets the active
    // colours: column 1 (the box) stays white on black, column 5 is black on white.
    CheckedInput box(parent, "c", "Enable", CheckedInputOptions{false, "*", "-", "<%s> "});
    render(box, 0, active_at(1));
    EXPECT_EQ(row_text(window(), 0), " <-> Enable");
    EXPECT_EQ(cell_at(window(), 0, 1).pair, get_color_pair("white", "black"));
    EXPECT_EQ(cell_at(window(), 0, 5).pair, get_color_pair("black", "white"));
    // Space toggles and reports CHANGED; Enter is not a toggle key and is IGNORED.
    EXPECT_EQ(box.handle_read(KEY_SPACE), ReadState::CHANGED);
    EXPECT_TRUE(box.checked());
    EXPECT_EQ(box.get_value(), Value(true));
    EXPECT_EQ(box.handle_read(KEY_ENTER2), ReadState::IGNORED);
    render(box, 1, inactive_at(1));
    EXPECT_EQ(row_text(window(), 1), " <*> Enable");
    EXPECT_EQ(box.handle_read(KEY_SPACE), ReadState::CHANGED);
    EXPECT_FALSE(box.checked());
}

TEST_F(FieldsTest, SetMessageReportsAChange)
{
    CheckedInput box(parent, "c", "Old");
    // set_message reports false when the text is unchanged and true when it differs. The new text
    // goes into the "msg" key, which render draws after the default "[%s] " box.
    EXPECT_FALSE(box.set_message("Old"));
    EXPECT_TRUE(box.set_message("New"));
    EXPECT_EQ(box.fmt_keys().at("msg"), "New");
    render(box, 0, inactive_at());
    EXPECT_EQ(row_text(window(), 0), "[ ] New");
}

TEST_F(FieldsTest, DependentFieldsHideWithTheirCheckBox)
{
    // A dependent field is skipped, and so not selectable, while its box's state hides it. The
    // plain form shows the field only when the box is checked; passing true shows it only when
    // unchecked.
    CheckedInput box(parent, "c", "Box");
    TextInput shown_when_checked(parent, "a", "", {}, 10, "x");
    TextInput hidden_when_checked(parent, "b", "", {}, 10, "y");
    shown_when_checked.set_depend(&box);
    // Both dependents follow the box at once: the second only flips the condition, so one toggle
    // swaps which field is skipped.
    hidden_when_checked.set_depend(&box, true);
    EXPECT_TRUE(shown_when_checked.depend_skip());
    EXPECT_FALSE(shown_when_checked.selectable());
    EXPECT_FALSE(hidden_when_checked.depend_skip());
    EXPECT_TRUE(hidden_when_checked.selectable());
    box.handle_read(KEY_SPACE);
    EXPECT_FALSE(shown_when_checked.depend_skip());
    EXPECT_TRUE(shown_when_checked.selectable());
    EXPECT_TRUE(hidden_when_checked.depend_skip());
    EXPECT_FALSE(hidden_when_checked.selectable());

    TextField not_a_box(parent, "t", "x");
    // try/FAIL/catch is used so the exact message can be compared, which EXPECT_THROW does not
    // check.
    try {
        shown_when_checked.set_depend(&not_a_box);
        FAIL() << "a dependency on a text field was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Can only depend on CheckedInputs");
    }
}

TEST_F(FieldsTest, CheckedPlusInputEditsItsChildWithRightAndLeavesWithEsc)
{
    // A reference is taken before ownership moves into plus, so the test can still read the
    // child's text; get_child returns that same object.
    auto child = std::make_unique<TextInput>(parent, "child", "", CursorCallback{}, 20, "abc");
    TextInput& editor = *child;
    CheckedPlusInput plus(parent, "p", "Limit", std::move(child));
    EXPECT_EQ(&plus.get_child(), &editor);
    // Two rows: the box line and a hint line below it.
    EXPECT_EQ(plus.height(), 2);

    // Unchecked: no editing, a note where the child would be.
    EXPECT_EQ(plus.handle_read(KEY_RIGHT), ReadState::IGNORED);
    // While unchecked, only one row is drawn and a note takes the child's place, so the hint row
    // stays empty.
    EXPECT_EQ(render(plus, 0, active_at(2)), 1);
    EXPECT_EQ(row_text(window(), 0), "  [ ] Limit (enable to view/edit value)");
    EXPECT_EQ(row_text(window(), 1), "");

    EXPECT_EQ(plus.handle_read(KEY_SPACE), ReadState::CHANGED);
    EXPECT_EQ(render(plus, 3, active_at(2)), 2);
    // The child sits after "[X] Limit" and one blank: 10 + 1 columns on.
    EXPECT_EQ(to_utf8(row_chars(window(), 3)).substr(0, 16), "  [X] Limit abc ");
    EXPECT_EQ(row_text(window(), 4), "  (right arrow to edit)");
    EXPECT_EQ(cell_at(window(), 3, 6).pair, get_color_pair("black", "white"));  // the box is active

    // Right enters the child; from then on keys go to the child, so Space adds a blank to the text
    // instead of toggling, and a key the child does not use is IGNORED.
    EXPECT_EQ(plus.handle_read(KEY_RIGHT), ReadState::READ);
    EXPECT_TRUE(plus.child_active());
    EXPECT_EQ(plus.handle_read('d'), ReadState::READ);
    EXPECT_EQ(editor.text(), "abcd");
    EXPECT_EQ(plus.handle_read(KEY_SPACE), ReadState::READ);  // a blank in the child
    EXPECT_TRUE(plus.checked());
    EXPECT_EQ(plus.handle_read(KEY_F(5)), ReadState::IGNORED);

    // Reset so a cursor request can only come from this render.
    parent.cursor.reset();
    render(plus, 6, active_at(2));
    EXPECT_EQ(row_text(window(), 7), "  (esc to leave)");
    EXPECT_EQ(cell_at(window(), 6, 6).pair, get_color_pair("white", "black"));  // the box is not
    // The cursor is on the edited character, counted from the child's column.
    ASSERT_TRUE(parent.cursor);
    // Example: column 2 plus the 10 columns of "[X] Limit" and its blank puts the child at column
    // 12; its text is "abcd " with the cursor at 5, giving 17.
    EXPECT_EQ(*parent.cursor, std::pair(6, 2 + 10 + 5));

    // Esc only leaves the child; the box stays checked until the next Space toggles it back.
    EXPECT_EQ(plus.handle_read(KEY_ESC), ReadState::READ);
    EXPECT_FALSE(plus.child_active());
    EXPECT_EQ(plus.handle_read(KEY_SPACE), ReadState::CHANGED);
    EXPECT_FALSE(plus.checked());
}

TEST_F(FieldsTest, CheckedPlusInputWithAnAlwaysVisibleChildAndNoHints)
{
    // With child_always_visible the child is drawn and editable while the box is unchecked, and
    // with no hints the field takes one row. Page Up steps the spinner from 3 to 4.
    auto child = std::make_unique<IntSpinInput>(parent, "n", "", CursorCallback{}, Value(3));
    CheckedPlusInput plus(parent, "p", "Max", std::move(child),
                          CheckedPlusOptions{.child_always_visible = true, .show_usage_hints = false});
    EXPECT_EQ(plus.height(), 1);
    EXPECT_EQ(plus.handle_read(KEY_RIGHT), ReadState::READ);  // editable while unchecked
    EXPECT_EQ(plus.handle_read(KEY_PPAGE), ReadState::READ);
    EXPECT_EQ(plus.get_child().get_value(), Value(4));
    EXPECT_EQ(render(plus, 0, active_at()), 1);
    // The spinner has an empty message, so it draws " [ 4 ]" after "[ ] Max" and the separating
    // blank, hence the two blanks.
    EXPECT_EQ(row_text(window(), 0), "[ ] Max  [ 4 ]");
}

// --- spinners ---------------------------------------------------------------

struct SpinCase {
    // cursor is a character index into text, and value is the expected Value, an empty Value where
    // the text does not parse.
    const char* name;
    Value start;
    SpinOptions spin;
    std::vector<int> keys;
    std::string text;
    int cursor;
    Value value;
};
void PrintTo(const SpinCase& c, std::ostream* os)
{
    *os << c.name;
}

// Either bound may be left empty; every other SpinOptions member keeps its default.
SpinOptions limits(std::optional<double> low, std::optional<double> high)
{
    SpinOptions spin;
    spin.min_val = low;
    spin.max_val = high;
    return spin;
}

// Stand-ins in the tables for Alt+Page Up and Alt+Page Down, whose codes
// come from the terminal's description.
constexpr int ALT_PPAGE = -1;
constexpr int ALT_NPAGE = -2;
// ALT_PPAGE and ALT_NPAGE become the codes from modified_key_codes(); every other key passes
// through unchanged.
int terminal_key(int key)
{
    if (key == ALT_PPAGE) return modified_key_codes().alt_and_key_ppage;
    if (key == ALT_NPAGE) return modified_key_codes().alt_and_key_npage;
    return key;
}

class IntSpinTest : public FieldsTest, public ::testing::WithParamInterface<SpinCase> {};

// Each key must report READ, even when a limit leaves the number unchanged.
TEST_P(IntSpinTest, KeysEditTheNumber)
{
    const SpinCase& c = GetParam();
    IntSpinInput spin(parent, "n", "N", CursorCallback{}, c.start, c.spin);
    for (const int key : c.keys) EXPECT_EQ(spin.handle_read(terminal_key(key)), ReadState::READ) << key;
    EXPECT_EQ(spin.text(), c.text);
    EXPECT_EQ(spin.cursor(), c.cursor);
    EXPECT_EQ(spin.get_value(), c.value);
}

// Worked rows: at maximum 10, typing 5 after "10" would give 105, so the text stays "10". Page Up,
// Page Up, Page Down from 5 gives 6, and Alt+Page Up twice from 5 gives 15 then 25. From 0 with
// minimum 0, Minus would give -1, so 0 stays. Backspace leaves "1" under minimum 5, since clamping
// waits for leaving. Erasing "-5" to "-" keeps the text but the value is empty, and the step keys
// then do nothing.
INSTANTIATE_TEST_SUITE_P(
    Fields, IntSpinTest,
    ::testing::Values(SpinCase{"PageUpAtTheMaximumStays", 10, limits(1, 10), {KEY_PPAGE}, "10", 2, 10},
                      SpinCase{"PlusAtTheMaximumKeepsTheNumber", 10, limits(1, 10), {'+'}, "10", 2, 10},
                      SpinCase{"ADigitPastTheMaximumGivesTheOldNumberBack", 10, limits(1, 10), {'5'}, "10", 2, 10},
                      SpinCase{"ADigitPastTheMaximumFromTheMiddle", 10, limits(1, 10), {KEY_LEFT, '5'}, "10", 1, 10},
                      SpinCase{"ADigitIsInsertedAtTheCursor", 15, {}, {KEY_LEFT, '3'}, "135", 2, 135},
                      SpinCase{"PageUpAndPageDownStep", 5, limits(0, 10), {KEY_PPAGE, KEY_PPAGE, KEY_NPAGE}, "6", 1, 6},
                      SpinCase{"PageDownClampsToTheMinimum", 1, limits(1, 10), {KEY_NPAGE}, "1", 1, 1},
                      SpinCase{"AltPageUpClampsToTheMaximum", 5, limits(0, 12), {ALT_PPAGE}, "12", 2, 12},
                      SpinCase{"AltPageDownClampsToTheMinimum", 5, limits(0, 12), {ALT_NPAGE}, "0", 1, 0},
                      SpinCase{"LargeStepsUseIncrLarge", 5, {}, {ALT_PPAGE, ALT_PPAGE}, "25", 2, 25},
                      SpinCase{"MinusBelowTheMinimumKeepsTheNumber", 3, limits(3, 9), {'-'}, "3", 1, 3},
                      SpinCase{"MinusFromZeroFallsBackToTheLimit", 0, limits(0, 9), {'-'}, "0", 1, 0},
                      SpinCase{"MinusWithoutLimits", 0, {}, {'-', '-'}, "-2", 2, -2},
                      SpinCase{"BackspaceDeletesLeftOfTheCursor", 123, {}, {KEY_LEFT, KEY_BACKSPACE}, "13", 1, 13},
                      SpinCase{"DelBackspace", 123, {}, {KEY_BACKSPACE2}, "12", 2, 12},
                      SpinCase{"BackspaceAtTheStartDoesNothing", 123, {}, {KEY_HOME, KEY_BACKSPACE2}, "123", 0, 123},
                      SpinCase{"DeleteKeepsTheCursor", 123, {}, {KEY_HOME, KEY_DC}, "23", 0, 23},
                      SpinCase{"DeleteAtTheEndDoesNothing", 123, {}, {KEY_DC}, "123", 3, 123},
                      SpinCase{"BackspaceDoesNotClamp", 10, limits(5, 10), {KEY_BACKSPACE2}, "1", 1, 1},
                      SpinCase{"ClearedTextIsEmpty", 5, {}, {KEY_BACKSPACE2}, "", 0, Value()},
                      SpinCase{"TextThatNoLongerParsesStaysAsTyped", -5, {}, {KEY_BACKSPACE2}, "-", 1, Value()},
                      SpinCase{"StepKeysDoNothingWhileTheTextDoesNotParse",
                               5,
                               {},
                               {KEY_BACKSPACE2, KEY_PPAGE, KEY_NPAGE, ALT_PPAGE, '+', '-'},
                               "",
                               0,
                               Value()},
                      SpinCase{"ADigitIntoEmptyText", 5, {}, {KEY_BACKSPACE2, '7'}, "7", 1, 7},
                      SpinCase{"ADigitLeftOfTheMinusIsNotInserted", -5, {}, {KEY_HOME, '3'}, "-5", 0, -5},
                      SpinCase{"CursorKeysStayInTheText",
                               123,
                               {},
                               {KEY_HOME, KEY_LEFT, KEY_RIGHT, KEY_RIGHT, KEY_END, KEY_RIGHT, KEY_LEFT},
                               "123",
                               2,
                               123},
                      SpinCase{"SpaceDoesNothing", 7, {}, {KEY_SPACE}, "7", 1, 7},
                      SpinCase{"TextStartValue", "42", {}, {}, "42", 2, 42},
                      SpinCase{"CustomFormat", 7, SpinOptions{.fmt = "%d%%"}, {KEY_PPAGE}, "8%", 2, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// The pair holds a spin case and the number of decimals for the FloatSpinInput.
class FloatSpinTest : public FieldsTest, public ::testing::WithParamInterface<std::pair<SpinCase, int>> {};

TEST_P(FloatSpinTest, KeysEditTheNumberAtItsPrecision)
{
    // FloatSpinTest passes keys as they are, so its tables use only ordinary key codes.
    const auto& [c, precision] = GetParam();
    FloatSpinInput spin(parent, "f", "F", CursorCallback{}, c.start, precision, c.spin);
    for (const int key : c.keys) EXPECT_EQ(spin.handle_read(key), ReadState::READ) << key;
    EXPECT_EQ(spin.text(), c.text);
    EXPECT_EQ(spin.cursor(), c.cursor);
    EXPECT_EQ(spin.get_value(), c.value);
    // Where a value is expected it must be stored as a real, even when the start was an integer
    // such as 1.
    if (!c.value.is_none()) {
        EXPECT_TRUE(spin.get_value().is_float());
    }
}

// 2.675 is stored as a double just below 2.675 and so gives 2.67, while 0.375 is exact and gives
// 0.38. Backspace on "1.00" leaves "1.0", which converts back to 1.0, so the text is redrawn at
// full precision with the cursor at 4. "%d" in NoFormatOption has no effect: the text follows the
// precision. With inc_amt 0.5, two Page Ups take 1 to "2.0".
INSTANTIATE_TEST_SUITE_P(
    Fields, FloatSpinTest,
    ::testing::Values(
        std::pair{SpinCase{"APointIsNotAddedTwice", 1, {}, {'.'}, "1.00", 4, 1.0}, 2},
        std::pair{SpinCase{"BackspaceThatConvertsBackKeepsTextAndCursor", 1, {}, {KEY_BACKSPACE2}, "1.00", 4, 1.0}, 2},
        std::pair{SpinCase{"RoundedToThePrecision", 2.675, {}, {}, "2.67", 4, 2.67}, 2},
        std::pair{SpinCase{"RoundedHalfUp", 0.375, {}, {}, "0.38", 4, 0.38}, 2},
        std::pair{SpinCase{"StepsOfInc", 1, SpinOptions{.inc_amt = 0.5}, {KEY_PPAGE, KEY_PPAGE}, "2.0", 3, 2.0}, 1},
        std::pair{SpinCase{"StepsClampToRealLimits", 1, limits(0.5, 1.25), {KEY_PPAGE}, "1.25", 4, 1.25}, 2},
        std::pair{SpinCase{"APointIntoTextWithout", "-", {}, {'.', '5'}, "-0.5", 3, -0.5}, 1},
        std::pair{SpinCase{"APointLeftOfTheMinusIsNotInserted", "-", {}, {KEY_HOME, '.'}, "-", 0, Value()}, 1},
        std::pair{SpinCase{"ZeroPrecision", 2.6, {}, {}, "3", 1, 3.0}, 0},
        std::pair{SpinCase{"NoFormatOption", 1, SpinOptions{.fmt = "%d"}, {}, "1.0", 3, 1.0}, 1}),
    [](const auto& info) { return std::string(info.param.first.name); });

TEST_F(FieldsTest, SpinnerDrawsItsBracketsAndPutsTheCursorOnTheEditedCharacter)
{
    // Left moves the cursor from 4 to 3 in "1.00", so it sits on the last 0.
    FloatSpinInput spin(parent, "f", "Ratio", CursorCallback{}, 1.0, 2);
    spin.handle_read(KEY_LEFT);
    render(spin, 2, active_at(3));
    EXPECT_EQ(row_text(window(), 2), "   Ratio [ 1.00 ]");
    ASSERT_TRUE(parent.cursor);
    // 3 for the column, 5 for "Ratio", 3 for " [ " and 3 for the cursor. The text cell at column
    // 11 is in active colours, the bracket at column 9 is not.
    EXPECT_EQ(*parent.cursor, std::pair(2, 3 + 5 + 3 + 3));
    EXPECT_EQ(cell_at(window(), 2, 11).pair, get_color_pair("black", "white"));
    EXPECT_EQ(cell_at(window(), 2, 9).pair, get_color_pair("white", "black"));

    // Not focused: no cursor request.
    parent.cursor.reset();
    render(spin, 3, RenderOptions{FIELDS_COLS, true, false, 0});
    EXPECT_FALSE(parent.cursor);

    // A given callback is used instead of the parent's.
    std::optional<std::pair<int, int>> asked;
    // When a callback is given the field calls it instead of parent.move; the expected column is 0
    // + 0 (empty message) + 3 + 1 for the cursor after "5".
    IntSpinInput own(
        parent, "i", "",
        [&](int row, int col) {
            asked = std::pair{row, col};
        },
        Value(5));
    render(own, 4, active_at());
    EXPECT_EQ(asked, std::pair(4, 0 + 0 + 3 + 1));
    EXPECT_FALSE(parent.cursor);
}

TEST_F(FieldsTest, LeavingASpinnerRestoresOrClampsItsNumber)
{
    // Backspace empties the text, drawn as "[  ]" while active. The next inactive render puts back
    // the last valid number, 5.
    IntSpinInput spin(parent, "n", "N", CursorCallback{}, Value(5), limits(5, 10));
    render(spin, 0, active_at());
    spin.handle_read(KEY_BACKSPACE2);
    render(spin, 0, active_at());
    EXPECT_EQ(row_text(window(), 0), "N [  ]");
    render(spin, 0, inactive_at());
    EXPECT_EQ(spin.text(), "5");
    EXPECT_EQ(row_text(window(), 0), "N [ 5 ]");

    // Text below the minimum, left alone by Backspace, is clamped on leaving.
    spin.set_value(Value(10));
    render(spin, 1, active_at());
    spin.handle_read(KEY_BACKSPACE2);
    EXPECT_EQ(spin.text(), "1");
    render(spin, 1, inactive_at());
    EXPECT_EQ(spin.get_value(), Value(5));
    EXPECT_EQ(row_text(window(), 1), "N [ 5 ]");
}

TEST_F(FieldsTest, SpinnerIgnoresOtherKeys)
{
    IntSpinInput spin(parent, "n", "N", CursorCallback{}, Value(5));
    // int('x') makes every element an int so the braced list deduces std::initializer_list<int>.
    for (const int key : {int('x'), KEY_ENTER2, KEY_UP, KEY_DOWN, KEY_TAB, int('.')})
        EXPECT_EQ(spin.handle_read(key), ReadState::IGNORED) << key;
    EXPECT_EQ(spin.text(), "5");
}

// --- option rows ------------------------------------------------------------

TEST_F(FieldsTest, SelectInputWithRequireSelectActionSelectsOnlyOnSpace)
{
    // By default highlighting and selecting are separate: Right moves the highlight and stops at
    // the last option (index 2). The value stays the first option's until Space selects the
    // highlighted one. The message "Mode" gives a second row.
    SelectInput select(parent, "s", "Mode", {"one", "two", "three"}, {1, 2, 3});
    EXPECT_EQ(select.height(), 2);
    EXPECT_EQ(select.handle_read(KEY_RIGHT), ReadState::READ);
    EXPECT_EQ(select.handle_read(KEY_RIGHT), ReadState::READ);
    EXPECT_EQ(select.handle_read(KEY_RIGHT), ReadState::READ);  // stops at the end
    EXPECT_EQ(select.active_index(), 2);
    EXPECT_EQ(select.get_value(), Value(1));
    EXPECT_EQ(select.handle_read(KEY_SPACE), ReadState::READ);
    EXPECT_EQ(select.get_value(), Value(3));
    EXPECT_EQ(select.handle_read(KEY_LEFT), ReadState::READ);
    EXPECT_EQ(select.get_value(), Value(3));
    EXPECT_EQ(select.handle_read(KEY_ENTER2), ReadState::IGNORED);
    EXPECT_EQ(select.handle_read(KEY_UP), ReadState::IGNORED);
}

TEST_F(FieldsTest, SelectInputWithoutRequireSelectActionFollowsTheHighlight)
{
    // With require_select_action false the value follows the highlight, so Space changes nothing.
    // An empty message means no message row, hence height 1.
    SelectInput select(parent, "s", "", {"a", "b"}, {"x", "y"},
                       SelectOptions{.active_index = 1, .require_select_action = false});
    EXPECT_EQ(select.height(), 1);
    EXPECT_EQ(select.get_value(), Value("y"));
    EXPECT_EQ(select.handle_read(KEY_LEFT), ReadState::READ);
    EXPECT_EQ(select.handle_read(KEY_LEFT), ReadState::READ);
    EXPECT_EQ(select.get_value(), Value("x"));
    EXPECT_EQ(select.handle_read(KEY_SPACE), ReadState::READ);
    EXPECT_EQ(select.get_value(), Value("x"));
}

TEST_F(FieldsTest, SelectInputSetValueSelectsTheFirstMatchAndRefusesOthers)
{
    // Two options share value 2; set_value picks the first (index 1) and leaves the highlight at
    // 0. A value matching no option throws.
    SelectInput select(parent, "s", "", {"a", "b", "c"}, {1, 2, 2});
    select.set_value(Value(2));
    EXPECT_EQ(select.selected_index(), 1);
    EXPECT_EQ(select.active_index(), 0);
    try {
        select.set_value(Value(9));
        FAIL() << "a value outside the options was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid value for SelectInput");
    }
    // Labels and values must have equal counts; one label with two values throws at construction.
    EXPECT_THROW(SelectInput(parent, "t", "", {"a"}, {1, 2}), std::invalid_argument);
}

TEST_F(FieldsTest, SelectInputDrawsEachOptionInItsStateColours)
{
    // The options row starts one column right of the field, at 3: "[ab]" covers 3 to 6, "[cde]" 8
    // to 12 and "[f]" 14 to 16. Columns 4, 9 and 15 are the first letters inside the brackets.
    SelectInput select(parent, "s", "Pick", {"ab", "cde", "f"}, {1, 2, 3}, SelectOptions{.active_default = true});
    select.handle_read(KEY_RIGHT);
    EXPECT_EQ(render(select, 1, active_at(2)), 2);
    EXPECT_EQ(row_text(window(), 1), "  Pick");
    EXPECT_EQ(row_text(window(), 2), "   [ab] [cde] [f]");
    // The default (and selected) option in its own colours, underlined as
    // the selected one; the highlighted one active and bold.
    const Cell default_option = cell_at(window(), 2, 4);
    EXPECT_EQ(default_option.pair, get_color_pair("magenta", "black"));
    EXPECT_TRUE(default_option.attrs & A_UNDERLINE);
    const Cell highlighted = cell_at(window(), 2, 9);
    EXPECT_EQ(highlighted.pair, get_color_pair("black", "white"));
    EXPECT_TRUE(highlighted.attrs & A_BOLD);
    EXPECT_FALSE(highlighted.attrs & A_UNDERLINE);
    EXPECT_EQ(cell_at(window(), 2, 15).pair, get_color_pair("white", "black"));
}

// --- text editor ------------------------------------------------------------

// Bytes waiting behind the key being handled.
struct TypedBytes {
    // bytes are handed to the input one per read, front first; an empty queue answers
    // std::nullopt, as when no byte is waiting.
    std::deque<int> bytes;
    // Keys the input hands back because they do not belong to the sequence it was reading.
    std::vector<int> given_back;

    // Both lambdas capture this, so the TypedBytes must stay alive for as long as the input may
    // read or give back.
    void attach(TextInput& input)
    {
        input.set_byte_reader(
            [this]() -> std::optional<int> {
                if (bytes.empty()) return std::nullopt;
                const int b = bytes.front();
                bytes.pop_front();
                return b;
            },
            [this](int key) { given_back.push_back(key); });
    }
};

// start is the initial text and cursor the expected character index after the keys.
struct EditCase {
    const char* name;
    std::string start;
    std::vector<int> keys;
    std::string text;
    int cursor;
};
void PrintTo(const EditCase& c, std::ostream* os)
{
    *os << c.name;
}

class TextEditTest : public FieldsTest, public ::testing::WithParamInterface<EditCase> {};

// get_value must equal the text as a string Value.
TEST_P(TextEditTest, KeysEditTheText)
{
    const EditCase& c = GetParam();
    TextInput input(parent, "t", "", CursorCallback{}, 20, c.start);
    TypedBytes typed;
    typed.attach(input);
    for (const int key : c.keys) EXPECT_EQ(input.handle_read(key), ReadState::READ) << key;
    EXPECT_EQ(input.text(), c.text);
    EXPECT_EQ(input.get_value(), Value(c.text));
    EXPECT_EQ(input.cursor(), c.cursor);
}

// In "é€" Left moves the cursor from 2 to 1, Backspace removes é and 'x' goes in at 0, giving "x€"
// with the cursor at 1: positions count characters. In Delete, Home then Delete removes 'a'; at
// the end Delete does nothing, leaving the cursor at 2.
INSTANTIATE_TEST_SUITE_P(
    Fields, TextEditTest,
    ::testing::Values(EditCase{"TypingAppends", "ab", {'c', ' ', '~'}, "abc ~", 5},
                      EditCase{"TypingInsertsAtTheCursor", "ac", {KEY_LEFT, 'b'}, "abc", 2},
                      EditCase{"CursorKeys", "abc", {KEY_HOME, KEY_LEFT, KEY_RIGHT, KEY_END, KEY_RIGHT}, "abc", 3},
                      EditCase{"Backspace", "abc", {KEY_LEFT, KEY_BACKSPACE}, "ac", 1},
                      EditCase{"DelBackspace", "abc", {KEY_BACKSPACE2, KEY_BACKSPACE2}, "a", 1},
                      EditCase{"BackspaceAtTheStart", "abc", {KEY_HOME, KEY_BACKSPACE2}, "abc", 0},
                      EditCase{"Delete", "abc", {KEY_HOME, KEY_DC, KEY_END, KEY_DC}, "bc", 2},
                      EditCase{"CharactersAreCountedNotBytes", "é€", {KEY_LEFT, KEY_BACKSPACE2, 'x'}, "x€", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FieldsTest, TextInputIgnoresOtherKeysAndClearsItsCandidates)
{
    // Navigation, Enter, function and Tab keys are left to the form, and the text is untouched.
    TextInput input(parent, "t", "", CursorCallback{}, 20, "x");
    TypedBytes typed;
    typed.attach(input);
    for (const int key : {KEY_UP, KEY_DOWN, KEY_ENTER2, KEY_PPAGE, KEY_F(1), KEY_TAB})
        EXPECT_EQ(input.handle_read(key), ReadState::IGNORED) << key;
    EXPECT_EQ(input.text(), "x");
}

TEST_F(FieldsTest, AltBackspaceDeletesAWordAndOtherEscPairsAreIgnored)
{
    // Esc followed by a waiting Backspace byte deletes the word left of the cursor: "one two"
    // becomes "one " with the cursor at 4, and a second pair removes "one ".
    TextInput input(parent, "t", "", CursorCallback{}, 20, "one two");
    TypedBytes typed;
    typed.attach(input);
    typed.bytes = {KEY_BACKSPACE2};
    EXPECT_EQ(input.handle_read(KEY_ESC), ReadState::READ);
    EXPECT_EQ(input.text(), "one ");
    EXPECT_EQ(input.cursor(), 4);
    typed.bytes = {KEY_BACKSPACE};
    EXPECT_EQ(input.handle_read(KEY_ESC), ReadState::READ);
    EXPECT_EQ(input.text(), "");

    // Esc alone and Esc with another key: the key behind it is given back.
    EXPECT_EQ(input.handle_read(KEY_ESC), ReadState::IGNORED);
    // 'a' is not part of an Esc pair, so it is given back for the form to read and is not typed.
    typed.bytes = {'a'};
    EXPECT_EQ(input.handle_read(KEY_ESC), ReadState::IGNORED);
    EXPECT_EQ(typed.given_back, std::vector<int>{'a'});
    EXPECT_EQ(input.text(), "");
}

TEST_F(FieldsTest, ActivateInputTakesOnlyActivatorsUntilActivated)
{
    // With activate_input the field starts inactive: typing and Backspace are ignored, and it
    // draws inverted with no cursor request.
    TextInput input(parent, "t", "", CursorCallback{}, 20, "ab", TextInputOptions{.activate_input = true});
    TypedBytes typed;
    typed.attach(input);
    EXPECT_FALSE(input.input_active());
    EXPECT_EQ(input.handle_read('x'), ReadState::IGNORED);
    EXPECT_EQ(input.handle_read(KEY_BACKSPACE2), ReadState::IGNORED);
    EXPECT_EQ(input.text(), "ab");
    // Not yet activated, active and focused: drawn inverted, no cursor.
    render(input, 0, active_at(0, 10));
    EXPECT_EQ(cell_at(window(), 0, 0).pair, get_color_pair("black", "white"));
    EXPECT_FALSE(parent.cursor);

    // A fresh field per key checks that each key activates an inactive field on its own, leaving
    // the cursor at the end of "ab".
    for (const int key : {KEY_LEFT, KEY_RIGHT, KEY_HOME, KEY_END, KEY_ENTER, KEY_ENTER2}) {
        TextInput fresh(parent, "f", "", CursorCallback{}, 20, "ab", TextInputOptions{.activate_input = true});
        EXPECT_EQ(fresh.handle_read(key), ReadState::READ) << key;
        EXPECT_TRUE(fresh.input_active()) << key;
        EXPECT_EQ(fresh.cursor(), 2) << key;  // activating does not move the cursor
    }
    // Once activated, characters are typed at the cursor, the field draws white on grey and asks
    // for the cursor after "abx" at column 3. Esc deactivates it again.
    EXPECT_EQ(input.handle_read(KEY_ENTER2), ReadState::READ);
    EXPECT_EQ(input.handle_read('x'), ReadState::READ);
    EXPECT_EQ(input.text(), "abx");
    render(input, 1, active_at(0, 10));
    EXPECT_EQ(cell_at(window(), 1, 0).pair, get_color_pair("white", "grey"));
    EXPECT_EQ(parent.cursor, std::pair(1, 3));
    EXPECT_EQ(input.handle_read(KEY_ESC), ReadState::READ);
    EXPECT_FALSE(input.input_active());
}

// first goes to handle_read and rest waits in the reader. given_back and left are what must be
// handed back and what must still be waiting afterwards.
struct MultiByteCase {
    const char* name;
    int first;
    std::deque<int> rest;
    std::string text;
    std::vector<int> given_back;
    std::deque<int> left;
};
void PrintTo(const MultiByteCase& c, std::ostream* os)
{
    *os << c.name;
}

class MultiByteTest : public FieldsTest, public ::testing::WithParamInterface<MultiByteCase> {};

// The typed character is added after "a", so the cursor equals the character count of the expected
// text.
TEST_P(MultiByteTest, ACharacterIsReadWholeOrDropped)
{
    const MultiByteCase& c = GetParam();
    TextInput input(parent, "t", "", CursorCallback{}, 20, "a");
    TypedBytes typed;
    typed.attach(input);
    typed.bytes = c.rest;
    EXPECT_EQ(input.handle_read(c.first), ReadState::READ);
    EXPECT_EQ(input.text(), c.text);
    EXPECT_EQ(input.cursor(), static_cast<int>(char_count(c.text)));
    EXPECT_EQ(typed.given_back, c.given_back);
    EXPECT_EQ(typed.bytes, c.left);
}

// TwoBytes reads one byte behind the lead and leaves 'z'. When the byte behind is 'A' the sequence
// is dropped, 'A' is given back and 'B' stays waiting. A byte that cannot start a character is
// dropped without reading more. Overlong and surrogate forms are rejected after their second byte,
// leaving the third waiting, and a four-byte character never takes a fifth byte.
INSTANTIATE_TEST_SUITE_P(
    Fields, MultiByteTest,
    ::testing::Values(MultiByteCase{"TwoBytes", 0xC3, {0xA9, 'z'}, "aé", {}, {'z'}},
                      MultiByteCase{"ThreeBytes", 0xE2, {0x82, 0xAC}, "a€", {}, {}},
                      MultiByteCase{"FourBytes", 0xF0, {0x9F, 0x98, 0x80}, "a😀", {}, {}},
                      MultiByteCase{"CutOffIsDropped", 0xE2, {0x82}, "a", {}, {}},
                      MultiByteCase{"NothingBehindIsDropped", 0xC3, {}, "a", {}, {}},
                      MultiByteCase{"AKeyBehindIsGivenBack", 0xC3, {'A', 'B'}, "a", {'A'}, {'B'}},
                      MultiByteCase{"AStrayContinuationByteIsDropped", 0x80, {0x80}, "a", {}, {0x80}},
                      MultiByteCase{"AnInvalidLeadIsDropped", 0xFF, {0xA9}, "a", {}, {0xA9}},
                      MultiByteCase{"AnOverlongFormIsDropped", 0xE0, {0x80, 0x80}, "a", {}, {0x80}},
                      MultiByteCase{"ASurrogateIsDropped", 0xED, {0xA0, 0x80}, "a", {}, {0x80}},
                      MultiByteCase{
                          "NeverMoreThanFourBytes", 0xF0, {0x9F, 0x98, 0x80, 0x80, 0x80}, "a😀", {}, {0x80, 0x80}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FieldsTest, ALatinOneTerminalTakesEachByteAsACharacter)
{
    // With a Latin-1 encoding each byte is one character, stored as UTF-8 text; the waiting byte
    // is not read.
    parent.encoding_ = "ISO-8859-1";
    TextInput input(parent, "t", "", CursorCallback{}, 20, "");
    TypedBytes typed;
    typed.attach(input);
    typed.bytes = {0xA9};
    EXPECT_EQ(input.handle_read(0xE9), ReadState::READ);
    EXPECT_EQ(input.text(), "é");
    EXPECT_EQ(typed.bytes.size(), 1U);
}

// The terminal's own bytes: read with the editor's default reader, which
// never waits.
TEST_F(FieldsTest, MultiByteCharactersAreReadFromTheTerminal)
{
    // No TypedBytes here, so the editor reads its own bytes from the terminal through the pty.
    TextInput input(parent, "t", "", CursorCallback{}, 20, "");
    // Waits up to 5000 ms for the typed bytes to reach the terminal, so the following read does
    // not race the pty.
    const auto wait_input = [&] {
        pollfd fd{pty.terminal(), POLLIN, 0};
        ASSERT_EQ(::poll(&fd, 1, 5000), 1);
    };
    // nodelay makes wgetch return at once instead of blocking; it gives the next waiting key.
    const auto first_key = [&] {
        nodelay(window(), TRUE);
        return wgetch(window());
    };
    // The editor reads the second byte of é itself, leaving '!' as the next key in the terminal.
    pty.type("é!");
    wait_input();
    EXPECT_EQ(input.handle_read(first_key()), ReadState::READ);
    EXPECT_EQ(input.text(), "é");
    EXPECT_EQ(first_key(), '!');

    // A lead byte with nothing behind it is dropped without waiting.
    pty.type("\xC3");
    // The lone lead byte is dropped and the text stays "é".
    wait_input();
    EXPECT_EQ(input.handle_read(first_key()), ReadState::READ);
    EXPECT_EQ(input.text(), "é");

    // A key behind a broken sequence is read next.
    pty.type("\xC3Q");
    // The lead byte is dropped and 'Q' is handed back, so the next wgetch returns it.
    wait_input();
    EXPECT_EQ(input.handle_read(first_key()), ReadState::READ);
    EXPECT_EQ(first_key(), 'Q');
    EXPECT_EQ(input.text(), "é");
}

// width is the field's columns, shown the text visible in them and cursor_col the cursor's column
// inside the field.
struct ScrollCase {
    const char* name;
    std::string text;
    std::vector<int> keys;
    int width;
    std::string shown;
    int cursor_col;
};
void PrintTo(const ScrollCase& c, std::ostream* os)
{
    *os << c.name;
}

class TextScrollTest : public FieldsTest, public ::testing::WithParamInterface<ScrollCase> {};

// The field is drawn at column 3 with width c.width.
TEST_P(TextScrollTest, TheCursorStaysVisible)
{
    const ScrollCase& c = GetParam();
    TextInput input(parent, "t", "", CursorCallback{}, 40, c.text);
    for (const int key : c.keys) input.handle_read(key);
    render(input, 0, active_at(3, c.width));
    // One column past the field is included and must be blank, so nothing is drawn beyond the
    // width.
    EXPECT_EQ(to_utf8(row_chars(window(), 0)).substr(3, static_cast<std::size_t>(c.width) + 1), c.shown + " ");
    ASSERT_TRUE(parent.cursor);
    EXPECT_EQ(*parent.cursor, std::pair(0, 3 + c.cursor_col));
}

// For ten letters in five columns with the cursor at the end (10), the last four letters show and
// the cursor takes the blank fifth column. Right five times from Home puts the cursor at 5, one
// past the window, which scrolls one to "bcdef". Two Lefts from the end put the cursor at 8, shown
// on the last column over "efghi".
INSTANTIATE_TEST_SUITE_P(
    Fields, TextScrollTest,
    ::testing::Values(
        ScrollCase{"ShortTextIsPadded", "abc", {}, 6, "abc   ", 3},
        ScrollCase{"AtTheEndTheCursorIsOnTheLastColumn", "abcdefghij", {}, 5, "ghij ", 4},
        ScrollCase{"HomeScrollsBack", "abcdefghij", {KEY_HOME}, 5, "abcde", 0},
        ScrollCase{"WithinTheFirstColumnsNoScroll",
                   "abcdefghij",
                   {KEY_HOME, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT},
                   5,
                   "abcde",
                   4},
        ScrollCase{"PastTheLastColumnScrollsOne",
                   "abcdefghij",
                   {KEY_HOME, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT},
                   5,
                   "bcdef",
                   4},
        ScrollCase{"LeftFromTheEndKeepsTheCursorOnTheLastColumn", "abcdefghij", {KEY_LEFT, KEY_LEFT}, 5, "efghi", 4},
        ScrollCase{"TextThatFitsDoesNotScroll", "abcd", {}, 5, "abcd ", 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FieldsTest, TextInputDrawsItsMessageAboveAndItsInitialValueBack)
{
    // A message gives two rows: message, then the editor.
    TextInput input(parent, "t", "Folder:", CursorCallback{}, 20, "/tmp");
    EXPECT_EQ(input.height(), 2);
    input.handle_read(KEY_BACKSPACE2);
    input.handle_read(KEY_BACKSPACE2);
    input.handle_read(KEY_BACKSPACE2);
    input.handle_read(KEY_BACKSPACE2);
    EXPECT_EQ(input.text(), "");
    // The emptied editor is drawn active as a blank white-on-grey bold row, with the cursor at its
    // start.
    EXPECT_EQ(render(input, 0, active_at(1, 10)), 2);
    EXPECT_EQ(row_text(window(), 0), " Folder:");
    EXPECT_EQ(row_text(window(), 1), "");
    EXPECT_EQ(cell_at(window(), 1, 1).pair, get_color_pair("white", "grey"));
    EXPECT_TRUE(cell_at(window(), 1, 1).attrs & A_BOLD);
    EXPECT_EQ(parent.cursor, std::pair(1, 1));

    // An inactive render puts the initial value back into the text, not only on screen.
    render(input, 0, inactive_at(1, 10));
    EXPECT_EQ(input.text(), "/tmp");
    EXPECT_EQ(row_text(window(), 1), " /tmp");

    // Markup typed into the editor is shown as typed.
    TextInput markup(parent, "m", "", CursorCallback{}, 20, "{!red,black!}x");
    render(markup, 3, inactive_at(0, 20));
    EXPECT_EQ(row_text(window(), 3), "{!red,black!}x");
}

TEST_F(FieldsTest, APasswordIsDrawnMaskedAndKeptAsTyped)
{
    // Seven characters are typed, the last (é) from two bytes, and Left puts the cursor at 6. At
    // width 5 the mask scrolls like plain text, leaving the cursor on column 4.
    TextInput input(parent, "password", "", CursorCallback{}, 20, "", TextInputOptions{.password = true});
    TypedBytes typed;
    typed.attach(input);
    for (const int key : {'s', '3', 'c', 'r', 'e', 't'}) input.handle_read(key);
    typed.bytes = {0xA9};
    input.handle_read(0xC3);
    input.handle_read(KEY_LEFT);
    render(input, 0, active_at(2, 5));
    // Five masks then a blank: nothing past the width, and no typed character on screen.
    EXPECT_EQ(to_utf8(row_chars(window(), 0)).substr(0, 8), "  ***** ");
    EXPECT_EQ(parent.cursor, std::pair(0, 2 + 4));
    EXPECT_EQ(input.get_value(), Value("s3creté"));
    EXPECT_EQ(to_utf8(row_chars(window(), 0)).find("s3cr"), std::string::npos);
}

// --- completion -------------------------------------------------------------

class CompletionTest : public FieldsTest {
protected:
    // The temporary folder holds two folders, three files and one dot-file for the completion
    // cases.
    void SetUp() override
    {
        FieldsTest::SetUp();
        base = folder.path();
        fs::create_directory(base / "alpha1");
        fs::create_directory(base / "alpha2");
        std::ofstream(base / "alpha3.txt") << "x";
        std::ofstream(base / "beta.txt") << "x";
        std::ofstream(base / "beta.txt.bak") << "x";
        std::ofstream(base / ".hidden") << "x";
    }

    // complete = true turns on Tab completion; width sets the field width, and with it the page
    // size of the candidate list.
    std::unique_ptr<TextInput> editor(const std::string& text, int width = 40)
    {
        return std::make_unique<TextInput>(parent, "path", "", CursorCallback{}, width, text,
                                           TextInputOptions{.complete = true});
    }
    // Sorted copies so the checks do not depend on the order complete_path returns.
    std::vector<std::string> sorted(std::vector<std::string> paths) const
    {
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    test::TempDir folder;
    fs::path base;
};

// A folder with or without its trailing slash lists every entry except the dot-file, with folders
// ending in "/". A name that is complete and also a prefix lists both matches. A missing name or a
// path through a missing folder gives nothing.
TEST_F(CompletionTest, CandidatesForFoldersFilesAndMissingNames)
{
    const std::string b = base.string();
    EXPECT_EQ(sorted(TextInput::complete_path(b)),
              (std::vector<std::string>{b + "/alpha1/", b + "/alpha2/", b + "/alpha3.txt", b + "/beta.txt",
                                        b + "/beta.txt.bak"}));
    EXPECT_EQ(sorted(TextInput::complete_path(b + "/")), sorted(TextInput::complete_path(b)));
    EXPECT_EQ(sorted(TextInput::complete_path(b + "/al")),
              (std::vector<std::string>{b + "/alpha1/", b + "/alpha2/", b + "/alpha3.txt"}));
    EXPECT_EQ(sorted(TextInput::complete_path(b + "/beta.txt")),
              (std::vector<std::string>{b + "/beta.txt", b + "/beta.txt.bak"}));
    // The dot-file is listed only when the typed prefix itself starts with a dot.
    EXPECT_EQ(TextInput::complete_path(b + "/.hid"), std::vector<std::string>{b + "/.hidden"});
    EXPECT_TRUE(TextInput::complete_path(b + "/zz").empty());
    EXPECT_TRUE(TextInput::complete_path(b + "/nope/x").empty());
    // A ".." step is resolved: the candidates come back as plain entries of the base folder.
    EXPECT_EQ(sorted(TextInput::complete_path(b + "/alpha1/../be")),
              (std::vector<std::string>{b + "/beta.txt", b + "/beta.txt.bak"}));
}

TEST_F(CompletionTest, AHomeFolderTildeIsExpanded)
{
    // HOME points at the test folder for this scope; "~/" is replaced by it and the candidates
    // come back expanded.
    const test::ScopedEnv home("HOME", base.string());
    EXPECT_EQ(sorted(TextInput::complete_path("~/be")),
              (std::vector<std::string>{base.string() + "/beta.txt", base.string() + "/beta.txt.bak"}));
}

TEST_F(CompletionTest, OneCandidateCompletesSeveralGiveTheirPrefixThenTheList)
{
    const std::string b = base.string();
    auto single = editor(b + "/alpha1");  // an existing folder: its (no) entries
    EXPECT_EQ(single->handle_read(KEY_TAB), ReadState::READ);
    EXPECT_EQ(single->text(), b + "/alpha1");

    // The two candidates share the prefix "beta.txt", so that is filled in and the cursor moves to
    // the end; the path is ASCII, so bytes equal characters.
    auto one = editor(b + "/bet");
    EXPECT_EQ(one->handle_read(KEY_TAB), ReadState::READ);
    EXPECT_EQ(one->text(), b + "/beta.txt");  // the common prefix of beta.txt and beta.txt.bak
    EXPECT_EQ(one->cursor(), static_cast<int>(one->text().size()));

    // Three candidates share "alpha": the first Tab fills the prefix only, with no list.
    auto several = editor(b + "/a");
    EXPECT_EQ(several->handle_read(KEY_TAB), ReadState::READ);
    EXPECT_EQ(several->text(), b + "/alpha");
    EXPECT_EQ(several->completion_line(), "");
    // The second Tab shows the list: bare names, no folder, two blanks apart.
    EXPECT_EQ(several->handle_read(KEY_TAB), ReadState::READ);
    const std::string line = several->completion_line();
    EXPECT_NE(line.find("alpha1/"), std::string::npos);
    EXPECT_NE(line.find("alpha3.txt"), std::string::npos);
    EXPECT_EQ(line.find(b), std::string::npos);
    EXPECT_EQ(line.size(), std::string("alpha1/  alpha2/  alpha3.txt").size());

    // Shown on the row below the text while the field is active.
    render(*several, 4, active_at(0, 40));
    EXPECT_EQ(row_text(window(), 5), line);
    // Inactive, the list row is not drawn.
    render(*several, 7, inactive_at(0, 40));
    EXPECT_EQ(row_text(window(), 8), "");

    // Any other key drops the list.
    EXPECT_EQ(several->handle_read(KEY_DOWN), ReadState::IGNORED);
    // The list is dropped even though the key itself is IGNORED.
    EXPECT_EQ(several->completion_line(), "");
}

TEST_F(CompletionTest, ADirectoryCandidateAloneCompletesWithItsSeparator)
{
    fs::create_directory(base / "gamma");
    auto input = editor(base.string() + "/ga");
    input->handle_read(KEY_TAB);
    EXPECT_EQ(input->text(), base.string() + "/gamma/");
}

TEST_F(CompletionTest, MoreTabsPageThroughTheListAndStartAgain)
{
    for (const char* name : {"entry-aaaa", "entry-bbbb", "entry-cccc", "entry-dddd"}) std::ofstream(base / name) << "x";
    // Pages of width - 3 = 12 characters, broken at double blanks.
    auto input = editor(base.string() + "/e", 15);
    // The first Tab fills "entry-" from the four names.
    input->handle_read(KEY_TAB);
    EXPECT_EQ(input->text(), base.string() + "/entry-");
    input->handle_read(KEY_TAB);
    ASSERT_FALSE(input->completion_line().empty());
    EXPECT_EQ(input->completion_offset(), 0);
    std::vector<int> offsets;
    for (int i = 0; i < 6; ++i) {
        input->handle_read(KEY_TAB);
        offsets.push_back(input->completion_offset());
    }
    // Each name is 10 characters and two blanks: pages start at 12, 24, 36;
    // past the last page the second Tab of a pair goes back to 0.
    EXPECT_EQ(offsets, (std::vector<int>{12, 24, 36, 0, 12, 24}));
    render(*input, 0, active_at(0, 15));
    // The row below shows the list from the current offset, 24.
    EXPECT_EQ(row_text(window(), 1), input->completion_line().substr(24));
}

TEST_F(CompletionTest, CompletionNeedsTheCursorAtTheEndOrOnABlank)
{
    // Home leaves the cursor on '/', not at the end or on a blank, so Tab is taken (READ) but
    // completes nothing.
    auto input = editor(base.string() + "/bet");
    input->handle_read(KEY_HOME);
    EXPECT_EQ(input->handle_read(KEY_TAB), ReadState::READ);
    EXPECT_EQ(input->text(), base.string() + "/bet");

    // Without the complete option Tab is IGNORED and left to the form.
    TextInput off(parent, "p", "", CursorCallback{}, 40, base.string() + "/bet");
    EXPECT_EQ(off.handle_read(KEY_TAB), ReadState::IGNORED);
    EXPECT_EQ(off.text(), base.string() + "/bet");
}

// --- choice box -------------------------------------------------------------

class ComboTest : public FieldsTest {
protected:
    // Pairs map a value to its label; the box starts on "fr".
    ComboInput combo{parent,
                     "lang",
                     "Language",
                     {{"en", "English"}, {"fr", "French"}, {"fi", "Finnish"}, {"de", "German"}},
                     Value("fr")};
    // Space opens the choice list and reports CHANGED; the returned reference is valid only while
    // the popup stays in parent.popups.
    SelectablePopup& open()
    {
        EXPECT_EQ(combo.handle_read(KEY_SPACE), ReadState::CHANGED);
        EXPECT_EQ(parent.popups.size(), 1U);
        auto* menu = dynamic_cast<SelectablePopup*>(parent.popups.back().get());
        EXPECT_NE(menu, nullptr);
        return *menu;
    }
};

TEST_F(ComboTest, DrawsTheLabelOfItsValue)
{
    // Drawn as message, colon and the bracketed label from column 1; the label cell at column 13
    // is in active colours.
    EXPECT_EQ(combo.label(), "French");
    render(combo, 0, active_at(1));
    EXPECT_EQ(row_text(window(), 0), " Language: [French]");
    EXPECT_EQ(cell_at(window(), 0, 13).pair, get_color_pair("black", "white"));
    // A value with no label is kept but logs one warning and leaves the label empty; a letter on
    // the closed box is IGNORED.
    const test::LogCapture log;
    combo.set_value(Value("xx"));
    EXPECT_EQ(log.count(log::WARNING, "Setting value \"xx\" found nothing in choices"), 1U);
    EXPECT_EQ(combo.label(), "");
    EXPECT_EQ(combo.get_value(), Value("xx"));
    EXPECT_EQ(combo.handle_read('x'), ReadState::IGNORED);
}

TEST_F(ComboTest, TheListOpensOnTheCurrentValueAndEnterChooses)
{
    // The title wraps "Select" and the message in blanks. Each row is named by its value and holds
    // its label, and the list opens on the current value, French at index 1.
    SelectablePopup& menu = open();
    EXPECT_EQ(menu.title(), " Select Language ");
    ASSERT_EQ(menu.inputs().size(), 4U);
    EXPECT_EQ(menu.inputs()[0]->name(), "en");
    EXPECT_EQ(menu.inputs()[0]->get_value(), Value("English"));
    EXPECT_EQ(menu.current_selection(), 1);
    EXPECT_EQ(menu.handle_read(KEY_DOWN), ReadState::READ);
    EXPECT_EQ(menu.handle_read(KEY_ENTER2), ReadState::READ);
    EXPECT_EQ(combo.get_value(), Value("fi"));
    EXPECT_EQ(combo.label(), "Finnish");
    EXPECT_TRUE(parent.popups.empty());

    // Enter (the library's code) opens it as well.
    EXPECT_EQ(combo.handle_read(KEY_ENTER), ReadState::CHANGED);
    EXPECT_EQ(parent.popups.size(), 1U);
}

TEST_F(ComboTest, EscClosesTheListWithoutChoosing)
{
    // Esc pops the list and leaves the value as "fr", although the highlight had moved.
    SelectablePopup& menu = open();
    menu.handle_read(KEY_DOWN);
    EXPECT_EQ(menu.handle_read(KEY_ESC), ReadState::READ);
    EXPECT_TRUE(parent.popups.empty());
    EXPECT_EQ(combo.get_value(), Value("fr"));
}

TEST_F(ComboTest, TypingALetterMovesToTheNextLineStartingWithIt)
{
    // The search starts after the current row and wraps: 'f' from French finds Finnish (2), and
    // 'f' again wraps past German to French.
    SelectablePopup& menu = open();  // on French (1)
    menu.handle_read('f');
    EXPECT_EQ(menu.current_selection(), 2);
    menu.handle_read('f');
    EXPECT_EQ(menu.current_selection(), 1);  // around the end
    menu.handle_read('g');
    EXPECT_EQ(menu.current_selection(), 3);
    menu.handle_read('G');  // the key is not case-folded
    EXPECT_EQ(menu.current_selection(), 3);
    menu.handle_read('z');
    EXPECT_EQ(menu.current_selection(), 3);
    menu.handle_read(KEY_ENTER2);
    EXPECT_EQ(combo.get_value(), Value("de"));
}

TEST_F(FieldsTest, AComboThatIsNotSearchableIgnoresLetters)
{
    // The last argument false turns letter search off, so 't' does not move to "two" and Enter
    // chooses the first row, value 1.
    ComboInput combo(parent, "c", "C", {{1, "one"}, {2, "two"}, {3, "three"}}, Value(1), false);
    combo.handle_read(KEY_SPACE);
    ASSERT_EQ(parent.popups.size(), 1U);
    auto& menu = dynamic_cast<SelectablePopup&>(*parent.popups.back());
    menu.handle_read('t');
    EXPECT_EQ(menu.current_selection(), 0);
    menu.handle_read(KEY_ENTER2);
    EXPECT_EQ(combo.get_value(), Value(1));
}

}  // namespace
}  // namespace ostrel::console
