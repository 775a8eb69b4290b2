/*
 * Drives a PathChooserComboBox inside a real, shown GTK 3 window and checks its behaviour through
 * synthetic key, button and scroll events, builder-named child widgets and the signals it emits.
 * The fixture builds the window, waits until the entry is mapped, realizes the stored-values list
 * and connects every signal to a recorder, so each test reads the widget's reactions as an ordered
 * list of "name:argument" strings in `events`. Most tests first set the stored values and the
 * entry text, then clear `events`, act, and compare the values, text, selection and recorded
 * signals. The placement test calls compute_popup_geometry directly on plain measures, with no
 * window involved.
 */
#include "ostrel/ui/gtk3/path_combo_chooser.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/path_completion.hpp"
#include "tests/support/gtk_pump.hpp"

namespace ostrel::gtkui {
namespace {

using Strings = std::vector<std::string>;

using test::pump;
using test::pump_until;

// A key event for the widget's window, handed to the widget as GTK would.
bool send_key(Gtk::Widget& widget, guint keyval, guint state = 0, GdkEventType type = GDK_KEY_PRESS)
{
    // The window gets an extra reference because gdk_event_free releases the event's window;
    // without it, freeing the event would drop a reference the widget still holds.
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget.gobj())));
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.time = GDK_CURRENT_TIME;
    // Key bindings are looked up by the hardware code.
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    // If the keymap has no entry for the keyval, the hardware code and group stay zero as
    // gdk_event_new left them.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                          &n_keys) &&
        n_keys > 0) {
        // Only the first entry is used, so a keyval reachable from several keys or groups takes
        // whichever one the keymap lists first.
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    // g_free accepts null, so this is also correct when no entries were found.
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    // gtk_widget_event delivers the event synchronously to the widget, without going through the
    // main loop, and returns whether a handler stopped its emission; tests assert on that to check
    // that a key was consumed.
    const bool handled = gtk_widget_event(widget.gobj(), event);
    gdk_event_free(event);
    return handled;
}

// Sends a button event of the given number to the widget's window and returns whether it was
// handled; open_properties uses it with button 3 on the dropdown toggle.
bool send_button(Gtk::Widget& widget, guint button, GdkEventType type = GDK_BUTTON_PRESS)
{
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget.gobj())));
    event->button.button = button;
    event->button.x = 2;
    event->button.y = 2;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    const bool handled = gtk_widget_event(widget.gobj(), event);
    gdk_event_free(event);
    return handled;
}

// A shown window holding the widget and a second focusable button; every
// signal of the widget is written to `events` as "name:argument".
class PathComboChooserTest : public ::testing::Test {
protected:
    // The widget is packed and the window shown before anything is read, and record() runs last,
    // so signals emitted while the widget is built and filled are not recorded.
    void SetUp() override
    {
        // Later tests rely on these arguments: a maximum of 20 popup rows, a visible entry and
        // file-chooser button, and the window as the parent the properties dialog is made
        // transient for.
        combo = std::make_unique<PathChooserComboBox>(20, true, true, &window);
        box.pack_start(*combo, true, true);
        box.pack_start(other_button, false, false);
        window.add(box);
        window.set_default_size(500, 40);
        window.move(100, 100);
        window.show_all();
        // If pump_until returns false the setup fails, so no test sends events to an unmapped
        // window.
        ASSERT_TRUE(pump_until([&] { return entry().get_mapped(); }));
        // The stored list takes key events while its popup is closed too.
        gtk_widget_realize(GTK_WIDGET(stored_view().gobj()));
        record();
    }

    void TearDown() override
    {
        // Members are destroyed in reverse order, so the combo would go before the box and window
        // anyway; resetting it here lets pump() handle whatever its destruction queued while the
        // fixture still exists.
        combo.reset();
        pump();
    }

    // Each lambda captures `this`, so recording lasts as long as the combo does; list arguments
    // are joined with commas and no spaces, so {"/a","/b"} records "[/a,/b]" and an empty list
    // records "[]".
    void record()
    {
        auto join = [](const Strings& v) {
            std::string s;
            for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
            return "[" + s + "]";
        };
        combo->signal_text_changed().connect([this](std::string t) { events.push_back("text-changed:" + t); });
        combo->signal_accelerator_set().connect([this](std::string t) { events.push_back("accelerator-set:" + t); });
        combo->signal_max_rows_changed().connect(
            [this](int n) { events.push_back("max-rows-changed:" + std::to_string(n)); });
        combo->signal_list_value_added().connect(
            [this, join](Strings v) { events.push_back("list-value-added:" + join(v)); });
        combo->signal_list_value_removed().connect(
            [this](std::string t) { events.push_back("list-value-removed:" + t); });
        combo->signal_list_values_reordered().connect(
            [this, join](Strings v) { events.push_back("list-values-reordered:" + join(v)); });
        combo->signal_list_values_changed().connect(
            [this, join](Strings v) { events.push_back("list-values-changed:" + join(v)); });
        // Builds one recorder per boolean signal; it keeps the name pointer, and every caller
        // passes a string literal, so the pointer stays valid.
        auto flag = [this](const char* name) {
            return [this, name](bool b) { events.push_back(std::string(name) + ":" + (b ? "true" : "false")); };
        };
        combo->signal_show_path_entry_toggled().connect(flag("show-path-entry-toggled"));
        combo->signal_show_filechooser_toggled().connect(flag("show-filechooser-toggled"));
        combo->signal_show_hidden_files_toggled().connect(flag("show-hidden-files-toggled"));
        combo->signal_show_folder_name_on_button().connect(flag("show-folder-name-on-button"));
        combo->signal_auto_complete_enabled_toggled().connect(flag("auto-complete-enabled-toggled"));
    }

