// The tables behind the preferences window: which widget shows which
// setting and how, the order in which settings are read for saving, the
// widgets that depend on a toggle, the proxy fields each proxy type shows
// and the disk-cache labels.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui::prefs {

// The containers of the three folder choosers; they stand for their
// chooser wherever a table names a widget.
inline constexpr std::string_view DOWNLOAD_CHOOSER = "hbox_download_to_path_chooser";
inline constexpr std::string_view MOVE_COMPLETED_CHOOSER = "hbox_move_completed_to_path_chooser";
inline constexpr std::string_view COPY_TORRENT_CHOOSER = "hbox_copy_torrent_files_path_chooser";

// How a core.conf widget shows its setting.
enum class LoadKind {
    active,       // check box, radio button, or a combo box's active index
    value,        // spin button, as a fraction
    text,         // entry or label
    chooser,      // folder chooser
    sensitivity,  // only follows the connection
};

// How a saved core.conf value is read from its widget.
enum class ReadAs {
    boolean,     // check box or radio button
    index,       // combo box's active index
    integer,     // spin button as a whole number
    real,        // spin button as a fraction
    text,        // entry text
    chooser,     // folder chooser text
    same_port,   // [port, port] from one spin button
    port_range,  // [min, max] from the row's spin button and `widget2`
    interface,   // trimmed entry text, only when empty or a valid interface
    proxy,       // the proxy map from the proxy page
};

struct SaveAs {
    ReadAs how;
    // The key's place in the map a save sends (from 1): the order in which
    // the daemon applies them.
    int rank;
    std::string_view widget2 = {};
};

// One widget of the daemon's settings: how it shows its setting and, for
// the rows a save reads, how. In load order.
struct CoreRow {
    std::string_view widget;
    LoadKind kind;
    // The core.conf key; empty for the active listen port, which comes
    // from its own request.
    std::string_view key = {};
    // A key inside the map `key` (the proxy settings), else empty.
    std::string_view subkey = {};
    // An element of the list `key` (port ranges), else -1.
    int element = -1;
    // None for a widget that only shows (part of) a setting another row
    // saves, or nothing at all.
    std::optional<SaveAs> save = std::nullopt;
};
const std::vector<CoreRow>& core_rows();
// The rows a save reads, in the order their keys are sent.
const std::vector<const CoreRow*>& core_saves();

// A gtk3ui.conf key of the window: a check box, the first radio button of
// a pair, or the tray password entry.
struct GtkuiRow {
    std::string_view widget;
    std::string_view key;
    // Loaded as a plain check box (the radio pairs and the tray password
    // have their own code).
    bool load_as_toggle;
    // The key's place in the order a save stores the keys (from 1); 0 for
    // a key its own handler stores at once.
    int save_rank;
};
// In load order (the colours and the language have their own code).
const std::vector<GtkuiRow>& gtkui_rows();
// The rows a save reads, in the order it stores them. The rows of
// "tray_password" and "standalone" are no plain check boxes: the caller
// reads them its own way.
const std::vector<const GtkuiRow*>& gtkui_saves();
// A save reads (and stores) the pieces-bar colours just before the row of
// this rank.
inline constexpr int COLORS_SAVE_RANK = 3;

// The radio button that goes with the first of a pair.
struct RadioPair {
    std::string_view on;
    std::string_view off;
};
inline constexpr RadioPair TRAY_TYPE_RADIOS{"radio_appind", "radio_systray"};
inline constexpr RadioPair MODE_RADIOS{"radio_standalone", "radio_thinclient"};
inline constexpr RadioPair RATIO_RADIOS{"radio_remove_ratio", "radio_pause_ratio"};

// A widget made sensitive by a toggle button being on (when_active) or off.
struct Dependent {
    std::string_view widget;
    bool when_active;
};
struct DependentRule {
    std::string_view button;
    std::vector<Dependent> dependents;
};
const std::vector<DependentRule>& dependent_rules();
// The rule of that controlling button, or null.
const DependentRule* find_dependent_rule(std::string_view button);

// The proxy page's optional fields.
inline constexpr std::array<std::string_view, 11> PROXY_FIELDS = {
    "label_proxy_host",       "entry_proxy_host",    "label_proxy_port",      "spin_proxy_port",
    "label_proxy_pass",       "entry_proxy_pass",    "label_proxy_user",      "entry_proxy_user",
    "chk_proxy_host_resolve", "chk_proxy_peer_conn", "chk_proxy_tracker_conn"};
// The fields shown for a proxy type (the engine's numbering: 0 none,
// 1 SOCKS4, 2 SOCKS5, 3 SOCKS5 with a password, 4 HTTP, 5 HTTP with a
// password, 6 I2P); unknown types show none.
std::vector<std::string_view> proxy_fields_shown(int type);

struct CacheLabel {
    std::string_view label;
    std::string_view key;
};
const std::array<CacheLabel, 8>& cache_labels();
// A disk-cache statistic as shown: 0 when missing, a fraction with two
// decimals, anything else as decimal text.
std::string cache_text(const Value* value);

}  // namespace ostrel::gtkui::prefs
