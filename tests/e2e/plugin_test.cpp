// Daemon plugins on a real ostreld: a package uploaded by an administrator,
// enabled and disabled with the clients told, its RPC methods and its
// status field in the status, filter and filter-tree methods while it is
// enabled, kept enabled across a restart; broken packages refused while
// the daemon goes on serving.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/wire/error.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"
#include "tests/support/plugin_eggs.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::await_value;
using test::TorrentFile;

// The name the daemon gives the sample plugin once it is loaded. Enabling, disabling and event
// arguments use it, while core.get_available_plugins reports the package name "Sample-Plugin"
// instead.
const std::string PLUGIN_SAMPLE = "Sample Plugin";
// The status key the sample plugin adds for torrents it has been given a label for.
const std::string LABEL_FIELD = "sample_label";
// Only these two event names are recorded, so other daemon events never affect the counts checked
// by heard.
const std::vector<std::string> PLUGIN_EVENTS{"PluginEnabledEvent", "PluginDisabledEvent"};

// How a call failed, as the client rebuilt the failure; "" when it
// answered.
std::string failure_of(const Pending<Value>& pending)
{
    // A failure rebuilt from a remote exception keeps its remote type, giving for example
    // "WrappedException(AttributeError)". Any other OstrelError gives only its class name, such as
    // "NotAuthorizedError".
    try {
        await_value(pending);
    } catch (const WrappedException& e) {
        return fmt::format("{}({})", e.class_name(), e.type());
    } catch (const OstrelError& e) {
        return std::string(e.class_name());
    }
    return "";
}

class PluginTest : public test::DaemonTorrentTest {
protected:
    // Null until start_plugin_daemon runs, and null again while the daemon is stopped.
    std::unique_ptr<test::EventRecorder> plugin_events;

    void TearDown() override
    {
        // The recorder was built on *admin, so it is released before the base teardown rather than
        // after.
        plugin_events.reset();
        DaemonTorrentTest::TearDown();
    }

    // Starts the daemon with the administrator's plugin events recorded.
    void start_plugin_daemon()
    {
        // Releases a recorder tied to a previous start before the daemon is started again.
        plugin_events.reset();
        start_daemon();
        plugin_events = std::make_unique<test::EventRecorder>(*admin, PLUGIN_EVENTS);
        // One answered call after the recorder exists, so the daemon is known to be serving before
        // any plugin is touched.
        call("daemon.get_version");
    }

    // The bytes of a package called `name` around the built module
    // `library`, made the way an author would ship it.
    std::string egg(const std::string& name, const char* library,
                    const std::string& shared_object = test::SAMPLE_SHARED_OBJECT,
                    int abi_version = OSTREL_PLUGIN_ABI_VERSION)
    {
        // The shared_object and abi_version arguments are overridden only to build broken
        // packages, such as one naming "../x.so" or one built for the wrong ABI.
        const test::ZipMembers members =
            test::egg_members(name, library, test::CORE_PLUGIN_ENTRY_GROUP, shared_object, abi_version);
        const fs::path path = dir / "eggs" / (name + ".egg");
        fs::create_directories(path.parent_path());
        test::write_zip(path, members);
        // Returns the file's bytes rather than its path, because the daemon receives packages only
        // through the upload call.
        return test::read_file(path);
    }

    Value upload(const std::string& filename, const std::string& bytes)
    {
        // The package travels base64-encoded, and the daemon stores it under filename in
        // config/plugins.
        return call("core.upload_plugin", {filename, test::base64_of(bytes)});
    }

    std::string placed_torrent(const std::string& name, unsigned seed)
    {
        // The data is written under source/name and the torrent is added with source as its
        // download location, so the daemon finds the files already in place.
        test::write_album(source / name, seed);
        const TorrentFile torrent =
            test::make_torrent_with_mktorrent(source / name, tracker.announce_url(), dir / (name + ".torrent"));
        return add_torrent_file(torrent, Map{{"download_location", source.string()}});
    }

    ::testing::AssertionResult heard(const std::string& event, std::size_t times)
    {
        // Waits for the event carrying the plugin's name, then requires an exact total. The
        // recorder keeps earlier events, so a second enable must bring the count to 2.
        if (!plugin_events->await(event, {PLUGIN_SAMPLE}))
            return ::testing::AssertionFailure() << event << " did not come; heard:\n" << plugin_events->describe();
        if (plugin_events->count(event, {PLUGIN_SAMPLE}) != times)
            return ::testing::AssertionFailure() << event << " not heard " << times << " times:\n"
                                                 << plugin_events->describe();
        return ::testing::AssertionSuccess();
    }

    Map filter_tree() { return call("core.get_filter_tree", {true, List{}}).as_map(); }
};

