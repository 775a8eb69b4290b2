// The drop-down of the folder chooser row: the remembered folders with the
// button box (add, edit, remove, up, down) in a popup below the row, opened
// by the row's toggle button. While open it holds the pointer and the
// keyboard; a press outside it closes it.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/builder.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/window.h>

#include <memory>

#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/path_chooser_popup.hpp"
#include "ostrel/ui/gtk3/stored_values_list.hpp"

namespace ostrel::gtkui {

// The ids of the folder chooser row's builder file that the popup reads and
// the handlers it registers (besides the list's).
const BuilderUsage& stored_values_popup_builder_usage();

class StoredValuesPopup : public StoredValuesList, public PathChooserPopup {
public:
    // The popup of the builder file, placed against the entry row; `toggle`
    // is the row's button that opens and closes it.
    StoredValuesPopup(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry, Gtk::ToggleButton& toggle,
                      int max_visible_rows);
    ~StoredValuesPopup() override;

    // Shows the popup (placed again when it is open) with the row of the
    // entry's text selected. Needs a realized entry; nothing happens when
    // the pointer or the keyboard cannot be grabbed.
    void popup();
    void popdown();

    // The builder handlers of the popup window, its buttons, the toggle and
    // the wheel over the list, the toggle and the entry.
    void add_handlers(HandlerMap& handlers);

protected:
    void close_popup() override { popdown(); }
    void fit_popup() override;

private:
    void on_toggled();
    void on_hide();
    // The wheel over the list, the toggle or the entry; from the toggle or
    // the entry the entry follows the selection.
    void on_scroll(const GdkEventScroll& event, bool set_entry);

    Gtk::ToggleButton& toggle_;
    Gtk::ScrolledWindow& scrolled_;
    // A top-level window of a builder belongs to whoever takes it.
    std::unique_ptr<Gtk::Window> owned_window_;
    // True only while the popup closes: the toggle's reaction must not open
    // it again.
    bool closing_ = false;
};

}  // namespace ostrel::gtkui
