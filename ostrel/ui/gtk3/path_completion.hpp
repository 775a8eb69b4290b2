// Folder-name completion for the path entry of the folder chooser row, and
// the pieces the row's two popups share: a one-column list of folder texts
// and a borderless popup window placed against a widget of the row.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/builder.h>
#include <gtkmm/entry.h>
#include <gtkmm/liststore.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/treeview.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// `text` without its trailing "/" and "\" characters; a lone "/" stays.
std::string strip_trailing_separators(std::string text);

// The longest common beginning, in characters, of all the texts ("" for none).
std::string common_prefix(const std::vector<std::string>& texts);

// Key tests both popups and the entry share: the modifiers under the
// toolkit's default mask, and the arrow and Enter keys of the main block
// and the keypad.
guint key_modifiers(guint state);
bool is_up_key(guint keyval);
bool is_down_key(guint keyval);
bool is_enter_key(guint keyval);

enum class ScrollDirection { none, up, down };

// Everything the placement of a popup depends on, in pixels.
struct PopupMeasures {
    int origin_x = 0, origin_y = 0;           // screen position of the alignment widget
    int align_width = 0, align_height = 0;    // its allocation
    int window_width = 0, window_height = 0;  // the popup window's natural size
    int list_width = 0, list_height = 0;      // the list's natural size
    int rows = 0;
    int max_rows = 0;
    bool has_buttonbox = false;
    int buttonbox_width = 0, buttonbox_height = 0;  // larger of natural and allocated
    int monitor_x = 0, monitor_y = 0, monitor_width = 0, monitor_height = 0;
};

struct PopupGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    double row_height = 0;  // 0 when it could not be measured
};

// Where the popup goes and how large it is: as many rows as the list holds
// up to the maximum (plus room for a scroll bar when cut), never narrower
// than the alignment widget, kept on the monitor, below the widget when it
// fits there, else above, else on the side with more room.
PopupGeometry compute_popup_geometry(const PopupMeasures& m);

// A one-column list store of folder texts shown in a tree view: reading and
// replacing the values, selection, and moving through the rows.
class ValueList {
public:
    ValueList(Gtk::TreeView& view, Glib::RefPtr<Gtk::ListStore> store);
    virtual ~ValueList() = default;

    std::vector<std::string> get_values() const;
    int values_count() const;
    // Replaces the rows; with preserve_selection the selected row index is
    // selected again when it still exists.
    void set_values(const std::vector<std::string>& values, bool preserve_selection = true);
    std::optional<int> selected_index() const;
    std::optional<std::string> selected_value() const;
    std::optional<std::string> value_at(int index) const;
    // Cursor and selection on row `index`.
    void select_index(int index);
    void clear_selection();
    // The first row equal to `value` gets the cursor; without one the first
    // row does when select_first, else nothing stays selected.
    void set_selected_value(const std::string& value, bool select_first = false);

    // Moves the selection one row (wrapping) from `start`, or from the
    // selected row; with swap the two rows change places (on_swapped gets
    // the moved text and the one it traded places with); with set_entry the
    // row's text goes to on_set_entry. Returns the row reached, if any.
    std::optional<int> handle_list_scroll(ScrollDirection direction, std::optional<int> start = std::nullopt,
                                          bool set_entry = false, bool swap = false);

    std::function<void(const std::string& moved, const std::string& other)> on_swapped;
    std::function<void(const std::string& text)> on_set_entry;

    Gtk::TreeView& treeview() { return view_; }
    const Glib::RefPtr<Gtk::ListStore>& store() const { return store_; }

protected:
    Gtk::TreeView& view_;
    Glib::RefPtr<Gtk::ListStore> store_;
};

// A borderless popup window holding a list (and, for the stored folders, a
// button box), placed against an alignment widget of the row. While shown
// it holds the pointer and the keyboard.
class PathChooserPopup {
public:
    PathChooserPopup(int min_rows, int max_visible_rows, Gtk::Window& window, Gtk::Widget& align_widget,
                     Gtk::TreeView& list, Gtk::Widget* buttonbox = nullptr);
    virtual ~PathChooserPopup();

