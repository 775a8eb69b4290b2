// Saving the preferences window: every field read, the interface's changed
// settings stored, the daemon's changed settings sent in one core.set_config
// through the settings cache, a refusal shown with the daemon's values, and
// the restart question after a switch of the interface mode.
#include <gtkmm/colorbutton.h>
#include <gtkmm/combobox.h>
#include <gtkmm/entry.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/togglebutton.h>

#include <string>
#include <utility>
#include <vector>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/platform/net_checks.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/plugin_manager.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/preferences_impl.hpp"
#include "ostrel/ui/gtk3/preferences_settings.hpp"
#include "ostrel/ui/gtk3/tray_password.hpp"
#include "ostrel/ui/services/core_config.hpp"

namespace ostrel::gtkui {

using namespace prefs;

namespace {

OSTREL_LOGGER(prefs::LOGGER_NAME);

// Strips spaces, tabs and line ends as strip_chars does, so an entry that holds only blanks reads
// as empty.
std::string trimmed(std::string_view text)
{
    return std::string(strip_chars(text, " \t\r\n"));
}

// Replaces only the first "%s"; a text without one, for example a translation that dropped it,
// comes back unchanged. Example: "Use %s mode?" with "Standalone" gives "Use Standalone mode?".
std::string replace_s(std::string text, const std::string& with)
{
    const auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, with);
    return text;
}

}  // namespace

// Reads one row's widget into the value form its ReadAs names. valid is set to false only for an
// interface entry that fails the check; the caller then leaves that key out of the save.
Value Preferences::read_core_value(const prefs::CoreRow& row, bool& valid)
{
    using R = prefs::ReadAs;
    valid = true;
    auto spin = [this](std::string_view id) { return builder_widget<Gtk::SpinButton>(builder_, id); };
    switch (row.save->how) {
        case R::boolean:
            return builder_widget<Gtk::ToggleButton>(builder_, row.widget)->get_active();
        case R::index:
            // Gives -1 when no entry of the combo box is active.
            return builder_widget<Gtk::ComboBox>(builder_, row.widget)->get_active_row_number();
        case R::integer:
            return spin(row.widget)->get_value_as_int();
        case R::real:
            return spin(row.widget)->get_value();
        case R::text:
            return builder_widget<Gtk::Entry>(builder_, row.widget)->get_text().raw();
        case R::chooser:
            // The reference dynamic_cast throws std::bad_cast if the dependent widget is not a
            // PathChooser.
            return dynamic_cast<PathChooser&>(*dependent_widget(row.widget)).get_text();
        case R::same_port: {
            // The window edits one port; a range the daemon holds stays as
            // it is until that port is changed.
            const int port = spin(row.widget)->get_value_as_int();
            // Example: the daemon holds [6881, 6891] and the spin shows 6881, so the loaded list
            // is returned unchanged; a spin value of 7000 gives [7000, 7000].
            if (loaded_config_)
                if (const Value* loaded = loaded_config_->find_string(row.key);
                    loaded && loaded->is_list() && !loaded->as_list().empty() && loaded->as_list()[0] == Value(port))
                    return *loaded;
            return List{port, port};
        }
        case R::port_range:
            // The second port comes from the widget named in widget2 of the save entry, not from a
            // row of its own.
            return List{spin(row.widget)->get_value_as_int(), spin(row.save->widget2)->get_value_as_int()};
        case R::interface: {
            std::string text = trimmed(builder_widget<Gtk::Entry>(builder_, row.widget)->get_text().raw());
            // An empty entry stays valid, so clearing the field is saved as an empty string.
            valid = text.empty() || is_interface(text);
            return text;
        }
        // Builds the whole proxy map from fixed widget ids, and row.widget is not used; the proxy
        // rows without a save entry are therefore saved through this one.
        case R::proxy: {
            auto entry = [this](std::string_view id) {
                return Value(builder_widget<Gtk::Entry>(builder_, id)->get_text().raw());
            };
            auto check = [this](std::string_view id) {
                return Value(builder_widget<Gtk::ToggleButton>(builder_, id)->get_active());
            };
            Map proxy;
            proxy.set("type", builder_widget<Gtk::ComboBox>(builder_, "combo_proxy_type")->get_active_row_number());
            proxy.set("username", entry("entry_proxy_user"));
            proxy.set("password", entry("entry_proxy_pass"));
            proxy.set("hostname", entry("entry_proxy_host"));
            proxy.set("port", spin("spin_proxy_port")->get_value_as_int());
            proxy.set("proxy_hostnames", check("chk_proxy_host_resolve"));
            proxy.set("proxy_peer_connections", check("chk_proxy_peer_conn"));
            proxy.set("proxy_tracker_connections", check("chk_proxy_tracker_conn"));
            proxy.set("force_proxy", check("chk_force_proxy"));
            proxy.set("anonymous_mode", check("chk_anonymous_mode"));
            return proxy;
        }
    }
    // Reached only for a ReadAs value the switch does not list.
    return Value();
}

