// Loading the preferences window's fields: the daemon's settings as the
// window last received them (blank and insensitive while disconnected),
// the interface's own settings, the disk-cache figures, and the rules that
// make widgets sensitive by the toggles and combo boxes they depend on.
#include <gtkmm/combobox.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/togglebutton.h>

#include <algorithm>
#include <string>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/preferences_impl.hpp"
#include "ostrel/ui/gtk3/preferences_plugins.hpp"
#include "ostrel/ui/gtk3/preferences_settings.hpp"

namespace ostrel::gtkui {

using namespace prefs;

void Preferences::load()
{
    // Connected means a daemon config was received and is not empty; this one flag decides below
    // whether each daemon-backed widget is sensitive or blank.
    is_connected_ = loaded_config_ && !loaded_config_->empty();
    // While loading is set, on_toggle and the other handlers that check it return early, so
    // filling widgets is not taken as user changes. The dependency rules are applied only after
    // the flag is cleared, since on_toggle would do nothing before.
    impl_->loading = true;
    load_core_settings();
    load_gtkui_settings();
    load_colors();
    impl_->loading = false;

    // Dependents follow what was loaded.
    for (const auto& rule : prefs::dependent_rules()) {
        // A rule whose button is a daemon setting is skipped while disconnected, so its dependents
        // stay as load_core_settings left them: insensitive.
        const bool daemon_setting = std::any_of(prefs::core_rows().begin(), prefs::core_rows().end(),
                                                [&](const auto& row) { return row.widget == rule.button; });
        if (!daemon_setting || is_connected_) on_toggle(rule.button);
    }
    // Run again after loading so the encryption level and the proxy fields match the loaded combo
    // rows, even if setting a row emitted no change signal.
    on_combo_encryption_changed();
    on_combo_proxy_type_changed();
    // cache_status_ is read only while connected; when disconnected, the labels keep their
    // previous text.
    if (is_connected_) refresh_cache_labels();
    plugins_->rebuild(all_plugins_, enabled_plugins_);
    loaded_ = true;
    window_->show();
    window_->present();
    // A message about this window (a refused save) stays over it.
    if (dialog_ && dialog_->dialog()) dialog_->dialog()->present();
}

void Preferences::load_core_settings()
{
    const Map empty;
    const Map& config = loaded_config_ ? *loaded_config_ : empty;
    // Resolves a row to its value. An empty key means the active port; otherwise the key is looked
    // up, then the subkey inside a map, then the element inside a list, and any missing or
    // mistyped step gives a none Value. Example: element 1 of [10, 20] gives 20, but of [10] gives
    // none.
    auto lookup = [&](const prefs::CoreRow& row) -> Value {
        if (row.key.empty()) return active_port_;
        const Value* v = config.find_string(row.key);
        if (v && !row.subkey.empty()) v = v->is_map() ? v->as_map().find_string(row.subkey) : nullptr;
        if (v && row.element >= 0)
            v = v->is_list() && v->as_list().size() > static_cast<std::size_t>(row.element)
                    ? &v->as_list()[static_cast<std::size_t>(row.element)]
                    : nullptr;
        return v ? *v : Value();
    };
    // The three path choosers are not builder widgets, so their ids map to the members.
    auto chooser_of = [this](std::string_view id) -> PathChooser* {
        if (id == prefs::DOWNLOAD_CHOOSER) return download_chooser_.get();
        if (id == prefs::MOVE_COMPLETED_CHOOSER) return move_completed_chooser_.get();
        if (id == prefs::COPY_TORRENT_CHOOSER) return copy_torrent_chooser_.get();
        return nullptr;
    };

    for (const auto& row : prefs::core_rows()) {
        if (row.kind == prefs::LoadKind::chooser) {
            auto* chooser = chooser_of(row.widget);
            // Disconnected choosers are made insensitive and emptied.
            chooser->set_sensitive(is_connected_);
            chooser->set_text(is_connected_ ? text_of(lookup(row)) : std::string(), false, true);
            continue;
        }
        auto* w = builder_widget<Gtk::Widget>(builder_, row.widget);
        w->set_sensitive(is_connected_);
        // When disconnected, every value is none: combos fall to row 0, toggles go off, spin
        // buttons show 0 and texts are empty.
        const Value value = is_connected_ ? lookup(row) : Value();
        switch (row.kind) {
            case prefs::LoadKind::active:
                if (row.widget == prefs::RATIO_RADIOS.off) {
                    // The pair is set from the other radio's key below, both
                    // explicitly, so they show the current value on every load.
                } else if (row.widget == prefs::RATIO_RADIOS.on) {
                    // Only the "on" radio's key is read, and it decides which radio of the pair is
                    // activated; a missing or falsy value picks the off radio.
                    const bool remove = truthy(value);
                    builder_widget<Gtk::RadioButton>(builder_,
                                                     remove ? prefs::RATIO_RADIOS.on : prefs::RATIO_RADIOS.off)
                        ->set_active(true);
                } else if (auto* combo = dynamic_cast<Gtk::ComboBox*>(w)) {
                    combo->set_active(value.is_number() ? static_cast<int>(value.as_int()) : 0);
                } else if (auto* toggle = dynamic_cast<Gtk::ToggleButton*>(w)) {
                    toggle->set_active(truthy(value));
                }
                break;
            case prefs::LoadKind::value:
                // The cast to a reference throws std::bad_cast if a value row names a widget that
                // is not a spin button.
                dynamic_cast<Gtk::SpinButton&>(*w).set_value(number_of(value));
                break;
            case prefs::LoadKind::text:
                if (auto* entry = dynamic_cast<Gtk::Entry*>(w))
                    entry->set_text(text_of(value));
                else if (auto* label = dynamic_cast<Gtk::Label*>(w))
                    label->set_text(text_of(value));
                break;
            case prefs::LoadKind::chooser:
            // Sensitivity rows need nothing beyond the set_sensitive call above.
            case prefs::LoadKind::sensitivity:
                break;
        }
    }
}

void Preferences::load_gtkui_settings()
{
    // Only rows marked load_as_toggle are loaded here; truthy turns a missing key into off.
    for (const auto& row : prefs::gtkui_rows())
        if (row.load_as_toggle)
            builder_widget<Gtk::ToggleButton>(builder_, row.widget)->set_active(truthy(config_->get(row.key)));
    const bool appindicator = truthy(config_->get("enable_appindicator"));
    builder_widget<Gtk::RadioButton>(builder_, appindicator ? prefs::TRAY_TYPE_RADIOS.on : prefs::TRAY_TYPE_RADIOS.off)
        ->set_active(true);
    // The entry is filled with tray_placeholder_, not with a stored value.
    builder_widget<Gtk::Entry>(builder_, "txt_tray_password")->set_text(tray_placeholder_);

    (truthy(config_->get("standalone")) ? radio_standalone_ : radio_thinclient_)->set_active(true);

    const Value language = config_->get("language");
    auto* combo = builder_widget<Gtk::ComboBox>(builder_, "combobox_language");
    // A language that is not a string checks the checkbox and hides the combo. A string selects
    // the row with that code; a code not in the store leaves the combo's selection as it was.
    builder_widget<Gtk::ToggleButton>(builder_, "checkbutton_language")->set_active(!language.is_string());
    combo->set_visible(language.is_string());
    if (language.is_string())
        for (const auto& row : impl_->language_store->children())
            if (row[impl_->language_columns.code] == Glib::ustring(language.as_string())) combo->set_active(row);

    // Set directly because set_active emits toggled only when the state changes, so the toggle
    // handler may not have run during loading.
    builder_widget<Gtk::Widget>(builder_, "piecebar_colors_expander")
        ->set_visible(builder_widget<Gtk::ToggleButton>(builder_, "piecesbar_toggle")->get_active());
}

void Preferences::refresh_cache_labels()
{
    // Each label gets cache_text of its key in cache_status_; the pointer passed is null when the
    // key is absent.
    for (const auto& label : prefs::cache_labels())
        builder_widget<Gtk::Label>(builder_, label.label)
            ->set_text(prefs::cache_text(cache_status_.find_string(label.key)));
}

Gtk::Widget* Preferences::dependent_widget(std::string_view id)
{
    // Same three choosers as in load_core_settings; any other id is looked up in the builder.
    if (id == prefs::DOWNLOAD_CHOOSER) return download_chooser_.get();
    if (id == prefs::MOVE_COMPLETED_CHOOSER) return move_completed_chooser_.get();
    if (id == prefs::COPY_TORRENT_CHOOSER) return copy_torrent_chooser_.get();
    return builder_widget<Gtk::Widget>(builder_, id);
}

void Preferences::apply_rule(std::string_view button, bool active)
{
    const auto* rule = prefs::find_dependent_rule(button);
    if (!rule) return;
    for (const auto& dependent : rule->dependents) {
        // when_active sets the polarity: a dependent with when_active false is sensitive only
        // while the button is off.
        const bool sensitive = dependent.when_active ? active : !active;
        Gtk::Widget* w = dependent_widget(dependent.widget);
        // A PathChooser's own set_sensitive is called through its type rather than through
        // Gtk::Widget.
        if (auto* chooser = dynamic_cast<PathChooser*>(w))
            chooser->set_sensitive(sensitive);
        else
            w->set_sensitive(sensitive);
        // A dependent that controls others passes on "active" only while
        // it is both on and usable.
        if (auto* toggle = dynamic_cast<Gtk::ToggleButton*>(w); toggle && prefs::find_dependent_rule(dependent.widget))
            apply_rule(dependent.widget, toggle->get_active() && toggle->get_sensitive());
    }
}

void Preferences::on_toggle(std::string_view button)
{
    // Ignored while loading; load calls it for the rules once loading ends.
    if (impl_->loading) return;
    auto* toggle = dynamic_cast<Gtk::ToggleButton*>(dependent_widget(button));
    // A widget that is not a toggle button has no rule to apply.
    if (!toggle) return;
    // A button that is itself a dependent (the tray lock) counts as on only
    // while it is usable.
    const bool dependent = std::any_of(prefs::dependent_rules().begin(), prefs::dependent_rules().end(),
                                       [&](const prefs::DependentRule& rule) {
                                           return std::any_of(rule.dependents.begin(), rule.dependents.end(),
                                                              [&](const auto& d) { return d.widget == button; });
                                       });
    apply_rule(button, toggle->get_active() && (!dependent || toggle->get_sensitive()));
}

void Preferences::on_combo_encryption_changed()
{
    // Row 2 in both the incoming and outgoing combo disables the level combo, and it is also
    // disabled whenever disconnected. Example: rows 2 and 1 keep it sensitive while connected.
    const bool disabled = builder_widget<Gtk::ComboBox>(builder_, "combo_encin")->get_active_row_number() == 2 &&
                          builder_widget<Gtk::ComboBox>(builder_, "combo_encout")->get_active_row_number() == 2;
    builder_widget<Gtk::Widget>(builder_, "combo_enclevel")->set_sensitive(!disabled && is_connected_);
}

void Preferences::on_combo_proxy_type_changed()
{
    const auto shown =
        prefs::proxy_fields_shown(builder_widget<Gtk::ComboBox>(builder_, "combo_proxy_type")->get_active_row_number());
    // A field in PROXY_FIELDS is shown only if proxy_fields_shown lists it for the selected row,
    // and hidden otherwise.
    for (auto id : prefs::PROXY_FIELDS)
        builder_widget<Gtk::Widget>(builder_, id)
            ->set_visible(std::find(shown.begin(), shown.end(), id) != shown.end());
}

}  // namespace ostrel::gtkui