    // Looks a child up by its builder id and throws when nothing comes back, so a renamed id fails
    // the test with the id in the message instead of dereferencing null.
    template <typename T>
    T& get(const char* id)
    {
        T* w = nullptr;
        combo->get_builder()->get_widget(id, w);
        if (!w) throw std::runtime_error(std::string("no widget ") + id);
        return *w;
    }
    Gtk::Entry& entry() { return get<Gtk::Entry>("entry_text"); }
    Gtk::TreeView& stored_view() { return get<Gtk::TreeView>("stored_values_treeview"); }
    Gtk::Window& stored_window() { return get<Gtk::Window>("stored_values_popup_window"); }
    Gtk::Dialog& config_dialog() { return get<Gtk::Dialog>("completion_config_dialog"); }

    // Returns the index of the selected row of the stored list, or nullopt when nothing is
    // selected; only the first path index is read, which matches a flat list.
    std::optional<int> selected_row()
    {
        auto it = stored_view().get_selection()->get_selected();
        if (!it) return std::nullopt;
        return stored_view().get_model()->get_path(it)[0];
    }

    // Wraps the strings as a List inside a Value, which is the form the setter takes;
    // SettersIgnoreValuesOfTheWrongKind shows that any other kind leaves the list unchanged.
    void set_values(const Strings& values) { combo->set_values(Value(List(values.begin(), values.end()))); }

    // A right click (button 3) on the dropdown toggle opens the completion settings dialog. The
    // ASSERT returns only from this helper, so the calling test goes on even when it fails.
    void open_properties()
    {
        EXPECT_TRUE(send_button(get<Gtk::ToggleButton>("button_toggle_dropdown"), 3));
        ASSERT_TRUE(config_dialog().get_visible());
    }

