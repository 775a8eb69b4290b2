// The header a plugin includes. A plugin shared object exports two C
// functions: ostrel_plugin_abi_version(), answering the ABI version it was
// built against, and the factory its package's entry_points.txt names,
// which creates the plugin's entry object. The package names the same
// version in its EGG-INFO/PKG-INFO ("Ostrel-Plugin-ABI: 1"): the host reads
// it before it opens the shared object, whose constructors would run on
// opening, and checks the function's answer before it calls anything else,
// so a plugin built against other class layouts is refused instead of
// crashing the host.
//
//     class MyPlugin : public ostrel::core::CorePluginBase { ... };
//     OSTREL_PLUGIN(create_my_plugin, MyPlugin)
#pragma once

#include <memory>

#include "ostrel/plugins/plugin_base.hpp"

// Raised whenever a change to the classes a plugin sees (their layout,
// virtual functions, or the signatures below) breaks plugins built before.
#define OSTREL_PLUGIN_ABI_VERSION 1

#define OSTREL_PLUGIN_ABI_VERSION_SYMBOL "ostrel_plugin_abi_version"

namespace ostrel {

using PluginAbiVersionFunction = int (*)();
// Stores the new entry object in `out`; `plugin_name` is the plugin's name
// in its "_" form. Errors are thrown; the host and plugins share one C++
// runtime.
using PluginFactoryFunction = void (*)(const char* plugin_name, std::unique_ptr<PluginInitBase>* out);

}  // namespace ostrel

// Defines both exported functions for the plugin class `plugin_class`; the
// factory is exported as `factory`.
#define OSTREL_PLUGIN(factory, plugin_class)                                                                     \
    extern "C" __attribute__((visibility("default"))) int ostrel_plugin_abi_version()                            \
    {                                                                                                            \
        return OSTREL_PLUGIN_ABI_VERSION;                                                                        \
    }                                                                                                            \
    extern "C" __attribute__((visibility("default"))) void factory(const char* plugin_name,                      \
                                                                   std::unique_ptr<ostrel::PluginInitBase>* out) \
    {                                                                                                            \
        *out = std::make_unique<ostrel::PluginInit<plugin_class>>(plugin_name);                                  \
    }                                                                                                            \
    static_assert(true, "")
