// A daemon plugin for the plugin tests: offers "<name>.echo" and
// "<name>.set_label", and while enabled adds the status field
// "sample_label" (a torrent's label, absent for torrents without one),
// which is also a filter-tree field.
//
// Variants, by compile definition:
//   SAMPLE_PLUGIN_ABI_VERSION      built for another plugin ABI version;
//                                  when mapped, its static constructor
//                                  writes the file named by the variable
//                                  OSTREL_SAMPLE_PLUGIN_MARKER, so tests see
//                                  whether its code ever ran
//   SAMPLE_PLUGIN_ENABLE_FAILS     enable() throws
//   SAMPLE_PLUGIN_MISSING_SYMBOL   needs a symbol no program defines, so
//                                  loading the module fails
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "ostrel/core/core.hpp"
#include "ostrel/core/core_plugin_base.hpp"
#include "ostrel/core/filter_manager.hpp"
#include "ostrel/core/plugin_manager.hpp"
#include "ostrel/plugins/plugin_api.hpp"
#include "ostrel/wire/error.hpp"

#ifdef SAMPLE_PLUGIN_MISSING_SYMBOL
extern "C" void ostrel_sample_plugin_symbol_nobody_defines();
#endif

namespace {

using ostrel::BoundArgs;
using ostrel::CallContext;
using ostrel::List;
using ostrel::Value;

const std::string LABEL_FIELD = "sample_label";

// Torrent id -> label. Shared with the status field function, which the
// plugin manager holds until disable() takes it back.
using Labels = std::map<std::string, std::string>;

class SamplePlugin : public ostrel::core::CorePluginBase {
public:
    explicit SamplePlugin(const std::string& plugin_name) : SamplePlugin(plugin_name, std::make_shared<Labels>()) {}

    ostrel::Pending<void> enable() override
    {
#ifdef SAMPLE_PLUGIN_MISSING_SYMBOL
        ostrel_sample_plugin_symbol_nobody_defines();
#endif
#ifdef SAMPLE_PLUGIN_ENABLE_FAILS
        throw std::runtime_error("the sample plugin refuses to be enabled");
#endif
        if (ostrel::core::Core* core = core_of_daemon()) {
            core->pluginmanager().register_status_field(LABEL_FIELD, [labels = labels_](const std::string& torrent_id) {
                const auto found = labels->find(torrent_id);
                if (found == labels->end()) throw ostrel::KeyError(torrent_id);
                return Value(found->second);
            });
            core->filtermanager().register_tree_field(LABEL_FIELD);
        }
        return ostrel::make_ready();
    }

    ostrel::Pending<void> disable() override
    {
        if (ostrel::core::Core* core = core_of_daemon()) {
            core->pluginmanager().deregister_status_field(LABEL_FIELD);
            core->filtermanager().deregister_tree_field(LABEL_FIELD);
        }
        return ostrel::make_ready();
    }

private:
    SamplePlugin(const std::string& plugin_name, const std::shared_ptr<Labels>& labels)
        : CorePluginBase(plugin_name, methods(labels)), labels_(labels)
    {
    }

    static ostrel::MethodTable methods(const std::shared_ptr<Labels>& labels)
    {
        return {
            {"echo",
             ostrel::AUTH_LEVEL_DEFAULT,
             {{"text"}},
             [](const CallContext&, const BoundArgs& args) { return ostrel::make_ready(args[0]); }},
            {"set_label",
             ostrel::AUTH_LEVEL_DEFAULT,
             {{"torrent_id"}, {"label"}},
             [labels](const CallContext&, const BoundArgs& args) {
                 (*labels)[ostrel::text_argument(args[0], "torrent_id")] = ostrel::text_argument(args[1], "label");
                 return ostrel::make_ready(Value());
             }},
        };
    }

    // Null where the plugin is loaded without a daemon core (loader
    // tests): it then offers its methods only.
    static ostrel::core::Core* core_of_daemon()
    {
        return ostrel::component_registry().find_as<ostrel::core::Core>("Core");
    }

    std::shared_ptr<Labels> labels_;
};

}  // namespace

#ifndef SAMPLE_PLUGIN_ABI_VERSION
OSTREL_PLUGIN(create_sample_plugin, SamplePlugin);
#else
namespace {
// Runs when the shared object is mapped, before the host can ask it for
// anything: what a plugin's global objects do.
__attribute__((constructor)) void write_marker()
{
    if (const char* path = std::getenv("OSTREL_SAMPLE_PLUGIN_MARKER"))
        if (std::FILE* marker = std::fopen(path, "w")) {
            std::fputs("constructed\n", marker);
            std::fclose(marker);
        }
}
}  // namespace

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
