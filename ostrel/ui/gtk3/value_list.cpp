/*
 * Holds the key and wheel helpers and the ValueList class that the folder chooser's popups build
 * on. ValueList wraps a tree view and its one-column list store, and reads path index 0 as the row
 * number. Reads and selection go through values_count, value_at and select_index, and the last two
 * check the index against the row count. handle_list_scroll moves cursor and selection one row
 * with wrap-around, and can swap rows or pass the reached text to callbacks the owner sets.
 */
#include "ostrel/ui/gtk3/value_list.hpp"

#include <gtk/gtk.h>

#include <algorithm>

namespace ostrel::gtkui {

guint key_modifiers(guint state)
{
    // Drops lock and other non-default modifier bits, so Caps Lock or Num Lock don't spoil the
    // equality test in is_close_popup_key.
    return state & gtk_accelerator_get_default_mod_mask();
}

bool is_up_key(guint keyval)
{
    return keyval == GDK_KEY_Up || keyval == GDK_KEY_KP_Up;
}

bool is_down_key(guint keyval)
{
    return keyval == GDK_KEY_Down || keyval == GDK_KEY_KP_Down;
}

bool is_enter_key(guint keyval)
{
    return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter;
}

bool is_ctrl_letter(const GdkEventKey& event, guint letter)
{
    // Lowering the key value makes Ctrl+Shift+letter match as well.
    return (key_modifiers(event.state) & GDK_CONTROL_MASK) && gdk_keyval_to_lower(event.keyval) == letter;
}

bool is_close_popup_key(const GdkEventKey& event)
{
    // Alt+Up closes the popup only when Alt is the sole modifier left after the mask.
    return event.keyval == GDK_KEY_Escape || (is_up_key(event.keyval) && key_modifiers(event.state) == GDK_MOD1_MASK);
}

ScrollDirection scroll_direction(const GdkEventScroll& event)
{
    if (event.direction == GDK_SCROLL_DOWN) return ScrollDirection::down;
    // A smooth event counts as down only with positive delta_y; zero or negative delta, and left
    // or right scrolls, give up.
    if (event.direction == GDK_SCROLL_SMOOTH && event.delta_y > 0) return ScrollDirection::down;
    return ScrollDirection::up;
}

std::string strip_trailing_separators(std::string text)
{
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    if (text == "\\") text.clear();
    return text;
}

// ---------------------------------------------------------------- ValueList

ValueList::ValueList(Gtk::TreeView& view, Glib::RefPtr<Gtk::ListStore> store) : view_(view), store_(std::move(store)) {}

std::vector<std::string> ValueList::get_values() const
{
    std::vector<std::string> values;
    for (const auto& row : store_->children()) {
        Glib::ustring text;
        // Column 0 holds the text of every row.
        row.get_value(0, text);
        values.push_back(text.raw());
    }
    return values;
}

int ValueList::values_count() const
{
    return static_cast<int>(store_->children().size());
}

void ValueList::set_values(const std::vector<std::string>& values, bool preserve_selection)
{
    // The index is read before clear, since clearing drops the selection. The same index is
    // restored even if a different value now sits there.
    const auto selected = selected_index();
    store_->clear();
    for (const auto& v : values) store_->append()->set_value(0, Glib::ustring(v));
    if (preserve_selection && selected && *selected < values_count()) select_index(*selected);
}

std::optional<int> ValueList::selected_index() const
{
    const auto it = view_.get_selection()->get_selected();
    if (!it) return std::nullopt;
    // The store is flat, so the path's first index is the row number.
    return store_->get_path(it)[0];
}

std::optional<std::string> ValueList::value_at(int index) const
{
    if (index < 0 || index >= values_count()) return std::nullopt;
    Glib::ustring text;
    store_->children()[index]->get_value(0, text);
    return text.raw();
}

std::optional<std::string> ValueList::selected_value() const
{
    const auto index = selected_index();
    return index ? value_at(*index) : std::nullopt;
}

void ValueList::select_index(int index)
{
    // Out-of-range indexes are ignored, so callers may pass -1 or the count unchecked.
    if (index < 0 || index >= values_count()) return;
    Gtk::TreePath path;
    path.push_back(index);
    view_.set_cursor(path);
    view_.get_selection()->select(path);
}

void ValueList::clear_selection()
{
    view_.get_selection()->unselect_all();
}

void ValueList::set_selected_value(const std::string& value, bool select_first)
{
    const auto values = get_values();
    const auto found = std::find(values.begin(), values.end(), value);
    // Only the first equal value is selected when duplicates exist.
    if (found != values.end())
        select_index(static_cast<int>(found - values.begin()));
    else if (select_first && !values.empty())
        select_index(0);
    else
        clear_selection();
}

std::optional<int> ValueList::handle_list_scroll(ScrollDirection direction, std::optional<int> start, bool set_entry,
                                                 bool swap)
{
    const int count = values_count();
    if (count == 0) return std::nullopt;
    int index = 0;
    bool move = true;
    if (start) {
        index = *start;
    } else if (const auto selected = selected_index()) {
        index = *selected;
    } else {
        // With neither a start nor a selection, swapping or setting the entry has no row to act
        // on.
        if (set_entry || swap) return std::nullopt;
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        view_.get_cursor(path, column);
        // No cursor either: row 0 is selected without moving, so the first scroll lands on the
        // first row.
        if (path.empty()) {
            index = 0;
            move = false;
        } else {
            index = path[0];
        }
    }
    if (index < 0 || index >= count) return std::nullopt;
    int target = index;
    if (move && direction != ScrollDirection::none) {
        // Wraps in both directions. With 3 rows, down from 2 gives (2+1)%3 = 0, and up from 0
        // gives (0-1+3)%3 = 2.
        target = direction == ScrollDirection::down ? (index + 1) % count : (index - 1 + count) % count;
        // A one-row list wraps onto itself, so target equals index and nothing is swapped.
        if (swap && target != index) {
            // Texts are read before the swap, so on_swapped gets the moved row's text first.
            const std::string moved = *value_at(index);
            const std::string other = *value_at(target);
            store_->iter_swap(store_->children()[index], store_->children()[target]);
            if (on_swapped) on_swapped(moved, other);
        }
    }
    // After a swap the moved text sits at target, and selecting target keeps it under the cursor.
    select_index(target);
    if (set_entry && on_set_entry) on_set_entry(*value_at(target));
    return target;
}

}  // namespace ostrel::gtkui
