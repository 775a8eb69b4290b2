/*
 * Places and drives the folder chooser's popup list window. get_position measures the alignment
 * widget, window, list, optional button box and monitor into PopupMeasures. compute_popup_geometry
 * turns those measures into a rectangle, which set_window_position_and_size applies before showing
 * the window. The grab methods hold the default seat while shown, and press_outside_window tests
 * clicks against the window. scroll_list_window steps by the row_height that the last get_position
 * stored.
 */
#include "ostrel/ui/gtk3/path_chooser_popup.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace ostrel::gtkui {

PopupGeometry compute_popup_geometry(const PopupMeasures& m)
{
    PopupGeometry g;
    g.x = m.origin_x;
    g.y = m.origin_y;
    double height = m.window_height;
    int width = m.window_width;
    const int buttonbox_width = m.has_buttonbox ? m.buttonbox_width : 0;
    // With a button box the width is list plus box, or 0 when the list has no width, before the
    // alignment widget's width is applied as a minimum.
    if (m.has_buttonbox) width = m.list_width > 0 ? m.list_width + buttonbox_width : 0;
    width = std::max(width, m.align_width);
    // Content needs 10 px beyond list and box.
    int content_width = m.list_width + buttonbox_width + 10;
    if (m.rows > 0 && m.max_rows > 0) {
        // Example: 5 rows with list_height 100 give row_height 20 and height 5×20+8 = 108.
        g.row_height = static_cast<double>(m.list_height) / m.rows;
        height = m.rows * g.row_height + 8;
        // With max_rows 3, 3×20+8 = 68 < 108, so the height is cut to 68 and 15 px are added for a
        // scroll bar.
        if (m.max_rows * g.row_height + 8 < height) {
            height = m.max_rows * g.row_height + 8;
            content_width += 15;
        }
    }
    // The popup is never shorter than the button box plus 8.
    if (m.has_buttonbox) height = std::max(height, static_cast<double>(m.buttonbox_height + 8));
    width = std::max(width, content_width);
    g.width = width;
    g.height = static_cast<int>(std::lround(height));

    const int mon_right = m.monitor_x + m.monitor_width;
    const int mon_bottom = m.monitor_y + m.monitor_height;
    // A window starting left of the monitor is pulled to its left edge; otherwise one running past
    // the right edge is shifted left until its right edge meets the monitor's.
    if (g.x < m.monitor_x)
        g.x = m.monitor_x;
    else if (g.x + g.width > mon_right)
        g.x = mon_right - g.width;

    const int below = m.origin_y + m.align_height;
    const int room_below = mon_bottom - below;
    const int room_above = m.origin_y - m.monitor_y;
    // Example: monitor 0..1080, widget at y 900 and 30 high: room_below 150, room_above 900. A 200
    // px popup goes above at y 700; a 1000 px one fits nowhere and is cut to 900 at y 0.
    if (g.height <= room_below) {
        g.y = below;
    } else if (g.height <= room_above) {
        g.y = m.origin_y - g.height;
    } else if (room_below >= room_above) {
        g.y = below;
        g.height = room_below;
    } else {
        g.y = m.monitor_y;
        g.height = room_above;
    }
    return g;
}

// --------------------------------------------------------- PathChooserPopup

PathChooserPopup::PathChooserPopup(int min_rows_, int max_rows, Gtk::Window& window, Gtk::Widget& align_widget,
                                   Gtk::TreeView& list, Gtk::Widget* buttonbox)
    : min_rows(min_rows_),
      max_visible_rows(max_rows),
      window_(window),
      align_(align_widget),
      list_(list),
      buttonbox_(buttonbox)
{
}

PathChooserPopup::~PathChooserPopup() = default;

