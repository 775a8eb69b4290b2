// Driving a real GTK interface the way a person does: widgets found by
// their builder ids, menu items and buttons activated as a click does,
// right clicks synthesised on a tree view, list rows read as they are drawn
// (through the column's own cell functions), and screenshots of a window.
#pragma once

#include <gtkmm.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

// Initialises GTK and gtkmm once for the process; throws when no display
// can be opened.
void init_gtk();

// The widget under `root` (itself, its children, the submenus of its menu
// items) whose builder id is `id`; nullptr when there is none.
Gtk::Widget* find_by_id(Gtk::Widget& root, std::string_view id);

// As find_by_id, cast; throws naming the id when missing or of another type.
template <class T>
T& widget_by_id(Gtk::Widget& root, std::string_view id)
{
    auto* widget = dynamic_cast<T*>(find_by_id(root, id));
    if (!widget) throw std::runtime_error("no widget of the expected type with the id " + std::string(id));
    return *widget;
}

// A builder's widget, cast; throws naming the id when missing.
template <class T>
T& builder_widget(const Glib::RefPtr<Gtk::Builder>& builder, const std::string& id)
{
    T* widget = nullptr;
    builder->get_widget(id, widget);
    if (!widget) throw std::runtime_error("the builder holds no widget " + id);
    return *widget;
}

// The click on a menu item: activates it and closes the menus it was in.
void click_menu_item(Gtk::MenuItem& item);
// The click on a tool button.
void click_tool_button(Gtk::ToolButton& button);
// The click on a button; refused (thrown) when no pointer could make it:
// the button is not shown or not sensitive.
void click_button(Gtk::Button& button);
// The click on a column header.
void click_column_header(Gtk::TreeView& view, const std::string& title);
Gtk::TreeViewColumn* column_titled(Gtk::TreeView& view, const std::string& title);

// A press of the right mouse button in the middle of a row of the view.
void right_click_row(Gtk::TreeView& view, const Gtk::TreeModel::Path& path);

// The rows of the view's model in the order shown; none without a model.
std::vector<Gtk::TreeModel::iterator> view_rows(Gtk::TreeView& view);
// The text the first text or progress renderer of the column draws for a
// row of the view's model; "" when it draws none.
std::string cell_text(Gtk::TreeView& view, const std::string& title, const Gtk::TreeModel::iterator& row);
// The value the column's progress bar draws for the row; -1 without one.
int cell_progress(Gtk::TreeView& view, const std::string& title, const Gtk::TreeModel::iterator& row);

// A press of mouse button `button` in the middle of the widget, delivered
// to the widget as the pointer would. Answers whether a handler took it.
bool press_button(Gtk::Widget& widget, guint button);

// A key press (and its release) sent to the widget, as the keyboard would
// deliver it while the widget has the focus. Answers whether a handler of
// the press took it.
bool press_key(Gtk::Widget& widget, guint keyval, GdkModifierType state = GdkModifierType(0));

// The colour (red, green, blue, 0-255) the screen shows at (x, y) of a
// realized widget; none when it cannot be read.
std::optional<std::array<int, 3>> widget_pixel(Gtk::Widget& widget, int x, int y);

// The texts of the labels at and under `widget`, each followed by a line
// break, in the order of the widget tree.
std::string label_texts(Gtk::Widget& widget);

// The visible dialog with a widget of builder id `id`, or nullptr.
Gtk::Window* visible_window_with(std::string_view id);

// Asks for a fresh paint of the window and runs the loop through
// `run_until` until it is done: a screenshot taken right after the loop
// saw a change may otherwise show the frame before it.
bool await_painted(Gtk::Window& window, const std::function<bool(const std::function<bool()>&)>& run_until);

// Saves what the window shows as a PNG file; false when it could not be read.
bool save_screenshot(Gtk::Window& window, const std::filesystem::path& file);

}  // namespace ostrel::test
