/*
 * Checks the desktop plugin manager on top of the torrent view fixture. It must follow the
 * daemon's enabled plugins across start, stop and restart of the components, and enable or disable
 * plugins on daemon events. It must keep a separate ordered hook list for each hook name, and
 * forward column, toolbar, menu and preferences-page calls to those widgets. The fixture writes
 * two packages of a sample desktop plugin into the user's plugin folder and answers
 * core.get_enabled_plugins from daemon_enabled, passing every other call to the responder it
 * replaced. The loop is drained after each start, stop and event, so the work they cause has run
 * before the checks.
 */
#include "ostrel/ui/gtk3/plugin_manager.hpp"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/menuitem.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "tests/support/plugin_eggs.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

const std::string GTK3_GROUP(GTK3_PLUGIN_ENTRY_GROUP);
// Named so that the loader takes it for one of the project's own modules.
const std::string GTK3_SHARED_OBJECT = "lib/ostrel_sample_gtk3.so";

// The interface of TorrentViewFixture with the desktop plugin manager over
// it. The user's plugin folder holds two packages of the sample desktop
// plugin, "Sample-Gtk" and "Other-Gtk"; the daemon answers
// core.get_enabled_plugins with `daemon_enabled`.
class DesktopPluginManagerTest : public TorrentViewFixture {
protected:
    DesktopPluginManagerTest()
    {
        std::filesystem::create_directories(config.path() / "plugins");
        // A package named "Sample-Gtk" is later enabled as "Sample Gtk" and registered as the
        // component "Gtk3Plugin.Sample_Gtk", as the tests below check.
        for (const std::string name : {"Sample-Gtk", "Other-Gtk"})
            test::write_zip(config.path() / "plugins" / (name + ".egg"),
                            test::egg_members(name, SAMPLE_GTK3_PLUGIN_PATH, GTK3_GROUP, GTK3_SHARED_OBJECT));
        // The previous responder is copied out before daemon.responder is replaced; calling the
        // member from inside the new lambda would make it call itself.
        auto torrents_answer = daemon.responder;
        daemon.responder = [this, torrents_answer](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_enabled_plugins") return Value(daemon_enabled);
            return torrents_answer(call);
        };
    }

    void SetUp() override
    {
        TorrentViewFixture::SetUp();
        // The manager is made only after the base SetUp has run.
        manager.make(parts);
    }

    void TearDown() override
    {
        // Pending loop work runs while the manager still exists, and the manager is reset before
        // the base fixture's TearDown.
        drain();
        manager.reset();
        TorrentViewFixture::TearDown();
    }

    void start()
    {
        // Starting the PluginManager component asks the daemon for its enabled plugins; the
        // returned future is only ready once drain has run that exchange.
        const auto started = component_registry().start(std::string("PluginManager"));
        drain();
        ASSERT_TRUE(started.is_ready());
    }

    // As a lost connection does: every component stops.
    void stop()
    {
        // The plugin manager stops with every other component, and the first test shows it then
        // drops every enabled plugin.
        const auto stopped = component_registry().stop();
        drain();
        ASSERT_TRUE(stopped.is_ready());
    }

    std::vector<std::string> enabled() const
    {
        // Sorted, so the comparisons do not depend on the order the manager keeps its names in.
        auto names = manager->get_enabled_plugins();
        std::sort(names.begin(), names.end());
        return names;
    }

    // The labels of the toolbar's buttons that the sample plugin added.
    std::vector<std::string> sample_buttons()
    {
        std::vector<std::string> labels;
        // Only tool buttons whose label begins with "Sample" are counted, so the fixture's own
        // buttons are left out; the tests see the labels "Sample", "Sample 1" and "Sample 2".
        for (Gtk::Widget* child : toolbar->toolbar().get_children())
            if (auto* button = dynamic_cast<Gtk::ToolButton*>(child))
                if (button->get_label().find("Sample") == 0) labels.push_back(button->get_label());
        return labels;
    }