PopupGeometry PathChooserPopup::get_position()
{
    // Realizing the list first lets its preferred sizes reflect its style.
    gtk_widget_realize(GTK_WIDGET(list_.gobj()));
    PopupMeasures m;
    // Screen origin of the toplevel's window plus the widget's offset inside it; without a
    // toplevel window the origin stays 0,0.
    if (auto* top = align_.get_toplevel(); top && top->get_window()) {
        top->get_window()->get_origin(m.origin_x, m.origin_y);
        int dx = 0, dy = 0;
        if (align_.translate_coordinates(*top, 0, 0, dx, dy)) {
            m.origin_x += dx;
            m.origin_y += dy;
        }
    }
    m.align_width = align_.get_allocated_width();
    m.align_height = align_.get_allocated_height();
    int minimum = 0;
    // Only the natural sizes, the second out-parameters, are kept.
    window_.get_preferred_height(minimum, m.window_height);
    window_.get_preferred_width(minimum, m.window_width);
    list_.get_preferred_width(minimum, m.list_width);
    list_.get_preferred_height(minimum, m.list_height);
    m.rows = static_cast<int>(list_.get_model() ? list_.get_model()->children().size() : 0);
    // Less than a pixel per row means the rows are unmeasured. The tallest first-row cell over all
    // columns plus vertical-separator is used instead: a 24 px cell, 2 px separator and 10 rows
    // give 260.
    if (m.rows > 0 && m.list_height < m.rows) {
        // Rows the view has not measured yet count as nothing: measure the
        // first row through the columns instead.
        const auto first = list_.get_model()->children().begin();
        int row = 0;
        for (auto* column : list_.get_columns()) {
            column->cell_set_cell_data(list_.get_model(), first, false, false);
            int x = 0, y = 0, w = 0, h = 0;
            gtk_tree_view_column_cell_get_size(column->gobj(), nullptr, &x, &y, &w, &h);
            row = std::max(row, h);
        }
        gint separator = 0;
        gtk_widget_style_get(GTK_WIDGET(list_.gobj()), "vertical-separator", &separator, nullptr);
        m.list_height = (row + separator) * m.rows;
    }
    m.max_rows = max_visible_rows;
    if (buttonbox_) {
        m.has_buttonbox = true;
        int natural = 0;
        buttonbox_->get_preferred_height(minimum, natural);
        m.buttonbox_height = std::max(natural, buttonbox_->get_allocated_height());
        buttonbox_->get_preferred_width(minimum, natural);
        m.buttonbox_width = std::max(natural, buttonbox_->get_allocated_width());
    }
    auto display = align_.get_display();
    Glib::RefPtr<Gdk::Monitor> monitor;
    // Monitor of the widget's window, else the primary, else the first; with none the monitor
    // fields stay 0.
    if (auto win = align_.get_window()) monitor = display->get_monitor_at_window(win);
    if (!monitor) monitor = display->get_primary_monitor();
    if (!monitor) monitor = display->get_monitor(0);
    if (monitor) {
        Gdk::Rectangle area;
        monitor->get_geometry(area);
        m.monitor_x = area.get_x();
        m.monitor_y = area.get_y();
        m.monitor_width = area.get_width();
        m.monitor_height = area.get_height();
    }
    const PopupGeometry g = compute_popup_geometry(m);
    // Kept for scroll_list_window.
    row_height = g.row_height;
    return g;
}

void PathChooserPopup::set_window_position_and_size()
{
    const auto model = list_.get_model();
    const int rows = model ? static_cast<int>(model->children().size()) : 0;
    // Fewer rows than min_rows leaves the window as it is, neither shown nor hidden.
    if (rows < min_rows) return;
    const PopupGeometry g = get_position();
    window_.set_size_request(g.width, g.height);
    window_.resize(g.width, g.height);
    window_.move(g.x, g.y);
    window_.show();
}

bool PathChooserPopup::is_popped_up() const
{
    return window_.get_visible();
}

bool PathChooserPopup::grab_pointer_and_keyboard()
{
    auto gdk_window = window_.get_window();
    // An unrealized window cannot be grabbed.
    if (!gdk_window) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window->gobj()));
    if (!seat) return false;
    const GdkGrabStatus status =
        gdk_seat_grab(seat, gdk_window->gobj(), GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
    // Remembers whether release_grabs has anything to undo.
    grabbed_ = status == GDK_GRAB_SUCCESS;
    return grabbed_;
}

void PathChooserPopup::release_grabs()
{
    if (!grabbed_) return;
    grabbed_ = false;
    if (auto gdk_window = window_.get_window())
        if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window->gobj())))
            gdk_seat_ungrab(seat);
}

bool PathChooserPopup::press_outside_window(const GdkEventButton& event) const
{
    auto gdk_window = window_.get_window();
    // A window with no GDK window counts every press as outside.
    if (!gdk_window) return true;
    int x = 0, y = 0;
    gdk_window->get_origin(x, y);
    const int w = window_.get_allocated_width();
    const int h = window_.get_allocated_height();
    // Right and bottom edges are exclusive: for a window at x 100 that is 200 wide, x_root 300 is
    // outside.
    return event.x_root < x || event.x_root >= x + w || event.y_root < y || event.y_root >= y + h;
}

void PathChooserPopup::scroll_list_window(ScrollDirection direction, Gtk::ScrolledWindow& scrolled)
{
    const auto model = list_.get_model();
    const int rows = model ? static_cast<int>(model->children().size()) : 0;
    auto adjustment = scrolled.get_vadjustment();
    const double visible = std::min(rows, max_visible_rows) * row_height;
    const double step = 3 * row_height;
    double value = adjustment->get_value();
    if (direction == ScrollDirection::down) {
        // A list shorter than the maximum is not cut, so it does not scroll down.
        if (rows < max_visible_rows) return;
        // Example: row_height 20, 10 rows, max 5: visible 100, step 60; with upper 200, scrolling
        // down from 80 stops at 100.
        value = std::min(value + step, adjustment->get_upper() - visible);
    } else {
        // Scrolling up stops at the top, 0.
        value = std::max(value - step, 0.0);
    }
    adjustment->set_value(value);
}

}  // namespace ostrel::gtkui
