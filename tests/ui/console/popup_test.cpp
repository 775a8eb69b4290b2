/*
 * Checks the console's popup layer: how calculate_size sizes and places a popup inside its parent,
 * and how a placed popup draws its frame, title, content and scroll mark on the terminal. It also
 * covers how a PopupsHandler stacks popups, and how menus, message boxes and forms turn keys into
 * selection and close callbacks. TestHandler gives popups a parent area the test can change and a
 * fixed encoding. PopupTest pops every popup before the curses screen is torn down, collects each
 * close callback into closings through recorder(), and reads what reached the terminal through
 * terminal(). MenuTest and FormTest build shared popups on top of it and push them onto the
 * handler's stack.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/widgets/popup.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

// Size of the curses screen and of the starting parent area that TestHandler reports.
constexpr int POPUP_ROWS = 24;
constexpr int POPUP_COLS = 60;

using test::cell_at;
using test::row_chars;
using test::row_text;

// A screen's popup stack over an area the test chooses.
class TestHandler : public PopupsHandler {
public:
    // Returns area, which tests reassign to stand for a resized parent before calling
    // handle_resize.
    TermSize popup_area() const override { return area; }
    // A fixed value, so a form drawing with the parent's encoding can be told apart from a message
    // box, whose encoding is empty.
    std::string popup_encoding() const override { return "ISO-8859-15"; }
    // Counts the stack by popping every popup, then pushes them back from the bottom up so the
    // order is restored; the stack is empty for a moment while it counts.
    std::size_t depth()
    {
        std::size_t n = 0;
        std::vector<std::shared_ptr<Popup>> popped;
        while (auto top = pop_popup()) popped.push_back(std::move(top));
        n = popped.size();
        for (auto it = popped.rbegin(); it != popped.rend(); ++it) push_popup(*it);
        return n;
    }

    TermSize area{POPUP_ROWS, POPUP_COLS};
};

// Everything a close callback was given.
struct Closing {
    Value data;
    bool state_changed = false;
    bool close = false;
    // The popup the result came from, compared against the popup under test.
    Popup* base_popup = nullptr;
};

class PopupTest : public test::CursesScreenTest<POPUP_ROWS, POPUP_COLS> {
protected:
    void SetUp() override
    {
        CursesScreenTest::SetUp();
        load_modified_key_codes();
    }
    void TearDown() override
    {
        // Windows go before the screen they were made on.
        while (handler.pop_popup()) {
        }
        CursesScreenTest::TearDown();
    }

    CloseCallback recorder()
    {
        // Each call of the callback appends one entry, so closings keeps the order in which
        // results arrived.
        return [this](const PopupResult& r) { closings.push_back({r.data, r.state_changed, r.close, r.base_popup}); };
    }
    // The terminal as it is after the popup drew: what doupdate sent.
    static WINDOW* terminal()
    {
        doupdate();
        return ::curscr;
    }

    TestHandler handler;
    std::vector<Closing> closings;
};

// --- size and place ------------------------------------------------------------

struct SizeCase {
    const char* name;
    // In the cases below, fractions up to 1 scale the parent less two, whole counts above 1 are
    // cells, 0 is half the parent and -1 the whole parent, capped like any other size.
    double height_req;
    double width_req;
    ALIGN align;
    // Expected height, width, row and column, in that order.
    PopupGeometry expected;
};

class CalculateSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CalculateSizeTest, SizesAndPlacesInA26By80Parent)
{
    const SizeCase& c = GetParam();
    // For FractionsMiddleCenter, 0.75 of 26 - 2 rows is 18 and 0.5 of 80 - 2 columns is 39;
    // centred, (26 - 18) / 2 is 4 and (80 - 39) / 2 rounds down to 20. Heights stop at 24, the top
    // row is 1 and the bottom leaves one row free, so BottomLeft lands at 26 - 5 - 1 = 20.
    EXPECT_EQ(calculate_size(c.height_req, c.width_req, c.align, 26, 80), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Popups, CalculateSizeTest,
    ::testing::Values(SizeCase{"FractionsMiddleCenter", 0.75, 0.5, ALIGN::MIDDLE_CENTER, {18, 39, 4, 20}},
                      SizeCase{"TooTallTopLeft", 100, 20, ALIGN::TOP_LEFT, {24, 20, 1, 0}},
                      SizeCase{"FullWidthBottomRight", 10, -1, ALIGN::BOTTOM_RIGHT, {10, 80, 15, 0}},
                      SizeCase{"ZeroIsHalfMiddleRight", 0, 0, ALIGN::MIDDLE_RIGHT, {13, 40, 6, 40}},
                      SizeCase{"MinusOneHeightTooWideBottomCenter", -1, 100, ALIGN::BOTTOM_CENTER, {24, 80, 1, 0}},
                      SizeCase{"WholeFractionTopRight", 1.0, 1.0, ALIGN::TOP_RIGHT, {24, 78, 1, 2}},
                      SizeCase{"MiddleLeft", 5, 30, ALIGN::MIDDLE_LEFT, {5, 30, 10, 0}},
                      SizeCase{"TopCenterOddWidth", 5, 31, ALIGN::TOP_CENTER, {5, 31, 1, 24}},
                      SizeCase{"BottomLeft", 5, 30, ALIGN::BOTTOM_LEFT, {5, 30, 20, 0}},
                      SizeCase{"DefaultIsMiddleCenter", 6, 20, ALIGN::DEFAULT, {6, 20, 10, 30}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PopupTest, ShowsItsFrameTitleAndContentWhereItIsPlaced)
{
    auto menu = std::make_shared<SelectablePopup>(
        handler, "Title", nullptr, PopupOptions{.width_req = 20, .height_req = 6, .align = ALIGN::TOP_LEFT});
    // Placed top left, the frame covers rows 1 to 6 and columns 0 to 19 of the terminal.
    menu->add_line("one", "First");
    // Placed popups report the pad's size: the frame less the border
    // columns, less the bottom border row.
    EXPECT_EQ(menu->height(), 5);
    EXPECT_EQ(menu->width(), 18);
    menu->refresh();
    WINDOW* const term = terminal();
    const std::u32string top = row_chars(term, 1);
    // The five letters of the title are centred in 20 columns: (20 - 5) / 2 rounds down to 7.
    EXPECT_EQ(top.find(U"Title"), 7u);
    EXPECT_EQ(cell_at(term, 1, 7).attrs & A_BOLD, A_BOLD);
    EXPECT_EQ(row_text(term, 0), "");
    // Pad row 0 appears on screen row 2, inside the left border, with the line's padding on both
    // sides.
    EXPECT_EQ(to_utf8(row_chars(term, 2).substr(1, 7)), " First ");
    // The border's corners.
    EXPECT_NE(cell_at(term, 1, 0).ch, U' ');
    EXPECT_NE(cell_at(term, 6, 19).ch, U' ');
    // Column 20 and row 7 lie just outside the frame and stay blank.
    EXPECT_EQ(cell_at(term, 6, 20).ch, U' ');
    EXPECT_EQ(row_text(term, 7), "");
}

TEST_F(PopupTest, AHiddenPopupIsNotDrawn)
{
    InputPopup form(handler, "Hidden", PopupOptions{.width_req = 20, .height_req = 6, .align = ALIGN::TOP_LEFT});
    form.add_text("inside");
    form.hide();
    // Refreshing while hidden leaves both the title row and the first content row blank.
    form.refresh();
    EXPECT_EQ(row_text(terminal(), 1), "");
    EXPECT_EQ(row_text(terminal(), 2), "");
    form.show();
    form.refresh();
    // Once shown, the text appears at column 1, just inside the left border of row 2.
    EXPECT_EQ(row_chars(terminal(), 2).find(U"inside"), 1u);
}

TEST_F(PopupTest, FollowsTheParentWhenResized)
{
    InputPopup form(handler, "Form", PopupOptions{.width_req = 0.5, .height_req = 0.5});
    handler.area = {12, 40};
    // With a 12 by 40 parent, the halves come to 0.5 of 10 rows, which is 5, and 0.5 of 38
    // columns, which is 19; centred, (12 - 5) / 2 and (40 - 19) / 2 round down to 3 and 10.
    form.handle_resize();
    EXPECT_EQ(getmaxy(form.outer_screen()), 5);
    EXPECT_EQ(getmaxx(form.outer_screen()), 19);
    EXPECT_EQ(form.posy(), 3);
    EXPECT_EQ(form.posx(), 10);
}

TEST_F(PopupTest, ScrollMarkShowsTheOffsetOnTheRightBorder)
{
    SelectablePopup menu(handler, "", nullptr,
                         PopupOptions{.width_req = 20, .height_req = 6, .align = ALIGN::TOP_LEFT});
    for (int i = 0; i < 10; ++i) menu.add_line("l" + std::to_string(i), "line " + std::to_string(i));
    // Frame rows whose right border cell, column 19, holds the # scroll mark.
    const auto mark_rows = [&] {
        std::vector<int> rows;
        for (int row = 0; row < 6; ++row)
            if (cell_at(menu.outer_screen(), row, 19).ch == U'#') rows.push_back(row);
        return rows;
    };
    menu.refresh();
    // At offset 0 the mark sits on frame row 1, the first row below the title, and is bold.
    EXPECT_EQ(mark_rows(), std::vector<int>{1});
    EXPECT_EQ(cell_at(menu.outer_screen(), 1, 19).attrs & A_BOLD, A_BOLD);
    menu.set_selection(9);
    menu.refresh();
    // Selecting the last of the ten lines scrolls it to the lowest visible row at offset 6, and
    // the mark moves to frame row 4.
    EXPECT_EQ(menu.lineoff(), 6);
    EXPECT_EQ(mark_rows(), std::vector<int>{4});
    // Frame row 4 is screen row 5; it shows pad row 6 + 3.
    const std::u32string shown = row_chars(terminal(), 5);
    // Column 0 is the border and column 1 the line's leading space, so the text starts at column
    // 2.
    EXPECT_EQ(shown.substr(2, 6), U"line 9");
    EXPECT_EQ(shown[19], U'#');

    SelectablePopup fits(handler, "", nullptr, PopupOptions{.width_req = 20, .height_req = 6});
    fits.add_line("only", "only");
    fits.refresh();
    // With one line there is nothing to scroll, so no border row carries the mark.
    for (int row = 0; row < 6; ++row) EXPECT_NE(cell_at(fits.outer_screen(), row, 19).ch, U'#');
}

// --- the stack ------------------------------------------------------------------------

TEST_F(PopupTest, TheStackPushesPopsAndClears)
{
    EXPECT_EQ(handler.popup(), nullptr);
    // An empty stack has no top and pops nothing.
    EXPECT_EQ(handler.pop_popup(), nullptr);
    auto a = std::make_shared<InputPopup>(handler, "a");
    auto b = std::make_shared<InputPopup>(handler, "b");
    auto c = std::make_shared<InputPopup>(handler, "c");
    handler.push_popup(a);
    handler.push_popup(b);
    EXPECT_EQ(handler.popup(), b.get());
    EXPECT_EQ(handler.pop_popup(), b);
    EXPECT_EQ(handler.popup(), a.get());
    handler.push_popup(b);
    // Pushing with true clears the stack first, so only c remains, and popping it empties the
    // stack.
    handler.push_popup(c, true);
    EXPECT_EQ(handler.depth(), 1u);
    EXPECT_EQ(handler.pop_popup(), c);
    EXPECT_EQ(handler.popup(), nullptr);
}

TEST_F(PopupTest, ReportMessagePushesAMessageThatEscClosesAndPops)
{
    handler.report_message("Error", "Something failed");
    auto* message = dynamic_cast<MessagePopup*>(handler.popup());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->title(), "Error");
    EXPECT_EQ(message->message(), "Something failed");
    // The message ignores other keys and stays on the stack.
    EXPECT_EQ(handler.popup_handle_read('x'), ReadState::IGNORED);
    EXPECT_EQ(handler.popup(), message);
    EXPECT_EQ(handler.popup_handle_read(KEY_ESC), ReadState::READ);
    EXPECT_EQ(handler.popup(), nullptr);
    // Once the stack is empty, the read result converts to false.
    EXPECT_FALSE(handler.popup_handle_read(KEY_ESC));
}

// --- menu ------------------------------------------------------------------------------------

class MenuTest : public PopupTest {
protected:
    // Builds a menu whose selection callback records each selection and returns answer, which
    // decides whether the menu closes afterwards. Other keys go to the input callback, and the
    // extra map is merged into every selection's arguments. Lines are Pause at 0, a divider at 1,
    // Resume at 2 and Quit at 3; the underscore marks the underlined letter, and Quit turns
    // underlining off.
    std::shared_ptr<SelectablePopup> menu(bool answer)
    {
        auto popup = std::make_shared<SelectablePopup>(
            handler, "Menu",
            [this, answer](const MenuSelection& s) {
                selections.push_back(s);
                return answer;
            },
            PopupOptions{.width_req = 30, .height_req = 10, .close_cb = recorder()},
            [this](int key) { typed.push_back(key); }, PaneOptions{}, Map{{"torrent", "abc"}});
        popup->add_line("pause", "_Pause", LineOptions{.cb_arg = 1});
        popup->add_divider();
        popup->add_line("resume", "_Resume", LineOptions{.cb_arg = "r"});
        popup->add_line("quit", "Quit", LineOptions{.use_underline = false});
        handler.push_popup(popup);
        return popup;
    }

    std::vector<MenuSelection> selections;
    std::vector<int> typed;
};

TEST_F(MenuTest, EnterHandsTheActiveLineWithTheArgumentsAndClosesWhenTold)
{
    auto open = menu(false);
    EXPECT_EQ(open->handle_read(KEY_DOWN), ReadState::READ);  // over the divider
    EXPECT_EQ(open->handle_read(KEY_ENTER2), ReadState::READ);
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0].name, "resume");
    // The arguments are the extra map plus data, which maps each line's name to its cb_arg; Quit
    // has none, and the divider has no entry.
    EXPECT_EQ(selections[0].args,
              (Map{{"torrent", "abc"}, {"data", Map{{"pause", 1}, {"resume", "r"}, {"quit", Value()}}}}));
    EXPECT_EQ(selections[0].popup, open.get());
    // The callback returned false, so the menu stays open and no close callback runs.
    EXPECT_FALSE(open->closed());
    EXPECT_TRUE(closings.empty());

    auto closing = menu(true);
    // KEY_ENTER selects like KEY_ENTER2; with true returned, the menu closes, hides and reports
    // one close without data.
    EXPECT_EQ(closing->handle_read(KEY_ENTER), ReadState::READ);
    EXPECT_EQ(selections.back().name, "pause");
    EXPECT_TRUE(closing->closed());
    ASSERT_EQ(closings.size(), 1u);
    EXPECT_TRUE(closings[0].data.is_none());
    EXPECT_EQ(closings[0].base_popup, closing.get());
    EXPECT_TRUE(closing->hidden());
}

TEST_F(MenuTest, EscClosesThenAsksTheSelectionCallbackWithNothing)
{
    for (const bool answer : {false, true}) {
        closings.clear();
        selections.clear();
        auto popup = menu(answer);
        EXPECT_EQ(popup->handle_read(KEY_ESC), ReadState::READ);
        EXPECT_TRUE(popup->closed());
        ASSERT_EQ(selections.size(), 1u);
        // Esc selects nothing: the callback gets no name and empty arguments.
        EXPECT_FALSE(selections[0].name);
        EXPECT_TRUE(selections[0].args.empty());
        // Closed once by Esc, once more when the callback says so.
        EXPECT_EQ(closings.size(), answer ? 2u : 1u);
        for (const Closing& c : closings) EXPECT_TRUE(c.data.is_none());
    }
}

TEST_F(MenuTest, OtherKeysGoToTheInputCallbackAndAreIgnored)
{
    auto popup = menu(false);
    // r is the underlined letter of Resume, yet it reaches the input callback and comes back
    // IGNORED.
    EXPECT_EQ(popup->handle_read('r'), ReadState::IGNORED);
    EXPECT_EQ(typed, std::vector<int>{'r'});
    // The letter is only a mark: it selects nothing.
    EXPECT_EQ(popup->current_selection(), 0);
    EXPECT_TRUE(selections.empty());
}

TEST_F(MenuTest, SelectionIsCappedAndSelectedLinesStartActive)
{
    auto popup = menu(false);
    // The selection is capped at the last index, 3, since the divider counts as a line.
    popup->set_selection(99);
    EXPECT_EQ(popup->current_selection(), 3);
    // A line added as selected becomes the current one, at index 4.
    popup->add_line("last", "Last", LineOptions{.selected = true});
    EXPECT_EQ(popup->current_selection(), 4);
}

TEST_F(MenuTest, DrawsUnderlinedLettersDividersAndForegrounds)
{
    auto popup = menu(false);
    popup->add_divider("-- more --");
    popup->add_line("green", "Green", LineOptions{.foreground = "green"});
    popup->refresh();
    WINDOW* const pad = popup->screen();
    // The underscore is dropped: P sits at column 1 after the leading space, and only P carries
    // the underline.
    EXPECT_EQ(row_text(pad, 0), " Pause");
    EXPECT_EQ(cell_at(pad, 0, 1).attrs & A_UNDERLINE, A_UNDERLINE);
    EXPECT_EQ(cell_at(pad, 0, 2).attrs & A_UNDERLINE, 0u);
    // A divider without a label fills the whole pad width with dashes.
    EXPECT_EQ(to_utf8(row_chars(pad, 1)), std::string(static_cast<std::size_t>(popup->width()), '-'));
    EXPECT_EQ(row_text(pad, 3), " Quit");
    // A labelled divider shows its label from column 0.
    EXPECT_EQ(row_text(pad, 4), "-- more --");
    // The green line draws green on black while unselected, and on white once selected.
    EXPECT_EQ(cell_at(pad, 5, 1).pair, get_color_pair("green", "black"));
    popup->set_selection(5);
    popup->refresh();
    EXPECT_EQ(cell_at(pad, 5, 1).pair, get_color_pair("green", "white"));
}

TEST_F(MenuTest, ACallbackMayPopItsOwnMenu)
{
    auto popup = std::make_shared<SelectablePopup>(handler, "Menu", [this](const MenuSelection&) {
        // The test keeps no reference after the move, so this pop removes the menu from the stack
        // while its own key is still being handled; the read still finishes and reports READ.
        handler.pop_popup();
        return true;
    });
    popup->add_line("one", "One");
    handler.push_popup(std::move(popup));
    EXPECT_EQ(handler.popup_handle_read(KEY_ENTER2), ReadState::READ);
    EXPECT_EQ(handler.popup(), nullptr);
}

// --- message box ------------------------------------------------------------------------------

TEST_F(PopupTest, AShortMessageGetsThreeLinesAndTheFrame)
{
    MessagePopup message(handler, "Note", "short");
    // Three text lines plus the top and bottom border rows make five.
    EXPECT_EQ(getmaxy(message.outer_screen()), 5);
    EXPECT_EQ(message.inputs().size(), 1u);
    // The text lives in the single input named TextMessage.
    EXPECT_NE(message.get_input("TextMessage"), nullptr);
}

TEST_F(PopupTest, MessageKeysScrollTheText)
{
    std::string text;
    for (int i = 1; i <= 40; ++i) text += (i > 1 ? "\nline " : "line ") + std::to_string(i);
    MessagePopup message(handler, "Long", text);
    // 40 lines, at most 0.75 of 24 rows: 18 rows, 16 of them text, so the
    // last offset is 24.
    ASSERT_EQ(getmaxy(message.outer_screen()), 18);
    message.refresh();
    const ModifiedKeyCodes& keys = modified_key_codes();
    // Home and End go to the ends, the page keys move by the 16 lines shown.
    const std::vector<std::pair<int, int>> steps{{KEY_DOWN, 1},
                                                 {KEY_NPAGE, 17},
                                                 {KEY_NPAGE, 24},
                                                 {KEY_HOME, 0},
                                                 {KEY_END, 24},
                                                 {KEY_DOWN, 24},
                                                 {KEY_UP, 23},
                                                 {KEY_PPAGE, 7},
                                                 {KEY_PPAGE, 0},
                                                 {KEY_UP, 0},
                                                 {KEY_NPAGE, 16},
                                                 {keys.alt_and_arrow_up, 15},
                                                 {keys.alt_and_arrow_down, 16},
                                                 {KEY_PPAGE, 0},
                                                 {KEY_NPAGE, 16},
                                                 {KEY_UP, 15},
                                                 {KEY_UP, 14},
                                                 {KEY_PPAGE, 0},
                                                 {KEY_END, 24},
                                                 {KEY_PPAGE, 8}};
    // Trace with 16 lines shown and a largest offset of 24: Down gives 1, then a page gives 17,
    // then 24 instead of 33. From 23 a page up gives 7, and any page up from below 16 stops at 0.
    for (const auto& [key, offset] : steps) {
        EXPECT_EQ(message.handle_read(key), ReadState::READ) << key;
        message.refresh();
        EXPECT_EQ(message.lineoff(), offset) << key;
    }
    EXPECT_EQ(row_chars(terminal(), message.posy() + 1).find(U"line 9"), static_cast<std::size_t>(message.posx() + 1));
    // The last line shows at the bottom once End was pressed.
    message.handle_read(KEY_END);
    message.refresh();
    EXPECT_EQ(row_chars(terminal(), message.posy() + 16).find(U"line 40"),
              static_cast<std::size_t>(message.posx() + 1));
    // Enter does nothing in a message box; only Esc closes it.
    EXPECT_EQ(message.handle_read(KEY_ENTER2), ReadState::IGNORED);
    EXPECT_FALSE(message.closed());
    EXPECT_EQ(message.handle_read(KEY_ESC), ReadState::READ);
    EXPECT_TRUE(message.closed());
}

// --- form -----------------------------------------------------------------------------------------

class FormTest : public PopupTest {
protected:
    // A form with a check box named box at order 0 and a text input named name at order 1, pushed
    // onto the stack with its close callback recorded.
    std::shared_ptr<InputPopup> form(PaneOptions pane = {})
    {
        auto popup = std::make_shared<InputPopup>(handler, "Form", PopupOptions{.close_cb = recorder()}, pane);
        popup->add_checked_input("box", "Box");
        popup->add_text_input("name", "Name", "value");
        handler.push_popup(popup);
        return popup;
    }
    // The form's values: with no heading the orders start at 0, and exactly one of the two fields
    // is active.
    static Map values(bool box, bool box_active)
    {
        return Map{{"box", Map{{"value", box}, {"order", 0}, {"active", box_active}}},
                   {"name", Map{{"value", "value"}, {"order", 1}, {"active", !box_active}}}};
    }
};

TEST_F(FormTest, EnterHandsTheValuesAndLeavesTheFormOpen)
{
    auto popup = form();
    // Enter hands the values to the close callback once, with close false, and the form stays
    // open.
    EXPECT_EQ(popup->handle_read(KEY_ENTER2), ReadState::READ);
    ASSERT_EQ(closings.size(), 1u);
    EXPECT_EQ(closings[0].data, Value(values(false, true)));
    EXPECT_FALSE(closings[0].close);
    EXPECT_FALSE(closings[0].state_changed);
    EXPECT_EQ(closings[0].base_popup, popup.get());
    EXPECT_FALSE(popup->closed());
}

TEST_F(FormTest, EscCallsTheCallbackTwiceAndCloses)
{
    auto popup = form();
    // Esc hands over the values with close set, then calls again with no data, and closes and
    // hides the form.
    EXPECT_EQ(popup->handle_read(KEY_ESC), ReadState::READ);
    ASSERT_EQ(closings.size(), 2u);
    EXPECT_EQ(closings[0].data, Value(values(false, true)));
    EXPECT_TRUE(closings[0].close);
    EXPECT_TRUE(closings[1].data.is_none());
    EXPECT_TRUE(popup->closed());
    EXPECT_TRUE(popup->hidden());
}

TEST_F(FormTest, TakesEveryKeyAndReportsChangesWithImmediateAction)
{
    auto plain = form();
    // Without immediate action the form reads any key, even one no field uses, and reports changes
    // without calling back.
    EXPECT_EQ(plain->handle_read('q'), ReadState::READ);
    EXPECT_EQ(plain->handle_read(KEY_SPACE), ReadState::CHANGED);
    EXPECT_TRUE(closings.empty());

    // With immediate action each key calls back with the current values: the toggle reports a
    // state change, while moving to name only flips the active flags.
    auto immediate = form(PaneOptions{.immediate_action = true});
    EXPECT_EQ(immediate->handle_read(KEY_SPACE), ReadState::CHANGED);
    ASSERT_EQ(closings.size(), 1u);
    EXPECT_EQ(closings[0].data, Value(values(true, true)));
    EXPECT_TRUE(closings[0].state_changed);
    EXPECT_FALSE(closings[0].close);
    immediate->handle_read(KEY_DOWN);
    ASSERT_EQ(closings.size(), 2u);
    EXPECT_EQ(closings[1].data, Value(values(true, false)));
    EXPECT_FALSE(closings[1].state_changed);
}

TEST_F(FormTest, DrawsWithTheParentsEncoding)
{
    // The form takes its encoding from the handler's popup_encoding, while the message box reports
    // an empty one.
    EXPECT_EQ(form()->encoding(), "ISO-8859-15");
    EXPECT_EQ(MessagePopup(handler, "t", "m").encoding(), "");
}

}  // namespace
}  // namespace ostrel::console
