// The header a plugin package includes to offer a user interface that the
// launcher `ostrel` starts: its entry_points.txt names the interface in the
// group "ostrel.ui" ("myui = lib/ostrel_myui.so:create_my_ui"), and the
// shared object exports the plugin ABI version function (plugin_api.hpp)
// and that factory, which creates the interface's launch object, a
// subclass of UI. The launcher checks the package's metadata and the
// function's answer as every plugin host does, then constructs the object
// with the options below and calls its start; the process ends when start
// returns. A shared object holds either this or OSTREL_PLUGIN, not both.
//
//     class MyUI : public ostrel::ui::UI {
//     public:
//         explicit MyUI(ostrel::ui::UIOptions options) : UI("myui", std::move(options)) {}
//         void start() override { UI::start(); ... }
//     };
//     OSTREL_UI_PLUGIN(create_my_ui, MyUI)
#pragma once

#include <memory>
#include <utility>

#include "ostrel/plugins/plugin_api.hpp"
#include "ostrel/ui/services/ui_base.hpp"

namespace ostrel::ui {

// The entry-point group of interfaces.
inline constexpr std::string_view UI_ENTRY_GROUP = "ostrel.ui";

// Stores the new launch object in `out`, made from `options` (the
// interface's arguments and its parser's program name). Errors are thrown.
using UIFactoryFunction = void (*)(UIOptions* options, std::unique_ptr<UI>* out);

}  // namespace ostrel::ui

// Defines the ABI version function and the factory `factory`, which
// creates a `ui_class` from the launcher's UIOptions.
#define OSTREL_UI_PLUGIN(factory, ui_class)                                                              \
    extern "C" __attribute__((visibility("default"))) int ostrel_plugin_abi_version()                    \
    {                                                                                                    \
        return OSTREL_PLUGIN_ABI_VERSION;                                                                \
    }                                                                                                    \
    extern "C" __attribute__((visibility("default"))) void factory(ostrel::ui::UIOptions* options,       \
                                                                   std::unique_ptr<ostrel::ui::UI>* out) \
    {                                                                                                    \
        *out = std::make_unique<ui_class>(std::move(*options));                                          \
    }                                                                                                    \
    static_assert(true, "")