    // Declared before the combo and outlived by it at no point; other_button gives the window a
    // second focusable widget, so an unconsumed Tab can take the focus away from the entry.
    Gtk::Window window;
    Gtk::Box box{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Button other_button{"other"};
    std::unique_ptr<PathChooserComboBox> combo;
    // Cleared by each test right before the action whose signals it checks.
    Strings events;
};

TEST_F(PathComboChooserTest, UpAndDownInTheEntryWrapThroughTheStoredFolders)
{
    set_values({"/a", "/b", "/c"});
    struct Case {
        const char* start;
        guint key;
        const char* expected;
    };
    // Up goes to the previous stored folder and Down to the next, keypad keys alike, and both
    // wrap: from index 0 Up lands on index 2, from index 2 Down lands on 0.
    const Case cases[] = {
        {"/a", GDK_KEY_Up, "/c"},
        {"/c", GDK_KEY_Down, "/a"},
        {"/b", GDK_KEY_KP_Down, "/c"},
        {"/b", GDK_KEY_KP_Up, "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " key " + std::to_string(c.key));
        combo->set_text(c.start);
        events.clear();
        EXPECT_TRUE(send_key(entry(), c.key));
        EXPECT_EQ(combo->get_text(), c.expected);
        // The entry's own change and the announced one.
        EXPECT_EQ(events,
                  (Strings{std::string("text-changed:") + c.expected, std::string("text-changed:") + c.expected}));
        // Stepping through the folders only changes the text; the stored list keeps its order.
        EXPECT_EQ(combo->get_values(), (Strings{"/a", "/b", "/c"}));
    }
}

TEST_F(PathComboChooserTest, SwappingRowsWrapsAndAnnouncesTheSwapThenTheList)
{
    set_values({"/a", "/b", "/c"});
    struct Case {
        const char* selected;
        std::function<void()> act;
        Strings values;
        Strings signals;
    };
    // Each case starts from the list the previous one left.
    const Case cases[] = {
        {"/a",
         [&] { send_key(stored_view(), GDK_KEY_Up, GDK_CONTROL_MASK, GDK_KEY_RELEASE); },
         {"/c", "/b", "/a"},
         {"list-values-reordered:[/a,/c]", "list-values-changed:[/c,/b,/a]"}},
        {"/b",
         [&] { get<Gtk::Button>("button_down").clicked(); },
         {"/c", "/a", "/b"},
         {"list-values-reordered:[/b,/a]", "list-values-changed:[/c,/a,/b]"}},
        {"/c",
         [&] { send_key(stored_view(), GDK_KEY_KP_Down, GDK_CONTROL_MASK, GDK_KEY_RELEASE); },
         {"/a", "/c", "/b"},
         {"list-values-reordered:[/c,/a]", "list-values-changed:[/a,/c,/b]"}},
        {"/a",
         [&] { get<Gtk::Button>("button_up").clicked(); },
         {"/b", "/c", "/a"},
         {"list-values-reordered:[/a,/b]", "list-values-changed:[/b,/c,/a]"}},
    };
    // Trace: a,b,c with /a at row 0, Ctrl+Up wraps and swaps it with /c, giving c,b,a; then /b at
    // row 1 goes down past /a, giving c,a,b; /c at row 0 moves down to c's place after /a, giving
    // a,c,b; /a at row 0 moves up and wraps onto /b, giving b,c,a. The reordered signal names the
    // moved folder first, then the one it traded places with.
    for (const auto& c : cases) {
        // The first expected signal differs in every case, so it serves as the trace label.
        SCOPED_TRACE(c.signals.front());
        // Setting a stored path as the text selects that row, which is the row the action moves.
        combo->set_text(c.selected);
        events.clear();
        c.act();
        EXPECT_EQ(combo->get_values(), c.values);
        EXPECT_EQ(events, c.signals);
        // The moved folder stays selected, the entry is left alone.
        ASSERT_TRUE(selected_row());
        EXPECT_EQ(c.values[*selected_row()], c.selected);
        EXPECT_EQ(combo->get_text(), c.selected);
    }
}

TEST_F(PathComboChooserTest, PlainUpAndDownInTheListMoveWithoutTouchingTheEntry)
{
    set_values({"/a", "/b"});
    combo->set_text("/b");
    events.clear();
    // Down from row 1 is the last row; the release wraps the selection to row 0.
    EXPECT_TRUE(send_key(stored_view(), GDK_KEY_Down));  // the press is consumed, the release moves
    EXPECT_EQ(selected_row(), 1);
    EXPECT_TRUE(send_key(stored_view(), GDK_KEY_Down, 0, GDK_KEY_RELEASE));
    EXPECT_EQ(selected_row(), 0);
    EXPECT_EQ(combo->get_text(), "/b");
    EXPECT_TRUE(events.empty());
}

TEST_F(PathComboChooserTest, AddingTheCurrentTextStoresItOnceWithoutTrailingSeparators)
{
    struct Case {
        const char* text;
        Strings before;
        Strings after;
        Strings signals;
        int selected;
    };
    // Trailing separators of either kind are stripped, but a lone "/" is kept as the root. A new
    // folder goes to the top and is selected (row 0); "/y/" becomes "/y", which is already stored
    // at row 1, so that row is selected and nothing is added or announced.
    const Case cases[] = {
        {"/data/films//",
         {"/x"},
         {"/data/films", "/x"},
         {"list-value-added:[/data/films]", "list-values-changed:[/data/films,/x]"},
         0},
        {"C:\\films\\", {}, {"C:\\films"}, {"list-value-added:[C:\\films]", "list-values-changed:[C:\\films]"}, 0},
        {"/", {"/x"}, {"/", "/x"}, {"list-value-added:[/]", "list-values-changed:[/,/x]"}, 0},
        // Already stored: selected, nothing announced.
        {"/y/", {"/x", "/y", "/z"}, {"/x", "/y", "/z"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        set_values(c.before);
        combo->set_text(c.text);
        // Clearing the selection here means the expected selected row can only come from Ctrl+S.
        stored_view().get_selection()->unselect_all();
        events.clear();
        EXPECT_TRUE(send_key(entry(), GDK_KEY_s, GDK_CONTROL_MASK));
        EXPECT_EQ(combo->get_values(), c.after);
        EXPECT_EQ(events, c.signals);
        EXPECT_EQ(selected_row(), c.selected);
    }
}

TEST_F(PathComboChooserTest, AddButtonOpensThePopupPlacedForTheNewList)
{
    combo->set_text("/new");
    get<Gtk::Button>("button_add").clicked();
    EXPECT_EQ(combo->get_values(), Strings{"/new"});
    ASSERT_TRUE(pump_until([&] { return stored_window().get_mapped(); }));
    // Either the toggle being active or the popup being visible passes.
    EXPECT_TRUE(get<Gtk::ToggleButton>("button_toggle_dropdown").get_active() || stored_window().get_visible());
    // Escape in the list closes the popup and also releases the dropdown toggle.
    EXPECT_TRUE(send_key(stored_view(), GDK_KEY_Escape));
    EXPECT_FALSE(stored_window().get_visible());
    EXPECT_FALSE(get<Gtk::ToggleButton>("button_toggle_dropdown").get_active());
}

TEST_F(PathComboChooserTest, RemovingSelectsTheNeighbourAndTheOnlyFolderLeavesNothing)
{
    set_values({"/a", "/b", "/c"});
    combo->set_text("/c");
    events.clear();
    // Removal runs on the release of Ctrl+R, with /c, the last row, selected.
    EXPECT_TRUE(send_key(stored_view(), GDK_KEY_r, GDK_CONTROL_MASK, GDK_KEY_RELEASE));
    EXPECT_EQ(combo->get_values(), (Strings{"/a", "/b"}));
    EXPECT_EQ(selected_row(), 1);  // the last went: the one before it
    EXPECT_EQ(events, (Strings{"list-value-removed:/c", "list-values-changed:[/a,/b]"}));

    set_values({"/only"});
    combo->set_text("/only");
    events.clear();
    // With one folder left, removing it leaves no rows and so no selection, and the list signal
    // carries an empty list.
    get<Gtk::Button>("button_remove").clicked();
    EXPECT_EQ(combo->get_values_count(), 0);
    EXPECT_EQ(selected_row(), std::nullopt);
    EXPECT_EQ(events, (Strings{"list-value-removed:/only", "list-values-changed:[]"}));

    // Nothing left: keys and buttons select and emit nothing.
    events.clear();
    get<Gtk::Button>("button_remove").clicked();
    // With no stored folders, the arrow key, the remove button and the Ctrl+Down release all do
    // nothing: no selection and no signals.
    send_key(entry(), GDK_KEY_Up);
    send_key(stored_view(), GDK_KEY_Down, GDK_CONTROL_MASK, GDK_KEY_RELEASE);
    EXPECT_EQ(selected_row(), std::nullopt);
    EXPECT_TRUE(events.empty());
}

TEST_F(PathComboChooserTest, EditingInPlaceStoresTheTextWithoutSeparatorsSilently)
{
    set_values({"/a", "/b"});
    combo->set_text("/b");
    events.clear();
    // The cell renderer is a builder object, not a widget, so it is fetched with get_object and
    // wrapped to reach its editable property.
    auto* cell = dynamic_cast<Gtk::CellRendererText*>(
        Glib::wrap(GTK_CELL_RENDERER(combo->get_builder()->get_object("stored_values_cellrenderertext")->gobj())));
    ASSERT_NE(cell, nullptr);
    // Ctrl+E on release makes the cell editable for the selected row.
    EXPECT_TRUE(send_key(stored_view(), GDK_KEY_e, GDK_CONTROL_MASK, GDK_KEY_RELEASE));
    EXPECT_TRUE(cell->property_editable().get_value());
    // Emitting "edited" stands in for finishing an edit; the path "1" is the second row, and the
    // trailing slashes are stripped before storing.
    g_signal_emit_by_name(cell->gobj(), "edited", "1", "/edited///");
    EXPECT_EQ(combo->get_values(), (Strings{"/a", "/edited"}));
    // Storing the edit switches editing off again, and the edit is not announced as a list change.
    EXPECT_FALSE(cell->property_editable().get_value());
    EXPECT_TRUE(events.empty());
}

TEST_F(PathComboChooserTest, SetTextRefreshesLabelTooltipDefaultAndAnnouncesOnlyRealChanges)
{
    // The third argument true stores the text as the default, which enables the default button and
    // puts the path in its tooltip; the second argument true leaves the cursor at the end.
    combo->set_text("/home/user/films", true, true);
    EXPECT_TRUE(get<Gtk::Button>("button_default").get_sensitive());
    EXPECT_EQ(get<Gtk::Button>("button_default").get_tooltip_text(),
              "Restore the default value in the text entry:\n/home/user/films");
    EXPECT_EQ(get<Gtk::Box>("entry_combobox_hbox").get_tooltip_text(), "/home/user/films");
    EXPECT_EQ(entry().get_position(), static_cast<int>(combo->get_text().size()));
    // With false as the second argument the cursor goes to position 0.
    combo->set_text("/tmp", false);
    EXPECT_EQ(entry().get_position(), 0);

    events.clear();
    // The text is already "/tmp", so even with the fourth argument true no text-changed signal is
    // emitted.
    combo->set_text("/tmp", true, false, true);  // unchanged: no announcement
    EXPECT_TRUE(events.empty());
    // Ctrl+D restores the stored default and, like the arrow keys, records the change twice.
    EXPECT_TRUE(send_key(entry(), GDK_KEY_d, GDK_CONTROL_MASK));
    EXPECT_EQ(combo->get_text(), "/home/user/films");
    EXPECT_EQ(events, (Strings{"text-changed:/home/user/films", "text-changed:/home/user/films"}));

    struct Case {
        const char* text;
        const char* label;
    };
    // The label takes the last path component after stripping trailing separators:
    // "/home/user/films/" gives "films". A path made only of separators gives "/", a path without
    // separators is shown whole, and an empty text gives an empty label.
    const Case cases[] = {{"/home/user/films/", "films"}, {"/", "/"}, {"///", "/"}, {"relative", "relative"}, {"", ""}};
    combo->set_show_folder_name_on_button(true);
    for (const auto& c : cases) {
        combo->set_text(c.text);
        EXPECT_EQ(get<Gtk::Label>("folder_name_label").get_text(), c.label) << c.text;
    }
    // Turning the setting off clears the label at once.
    combo->set_show_folder_name_on_button(false);
    EXPECT_EQ(get<Gtk::Label>("folder_name_label").get_text(), "");
    // A hidden entry shows the name on the button whatever the setting.
    combo->set_path_entry_visible(false);
    combo->set_text("/srv/music");
    EXPECT_EQ(get<Gtk::Label>("folder_name_label").get_text(), "music");
}

TEST_F(PathComboChooserTest, SettersIgnoreValuesOfTheWrongKind)
{
    // Each boolean setter takes only a real bool: a string, the numbers 0 and 1, a null Value and
    // a list are all ignored, as the checks below show against the defaults.
    combo->set_filechooser_button_visible(Value("no"));
    combo->set_path_entry_visible(Value(0));
    combo->set_auto_complete_enabled(Value());
    combo->set_show_hidden_files(Value(List{}));
    combo->set_show_folder_name_on_button(Value(1));
    EXPECT_TRUE(combo->get_filechooser_button_visible());
    EXPECT_TRUE(combo->get_path_entry_visible());
    EXPECT_TRUE(combo->get_auto_complete_enabled());
    EXPECT_FALSE(combo->get_show_hidden_files());
    EXPECT_FALSE(combo->get_show_folder_name_on_button());

    // A value of the right kind is applied, and here it hides the file-chooser button.
    combo->set_filechooser_button_visible(Value(false));
    EXPECT_FALSE(get<Gtk::Button>("button_open_dialog").get_visible());

    set_values({"/a"});
    combo->set_values(Value("not a list"));
    // A list that holds a non-string is rejected as a whole, so "/b" is not stored either.
    combo->set_values(Value(List{Value("/b"), Value(3)}));
    EXPECT_EQ(combo->get_values(), Strings{"/a"});

    struct Rows {
        Value value;
        int rows;
    };
    // An int is used as given, a numeric string is parsed, 12.9 is cut to 12, and text that is not
    // a number or a null Value gives 20, not the previous 25.
    const Rows rows[] = {{Value(7), 7}, {Value("25"), 25}, {Value("many"), 20}, {Value(), 20}, {Value(12.9), 12}};
    for (const auto& r : rows) {
        combo->set_max_popup_rows(r.value);
        EXPECT_EQ(combo->get_max_popup_rows(), r.rows) << r.value.repr();
    }

    combo->set_accelerator_string(Value("<Primary>space"));
    // A null Value leaves the accelerator as it was, while a number throws invalid_argument, with
    // the value in the message, and also leaves it unchanged.
    combo->set_accelerator_string(Value());
    EXPECT_EQ(combo->get_accelerator_string(), "<Primary>space");
    try {
        combo->set_accelerator_string(Value(5));
        ADD_FAILURE() << "a number was taken as an accelerator";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TypeError when setting accelerator string: 5");
    }
    EXPECT_EQ(combo->get_accelerator_string(), "<Primary>space");
}

TEST_F(PathComboChooserTest, CtrlHInTheEntryFlipsHiddenFolders)
{
    EXPECT_TRUE(send_key(entry(), GDK_KEY_h, GDK_CONTROL_MASK));
    EXPECT_TRUE(combo->get_show_hidden_files());
    // With Shift the keyval is the capital H, and it flips the setting just as well; the two flips
    // are recorded in order.
    EXPECT_TRUE(send_key(entry(), GDK_KEY_H, GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    EXPECT_FALSE(combo->get_show_hidden_files());
    EXPECT_EQ(events, (Strings{"show-hidden-files-toggled:true", "show-hidden-files-toggled:false"}));
}

TEST_F(PathComboChooserTest, TheCompletionKeyIsPassedOnWhenCompletionIsOff)
{
    // Both settings run on the same widget, so the second pass also checks that turning completion
    // off takes effect on a widget where it was on.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        combo->set_auto_complete_enabled(Value(enabled));
        combo->set_text("/nonexistent-folder-for-the-test");
        entry().grab_focus();
        ASSERT_TRUE(entry().is_focus());
        // Through the window, as a real key press goes: a key the entry does
        // not consume moves the focus.
        send_key(window, GDK_KEY_Tab);
        // True means the entry consumed Tab; false means the window moved the focus on to
        // other_button.
        EXPECT_EQ(entry().is_focus(), enabled);
    }
}

TEST_F(PathComboChooserTest, HidingTheButtonThenTheEntryBringsTheEntryBack)
{
    open_properties();
    EXPECT_EQ(config_dialog().get_transient_for(), &window);
    auto& button_check = get<Gtk::CheckButton>("show_filechooser_checkbutton");
    auto& entry_check = get<Gtk::CheckButton>("show_path_entry_checkbutton");
    auto& name_check = get<Gtk::CheckButton>("show_folder_name_on_button_checkbutton");
    // Filling the dialog's controls from the current settings emits no signals.
    EXPECT_TRUE(events.empty());  // loading the controls announces nothing
    EXPECT_TRUE(name_check.get_sensitive());
    button_check.set_active(false);
    EXPECT_FALSE(name_check.get_sensitive());
    EXPECT_FALSE(combo->get_filechooser_button_visible());
    // Hiding the entry while the file-chooser button is already hidden is refused: the check goes
    // back on and the entry stays, after announcing false and then true.
    entry_check.set_active(false);
    EXPECT_TRUE(entry_check.get_active());
    EXPECT_TRUE(combo->get_path_entry_visible());
    EXPECT_TRUE(entry().get_visible());
    EXPECT_FALSE(get<Gtk::Button>("button_open_dialog").get_visible());
    EXPECT_EQ(events, (Strings{"show-filechooser-toggled:false", "show-path-entry-toggled:false",
                               "show-path-entry-toggled:true"}));

    // The other order: the entry comes back as well.
    button_check.set_active(true);
    entry_check.set_active(false);
    events.clear();
    button_check.set_active(false);
    EXPECT_TRUE(entry_check.get_active());
    EXPECT_EQ(events, (Strings{"show-filechooser-toggled:false", "show-path-entry-toggled:true"}));

    // The close button hides the dialog, which is kept for the next use.
    get<Gtk::Button>("completion_config_dialog_close_button").clicked();
    EXPECT_FALSE(config_dialog().get_visible());
}

TEST_F(PathComboChooserTest, PropertiesDialogChangesSettingsAndAnnouncesThem)
{
    open_properties();
    events.clear();
    // Each control applies its setting at once, and the signals come in the order the controls
    // were changed.
    get<Gtk::CheckButton>("enable_auto_completion_checkbutton").set_active(false);
    get<Gtk::CheckButton>("show_hidden_files_checkbutton").set_active(true);
    get<Gtk::SpinButton>("visible_rows_spinbutton").set_value(7);
    get<Gtk::CheckButton>("show_folder_name_on_button_checkbutton").set_active(true);
    EXPECT_FALSE(combo->get_auto_complete_enabled());
    EXPECT_TRUE(combo->get_show_hidden_files());
    EXPECT_EQ(combo->get_max_popup_rows(), 7);
    EXPECT_TRUE(combo->get_show_folder_name_on_button());
    EXPECT_EQ(events, (Strings{"auto-complete-enabled-toggled:false", "show-hidden-files-toggled:true",
                               "max-rows-changed:7", "show-folder-name-on-button:true"}));
    // Ctrl+H in the dialog flips the hidden check.
    events.clear();
    // In the dialog Ctrl+H flips the hidden-files check, which turns the setting back off and
    // announces it.
    EXPECT_TRUE(send_key(config_dialog(), GDK_KEY_h, GDK_CONTROL_MASK));
    EXPECT_FALSE(combo->get_show_hidden_files());
    EXPECT_EQ(events, Strings{"show-hidden-files-toggled:false"});
}

TEST_F(PathComboChooserTest, AcceleratorCaptureStoresTheKeyAloneForAnInvalidCombination)
{
    struct Case {
        guint key;
        guint state;
        const char* name;
    };
    // Ctrl+Tab is not a valid accelerator, so only the key is stored; Ctrl is stored as <Primary>;
    // the Num Lock mask (MOD2) is dropped, leaving <Alt>F5.
    const Case cases[] = {
        {GDK_KEY_Tab, GDK_CONTROL_MASK, "Tab"},  // Ctrl+Tab is no accelerator
        {GDK_KEY_x, GDK_CONTROL_MASK, "<Primary>x"},
        {GDK_KEY_F5, GDK_MOD1_MASK | GDK_MOD2_MASK, "<Alt>F5"},  // Num Lock is not a modifier here
    };
    open_properties();
    auto& button = get<Gtk::ToggleButton>("set_completion_accelerator_button");
    const std::string tooltip = button.get_tooltip_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Activating the toggle starts capturing: the other controls are made insensitive and the
        // tooltip asks for the keys.
        button.set_active(true);
        EXPECT_FALSE(get<Gtk::Frame>("config_general_frame").get_sensitive());
        EXPECT_FALSE(get<Gtk::CheckButton>("show_hidden_files_checkbutton").get_sensitive());
        EXPECT_EQ(button.get_tooltip_text(), "Press the accelerator keys for triggering auto-completion");
        // The capture takes the key release sent to the dialog, stores it, emits accelerator-set,
        // releases the toggle and restores the controls and the tooltip.
        EXPECT_TRUE(send_key(config_dialog(), c.key, c.state, GDK_KEY_RELEASE));
        EXPECT_EQ(combo->get_accelerator_string(), c.name);
        EXPECT_EQ(events, Strings{std::string("accelerator-set:") + c.name});
        EXPECT_FALSE(button.get_active());
        EXPECT_TRUE(get<Gtk::Frame>("config_general_frame").get_sensitive());
        EXPECT_EQ(button.get_tooltip_text(), tooltip);
        // The expected label is GTK's label for the bare key, so the check follows whatever label
        // GTK gives Tab.
        gchar* label = gtk_accelerator_get_label(c.key, GdkModifierType(0));
        if (std::string(c.name) == "Tab") {
            EXPECT_EQ(get<Gtk::Label>("completion_accelerator_label").get_text(), label);
        }
        g_free(label);
    }
    // Clicking again ends a capture without storing anything; so does Close.
    button.set_active(true);
    button.set_active(false);
    EXPECT_TRUE(get<Gtk::Frame>("config_short_cuts_frame").get_sensitive());
    button.set_active(true);
    // Close during a capture only ends the capture, so the dialog stays open and the accelerator
    // stays at the last stored "<Alt>F5".
    get<Gtk::Button>("completion_config_dialog_close_button").clicked();
    EXPECT_FALSE(button.get_active());
    EXPECT_TRUE(config_dialog().get_visible());  // the first close only ends the capture
    EXPECT_EQ(combo->get_accelerator_string(), "<Alt>F5");
}

TEST_F(PathComboChooserTest, TheNewAcceleratorCompletesInTheEntry)
{
    combo->set_accelerator_string(Value("<Primary>space"));
    std::vector<Map> requests;
    // The completer gets one map per request; collecting them shows which keys start a completion.
    combo->set_auto_completer_func([&](const Map& request) { requests.push_back(request); });
    combo->set_text("/some/te");
    // Once the accelerator is Ctrl+Space, Tab no longer starts a completion.
    send_key(entry(), GDK_KEY_Tab);
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(send_key(entry(), GDK_KEY_space, GDK_CONTROL_MASK));
    ASSERT_EQ(requests.size(), 1u);
    // The request carries the entry text, a forward completion flag and the current hidden-files
    // setting.
    EXPECT_EQ(requests[0]["completion_text"], Value("/some/te"));
    EXPECT_EQ(requests[0]["forward_completion"], Value(true));
    EXPECT_EQ(requests[0]["show_hidden_files"], Value(false));
}

TEST_F(PathComboChooserTest, PopupPlacementArithmetic)
{
    struct Case {
        const char* name;
        PopupMeasures m;
        PopupGeometry expected;
    };
    PopupMeasures base;
    base.origin_x = 100;
    base.origin_y = 100;
    base.align_width = 300;
    base.align_height = 30;
    base.window_width = 50;
    base.window_height = 50;
    base.list_width = 200;
    base.has_buttonbox = true;
    base.buttonbox_width = 90;
    base.buttonbox_height = 200;
    base.monitor_width = 1280;
    base.monitor_height = 1024;
    base.max_rows = 20;
    // Rows are 25 high, so list_height is rows * 25 and every expected row height is 25 whenever
    // there are rows.
    auto with = [&](int rows, int buttonbox_height, auto change) {
        PopupMeasures m = base;
        m.rows = rows;
        m.list_height = rows * 25;
        m.buttonbox_height = buttonbox_height;
        change(m);
        return m;
    };
    auto none = [](PopupMeasures&) {};
    // y is origin_y + align_height = 130 below the widget. With 3 rows the width is 200 + 90 + 10
    // = 300 and the height is 3 * 25 + 8 = 83, but a 200-high button box raises it to 200 + 8. At
    // x 1200, 1200 + 300 passes 1280, so x becomes 1280 - 300 = 980, and x -40 is clamped to 0. At
    // y 980 only 1024 - 1010 = 14 is free below, so the popup goes above: 980 - 83 = 897.
    const Case cases[] = {
        // 30 rows cut to 20, room for the scroll bar: 200 + 90 + 10 + 15.
        {"30 rows", with(30, 200, none), {100, 130, 315, 20 * 25 + 8, 25}},
        {"3 rows", with(3, 40, none), {100, 130, 300, 3 * 25 + 8, 25}},
        {"3 rows under a tall button box", with(3, 200, none), {100, 130, 300, 208, 25}},
        {"off the right edge", with(3, 40, [](PopupMeasures& m) { m.origin_x = 1200; }), {980, 130, 300, 83, 25}},
        {"off the left edge", with(3, 40, [](PopupMeasures& m) { m.origin_x = -40; }), {0, 130, 300, 83, 25}},
        {"above when below is short",
         with(3, 40, [](PopupMeasures& m) { m.origin_y = 980; }),
         {100, 980 - 83, 300, 83, 25}},
        {"cut to the larger side",
         with(30, 40,
              [](PopupMeasures& m) {
                  // 508 fits neither side: 400 - 180 = 220 is free below and 150 above, so it
                  // takes the larger side below and is cut to 220, while keeping the scroll-bar
                  // width 315.
                  m.monitor_height = 400;
                  m.origin_y = 150;
              }),
         {100, 180, 315, 220, 25}},
        {"no button box, empty list",
         with(0, 0,
              [](PopupMeasures& m) {
                  // With no rows, no list width and no button box, the geometry falls back to the
                  // window's own 50 by 50, and the row height is 0.
                  m.has_buttonbox = false;
                  m.list_width = 0;
                  m.align_width = 20;
              }),
         {100, 130, 50, 50, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the arithmetic is checked; no widget is measured here.
        const PopupGeometry g = compute_popup_geometry(c.m);
        EXPECT_EQ(g.x, c.expected.x);
        EXPECT_EQ(g.y, c.expected.y);
        EXPECT_EQ(g.width, c.expected.width);
        EXPECT_EQ(g.height, c.expected.height);
        EXPECT_DOUBLE_EQ(g.row_height, c.expected.row_height);
    }
}

TEST_F(PathComboChooserTest, StoredPopupIsAsTallAsItsRowsUpToTheMaximum)
{
    // 30 rows go over the maximum of 20 and 3 rows stay under it, which covers both branches of
    // the height.
    for (const int count : {30, 3}) {
        SCOPED_TRACE(count);
        Strings values;
        for (int i = 0; i < count; ++i) values.push_back("/folder/number/" + std::to_string(i));
        set_values(values);
        // This text selects row 1, which the popup keeps selected when it opens.
        combo->set_text("/folder/number/1");
        auto& toggle = get<Gtk::ToggleButton>("button_toggle_dropdown");
        toggle.set_active(true);
        ASSERT_TRUE(stored_window().get_visible());
        EXPECT_EQ(selected_row(), 1);
        int min = 0, list_height = 0, box_height = 0;
        stored_view().get_preferred_height(min, list_height);
        get<Gtk::ButtonBox>("buttonbox").get_preferred_height(min, box_height);
        // The larger of the box's preferred and allocated height is used, as the popup may size to
        // either.
        box_height = std::max(box_height, get<Gtk::ButtonBox>("buttonbox").get_allocated_height());
        const double row = static_cast<double>(list_height) / count;
        // For example, if the list prefers 750 for 30 rows, a row is 25 and the expected height is
        // max(20 * 25 + 8, box + 8) = 508 for a box up to 500 high.
        const int expected = std::max<int>(std::lround(std::min(count, 20) * row + 8), box_height + 8);
        int width = 0, height = 0;
        // The popup's height is read from its size request, which is where the computed height
        // ends up.
        stored_window().get_size_request(width, height);
        EXPECT_EQ(height, expected);
        // Escape in the list closes it and releases the toggle.
        EXPECT_TRUE(send_key(stored_view(), GDK_KEY_Escape));
        EXPECT_FALSE(stored_window().get_visible());
        EXPECT_FALSE(toggle.get_active());
    }
}

TEST_F(PathComboChooserTest, StoredPopupPicksAFolderByEnterOrDoubleClick)
{
    set_values({"/a", "/b"});
    combo->set_text("/a");
    auto& toggle = get<Gtk::ToggleButton>("button_toggle_dropdown");
    // Enter in the entry opens the popup.
    EXPECT_TRUE(send_key(entry(), GDK_KEY_Return));
    ASSERT_TRUE(stored_window().get_visible());
    send_key(stored_view(), GDK_KEY_Down, 0, GDK_KEY_RELEASE);
    events.clear();
    // Keypad Enter in the list takes the selected folder into the entry, closes the popup and
    // releases the toggle.
    EXPECT_TRUE(send_key(stored_view(), GDK_KEY_KP_Enter));
    EXPECT_EQ(combo->get_text(), "/b");
    EXPECT_FALSE(stored_window().get_visible());
    EXPECT_FALSE(toggle.get_active());
    EXPECT_EQ(events, (Strings{"text-changed:/b", "text-changed:/b"}));

    toggle.set_active(true);
    ASSERT_TRUE(stored_window().get_visible());
    stored_view().get_selection()->select(Gtk::TreePath("0"));
    // The double click has to go to the list's bin window, which must exist and be viewable before
    // an event can be addressed to it.
    ASSERT_TRUE(
        pump_until([&] { return stored_view().get_bin_window() && stored_view().get_bin_window()->is_viewable(); }));
    // gdk_event_new leaves x and y at 0, which addresses the top row, the one selected just
    // before.
    GdkEvent* event = gdk_event_new(GDK_2BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(stored_view().get_bin_window()->gobj()));
    event->button.button = 1;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(stored_view().gobj()), event);
    gdk_event_free(event);
    EXPECT_EQ(combo->get_text(), "/a");
    EXPECT_FALSE(stored_window().get_visible());
}

TEST_F(PathComboChooserTest, WheelMovesThroughTheStoredFolders)
{
    set_values({"/a", "/b", "/c"});
    combo->set_text("/a");
    auto scroll = [&](Gtk::Widget& w, GdkScrollDirection direction, guint state) {
        GdkEvent* event = gdk_event_new(GDK_SCROLL);
        event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w.gobj())));
        event->scroll.direction = direction;
        event->scroll.state = state;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        const bool handled = gtk_widget_event(w.gobj(), event);
        gdk_event_free(event);
        return handled;
    };
    EXPECT_TRUE(scroll(entry(), GDK_SCROLL_DOWN, 0));
    EXPECT_EQ(combo->get_text(), "/b");
    // The toggle treats any direction other than down as up, so left goes back from /b to /a.
    EXPECT_TRUE(scroll(get<Gtk::ToggleButton>("button_toggle_dropdown"), GDK_SCROLL_LEFT, 0));  // not down: up
    EXPECT_EQ(combo->get_text(), "/a");
    // Over the list the entry stays; with Ctrl the row moves.
    get<Gtk::ToggleButton>("button_toggle_dropdown").set_active(true);
    ASSERT_TRUE(stored_window().get_visible());
    events.clear();
    // With Ctrl, scrolling over the list moves the selected row: /a at row 0 wraps up onto /c,
    // while the entry text stays.
    EXPECT_TRUE(scroll(stored_view(), GDK_SCROLL_UP, GDK_CONTROL_MASK));
    EXPECT_EQ(combo->get_text(), "/a");
    EXPECT_EQ(combo->get_values(), (Strings{"/c", "/b", "/a"}));
    EXPECT_EQ(events, (Strings{"list-values-reordered:[/a,/c]", "list-values-changed:[/c,/b,/a]"}));
}

TEST_F(PathComboChooserTest, FolderDialogAnswersThroughItsResponse)
{
    const std::string folder = g_get_tmp_dir();
    combo->set_text(folder);
    // Built at its first opening only.
    EXPECT_FALSE(combo->get_builder()->get_object("filechooserdialog"));
    get<Gtk::Button>("button_open_dialog").clicked();
    auto& dialog = get<Gtk::Dialog>("filechooserdialog");
    EXPECT_TRUE(dialog.get_visible());
    EXPECT_TRUE(dialog.get_modal());
    auto& chooser = get<Gtk::FileChooserWidget>("filechooser_widget");
    ASSERT_TRUE(chooser.set_current_folder("/"));
    // Waits until the chooser reports "/" as its folder before the dialog is answered.
    pump_until([&] { return chooser.get_current_folder() == "/"; });
    // Cancel hides the dialog and keeps the entry text.
    dialog.response(Gtk::RESPONSE_CANCEL);
    EXPECT_FALSE(dialog.get_visible());
    EXPECT_EQ(combo->get_text(), folder);

    get<Gtk::Button>("button_open_dialog").clicked();
    ASSERT_TRUE(chooser.set_current_folder("/"));
    pump_until([&] { return chooser.get_current_folder() == "/"; });
    events.clear();
    // Any response other than cancel, here 0, takes the chooser's folder into the entry.
    dialog.response(0);
    EXPECT_FALSE(dialog.get_visible());
    EXPECT_EQ(combo->get_text(), "/");
    // Checking for an empty list first keeps back() from being called on an empty vector.
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "text-changed:/");
}

TEST_F(PathComboChooserTest, SensitivityCoversTheWholeRow)
{
    // Making the combo insensitive also makes the entry, the open button and the dropdown toggle
    // insensitive.
    combo->set_sensitive(false);
    EXPECT_FALSE(entry().get_sensitive());
    EXPECT_FALSE(get<Gtk::Button>("button_open_dialog").get_sensitive());
    EXPECT_FALSE(get<Gtk::ToggleButton>("button_toggle_dropdown").get_sensitive());
    combo->set_sensitive(true);
    EXPECT_TRUE(entry().get_sensitive());
}

}  // namespace
}  // namespace ostrel::gtkui
