/*
 * Passes the prefixed component name to PluginBase and logs one debug line.
 */
#include "ostrel/plugins/gtk3_plugin_base.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel {

Gtk3PluginBase::Gtk3PluginBase(const std::string& plugin_name) : PluginBase("Gtk3Plugin." + plugin_name)
{
    log::get_logger("ostrel.pluginbase").debug("Gtk3Plugin initialized..");
}

}  // namespace ostrel
