/*
 * Checks that a Gtk3PluginBase registers itself as a component named "Gtk3Plugin." plus its name
 * when constructed. A second one under the same name throws ComponentAlreadyRegistered, and the
 * base enable and disable throw PluginNotImplemented with fixed messages.
 */
#include <gtest/gtest.h>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/plugins/gtk3_plugin_base.hpp"

namespace ostrel {
namespace {

TEST(Gtk3PluginBase, IsANamedComponentThatMustDefineEnableAndDisable)
{
    Loop loop;
    Gtk3PluginBase plugin("Sample_Plugin");
    EXPECT_EQ(plugin.component_name(), "Gtk3Plugin.Sample_Plugin");
    EXPECT_EQ(&component_registry().get("Gtk3Plugin.Sample_Plugin"), &plugin);
    EXPECT_THROW(Gtk3PluginBase("Sample_Plugin"), ComponentAlreadyRegistered);

    // Returns the PluginNotImplemented message, or "nothing thrown". Any other exception type
    // passes through and fails the test.
    const auto message_of = [](auto&& call) {
        try {
            call();
        } catch (const PluginNotImplemented& e) {
            return std::string(e.what());
        }
        return std::string("nothing thrown");
    };
    EXPECT_EQ(message_of([&] { plugin.enable(); }), "Need to define an enable method!");
    EXPECT_EQ(message_of([&] { plugin.disable(); }), "Need to define a disable method!");
}

}  // namespace
}  // namespace ostrel
