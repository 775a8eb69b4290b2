/*
 * Registers a web plugin's JSON methods under its lower-cased name on construction and deregisters
 * them on destruction. enable and disable add nothing.
 */
#include "ostrel/ui/web/api/web_plugin_base.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/text/ascii_case.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.api.web_plugin_base");

}  // namespace

WebPluginBase::WebPluginBase(const std::string& plugin_name, WebPluginFiles files, const JSONMethodTable& methods)
    : PluginBase("WebPlugin." + plugin_name), files_(std::move(files)), json_name_(ascii_lower(plugin_name))
{
    // The object is registered before the log line, so a missing "JSON" component fails
    // construction first.
    component_registry().get_as<JSON>("JSON").register_object(this, json_name_, methods);
    logger().debug("WebPlugin initialized..");
}

WebPluginBase::~WebPluginBase()
{
    // The endpoint may have gone first when the server shuts down.
    if (JSON* json = component_registry().find_as<JSON>("JSON")) json->deregister_object(this);
}

Pending<void> WebPluginBase::enable()
{
    // Ready at once: the constructor already did the registration.
    return make_ready();
}

Pending<void> WebPluginBase::disable()
{
    return make_ready();
}

}  // namespace ostrel::web
