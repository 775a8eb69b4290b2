// The preferences window (component "Preferences"), in its first small
// form: the interface mode (standalone or thin client) and a Close button.
// Changing the mode asks whether to restart now; yes stores the new mode
// and restarts the interface through MainWindow's quit, no puts the switch
// back.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/radiobutton.h>

#include <memory>
#include <string>

#include "ostrel/async/component.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

class Preferences : public Component {
public:
    Preferences();
    ~Preferences() override;

    // Builds and shows the window, or presents it when it is open.
    void show();
    // Hides and destroys the window.
    void close();
    bool visible() const { return dialog_ != nullptr; }

    // The window's parts while it is open (nullptr otherwise); test seams.
    Gtk::Dialog* dialog() { return dialog_.get(); }
    Gtk::RadioButton* radio_standalone() { return radio_standalone_.get(); }
    Gtk::RadioButton* radio_thinclient() { return radio_thinclient_.get(); }

private:
    void build_dialog();
    void on_mode_toggled();
    void show_mode();
    void ask_restart(bool standalone);

    std::shared_ptr<Config> config_;
    std::unique_ptr<Gtk::Dialog> dialog_;
    std::unique_ptr<Gtk::RadioButton> radio_standalone_;
    std::unique_ptr<Gtk::RadioButton> radio_thinclient_;
    // While the switch is set back by code, its toggle is no user choice.
    bool updating_ = false;
    bool asking_ = false;
    std::shared_ptr<Preferences*> self_;
};

}  // namespace ostrel::gtkui