    std::string plugin_state(const std::string& component)
    {
        // Returns "absent" for a component that is not registered and the state name otherwise, so
        // a removed plugin can be told from a stopped one.
        if (!component_registry().contains(component)) return "absent";
        return std::string(component_registry().get(component).get_state());
    }

    void emit(const std::string& event, const std::string& name)
    {
        daemon.emit(event, List{Value(name)});
        drain();
    }

    // The daemon's answer to core.get_enabled_plugins, which stays an empty list unless a test
    // sets it before start().
    List daemon_enabled;
    OwnedPart<PluginManager> manager{parts.plugin_manager};
};

TEST_F(DesktopPluginManagerTest, FollowsTheDaemonsPluginsAcrossConnections)
{
    daemon_enabled = List{"Sample Gtk"};
    // Enabled at start: one call to the daemon, the component started and one button added.
    start();
    EXPECT_EQ(daemon.calls_to("core.get_enabled_plugins").size(), 1u);
    EXPECT_EQ(enabled(), std::vector<std::string>{"Sample Gtk"});
    EXPECT_EQ(plugin_state("Gtk3Plugin.Sample_Gtk"), Component::STARTED);
    EXPECT_EQ(sample_buttons(), std::vector<std::string>{"Sample"});

    // Disconnected: every desktop half goes.
    stop();
    EXPECT_TRUE(enabled().empty());
    EXPECT_EQ(plugin_state("Gtk3Plugin.Sample_Gtk"), "absent");
    EXPECT_TRUE(sample_buttons().empty());

    // The next daemon has another plugin enabled.
    daemon_enabled = List{"Other Gtk"};
    start();
    // A fresh start asks the daemon again and follows only the new list.
    EXPECT_EQ(enabled(), std::vector<std::string>{"Other Gtk"});
    EXPECT_EQ(plugin_state("Gtk3Plugin.Sample_Gtk"), "absent");
    EXPECT_EQ(plugin_state("Gtk3Plugin.Other_Gtk"), Component::STARTED);
}

TEST_F(DesktopPluginManagerTest, APluginTheDesktopDoesNotHaveLogsOneWarning)
{
    daemon_enabled = List{"Missing Plugin", "Sample Gtk"};
    test::LogCapture log;
    start();
    EXPECT_EQ(enabled(), std::vector<std::string>{"Sample Gtk"});
    // The second pattern contains the first, so a count of 1 for the plugin's name alone means no
    // other warning names it.
    EXPECT_EQ(log.count(log::WARNING, "Missing Plugin"), 1u);
    EXPECT_EQ(log.count(log::WARNING, "Cannot enable non-existent plugin Missing Plugin"), 1u);
}

TEST_F(DesktopPluginManagerTest, PluginEventsEnableAndDisableTheDesktopHalf)
{
    start();
    ASSERT_TRUE(enabled().empty());

    // The event carries the plugin's display name, not the package name.
    emit("PluginEnabledEvent", "Sample Gtk");
    EXPECT_EQ(enabled(), std::vector<std::string>{"Sample Gtk"});
    EXPECT_EQ(plugin_state("Gtk3Plugin.Sample_Gtk"), Component::STARTED);
    // The show hooks ran after the enable, so the new plugin's ran too.
    EXPECT_EQ(sample_buttons(), std::vector<std::string>{"Sample 1"});

    // Already enabled: no second instance, and the hooks still run.
    emit("PluginEnabledEvent", "Sample Gtk");
    EXPECT_EQ(enabled(), std::vector<std::string>{"Sample Gtk"});
    EXPECT_EQ(sample_buttons(), std::vector<std::string>{"Sample 2"});

    // Disabling removes the component from the registry, not just stops it, and takes its button
    // away.
    emit("PluginDisabledEvent", "Sample Gtk");
    EXPECT_TRUE(enabled().empty());
    EXPECT_EQ(plugin_state("Gtk3Plugin.Sample_Gtk"), "absent");
    EXPECT_TRUE(sample_buttons().empty());
}

