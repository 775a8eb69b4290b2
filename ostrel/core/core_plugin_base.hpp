// The base of daemon plugins: a plugin component whose methods the RPC
// server offers as "<plugin name in lower case>.<method>".
#pragma once

#include <string>

#include "ostrel/plugins/plugin_base.hpp"
#include "ostrel/wire/rpc_export.hpp"

namespace ostrel::core {

class CorePluginBase : public PluginBase {
public:
    // Registers the component "CorePlugin.<plugin_name>" and `methods` with
    // the registered RPCServer; throws KeyError when there is none. The
    // methods may capture the derived plugin: no call reaches them before
    // its construction completes, as both happen on the loop thread.
    CorePluginBase(const std::string& plugin_name, const MethodTable& methods);
    ~CorePluginBase() override;

    // The object name the methods are registered under.
    const std::string& rpc_object_name() const { return rpc_name_; }

private:
    std::string rpc_name_;
};

}  // namespace ostrel::core
