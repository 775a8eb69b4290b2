/*
 * Builds the pages of the console's preferences screen and converts between their fields and
 * settings maps. Each pane's create_pane adds its headers and inputs once, mostly from the
 * daemon's settings map; the interface page reads the console config instead. restore and
 * update_values later push stored values into the existing fields by name, and add_config_values
 * gathers field values into a map for saving. Some settings are not one field per key: two
 * spinners form a port-range list, the proxy fields fill a nested "proxy" map, and an interface
 * address is left out when it is invalid. The cache pane asks the daemon for statistics on each
 * active update and builds its rows from the first answer.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/preferences/preference_panes.hpp"

#include <curses.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/net_checks.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/services/ui_tables.hpp"

namespace ostrel::console {
namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.preferences.preference_panes");

// The outbound and level encryption selectors use this through at_column_0, while the inbound
// selector takes default options.
constexpr FieldColumn COLUMN_0{0, true};

FieldOptions at_column_0()
{
    return FieldOptions{.col = COLUMN_0};
}

// --- reading settings ------------------------------------------------------

const Value& setting(const Map& config, std::string_view key)
{
    // A missing key yields a reference to one shared default Value, so callers can test its kind
    // without checking for null.
    static const Value none;
    const Value* const value = config.find_string(key);
    return value ? *value : none;
}

// An integer also counts, with any nonzero value read as true; any other kind, or a missing key,
// reads false.
bool bool_of(const Map& config, std::string_view key)
{
    const Value& value = setting(config, key);
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int() != 0;
    return false;
}

// A float is truncated toward zero (2.9 gives 2), and a bool gives 1 or 0. Any other kind gives
// fallback, which every caller here leaves at 0.
std::int64_t int_of(const Map& config, std::string_view key, std::int64_t fallback = 0)
{
    const Value& value = setting(config, key);
    if (value.is_int()) return value.as_int();
    if (value.is_float()) return static_cast<std::int64_t>(value.as_float());
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    return fallback;
}

double real_of(const Map& config, std::string_view key)
{
    const Value& value = setting(config, key);
    if (value.is_float()) return value.as_float();
    if (value.is_int()) return static_cast<double>(value.as_int());
    return 0.0;
}

std::string text_of(const Map& config, std::string_view key)
{
    const Value& value = setting(config, key);
    return value.is_string() ? value.as_string() : std::string();
}

// The returned reference points into config, or into a shared empty map, so it is valid only while
// config lives.
const Map& map_of(const Map& config, std::string_view key)
{
    static const Map empty;
    const Value& value = setting(config, key);
    return value.is_map() ? value.as_map() : empty;
}

// The (first, second) of a two-number list setting.
std::pair<std::int64_t, std::int64_t> pair_of(const Map& config, std::string_view key)
{
    const Value& value = setting(config, key);
    // A non-list, or a list shorter than two, gives (0, 0). A non-integer element reads as 0, and
    // elements past the second are ignored.
    if (!value.is_list() || value.as_list().size() < 2) return {0, 0};
    const List& list = value.as_list();
    auto number = [](const Value& v) { return v.is_int() ? v.as_int() : std::int64_t{0}; };
    return {number(list[0]), number(list[1])};
}

std::string trimmed(const std::string& text)
{
    return std::string(strip_chars(text, " \t\r\n"));
}

SpinOptions limits(double min, double max)
{
    return SpinOptions{.min_val = min, .max_val = max};
}

// Fields that carry a setting: the input kinds, not text lines or areas.
const InputField* input_of(const BaseField& field)
{
    return dynamic_cast<const InputField*>(&field);
}

// Setting names gathered from several fields.
struct PairSetting {
    std::string_view key;
    std::string_view from;
    std::string_view to;
};
// Each list setting named by key is edited as two spinners, from and to. add_config_values joins
// them back into the list, and NetworkPane::restore splits the list into them.
constexpr std::array<PairSetting, 2> PAIR_SETTINGS = {{
    {"listen_ports", "listen_ports_from", "listen_ports_to"},
    {"outgoing_ports", "out_ports_from", "out_ports_to"},
}};

// Matches either half, so both spinners of a pair lead to the same entry.
const PairSetting* pair_setting_of(std::string_view field)
{
    for (const PairSetting& pair : PAIR_SETTINGS)
        if (pair.from == field || pair.to == field) return &pair;
    return nullptr;
}

// Proxy page field -> key of the daemon's "proxy" map.
struct ProxyKey {
    std::string_view field;
    std::string_view key;
};
// The first five field names drop their "proxy_" prefix in the map; the rest keep their names. The
// base add_config_values nests these fields under "proxy", and ProxyPane reads and writes both
// directions through this table.
constexpr std::array<ProxyKey, 10> PROXY_KEYS = {{
    {"proxy_type", "type"},
    {"proxy_username", "username"},
    {"proxy_password", "password"},
    {"proxy_hostname", "hostname"},
    {"proxy_port", "port"},
    {"proxy_hostnames", "proxy_hostnames"},
    {"proxy_peer_connections", "proxy_peer_connections"},
    {"proxy_tracker_connections", "proxy_tracker_connections"},
    {"force_proxy", "force_proxy"},
    {"anonymous_mode", "anonymous_mode"},
}};

const ProxyKey* proxy_key_of(std::string_view field)
{
    for (const ProxyKey& proxy : PROXY_KEYS)
        if (proxy.field == field) return &proxy;
    return nullptr;
}

bool is_interface_setting(std::string_view name)
{
    return name == "listen_interface" || name == "outgoing_interface";
}

// Interface page key -> console.conf section ("" is the root).
struct ConsoleKey {
    std::string_view key;
    std::string_view section;
};
// Each key listed here is read back by InterfacePane::restore. An empty section means the key sits
// at the root of console.conf.
constexpr std::array<ConsoleKey, 8> CONSOLE_KEYS = {{
    {"ring_bell", ""},
    {"language", ""},
    {"separate_complete", "torrentview"},
    {"move_selection", "torrentview"},
    {"ignore_duplicate_lines", "cmdline"},
    {"save_command_history", "cmdline"},
    {"third_tab_lists_all", "cmdline"},
    {"torrents_per_tab_press", "cmdline"},
}};

// A root key is read directly. A sectioned key, such as "save_command_history", comes from its
// named sub-map, and a missing or non-map section gives an empty Value. The result is a copy,
// taken before the local sub goes away.
Value console_value(const Config& config, std::string_view key)
{
    const std::string_view section = InterfacePane::section_of(key);
    if (section.empty()) return config.get(key);
    const Value sub = config.get(section);
    if (!sub.is_map()) return {};
    return setting(sub.as_map(), key);
}

// NetworkPane uses the same label both when it builds the pane and when it relabels the checkbox
// after the port changes.
std::string random_port_message(int port)
{
    return _("Use Random Ports") + "    " + _("Active Port") + ": " + std::to_string(port);
}

}  // namespace

// --- base ------------------------------------------------------------------

BasePreferencePane::BasePreferencePane(std::string title, PreferencePaneHost& host)
    : WindowPane(title, host.pane_width(), host.pane_height(), 1, host.sidebar_width(), host.pane_encoding(),
                 PaneOptions{.border_off_east = 1}),
      host_(host),
      name_(std::move(title))
{
}

// Adds nothing by default; each page below overrides this to add its fields.
void BasePreferencePane::create_pane(const Map&, const Config&) {}

void BasePreferencePane::add_config_values(Map& config) const
{
    // Each input is handled by exactly one of four cases in turn: port pair, interface, proxy key,
    // or plain setting.
    for (const auto& field : inputs()) {
        const InputField* const input = input_of(*field);
        if (!input) continue;
        const std::string& name = input->name();
        if (const PairSetting* pair = pair_setting_of(name)) {
            const BaseField* from = get_input(pair->from);
            const BaseField* to = get_input(pair->to);
            // Either half reaches this branch, so the list is set once per spinner, each time with
            // the same two values. If one spinner is missing, the key is left out.
            if (from && to) config.set(Value(pair->key), List{from->get_value(), to->get_value()});
        } else if (is_interface_setting(name)) {
            const Value value = input->get_value();
            const std::string text = trimmed(value.is_string() ? value.as_string() : std::string());
            // An invalid address would make the daemon drop its working
            // one: leave the key out and the daemon keeps its value.
            if (text.empty() || is_interface(text)) config.set(Value(name), text);
        } else if (const ProxyKey* proxy = proxy_key_of(name)) {
            // operator[] creates the "proxy" entry if it is absent, and any non-map value already
            // there is replaced by an empty map before the field's key is added.
            Value& map = config[Value("proxy")];
            if (!map.is_map()) map = Map();
            map.as_map().set(Value(proxy->key), input->get_value());
        } else {
            const Value value = input->get_value();
            // A spinner whose text is not a number yet has no value: the
            // setting keeps its stored value.
            if (!value.is_none()) config.set(Value(name), value);
        }
        // A checked-plus row has already stored its checkbox value under its own name above; its
        // child's value goes under the child's name. For example, move_completed and
        // move_completed_path are stored separately.
        if (const auto* plus = dynamic_cast<const CheckedPlusInput*>(input)) {
            const Value child = plus->get_child().get_value();
            if (!child.is_none()) config.set(Value(plus->get_child().name()), child);
        }
    }
}

void BasePreferencePane::update_values(const Map& config)
{
    // An option row refuses a value it has no option for (a daemon newer
    // than this console): that field keeps what it shows, the others are
    // still set.
    auto set_from = [&config](InputField& field) {
        // A field whose name is absent from config keeps what it shows.
        const Value* const value = config.find_string(field.name());
        if (!value) return;
        try {
            field.set_value(*value);
        } catch (const std::invalid_argument& e) {
            logger().warning("Setting {} not shown: {}", field.name(), e.what());
        }
    };
    for (const auto& field : inputs()) {
        auto* const input = dynamic_cast<InputField*>(field.get());
        if (!input) continue;
        set_from(*input);
        // The child of a checked-plus row is looked up under its own name, just like a top-level
        // field.
        if (auto* plus = dynamic_cast<CheckedPlusInput*>(input)) set_from(plus->get_child());
    }
}

// By default, only the daemon map is used; the console config is ignored.
void BasePreferencePane::restore(const Map& core_config, const Config&)
{
    update_values(core_config);
}

void BasePreferencePane::render(int, bool focused)
{
    const PaneOptions& pane = pane_options();
    // Grows the content pane to the height of the fields plus the north and south border offsets
    // before drawing.
    ensure_content_pane_height(get_content_height() + pane.border_off_north + pane.border_off_south);
    werase(screen());
    const BaseField* const active = active_field();
    // When the pane is focused and no selectable field is active (for example, a header), focus
    // moves to the first selectable field. If there is none, the active field is left as it was.
    if (focused && !(active && active->selectable())) {
        const auto& fields = inputs();
        const auto first = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f->selectable(); });
        if (first != fields.end()) set_active_input(static_cast<int>(first - fields.begin()));
    }
    render_inputs(focused);
}

void BasePreferencePane::refresh()
{
    WindowPane::refresh();
    refresh_popup();
}

ReadState BasePreferencePane::handle_read(int c)
{
    // An open popup sees the key first; the fields see it only when popup_handle_read returns no
    // state.
    if (const std::optional<ReadState> state = popup_handle_read(c)) return *state;
    return BaseInputPane::handle_read(c);
}

void BasePreferencePane::update(bool) {}

bool BasePreferencePane::is_active_pane() const
{
    return host_.is_active_pane(*this);
}

bool BasePreferencePane::editing_text() const
{
    const BaseField* field = active_field();
    // For a checked-plus row, only its child can be edited, and only while child_active is true;
    // otherwise field becomes null and the result is false.
    if (const auto* plus = dynamic_cast<const CheckedPlusInput*>(field))
        field = plus->child_active() ? &plus->get_child() : nullptr;
    const auto* const text = dynamic_cast<const TextInput*>(field);
    return text && text->input_active();
}

void BasePreferencePane::push_popup(std::shared_ptr<Popup> popup, bool clear)
{
    PopupsHandler::push_popup(std::move(popup), clear);
}

std::shared_ptr<Popup> BasePreferencePane::pop_popup()
{
    return PopupsHandler::pop_popup();
}

// Popup sizes use the host's pane size rather than this window's own measurements.
int BasePreferencePane::rows() const
{
    return host_.pane_height();
}

int BasePreferencePane::cols() const
{
    return host_.pane_width();
}

TermSize BasePreferencePane::popup_area() const
{
    return {rows(), cols()};
}

std::string BasePreferencePane::popup_encoding() const
{
    return host_.pane_encoding();
}

// --- Interface ---------------------------------------------------------------

InterfacePane::InterfacePane(PreferencePaneHost& host) : BasePreferencePane(" " + _("Interface") + " ", host) {}

// Returns an empty view both for a root key and for a key missing from the table, so console_value
// reads either one from the root.
std::string_view InterfacePane::section_of(std::string_view key)
{
    for (const ConsoleKey& entry : CONSOLE_KEYS)
        if (entry.key == key) return entry.section;
    return {};
}

void InterfacePane::create_pane(const Map&, const Config& console_config)
{
    auto checked = [&](std::string_view key) {
        // A missing or non-bool value leaves the box unchecked.
        const Value value = console_value(console_config, key);
        return value.is_bool() && value.as_bool();
    };
    add_header(_("General options"));
    add_checked_input("ring_bell", _("Ring system bell when a download finishes"), checked("ring_bell"));
    add_header("Console UI", true);
    add_checked_input("separate_complete", _("List complete torrents after incomplete regardless of sorting order"),
                      checked("separate_complete"));
    add_checked_input("move_selection", _("Move selection when moving torrents in the queue"),
                      checked("move_selection"));
    // The first choice, an empty string, is labelled System Default. The rest are the code and
    // name pairs returned by get_languages for the i18n resource folder.
    std::vector<ComboChoice> languages{{Value(""), _("System Default")}};
    for (auto& [code, name] : get_languages(resource_filename("ostrel", "i18n")))
        languages.emplace_back(Value(code), name);
    add_combo_input("language", _("Language"), std::move(languages), console_value(console_config, "language"));
    add_header(_("Command Line Mode"), true);
    add_checked_input("ignore_duplicate_lines", _("Do not store duplicate input in history"),
                      checked("ignore_duplicate_lines"));
    add_checked_input("save_command_history", _("Store and load command line history in command line mode"),
                      checked("save_command_history"));
    add_header("");
    add_checked_input("third_tab_lists_all", _("Third tab lists all remaining torrents in command line mode"),
                      checked("third_tab_lists_all"));
    // Falls back to 15 when the stored value is missing or not an integer; the spinner allows 5 to
    // 10000.
    const Value per_press = console_value(console_config, "torrents_per_tab_press");
    add_int_spin_input("torrents_per_tab_press", _("Torrents per tab press"),
                       per_press.is_int() ? per_press.as_int() : 15, limits(5, 10000));
}

void InterfacePane::restore(const Map&, const Config& console_config)
{
    // Only keys that have a value in the console config are passed on, so the other fields keep
    // what they show.
    Map values;
    for (const ConsoleKey& entry : CONSOLE_KEYS) {
        const Value value = console_value(console_config, entry.key);
        if (!value.is_none()) values.set(Value(entry.key), value);
    }
    update_values(values);
}

// --- Downloads ---------------------------------------------------------------

DownloadsPane::DownloadsPane(PreferencePaneHost& host) : BasePreferencePane(" " + _("Downloads") + " ", host) {}

void DownloadsPane::create_pane(const Map& core, const Config&)
{
    // Builds the path field that a checked-plus row owns as its child. Its value is saved through
    // the child branch of add_config_values under its own name, such as move_completed_path.
    auto path_editor = [&](std::string name) {
        return std::make_unique<TextInput>(*this, std::move(name), "", CursorCallback{}, cols(), text_of(core, name),
                                           TextInputOptions{.complete = true});
    };
    add_header(_("Folders"));
    add_text_input("download_location", _("Download To") + ":", text_of(core, "download_location"),
                   TextInputOptions{.complete = true, .activate_input = true});
    add_checkedplus_input("move_completed", _("Move completed to") + ":", path_editor("move_completed_path"),
                          CheckedPlusOptions{.checked = bool_of(core, "move_completed")});
    add_checkedplus_input("copy_torrent_file", _("Copy of .torrent files to") + ":",
                          path_editor("torrentfiles_location"),
                          CheckedPlusOptions{.checked = bool_of(core, "copy_torrent_file")});
    add_checked_input("del_copy_torrent_file", _("Delete copy of torrent file on remove"),
                      bool_of(core, "del_copy_torrent_file"));
    add_header(_("Options"), true);
    add_checked_input("prioritize_first_last_pieces", "Prioritize first and last pieces of torrent",
                      bool_of(core, "prioritize_first_last_pieces"));
    add_checked_input("sequential_download", _("Sequential download"), bool_of(core, "sequential_download"));
    add_checked_input("add_paused", _("Add Paused"), bool_of(core, "add_paused"));
    add_checked_input("pre_allocate_storage", _("Pre-Allocate disk space"), bool_of(core, "pre_allocate_storage"));
}

// --- Network -----------------------------------------------------------------

NetworkPane::NetworkPane(PreferencePaneHost& host) : BasePreferencePane(" " + _("Network") + " ", host) {}

void NetworkPane::create_pane(const Map& core, const Config&)
{
    const SpinOptions port_limits = limits(0, 65535);
    const std::string from = "    " + _("From") + ":";
    const std::string to = "    " + _("To") + ":";

    add_header(_("Incoming Ports"));
    // The label shows active_port_ as it is at build time; set_active_port relabels the box
    // afterwards.
    CheckedInput* const random_port =
        add_checked_input("random_port", random_port_message(active_port_), bool_of(core, "random_port"));
    // The two halves of each stored range list feed the from and to spinners of that range.
    const auto [listen_from, listen_to] = pair_of(core, "listen_ports");
    add_int_spin_input("listen_ports_from", from, listen_from, port_limits)->set_depend(random_port, true);
    add_int_spin_input("listen_ports_to", to, listen_to, port_limits)->set_depend(random_port, true);

    add_header(_("Outgoing Ports"), true);
    CheckedInput* const random_out =
        add_checked_input("random_outgoing_ports", _("Use Random Ports"), bool_of(core, "random_outgoing_ports"));
    const auto [out_from, out_to] = pair_of(core, "outgoing_ports");
    add_int_spin_input("out_ports_from", from, out_from, port_limits)->set_depend(random_out, true);
    add_int_spin_input("out_ports_to", to, out_to, port_limits)->set_depend(random_out, true);

    add_header(_("Incoming Interface"), true);
    add_text_input("listen_interface", _("IP address of the interface to listen on (leave empty for default):"),
                   text_of(core, "listen_interface"));
    add_header(_("Outgoing Interface"), true);
    add_text_input("outgoing_interface",
                   _("The network interface name or IP address for outgoing BitTorrent connections. (Leave empty "
                     "for default.):"),
                   text_of(core, "outgoing_interface"));
    add_header(_("TOS"), true);
    add_text_input("peer_tos", _("Peer TOS Byte:"), text_of(core, "peer_tos"));

    add_header(_("Network Extras"), true);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> EXTRAS = {{
        {"upnp", "UPnP"},
        {"natpmp", "NAT-PMP"},
        {"utpex", "Peer Exchange"},
        {"lsd", "LSD"},
        {"dht", "DHT"},
    }};
    // Each extra is a checkbox named after its daemon key, with its label passed through _.
    for (const auto& [key, label] : EXTRAS) add_checked_input(std::string(key), _(label), bool_of(core, key));

    add_header(_("Encryption"), true);
    const std::vector<Value> values{Value(0), Value(1), Value(2)};
    auto policy = [&](std::string name, const std::string& message, std::vector<std::string> labels,
                      FieldOptions options) {
        // A stored policy outside 0..2 is clamped, so 5 selects index 2 and -1 selects index 0.
        // The option values are the integers 0, 1 and 2 in label order.
        const auto stored = static_cast<int>(std::clamp<std::int64_t>(int_of(core, name), 0, 2));
        add_select_input(std::move(name), message + ":", std::move(labels), values,
                         SelectOptions{.active_index = stored, .active_default = true}, std::move(options));
    };
    const std::vector<std::string> policies{_("Forced"), _("Enabled"), _("Disabled")};
    policy("enc_in_policy", _("Inbound"), policies, {});
    policy("enc_out_policy", _("Outbound"), policies, at_column_0());
    policy("enc_level", _("Level"), {_("Handshake"), _("Full Stream"), _("Either")}, at_column_0());
}

void NetworkPane::restore(const Map& core, const Config& console_config)
{
    // The base pass cannot reach the port spinners, because their names are not daemon keys. The
    // ranges are split into them here, but only for a list key that the daemon map actually has.
    BasePreferencePane::restore(core, console_config);
    for (const PairSetting& pair : PAIR_SETTINGS) {
        if (!core.find_string(pair.key)) continue;
        const auto [first, second] = pair_of(core, pair.key);
        if (BaseField* field = get_input(pair.from)) field->set_value(first);
        if (BaseField* field = get_input(pair.to)) field->set_value(second);
    }
}

void NetworkPane::set_active_port(int port)
{
    // Stores the port for a later create_pane, and relabels the checkbox only if the field already
    // exists.
    active_port_ = port;
    if (auto* field = dynamic_cast<CheckedInput*>(get_input("random_port")))
        field->set_message(random_port_message(port));
}

// --- Bandwidth ---------------------------------------------------------------

BandwidthPane::BandwidthPane(PreferencePaneHost& host) : BasePreferencePane(" " + _("Bandwidth") + " ", host) {}

void BandwidthPane::create_pane(const Map& core, const Config&)
{
    // Every bandwidth spinner goes down to -1. Integer fields take their own upper bound, and
    // speeds go up to 60000.
    auto whole = [&](std::string name, std::string_view message, double max) {
        const std::int64_t value = int_of(core, name);
        add_int_spin_input(std::move(name), _(message) + ":", value, limits(-1, max));
    };
    auto speed = [&](std::string name, std::string_view message) {
        const double value = real_of(core, name);
        add_float_spin_input(std::move(name), _(message) + ":", value, 1, limits(-1.0, 60000.0));
    };
    add_header(_("Global Bandwidth Usage"));
    whole("max_connections_global", "Maximum Connections", 9000);
    whole("max_upload_slots_global", "Maximum Upload Slots", 9000);
    speed("max_download_speed", "Maximum Download Speed (KiB/s)");
    speed("max_upload_speed", "Maximum Upload Speed (KiB/s)");
    whole("max_half_open_connections", "Maximum Half-Open Connections", 9999);
    whole("max_connections_per_second", "Maximum Connection Attempts per Second", 9999);
    add_checked_input("ignore_limits_on_local_network", _("Ignore limits on local network"),
                      bool_of(core, "ignore_limits_on_local_network"));
    add_checked_input("rate_limit_ip_overhead", _("Rate Limit IP Overhead"), bool_of(core, "rate_limit_ip_overhead"));
    add_header(_("Per Torrent Bandwidth Usage"), true);
    whole("max_connections_per_torrent", "Maximum Connections", 9000);
    whole("max_upload_slots_per_torrent", "Maximum Upload Slots", 9000);
    speed("max_download_speed_per_torrent", "Maximum Download Speed (KiB/s)");
    speed("max_upload_speed_per_torrent", "Maximum Upload Speed (KiB/s)");
}

// --- Other -------------------------------------------------------------------

OtherPane::OtherPane(PreferencePaneHost& host) : BasePreferencePane(" " + _("Other") + " ", host) {}

void OtherPane::create_pane(const Map& core, const Config&)
{
    add_header(_("System Information"));
    add_info_field("info1", " " + _("Help us improve Ostrel by sending us your"), "");
    add_info_field("info2", " " + _("software versions, operating system and processor"), "");
    add_info_field("info3", " " + _("types. Absolutely no other information is sent."), "");
    add_checked_input("send_info", _("Yes, please send anonymous statistics."), bool_of(core, "send_info"));
    add_header(_("GeoIP Database"), true);
    add_text_input("geoip_db_location", _("Location:"), text_of(core, "geoip_db_location"));
}

// --- Daemon ------------------------------------------------------------------

DaemonPane::DaemonPane(PreferencePaneHost& host) : BasePreferencePane(" " + _("Daemon") + " ", host) {}

void DaemonPane::create_pane(const Map& core, const Config&)
{
    add_header(_("Port"));
    add_int_spin_input("daemon_port", _("Daemon Port") + ":", int_of(core, "daemon_port"), limits(0, 65535));
    add_header(_("Connections"), true);
    add_checked_input("allow_remote", _("Allow remote connections"), bool_of(core, "allow_remote"));
    add_header(_("Other"), true);
    add_checked_input("new_release_check", _("Periodically check the website for new releases"),
                      bool_of(core, "new_release_check"));
}

// --- Queue -------------------------------------------------------------------

QueuePane::QueuePane(PreferencePaneHost& host) : BasePreferencePane(" " + _("Queue") + " ", host) {}

void QueuePane::create_pane(const Map& core, const Config&)
{
    auto active = [&](std::string name, std::string_view message) {
        const std::int64_t value = int_of(core, name);
        add_int_spin_input(std::move(name), _(message) + ":", value, limits(-1, 9999));
    };
    auto ratio = [&](std::string name, std::string_view message) {
        const double value = real_of(core, name);
        add_float_spin_input(std::move(name), _(message) + ":", value, 2, limits(-1.0, 100.0));
    };
    add_header(_("New Torrents"));
    add_checked_input("queue_new_to_top", _("Queue to top"), bool_of(core, "queue_new_to_top"));
    add_header(_("Active Torrents"), true);
    active("max_active_limit", "Total");
    active("max_active_downloading", "Downloading");
    active("max_active_seeding", "Seeding");
    add_checked_input("dont_count_slow_torrents", _("Ignore slow torrents"), bool_of(core, "dont_count_slow_torrents"));
    add_checked_input("auto_manage_prefer_seeds", _("Prefer seeding torrents"),
                      bool_of(core, "auto_manage_prefer_seeds"));
    add_header(_("Seeding Rotation"), true);
    ratio("share_ratio_limit", "Share Ratio");
    ratio("seed_time_ratio_limit", "Time Ratio");
    // The seed time limit starts at 1, unlike the other rows on this page, which start at -1.
    add_int_spin_input("seed_time_limit", _("Time (m)") + ":", int_of(core, "seed_time_limit"), limits(1, 10000));
    // The stop ratio steps by 0.1 between 0.5 and 100. It is the child of the stop_seed_at_ratio
    // row and is saved under its own name.
    SpinOptions stop_ratio = limits(0.5, 100.0);
    stop_ratio.inc_amt = 0.1;
    auto child = std::make_unique<FloatSpinInput>(*this, "stop_seed_ratio", "", CursorCallback{},
                                                  Value(real_of(core, "stop_seed_ratio")), 2, stop_ratio);
    add_checkedplus_input("stop_seed_at_ratio", _("Share Ratio Reached") + ":", std::move(child),
                          CheckedPlusOptions{.checked = bool_of(core, "stop_seed_at_ratio")});
    add_checked_input("remove_seed_at_ratio", _("Remove torrent (Unchecked pauses torrent)"),
                      bool_of(core, "remove_seed_at_ratio"));
}

// --- Proxy -------------------------------------------------------------------

ProxyPane::ProxyPane(PreferencePaneHost& host) : BasePreferencePane(" " + _("Proxy") + " ", host) {}

void ProxyPane::create_pane(const Map& core, const Config&)
{
    // Keeps a copy of the whole stored proxy map, so add_config_values can send back keys that
    // have no field on this page.
    proxy_ = map_of(core, "proxy");
    const Map& proxy = proxy_;
    add_header(_("Proxy Settings"));
    add_header(_("Proxy"), true);
    add_int_spin_input("proxy_type", _("Type") + ":", int_of(proxy, "type"), limits(0, MAX_PROXY_TYPE));
    add_text_input("proxy_username", _("Username") + ":", text_of(proxy, "username"));
    add_text_input("proxy_password", _("Password") + ":", text_of(proxy, "password"),
                   TextInputOptions{.password = true});
    add_text_input("proxy_hostname", _("Hostname") + ":", text_of(proxy, "hostname"));
    add_int_spin_input("proxy_port", _("Port") + ":", int_of(proxy, "port"), limits(0, 65535));
    add_checked_input("proxy_hostnames", _("Proxy Hostnames"), bool_of(proxy, "proxy_hostnames"));
    add_checked_input("proxy_peer_connections", _("Proxy Peers"), bool_of(proxy, "proxy_peer_connections"));
    add_checked_input("proxy_tracker_connections", _("Proxy Trackers"), bool_of(proxy, "proxy_tracker_connections"));
    add_header(_("Force Proxy"), true);
    add_checked_input("force_proxy", _("Force Proxy"), bool_of(proxy, "force_proxy"));
    add_checked_input("anonymous_mode", _("Hide Client Identity"), bool_of(proxy, "anonymous_mode"));
    add_header(_("Proxy Type Help"), true);
    add_text_area("proxy_text_area", " 0: " + _("None") + "   1: " + _("Socks4") + "\n 2: " + _("Socks5") +
                                         "   3: " + _("Socks5 Auth") + "\n 4: " + _("HTTP") +
                                         "     5: " + _("HTTP Auth") + "\n 6: " + _("I2P"));
}

void ProxyPane::add_config_values(Map& config) const
{
    // Starts from the stored copy and overwrites each key whose field has a value, then replaces
    // "proxy" as one whole map. The base version, by contrast, only adds keys to whatever map
    // config already holds.
    Map proxy = proxy_;
    for (const ProxyKey& key : PROXY_KEYS) {
        const BaseField* const field = get_input(key.field);
        if (!field) continue;
        const Value value = field->get_value();
        if (!value.is_none()) proxy.set(Value(key.key), value);
    }
    config.set(Value("proxy"), std::move(proxy));
}

void ProxyPane::restore(const Map& core, const Config&)
{
    // The copy is refreshed first, so a later save starts from the newest daemon map. A field
    // whose key is missing keeps what it shows.
    proxy_ = map_of(core, "proxy");
    for (const ProxyKey& key : PROXY_KEYS) {
        BaseField* const field = get_input(key.field);
        const Value* const value = proxy_.find_string(key.key);
        if (field && value) field->set_value(*value);
    }
}

// --- Cache -------------------------------------------------------------------

namespace {

struct CacheRow {
    std::string_view header;  // a header above the row, when not empty
    std::string_view key;
    std::string_view label;
};
// A header line sits above the first row of each group. build shows a header only once a row under
// it has a value.
constexpr std::array<CacheRow, 8> CACHE_ROWS = {{
    {" Write", "disk.num_blocks_written", "Blocks Written"},
    {"", "disk.num_write_ops", "Writes"},
    {"", "write_hit_ratio", "Write Cache Hit Ratio"},
    {" Read", "disk.num_blocks_read", "Blocks Read"},
    {"", "disk.num_read_ops", "Reads"},
    {"", "read_hit_ratio", "Read Cache Hit Ratio"},
    {" Size", "disk.disk_blocks_in_use", "Cache Size"},
    {"", "disk.read_cache_blocks", "Read Cache Size"},
}};

Pending<Value> fetch_from_daemon(const List& keys)
{
    // This is the default fetcher: it calls core.get_session_status with the key list as its
    // single argument, and the answer arrives later through the Pending.
    return ui::client().call("core.get_session_status", List{Value(keys)});
}

}  // namespace

CachePane::CachePane(PreferencePaneHost& host, StatusFetcher fetch)
    : BasePreferencePane(" " + _("Cache") + " ", host), fetch_(fetch ? std::move(fetch) : fetch_from_daemon)
{
}

void CachePane::create_pane(const Map& core, const Config&)
{
    // Only keeps the settings, because the fields are built once the first statistics answer comes
    // in.
    core_config_ = core;
}

void CachePane::restore(const Map& core, const Config& console_config)
{
    // Keeps the newer settings for a build that has not happened yet, then updates any fields that
    // already exist.
    core_config_ = core;
    BasePreferencePane::restore(core, console_config);
}

void CachePane::update(bool active)
{
    // At most one request is in flight: waiting_ is set here and cleared by either callback. Calls
    // made while waiting, or while the pane is inactive, do nothing.
    if (!active || waiting_) return;
    waiting_ = true;
    const List keys(ui::DISK_CACHE_KEYS.begin(), ui::DISK_CACHE_KEYS.end());
    // A non-map answer builds nothing, but it still clears waiting_, so the next active update
    // asks again.
    auto answered = alive_.guard([this](const Value& status) {
        waiting_ = false;
        if (status.is_map()) on_status(status.as_map());
    });
    // The failure callback clears waiting_ only while alive, as tested through alive_.watch(), and
    // logs the failure either way.
    auto failed = [this, alive = alive_.watch()](const Failure& failure) {
        if (alive) waiting_ = false;
        logger().debug("Cache statistics not available: {}", failure.message());
    };
    fetch_(keys).add_callbacks(std::move(answered), std::move(failed));
}

void CachePane::on_status(const Map& status)
{
    // The first answer fixes which rows exist. Later answers only update those rows, so a key
    // missing at build time never gets a row.
    if (!built_) {
        build(status);
    } else {
        for (const CacheRow& row : CACHE_ROWS) {
            const Value* const value = status.find_string(row.key);
            BaseField* const field = get_input(row.key);
            if (value && field) field->set_value(*value);
        }
    }
    host().refresh_screen();
}

void CachePane::build(const Map& status)
{
    // built_ is set before any field is added.
    built_ = true;
    add_header(_("Settings"), false, true);
    // Each settings spinner appears only when the daemon's settings contain its key.
    if (core_config_.find_string("cache_size"))
        add_int_spin_input("cache_size", _("Cache Size (16 KiB blocks)") + ":", int_of(core_config_, "cache_size"),
                           limits(0, 99999));
    if (core_config_.find_string("cache_expiry"))
        add_int_spin_input("cache_expiry", _("Cache Expiry (seconds)") + ":", int_of(core_config_, "cache_expiry"),
                           limits(1, 32000));
    // pending_header carries a group header forward until a row under it has a value, so a group
    // whose rows are all missing shows no header. If disk.num_blocks_written is absent but
    // disk.num_write_ops is present, " Write" still appears, above "Writes". first_header is true
    // only for the first header added here.
    bool first_header = true;
    std::string_view pending_header;
    for (const CacheRow& row : CACHE_ROWS) {
        if (!row.header.empty()) pending_header = row.header;
        // The engine does not report every statistic of older engines: a key
        // missing from the answer gets no row rather than a made-up value.
        const Value* const value = status.find_string(row.key);
        if (!value) continue;
        if (!pending_header.empty()) {
            add_header(std::string(pending_header), first_header);
            first_header = false;
            pending_header = {};
        }
        add_info_field(std::string(row.key), "  " + _(row.label) + ":", *value);
    }
}

}  // namespace ostrel::console