TEST_F(DesktopPluginManagerTest, ALateEventOfADaemonThatHasGoneEnablesNothing)
{
    start();
    stop();
    // An event that arrives after the stop enables nothing, even for a plugin the folder holds.
    emit("PluginEnabledEvent", "Sample Gtk");
    EXPECT_TRUE(enabled().empty());
    EXPECT_EQ(plugin_state("Gtk3Plugin.Sample_Gtk"), "absent");

    // The next daemon's list decides, and its events are followed.
    start();
    // daemon_enabled was never set, so the new start enables nothing until an event arrives.
    EXPECT_TRUE(enabled().empty());
    emit("PluginEnabledEvent", "Sample Gtk");
    EXPECT_EQ(enabled(), std::vector<std::string>{"Sample Gtk"});
}

TEST_F(DesktopPluginManagerTest, ADisabledPluginsHooksAreNotCalled)
{
    int own_calls = 0;
    const PluginHook own = make_plugin_hook([&] { ++own_calls; });
    // The test's own hook sits beside the sample plugin's, so two are listed once the plugin is
    // enabled.
    manager->register_hook(HOOK_ON_SHOW_PREFS, own);
    start();
    emit("PluginEnabledEvent", "Sample Gtk");
    ASSERT_EQ(manager->hooks(HOOK_ON_SHOW_PREFS).size(), 2u);

    // The sample plugin leaves its hook registered when disabled; a call of
    // it now would write into its destroyed button.
    emit("PluginDisabledEvent", "Sample Gtk");
    // Only the test's own hook is left, compared with PluginHook's equality.
    ASSERT_EQ(manager->hooks(HOOK_ON_SHOW_PREFS), std::vector<PluginHook>{own});
    own_calls = 0;
    manager->run_on_show_prefs();
    EXPECT_EQ(own_calls, 1);

    // Enabled again, it has its hook again, once.
    emit("PluginEnabledEvent", "Sample Gtk");
    // Enabling the plugin again adds its hook once, not a second copy, and its button label starts
    // again at "Sample 1".
    EXPECT_EQ(manager->hooks(HOOK_ON_SHOW_PREFS).size(), 2u);
    EXPECT_EQ(sample_buttons(), std::vector<std::string>{"Sample 1"});
}

TEST_F(DesktopPluginManagerTest, HooksRunInRegistrationOrderUnderTheirOwnName)
{
    std::vector<std::string> calls;
    const auto hook = [&](const std::string& name) {
        return make_plugin_hook([&calls, name] { calls.push_back(name); });
    };
    const PluginHook show_a = hook("show a");
    const PluginHook show_b = hook("show b");
    const PluginHook apply = hook("apply");
    // show_a and show_b are registered under the show-prefs name with apply in between under
    // another name, so each name keeps its own order.
    manager->register_hook(HOOK_ON_SHOW_PREFS, show_a);
    manager->register_hook(HOOK_ON_APPLY_PREFS, apply);
    manager->register_hook(HOOK_ON_SHOW_PREFS, show_b);

    manager->run_on_show_prefs();
    EXPECT_EQ(calls, (std::vector<std::string>{"show a", "show b"}));
    calls.clear();
    manager->run_on_apply_prefs();
    EXPECT_EQ(calls, std::vector<std::string>{"apply"});

    calls.clear();
    manager->deregister_hook(HOOK_ON_SHOW_PREFS, show_a);
    // Deregistering under the other name removes nothing.
    manager->deregister_hook(HOOK_ON_APPLY_PREFS, show_b);
    // Only show_b is left, because show_a was removed under its own name.
    manager->run_on_show_prefs();
    EXPECT_EQ(calls, std::vector<std::string>{"show b"});

    // A failing hook fails the caller.
    manager->register_hook(HOOK_ON_APPLY_PREFS, make_plugin_hook([] { throw std::runtime_error("broken"); }));
    EXPECT_THROW(manager->run_on_apply_prefs(), std::runtime_error);
}

