/*
 * Defines the default console.conf, converts a version 1 file into version 2 and opens the file.
 * The conversion takes each known root key out of the map: moved settings go into their section
 * under their version 2 name, and every version 1 column's show_ and _width keys become a
 * per-column map of visible, width and order. A missing root key throws through take, and because
 * the map arrives by value the caller's copy stays as it was. open_console_conf makes the Config
 * with the defaults and registers the converter for the older versions.
 */
#include "ostrel/ui/console/console_config.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/ui/console/torrent_columns.hpp"

namespace ostrel::console {

namespace {

// One relocation: the version 1 root key, the version 2 section and the key's name inside it.
struct MovedKey {
    std::string_view from;
    std::string_view section;
    std::string_view to;
};

// Root keys of version 1 and where version 2 keeps them.
constexpr std::array<MovedKey, 13> MOVED_KEYS = {{
    {"sort_primary", "torrentview", "sort_primary"},
    {"sort_secondary", "torrentview", "sort_secondary"},
    {"move_selection", "torrentview", "move_selection"},
    {"separate_complete", "torrentview", "separate_complete"},
    {"addtorrents_show_misc_files", "addtorrents", "show_misc_files"},
    {"addtorrents_show_hidden_folders", "addtorrents", "show_hidden_folders"},
    {"addtorrents_sort_column", "addtorrents", "sort_column"},
    {"addtorrents_reverse_sort", "addtorrents", "reverse_sort"},
    {"addtorrents_last_path", "addtorrents", "last_path"},
    {"ignore_duplicate_lines", "cmdline", "ignore_duplicate_lines"},
    {"torrents_per_tab_press", "cmdline", "torrents_per_tab_press"},
    {"third_tab_lists_all", "cmdline", "third_tab_lists_all"},
    {"save_legacy_history", "cmdline", "save_command_history"},
}};

struct VersionOneColumn {
    std::string_view name;
    // Empty when version 2 keeps the name.
    std::string_view renamed = {};
};

// Each version 1 column, read as show_<name> and <name>_width at the root and stored under its
// version 2 name.
constexpr std::array<VersionOneColumn, 27> VERSION_ONE_COLUMNS = {{
    {"queue"},
    {"size"},
    {"state"},
    {"progress"},
    {"seeds"},
    {"peers"},
    {"downspeed", "download_speed"},
    {"upspeed", "upload_speed"},
    {"eta"},
    {"ratio"},
    {"avail"},
    {"added", "time_added"},
    {"tracker"},
    {"savepath", "download_location"},
    {"downloaded"},
    {"uploaded"},
    {"remaining"},
    {"owner"},
    {"downloading_time", "active_time"},
    {"seeding_time"},
    {"completed", "completed_time"},
    {"seeds_peers_ratio"},
    {"complete_seen", "last_seen_complete"},
    {"down_limit", "max_download_speed"},
    {"up_limit", "max_upload_speed"},
    {"shared"},
    {"name"},
}};

// Removes a root key and answers its value; a version 1 file always held
// it, so its absence makes the whole conversion fail.
Value take(Map& root, std::string_view key)
{
    // The lookup key is built once and serves both find and erase.
    const Value k(key);
    const Value* found = root.find(k);
    if (!found) throw std::out_of_range("console.conf version 1 lacks the key \"" + std::string(key) + "\"");
    // Copied before erase, because the pointer points into the map that erase changes.
    Value value = *found;
    root.erase(k);
    return value;
}

Map& section(Map& root, std::string_view name)
{
    // Whatever the key holds is used if it is a map; any other value is replaced by an empty map,
    // so the caller always gets a map to write into.
    Value& value = root[Value(name)];
    if (!value.is_map()) value = Value(Map{});
    return value.as_map();
}

}  // namespace

Map console_conf_defaults()
{
    // Sections are nested maps; columns starts empty and is filled per column by the conversion or
    // the torrent view.
    return Map{
        {"ring_bell", false},
        {"first_run", true},
        {"language", ""},
        {"torrentview", Value(Map{
                            {"sort_primary", "queue"},
                            {"sort_secondary", "name"},
                            {"show_sidebar", true},
                            {"sidebar_width", 25},
                            {"separate_complete", true},
                            {"move_selection", true},
                            {"columns", Value(Map{})},
                        })},
        {"addtorrents", Value(Map{
                            {"show_misc_files", false},
                            {"show_hidden_folders", false},
                            {"sort_column", "date"},
                            {"reverse_sort", true},
                            {"last_path", "~"},
                        })},
        {"cmdline", Value(Map{
                        {"ignore_duplicate_lines", false},
                        {"third_tab_lists_all", false},
                        {"torrents_per_tab_press", 15},
                        {"save_command_history", true},
                    })},
    };
}

Map migrate_1_to_2(Map config)
{
    // A moved value keeps its type and content; only its place changes. Example:
    // addtorrents_last_path becomes last_path in the addtorrents section.
    for (const MovedKey& moved : MOVED_KEYS) {
        Value value = take(config, moved.from);
        section(config, moved.section).set(Value(moved.to), std::move(value));
    }
    // The language takes the empty value whatever the input map held for it.
    config.set(Value("language"), Value(""));

    // Collected apart first: erasing root keys moves the root's entries, so
    // no reference into a section may be held across a take.
    Map converted;
    // Columns are read in table order, so the first missing key in that order is the one the
    // exception names.
    for (const VersionOneColumn& column : VERSION_ONE_COLUMNS) {
        const std::string old_name(column.name);
        // Example: "downspeed" is read from show_downspeed and downspeed_width and stored as
        // "download_speed"; "queue" keeps its name.
        const std::string_view new_name = column.renamed.empty() ? column.name : column.renamed;
        // Without its name column the list would show nothing to tell torrents apart.
        Value visible = column.name == "name" ? Value(true) : take(config, "show_" + old_name);
        // Every column, name included, must have its width in the file.
        Value width = take(config, old_name + "_width");
        // The order comes from default_column_order under the new name, so converted columns take
        // the default order.
        converted.set(Value(new_name), Value(Map{
                                           {"visible", std::move(visible)},
                                           {"width", std::move(width)},
                                           {"order", default_column_order(new_name)},
                                       }));
    }
    // Found or made only now, after the last take, so that no take can move the map this reference
    // points into.
    Map& columns = section(section(config, "torrentview"), "columns");
    // Entries with the same name replace those already in columns; others stay.
    for (auto& [name, settings] : converted) columns.set(name, std::move(settings));
    return config;
}

std::unique_ptr<Config> open_console_conf()
{
    // Reads from the configuration directory and expects CONSOLE_CONF_VERSION.
    auto config = std::make_unique<Config>(std::string(CONSOLE_CONF_FILENAME), console_conf_defaults(),
                                           get_config_dir(), CONSOLE_CONF_VERSION);
    // A file of version 0 or 1 is run through migrate_1_to_2 and is then expected to be
    // CONSOLE_CONF_VERSION.
    config->run_converter({0, 1}, CONSOLE_CONF_VERSION, migrate_1_to_2);
    return config;
}

}  // namespace ostrel::console
