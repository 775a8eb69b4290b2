// console.conf on a scratch configuration folder: a fresh file gets the
// sectioned defaults, a version 1 file is brought up to version 2 (keys
// moved into their sections, columns renamed and given their order), and a
// version 1 file that lacks a key is refused and left as it was.
#include "ostrel/ui/console/console_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "ostrel/ui/console/torrent_columns.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

namespace fs = std::filesystem;

// The root keys of a complete version 1 file. Columns are visible when
// their position is even and get the width 20 + position, so that every
// converted entry can be traced back to its own version 1 keys.
Map version_one_settings()
{
    // Several values differ from the defaults (torrents_per_tab_press 7 against 15, sort_primary
    // "size" against "queue"). A conversion that fell back to the defaults would therefore fail
    // the checks. The language is set to "de", yet the converted file is expected to hold "".
    Map root{
        {"ring_bell", true},
        {"first_run", false},
        {"language", "de"},
        {"sort_primary", "size"},
        {"sort_secondary", "eta"},
        {"move_selection", false},
        {"separate_complete", false},
        {"addtorrents_show_misc_files", true},
        {"addtorrents_show_hidden_folders", true},
        {"addtorrents_sort_column", "name"},
        {"addtorrents_reverse_sort", false},
        {"addtorrents_last_path", "/srv/torrents"},
        {"ignore_duplicate_lines", true},
        {"torrents_per_tab_press", 7},
        {"third_tab_lists_all", true},
        {"save_legacy_history", false},
    };
    // The 27 names in version 1 order; the index of each is its position. For example, downspeed
    // is at 6, so show_downspeed is true and downspeed_width is 26. upspeed is at 7, so it gets
    // false and 27.
    const char* columns[] = {"queue",
                             "size",
                             "state",
                             "progress",
                             "seeds",
                             "peers",
                             "downspeed",
                             "upspeed",
                             "eta",
                             "ratio",
                             "avail",
                             "added",
                             "tracker",
                             "savepath",
                             "downloaded",
                             "uploaded",
                             "remaining",
                             "owner",
                             "downloading_time",
                             "seeding_time",
                             "completed",
                             "seeds_peers_ratio",
                             "complete_seen",
                             "down_limit",
                             "up_limit",
                             "shared",
                             "name"};
    int position = 0;
    for (const char* column : columns) {
        // Each column adds two root keys, show_<name> and <name>_width, which is 54 keys in all.
        root.set(Value(std::string("show_") + column), Value(position % 2 == 0));
        root.set(Value(std::string(column) + "_width"), Value(20 + position));
        ++position;
    }
    return root;
}

void write_conf(const fs::path& path, int file_version, const Map& data)
{
    // The file begins with a version object, {"file": N, "format": 1}, followed by the settings as
    // a second JSON object, indented by four.
    std::ofstream(path) << R"({"file": )" << file_version << R"(, "format": 1})"
                        << "\n"
                        << to_json(Value(data)).dump(4);
}

// What open_console_conf's caller sees: defaults overlaid with the root
// keys read from the file.
Map overlaid(const Map& root)
{
    // Root keys from the file replace the defaults of the same name; keys the file lacks keep
    // their default.
    Map config = console_conf_defaults();
    for (const auto& [key, value] : root) config.set(key, value);
    return config;
}

const Map& section(const Map& config, const char* name)
{
    // at throws std::out_of_range if the section is missing, so a missing section fails the test
    // at this call.
    return config.at(Value(name)).as_map();
}

class ConsoleConfTest : public ::testing::Test {
protected:
    test::TempConfigDir dir_;
    // Declared after dir_, which it is built from.
    fs::path file_ = dir_ / "console.conf";
};

TEST_F(ConsoleConfTest, FreshFileHoldsTheSectionedDefaultsAsVersionTwo)
{
    // No file exists in the scratch folder, so the configuration is exactly the defaults at
    // version 2.
    const auto config = open_console_conf();
    EXPECT_EQ(config->config(), console_conf_defaults());
    EXPECT_EQ(config->version().at(Value("file")), Value(2));
    EXPECT_EQ(section(config->config(), "torrentview").at(Value("sort_primary")), Value("queue"));
    EXPECT_EQ(section(config->config(), "cmdline").at(Value("torrents_per_tab_press")), Value(15));
}

TEST_F(ConsoleConfTest, VersionOneFileIsConvertedAndSavedAsVersionTwo)
{
    write_conf(file_, 1, version_one_settings());
    const auto config = open_console_conf();
    const Map& data = config->config();

    struct Moved {
        const char* section;
        const char* key;
        Value value;
    };
    // The addtorrents_ prefix is dropped inside its section, and save_legacy_history becomes
    // save_command_history under cmdline.
    const Moved moved[] = {
        {"torrentview", "sort_primary", "size"},       {"torrentview", "sort_secondary", "eta"},
        {"torrentview", "move_selection", false},      {"torrentview", "separate_complete", false},
        {"addtorrents", "show_misc_files", true},      {"addtorrents", "show_hidden_folders", true},
        {"addtorrents", "sort_column", "name"},        {"addtorrents", "reverse_sort", false},
        {"addtorrents", "last_path", "/srv/torrents"}, {"cmdline", "ignore_duplicate_lines", true},
        {"cmdline", "torrents_per_tab_press", 7},      {"cmdline", "third_tab_lists_all", true},
        {"cmdline", "save_command_history", false},
    };
    for (const Moved& m : moved) EXPECT_EQ(section(data, m.section).at(Value(m.key)), m.value) << m.key;
    // Settings version 2 keeps at the root stay; the moved ones are gone.
    EXPECT_EQ(data.at(Value("ring_bell")), Value(true));
    EXPECT_EQ(data.at(Value("first_run")), Value(false));
    EXPECT_EQ(data.at(Value("language")), Value(""));
    for (const char* gone : {"sort_primary", "addtorrents_last_path", "save_legacy_history", "show_downspeed",
                             "downspeed_width", "name_width"})
        EXPECT_FALSE(data.contains(Value(gone))) << gone;
    // Settings version 1 did not have keep their defaults.
    EXPECT_EQ(section(data, "torrentview").at(Value("sidebar_width")), Value(25));

    EXPECT_EQ(config->version().at(Value("file")), Value(2));
    // Saved as converted: a later start reads version 2 and the sections.
    const Config saved(std::string(CONSOLE_CONF_FILENAME), Map{}, dir_.path(), 1);
    EXPECT_EQ(saved.version().at(Value("file")), Value(2));
    EXPECT_EQ(saved.config(), data);
}

