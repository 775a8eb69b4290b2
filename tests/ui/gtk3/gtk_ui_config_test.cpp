/*
 * Checks the GTK interface's preference defaults and its shared configuration object. The first
 * test reads the default map through gtkui_default_prefs and checks its size, plus a sample of
 * keys with both their values and their value kinds. The second test shows that gtkui_config hands
 * out one object until the configuration directory is set again. After that, a fresh object reads
 * the saved file and fills every key the file lacks from the defaults.
 */
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"

#include <gtest/gtest.h>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

TEST(GtkuiConfig, DefaultsHoldEveryKey)
{
    const Map& prefs = gtkui_default_prefs();
    // The count pins the whole key set, so adding or dropping a default key means updating this
    // number.
    EXPECT_EQ(prefs.size(), 52u);
    const std::pair<std::string_view, Value> samples[] = {
        {"standalone", true},
        {"tray_password", ""},
        {"default_load_path", nullptr},
        {"window_width", 640},
        {"window_height", 480},
        {"tray_download_speed_list", List{5.0, 10.0, 30.0, 80.0, 300.0}},
        {"connection_limit_list", List{50, 100, 200, 300, 500}},
        {"tabsbar_tab_pos", "top"},
        {"tabsbar_position", 235},
        {"sidebar_position", 170},
        {"createtorrent.trackers", List{}},
        {"pieces_color_completed", List{4883, 26985, 56540}},
        {"choose_directory_dialog_path", get_default_download_dir().string()},
        {"language", nullptr},
    };
    for (const auto& [key, value] : samples) {
        const Value* found = prefs.find_string(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(*found, value) << key;
        // Comparing the kind as well as the value pins the stored type. For example, 640 must stay
        // an integer and the speed list entries such as 5.0 must keep their own kind.
        EXPECT_EQ(found->kind(), value.kind()) << key;
    }
}

TEST(GtkuiConfig, OneSharedObjectStoredKeysWinOthersDefault)
{
    Loop loop;
    test::TempConfigDir dir;
    auto config = gtkui_config();
    // While the directory is unchanged, two calls return the same shared object.
    EXPECT_EQ(config, gtkui_config());
    (*config)["show_toolbar"] = false;
    ASSERT_TRUE(config->save());
    // A new configuration directory setting forgets the open object, so the
    // next one is read from the file.
    ASSERT_TRUE(ConfigManager::instance().set_config_dir(dir.path().string()));
    auto reread = gtkui_config();
    // A different pointer shows the object was rebuilt rather than reused.
    ASSERT_NE(reread, config);
    EXPECT_EQ(reread->get_item("show_toolbar"), Value(false));
    EXPECT_EQ(reread->get_item("window_width"), Value(640));
    // A size equal to the defaults' shows that keys never saved to the file were filled in from
    // the defaults.
    EXPECT_EQ(reread->config().size(), gtkui_default_prefs().size());
}

}  // namespace
}  // namespace ostrel::gtkui
