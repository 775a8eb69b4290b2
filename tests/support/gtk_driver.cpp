/*
 * Drives GTK widgets from tests without a real pointer or keyboard. Widgets are found by their
 * builder id. Clicks go through the GTK activation calls, while button and key presses are built
 * as GdkEvents and handed straight to gtk_widget_event. Tree-view cells are read by running a
 * column's cell data functions for a row, and pixels and screenshots are taken from the widgets'
 * windows. init_gtk must succeed before the rest is used, and the event, pixel and paint helpers
 * need realized widgets.
 */
#include "tests/support/gtk_driver.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <stdexcept>

namespace ostrel::test {

void init_gtk()
{
    // The lambda runs only on the first call, so a failed initialisation is never retried and
    // every later call throws again.
    static const bool ready = [] {
        if (!gtk_init_check(nullptr, nullptr)) return false;
        Gtk::Main::init_gtkmm_internals();
        // A change of state (a box ticked, a button made sensitive) is drawn
        // at once, not as a transition: a picture taken after the next paint
        // shows the state reached.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
        return true;
    }();
    if (!ready) throw std::runtime_error("no display: run the desktop tests through tests/support/with-xvfb");
}

Gtk::Widget* find_by_id(Gtk::Widget& root, std::string_view id)
{
    // Depth first, the widget itself before its submenu and then its children; the first match
    // wins, and nullptr means the id is nowhere below `root`.
    GtkWidget* raw = root.gobj();
    if (GTK_IS_BUILDABLE(raw)) {
        const char* name = gtk_buildable_get_name(GTK_BUILDABLE(raw));
        if (name && id == name) return &root;
    }
    // A menu item's submenu is not among its children.
    if (auto* item = dynamic_cast<Gtk::MenuItem*>(&root); item && item->get_submenu())
        if (auto* found = find_by_id(*item->get_submenu(), id)) return found;
    if (auto* container = dynamic_cast<Gtk::Container*>(&root))
        for (Gtk::Widget* child : container->get_children())
            if (auto* found = find_by_id(*child, id)) return found;
    return nullptr;
}

void click_menu_item(Gtk::MenuItem& item)
{
    if (!item.is_sensitive()) throw std::runtime_error("the menu item " + item.get_label() + " is not sensitive");
    // A click closes the whole menu tree it was in, as a real release does.
    if (auto* shell = dynamic_cast<Gtk::MenuShell*>(item.get_parent())) {
        // A TRUE last argument deactivates the shell after activating the item.
        gtk_menu_shell_activate_item(shell->gobj(), GTK_WIDGET(item.gobj()), TRUE);
        return;
    }
    // An item with no menu shell as its parent is activated alone.
    gtk_menu_item_activate(item.gobj());
}

void click_tool_button(Gtk::ToolButton& button)
{
    if (!button.is_sensitive()) throw std::runtime_error("the tool button " + button.get_label() + " is not sensitive");
    // The tool button's own button carries the click, as under a pointer.
    auto* inner = dynamic_cast<Gtk::Button*>(button.get_child());
    if (!inner) throw std::runtime_error("the tool button has no button inside");
    gtk_button_clicked(inner->gobj());
}

void click_button(Gtk::Button& button)
{
    // Unlike the menu and tool button clicks, a hidden button is refused as well. The message
    // names the builder id, or the label when the button has none.
    if (!button.is_visible() || !button.is_sensitive()) {
        const char* id = gtk_buildable_get_name(GTK_BUILDABLE(button.gobj()));
        throw std::runtime_error("the button " + (id ? std::string(id) : std::string(button.get_label())) +
                                 " is not shown or not sensitive");
    }
    gtk_button_clicked(button.gobj());
}

Gtk::TreeViewColumn* column_titled(Gtk::TreeView& view, const std::string& title)
{
    // The first column whose title matches exactly.
    for (Gtk::TreeViewColumn* column : view.get_columns())
        if (column->get_title() == title) return column;
    return nullptr;
}

void click_column_header(Gtk::TreeView& view, const std::string& title)
{
    Gtk::TreeViewColumn* column = column_titled(view, title);
    if (!column) throw std::runtime_error("no column " + title);
    gtk_tree_view_column_clicked(column->gobj());
}

void right_click_row(Gtk::TreeView& view, const Gtk::TreeModel::Path& path)
{
    Gdk::Rectangle area;
    // Uses the row's cell area in the first column; the press goes to the view's bin window, 4
    // pixels in and at mid-height, so a cell area at y 20 with a height of 24 gives y 32.
    view.get_cell_area(path, *view.get_columns().front(), area);
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    // The window is given an extra reference, because gdk_event_free releases the window the event
    // holds.
    event->button.window = GDK_WINDOW(g_object_ref(view.get_bin_window()->gobj()));
    event->button.button = 3;
    event->button.x = 4.0;
    event->button.y = area.get_y() + area.get_height() / 2.0;
    event->button.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_widget_event(GTK_WIDGET(view.gobj()), event);
    gdk_event_free(event);
}

std::vector<Gtk::TreeModel::iterator> view_rows(Gtk::TreeView& view)
{
    std::vector<Gtk::TreeModel::iterator> rows;
    // A view gets its model when its component starts.
    const auto model = view.get_model();
    if (!model) return rows;
    // Only the model's top-level rows; child rows are not visited.
    for (auto it = model->children().begin(); it; ++it) rows.push_back(it);
    return rows;
}

namespace {

// Runs the column's cell functions for the row, as drawing it does.
std::vector<Gtk::CellRenderer*> rendered_cells(Gtk::TreeView& view, const std::string& title,
                                               const Gtk::TreeModel::iterator& row)
{
    Gtk::TreeViewColumn* column = column_titled(view, title);
    if (!column) throw std::runtime_error("no column " + title);
    // Neither an expander nor expanded is assumed, whatever the row really is.
    column->cell_set_cell_data(view.get_model(), row, false, false);
    return column->get_cells();
}

}  // namespace

std::string cell_text(Gtk::TreeView& view, const std::string& title, const Gtk::TreeModel::iterator& row)
{
    for (Gtk::CellRenderer* cell : rendered_cells(view, title, row)) {
        // The first text or progress renderer, in the column's packing order, supplies the text.
        if (auto* text = dynamic_cast<Gtk::CellRendererText*>(cell)) return text->property_text().get_value();
        if (auto* progress = dynamic_cast<Gtk::CellRendererProgress*>(cell))
            return progress->property_text().get_value();
    }
    // Also the answer for a column that has neither kind of renderer.
    return "";
}

int cell_progress(Gtk::TreeView& view, const std::string& title, const Gtk::TreeModel::iterator& row)
{
    for (Gtk::CellRenderer* cell : rendered_cells(view, title, row))
        if (auto* progress = dynamic_cast<Gtk::CellRendererProgress*>(cell)) return progress->property_value();
    // -1 means the column has no progress renderer, which no real progress value uses.
    return -1;
}

bool press_button(Gtk::Widget& widget, guint button)
{
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(widget.gobj()));
    if (!window) throw std::runtime_error("a click needs a realized widget");
    const Gtk::Allocation area = widget.get_allocation();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.button = button;
    // Window coordinates: a widget without a window of its own shares its
    // parent's, where its allocation lies.
    const bool own = gtk_widget_get_has_window(GTK_WIDGET(widget.gobj()));
    // The press lands at the centre of the widget: with an allocation at x 10 and a width of 80, x
    // is 50 on the parent's window, or 40 on a window of the widget's own.
    event->button.x = (own ? 0 : area.get_x()) + area.get_width() / 2.0;
    event->button.y = (own ? 0 : area.get_y()) + area.get_height() / 2.0;
    event->button.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    const bool handled = gtk_widget_event(GTK_WIDGET(widget.gobj()), event);
    gdk_event_free(event);
    // Whether a handler claimed the press.
    return handled;
}

