// The pieces both popups of the folder chooser row share: a one-column list
// of folder texts, the keys and wheel directions they react to, and the
// folder text without its trailing separators.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/liststore.h>
#include <gtkmm/treeview.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::gtkui {

// `text` without its trailing "/" and "\" characters; a lone "/" stays.
std::string strip_trailing_separators(std::string text);

// Key tests both popups and the entry share: the modifiers under the
// toolkit's default mask, and the arrow and Enter keys of the main block
// and the keypad.
guint key_modifiers(guint state);
bool is_up_key(guint keyval);
bool is_down_key(guint keyval);
bool is_enter_key(guint keyval);
// Control with the letter `letter` (given in lower case), whatever the case
// of the key value.
bool is_ctrl_letter(const GdkEventKey& event, guint letter);
// Escape, or Up with exactly Alt: the keys that close either popup.
bool is_close_popup_key(const GdkEventKey& event);

enum class ScrollDirection { none, up, down };

// A wheel event's direction: down, or up for every other one.
ScrollDirection scroll_direction(const GdkEventScroll& event);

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

}  // namespace ostrel::gtkui
