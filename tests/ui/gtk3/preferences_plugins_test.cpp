#include "ostrel/ui/gtk3/preferences_plugins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/plugin_manager.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/zip_writer.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;

// A package whose metadata holds markup characters.
const std::string INFO_PKG =
    "Metadata-Version: 1.1\nName: Info-Plugin\nVersion: 2.5\nAuthor: <b>Ann & Bob</b>\n"
    "Author-email: ann@example.org\nHome-page: https://example.org/?a=1&b=<2>\n"
    "Description: Adds <i>labels</i>\n";

// The plugins page on the real preferences builder file, in standalone
// mode over a scripted daemon that leaves every call pending unless the
// test answers it; the desktop plugin manager knows one package.
class PreferencesPluginsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(config.path() / "plugins");
        test::write_zip(config.path() / "plugins" / "info.egg", {{"EGG-INFO/PKG-INFO", INFO_PKG}});
        ui::client().start_standalone(daemon.factory());
        builder = Gtk::Builder::create_from_file(glade_file("preferences_dialog.ui"));
        window = builder_widget<Gtk::Window>(builder, "pref_dialog");
        manager.make(parts);
        page = std::make_unique<PreferencesPlugins>(
            parts, builder, *window,
            PreferencesPlugins::Hooks{[this] { return connected; }, [this] { ++reopened; }, [this] { return local; }});
    }

    void TearDown() override
    {
        drain();
        page.reset();
        manager.reset();
        delete window;
        ui::client().stop_standalone();
    }

    void drain()
    {
        while (loop.run_ready() > 0) {
        }
    }

    // (name, enabled, label) of every row in view order.
    struct Row {
        std::string name;
        bool enabled;
        std::string label;
        friend bool operator==(const Row&, const Row&) = default;
    };
    std::vector<Row> rows() const
    {
        std::vector<Row> out;
        for (const auto& r : page->store()->children())
            out.push_back({Glib::ustring(r[page->columns().name]), r[page->columns().enabled],
                           Glib::ustring(r[page->columns().label])});
        return out;
    }

    std::string path_of(const std::string& name) const
    {
        for (const auto& r : page->store()->children())
            if (Glib::ustring(r[page->columns().name]) == name) return page->store()->get_path(r).to_string();
        throw std::runtime_error("no row " + name);
    }

    std::vector<std::string> methods() const
    {
        std::vector<std::string> out;
        for (const auto& call : daemon.calls) out.push_back(call.method);
        return out;
    }

    std::string label(const char* id) { return builder_widget<Gtk::Label>(builder, id)->get_text(); }

    test::TempConfigDir config;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Loop loop{clock};
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    Glib::RefPtr<Gtk::Builder> builder;
    Gtk::Window* window = nullptr;
    Parts parts;
    OwnedPart<PluginManager> manager{parts.plugin_manager};
    std::unique_ptr<PreferencesPlugins> page;
    bool connected = true;
    bool local = true;
    int reopened = 0;
};

TEST_F(PreferencesPluginsTest, RebuildListsEveryPluginSortedAndChecksTheEnabledOnes)
{
    page->rebuild({"Stats", "Blocklist", "Label"}, {"Label", "Unknown"});
    EXPECT_EQ(rows(), (std::vector<Row>{
                          {"Blocklist", false, "Blocklist"}, {"Label", true, "Label"}, {"Stats", false, "Stats"}}));
    // A rebuild replaces the rows.
    page->rebuild({"Label"}, {});
    EXPECT_EQ(rows(), (std::vector<Row>{{"Label", false, "Label"}}));

    const auto columns = page->treeview().get_columns();
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0]->get_title(), "Enabled");
    EXPECT_EQ(columns[1]->get_title(), "Plugin");
}

struct ToggleCase {
    const char* what;
    bool enabled_before;
    const char* method;
    // The daemon's answer: a value, or a failure when unset.
    std::optional<Value> answer;
    bool enabled_after;
    std::size_t warnings;
};