bool press_key(Gtk::Widget& widget, guint keyval, GdkModifierType state)
{
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(widget.gobj()));
    if (!window) throw std::runtime_error("a key press needs a realized widget");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 code = 0;
    // The hardware keycode is that of the keymap's first entry for the keyval, and stays 0 when
    // the keymap has none.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                          &count) &&
        count > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    bool handled = false;
    // A press and then its release are sent to the widget, but the answer only reports whether the
    // press was handled.
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        event->key.hardware_keycode = code;
        gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
        const bool took = gtk_widget_event(GTK_WIDGET(widget.gobj()), event);
        if (type == GDK_KEY_PRESS) handled = took;
        gdk_event_free(event);
    }
    return handled;
}

std::optional<std::array<int, 3>> widget_pixel(Gtk::Widget& widget, int x, int y)
{
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(widget.gobj()));
    if (!window) return std::nullopt;
    Gtk::Widget* top = widget.get_toplevel();
    int top_x = 0;
    int top_y = 0;
    // The point is moved into the toplevel's coordinates, because the pixel is read from the
    // toplevel's window.
    if (!top || !widget.translate_coordinates(*top, x, y, top_x, top_y)) return std::nullopt;
    GdkWindow* top_window = gtk_widget_get_window(GTK_WIDGET(top->gobj()));
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(top_window, top_x, top_y, 1, 1);
    if (!pixbuf) return std::nullopt;
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
    // Only red, green and blue are read; any alpha byte is ignored.
    const std::array<int, 3> rgb{p[0], p[1], p[2]};
    g_object_unref(pixbuf);
    return rgb;
}

std::string label_texts(Gtk::Widget& widget)
{
    std::string out;
    // Depth first, the text of each label followed by a newline, so an empty label still adds a
    // line.
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) out += label->get_text() + "\n";
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (auto* child : container->get_children()) out += label_texts(*child);
    return out;
}

Gtk::Window* visible_window_with(std::string_view id)
{
    // The first visible toplevel in which the id is found.
    for (Gtk::Window* window : Gtk::Window::list_toplevels())
        if (window->get_visible() && find_by_id(*window, id)) return window;
    return nullptr;
}

bool await_painted(Gtk::Window& window, const std::function<bool(const std::function<bool()>&)>& run_until)
{
    // A window with no frame clock, such as an unrealized one, answers false at once.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
    if (!clock) return false;
    bool painted = false;
    const gulong handler =
        g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
    window.queue_draw();
    // False when run_until stops without a paint having happened.
    const bool done = run_until([&] { return painted; });
    g_signal_handler_disconnect(clock, handler);
    return done;
}

bool save_screenshot(Gtk::Window& window, const std::filesystem::path& file)
{
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.gobj()));
    if (!gdk_window) return false;
    // The parent folders are created first; the whole window is then saved as PNG, at its current
    // size.
    std::filesystem::create_directories(file.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                                   gdk_window_get_height(gdk_window));
    if (!pixbuf) return false;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

}  // namespace ostrel::test
