// The builder files against the code that reads them: every file loads,
// every id a component looks up is in the files it names, and every handler
// a file names is registered by some component (and the other way round),
// since a handler without a registration fails the first show.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/version.hpp"
#include "ostrel/ui/gtk3/add_host_dialog.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/connection_manager.hpp"
#include "ostrel/ui/gtk3/create_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/details_tab.hpp"
#include "ostrel/ui/gtk3/edit_trackers_dialog.hpp"
#include "ostrel/ui/gtk3/files_tab.hpp"
#include "ostrel/ui/gtk3/filter_tree_view.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/new_release_dialog.hpp"
#include "ostrel/ui/gtk3/options_tab.hpp"
#include "ostrel/ui/gtk3/path_combo_chooser.hpp"
#include "ostrel/ui/gtk3/peers_tab.hpp"
#include "ostrel/ui/gtk3/preferences.hpp"
#include "ostrel/ui/gtk3/preferences_accounts.hpp"
#include "ostrel/ui/gtk3/preferences_plugins.hpp"
#include "ostrel/ui/gtk3/queued_torrents.hpp"
#include "ostrel/ui/gtk3/remove_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/sidebar.hpp"
#include "ostrel/ui/gtk3/status_bar.hpp"
#include "ostrel/ui/gtk3/status_tab.hpp"
#include "ostrel/ui/gtk3/system_tray.hpp"
#include "ostrel/ui/gtk3/tool_bar.hpp"
#include "ostrel/ui/gtk3/torrent_details.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/gtk3/trackers_tab.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;

// Pairs a component's display name with the function that returns its BuilderUsage, so failure
// messages can say which component asked for a missing file, id or handler.
struct NamedUsage {
    std::string_view component;
    const BuilderUsage& (*usage)();
};

const std::vector<NamedUsage>& all_usages()
{
    // Built once on first call and kept for the process; each test walks this same list, so a
    // component left out here is never checked by any test.
    static const std::vector<NamedUsage> usages = {
        {"MainWindow", &main_window_builder_usage},
        {"MenuBar", &menubar_builder_usage},
        {"ToolBar", &toolbar_builder_usage},
        {"TorrentView", &torrentview_builder_usage},
        {"NewReleaseDialog", &new_release_dialog_builder_usage},
        {"QueuedTorrents", &queued_torrents_builder_usage},
        {"RemoveTorrentDialog", &remove_torrent_dialog_builder_usage},
        {"EditTrackersDialog", &edit_trackers_dialog_builder_usage},
        {"StatusBar", &statusbar_builder_usage},
        {"SystemTray", &systemtray_builder_usage},
        {"SideBar", &sidebar_builder_usage},
        {"FilterTreeView", &filtertreeview_builder_usage},
        {"TorrentDetails", &torrentdetails_builder_usage},
        {"StatusTab", &status_tab_builder_usage},
        {"DetailsTab", &details_tab_builder_usage},
        {"TrackersTab", &trackers_tab_builder_usage},
        {"FilesTab", &files_tab_builder_usage},
        {"PeersTab", &peers_tab_builder_usage},
        {"OptionsTab", &options_tab_builder_usage},
        {"PathChooserComboBox", &path_combo_chooser_builder_usage},
        {"CreateTorrentDialog", &create_torrent_dialog_builder_usage},
        {"ConnectionManager", &connection_manager_builder_usage},
        {"AddHostDialog", &add_host_dialog_builder_usage},
        {"AddTorrentDialog", &add_torrent_dialog_builder_usage},
        {"Preferences", &preferences_builder_usage},
        {"PreferencesPlugins", &preferences_plugins_builder_usage},
        {"PreferencesAccounts", &preferences_accounts_builder_usage},
    };
    return usages;
}

// The ids and handler names found in one file; sets drop duplicates, so a handler named by several
// signals appears once.
struct FileContent {
    std::set<std::string> ids;
    std::set<std::string> handlers;
};

fs::path glade_dir()
{
    return resource_filename("ostrel.ui.gtk3", "glade");
}

// The signature fits gtk_builder_connect_signals_full's callback; only the handler name is kept,
// and user_data must point to a std::set<std::string>.
void record_handler(GtkBuilder*, GObject*, const gchar*, const gchar* handler_name, GObject*, GConnectFlags,
                    gpointer user_data)
{
    static_cast<std::set<std::string>*>(user_data)->insert(handler_name);
}

// Loads one file on its own; the signal table is read without connecting
// anything.
FileContent load_file(const fs::path& file)
{
    FileContent content;
    // A file that fails to parse throws here instead of giving an empty FileContent, so a broken
    // file stops the suite setup.
    auto builder = Gtk::Builder::create_from_file(file.string());
    for (const auto& object : builder->get_objects()) {
        // Objects that are not buildable (cell renderers) carry their id as
        // object data.
        const gchar* name = GTK_IS_BUILDABLE(object->gobj())
                                ? gtk_buildable_get_name(GTK_BUILDABLE(object->gobj()))
                                : static_cast<const gchar*>(g_object_get_data(object->gobj(), "gtk-builder-name"));
        // Objects without an id give null and are skipped.
        if (name) content.ids.insert(name);
    }
    // Calls record_handler once for each signal declared in the file, so content.handlers ends up
    // holding every handler name the file refers to.
    gtk_builder_connect_signals_full(builder->gobj(), &record_handler, &content.handlers);
    // The builder owns its toplevel windows; they go with the test.
    for (const auto& object : builder->get_objects())
        if (GTK_IS_WINDOW(object->gobj())) gtk_widget_destroy(GTK_WIDGET(object->gobj()));
    return content;
}