    // Measures the widgets and computes the placement (also stores the row
    // height it found).
    PopupGeometry get_position();
    // Nothing with fewer rows than the minimum; else sizes, moves and shows.
    void set_window_position_and_size();
    bool is_popped_up() const;
    // Seat grab of pointer and keyboard for the window. False when either
    // is refused.
    bool grab_pointer_and_keyboard();
    void release_grabs();
    // Whether a button press at the screen position lies outside the window.
    bool press_outside_window(const GdkEventButton& event) const;
    // Scrolls `scrolled` by three rows up or down (down only when the list
    // has at least the maximum rows).
    void scroll_list_window(ScrollDirection direction, Gtk::ScrolledWindow& scrolled);

    int min_rows;
    int max_visible_rows;
    double row_height = 0;

    Gtk::Window& popup_window() { return window_; }

protected:
    Gtk::Window& window_;
    Gtk::Widget& align_;
    Gtk::TreeView& list_;
    Gtk::Widget* buttonbox_;
    bool grabbed_ = false;
};

// The completion list of the builder file.
class CompletionList : public ValueList {
public:
    explicit CompletionList(const Glib::RefPtr<Gtk::Builder>& builder);

protected:
    Gtk::ScrolledWindow& scrolled_;
};

// The popup listing the completions below the text entry.
class PathCompletionPopup : public CompletionList, public PathChooserPopup {
public:
    PathCompletionPopup(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry, int max_visible_rows);
    ~PathCompletionPopup() override;

    // Places, shows and grabs; the focus goes back to the entry and the row
    // matching its text (else the first) is selected. Nothing with an empty
    // list; a refused grab hides it again.
    void popup();
    void popdown();
    // Keeps the rows that begin with `text` and selects the equal one (else
    // the first); an open popup is placed again.
    void narrow(const std::string& text);
    void scroll(ScrollDirection direction);

    bool show_hidden_files = false;
    Gtk::ScrolledWindow& scrolled_window() { return scrolled_; }

private:
    Gtk::Entry& entry_;
    std::unique_ptr<Gtk::Window> owned_window_;
};

// Completes folder names in the entry: asks the completion step for the
// sub-folders matching the typed text, puts their common beginning into the
// entry and lists them in the popup when several remain.
class PathAutoCompleter {
public:
    using CompletionFunc = std::function<void(const Map& request)>;

    // `set_entry_text` replaces the entry text as the row's owner does when
    // the user picks a text (announcing the change).
    PathAutoCompleter(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry, int max_visible_rows,
                      std::function<void(const std::string&)> set_entry_text);
    ~PathAutoCompleter();
    PathAutoCompleter(const PathAutoCompleter&) = delete;
    PathAutoCompleter& operator=(const PathAutoCompleter&) = delete;

    // The builder handlers of the completion popup and of the entry's text
    // insertion and deletion.
    void add_handlers(HandlerMap& handlers);

    // Asks for the completions of `value` (the entry text when empty).
    void do_completion(std::string value = {}, bool forward_completion = true);
    // Finishes a completion with its answer. An answer for another text
    // than the last request is dropped.
    void complete(const Map& answer);
    // Replaces the completion step; an empty function restores the default
    // (the local folder completion, answered at once).
    void set_completer_func(CompletionFunc func);

    void set_use_popup(bool use_popup) { use_popup_ = use_popup; }
    bool use_popup() const { return use_popup_; }
    bool auto_complete_enabled = true;
    std::string accelerator_string = "Tab";
    // Whether the key with the modifiers (under the default mask) names the
    // completion accelerator.
    bool is_auto_completion_accelerator(guint keyval, guint state) const;

    // While set, deleting entry text does not complete again.
    bool block_delete_reaction = false;

    PathCompletionPopup& popup() { return popup_; }

private:
    bool on_popup_key_press(GdkEventKey* event);
    bool on_list_key_press(GdkEventKey* event);
    void on_insert_text(const std::string& inserted);
    void on_delete_text(int start, int end);
    void forward_key_to_entry(GdkEventKey* event);

    Gtk::Entry& entry_;
    PathCompletionPopup popup_;
    std::function<void(const std::string&)> set_entry_text_;
    CompletionFunc completer_;
    bool use_popup_ = true;
    std::optional<std::string> pending_text_;
    // Handlers bound in the builder file reach this object through it; it
    // is cleared on destruction so that a late signal finds nothing.
    std::shared_ptr<PathAutoCompleter*> self_;
};

}  // namespace ostrel::gtkui
