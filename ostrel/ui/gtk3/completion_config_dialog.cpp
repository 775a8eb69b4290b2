/*
 * A non-modal settings dialog for a PathChooserComboBox, built from a builder file. open() copies
 * the combo's current settings into the controls. Each control's handler then writes its change
 * straight back to the combo and, for most of them, emits a signal of this dialog. The accelerator
 * toggle button starts a capture mode in which the next key release becomes the combo's
 * accelerator string. add_handlers() binds the builder's signal names to these methods through a
 * revocable self handle, so a signal that arrives after destruction does nothing.
 */
#include "ostrel/ui/gtk3/completion_config_dialog.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/path_combo_chooser.hpp"
#include "ostrel/ui/gtk3/value_list.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view ID_CONFIG_DIALOG = "completion_config_dialog";
constexpr std::string_view ID_ENABLE_COMPLETION_CHECK = "enable_auto_completion_checkbutton";
constexpr std::string_view ID_SHOW_FILECHOOSER_CHECK = "show_filechooser_checkbutton";
constexpr std::string_view ID_SHOW_PATH_ENTRY_CHECK = "show_path_entry_checkbutton";
constexpr std::string_view ID_SHOW_HIDDEN_CHECK = "show_hidden_files_checkbutton";
constexpr std::string_view ID_SHOW_FOLDER_NAME_CHECK = "show_folder_name_on_button_checkbutton";
constexpr std::string_view ID_ACCELERATOR_BUTTON = "set_completion_accelerator_button";
constexpr std::string_view ID_SHORT_CUTS_FRAME = "config_short_cuts_frame";
constexpr std::string_view ID_GENERAL_FRAME = "config_general_frame";
constexpr std::string_view ID_ACCELERATOR_LABEL = "completion_accelerator_label";
constexpr std::string_view ID_VISIBLE_ROWS_SPIN = "visible_rows_spinbutton";

}  // namespace

// Lists the widget ids and handler names this dialog takes from the builder file; the ids match
// the constants above and the handler names match the keys set in add_handlers().
const BuilderUsage& completion_config_dialog_builder_usage()
{
    static const BuilderUsage usage{
        {},
        {ID_CONFIG_DIALOG, ID_ENABLE_COMPLETION_CHECK, ID_SHOW_FILECHOOSER_CHECK, ID_SHOW_PATH_ENTRY_CHECK,
         ID_SHOW_HIDDEN_CHECK, ID_SHOW_FOLDER_NAME_CHECK, ID_ACCELERATOR_BUTTON, ID_SHORT_CUTS_FRAME, ID_GENERAL_FRAME,
         ID_ACCELERATOR_LABEL, ID_VISIBLE_ROWS_SPIN},
        {"on_enable_auto_completion_checkbutton_toggled", "on_show_filechooser_checkbutton_toggled",
         "on_show_path_entry_checkbutton_toggled", "on_show_folder_name_on_button_checkbutton_toggled",
         "on_show_hidden_files_checkbutton_toggled", "on_visible_rows_spinbutton_value_changed",
         "on_set_completion_accelerator_button_clicked", "on_completion_config_dialog_key_press_event",
         "on_completion_config_dialog_key_release_event", "on_completion_config_dialog_close_clicked",
         "on_completion_config_dialog_delete_event"},
    };
    return usage;
}

// Every widget is looked up at once, so a builder file that lacks one of them fails here with
// builder_widget's exception. The accelerator button's tooltip is saved so that
// end_accelerator_capture() can restore it after capture replaced it.
CompletionConfigDialog::CompletionConfigDialog(const Glib::RefPtr<Gtk::Builder>& builder, PathChooserComboBox& combo,
                                               Gtk::Window* parent)
    : combo_(combo),
      parent_(parent),
      dialog_(builder_widget<Gtk::Dialog>(builder, ID_CONFIG_DIALOG)),
      enable_completion_check_(*builder_widget<Gtk::CheckButton>(builder, ID_ENABLE_COMPLETION_CHECK)),
      show_filechooser_check_(*builder_widget<Gtk::CheckButton>(builder, ID_SHOW_FILECHOOSER_CHECK)),
      show_path_entry_check_(*builder_widget<Gtk::CheckButton>(builder, ID_SHOW_PATH_ENTRY_CHECK)),
      show_hidden_check_(*builder_widget<Gtk::CheckButton>(builder, ID_SHOW_HIDDEN_CHECK)),
      show_folder_name_check_(*builder_widget<Gtk::CheckButton>(builder, ID_SHOW_FOLDER_NAME_CHECK)),
      accelerator_button_(*builder_widget<Gtk::ToggleButton>(builder, ID_ACCELERATOR_BUTTON)),
      short_cuts_frame_(*builder_widget<Gtk::Frame>(builder, ID_SHORT_CUTS_FRAME)),
      general_frame_(*builder_widget<Gtk::Frame>(builder, ID_GENERAL_FRAME)),
      accelerator_label_(*builder_widget<Gtk::Label>(builder, ID_ACCELERATOR_LABEL)),
      visible_rows_spin_(*builder_widget<Gtk::SpinButton>(builder, ID_VISIBLE_ROWS_SPIN)),
      accelerator_button_tooltip_(accelerator_button_.get_tooltip_text()),
      self_(this)
{
}

