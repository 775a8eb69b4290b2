/*
 * Holds the static tables that drive loading and saving the preferences window. Daemon rows link a
 * widget id to a daemon key, and optionally to an element or subkey, a load kind and a save entry.
 * Interface rows pair a widget and a key with a save rank. Each save list is built once on first
 * use and holds pointers to its rows sorted by rank, which fixes the order in which values are
 * read and sent. Further tables give the widgets that follow a button, the proxy fields each proxy
 * type shows, and the cache labels with the text format of their values.
 */
#include "ostrel/ui/gtk3/preferences_settings.hpp"

#include <algorithm>
#include <cstdio>

namespace ostrel::gtkui::prefs {

// Rows with only a widget and a kind carry no key: the active port label and the sensitivity rows.
// Rows without a save entry are loaded but never read back on their own: the outgoing max port
// (element 1 of outgoing_ports, saved through the min row's port range), radio_pause_ratio, which
// shares stop_seed_at_ratio with chk_share_ratio, and the proxy rows after the type combo.
const std::vector<CoreRow>& core_rows()
{
    using K = LoadKind;
    using R = ReadAs;
    // Save ranks run from 1 to 57, each used once, so the save order is fully fixed and differs
    // from the table order. For example chk_move_completed (rank 3) is read after
    // copy_torrent_file (1) and del_copy_torrent_file (2), and the three path choosers (4 to 6)
    // come right after it.
    static const std::vector<CoreRow> rows = {
        {.widget = "chk_move_completed", .kind = K::active, .key = "move_completed", .save = {{R::boolean, 3}}},
        {.widget = "chk_copy_torrent_file", .kind = K::active, .key = "copy_torrent_file", .save = {{R::boolean, 1}}},
        {.widget = "chk_del_copy_torrent_file",
         .kind = K::active,
         .key = "del_copy_torrent_file",
         .save = {{R::boolean, 2}}},
        {.widget = "chk_pre_allocation", .kind = K::active, .key = "pre_allocate_storage", .save = {{R::boolean, 10}}},
        {.widget = "chk_prioritize_first_last_pieces",
         .kind = K::active,
         .key = "prioritize_first_last_pieces",
         .save = {{R::boolean, 7}}},
        {.widget = "chk_sequential_download",
         .kind = K::active,
         .key = "sequential_download",
         .save = {{R::boolean, 8}}},
        {.widget = "chk_add_paused", .kind = K::active, .key = "add_paused", .save = {{R::boolean, 9}}},
        {.widget = "active_port_label", .kind = K::text},
        {.widget = "spin_incoming_port",
         .kind = K::value,
         .key = "listen_ports",
         .element = 0,
         .save = {{R::same_port, 11}}},
        {.widget = "chk_random_incoming_port", .kind = K::active, .key = "random_port", .save = {{R::boolean, 12}}},
        {.widget = "spin_outgoing_port_min",
         .kind = K::value,
         .key = "outgoing_ports",
         .element = 0,
         .save = {{R::port_range, 13, "spin_outgoing_port_max"}}},
        {.widget = "spin_outgoing_port_max", .kind = K::value, .key = "outgoing_ports", .element = 1},
        {.widget = "chk_random_outgoing_ports",
         .kind = K::active,
         .key = "random_outgoing_ports",
         .save = {{R::boolean, 14}}},
        {.widget = "entry_interface", .kind = K::text, .key = "listen_interface", .save = {{R::interface, 15}}},
        {.widget = "entry_outgoing_interface",
         .kind = K::text,
         .key = "outgoing_interface",
         .save = {{R::interface, 16}}},
        {.widget = "entry_peer_tos", .kind = K::text, .key = "peer_tos", .save = {{R::text, 17}}},
        {.widget = "chk_dht", .kind = K::active, .key = "dht", .save = {{R::boolean, 18}}},
        {.widget = "chk_upnp", .kind = K::active, .key = "upnp", .save = {{R::boolean, 19}}},
        {.widget = "chk_natpmp", .kind = K::active, .key = "natpmp", .save = {{R::boolean, 20}}},
        {.widget = "chk_utpex", .kind = K::active, .key = "utpex", .save = {{R::boolean, 21}}},
        {.widget = "chk_lsd", .kind = K::active, .key = "lsd", .save = {{R::boolean, 22}}},
        {.widget = "chk_new_releases", .kind = K::active, .key = "new_release_check", .save = {{R::boolean, 42}}},
        {.widget = "chk_send_info", .kind = K::active, .key = "send_info", .save = {{R::boolean, 38}}},
        {.widget = "entry_geoip", .kind = K::text, .key = "geoip_db_location", .save = {{R::text, 39}}},
        {.widget = "combo_encin", .kind = K::active, .key = "enc_in_policy", .save = {{R::index, 23}}},
        {.widget = "combo_encout", .kind = K::active, .key = "enc_out_policy", .save = {{R::index, 24}}},
        {.widget = "combo_enclevel", .kind = K::active, .key = "enc_level", .save = {{R::index, 25}}},
        {.widget = "spin_max_connections_global",
         .kind = K::value,
         .key = "max_connections_global",
         .save = {{R::integer, 26}}},
        {.widget = "spin_max_download", .kind = K::value, .key = "max_download_speed", .save = {{R::real, 27}}},
        {.widget = "spin_max_upload", .kind = K::value, .key = "max_upload_speed", .save = {{R::real, 28}}},
        {.widget = "spin_max_upload_slots_global",
         .kind = K::value,
         .key = "max_upload_slots_global",
         .save = {{R::integer, 29}}},
        {.widget = "spin_max_half_open_connections",
         .kind = K::value,
         .key = "max_half_open_connections",
         .save = {{R::integer, 30}}},
        {.widget = "spin_max_connections_per_second",
         .kind = K::value,
         .key = "max_connections_per_second",
         .save = {{R::integer, 31}}},
        {.widget = "chk_ignore_limits_on_local_network",
         .kind = K::active,
         .key = "ignore_limits_on_local_network",
         .save = {{R::boolean, 36}}},
        {.widget = "chk_rate_limit_ip_overhead",
         .kind = K::active,
         .key = "rate_limit_ip_overhead",
         .save = {{R::boolean, 37}}},
        {.widget = "spin_max_connections_per_torrent",
         .kind = K::value,
         .key = "max_connections_per_torrent",
         .save = {{R::integer, 32}}},
        {.widget = "spin_max_upload_slots_per_torrent",
         .kind = K::value,
         .key = "max_upload_slots_per_torrent",
         .save = {{R::integer, 33}}},
        {.widget = "spin_max_download_per_torrent",
         .kind = K::value,
         .key = "max_download_speed_per_torrent",
         .save = {{R::real, 35}}},
        {.widget = "spin_max_upload_per_torrent",
         .kind = K::value,
         .key = "max_upload_speed_per_torrent",
         .save = {{R::real, 34}}},
        {.widget = "spin_daemon_port", .kind = K::value, .key = "daemon_port", .save = {{R::integer, 40}}},
        {.widget = "chk_allow_remote_connections",
         .kind = K::active,
         .key = "allow_remote",
         .save = {{R::boolean, 41}}},
        {.widget = "spin_active", .kind = K::value, .key = "max_active_limit", .save = {{R::integer, 47}}},
        {.widget = "spin_seeding", .kind = K::value, .key = "max_active_seeding", .save = {{R::integer, 45}}},
        {.widget = "spin_downloading", .kind = K::value, .key = "max_active_downloading", .save = {{R::integer, 46}}},
        {.widget = "chk_dont_count_slow_torrents",
         .kind = K::active,
         .key = "dont_count_slow_torrents",
         .save = {{R::boolean, 48}}},
        {.widget = "chk_auto_manage_prefer_seeds",
         .kind = K::active,
         .key = "auto_manage_prefer_seeds",
         .save = {{R::boolean, 49}}},
        {.widget = "chk_queue_new_top", .kind = K::active, .key = "queue_new_to_top", .save = {{R::boolean, 44}}},
        {.widget = "spin_share_ratio_limit", .kind = K::value, .key = "share_ratio_limit", .save = {{R::real, 53}}},
        {.widget = "spin_seed_time_ratio_limit",
         .kind = K::value,
         .key = "seed_time_ratio_limit",
         .save = {{R::real, 54}}},
        {.widget = "spin_seed_time_limit", .kind = K::value, .key = "seed_time_limit", .save = {{R::real, 55}}},
        {.widget = "chk_share_ratio", .kind = K::active, .key = "stop_seed_at_ratio", .save = {{R::boolean, 50}}},
        {.widget = "spin_share_ratio", .kind = K::value, .key = "stop_seed_ratio", .save = {{R::real, 52}}},
        {.widget = "radio_pause_ratio", .kind = K::active, .key = "stop_seed_at_ratio"},
        {.widget = "radio_remove_ratio", .kind = K::active, .key = "remove_seed_at_ratio", .save = {{R::boolean, 51}}},
        {.widget = "spin_cache_size", .kind = K::value, .key = "cache_size", .save = {{R::integer, 56}}},
        {.widget = "spin_cache_expiry", .kind = K::value, .key = "cache_expiry", .save = {{R::integer, 57}}},
        {.widget = "combo_proxy_type", .kind = K::active, .key = "proxy", .subkey = "type", .save = {{R::proxy, 43}}},
        {.widget = "entry_proxy_user", .kind = K::text, .key = "proxy", .subkey = "username"},
        {.widget = "entry_proxy_pass", .kind = K::text, .key = "proxy", .subkey = "password"},
        {.widget = "entry_proxy_host", .kind = K::text, .key = "proxy", .subkey = "hostname"},
        {.widget = "spin_proxy_port", .kind = K::value, .key = "proxy", .subkey = "port"},
        {.widget = "chk_proxy_host_resolve", .kind = K::active, .key = "proxy", .subkey = "proxy_hostnames"},
        {.widget = "chk_proxy_peer_conn", .kind = K::active, .key = "proxy", .subkey = "proxy_peer_connections"},
        {.widget = "chk_proxy_tracker_conn", .kind = K::active, .key = "proxy", .subkey = "proxy_tracker_connections"},
        {.widget = "chk_force_proxy", .kind = K::active, .key = "proxy", .subkey = "force_proxy"},
        {.widget = "chk_anonymous_mode", .kind = K::active, .key = "proxy", .subkey = "anonymous_mode"},
        {.widget = "accounts_add", .kind = K::sensitivity},
        {.widget = "accounts_listview", .kind = K::sensitivity},
        {.widget = "button_cache_refresh", .kind = K::sensitivity},
        {.widget = "button_plugin_install", .kind = K::sensitivity},
        {.widget = "button_rescan_plugins", .kind = K::sensitivity},
        {.widget = "button_find_plugins", .kind = K::sensitivity},
        {.widget = "button_testport", .kind = K::sensitivity},
        {.widget = "plugin_listview", .kind = K::sensitivity},
        {.widget = DOWNLOAD_CHOOSER, .kind = K::chooser, .key = "download_location", .save = {{R::chooser, 4}}},
        {.widget = MOVE_COMPLETED_CHOOSER, .kind = K::chooser, .key = "move_completed_path", .save = {{R::chooser, 5}}},
        {.widget = COPY_TORRENT_CHOOSER, .kind = K::chooser, .key = "torrentfiles_location", .save = {{R::chooser, 6}}},
    };
    // The vector is built once and never changed, so core_saves can keep pointers to its rows.
    return rows;
}

// Keeps only the rows that have a save entry, as pointers into core_rows, sorted by rank
// ascending.
const std::vector<const CoreRow*>& core_saves()
{
    static const std::vector<const CoreRow*> saves = [] {
        std::vector<const CoreRow*> out;
        for (const auto& row : core_rows())
            if (row.save) out.push_back(&row);
        // std::ranges::sort is not stable, but since every rank is unique, the order is the same
        // on every run.
        std::ranges::sort(out, {}, [](const CoreRow* row) { return row->save->rank; });
        return out;
    }();
    return saves;
}

// Rank 0 marks a row that gtkui_saves leaves out (urldetect_toggle and piecesbar_toggle). The
// other rows use ranks 1 to 13, each once.
const std::vector<GtkuiRow>& gtkui_rows()
{
    static const std::vector<GtkuiRow> rows = {
        {"chk_show_dialog", "interactive_add", true, 1},
        {"chk_focus_dialog", "focus_add_dialog", true, 2},
        {"chk_use_tray", "enable_system_tray", true, 4},
        {"chk_min_on_close", "close_to_tray", true, 5},
        {"chk_start_in_tray", "start_in_tray", true, 6},
        {"chk_lock_tray", "lock_tray", true, 8},
        {"chk_prefer_dark_theme", "prefer_dark_theme", true, 3},
        {"chk_show_rate_in_title", "show_rate_in_title", true, 11},
        {"chk_focus_main_window_on_add", "focus_main_window_on_add", true, 12},
        {"urldetect_toggle", "detect_urls", true, 0},
        {"piecesbar_toggle", "show_piecesbar", true, 0},
        {"chk_show_new_releases", "show_new_releases", true, 13},
        {"radio_appind", "enable_appindicator", false, 7},
        {"txt_tray_password", "tray_password", false, 9},
        {"radio_standalone", "standalone", false, 10},
    };
    return rows;
}

// Drops the rank-0 rows and sorts the rest by rank; Preferences::save walks this list in that
// order.
const std::vector<const GtkuiRow*>& gtkui_saves()
{
    static const std::vector<const GtkuiRow*> saves = [] {
        std::vector<const GtkuiRow*> out;
        for (const auto& row : gtkui_rows())
            if (row.save_rank > 0) out.push_back(&row);
        std::ranges::sort(out, {}, [](const GtkuiRow* row) { return row->save_rank; });
        return out;
    }();
    return saves;
}

// Maps a button id to the widgets that follow it, each with a flag. Every button id appears in one
// rule only.
const std::vector<DependentRule>& dependent_rules()
{
    static const std::vector<DependentRule> rules = {
        {"chk_show_dialog", {{"chk_focus_dialog", true}}},
        {"chk_random_incoming_port", {{"spin_incoming_port", false}}},
        {"chk_random_outgoing_ports", {{"spin_outgoing_port_min", false}, {"spin_outgoing_port_max", false}}},
        {"chk_use_tray",
         {{"radio_appind", true},
          {"radio_systray", true},
          {"chk_min_on_close", true},
          {"chk_start_in_tray", true},
          {"alignment_tray_type", true},
          {"chk_lock_tray", true}}},
        {"chk_lock_tray", {{"txt_tray_password", true}, {"password_label", true}}},
        {"radio_open_folder_custom", {{"combo_file_manager", false}, {"txt_open_folder_location", true}}},
        {"chk_move_completed", {{MOVE_COMPLETED_CHOOSER, true}}},
        {"chk_copy_torrent_file", {{COPY_TORRENT_CHOOSER, true}, {"chk_del_copy_torrent_file", true}}},
        {"chk_share_ratio", {{"spin_share_ratio", true}, {"radio_pause_ratio", true}, {"radio_remove_ratio", true}}},
    };
    return rules;
}

// Linear search over the rules; gives null for a button without a rule, and otherwise a pointer
// into the static table that stays valid.
const DependentRule* find_dependent_rule(std::string_view button)
{
    for (const auto& rule : dependent_rules())
        if (rule.button == button) return &rule;
    return nullptr;
}

// Types outside 1 to 6 show nothing. Types 1 and 6 show host, port and the peer and tracker checks
// (6 ids). Types 2 and 4 add host resolving (7). Types 3 and 5 add user and password as well.
// Example: type 3 passes both early returns and ends with 11 ids.
std::vector<std::string_view> proxy_fields_shown(int type)
{
    std::vector<std::string_view> shown;
    if (type < 1 || type > 6) return shown;
    shown = {"label_proxy_host", "entry_proxy_host",    "label_proxy_port",
             "spin_proxy_port",  "chk_proxy_peer_conn", "chk_proxy_tracker_conn"};
    if (type == 1 || type == 6) return shown;
    shown.push_back("chk_proxy_host_resolve");
    if (type == 2 || type == 4) return shown;
    for (auto id : {"label_proxy_user", "entry_proxy_user", "label_proxy_pass", "entry_proxy_pass"})
        shown.push_back(id);
    return shown;
}

// Pairs each cache label id with the key its value is read under; the fixed size of 8 matches the
// entries listed.
const std::array<CacheLabel, 8>& cache_labels()
{
    static const std::array<CacheLabel, 8> labels = {{
        {"label_cache_read_ops", "disk.num_read_ops"},
        {"label_cache_write_ops", "disk.num_write_ops"},
        {"label_cache_num_blocks_read", "disk.num_blocks_read"},
        {"label_cache_num_blocks_written", "disk.num_blocks_written"},
        {"label_cache_read_hit_ratio", "read_hit_ratio"},
        {"label_cache_write_hit_ratio", "write_hit_ratio"},
        {"label_cache_disk_blocks_in_use", "disk.disk_blocks_in_use"},
        {"label_cache_read_cache_blocks", "disk.read_cache_blocks"},
    }};
    return labels;
}

// A null or none value gives "0". Floats and bools are checked ahead of the general number case so
// that they get their own forms. Example: 0.5 becomes "0.50" and true becomes "1"; any other
// number uses repr, and anything else uses str.
std::string cache_text(const Value* value)
{
    if (!value || value->is_none()) return "0";
    if (value->is_float()) {
        char buffer[64];
        // "%.2f" always prints two decimals, so 3 becomes "3.00".
        std::snprintf(buffer, sizeof buffer, "%.2f", value->as_float());
        return buffer;
    }
    if (value->is_bool()) return value->as_bool() ? "1" : "0";
    if (value->is_number()) return value->repr();
    return value->str();
}

}  // namespace ostrel::gtkui::prefs