TEST_F(PreferencesPluginsTest, CheckBoxAsksTheDaemonAndFollowsARefusal)
{
    const std::vector<ToggleCase> cases = {
        {"enabled", false, "core.enable_plugin", Value(true), true, 0},
        {"daemon cannot find it", false, "core.enable_plugin", Value(false), false, 1},
        {"error answer", false, "core.enable_plugin", std::nullopt, true, 0},
        {"disabled", true, "core.disable_plugin", Value(true), false, 0},
        {"disable refused", true, "core.disable_plugin", Value(false), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daemon.calls.clear();
        page->rebuild({"Label", "Stats"},
                      c.enabled_before ? std::vector<std::string>{"Label"} : std::vector<std::string>{});
        test::LogCapture log;
        page->on_plugin_toggled(path_of("Label"));
        // The row shows the click before the daemon answers.
        EXPECT_EQ(rows().at(0).enabled, !c.enabled_before);
        ASSERT_EQ(daemon.calls.size(), 1u);
        EXPECT_EQ(daemon.calls[0].method, c.method);
        EXPECT_EQ(daemon.calls[0].args, List{"Label"});
        if (c.answer)
            daemon.calls[0].result.resolve(*c.answer);
        else
            daemon.calls[0].result.reject(Failure(std::runtime_error("daemon broke")));
        drain();
        EXPECT_EQ(rows().at(0).enabled, c.enabled_after);
        EXPECT_FALSE(rows().at(1).enabled);
        EXPECT_EQ(log.count(log::WARNING, "Failed to enable plugin: Label"), c.warnings);
    }
}

TEST_F(PreferencesPluginsTest, SelectionShowsTheLocalPackagesMetadataAsPlainText)
{
    page->rebuild({"Info Plugin", "Remote Only"}, {});
    page->treeview().get_selection()->select(Gtk::TreePath(path_of("Info Plugin")));
    EXPECT_EQ(label("label_plugin_author"), "<b>Ann & Bob</b>");
    EXPECT_EQ(label("label_plugin_version"), "2.5");
    EXPECT_EQ(label("label_plugin_email"), "ann@example.org");
    EXPECT_EQ(label("label_plugin_homepage"), "https://example.org/?a=1&b=<2>");
    EXPECT_EQ(label("label_plugin_details"), "Adds <i>labels</i>");
    EXPECT_FALSE(builder_widget<Gtk::Label>(builder, "label_plugin_author")->get_use_markup());

    // Listed by the daemon but not installed here.
    page->treeview().get_selection()->select(Gtk::TreePath(path_of("Remote Only")));
    EXPECT_EQ(label("label_plugin_author"), "");
    EXPECT_EQ(label("label_plugin_version"), "not available");
    EXPECT_EQ(label("label_plugin_details"), "");

    // Losing the selection changes nothing.
    page->treeview().get_selection()->unselect_all();
    EXPECT_EQ(label("label_plugin_version"), "not available");
}

TEST_F(PreferencesPluginsTest, InstallCopiesThePackageAndUploadsItOnlyToARemoteDaemon)
{
    test::TempDir source;
    fs::create_directories(source.path() / "sub");
    const fs::path package = source.path() / "sub" / "New-Plugin.egg";
    const std::string content = "Metadata-Version: 1.1\nName: New-Plugin\nVersion: 1.0\n";
    test::write_zip(package, {{"EGG-INFO/PKG-INFO", content}});
    const std::string bytes = test::read_file(package);

    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote daemon" : "local daemon");
        local = !remote;
        daemon.calls.clear();
        fs::remove(config.path() / "plugins" / "New-Plugin.egg");
        manager->scan_for_plugins();

        EXPECT_TRUE(page->install_plugin_file(package));
        drain();
        EXPECT_EQ(test::read_file(config.path() / "plugins" / "New-Plugin.egg"), bytes);
        // The desktop side scanned again and knows the new package.
        const auto& available = manager->get_available_plugins();
        EXPECT_NE(std::find(available.begin(), available.end(), "New-Plugin"), available.end());
        if (remote) {
            ASSERT_EQ(methods(), (std::vector<std::string>{"core.upload_plugin", "core.rescan_plugins"}));
            const List& args = daemon.calls[0].args;
            ASSERT_EQ(args.size(), 2u);
            EXPECT_EQ(args[0], Value("New-Plugin.egg"));
            EXPECT_EQ(base64_decode(args[1].as_string()), bytes);
        } else {
            EXPECT_EQ(methods(), std::vector<std::string>{"core.rescan_plugins"});
        }
    }
}

