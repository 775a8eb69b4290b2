/*
 * Checks path completion in PathChooserComboBox by sending hand-built GDK key, scroll and button
 * events to a shown window, then reading back the entry text, cursor position, list rows, selected
 * row and popup visibility. Each fixture owns a CompletionTree of known folders to complete
 * against, and its call operator turns a relative name into a full path. make_combo rebuilds the
 * widget and pumps the main loop until the entry is mapped, because events need realized windows.
 * Some tests install a recording completer, then feed answers back through complete to check which
 * answers are applied.
 */
#include "ostrel/ui/gtk3/path_completion.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/path_combo_chooser.hpp"
#include "tests/support/gtk_pump.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using test::pump;
using test::pump_until;

// Fills in a key press the way a keyboard would, then delivers it with gtk_widget_event, so the
// return value is whether some handler claimed the key. The widget must be realized, or it has no
// GdkWindow to put into the event.
bool type_key(Gtk::Widget& widget, guint keyval, guint state = 0)
{
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event takes its own reference because gdk_event_free releases the window along with the
    // event.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget.gobj())));
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.time = GDK_CURRENT_TIME;
    // What a keyboard would carry along: the text of a printable key.
    const gunichar c = gdk_keyval_to_unicode(keyval);
    // Eight zeroed bytes hold any one UTF-8 character plus its terminator, and a key with no text
    // leaves an empty string.
    gchar text[8] = {};
    // Keys below space, and any key with Ctrl held, carry no text, so Ctrl+H arrives with length 0
    // rather than as the letter h.
    if (c >= 0x20 && !(state & GDK_CONTROL_MASK)) g_unichar_to_utf8(c, text);
    event->key.string = g_strdup(text);
    event->key.length = static_cast<gint>(strlen(text));
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    // The keycode and group come from the keymap's first entry for the keyval, so they match the
    // key that keyval names. When the keymap has no entry, both stay zero.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                          &n_keys) &&
        n_keys > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    // keys stays null when the lookup finds nothing, and g_free accepts null.
    g_free(keys);
    // Each event is given the default seat's keyboard as its device.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    const bool handled = gtk_widget_event(widget.gobj(), event);
    gdk_event_free(event);
    return handled;
}

// Sends one scroll step at (5,5) in the tree view's bin window, which is the area that holds the
// rows, and returns whether the view handled it.
bool send_scroll(Gtk::TreeView& view, GdkScrollDirection direction)
{
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    event->scroll.window = GDK_WINDOW(g_object_ref(view.get_bin_window()->gobj()));
    event->scroll.direction = direction;
    event->scroll.x = 5;
    event->scroll.y = 5;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    const bool handled = gtk_widget_event(GTK_WIDGET(view.gobj()), event);
    gdk_event_free(event);
    return handled;
}

// A folder tree in a temporary folder: alpha, also, alto, beta, .hidden,
// many/d00..d29 and a plain file.
class CompletionTree {
public:
    // mkdtemp fills in the XXXXXX in place and creates the folder, so the pattern has to be a
    // writable array. A failure throws, which fails the fixture before any test runs.
    CompletionTree()
    {
        char pattern[] = "/tmp/ostrel-completion-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root = pattern;
        // .hidden is a folder that the Ctrl+H test expects to see only while hidden files are
        // shown.
        for (const char* name : {"alpha", "also", "alto", "beta", ".hidden"}) fs::create_directory(root / name);
        fs::create_directory(root / "many");
        for (int i = 0; i < 30; ++i) {
            char name[8];
            // Zero padding gives d00..d29, so the prefix d1 matches exactly d10..d19, which is ten
            // rows.
            std::snprintf(name, sizeof name, "d%02d", i);
            fs::create_directory(root / "many" / name);
        }
        // The plain file also starts with "a", so completing "a" shows that files are left out:
        // the result is "al", not "a".
        std::ofstream(root / "another_file.txt") << "x";
    }
    ~CompletionTree()
    {
        std::error_code ec;
        // Uses the error_code overload so the destructor never throws while cleaning up.
        fs::remove_all(root, ec);
    }
    // tree("") yields the root with a trailing separator, which lists the root's own children.
    std::string operator()(const std::string& rest) const { return (root / rest).string(); }
    fs::path root;
};

// Members are destroyed in reverse order, combo, then window, then tree. The widget therefore goes
// before its window, and the folders stay on disk for as long as the widget exists.
class PathCompletionTest : public ::testing::Test {
protected:
    void SetUp() override { make_combo(true); }

