// Tells the user that a newer release exists, in the main window's
// "new_release_dialog".
#pragma once

#include <glibmm/refptr.h>
#include <gtkmm/builder.h>

#include <string>
#include <utility>

#include "ostrel/ui/gtk3/builder_usage.hpp"

namespace ostrel::gtkui {

// The ids of the main builder this dialog uses.
const BuilderUsage& new_release_dialog_builder_usage();

class NewReleaseDialog {
public:
    // `main_builder`: the main window's builder, which holds the dialog.
    explicit NewReleaseDialog(Glib::RefPtr<Gtk::Builder> main_builder) : builder_(std::move(main_builder)) {}

    // Shows the dialog without waiting. The main builder's dialog widget is
    // destroyed by its buttons, so a second notice in one run is skipped.
    void show(const std::string& available_version);

private:
    Glib::RefPtr<Gtk::Builder> builder_;
};

}  // namespace ostrel::gtkui
