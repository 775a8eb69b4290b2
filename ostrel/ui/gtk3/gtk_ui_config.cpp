/*
 * Supplies the desktop interface's setting defaults and the ways to reach its configuration and
 * state folder. make_default_prefs builds the key table, gtkui_default_prefs builds it once and
 * caches it, and gtkui_config hands that table to config_manager together with the file name, so
 * every caller gets the object config_manager answers for that name. The state folder helpers ask
 * the shared ConfigManager instance for a subfolder of its configuration directory, and
 * make_gtkui_state_dir also creates that subfolder.
 */
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"

#include <sys/stat.h>

#include <system_error>

#include "ostrel/files/config_manager.hpp"
#include "ostrel/platform/disk_paths.hpp"

namespace ostrel::gtkui {

namespace {

// The tray's speed choices; the upload list and the download list each get their own copy from a
// separate call.
List speed_presets()
{
    return List{5.0, 10.0, 30.0, 80.0, 300.0};
}

// Keys whose default is nullptr start with no value. choose_directory_dialog_path is computed
// while the table is built, so it holds the download directory found at that moment.
Map make_default_prefs()
{
    return Map{
        {"standalone", true},
        {"prefer_dark_theme", false},
        {"interactive_add", true},
        {"focus_add_dialog", true},
        {"enable_system_tray", true},
        {"close_to_tray", false},
        {"start_in_tray", false},
        {"enable_appindicator", true},
        {"lock_tray", false},
        {"tray_password", ""},
        {"check_new_releases", true},
        {"default_load_path", nullptr},
        {"window_maximized", false},
        {"window_x_pos", 0},
        {"window_y_pos", 0},
        {"window_width", 640},
        {"window_height", 480},
        {"pref_dialog_width", nullptr},
        {"pref_dialog_height", nullptr},
        {"edit_trackers_dialog_width", nullptr},
        {"edit_trackers_dialog_height", nullptr},
        {"tray_download_speed_list", speed_presets()},
        {"tray_upload_speed_list", speed_presets()},
        {"connection_limit_list", List{50, 100, 200, 300, 500}},
        {"enabled_plugins", List{}},
        {"show_connection_manager_on_start", true},
        {"autoconnect", false},
        {"autoconnect_host_id", nullptr},
        {"autostart_localhost", false},
        {"autoadd_queued", false},
        {"choose_directory_dialog_path", get_default_download_dir().string()},
        {"show_new_releases", true},
        {"show_sidebar", true},
        {"show_toolbar", true},
        {"show_statusbar", true},
        {"show_tabsbar", true},
        {"tabsbar_tab_pos", "top"},
        {"tabsbar_position", 235},
        {"sidebar_show_zero", false},
        {"sidebar_show_trackers", true},
        {"sidebar_show_owners", true},
        {"sidebar_position", 170},
        {"show_rate_in_title", false},
        {"createtorrent.trackers", List{}},
        {"show_piecesbar", false},
        {"detect_urls", true},
        {"pieces_color_missing", List{65535, 0, 0}},
        {"pieces_color_waiting", List{4874, 56494, 0}},
        {"pieces_color_downloading", List{65535, 55255, 0}},
        {"pieces_color_completed", List{4883, 26985, 56540}},
        {"focus_main_window_on_add", true},
        {"language", nullptr},
    };
}

}  // namespace

const Map& gtkui_default_prefs()
{
    // A function-local static is initialised once, even with concurrent first callers, so every
    // later call gets this same table and the download directory it captured.
    static const Map prefs = make_default_prefs();
    return prefs;
}

std::shared_ptr<Config> gtkui_config()
{
    return config_manager(GTKUI_CONFIG_FILE, gtkui_default_prefs());
}

std::filesystem::path gtkui_state_dir()
{
    return ConfigManager::instance().get_config_dir(GTKUI_STATE_FOLDER);
}

std::filesystem::path make_gtkui_state_dir()
{
    const auto dir = gtkui_state_dir();
    // The mode is set only when create_directories reports that it made the final folder: an
    // existing folder keeps its mode. owner_all is 0700.
    if (std::filesystem::create_directories(dir)) std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

}  // namespace ostrel::gtkui