TEST_F(PluginTest, UploadedPluginServesWhileEnabledAndAfterARestart)
{
    start_plugin_daemon();
    // Two torrents, so the label's presence on one can be checked against its absence on the
    // other.
    const std::string labelled = placed_torrent("labelled", 3);
    const std::string plain = placed_torrent("plain", 5);
    const std::string sample_egg = egg("Sample-Plugin", SAMPLE_PLUGIN_PATH);

    // Running a package's code is for administrators only.
    call("core.create_account", {"user", "user-secret", "NORMAL"});
    {
        // A NORMAL account must be refused on each plugin method that would load or run package
        // code.
        const auto user = daemon->connect("user", "user-secret");
        for (const auto& [method, args] : std::vector<std::pair<std::string, List>>{
                 {"core.upload_plugin", {"sample.egg", test::base64_of(sample_egg)}},
                 {"core.enable_plugin", {PLUGIN_SAMPLE}},
                 {"core.rescan_plugins", {}},
             }) {
            SCOPED_TRACE(method);
            EXPECT_EQ(failure_of(user->call(method, args)), "NotAuthorizedError");
        }
        EXPECT_EQ(await_value(user->call("core.get_available_plugins")), Value(List{}));
        await_value(user->disconnect());
    }
    // The refused upload left nothing in the plugins directory.
    EXPECT_FALSE(fs::exists(config / "plugins" / "sample.egg"));

    EXPECT_EQ(upload("sample.egg", sample_egg), Value());
    EXPECT_EQ(test::read_file(config / "plugins" / "sample.egg"), sample_egg);
    // The uploaded package is listed as available but not enabled until core.enable_plugin is
    // called.
    EXPECT_EQ(call("core.rescan_plugins"), Value());
    EXPECT_EQ(call("core.get_available_plugins"), Value(List{"Sample-Plugin"}));
    EXPECT_EQ(call("core.get_enabled_plugins"), Value(List{}));

    ASSERT_EQ(call("core.enable_plugin", {PLUGIN_SAMPLE}), Value(true)) << daemon->output();
    EXPECT_TRUE(heard("PluginEnabledEvent", 1));
    EXPECT_EQ(call("core.get_enabled_plugins"), Value(List{PLUGIN_SAMPLE}));
    EXPECT_EQ(call("sample_plugin.echo", {"hello"}), Value("hello"));
    EXPECT_EQ(call("sample_plugin.set_label", {labelled, "films"}), Value());

    // The field is a status key: with all keys, when named, and in the
    // batched status; a torrent the plugin holds nothing for has none.
    const Map all = status(labelled, {});
    EXPECT_EQ(all.at(LABEL_FIELD), Value("films"));
    EXPECT_TRUE(all.contains("name"));
    EXPECT_FALSE(status(plain, {}).contains(LABEL_FIELD));
    EXPECT_EQ(status(labelled, {LABEL_FIELD}), (Map{{LABEL_FIELD, "films"}}));
    EXPECT_EQ(status(labelled, {"name", LABEL_FIELD}), (Map{{"name", "labelled"}, {LABEL_FIELD, "films"}}));
    EXPECT_EQ(call("core.get_torrents_status", {Map{}, List{LABEL_FIELD}}),
              Value(Map{{labelled, Map{{LABEL_FIELD, "films"}}}, {plain, Map{}}}));
    const Map everything = call("core.get_torrents_status", {Map{}, List{}}).as_map();
    EXPECT_EQ(everything.at(labelled).as_map().at(LABEL_FIELD), Value("films"));
    EXPECT_FALSE(everything.at(plain).as_map().contains(LABEL_FIELD));

    // ... a filter map key ...
    EXPECT_EQ(call("core.get_torrents_status", {Map{{LABEL_FIELD, "films"}}, List{"name"}}),
              Value(Map{{labelled, Map{{"name", "labelled"}}}}));
    // A list value matches a torrent whose label equals any of its entries.
    EXPECT_EQ(call("core.get_torrents_status", {Map{{LABEL_FIELD, List{"music", "films"}}}, List{"name"}}),
              Value(Map{{labelled, Map{{"name", "labelled"}}}}));
    EXPECT_EQ(call("core.get_torrents_status", {Map{{LABEL_FIELD, "music"}}, List{"name"}}), Value(Map{}));

    // ... and a field of the filter tree, counting the labelled torrent.
    const Map tree = filter_tree();
    ASSERT_TRUE(tree.contains(LABEL_FIELD)) << Value(tree).repr();
    // The tree entry is a list of [value, count] pairs. Only one torrent is labelled "films",
    // giving [["films", 1]], and the unlabelled torrent adds no pair.
    EXPECT_EQ(tree.at(LABEL_FIELD), Value(List{List{"films", 1}}));
    EXPECT_TRUE(tree.contains("state"));

    ASSERT_EQ(call("core.disable_plugin", {PLUGIN_SAMPLE}), Value(true)) << daemon->output();
    EXPECT_TRUE(heard("PluginDisabledEvent", 1));
    EXPECT_EQ(call("core.get_enabled_plugins"), Value(List{}));
    // Once the plugin is disabled, its methods are gone, and the daemon reports the missing method
    // as a wrapped AttributeError.
    EXPECT_EQ(failure_of(admin->call("sample_plugin.echo", {"hello"})), "WrappedException(AttributeError)");
    EXPECT_FALSE(status(labelled, {}).contains(LABEL_FIELD));
    // Naming the vanished key gives an empty map rather than a failure.
    EXPECT_EQ(status(labelled, {LABEL_FIELD}), Map{});
    EXPECT_EQ(call("core.get_torrents_status", {Map{{LABEL_FIELD, "films"}}, List{"name"}}), Value(Map{}));
    EXPECT_FALSE(filter_tree().contains(LABEL_FIELD));
    // Still there to be enabled again.
    EXPECT_EQ(call("core.get_available_plugins"), Value(List{"Sample-Plugin"}));

    // Enabled when the daemon stops, so enabled again when it starts.
    ASSERT_EQ(call("core.enable_plugin", {PLUGIN_SAMPLE}), Value(true));
    EXPECT_TRUE(heard("PluginEnabledEvent", 2));
    // Released before the stop, because the admin connection it listens on ends with the daemon.
    plugin_events.reset();
    ASSERT_EQ(stop_daemon(), 0) << daemon->output();
    start_plugin_daemon();
    EXPECT_EQ(call("core.get_enabled_plugins"), Value(List{PLUGIN_SAMPLE})) << daemon->output(1);
    EXPECT_EQ(call("sample_plugin.echo", {"again"}), Value("again"));
    // Labels lived in the plugin object, which the stop ended.
    EXPECT_FALSE(status(labelled, {}).contains(LABEL_FIELD));
    // Labels can still be set after the restart, and filtering follows the new value.
    EXPECT_EQ(call("sample_plugin.set_label", {plain, "music"}), Value());
    EXPECT_EQ(call("core.get_torrents_status", {Map{{LABEL_FIELD, "music"}}, List{"name"}}),
              Value(Map{{plain, Map{{"name", "plain"}}}}));
}

