// The properties dialog of the folder chooser row: completion on or off,
// the completion accelerator (captured from the keyboard), the popup's row
// count, which parts of the row are shown and hidden folders in
// completion. Each change goes to the row through its own setters and is
// announced. The dialog is not modal and is hidden, not destroyed, between
// uses.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/builder.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/window.h>
#include <sigc++/signal.h>

#include <memory>
#include <string>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"

namespace ostrel::gtkui {

class PathChooserComboBox;

// The ids of the folder chooser row's builder file that the dialog reads
// and the handlers it registers.
const BuilderUsage& completion_config_dialog_builder_usage();

class CompletionConfigDialog {
public:
    // The dialog of the row's builder file, transient for `parent` when
    // given.
    CompletionConfigDialog(const Glib::RefPtr<Gtk::Builder>& builder, PathChooserComboBox& combo, Gtk::Window* parent);
    ~CompletionConfigDialog();
    CompletionConfigDialog(const CompletionConfigDialog&) = delete;
    CompletionConfigDialog& operator=(const CompletionConfigDialog&) = delete;

    // Loads the controls from the row's settings and shows the dialog.
    void open();

    // The builder handlers of the dialog's controls.
    void add_handlers(HandlerMap& handlers);

    sigc::signal<void(std::string)> accelerator_set;
    sigc::signal<void(int)> max_rows_changed;
    sigc::signal<void(bool)> show_path_entry_toggled;
    sigc::signal<void(bool)> show_filechooser_toggled;
    sigc::signal<void(bool)> show_folder_name_on_button_toggled;
    sigc::signal<void(bool)> auto_complete_enabled_toggled;

private:
    void update_folder_name_sensitivity();
    void set_controls_sensitive(bool sensitive);
    std::string accelerator_display_label() const;
    void on_filechooser_check_toggled();
    void on_path_entry_check_toggled();
    void on_folder_name_check_toggled();
    void on_completion_check_toggled();
    void on_hidden_check_toggled();
    void on_visible_rows_changed();
    void start_accelerator_capture();
    void end_accelerator_capture();
    void on_accelerator_button_clicked();
    bool on_key_press(const GdkEventKey& event);
    bool on_key_release(const GdkEventKey& event);
    void on_close();

    PathChooserComboBox& combo_;
    Gtk::Window* parent_;
    // A top-level window of a builder belongs to whoever takes it.
    std::unique_ptr<Gtk::Dialog> dialog_;
    Gtk::CheckButton& enable_completion_check_;
    Gtk::CheckButton& show_filechooser_check_;
    Gtk::CheckButton& show_path_entry_check_;
    Gtk::CheckButton& show_hidden_check_;
    Gtk::CheckButton& show_folder_name_check_;
    Gtk::ToggleButton& accelerator_button_;
    Gtk::Frame& short_cuts_frame_;
    Gtk::Frame& general_frame_;
    Gtk::Label& accelerator_label_;
    Gtk::SpinButton& visible_rows_spin_;
    std::string accelerator_button_tooltip_;

    // Accelerator capture is running.
    bool setting_accelerator_key_ = false;
    // True while the controls are loaded from the settings.
    bool loading_ = false;
    // Handlers bound in the builder file reach the dialog through it; it is
    // cleared on destruction so that a late signal finds nothing.
    Liveness<CompletionConfigDialog> self_;
};

}  // namespace ostrel::gtkui