class BuilderFiles : public ::testing::Test {
protected:
    // Loads each file once for the whole suite, so every test sees the same contents without
    // parsing again.
    static void SetUpTestSuite()
    {
        files_ = new std::map<std::string, FileContent>();
        // Only the top level of the directory is scanned, and only files ending in ".ui"; keys are
        // bare file names because components name their files that way.
        for (const auto& entry : fs::directory_iterator(glade_dir()))
            if (entry.path().extension() == ".ui")
                (*files_)[entry.path().filename().string()] = load_file(entry.path());
    }
    static void TearDownTestSuite()
    {
        delete files_;
        files_ = nullptr;
    }
    static const std::map<std::string, FileContent>& files() { return *files_; }

private:
    // Null outside the suite's lifetime; files() dereferences it, so it is only valid between
    // SetUpTestSuite and TearDownTestSuite.
    static inline std::map<std::string, FileContent>* files_ = nullptr;
};

TEST_F(BuilderFiles, EveryFileALoaderNamesExists)
{
    // Without this, an empty or wrong directory would leave the id and handler tests with nothing
    // to check, and they would pass.
    ASSERT_FALSE(files().empty());
    for (const auto& [component, usage] : all_usages()) {
        for (auto file : usage().files)
            EXPECT_TRUE(files().contains(std::string(file))) << component << " loads " << file;
    }
}

TEST_F(BuilderFiles, EveryIdAComponentReadsIsInItsFiles)
{
    for (const auto& [component, usage] : all_usages()) {
        for (auto id : usage().ids) {
            bool found = false;
            for (auto file : usage().files) {
                const auto it = files().find(std::string(file));
                // A file the component names but the directory lacks counts as not holding the id.
                // For example, with files {a.ui, b.ui} and the id only in b.ui, found is false
                // after a.ui and true after b.ui.
                found = found || (it != files().end() && it->second.ids.contains(std::string(id)));
            }
            EXPECT_TRUE(found) << component << " reads the id \"" << id << "\", which none of its files has";
        }
    }
}

// Checks both directions against a union over all components, so a handler named in one file
// passes if any component registers it, not only the component that loads that file; files no
// component names are checked too.
TEST_F(BuilderFiles, HandlersOfTheFilesAreExactlyThoseRegistered)
{
    std::set<std::string> registered;
    for (const auto& [component, usage] : all_usages())
        for (auto handler : usage().handlers) registered.insert(std::string(handler));
    std::set<std::string> named;
    for (const auto& [file, content] : files()) {
        for (const auto& handler : content.handlers) {
            named.insert(handler);
            EXPECT_TRUE(registered.contains(handler))
                << file << " names the handler " << handler << ", which no component registers";
        }
    }
    // The reverse check: a registration that no file uses is reported as well.
    for (const auto& handler : registered)
        EXPECT_TRUE(named.contains(handler)) << "the handler " << handler << " is registered but no file names it";
}

TEST_F(BuilderFiles, ValidateWithGtkBuilderTool)
{
    const fs::path tool = "/usr/bin/gtk-builder-tool";
    // The tool is looked for at a fixed path, and the test is skipped rather than failed when it
    // is absent.
    if (!fs::exists(tool)) GTEST_SKIP() << "gtk-builder-tool is not installed (package libgtk-3-bin)";
    for (const auto& [file, content] : files()) {
        const std::string path = (glade_dir() / file).string();
        // Null-terminated as g_spawn_sync requires; the const_cast is needed only because that
        // function takes gchar** and does not change the strings.
        std::vector<const gchar*> argv = {tool.c_str(), "validate", path.c_str(), nullptr};
        gchar* out = nullptr;
        gchar* err = nullptr;
        gint status = 0;
        GError* error = nullptr;
        // Without G_SPAWN_SEARCH_PATH the program must be given as an absolute path, which tool
        // already is; the child's stdout and stderr are captured into out and err.
        const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_DEFAULT, nullptr,
                                      nullptr, &out, &err, &status, &error);
        // A failure to start the process stops the test, but a failing file only marks an EXPECT,
        // so every file is still validated and reported.
        ASSERT_TRUE(ran) << (error != nullptr ? error->message : "");
        // A nonzero exit from validate means the file is invalid, and the tool's output goes into
        // the failure message.
        EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << file << ": " << (out ? out : "") << (err ? err : "");
        g_free(out);
        g_free(err);
    }
}

}  // namespace
}  // namespace ostrel::gtkui
