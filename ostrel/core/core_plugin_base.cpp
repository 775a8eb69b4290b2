/*
 * Registers a core plugin's RPC methods with the RPC server on construction and deregisters them
 * on destruction, both under the plugin's name in lower case.
 */
#include "ostrel/core/core_plugin_base.hpp"

#include <algorithm>
#include <cctype>

#include "ostrel/core/rpc_server.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/ascii_case.hpp"

namespace ostrel::core {

namespace {

OSTREL_LOGGER("ostrel.core.core_plugin_base");

}  // namespace

// The lowered name is kept in rpc_name_ so the destructor removes the same object; for example, a
// plugin named "Label" is reachable as "label".
CorePluginBase::CorePluginBase(const std::string& plugin_name, const MethodTable& methods)
    : PluginBase("CorePlugin." + plugin_name), rpc_name_(ascii_lower(plugin_name))
{
    component_registry().get_as<RPCServer>("RPCServer").register_object(rpc_name_, methods);
    logger().debug("CorePlugin initialized..");
}

CorePluginBase::~CorePluginBase()
{
    // The server may have gone first when the daemon shuts down.
    if (RPCServer* server = component_registry().find_as<RPCServer>("RPCServer"))
        server->deregister_object(rpc_name_);
    else
        logger().debug("RPCServer already deregistered");
}

}  // namespace ostrel::core