// Order matters. Interface values are gathered by rank, then daemon values, then the plugins hear
// of the save, then the language is checked and the values are written. After that the daemon's
// changes are sent and the window is hidden or shown. The restart question comes last, so it sees
// the mode that was just stored.
void Preferences::save(bool hide_after)
{
    ensure_built();
    using Values = std::vector<std::pair<std::string, Value>>;
    Values gtkui_values;
    Values core_values;

    for (const auto* toggle : prefs::gtkui_saves()) {
        // Just before the row with the colors rank, every color is added, walking COLORS from last
        // to first. The row itself is then still handled by the branches below.
        if (toggle->save_rank == prefs::COLORS_SAVE_RANK)
            for (auto it = COLORS.rbegin(); it != COLORS.rend(); ++it)
                gtkui_values.emplace_back(
                    color_key(*it),
                    rgb_value(builder_widget<Gtk::ColorButton>(builder_, color_button_id(*it))->get_rgba()));
        if (toggle->key == "tray_password") {
            // The placeholder stands for the stored password: left as it
            // is, the stored hash stays.
            const std::string text = builder_widget<Gtk::Entry>(builder_, toggle->widget)->get_text().raw();
            // Only a changed text is hashed and stored; the untouched placeholder leaves the
            // stored hash in place.
            if (text != tray_placeholder_) gtkui_values.emplace_back("tray_password", hash_tray_password(text));
        } else if (toggle->key == "standalone") {
            // A switch whose restart question is still open is no choice yet.
            if (!asking_mode_) gtkui_values.emplace_back("standalone", radio_standalone_->get_active());
        } else {
            gtkui_values.emplace_back(std::string(toggle->key),
                                      builder_widget<Gtk::ToggleButton>(builder_, toggle->widget)->get_active());
        }
    }

    for (const auto* row : prefs::core_saves()) {
        bool valid = true;
        Value value = read_core_value(*row, valid);
        // Rows that read as invalid are dropped, so the daemon keeps its old value for that key.
        if (valid) core_values.emplace_back(std::string(row->key), std::move(value));
    }

    // Without desktop plugins (a partial interface) nobody hears of the save.
    if (auto* manager = parts_.plugin_manager) manager->run_on_apply_prefs();

    Value language;
    // A checked checkbutton_language leaves language as an empty Value. An unchecked one with no
    // chosen row shows a dialog and returns before anything is stored or sent.
    if (!builder_widget<Gtk::ToggleButton>(builder_, "checkbutton_language")->get_active()) {
        auto row = builder_widget<Gtk::ComboBox>(builder_, "combobox_language")->get_active();
        if (!row) {
            dialog_ = std::make_shared<InformationDialog>(_("Attention"), _("You must choose a language"), window_);
            log_failure(dialog_->run(), logger(), "The message dialog");
            return;
        }
        language = Glib::ustring((*row)[impl_->language_columns.code]).raw();
    }
    // The restart notice appears only when the language value differs from the stored one.
    if (language != config_->get("language")) {
        dialog_ = std::make_shared<InformationDialog>(
            _("Attention"), _("You must now restart the ostrel UI for the changes to take effect."), window_);
        log_failure(dialog_->run(), logger(), "The message dialog");
    }
    gtkui_values.emplace_back("language", language);

    // Read before the writes, so that a mode switch in this save can be detected by comparing with
    // the value after them.
    const bool was_standalone = truthy(config_->get("standalone"));
    for (auto& [key, value] : gtkui_values)
        if (config_->get(key) != value) config_->set_item(key, std::move(value));
    const bool standalone = truthy(config_->get("standalone"));

    // Only keys missing from the loaded daemon config, or holding a different value, are sent, all
    // in one call. Example: with only max_upload_speed changed, the map holds that single key;
    // with nothing changed, no call is made.
    if (is_connected_ && loaded_config_) {
        Map changed;
        for (auto& [key, value] : core_values) {
            const Value* loaded = loaded_config_->find_string(key);
            if (!loaded || *loaded != value) changed.set(key, value);
        }
        if (!changed.empty())
            core_config_.set(std::move(changed))
                .add_callbacks([] {},
                               [weak = self_.watch()](const Failure& failure) {
                                   if (auto* self = weak.get()) self->on_save_refused(failure);
                               });
    }

    if (hide_after)
        hide();
    else
        show();

    // Asked only when this save actually changed the stored mode.
    if (standalone != was_standalone) ask_restart(standalone);
}

void Preferences::on_save_refused(const Failure& failure)
{
    logger().warning("The daemon refused the preferences: {}", failure.describe());
    // The window (open again after OK) shows what the daemon holds, and the
    // daemon's reason over it.
    show();
    dialog_ = std::make_shared<ErrorDialog>(_("Error Saving Preferences"), failure.message(), window_);
    log_failure(dialog_->run(), logger(), "The message dialog");
}

void Preferences::ask_restart(bool standalone)
{
    // Set until the question is answered, so that a save made in the meantime does not store the
    // standalone choice.
    asking_mode_ = true;
    const std::string text =
        replace_s(_("Do you want to restart to use %s mode?"), standalone ? _("Standalone") : _("Thinclient"));
    dialog_ = std::make_shared<YesNoDialog>(_("Switching Ostrel Client Mode..."), text, window_);
    dialog_->run().add_callbacks(
        [weak = self_.watch(), standalone](int response) {
            auto* self = weak.get();
            if (!self) return;
            Preferences& prefs = *self;
            prefs.asking_mode_ = false;
            if (response != RESPONSE_YES) {
                // The mode stays as it was, and the switch shows it again.
                prefs.config_->set_item("standalone", Value(!standalone));
                (standalone ? prefs.radio_thinclient_ : prefs.radio_standalone_)->set_active(true);
                return;
            }
            auto& client = ui::client();
            // A daemon this interface ran as thin client on this machine
            // would otherwise keep the configuration folder the next,
            // standalone, run needs for itself.
            const bool shutdown = !client.is_standalone() && client.connected() && client.is_localhost();
            // Without a main window (a window of its own, as in tests)
            // there is no interface to restart.
            if (auto* main_window = prefs.parts_.main_window)
                show_failure_of(main_window->quit(shutdown, true), logger(), _("Unable to restart"));
        },
        [weak = self_.watch()](const Failure&) {
            // If the dialog itself fails, only the flag is cleared; the config keeps the new mode
            // and no restart happens.
            if (auto* self = weak.get()) self->asking_mode_ = false;
        });
}

}  // namespace ostrel::gtkui
