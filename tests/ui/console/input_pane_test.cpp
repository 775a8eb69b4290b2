/*
 * Exercises a bordered input pane: which fields it accepts and how it names them, which field
 * starts active, and what each navigation, scroll and rearrange key does to the active field and
 * the line offset. It also checks where fields and the cursor are drawn. TestPane stands in for
 * the window the pane lives in: it fixes the screen size and records pushed popups and
 * immediate-action calls instead of acting on them. PaneTest brings up a curses screen and loads
 * the modified key codes that keys() returns before every test, and navigation_pane builds the
 * eight-field layout the key tests share.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/input_pane.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

// Screen size used both by the curses fixture and by TestPane's rows() and cols(), so the pane and
// the real screen agree.
constexpr int INPUT_PANE_ROWS = 24;
constexpr int INPUT_PANE_COLS = 60;

using test::row_text;

// A pane in a bordered window of `rows` frame rows, with the stack and size
// a field may ask for, that records its immediate-action calls.
class TestPane : public WindowPane {
public:
    // rows counts the frame including its borders, and the tests below rely on two of those rows
    // holding no content: 7 rows show 5 content rows, 6 show 4 and 5 show 3.
    TestPane(int rows, PaneOptions options = {}) : WindowPane("", 40, rows, 0, 0, "", options) {}

    // Keeps the popup for inspection; the second flag is ignored.
    void push_popup(std::shared_ptr<Popup> popup, bool) override { popups.push_back(std::move(popup)); }
    // Always reports an empty stack.
    std::shared_ptr<Popup> pop_popup() override { return nullptr; }
    int rows() const override { return INPUT_PANE_ROWS; }
    int cols() const override { return INPUT_PANE_COLS; }
    // One entry per callback, holding whether the key changed state, so tests can check both the
    // count and the flags.
    void immediate_action_cb(bool state_changed) override { immediate_actions.push_back(state_changed); }

    // The active field's name.
    std::string active_name() const { return active_field() ? active_field()->name() : ""; }
    // Field names in their current order, used to see the effect of rearranging.
    std::vector<std::string> names() const
    {
        std::vector<std::string> names;
        for (const auto& field : inputs()) names.push_back(field->name());
        return names;
    }

    std::vector<std::shared_ptr<Popup>> popups;
    std::vector<bool> immediate_actions;
};

class PaneTest : public test::CursesScreenTest<INPUT_PANE_ROWS, INPUT_PANE_COLS> {
protected:
    void SetUp() override
    {
        CursesScreenTest::SetUp();
        // Loads the codes keys() returns, so the Alt and Ctrl arrow cases below have codes to
        // send.
        load_modified_key_codes();
    }
};

const ModifiedKeyCodes& keys()
{
    return modified_key_codes();
}

// --- adding fields -----------------------------------------------------------

TEST_F(PaneTest, RefusesADuplicateNameUnlessTheFieldThereHasNoInput)
{
    TestPane pane(10);
    ASSERT_NE(pane.add_header("Title"), nullptr);
    // A second heading with the same name is accepted, as headings take no input; the same holds
    // for the info fields below.
    EXPECT_NE(pane.add_header("Title"), nullptr);
    ASSERT_NE(pane.add_info_field("info", "Label:", "x"), nullptr);
    EXPECT_NE(pane.add_info_field("info", "Other:", "y"), nullptr);
    // A field with input may take the name of a heading...
    EXPECT_NE(pane.add_checked_input("Title", "box"), nullptr);
    // ...but no name of a field with input, text areas included.
    EXPECT_EQ(pane.add_checked_input("Title", "again"), nullptr);
    // add_text takes no name of its own, so a second plain text collides with the first and is
    // refused.
    ASSERT_NE(pane.add_text("first text"), nullptr);
    EXPECT_EQ(pane.add_text("second text"), nullptr);
    ASSERT_NE(pane.add_text_field("line", "a"), nullptr);
    // A spinner is refused under the name of a text field as well.
    EXPECT_EQ(pane.add_int_spin_input("line", "n"), nullptr);
    // Seven fields remain: both headings, both info fields, the check box, the first text and the
    // line.
    EXPECT_EQ(pane.inputs().size(), 7u);
    // Lookup by name finds the first match, here the heading at index 0 rather than the check box
    // of the same name.
    EXPECT_EQ(pane.get_input("Title"), pane.inputs()[0].get());
    EXPECT_EQ(pane.get_input("missing"), nullptr);
}

TEST_F(PaneTest, TheFirstSelectableFieldBecomesActiveOnlyWhenAsked)
{
    TestPane pane(10);
    pane.add_header("h");
    // The false argument makes this line unselectable, so activation passes over it as it does
    // over the heading.
    pane.add_text_field("unselectable", "u", false);
    pane.add_checked_input("first", "1");
    pane.add_checked_input("second", "2");
    // Index 2 is the field named first: the heading is 0 and the unselectable line is 1.
    EXPECT_EQ(pane.active_input(), 2);

    TestPane manual(10, PaneOptions{.set_first_input_active = false});
    manual.add_header("h");
    manual.add_checked_input("first", "1");
    // Without set_first_input_active the active index keeps its starting value of 0, the heading.
    EXPECT_EQ(manual.active_input(), 0);
}

TEST_F(PaneTest, SpacesAreNamedByTheFieldCount)
{
    TestPane pane(10);
    pane.add_header("h");
    const TextArea* spaces = pane.add_spaces(2);
    ASSERT_NE(spaces, nullptr);
    // Names count the fields already in the pane: the heading makes one, so the first spaces are
    // space 1, and with two fields present the next are space 2.
    EXPECT_EQ(spaces->name(), "space 1");
    EXPECT_EQ(pane.add_spaces(1)->name(), "space 2");
}

TEST_F(PaneTest, ValuesCoverTheFieldsWithInputWithOrderAndActiveFlag)
{
    TestPane pane(10);
    // The heading has no value and is left out of the map, but it still holds position 0, so the
    // inputs start at order 1.
    pane.add_header("h");
    pane.add_checked_input("box", "Box", true);
    pane.add_int_spin_input("count", "Count", 7);
    pane.add_text_input("path", "Path", "/tmp");
    // Moves the active field one step, from box to count, which the active flags below reflect.
    pane.move_active_down(1);
    const Map values = pane.get_values();
    EXPECT_EQ(values, (Map{{"box", Map{{"value", true}, {"order", 1}, {"active", false}}},
                           {"count", Map{{"value", 7}, {"order", 2}, {"active", true}}},
                           {"path", Map{{"value", "/tmp"}, {"order", 3}, {"active", false}}}}));
}

// --- keys ----------------------------------------------------------------------

// Fields: 0 header, 1..6 check boxes a..f with an unselectable line "x"
// between b and c, each one row; the frame shows 5 content rows.
std::unique_ptr<TestPane> navigation_pane(PaneOptions options = {})
{
    auto pane = std::make_unique<TestPane>(7, options);
    pane->add_header("h");
    pane->add_checked_input("a", "a");
    pane->add_checked_input("b", "b");
    pane->add_text_field("x", "x", false);
    for (const char* name : {"c", "d", "e", "f"}) pane->add_checked_input(name, name);
    return pane;
}

// One key press: the field active before it, the key, the field expected after it and whether the
// pane wraps at the ends; name becomes the test's name suffix.
struct NavCase {
    const char* name;
    std::string start;
    int key;
    std::string active;
    bool wrap = false;
};

class PaneNavigationTest : public PaneTest, public ::testing::WithParamInterface<NavCase> {};

TEST_P(PaneNavigationTest, MovesTheActiveFieldOverSelectableFields)
{
    const NavCase& c = GetParam();
    auto pane = navigation_pane(PaneOptions{.active_wrap = c.wrap});
    // Turns the start name into its index among all fields, the form set_active_input takes; a
    // start of b gives index 2.
    pane->set_active_input(static_cast<int>(
        std::distance(pane->inputs().begin(), std::find_if(pane->inputs().begin(), pane->inputs().end(),
                                                           [&](const auto& f) { return f->name() == c.start; }))));
    EXPECT_EQ(pane->handle_read(c.key), ReadState::READ);
    EXPECT_EQ(pane->active_name(), c.active);
}

// With x skipped, the page keys move four selectable fields: a goes to e, f goes back to b, and d
// stops at f with fewer than four left.
INSTANTIATE_TEST_SUITE_P(
    Keys, PaneNavigationTest,
    ::testing::Values(NavCase{"DownSkipsUnselectable", "b", KEY_DOWN, "c"},
                      NavCase{"UpSkipsUnselectable", "c", KEY_UP, "b"}, NavCase{"UpOnFirstStays", "a", KEY_UP, "a"},
                      NavCase{"DownOnLastStays", "f", KEY_DOWN, "f"},
                      NavCase{"DownOnLastWraps", "f", KEY_DOWN, "a", true},
                      NavCase{"UpOnFirstWraps", "a", KEY_UP, "f", true}, NavCase{"HomeToFirst", "e", KEY_HOME, "a"},
                      NavCase{"EndToLast", "a", KEY_END, "f"}, NavCase{"PageDownByFour", "a", KEY_NPAGE, "e"},
                      NavCase{"PageUpByFour", "f", KEY_PPAGE, "b"},
                      NavCase{"PageDownStopsAtLast", "d", KEY_NPAGE, "f"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PaneTest, EveryKeyIsIgnoredWithoutFieldsAndUnknownKeysWithThem)
{
    TestPane empty(7);
    // With no fields, even movement and scroll keys come back IGNORED.
    for (const int key :
         std::vector<int>{KEY_UP, KEY_DOWN, KEY_HOME, KEY_END, KEY_NPAGE, KEY_PPAGE, keys().alt_and_arrow_down, 'x'})
        EXPECT_EQ(empty.handle_read(key), ReadState::IGNORED) << key;
    auto pane = navigation_pane();
    // With fields present, keys that neither the active check box nor the pane uses are still
    // ignored.
    EXPECT_EQ(pane->handle_read('x'), ReadState::IGNORED);
    EXPECT_EQ(pane->handle_read(KEY_LEFT), ReadState::IGNORED);
}

TEST_F(PaneTest, TheActiveFieldGetsTheKeyFirst)
{
    auto pane = navigation_pane(PaneOptions{.immediate_action = true});
    // The check box a is active by default and takes the space, toggling itself and reporting
    // CHANGED, which reaches the callback as true.
    EXPECT_EQ(pane->handle_read(KEY_SPACE), ReadState::CHANGED);
    EXPECT_EQ(pane->get_input("a")->get_value(), Value(true));
    // A key the field takes changes state only when it says CHANGED;
    // movement never does.
    pane->handle_read(KEY_DOWN);
    EXPECT_EQ(pane->immediate_actions, (std::vector<bool>{true, false}));
}

TEST_F(PaneTest, ImmediateActionFollowsAFieldKeyThatIsOnlyRead)
{
    TestPane pane(7, PaneOptions{.immediate_action = true});
    pane.add_int_spin_input("n", "n", 1);
    // The spinner reads the space without reporting a change, yet the immediate action still
    // fires, with false.
    EXPECT_EQ(pane.handle_read(KEY_SPACE), ReadState::READ);
    EXPECT_EQ(pane.immediate_actions, std::vector<bool>{false});
}

TEST_F(PaneTest, AltArrowsScrollWithinTheContent)
{
    auto pane = navigation_pane();  // 8 content rows, 5 visible
    // At offset 0 there is nothing above, so Alt-Up reads the key but leaves the offset.
    EXPECT_EQ(pane->handle_read(keys().alt_and_arrow_up), ReadState::READ);
    EXPECT_EQ(pane->lineoff(), 0);
    // Eight content rows in five visible rows give a largest offset of 8 - 5 = 3, so the fourth
    // Alt-Down changes nothing.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pane->handle_read(keys().alt_and_arrow_down), ReadState::READ);
    EXPECT_EQ(pane->lineoff(), 3);
    pane->handle_read(keys().alt_and_arrow_up);
    EXPECT_EQ(pane->lineoff(), 2);
    // Scrolling leaves the active field where it was.
    EXPECT_EQ(pane->active_name(), "a");

    TestPane short_pane(7);
    short_pane.add_checked_input("only", "only");
    // One row fits in five, so there is nothing to scroll.
    short_pane.handle_read(keys().alt_and_arrow_down);
    EXPECT_EQ(short_pane.lineoff(), 0);
}

TEST_F(PaneTest, CtrlArrowsRearrangeOnlyWhenAllowed)
{
    auto pane = navigation_pane(PaneOptions{.allow_rearrange = true, .immediate_action = true});
    pane->set_active_input(2);  // b
    // Swaps b with a above it and reports an immediate action with a state change.
    EXPECT_EQ(pane->handle_read(keys().ctrl_and_arrow_up), ReadState::READ);
    EXPECT_EQ(pane->names(), (std::vector<std::string>{"h", "b", "a", "x", "c", "d", "e", "f"}));
    EXPECT_EQ(pane->active_name(), "b");
    EXPECT_EQ(pane->immediate_actions, std::vector<bool>{true});
    // Moving down twice passes a and then the unselectable x, so rearranging does not skip
    // unselectable fields the way navigation does.
    pane->handle_read(keys().ctrl_and_arrow_down);
    pane->handle_read(keys().ctrl_and_arrow_down);
    EXPECT_EQ(pane->names(), (std::vector<std::string>{"h", "a", "x", "b", "c", "d", "e", "f"}));

    // The first field cannot go up, the last cannot go down.
    pane->set_active_input(0);
    EXPECT_EQ(pane->handle_read(keys().ctrl_and_arrow_up), ReadState::READ);
    pane->set_active_input(7);
    EXPECT_EQ(pane->handle_read(keys().ctrl_and_arrow_down), ReadState::READ);
    EXPECT_EQ(pane->names(), (std::vector<std::string>{"h", "a", "x", "b", "c", "d", "e", "f"}));

    auto fixed = navigation_pane();
    fixed->set_active_input(2);
    // Without allow_rearrange the key is still read, but the order stays as built.
    EXPECT_EQ(fixed->handle_read(keys().ctrl_and_arrow_up), ReadState::READ);
    EXPECT_EQ(fixed->names(), (std::vector<std::string>{"h", "a", "b", "x", "c", "d", "e", "f"}));
}

TEST_F(PaneTest, DownOnTheLastFieldScrollsALongTextIntoViewAndNoFurther)
{
    TestPane pane(6);  // 4 visible rows
    pane.add_checked_input("box", "box");
    pane.add_text_area("text", "l1\nl2\nl3\nl4\nl5\nl6");  // 6 rows
    pane.render_inputs(true);
    std::vector<int> offsets;
    // box is the only selectable field, so each Down scrolls one row instead: box plus six text
    // rows make seven, and 7 - 4 = 3 is the largest offset, where scrolling stops.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pane.handle_read(KEY_DOWN), ReadState::READ);
        pane.render_inputs(true);
        offsets.push_back(pane.lineoff());
    }
    EXPECT_EQ(offsets, (std::vector<int>{1, 2, 3, 3, 3}));
    EXPECT_EQ(pane.active_name(), "box");
    // Up scrolls back as long as there is nothing to select above.
    pane.handle_read(KEY_UP);
    EXPECT_EQ(pane.lineoff(), 2);
}

TEST_F(PaneTest, PageDownPastTheLastFieldScrollsForEachMissingStep)
{
    TestPane pane(5);  // 3 visible rows
    pane.add_checked_input("a", "a");
    pane.add_checked_input("b", "b");
    pane.add_text_area("text", "1\n2\n3\n4\n5\n6\n7\n8");
    // A page moves four steps: one reaches b, and each of the three steps left over scrolls a row,
    // giving offset 3 out of a largest 10 - 3 = 7.
    pane.handle_read(KEY_NPAGE);
    EXPECT_EQ(pane.active_name(), "b");
    EXPECT_EQ(pane.lineoff(), 3);
}

TEST_F(PaneTest, HiddenFieldsAreNotCountedDrawnOrSelected)
{
    TestPane pane(10);
    CheckedInput* box = pane.add_checked_input("box", "Enable");
    IntSpinInput* spin = pane.add_int_spin_input("n", "Number", 3);
    pane.add_checked_input("after", "After");
    // The spinner depends on the unchecked box and is hidden, so only box and after count toward
    // the height.
    spin->set_depend(box);
    EXPECT_EQ(pane.get_content_height(), 2);
    pane.handle_read(KEY_DOWN);
    EXPECT_EQ(pane.active_name(), "after");
    pane.render_inputs(true);
    // The hidden spinner takes no row, so after is drawn on row 1, right below the box.
    EXPECT_EQ(row_text(pane.screen(), 1), " [ ] After");

    pane.set_active_input(0);
    // Checking the box shows the spinner again, bringing the height back to three rows.
    pane.handle_read(KEY_SPACE);
    EXPECT_EQ(pane.get_content_height(), 3);
}

// --- drawing ---------------------------------------------------------------------

TEST_F(PaneTest, RendersFieldsAtTheirColumnsInsideTheBorders)
{
    TestPane pane(10, PaneOptions{.border_off_west = 2, .border_off_north = 1});
    pane.add_header("Head");
    pane.add_checked_input("box", "Box");
    // absolute(5) places the label at column 5 without the west offset, while the flush column
    // starts at the offset like the heading; the check box adds its own leading space.
    pane.add_text_field("abs", "absolute", true, FieldOptions{.col = FieldColumn::absolute(5)});
    pane.add_text_field("flush", "flush", true, FieldOptions{.col = FieldColumn{0, true}});
    pane.render_inputs(false);
    // Row 0 is the north offset and stays blank.
    EXPECT_EQ(row_text(pane.screen(), 0), "");
    EXPECT_EQ(row_text(pane.screen(), 1), "  Head");
    EXPECT_EQ(row_text(pane.screen(), 2), "   [ ] Box");
    EXPECT_EQ(row_text(pane.screen(), 3), "     absolute");
    EXPECT_EQ(row_text(pane.screen(), 4), "  flush");
}

TEST_F(PaneTest, RenderScrollsTheActiveFieldIntoView)
{
    auto pane = navigation_pane();  // 5 visible rows, f on row 7
    // Makes the drawing area as tall as the eight content rows, so row 7 can be read back below.
    pane->ensure_content_pane_height(pane->get_content_height());
    pane->set_active_input(7);
    pane->render_inputs(true);
    // f on row 7 must be the last of five visible rows: 7 - 5 + 1 = 3.
    EXPECT_EQ(pane->lineoff(), 3);
    EXPECT_EQ(row_text(pane->screen(), 7), " [ ] f");
    pane->set_active_input(1);
    pane->render_inputs(true);
    // Going back to a on row 1 scrolls up until it is the top row.
    EXPECT_EQ(pane->lineoff(), 1);
}

TEST_F(PaneTest, TheCursorGoesWhereTheActiveFocusedFieldAsks)
{
    TestPane pane(10, PaneOptions{.border_off_north = 1});
    pane.add_header("h");
    pane.add_int_spin_input("n", "N", 42);
    pane.render_inputs(false);
    // Drawing without focus asks for no cursor.
    EXPECT_FALSE(pane.cursor_request());
    pane.render_inputs(true);
    ASSERT_TRUE(pane.cursor_request());
    // Row of the spinner; column after "N [ 42" with the cursor at the end.
    EXPECT_EQ(pane.cursor_request()->first, 2);
    EXPECT_EQ(pane.cursor_request()->second, 1 + 1 + 3 + 2);
    int row = -1;
    int col = -1;
    // getyx reads the curses cursor, which matches the request, so rendering with focus also moves
    // the cursor there.
    getyx(pane.screen(), row, col);
    EXPECT_EQ(std::pair(row, col), *pane.cursor_request());
}

}  // namespace
}  // namespace ostrel::console
