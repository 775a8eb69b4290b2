// The base of the desktop interface's plugins: a plugin component named
// "Gtk3Plugin.<plugin name>". It registers nothing itself; a plugin adds
// its widgets in enable() and takes them away in disable().
#pragma once

#include <string>

#include "ostrel/plugins/plugin_base.hpp"

namespace ostrel {

class Gtk3PluginBase : public PluginBase {
public:
    explicit Gtk3PluginBase(const std::string& plugin_name);
};

}  // namespace ostrel
