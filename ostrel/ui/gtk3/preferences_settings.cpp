#include "ostrel/ui/gtk3/preferences_settings.hpp"

#include <cstdio>

namespace ostrel::gtkui::prefs {

const std::vector<CoreRow>& core_rows()
{
    using K = LoadKind;
    static const std::vector<CoreRow> rows = {
        {"chk_move_completed", K::active, "move_completed"},
        {"chk_copy_torrent_file", K::active, "copy_torrent_file"},
        {"chk_del_copy_torrent_file", K::active, "del_copy_torrent_file"},
        {"chk_pre_allocation", K::active, "pre_allocate_storage"},
        {"chk_prioritize_first_last_pieces", K::active, "prioritize_first_last_pieces"},
        {"chk_sequential_download", K::active, "sequential_download"},
        {"chk_add_paused", K::active, "add_paused"},
        {"active_port_label", K::text},
        {"spin_incoming_port", K::value, "listen_ports", {}, 0},
        {"chk_random_incoming_port", K::active, "random_port"},
        {"spin_outgoing_port_min", K::value, "outgoing_ports", {}, 0},
        {"spin_outgoing_port_max", K::value, "outgoing_ports", {}, 1},
        {"chk_random_outgoing_ports", K::active, "random_outgoing_ports"},
        {"entry_interface", K::text, "listen_interface"},
        {"entry_outgoing_interface", K::text, "outgoing_interface"},
        {"entry_peer_tos", K::text, "peer_tos"},
        {"chk_dht", K::active, "dht"},
        {"chk_upnp", K::active, "upnp"},
        {"chk_natpmp", K::active, "natpmp"},
        {"chk_utpex", K::active, "utpex"},
        {"chk_lsd", K::active, "lsd"},
        {"chk_new_releases", K::active, "new_release_check"},
        {"chk_send_info", K::active, "send_info"},
        {"entry_geoip", K::text, "geoip_db_location"},
        {"combo_encin", K::active, "enc_in_policy"},
        {"combo_encout", K::active, "enc_out_policy"},
        {"combo_enclevel", K::active, "enc_level"},
        {"spin_max_connections_global", K::value, "max_connections_global"},
        {"spin_max_download", K::value, "max_download_speed"},
        {"spin_max_upload", K::value, "max_upload_speed"},
        {"spin_max_upload_slots_global", K::value, "max_upload_slots_global"},
        {"spin_max_half_open_connections", K::value, "max_half_open_connections"},
        {"spin_max_connections_per_second", K::value, "max_connections_per_second"},
        {"chk_ignore_limits_on_local_network", K::active, "ignore_limits_on_local_network"},
        {"chk_rate_limit_ip_overhead", K::active, "rate_limit_ip_overhead"},
        {"spin_max_connections_per_torrent", K::value, "max_connections_per_torrent"},
        {"spin_max_upload_slots_per_torrent", K::value, "max_upload_slots_per_torrent"},
        {"spin_max_download_per_torrent", K::value, "max_download_speed_per_torrent"},
        {"spin_max_upload_per_torrent", K::value, "max_upload_speed_per_torrent"},
        {"spin_daemon_port", K::value, "daemon_port"},
        {"chk_allow_remote_connections", K::active, "allow_remote"},
        {"spin_active", K::value, "max_active_limit"},
        {"spin_seeding", K::value, "max_active_seeding"},
        {"spin_downloading", K::value, "max_active_downloading"},
        {"chk_dont_count_slow_torrents", K::active, "dont_count_slow_torrents"},
        {"chk_auto_manage_prefer_seeds", K::active, "auto_manage_prefer_seeds"},
        {"chk_queue_new_top", K::active, "queue_new_to_top"},
        {"spin_share_ratio_limit", K::value, "share_ratio_limit"},
        {"spin_seed_time_ratio_limit", K::value, "seed_time_ratio_limit"},
        {"spin_seed_time_limit", K::value, "seed_time_limit"},
        {"chk_share_ratio", K::active, "stop_seed_at_ratio"},
        {"spin_share_ratio", K::value, "stop_seed_ratio"},
        {"radio_pause_ratio", K::active, "stop_seed_at_ratio"},
        {"radio_remove_ratio", K::active, "remove_seed_at_ratio"},
        {"spin_cache_size", K::value, "cache_size"},
        {"spin_cache_expiry", K::value, "cache_expiry"},
        {"combo_proxy_type", K::active, "proxy", "type"},
        {"entry_proxy_user", K::text, "proxy", "username"},
        {"entry_proxy_pass", K::text, "proxy", "password"},
        {"entry_proxy_host", K::text, "proxy", "hostname"},
        {"spin_proxy_port", K::value, "proxy", "port"},
        {"chk_proxy_host_resolve", K::active, "proxy", "proxy_hostnames"},
        {"chk_proxy_peer_conn", K::active, "proxy", "proxy_peer_connections"},
        {"chk_proxy_tracker_conn", K::active, "proxy", "proxy_tracker_connections"},
        {"chk_force_proxy", K::active, "proxy", "force_proxy"},
        {"chk_anonymous_mode", K::active, "proxy", "anonymous_mode"},
        {"accounts_add", K::sensitivity},
        {"accounts_listview", K::sensitivity},
        {"button_cache_refresh", K::sensitivity},
        {"button_plugin_install", K::sensitivity},
        {"button_rescan_plugins", K::sensitivity},
        {"button_find_plugins", K::sensitivity},
        {"button_testport", K::sensitivity},
        {"plugin_listview", K::sensitivity},
        {DOWNLOAD_CHOOSER, K::chooser, "download_location"},
        {MOVE_COMPLETED_CHOOSER, K::chooser, "move_completed_path"},
        {COPY_TORRENT_CHOOSER, K::chooser, "torrentfiles_location"},
    };
    return rows;
}

const std::vector<CoreSave>& core_saves_first()
{
    using R = ReadAs;
    static const std::vector<CoreSave> saves = {
        {"copy_torrent_file", R::boolean, "chk_copy_torrent_file"},
        {"del_copy_torrent_file", R::boolean, "chk_del_copy_torrent_file"},
        {"move_completed", R::boolean, "chk_move_completed"},
        {"download_location", R::chooser, DOWNLOAD_CHOOSER},
        {"move_completed_path", R::chooser, MOVE_COMPLETED_CHOOSER},
        {"torrentfiles_location", R::chooser, COPY_TORRENT_CHOOSER},
        {"prioritize_first_last_pieces", R::boolean, "chk_prioritize_first_last_pieces"},
        {"sequential_download", R::boolean, "chk_sequential_download"},
        {"add_paused", R::boolean, "chk_add_paused"},
        {"pre_allocate_storage", R::boolean, "chk_pre_allocation"},
        {"listen_ports", R::same_port, "spin_incoming_port"},
        {"random_port", R::boolean, "chk_random_incoming_port"},
        {"outgoing_ports", R::port_range, "spin_outgoing_port_min", "spin_outgoing_port_max"},
        {"random_outgoing_ports", R::boolean, "chk_random_outgoing_ports"},
        {"listen_interface", R::interface, "entry_interface"},
        {"outgoing_interface", R::interface, "entry_outgoing_interface"},
        {"peer_tos", R::text, "entry_peer_tos"},
        {"dht", R::boolean, "chk_dht"},
        {"upnp", R::boolean, "chk_upnp"},
        {"natpmp", R::boolean, "chk_natpmp"},
        {"utpex", R::boolean, "chk_utpex"},
        {"lsd", R::boolean, "chk_lsd"},
        {"enc_in_policy", R::index, "combo_encin"},
        {"enc_out_policy", R::index, "combo_encout"},
        {"enc_level", R::index, "combo_enclevel"},
        {"max_connections_global", R::integer, "spin_max_connections_global"},
        {"max_download_speed", R::real, "spin_max_download"},
        {"max_upload_speed", R::real, "spin_max_upload"},
        {"max_upload_slots_global", R::integer, "spin_max_upload_slots_global"},
        {"max_half_open_connections", R::integer, "spin_max_half_open_connections"},
        {"max_connections_per_second", R::integer, "spin_max_connections_per_second"},
        {"max_connections_per_torrent", R::integer, "spin_max_connections_per_torrent"},
        {"max_upload_slots_per_torrent", R::integer, "spin_max_upload_slots_per_torrent"},
        {"max_upload_speed_per_torrent", R::real, "spin_max_upload_per_torrent"},
        {"max_download_speed_per_torrent", R::real, "spin_max_download_per_torrent"},
        {"ignore_limits_on_local_network", R::boolean, "chk_ignore_limits_on_local_network"},
        {"rate_limit_ip_overhead", R::boolean, "chk_rate_limit_ip_overhead"},
    };
    return saves;
}

const std::vector<CoreSave>& core_saves_second()
{
    using R = ReadAs;
    static const std::vector<CoreSave> saves = {
        {"send_info", R::boolean, "chk_send_info"},
        {"geoip_db_location", R::text, "entry_geoip"},
        {"daemon_port", R::integer, "spin_daemon_port"},
        {"allow_remote", R::boolean, "chk_allow_remote_connections"},
        {"new_release_check", R::boolean, "chk_new_releases"},
        {"proxy", R::proxy},
        {"queue_new_to_top", R::boolean, "chk_queue_new_top"},
        {"max_active_seeding", R::integer, "spin_seeding"},
        {"max_active_downloading", R::integer, "spin_downloading"},
        {"max_active_limit", R::integer, "spin_active"},
        {"dont_count_slow_torrents", R::boolean, "chk_dont_count_slow_torrents"},
        {"auto_manage_prefer_seeds", R::boolean, "chk_auto_manage_prefer_seeds"},
        {"stop_seed_at_ratio", R::boolean, "chk_share_ratio"},
        {"remove_seed_at_ratio", R::boolean, "radio_remove_ratio"},
        {"stop_seed_ratio", R::real, "spin_share_ratio"},
        {"share_ratio_limit", R::real, "spin_share_ratio_limit"},
        {"seed_time_ratio_limit", R::real, "spin_seed_time_ratio_limit"},
        {"seed_time_limit", R::real, "spin_seed_time_limit"},
        {"cache_size", R::integer, "spin_cache_size"},
        {"cache_expiry", R::integer, "spin_cache_expiry"},
    };
    return saves;
}

const std::vector<GtkuiToggle>& gtkui_toggles()
{
    static const std::vector<GtkuiToggle> toggles = {
        {"chk_show_dialog", "interactive_add"},
        {"chk_focus_dialog", "focus_add_dialog"},
        {"chk_use_tray", "enable_system_tray"},
        {"chk_min_on_close", "close_to_tray"},
        {"chk_start_in_tray", "start_in_tray"},
        {"chk_lock_tray", "lock_tray"},
        {"chk_prefer_dark_theme", "prefer_dark_theme"},
        {"chk_show_rate_in_title", "show_rate_in_title"},
        {"chk_focus_main_window_on_add", "focus_main_window_on_add"},
        {"urldetect_toggle", "detect_urls"},
        {"piecesbar_toggle", "show_piecesbar"},
        {"chk_show_new_releases", "show_new_releases"},
    };
    return toggles;
}

const std::vector<GtkuiToggle>& gtkui_saves_first()
{
    static const std::vector<GtkuiToggle> saves = {
        {"chk_show_dialog", "interactive_add"},
        {"chk_focus_dialog", "focus_add_dialog"},
    };
    return saves;
}

const std::vector<GtkuiToggle>& gtkui_saves_second()
{
    static const std::vector<GtkuiToggle> saves = {
        {"chk_prefer_dark_theme", "prefer_dark_theme"},
        {"chk_use_tray", "enable_system_tray"},
        {"chk_min_on_close", "close_to_tray"},
        {"chk_start_in_tray", "start_in_tray"},
        {"radio_appind", "enable_appindicator"},
        {"chk_lock_tray", "lock_tray"},
        {"txt_tray_password", "tray_password"},
        {"radio_standalone", "standalone"},
        {"chk_show_rate_in_title", "show_rate_in_title"},
        {"chk_focus_main_window_on_add", "focus_main_window_on_add"},
        {"chk_show_new_releases", "show_new_releases"},
    };
    return saves;
}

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

const DependentRule* find_dependent_rule(std::string_view button)
{
    for (const auto& rule : dependent_rules())
        if (rule.button == button) return &rule;
    return nullptr;
}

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

std::string cache_text(const Value* value)
{
    if (!value || value->is_none()) return "0";
    if (value->is_float()) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.2f", value->as_float());
        return buffer;
    }
    if (value->is_bool()) return value->as_bool() ? "1" : "0";
    if (value->is_number()) return value->repr();
    return value->str();
}

}  // namespace ostrel::gtkui::prefs