CompletionConfigDialog::~CompletionConfigDialog()
{
    // Revoked before hide(), so a handler that fires while or after the dialog goes finds no
    // object and does nothing.
    self_.revoke();
    dialog_->hide();
}

void CompletionConfigDialog::update_folder_name_sensitivity()
{
    // The folder-name option can be changed only while both the path entry and the file chooser
    // button are shown.
    show_folder_name_check_.set_sensitive(show_path_entry_check_.get_active() && show_filechooser_check_.get_active());
}

void CompletionConfigDialog::set_controls_sensitive(bool sensitive)
{
    enable_completion_check_.set_sensitive(sensitive);
    short_cuts_frame_.set_sensitive(sensitive);
    general_frame_.set_sensitive(sensitive);
    show_hidden_check_.set_sensitive(sensitive);
}

void CompletionConfigDialog::open()
{
    // set_active() and set_value() emit the controls' change signals. With loading_ set, every
    // handler returns at once, so filling the controls neither writes back to the combo nor emits
    // this dialog's signals.
    loading_ = true;
    enable_completion_check_.set_active(combo_.get_auto_complete_enabled());
    accelerator_label_.set_text(accelerator_display_label());
    visible_rows_spin_.set_value(combo_.get_max_popup_rows());
    show_filechooser_check_.set_active(combo_.get_filechooser_button_visible());
    show_path_entry_check_.set_active(combo_.get_path_entry_visible());
    show_hidden_check_.set_active(combo_.get_show_hidden_files());
    show_folder_name_check_.set_active(combo_.get_show_folder_name_on_button());
    loading_ = false;
    // Run after loading_ is cleared, because the loaded check states decide it. The controls are
    // made sensitive again in case a capture was left unfinished.
    update_folder_name_sensitivity();
    set_controls_sensitive(true);
    if (parent_) dialog_->set_transient_for(*parent_);
    dialog_->set_modal(false);
    dialog_->show();
    dialog_->present();
}

std::string CompletionConfigDialog::accelerator_display_label() const
{
    // The stored accelerator string is parsed into key and modifiers, then turned into the
    // toolkit's readable label. A null label gives empty text.
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(combo_.get_accelerator_string().c_str(), &key, &mods);
    gchar* label = gtk_accelerator_get_label(key, mods);
    std::string text = label ? label : "";
    g_free(label);
    return text;
}

void CompletionConfigDialog::on_filechooser_check_toggled()
{
    if (loading_) return;
    const bool visible = show_filechooser_check_.get_active();
    combo_.set_filechooser_button_visible(visible);
    show_filechooser_toggled.emit(visible);
    update_folder_name_sensitivity();
    // One of the two always stays: the entry comes back.
    if (!visible && !show_path_entry_check_.get_active()) show_path_entry_check_.set_active(true);
}

void CompletionConfigDialog::on_path_entry_check_toggled()
{
    if (loading_) return;
    const bool visible = show_path_entry_check_.get_active();
    combo_.set_path_entry_visible(visible);
    show_path_entry_toggled.emit(visible);
    update_folder_name_sensitivity();
    // One of the two always stays: the entry comes back.
    if (!visible && !show_filechooser_check_.get_active()) show_path_entry_check_.set_active(true);
}

void CompletionConfigDialog::on_folder_name_check_toggled()
{
    if (loading_) return;
    const bool show = show_folder_name_check_.get_active();
    combo_.set_show_folder_name_on_button(show);
    show_folder_name_on_button_toggled.emit(show);
}

void CompletionConfigDialog::on_completion_check_toggled()
{
    if (loading_) return;
    combo_.set_auto_complete_enabled(enable_completion_check_.get_active());
    // The signal carries the value read back from the combo, not the check's state.
    auto_complete_enabled_toggled.emit(combo_.get_auto_complete_enabled());
}

void CompletionConfigDialog::on_hidden_check_toggled()
{
    if (loading_) return;
    // Unlike the other option handlers, this one emits no signal of this dialog.
    combo_.set_show_hidden_files(show_hidden_check_.get_active(), false, true);
}

void CompletionConfigDialog::on_visible_rows_changed()
{
    if (loading_) return;
    const int rows = visible_rows_spin_.get_value_as_int();
    combo_.set_max_popup_rows(rows);
    max_rows_changed.emit(rows);
}

void CompletionConfigDialog::start_accelerator_capture()
{
    // Capture mode makes on_key_press() swallow every key and on_key_release() take the next one.
    // The other controls are made insensitive until capture ends.
    setting_accelerator_key_ = true;
    accelerator_button_.set_tooltip_text(_("Press the accelerator keys for triggering auto-completion"));
    set_controls_sensitive(false);
}

