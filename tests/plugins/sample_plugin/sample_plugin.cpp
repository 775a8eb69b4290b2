// A daemon plugin for the loader's tests: offers "sample.echo".
#include "ostrel/core/core_plugin_base.hpp"
#include "ostrel/plugins/plugin_api.hpp"

namespace {

using ostrel::core::BoundArgs;
using ostrel::core::CallContext;

class SamplePlugin : public ostrel::core::CorePluginBase {
public:
    explicit SamplePlugin(const std::string& plugin_name)
        : CorePluginBase(
              plugin_name,
              {{"echo", ostrel::AUTH_LEVEL_DEFAULT, {{"text"}}, [](const CallContext&, const BoundArgs& args) {
                    return ostrel::make_ready(args[0]);
                }}})
    {
    }

    ostrel::Pending<void> enable() override { return ostrel::make_ready(); }
    ostrel::Pending<void> disable() override { return ostrel::make_ready(); }
};

}  // namespace

#ifndef SAMPLE_PLUGIN_ABI_VERSION
OSTREL_PLUGIN(create_sample_plugin, SamplePlugin);
#else
// Built as a plugin of another program version would be: same factory,
// other ABI version.
extern "C" __attribute__((visibility("default"))) int ostrel_plugin_abi_version()
{
    return SAMPLE_PLUGIN_ABI_VERSION;
}
extern "C" __attribute__((visibility("default"))) void create_sample_plugin(
    const char* plugin_name, std::unique_ptr<ostrel::PluginInitBase>* out)
{
    *out = std::make_unique<ostrel::PluginInit<SamplePlugin> >(plugin_name);
}
#endif