    void TearDown() override
    {
        // The combo is destroyed and the loop is pumped so that its queued idle and destroy work
        // runs before the window goes.
        combo.reset();
        pump();
    }

    void make_combo(bool use_popup)
    {
        // The old combo is detached from the window first, because a Gtk::Window holds a single
        // child.
        if (combo) window.remove();
        combo.reset();
        // use_popup decides whether several matches open the popup or only fill the list, as the
        // no-popup test shows.
        combo = std::make_unique<PathChooserComboBox>(20, true, use_popup, &window);
        window.add(*combo);
        window.set_default_size(500, 40);
        window.move(50, 50);
        window.show_all();
        // Waits for the entry to be mapped, since type_key needs its GdkWindow. An ASSERT here
        // returns only from make_combo.
        ASSERT_TRUE(pump_until([&] { return entry().get_mapped(); }));
    }

    // Looks widgets up by their builder id and throws on an unknown id, so a renamed id fails the
    // test instead of dereferencing null.
    template <typename T>
    T& get(const char* id)
    {
        T* w = nullptr;
        combo->get_builder()->get_widget(id, w);
        if (!w) throw std::runtime_error(std::string("no widget ") + id);
        return *w;
    }
    Gtk::Entry& entry() { return get<Gtk::Entry>("entry_text"); }
    Gtk::Window& popup() { return get<Gtk::Window>("completion_popup_window"); }
    Gtk::TreeView& list() { return get<Gtk::TreeView>("completion_treeview"); }

    // Reads column 0 of every row, which is the path text that completion lists.
    Strings rows()
    {
        Strings values;
        for (const auto& row : list().get_model()->children()) {
            Glib::ustring text;
            row.get_value(0, text);
            values.push_back(text);
        }
        return values;
    }
    // Returns nullopt when no row is selected.
    std::optional<std::string> selected()
    {
        auto it = list().get_selection()->get_selected();
        if (!it) return std::nullopt;
        Glib::ustring text;
        it->get_value(0, text);
        return text.raw();
    }

    // Types the text into the entry and asks for its completion with Tab.
    void complete(const std::string& text)
    {
        combo->set_text(text);
        EXPECT_TRUE(type_key(entry(), GDK_KEY_Tab));
    }

    CompletionTree tree;
    Gtk::Window window;
    std::unique_ptr<PathChooserComboBox> combo;
};

TEST(PathTextTest, TrailingSeparatorsAndCommonPrefix)
{
    const std::pair<const char*, const char*> stripped[] = {
        {"/a/b/", "/a/b"}, {"/a/b//\\", "/a/b"}, {"/", "/"}, {"//", "/"}, {"", ""}, {"a", "a"}, {"C:\\x\\", "C:\\x"}};
    for (const auto& [in, out] : stripped) EXPECT_EQ(strip_trailing_separators(in), out) << in;

    // é and è share their first UTF-8 byte, so a byte-wise prefix would end inside a character.
    // The expected prefix stops at /x/ instead.
    const std::pair<Strings, const char*> prefixes[] = {
        {{}, ""},
        {{"/x/alpha/"}, "/x/alpha/"},
        {{"/x/alpha/", "/x/also/"}, "/x/al"},
        {{"/x/été/", "/x/étage/"}, "/x/ét"},  // whole characters, never half of one
        {{"/x/éa/", "/x/èa/"}, "/x/"},
        {{"/a", "/b"}, "/"},
    };
    for (const auto& [texts, prefix] : prefixes) EXPECT_EQ(common_prefix(texts), prefix);
}

TEST_F(PathCompletionTest, CompletionFillsTheEntryOrListsTheChoices)
{
    struct Case {
        std::string text;
        std::string entry;
        Strings rows;
        bool popup;
    };
    // In order: each case starts with the popup the previous one left.
    const Case cases[] = {
        // Nothing in common beyond the text: the entry stays, all rows listed.
        {tree("al"), tree("al"), {tree("alpha/"), tree("also/"), tree("alto/")}, true},
        // No match: the list empties and the open popup closes.
        {tree("zz"), tree("zz"), {}, false},
        // A longer common beginning goes into the entry (files are no folders).
        {tree("a"), tree("al"), {tree("alpha/"), tree("also/"), tree("alto/")}, true},
        // One match: the whole folder with its separator, and the popup closes.
        {tree("be"), tree("beta/"), {tree("beta/")}, false},
    };
    // The cases share one widget, so each case's popup state carries into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        complete(c.text);
        EXPECT_EQ(combo->get_text(), c.entry);
        // After completing, the cursor sits at the end of the new text. For the "be" case that is
        // the length of tree("beta/").
        EXPECT_EQ(entry().get_position(), static_cast<int>(c.entry.size()));
        EXPECT_EQ(rows(), c.rows);
        EXPECT_EQ(popup().get_visible(), c.popup);
    }
}