TEST_F(PreferencesPluginsTest, AFailedCopySendsNothing)
{
    local = false;
    test::TempDir source;
    for (const fs::path& file : {source.path() / "missing.egg", source.path() / ".."}) {
        SCOPED_TRACE(file.string());
        EXPECT_FALSE(page->install_plugin_file(file));
        drain();
        EXPECT_TRUE(daemon.calls.empty());
        EXPECT_EQ(reopened, 0);
    }
}

TEST_F(PreferencesPluginsTest, PackageChooserOffersEggsAndCancelEndsIt)
{
    page->on_button_plugin_install_clicked();
    Gtk::FileChooserDialog* chooser = page->chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->get_title(), "Select the Plugin");
    EXPECT_EQ(chooser->get_action(), Gtk::FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(chooser->get_select_multiple());
    EXPECT_TRUE(chooser->get_skip_taskbar_hint());
    EXPECT_EQ(chooser->get_transient_for(), window);
    const auto filters = chooser->list_filters();
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0]->get_name(), "Plugin Eggs");

    chooser->response(Gtk::RESPONSE_CANCEL);
    drain();
    EXPECT_EQ(page->chooser(), nullptr);
    EXPECT_TRUE(daemon.calls.empty());
    EXPECT_EQ(reopened, 0);
}

TEST_F(PreferencesPluginsTest, PackageChosenInTheChooserIsInstalledAndTheWindowOpensAgain)
{
    test::TempDir source;
    const fs::path package = source.path() / "Chosen-Plugin.egg";
    test::write_zip(package, {{"EGG-INFO/PKG-INFO", "Metadata-Version: 1.1\nName: Chosen-Plugin\nVersion: 1\n"}});
    page->on_button_plugin_install_clicked();
    Gtk::FileChooserDialog* chooser = page->chooser();
    ASSERT_NE(chooser, nullptr);
    ASSERT_TRUE(chooser->set_filename(package.string()));
    ASSERT_TRUE(loop.run_until([&] { return chooser->get_filename() == package.string(); }, Duration(10)));
    chooser->response(Gtk::RESPONSE_OK);
    drain();
    EXPECT_EQ(page->chooser(), nullptr);
    EXPECT_TRUE(fs::exists(config.path() / "plugins" / "Chosen-Plugin.egg"));
    EXPECT_EQ(methods(), std::vector<std::string>{"core.rescan_plugins"});
    EXPECT_EQ(reopened, 1);
}

TEST_F(PreferencesPluginsTest, RescanAsksTheDaemonOnlyWhileConnected)
{
    for (const bool is_connected : {true, false}) {
        SCOPED_TRACE(is_connected ? "connected" : "disconnected");
        connected = is_connected;
        daemon.calls.clear();
        reopened = 0;
        // A package that arrived since the last scan.
        test::write_zip(config.path() / "plugins" / (is_connected ? "a.egg" : "b.egg"),
                        {{"EGG-INFO/PKG-INFO", std::string("Metadata-Version: 1.1\nName: ") +
                                                   (is_connected ? "Arrived-A" : "Arrived-B") + "\nVersion: 1\n"}});
        page->on_button_rescan_plugins_clicked();
        drain();
        const auto& available = manager->get_available_plugins();
        EXPECT_NE(std::find(available.begin(), available.end(), is_connected ? "Arrived-A" : "Arrived-B"),
                  available.end());
        EXPECT_EQ(methods(),
                  is_connected ? std::vector<std::string>{"core.rescan_plugins"} : std::vector<std::string>{});
        EXPECT_EQ(reopened, 1);
    }
}

TEST_F(PreferencesPluginsTest, FindPluginsOpensTheProjectsPluginPage)
{
    std::vector<std::string> opened;
    page->set_url_opener([&](const std::string& url) { opened.push_back(url); });
    HandlerMap handlers;
    page->add_handlers(handlers);
    EXPECT_EQ(handlers.size(), 3u);
    SignalArgs args;
    handlers.at("on_button_find_plugins_clicked")(args);
    EXPECT_EQ(opened, std::vector<std::string>{std::string(PLUGINS_WEB_PAGE)});
}

}  // namespace
}  // namespace ostrel::gtkui