TEST_F(PluginTest, BrokenPackagesAreRefusedWhileTheDaemonServes)
{
    start_plugin_daemon();
    const std::string good = egg("Sample-Plugin", SAMPLE_PLUGIN_PATH);
    // Built as a whole package and then cut in half in its case below.
    const std::string truncated = egg("Truncated-Plugin", SAMPLE_PLUGIN_PATH);
    struct Case {
        std::string name;
        std::string bytes;
        // What the daemon's log says about the package.
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"Wrong Abi",
         egg("Wrong-Abi", SAMPLE_PLUGIN_WRONG_ABI_PATH, test::SAMPLE_SHARED_OBJECT, test::SAMPLE_WRONG_ABI_VERSION),
         "it was built for plugin ABI version 0"},
        {"Missing Symbol", egg("Missing-Symbol", SAMPLE_PLUGIN_MISSING_SYMBOL_PATH),
         "ostrel_sample_plugin_symbol_nobody_defines"},
        {"Failing Plugin", egg("Failing-Plugin", SAMPLE_PLUGIN_ENABLE_FAILS_PATH),
         "Failed to start plugin: Failing Plugin"},
        {"Truncated Plugin", truncated.substr(0, truncated.size() / 2),
         "Cannot enable non-existent plugin Truncated Plugin"},
        // Its entry point names a shared object outside the package.
        {"Leaving Plugin", egg("Leaving-Plugin", SAMPLE_PLUGIN_PATH, "../x.so"),
         "Cannot enable non-existent plugin Leaving Plugin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is named after the first word of the case name, so "Truncated Plugin" is stored
        // as Truncated.egg and "Leaving Plugin" as Leaving.egg, matching the paths checked after
        // the loop.
        const std::string filename = c.name.substr(0, c.name.find(' ')) + ".egg";
        EXPECT_EQ(upload(filename, c.bytes), Value());
        // A refused enable answers false instead of failing the call, and leaves nothing enabled.
        EXPECT_EQ(call("core.enable_plugin", {c.name}), Value(false));
        EXPECT_EQ(call("core.get_enabled_plugins"), Value(List{}));
        // Each broken package must leave the daemon running before the next case is tried.
        EXPECT_TRUE(daemon->running());
        EXPECT_NE(daemon->output().find(c.logged), std::string::npos) << daemon->output();
    }
    // Both unreadable packages are logged as skipped, with their full path under config/plugins.
    EXPECT_NE(
        daemon->output().find("Skipping unreadable plugin package " + (config / "plugins" / "Truncated.egg").string()),
        std::string::npos);
    EXPECT_NE(
        daemon->output().find("Skipping unreadable plugin package " + (config / "plugins" / "Leaving.egg").string()),
        std::string::npos);
    // Counts across all plugin names: no broken package may ever have reported itself enabled.
    EXPECT_EQ(plugin_events->count("PluginEnabledEvent"), 0u) << plugin_events->describe();

    // A sound package still loads beside them.
    EXPECT_EQ(upload("sample.egg", good), Value());
    EXPECT_EQ(call("core.enable_plugin", {PLUGIN_SAMPLE}), Value(true)) << daemon->output();
    EXPECT_EQ(call("sample_plugin.echo", {"still here"}), Value("still here"));
}

}  // namespace
}  // namespace ostrel
