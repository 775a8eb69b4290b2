/*
 * Tests PluginManagerBase on its own, without a Core: scanning for packages, enabling and
 * disabling by name, keeping enabled_plugins in core.conf, and answering package metadata. The
 * fixture writes three eggs, one in the user config folder and two in a subfolder of the data
 * tree. It builds the manager lazily on first use, so a test can change folders or config before
 * the scan. enable and disable read the result's value at once, without running the loop.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/plugins/plugin_manager_base.hpp"
#include "tests/support/plugin_eggs.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::write_egg;

const std::string CORE_GROUP = test::CORE_PLUGIN_ENTRY_GROUP;

// The user's plugin folder holds "Sample-Plugin"; a subfolder of the
// installed one holds a package built for another ABI and one offering
// only a web entry point.
class PluginManagerTest : public ::testing::Test {
protected:
    PluginManagerTest()
    {
        write_egg(config_dir_.path() / "plugins" / "sample.egg", "Sample-Plugin", SAMPLE_PLUGIN_PATH);
        // Wrong-Abi is a core package built for another ABI version. Web-Only reuses the sample
        // module but lists it only under the web entry group, so a manager for CORE_GROUP cannot
        // enable it.
        write_egg(data_dir_.path() / "plugins" / "extra" / "wrong.egg", "Wrong-Abi", SAMPLE_PLUGIN_WRONG_ABI_PATH,
                  CORE_GROUP, test::SAMPLE_WRONG_ABI_VERSION);
        write_egg(data_dir_.path() / "plugins" / "extra" / "web.egg", "Web-Only", SAMPLE_PLUGIN_PATH,
                  "ostrel.plugin.web");
    }

    PluginManagerBase& manager()
    {
        // The manager is created on first call. This lets a test delete the plugin folder, or seed
        // core.conf, before the manager scans or reads its config.
        if (!manager_) manager_ = std::make_unique<PluginManagerBase>("core.conf", CORE_GROUP);
        return *manager_;
    }
    List enabled_in_config() { return manager().config().get_item("enabled_plugins").as_list(); }
    bool enable(const std::string& name) { return manager().enable_plugin(name).value(); }
    bool disable(const std::string& name) { return manager().disable_plugin(name).value(); }

    Loop loop_;
    test::TempConfigDir config_dir_;
    test::TempDir data_dir_;
    test::ScopedEnv env_{"OSTREL_DATA_DIR", data_dir_.path().string()};
    core::RPCServer server_{0, {}, false, false};
    std::unique_ptr<PluginManagerBase> manager_;
};

TEST_F(PluginManagerTest, ScansTheUserFolderAndSubfoldersOfTheInstalledOne)
{
    test::LogCapture log;
    // The list holds the metadata names with their dashes, and includes Web-Only and Wrong-Abi
    // even though neither can be enabled.
    EXPECT_EQ(manager().get_available_plugins(), (std::vector<std::string>{"Sample-Plugin", "Web-Only", "Wrong-Abi"}));
    EXPECT_EQ(log.count(log::DEBUG, "Plugin manager init.."), 1u);
    EXPECT_EQ(log.count(log::DEBUG, "Found plugin: Sample-Plugin 1.0 at " +
                                        (config_dir_.path() / "plugins" / "sample.egg").string()),
              1u);
    EXPECT_TRUE(manager().get_enabled_plugins().empty());
}

TEST_F(PluginManagerTest, CreatesTheUserPluginFolderWhenMissing)
{
    fs::remove_all(config_dir_.path() / "plugins");
    manager();
    EXPECT_TRUE(fs::is_directory(config_dir_.path() / "plugins"));
}

TEST_F(PluginManagerTest, EnablesOnceUnderTheBlankNameAndDisables)
{
    test::LogCapture log;
    // Enabling goes by the blank form "Sample Plugin" of the package name "Sample-Plugin", and
    // that blank form is what is stored in the config and reported as enabled.
    ASSERT_TRUE(enable("Sample Plugin"));
    EXPECT_EQ(manager().get_enabled_plugins(), std::vector<std::string>{"Sample Plugin"});
    EXPECT_EQ(enabled_in_config(), List{Value("Sample Plugin")});
    ASSERT_NE(manager().get_plugin("Sample Plugin"), nullptr);
    EXPECT_EQ(manager().get_plugin("Sample Plugin")->plugin().component_name(), "CorePlugin.Sample_Plugin");
    EXPECT_EQ(server_.get_method_list(), (std::vector<std::string>{"sample_plugin.echo", "sample_plugin.set_label"}));
    EXPECT_EQ(log.count(log::INFO, "Plugin Sample Plugin enabled..."), 1u);

    // A repeated enable still answers true but only logs a warning, and the config list keeps a
    // single entry.
    EXPECT_TRUE(enable("Sample Plugin"));
    EXPECT_EQ(log.count(log::WARNING, "Cannot enable already enabled plugin Sample Plugin"), 1u);
    EXPECT_EQ(enabled_in_config(), List{Value("Sample Plugin")});

    EXPECT_TRUE(disable("Sample Plugin"));
    EXPECT_TRUE(manager().get_enabled_plugins().empty());
    EXPECT_TRUE(enabled_in_config().empty());
    EXPECT_EQ(manager().get_plugin("Sample Plugin"), nullptr);
    EXPECT_FALSE(component_registry().contains("CorePlugin.Sample_Plugin"));
    EXPECT_TRUE(server_.get_method_list().empty());
    EXPECT_EQ(log.count(log::INFO, "Plugin Sample Plugin disabled..."), 1u);

    EXPECT_TRUE(disable("Sample Plugin"));
    EXPECT_EQ(log.count(log::WARNING, "Plugin \"Sample Plugin\" is not enabled..."), 1u);

    // The module stays loaded; enabling it again creates a fresh plugin.
    EXPECT_TRUE(enable("Sample Plugin"));
    EXPECT_TRUE(component_registry().contains("CorePlugin.Sample_Plugin"));
}

TEST_F(PluginManagerTest, RefusesPluginsItCannotLoadAndKeepsWorking)
{
    struct Case {
        std::string name;
        int level;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"No Such Plugin", log::WARNING, "Cannot enable non-existent plugin No Such Plugin"},
        {"Wrong Abi", log::ERROR, "ABI version"},
        {"Web Only", log::GARBAGE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        EXPECT_FALSE(enable(c.name));
        // An empty expected text skips the log check, as for Web Only, whose refusal has no
        // specific message asserted.
        if (!c.logged.empty()) {
            EXPECT_EQ(log.count(c.level, c.logged), 1u);
        }
        EXPECT_TRUE(manager().get_enabled_plugins().empty());
        EXPECT_TRUE(enabled_in_config().empty());
    }
    test::LogCapture log;
    EXPECT_FALSE(enable("Wrong Abi"));
    // A second attempt on Wrong Abi fails the same way, and its error line names the egg's full
    // path.
    EXPECT_EQ(log.count(log::ERROR, "Unable to instantiate plugin 'Sample' from '" +
                                        (data_dir_.path() / "plugins" / "extra" / "wrong.egg").string() + "'!"),
              1u);
    // After all the refusals, the manager still enables a good plugin.
    EXPECT_TRUE(enable("Sample Plugin"));
}

TEST_F(PluginManagerTest, EnablesTheConfiguredPlugins)
{
    // core.conf is seeded before the manager exists. "Gone" names no package, so enable_plugins
    // skips it.
    config_manager("core.conf")->config()["enabled_plugins"] = Value(List{Value("Sample Plugin"), Value("Gone")});
    manager().enable_plugins();
    EXPECT_EQ(manager().get_enabled_plugins(), std::vector<std::string>{"Sample Plugin"});
    manager().disable_plugins();
    EXPECT_TRUE(manager().get_enabled_plugins().empty());
    // disable_plugins removes the plugins it disabled from the config, while the unknown "Gone"
    // entry stays.
    EXPECT_EQ(enabled_in_config(), List{Value("Gone")});
}

TEST_F(PluginManagerTest, AnswersPackageMetadataOrNotAvailable)
{
    // Known metadata comes back as one (key, value) pair per METADATA_KEYS entry, with Name at
    // index 0 and Version at index 6.
    const PluginMetadata known = manager().get_plugin_info("Sample Plugin");
    ASSERT_EQ(known.size(), METADATA_KEYS.size());
    EXPECT_EQ(known[0], (std::pair<std::string, std::string>{"Name", "Sample-Plugin"}));
    EXPECT_EQ(known[6], (std::pair<std::string, std::string>{"Version", "1.0"}));

    test::LogCapture log;
    const PluginMetadata unknown = manager().get_plugin_info("Nothing");
    EXPECT_EQ(log.count(log::WARNING, "Failed to retrieve info for plugin: Nothing"), 1u);
    // For an unknown plugin every key is still present, with "not available" for Name and Version
    // and an empty string for all others.
    for (std::size_t i = 0; i < METADATA_KEYS.size(); ++i) {
        SCOPED_TRACE(METADATA_KEYS[i]);
        EXPECT_EQ(unknown[i].first, METADATA_KEYS[i]);
        const bool named = METADATA_KEYS[i] == "Name" || METADATA_KEYS[i] == "Version";
        EXPECT_EQ(unknown[i].second, named ? "not available" : "");
    }
}

}  // namespace
}  // namespace ostrel