TEST_F(PathCompletionTest, TheCommonBeginningOfSeveralMatchesGoesIntoTheEntry)
{
    // alp matches only alpha, so the whole folder and its separator are filled in.
    complete(tree("alp"));
    EXPECT_EQ(combo->get_text(), tree("alpha/"));
    complete(tree("m"));
    EXPECT_EQ(combo->get_text(), tree("many/"));
    // All thirty children start with d, so many/ grows to many/d and the popup lists all 30.
    complete(tree("many/"));
    EXPECT_EQ(combo->get_text(), tree("many/d"));
    EXPECT_EQ(rows().size(), 30u);
    EXPECT_TRUE(popup().get_visible());
    // d1 leaves d10..d19 with nothing more in common, so the text stays as typed and the first row
    // is selected.
    complete(tree("many/d1"));
    EXPECT_EQ(combo->get_text(), tree("many/d1"));
    EXPECT_EQ(rows().size(), 10u);
    EXPECT_EQ(selected(), tree("many/d10/"));
}

TEST_F(PathCompletionTest, TypingNarrowsTheListAndDeletingCompletesAgain)
{
    complete(tree("al"));
    ASSERT_TRUE(popup().get_visible());
    // Keys reach the popup (it holds the keyboard) and go on to the entry.
    EXPECT_TRUE(type_key(popup(), GDK_KEY_t));
    // One key both narrows the list to alto and selects its only row.
    EXPECT_EQ(combo->get_text(), tree("alt"));
    EXPECT_EQ(rows(), Strings{tree("alto/")});
    EXPECT_EQ(selected(), tree("alto/"));
    EXPECT_TRUE(popup().get_visible());

    // Backspace widens the list again to every match for al.
    EXPECT_TRUE(type_key(popup(), GDK_KEY_BackSpace));
    EXPECT_EQ(combo->get_text(), tree("al"));
    EXPECT_EQ(rows(), (Strings{tree("alpha/"), tree("also/"), tree("alto/")}));
    EXPECT_TRUE(popup().get_visible());

    // Replacing the text narrows too, without completing again.
    combo->set_text(tree("als"));
    EXPECT_EQ(rows(), Strings{tree("also/")});
    EXPECT_EQ(combo->get_text(), tree("als"));
}

