// A borderless popup window of the folder chooser row holding a list (and,
// for the stored folders, a button box), placed against a widget of the
// row; and the arithmetic of that placement.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/treeview.h>
#include <gtkmm/window.h>

#include "ostrel/ui/gtk3/value_list.hpp"

namespace ostrel::gtkui {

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

}  // namespace ostrel::gtkui