TEST_F(ConsoleConfTest, VersionOneColumnsAreRenamedAndOrdered)
{
    write_conf(file_, 1, version_one_settings());
    const auto config = open_console_conf();
    const Map& columns = section(section(config->config(), "torrentview"), "columns");
    // One entry for each of the 27 version 1 columns; nothing is added or lost.
    EXPECT_EQ(columns.size(), 27u);

    struct Expected {
        const char* column;
        int version_one_position;
        bool visible;
    };
    // The positions trace back to version_one_settings. For example, download_speed comes from
    // downspeed at 6: it is visible, and its width is 26.
    const Expected expected[] = {
        {"queue", 0, true},
        {"download_speed", 6, true},
        {"upload_speed", 7, false},
        {"time_added", 11, false},
        {"download_location", 13, false},
        {"active_time", 18, true},
        {"completed_time", 20, true},
        {"last_seen_complete", 22, true},
        {"max_download_speed", 23, false},
        {"max_upload_speed", 24, true},
        // show_name was false: the name column is shown all the same.
        {"name", 26, true},
    };
    for (const Expected& e : expected) {
        const Value* entry = columns.find(Value(e.column));
        ASSERT_NE(entry, nullptr) << e.column;
        // The order comes from default_column_order for the new name, not from the position in
        // version 1.
        EXPECT_EQ(*entry, Value(Map{{"visible", e.visible},
                                    {"width", 20 + e.version_one_position},
                                    {"order", default_column_order(e.column)}}))
            << e.column;
    }
    // All the version 1 names checked here are gone from the columns section.
    for (const char* old_name : {"downspeed", "upspeed", "added", "savepath", "completed", "complete_seen",
                                 "down_limit", "up_limit", "downloading_time"})
        EXPECT_FALSE(columns.contains(Value(old_name))) << old_name;
}

TEST(MigrateOneToTwo, DownSpeedColumnCarriesItsVisibilityWidthAndOrder)
{
    // Overrides one column so that its visibility and width differ from the even/odd pattern. The
    // result must carry false and 9, along with order 11.
    Map root = version_one_settings();
    root.set(Value("show_downspeed"), Value(false));
    root.set(Value("downspeed_width"), Value(9));
    const Map converted = migrate_1_to_2(overlaid(root));
    EXPECT_EQ(section(section(converted, "torrentview"), "columns").at(Value("download_speed")),
              Value(Map{{"visible", false}, {"width", 9}, {"order", 11}}));
}

TEST(MigrateOneToTwo, EachMissingVersionOneKeyFailsTheConversion)
{
    // Removing a single root key from a complete file is enough to make the conversion throw. The
    // keys checked cover a moved setting, a renamed one, a visibility key and two width keys.
    for (const char* missing : {"sort_primary", "addtorrents_last_path", "save_legacy_history", "show_downspeed",
                                "name_width", "up_limit_width"}) {
        Map root = version_one_settings();
        root.erase(Value(missing));
        EXPECT_THROW(migrate_1_to_2(overlaid(root)), std::out_of_range) << missing;
    }
}

TEST_F(ConsoleConfTest, IncompleteVersionOneFileIsRefusedAndLeftAsItWas)
{
    Map root = version_one_settings();
    // show_eta is at even position 8, so removing it makes the file one key short.
    root.erase(Value("show_eta"));
    write_conf(file_, 1, root);
    const std::string before = test::read_file(file_);
    EXPECT_THROW(open_console_conf(), std::out_of_range);
    // The file is byte for byte as it was written: the failed conversion saved nothing.
    EXPECT_EQ(test::read_file(file_), before);
}

TEST_F(ConsoleConfTest, VersionTwoFileIsNotConverted)
{
    // Root keys that a conversion would move or fail on stay untouched.
    Map data = console_conf_defaults();
    // A root sort_primary that version 1 conversion would move into torrentview. At version 2 it
    // stays at the root, and the section keeps its default "queue".
    data.set(Value("sort_primary"), Value("size"));
    write_conf(file_, 2, data);
    const auto config = open_console_conf();
    EXPECT_EQ(config->config().at(Value("sort_primary")), Value("size"));
    EXPECT_EQ(section(config->config(), "torrentview").at(Value("sort_primary")), Value("queue"));
}

}  // namespace
}  // namespace ostrel::console
