// The panel application indicator, taken from its shared library at run
// time: the interface neither needs the library to build nor to run, and
// uses it when the desktop has it.
#pragma once

#include <string>

typedef struct _GtkMenu GtkMenu;

namespace ostrel::gtkui {

// The few indicator functions the tray uses. An indicator is a GObject:
// its last reference is dropped with g_object_unref.
struct AppIndicatorAPI {
    // Values of the library's own enumerations.
    static constexpr int CATEGORY_APPLICATION_STATUS = 0;
    static constexpr int STATUS_PASSIVE = 0;
    static constexpr int STATUS_ACTIVE = 1;

    void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_title)(void* indicator, const char* title) = nullptr;
    // The folder the panel looks the icon name up in besides its theme;
    // nullptr when the library lacks it.
    void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
    // The file the functions came from.
    std::string library;
};

// The libraries tried, in order.
inline constexpr const char* APPINDICATOR_LIBRARIES[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

// The indicator functions of the first library that loads and has them
// all, looked up once per process; nullptr when there is none. The library
// stays loaded for the life of the process.
const AppIndicatorAPI* load_appindicator();

}  // namespace ostrel::gtkui