TEST_F(DesktopPluginManagerTest, InvalidHookNamesOnlyWarn)
{
    const PluginHook function = make_plugin_hook([] {});
    // Names are matched exactly: a name missing a letter, an empty name and the right name in
    // upper case are all rejected.
    for (const std::string name : {"on_show_pref", "", "ON_SHOW_PREFS"}) {
        SCOPED_TRACE(name);
        test::LogCapture log;
        manager->register_hook(name, function);
        manager->deregister_hook(name, function);
        // Each bad name gives one warning on register and one on deregister, and nothing is stored
        // under it or under the valid names.
        EXPECT_EQ(log.count(log::WARNING, "Plugin attempting to register invalid hook."), 1u);
        EXPECT_EQ(log.count(log::WARNING, "Unable to deregister hook " + name), 1u);
        EXPECT_TRUE(manager->hooks(name).empty());
    }
    EXPECT_TRUE(manager->hooks(HOOK_ON_SHOW_PREFS).empty());
    EXPECT_TRUE(manager->hooks(HOOK_ON_APPLY_PREFS).empty());
}

TEST_F(DesktopPluginManagerTest, ForwardsToTheListToolbarAndTorrentMenu)
{
    // Adding a column whose name is already present returns false.
    EXPECT_TRUE(manager->add_torrentview_text_column("Plugin Column"));
    EXPECT_FALSE(manager->add_torrentview_text_column("Plugin Column"));
    EXPECT_NE(view->column("Plugin Column"), nullptr);
    manager->remove_torrentview_column("Plugin Column");
    EXPECT_EQ(view->column("Plugin Column"), nullptr);

    const auto items = [&] { return toolbar->toolbar().get_n_items(); };
    const int before = items();
    // The separator and the button are both appended, so the button lands right after the
    // separator, at index before + 1.
    Gtk::SeparatorToolItem& separator = manager->add_toolbar_separator();
    ToolButtonOptions options;
    options.label = "Forwarded";
    Gtk::ToolButton& button = manager->add_toolbar_button([] {}, options);
    EXPECT_EQ(items(), before + 2);
    EXPECT_EQ(toolbar->toolbar().get_item_index(button), before + 1);
    manager->remove_toolbar_button(button);
    manager->remove_toolbar_button(separator);
    EXPECT_EQ(items(), before);

    Gtk::Menu& menu = menubar->torrentmenu();
    const auto contains = [&](Gtk::Widget& item) {
        const auto children = menu.get_children();
        return std::find(children.begin(), children.end(), &item) != children.end();
    };
    Gtk::MenuItem item("Plugin item");
    // Plugin items go to the end of the torrent menu, and a separator added later goes after them.
    manager->add_torrentmenu_menu(item);
    EXPECT_TRUE(contains(item));
    EXPECT_EQ(menu.get_children().back(), &item);
    Gtk::SeparatorMenuItem& menu_separator = manager->add_torrentmenu_separator();
    EXPECT_EQ(menu.get_children().back(), &menu_separator);
    manager->remove_torrentmenu_item(item);
    EXPECT_FALSE(contains(item));

    // The manager reports the same selection as the view.
    select({ID_DEBIAN, ID_UBUNTU});
    EXPECT_EQ(manager->get_selected_torrents(), view->get_selected_torrents());
    EXPECT_EQ(manager->get_selected_torrents().size(), 2u);
}

TEST_F(DesktopPluginManagerTest, ForwardsPreferencePagesToThePreferencesWindow)
{
    OwnedPart<Preferences> preferences_part{parts.preferences};
    // A preferences window is made for this test alone, so its pages can be listed through
    // page_rows.
    Preferences& preferences = preferences_part.make(parts, *core_config);
    const auto keys = [&] {
        std::vector<std::string> out;
        for (const auto& [number, key] : preferences.page_rows()) out.push_back(key);
        return out;
    };
    const auto fixed = keys();
    Gtk::Label page_widget("sample settings");
    // add_preferences_page returns the name it was given and puts the page after the fixed ones;
    // removing it brings back the fixed list.
    EXPECT_EQ(manager->add_preferences_page("Sample", page_widget), "Sample");
    auto with_page = fixed;
    with_page.push_back("Sample");
    EXPECT_EQ(keys(), with_page);
    manager->remove_preferences_page("Sample");
    EXPECT_EQ(keys(), fixed);
}

}  // namespace
}  // namespace ostrel::gtkui