TEST_F(PathCompletionTest, PopupKeysMoveChooseAndClose)
{
    // all holds the three rows in list order. Each case starts from a fresh completion with row 0
    // selected.
    const Strings all{tree("alpha/"), tree("also/"), tree("alto/")};
    struct Case {
        const char* name;
        std::vector<std::pair<guint, guint>> keys;
        std::string entry;
        std::optional<std::string> selected;
        bool open;
    };
    // Up from the first row wraps to the last. Up then Down wraps back to the first. Tab twice
    // moves 0→1→2. Enter copies the selected row into the entry and closes. Escape and Alt+Up
    // close the popup and keep the text.
    const Case cases[] = {
        {"down", {{GDK_KEY_Down, 0}}, tree("al"), all[1], true},
        {"up wraps", {{GDK_KEY_KP_Up, 0}}, tree("al"), all[2], true},
        {"down wraps", {{GDK_KEY_Up, 0}, {GDK_KEY_Down, 0}}, tree("al"), all[0], true},
        {"the completion key moves down", {{GDK_KEY_Tab, 0}, {GDK_KEY_Tab, 0}}, tree("al"), all[2], true},
        {"enter picks", {{GDK_KEY_Down, 0}, {GDK_KEY_Return, 0}}, all[1], std::nullopt, false},
        {"escape", {{GDK_KEY_Escape, 0}}, tree("al"), std::nullopt, false},
        {"alt+up", {{GDK_KEY_Up, GDK_MOD1_MASK}}, tree("al"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        complete(tree("al"));
        ASSERT_TRUE(popup().get_visible());
        EXPECT_EQ(selected(), all[0]);
        // The keys go to the popup, as in the narrowing test above.
        for (const auto& [key, state] : c.keys) EXPECT_TRUE(type_key(popup(), key, state));
        EXPECT_EQ(combo->get_text(), c.entry);
        EXPECT_EQ(popup().get_visible(), c.open);
        if (c.selected) {
            EXPECT_EQ(selected(), c.selected);
        }
        // A popup left open is closed, so the next case reopens it from a clean state.
        if (popup().get_visible()) type_key(popup(), GDK_KEY_Escape);
    }
}

TEST_F(PathCompletionTest, CtrlHInThePopupListsHiddenFolders)
{
    Strings announced;
    // Records every emission of the toggle signal. The test expects none while Ctrl+H is used in
    // the popup.
    combo->signal_show_hidden_files_toggled().connect([&](bool b) { announced.push_back(b ? "on" : "off"); });
    complete(tree(""));
    ASSERT_TRUE(popup().get_visible());
    const Strings shown{tree("alpha/"), tree("also/"), tree("alto/"), tree("beta/"), tree("many/")};
    EXPECT_EQ(rows(), shown);
    EXPECT_TRUE(type_key(popup(), GDK_KEY_h, GDK_CONTROL_MASK));
    EXPECT_TRUE(combo->get_show_hidden_files());
    // Once shown, .hidden/ sorts first among the rows.
    EXPECT_EQ(rows(),
              (Strings{tree(".hidden/"), tree("alpha/"), tree("also/"), tree("alto/"), tree("beta/"), tree("many/")}));
    EXPECT_TRUE(popup().get_visible());
    // A second Ctrl+H hides it again and restores the original five rows.
    EXPECT_TRUE(type_key(popup(), GDK_KEY_h, GDK_CONTROL_MASK));
    EXPECT_EQ(rows(), shown);
    EXPECT_TRUE(announced.empty());
}

TEST_F(PathCompletionTest, AnswersForAnotherTextAreDropped)
{
    std::vector<Map> requests;
    // Replaces the completer, so completion requests are only recorded and answered by hand below.
    combo->set_auto_completer_func([&](const Map& request) { requests.push_back(request); });
    complete(tree("al"));
    complete(tree("be"));
    ASSERT_EQ(requests.size(), 2u);
    // An answer is the request map itself with a "paths" list added, so it carries whatever
    // identifies the request.
    auto answer = [](Map request, Strings paths) {
        request.set("paths", Value(List(paths.begin(), paths.end())));
        return request;
    };
    // The first answer comes late: the entry has moved on.
    combo->complete(answer(requests[0], {tree("alpha/"), tree("also/")}));
    // The answer for al arrives after the text has become be, so nothing changes.
    EXPECT_EQ(combo->get_text(), tree("be"));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(popup().get_visible());
    combo->complete(answer(requests[1], {tree("beta/")}));
    EXPECT_EQ(combo->get_text(), tree("beta/"));
    EXPECT_EQ(rows(), Strings{tree("beta/")});
    // The same answer once more finds no request waiting.
    combo->set_text(tree("be"));
    // The text is set back to be, but the be request was already answered, so a repeated answer
    // leaves the entry alone.
    combo->complete(answer(requests[1], {tree("beta/")}));
    EXPECT_EQ(combo->get_text(), tree("be"));
}

TEST_F(PathCompletionTest, AnswerOfADeletionKeepsTheEntry)
{
    std::vector<Map> requests;
    complete(tree("al"));
    ASSERT_TRUE(popup().get_visible());
    // The completer is swapped only after the popup is open, so the first completion runs with the
    // widget's own completer.
    combo->set_auto_completer_func([&](const Map& request) { requests.push_back(request); });
    EXPECT_TRUE(type_key(popup(), GDK_KEY_BackSpace));
    ASSERT_EQ(requests.size(), 1u);
    // Deleting the l of al asks for completion of "a" with forward_completion false.
    EXPECT_EQ(requests[0]["completion_text"], Value(tree("a")));
    EXPECT_EQ(requests[0]["forward_completion"], Value(false));
    Map answer = requests[0];
    answer.set("paths", Value(List{Value(tree("alpha/")), Value(tree("also/")), Value(tree("alto/"))}));
    combo->complete(answer);
    // Even though the answer shares "al", a backward request keeps the text as "a" while still
    // listing the three rows.
    EXPECT_EQ(combo->get_text(), tree("a"));
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_TRUE(popup().get_visible());
}

TEST_F(PathCompletionTest, DestroyingTheWidgetWithAPendingCompletionIsSafe)
{
    complete(tree("al"));
    ASSERT_TRUE(popup().get_visible());
    std::vector<Map> requests;
    // The recording completer never answers, so the Tab below leaves a request pending.
    combo->set_auto_completer_func([&](const Map& request) { requests.push_back(request); });
    combo->set_text(tree("b"));
    EXPECT_TRUE(type_key(entry(), GDK_KEY_Tab));
    ASSERT_EQ(requests.size(), 1u);
    // The widget is detached and destroyed while its request is still pending. Pumping then runs
    // its deferred cleanup.
    window.remove();
    combo.reset();
    pump();
    // The grabs went with it: a new widget's popup can take them.
    make_combo(true);
    complete(tree("al"));
    EXPECT_TRUE(popup().get_visible());
}

TEST_F(PathCompletionTest, WithoutThePopupSeveralMatchesOnlyFillTheList)
{
    // This test rebuilds the combo with use_popup set to false.
    make_combo(false);
    complete(tree("al"));
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_FALSE(popup().get_visible());
    EXPECT_EQ(combo->get_text(), tree("al"));
}

TEST_F(PathCompletionTest, WheelScrollsTheListByThreeRows)
{
    complete(tree("many/d"));
    ASSERT_TRUE(popup().get_visible());
    auto adjustment = get<Gtk::ScrolledWindow>("completion_scrolled_window").get_vadjustment();
    // Waits until the list is taller than its viewport, since scrolling cannot move before then.
    ASSERT_TRUE(pump_until([&] { return adjustment->get_upper() > adjustment->get_page_size() + 1; }));
    int min = 0, natural = 0;
    list().get_preferred_height(min, natural);
    // Row height is the natural height shared over the thirty rows. One step down should move
    // three of those rows.
    const double row = static_cast<double>(natural) / 30;
    EXPECT_TRUE(send_scroll(list(), GDK_SCROLL_DOWN));
    EXPECT_NEAR(adjustment->get_value(), 3 * row, 0.5);
    EXPECT_TRUE(selected().has_value());
    EXPECT_TRUE(send_scroll(list(), GDK_SCROLL_UP));
    // Two steps up from three rows down clamp at the top, so the value returns to 0.
    EXPECT_TRUE(send_scroll(list(), GDK_SCROLL_UP));
    EXPECT_DOUBLE_EQ(adjustment->get_value(), 0);

    // Fewer rows than the maximum: down does not move.
    complete(tree("al"));
    ASSERT_TRUE(popup().get_visible());
    EXPECT_TRUE(send_scroll(list(), GDK_SCROLL_DOWN));
    EXPECT_DOUBLE_EQ(adjustment->get_value(), 0);
}

TEST_F(PathCompletionTest, AClickOnTheListPicksTheRow)
{
    complete(tree("al"));
    ASSERT_TRUE(popup().get_visible());
    // Waits until the bin window is viewable, since clicks go into it.
    ASSERT_TRUE(pump_until([&] { return list().get_bin_window() && list().get_bin_window()->is_viewable(); }));
    Gdk::Rectangle area;
    // Path "2" is the third row, alto/. The click lands 2 pixels inside its cell, halfway down.
    list().get_cell_area(Gtk::TreePath("2"), *list().get_column(0), area);
    // The right button is sent first to show that it neither picks a row nor closes the popup. The
    // left button then picks the row.
    for (const guint button : {3u, 1u}) {
        GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
        event->button.window = GDK_WINDOW(g_object_ref(list().get_bin_window()->gobj()));
        event->button.button = button;
        event->button.x = area.get_x() + 2;
        event->button.y = area.get_y() + area.get_height() / 2.0;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        EXPECT_TRUE(gtk_widget_event(GTK_WIDGET(list().gobj()), event));
        gdk_event_free(event);
        // The right button does nothing.
        if (button == 3) {
            EXPECT_TRUE(popup().get_visible());
        }
    }
    EXPECT_EQ(combo->get_text(), tree("alto/"));
    EXPECT_FALSE(popup().get_visible());
}

}  // namespace
}  // namespace ostrel::gtkui
