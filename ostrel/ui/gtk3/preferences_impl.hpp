// The parts of the preferences window that its source files share: the
// private state, the widget lookup and the readers of stored values. Only
// the window's own files include it.
#pragma once

#include <gdkmm/rgba.h>
#include <glibmm/binding.h>
#include <gtkmm/builder.h>
#include <gtkmm/liststore.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

struct Preferences::Impl {
    struct PageColumns : Gtk::TreeModelColumnRecord {
        PageColumns()
        {
            add(number);
            add(key);
            add(label);
        }
        Gtk::TreeModelColumn<int> number;
        Gtk::TreeModelColumn<Glib::ustring> key;
        Gtk::TreeModelColumn<Glib::ustring> label;
    } page_columns;

    struct LanguageColumns : Gtk::TreeModelColumnRecord {
        LanguageColumns()
        {
            add(code);
            add(name);
        }
        Gtk::TreeModelColumn<Glib::ustring> code;
        Gtk::TreeModelColumn<Glib::ustring> name;
    } language_columns;

    Glib::RefPtr<Gtk::ListStore> language_store;
    Glib::RefPtr<Glib::Binding> dark_theme_binding;
    sigc::connection selection_connection;
    // While widgets are loaded, their signals are no user's changes.
    bool loading = false;
};

namespace prefs {

// The name of the logger of the preferences window; each of its files
// defines its `logger()` with it.
inline constexpr std::string_view LOGGER_NAME = "ostrel.ui.gtk3.preferences";

// The four pieces-bar colours: the part of the widget ids and of the
// gtk3ui.conf key. Loaded in this order; saved in the reverse.
inline constexpr std::array<std::string_view, 4> COLORS = {"completed", "downloading", "waiting", "missing"};

inline bool truthy(const Value& v)
{
    if (v.is_bool()) return v.as_bool();
    if (v.is_number()) return v.as_float() != 0;
    return false;
}

inline double number_of(const Value& v)
{
    return v.is_number() ? v.as_float() : 0.0;
}

inline std::string text_of(const Value& v)
{
    if (v.is_none()) return {};
    return v.str();
}

inline Value rgb_value(const Gdk::RGBA& color)
{
    return Value(List{Value(static_cast<int>(color.get_red_u())), Value(static_cast<int>(color.get_green_u())),
                      Value(static_cast<int>(color.get_blue_u()))});
}

inline Gdk::RGBA rgba_of(const Value& stored)
{
    Gdk::RGBA color;
    color.set_rgba_u(0, 0, 0, 65535);
    if (!stored.is_list() || stored.as_list().size() < 3) return color;
    const auto& list = stored.as_list();
    auto part = [](const Value& v) { return static_cast<gushort>(std::clamp<double>(number_of(v), 0, 65535)); };
    color.set_rgba_u(part(list[0]), part(list[1]), part(list[2]), 65535);
    return color;
}

inline std::string color_key(std::string_view which)
{
    return "pieces_color_" + std::string(which);
}

inline std::string color_button_id(std::string_view which)
{
    return std::string(which) + "_color";
}

inline std::string revert_button_id(std::string_view which)
{
    return "revert_color_" + std::string(which);
}

}  // namespace prefs

}  // namespace ostrel::gtkui