void CompletionConfigDialog::end_accelerator_capture()
{
    // The flag is cleared before set_active(false). In GTK3, setting a toggle button's state emits
    // its clicked signal, and on_accelerator_button_clicked() then finds neither an active button
    // nor a capture in progress.
    setting_accelerator_key_ = false;
    set_controls_sensitive(true);
    accelerator_button_.set_active(false);
    accelerator_button_.set_tooltip_text(accelerator_button_tooltip_);
}

void CompletionConfigDialog::on_accelerator_button_clicked()
{
    // Pressing the button in starts capture; releasing it by hand while capturing cancels without
    // changing the accelerator.
    if (accelerator_button_.get_active())
        start_accelerator_capture();
    else if (setting_accelerator_key_)
        end_accelerator_capture();
}

bool CompletionConfigDialog::on_key_release(const GdkEventKey& event)
{
    // The key is used only while capture is on and the button is still pressed in.
    if (!setting_accelerator_key_ || !accelerator_button_.get_active()) return false;
    const guint key = event.keyval;
    auto mods = static_cast<GdkModifierType>(key_modifiers(event.state));
    // When the key and modifiers do not form a valid accelerator, the modifiers are dropped and
    // the name is built from the key alone.
    if (!gtk_accelerator_valid(key, mods)) mods = GdkModifierType(0);
    gchar* name = gtk_accelerator_name(key, mods);
    const std::string accelerator = name ? name : "";
    g_free(name);
    combo_.set_accelerator_string(accelerator);
    accelerator_label_.set_text(accelerator_display_label());
    accelerator_set.emit(accelerator);
    // Returning true keeps the key release from reaching other handlers.
    end_accelerator_capture();
    return true;
}

bool CompletionConfigDialog::on_key_press(const GdkEventKey& event)
{
    // While capturing, the keys belong to the capture (Tab must not move
    // the focus, Escape must not close the dialog).
    if (setting_accelerator_key_) return true;
    // Toggling the check runs on_hidden_check_toggled() through its signal, so the keyboard
    // shortcut has the same effect as a click.
    if (is_ctrl_letter(event, GDK_KEY_h)) {
        show_hidden_check_.set_active(!show_hidden_check_.get_active());
        return true;
    }
    return false;
}

void CompletionConfigDialog::on_close()
{
    // Closing while capturing only ends the capture; the dialog stays open.
    if (setting_accelerator_key_)
        end_accelerator_capture();
    else
        dialog_->hide();
}

void CompletionConfigDialog::add_handlers(HandlerMap& handlers)
{
    // Each handler holds a watch on self_ rather than the object itself. Once the destructor has
    // revoked it, guard.get() gives null and the call is skipped.
    auto bind = [&handlers, guard = self_.watch()](const char* name,
                                                   std::function<void(CompletionConfigDialog&, SignalArgs&)> f) {
        handlers[name] = [guard, f = std::move(f)](SignalArgs& args) {
            if (auto* self = guard.get()) f(*self, args);
        };
    };
    // The check boxes, the spin button and the accelerator button.
    for (const auto& [name, method] : {
             std::pair{"on_enable_auto_completion_checkbutton_toggled",
                       &CompletionConfigDialog::on_completion_check_toggled},
             std::pair{"on_show_filechooser_checkbutton_toggled",
                       &CompletionConfigDialog::on_filechooser_check_toggled},
             std::pair{"on_show_path_entry_checkbutton_toggled", &CompletionConfigDialog::on_path_entry_check_toggled},
             std::pair{"on_show_folder_name_on_button_checkbutton_toggled",
                       &CompletionConfigDialog::on_folder_name_check_toggled},
             std::pair{"on_show_hidden_files_checkbutton_toggled", &CompletionConfigDialog::on_hidden_check_toggled},
             std::pair{"on_visible_rows_spinbutton_value_changed", &CompletionConfigDialog::on_visible_rows_changed},
             std::pair{"on_set_completion_accelerator_button_clicked",
                       &CompletionConfigDialog::on_accelerator_button_clicked},
         }) {
        // The method pointer is copied into the lambda, because the pair it comes from lives only
        // for this loop.
        bind(name, [method = method](CompletionConfigDialog& self, SignalArgs&) { (self.*method)(); });
    }
    bind("on_completion_config_dialog_key_press_event", [](CompletionConfigDialog& self, SignalArgs& args) {
        // Without an event parameter no return value is set.
        if (auto* event = args.param_event(0)) args.set_return(self.on_key_press(event->key));
    });
    bind("on_completion_config_dialog_key_release_event", [](CompletionConfigDialog& self, SignalArgs& args) {
        if (auto* event = args.param_event(0)) args.set_return(self.on_key_release(event->key));
    });
    bind("on_completion_config_dialog_close_clicked",
         [](CompletionConfigDialog& self, SignalArgs&) { self.on_close(); });
    bind("on_completion_config_dialog_delete_event", [](CompletionConfigDialog& self, SignalArgs& args) {
        self.on_close();
        // Returning true stops the default delete handling, so the window is only hidden (or
        // capture ended) and can be opened again.
        args.set_return(true);
    });
}

}  // namespace ostrel::gtkui
