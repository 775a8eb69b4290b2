// The remembered folders of the folder chooser row: adding the entry's
// text, removing, editing in place and reordering rows, with the keys, the
// clicks and the context menu of the list. Every change the user makes is
// announced, so that the row's owner can store the list.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/builder.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/entry.h>
#include <gtkmm/menu.h>
#include <gtkmm/treeviewcolumn.h>
#include <sigc++/signal.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/value_list.hpp"

namespace ostrel::gtkui {

// The ids of the folder chooser row's builder file that the list reads and
// the handlers it registers.
const BuilderUsage& stored_values_list_builder_usage();

class StoredValuesList : public ValueList {
public:
    // The list of the builder file; `entry` is the row's text entry, whose
    // text Add stores.
    StoredValuesList(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry);
    ~StoredValuesList() override;
    StoredValuesList(const StoredValuesList&) = delete;
    StoredValuesList& operator=(const StoredValuesList&) = delete;

    // The entry text without trailing separators goes to the top and is
    // announced; a text already stored is only selected.
    void add_current_value_to_saved_list();
    // Removes the selected row and selects its neighbour.
    void remove_selected_path();
    // Starts editing the selected row in place; the edit is not announced.
    void edit_selected_row();
    // Swaps the selected row with the previous or next one (wrapping).
    void move_selected(ScrollDirection direction);

    // The builder handlers of the list's keys, clicks and cell edits.
    void add_handlers(HandlerMap& handlers);

    sigc::signal<void(std::vector<std::string>)> list_value_added;
    sigc::signal<void(std::string)> list_value_removed;
    sigc::signal<void(std::vector<std::string>)> list_values_reordered;
    // After each of the three above, with the whole list.
    sigc::signal<void(std::vector<std::string>)> list_values_changed;

protected:
    // The popup that holds the list: closing it (a row was picked, or the
    // user leaves), and placing it again for the list's new size.
    virtual void close_popup() = 0;
    virtual void fit_popup() = 0;

    // Handlers bound in the builder file reach the list (and the popup
    // that is it) through this; cleared first on destruction so that a
    // late signal finds nothing.
    Liveness<StoredValuesList> self_;
    Gtk::Entry& entry_;

private:
    bool on_key_press(const GdkEventKey& event);
    bool on_key_release(const GdkEventKey& event);
    bool on_button_press(GdkEventButton* event);
    void show_context_menu(GdkEventButton* event);
    void on_cell_edited(const std::string& path_text, const std::string& new_text);

    Gtk::TreeViewColumn& column_;
    Gtk::CellRendererText& cell_;
    std::unique_ptr<Gtk::Menu> context_menu_;
};

}  // namespace ostrel::gtkui
