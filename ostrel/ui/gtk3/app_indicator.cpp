/*
 * Finds the panel indicator library at run time. Each name in APPINDICATOR_LIBRARIES is opened in
 * turn and its functions are looked up; the first library with all required functions is kept.
 * load_appindicator runs this search once and caches the result for the process.
 */
#include "ostrel/ui/gtk3/app_indicator.hpp"

#include <dlfcn.h>

#include <memory>

#include "ostrel/log/log.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.app_indicator");

// Casts dlsym's result to the function-pointer type of target. Returns false when the symbol is
// absent.
template <typename F>
bool resolve(void* handle, const char* symbol, F& target)
{
    target = reinterpret_cast<F>(dlsym(handle, symbol));
    return target != nullptr;
}

std::unique_ptr<AppIndicatorAPI> open_first()
{
    for (const char* name : APPINDICATOR_LIBRARIES) {
        void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            logger().debug("Indicator library {} not loaded: {}", name, dlerror());
            continue;
        }
        auto api = std::make_unique<AppIndicatorAPI>();
        // Four functions are required. set_icon_theme_path is optional, and its lookup result
        // never decides which library is used.
        if (resolve(handle, "app_indicator_new", api->create) &&
            resolve(handle, "app_indicator_set_status", api->set_status) &&
            resolve(handle, "app_indicator_set_menu", api->set_menu) &&
            resolve(handle, "app_indicator_set_title", api->set_title)) {
            // Older versions of the library lack it; the icon then comes
            // from the panel's theme alone.
            resolve(handle, "app_indicator_set_icon_theme_path", api->set_icon_theme_path);
            api->library = name;
            logger().debug("Using the indicator library {}", name);
            return api;
        }
        logger().warning("Indicator library {} lacks a function it should have", name);
        // A library missing a required function is closed and the next name is tried. A library
        // that succeeds is never closed.
        dlclose(handle);
    }
    return nullptr;
}

}  // namespace

const AppIndicatorAPI* load_appindicator()
{
    // As a function-local static, open_first runs only on the first call; every later call returns
    // the same pointer, possibly null.
    static const std::unique_ptr<AppIndicatorAPI> api = open_first();
    return api.get();
}

}  // namespace ostrel::gtkui
