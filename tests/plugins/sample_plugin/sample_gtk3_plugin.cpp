// The desktop part of the sample plugin, a module of its own: it needs the
// desktop interface's classes. While enabled it shows a toolbar button
// "Sample" and registers an "on_show_prefs" hook that writes how often the
// preferences window was opened into the button's label ("Sample 2").
//
// It takes its button away when disabled but leaves its hook registered:
// the plugin manager drops a disabled plugin's hooks itself, and a hook
// that outlived its plugin would write into a destroyed button.
#include <memory>
#include <string>

#include "ostrel/plugins/gtk3_plugin_base.hpp"
#include "ostrel/plugins/plugin_api.hpp"
#include "ostrel/ui/gtk3/plugin_manager.hpp"

namespace {

using ostrel::gtkui::PluginManager;

class SampleGtk3Plugin : public ostrel::Gtk3PluginBase {
public:
    explicit SampleGtk3Plugin(const std::string& plugin_name) : Gtk3PluginBase(plugin_name) {}

    ostrel::Pending<void> enable() override
    {
        PluginManager& manager = plugin_manager();
        ostrel::gtkui::ToolButtonOptions options;
        options.label = "Sample";
        options.tooltip = "The sample plugin";
        button_ = &manager.add_toolbar_button([] {}, options);
        hook_ = ostrel::gtkui::make_plugin_hook([this] {
            ++shown_;
            button_->set_label("Sample " + std::to_string(shown_));
        });
        manager.register_hook(ostrel::gtkui::HOOK_ON_SHOW_PREFS, hook_);
        return ostrel::make_ready();
    }

    ostrel::Pending<void> disable() override
    {
        if (button_) plugin_manager().remove_toolbar_button(*button_);
        button_ = nullptr;
        return ostrel::make_ready();
    }

private:
    static PluginManager& plugin_manager()
    {
        return ostrel::component_registry().get_as<PluginManager>("PluginManager");
    }

    Gtk::ToolButton* button_ = nullptr;
    ostrel::gtkui::PluginHook hook_;
    int shown_ = 0;
};

}  // namespace

OSTREL_PLUGIN(create_sample_plugin, SampleGtk3Plugin);
