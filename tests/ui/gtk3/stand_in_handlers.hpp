// Do-nothing handlers for the main builder's signals that no object of a
// test registers: a test's window holds only some of the components, and the
// first show connects every handler the builder files name.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/builder.h>

#include <set>
#include <string>

#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"

namespace ostrel::gtkui {

inline void register_stand_in_handlers(MainWindow& window)
{
    // Read from a builder of their own: reading the main builder's signal
    // table would use it up.
    auto files = Gtk::Builder::create();
    for (auto file : main_window_builder_usage().files) files->add_from_file(glade_file(file));
    std::set<std::string> names;
    gtk_builder_connect_signals_full(
        files->gobj(),
        [](GtkBuilder*, GObject*, const gchar*, const gchar* handler, GObject*, GConnectFlags, gpointer data) {
            static_cast<std::set<std::string>*>(data)->insert(handler);
        },
        &names);
    HandlerMap stand_ins;
    for (const auto& name : names)
        if (!window.has_handler(name)) stand_ins.emplace(name, [](SignalArgs&) {});
    window.connect_signals(stand_ins);
    for (const auto& object : files->get_objects())
        if (GTK_IS_WINDOW(object->gobj())) gtk_widget_destroy(GTK_WIDGET(object->gobj()));
}

}  // namespace ostrel::gtkui
