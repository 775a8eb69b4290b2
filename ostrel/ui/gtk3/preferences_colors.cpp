// The pieces bar's switch and its four colours on the interface page of
// the preferences window: a colour chosen is stored at once, a revert only
// shows the default until the next save.
#include <gtkmm/colorbutton.h>
#include <gtkmm/togglebutton.h>

#include <string>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/preferences_impl.hpp"

namespace ostrel::gtkui {

using namespace prefs;

void Preferences::load_colors()
{
    for (auto which : COLORS) {
        const std::string key = color_key(which);
        const Value stored = config_->get(key);
        // The revert button is usable only while the stored colour differs from the default. Both
        // sides go through rgba_of and rgb_value, so a missing or malformed value compares as
        // opaque black.
        builder_widget<Gtk::ColorButton>(builder_, color_button_id(which))->set_rgba(rgba_of(stored));
        builder_widget<Gtk::Widget>(builder_, revert_button_id(which))
            ->set_sensitive(rgb_value(rgba_of(stored)) != rgb_value(rgba_of(color_defaults_.at(key))));
    }
}

void Preferences::on_piecesbar_toggle_toggled()
{
    // The expander follows the switch even during loading. The config is written only outside
    // loading, and only when the stored value differs.
    const bool on = builder_widget<Gtk::ToggleButton>(builder_, "piecesbar_toggle")->get_active();
    builder_widget<Gtk::Widget>(builder_, "piecebar_colors_expander")->set_visible(on);
    if (impl_->loading) return;
    if (config_->get("show_piecesbar") != Value(on)) config_->set_item("show_piecesbar", on);
}

bool Preferences::color_differs_from_default(const std::string& which, const Gdk::RGBA& color) const
{
    const Value* fallback = color_defaults_.find_string(color_key(which));
    // A colour with no default is compared against opaque black, the fallback of rgba_of.
    return rgb_value(color) != rgb_value(rgba_of(fallback ? *fallback : Value()));
}

void Preferences::on_color_set(const std::string& which)
{
    const Gdk::RGBA color = builder_widget<Gtk::ColorButton>(builder_, color_button_id(which))->get_rgba();
    // Written and saved immediately, unlike a revert.
    config_->set_item(color_key(which), rgb_value(color));
    config_->save();
    builder_widget<Gtk::Widget>(builder_, revert_button_id(which))
        ->set_sensitive(color_differs_from_default(which, color));
}

void Preferences::on_revert_color(const std::string& which)
{
    const Value* fallback = color_defaults_.find_string(color_key(which));
    // Only the button shows the default; nothing is written to config_ here. GTK emits color-set
    // only for a user's choice, so on_color_set does not run.
    builder_widget<Gtk::ColorButton>(builder_, color_button_id(which))
        ->set_rgba(rgba_of(fallback ? *fallback : Value()));
    builder_widget<Gtk::Widget>(builder_, revert_button_id(which))->set_sensitive(false);
}

}  // namespace ostrel::gtkui
