/*
 * Keeps the daemon's core.conf preferences and pushes them into the torrent engine through Core. A
 * table of 73 keys gives each key's rule, default, optional apply function and engine setting
 * name. Construction loads the file with those defaults, folds older proxy layouts into `proxy`
 * and replaces values that fail their rules. Start runs every apply function and registers a
 * change callback that, while started, reapplies a changed key and emits ConfigValueChangedEvent.
 * Apply functions turn core.conf units (KiB/s, ratios, minutes, hex bytes, port pairs) into engine
 * settings, and their exceptions are logged. Client writes are also checked here, and the release
 * check timer and statistics request are run.
 */
#include "ostrel/core/preferences_manager.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "ostrel/platform/net_checks.hpp"
#include "ostrel/platform/os_info.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace ostrel::core {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.core.preferences_manager");

using PM = PreferencesManager;

// Public DHT routers added to the engine's own bootstrap nodes.
constexpr std::array<std::string_view, 5> DHT_BOOTSTRAP_ROUTERS = {
    "router.bittorrent.com:6881", "router.utorrent.com:6881", "dht.transmissionbt.com:6881",
    "dht.aelitis.com:6881",       "router.bitcomet.com:6881",
};

constexpr std::string_view STATS_PATH = "/stats_get.php";
// The statistics server's answer is ignored; it need not be large.
constexpr std::uint64_t MAX_STATS_ANSWER_SIZE = 64 * 1024;
// Proxy types are stored in core.conf as the engine's own settings_pack numbers, so on_set_proxy
// passes every type other than none and I2P through unchanged.
constexpr int PROXY_TYPE_NONE = lt::settings_pack::none;
constexpr int PROXY_TYPE_I2P = lt::settings_pack::i2p_proxy;
// Rate limits are KiB/s in core.conf and bytes per second in the engine.
constexpr int BYTES_PER_KIB = 1024;

Value download_dir_default()
{
    return Value(get_default_download_dir().string());
}

Value plugins_dir_default()
{
    return Value(ConfigManager::instance().get_config_dir("plugins").string());
}

Value half_open_default()
{
    if (!windows_check()) return Value(50);
    return Value(vista_check() ? 4 : 8);
}

Value proxy_default()
{
    return Value(PM::default_proxy());
}

bool truthy(const Value& v)
{
    // Only bools and ints count. A string such as "true" or a float such as 1.0 is false.
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int() != 0;
    return false;
}

// The first and last port of a core.conf pair, each 0..65535, so that no
// range the daemon walks has more than 65536 ports. A reversed pair is
// returned as it is: for listening it means no port at all.
std::pair<int, int> port_range(std::string_view key, const Value& v)
{
    // Elements after the first two are ignored.
    if (!v.is_list() || v.as_list().size() < 2 || !v.as_list()[0].is_int() || !v.as_list()[1].is_int())
        throw std::invalid_argument(fmt::format("{} needs a first and a last port", key));
    if (!is_port_number(v.as_list()[0]) || !is_port_number(v.as_list()[1]))
        throw std::invalid_argument(fmt::format("{} must be ports from 0 to {}, not {}", key, MAX_PORT, v.repr()));
    // For example, [6881, 6891] gives {6881, 6891} and [0, 0] gives {0, 0}.
    return {static_cast<int>(v.as_list()[0].as_int()), static_cast<int>(v.as_list()[1].as_int())};
}

// The largest core.conf number that, times `scale`, an engine int setting
// can hold.
constexpr int engine_limit(int scale)
{
    // Integer division. With a 32-bit int and scale 1024 this is 2147483647 / 1024 = 2097151, so
    // 2097151 KiB/s is the highest rate accepted.
    return std::numeric_limits<int>::max() / scale;
}

// `number` times `scale` for an engine int setting, or nothing when NaN,
// an infinity or a number that large would make the conversion undefined.
std::optional<int> scaled(double number, int scale)
{
    // The bound is checked on the absolute value, so negatives down to minus the limit pass too.
    // The cast truncates toward zero: 1.5 KiB/s becomes 1536 bytes and -2.5 becomes -2560.
    if (!std::isfinite(number) || std::fabs(number) > engine_limit(scale)) return std::nullopt;
    return static_cast<int>(number * scale);
}

// IPv6 addresses are bracketed, as the engine reads "address:port".
std::string listen_endpoint(const std::string& interface, int port)
{
    if (is_ipv6(interface)) return fmt::format("[{}]:{}", interface, port);
    return fmt::format("{}:{}", interface, port);
}

// Form encoding of a query value: blanks as "+", reserved bytes as %XX.
std::string form_encode(std::string_view text)
{
    std::string out;
    for (const unsigned char c : text) {
        // Letters, digits and -_.~ pass through. Every other byte is encoded on its own, so "gcc
        // 13" becomes "gcc+13" and a two-byte UTF-8 letter becomes two %XX groups.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string compiler_version()
{
#if defined(__clang__)
    // String-literal concatenation with the compiler's version macro, so the text is fixed when
    // the daemon is built.
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "gcc " __VERSION__;
#else
    return "unknown";
#endif
}

double seconds_since_epoch()
{
    // Fractional seconds. send_info stores this in info_sent and compares it against
    // SEND_INFO_INTERVAL_SECONDS.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using K = PrefKind;

// Limits of the engine's int settings, and of core.conf numbers that the
// apply functions scale into them.
constexpr double ENGINE_INT_LOW = std::numeric_limits<int>::min();
// Doubles so that they compare directly against core.conf numbers. The scaled highs are the same
// quotients engine_limit gives, so any value inside a rule also converts in scaled().
constexpr double ENGINE_INT_HIGH = std::numeric_limits<int>::max();
constexpr double RATE_HIGH = engine_limit(BYTES_PER_KIB);
constexpr double RATIO_HIGH = engine_limit(100);
constexpr double MINUTES_HIGH = engine_limit(60);
// The proxy type choice accepts every engine proxy number from none up to i2p_proxy.
constexpr double LAST_PROXY_TYPE = PROXY_TYPE_I2P;

// The rules of a table's rows, in its order, for the checks of
// setting_rules.hpp.
template <typename Row, std::size_t N>
std::array<PrefRule, N> rules_of(const std::array<Row, N>& rows)
{
    // Copies only the rule column and keeps row order, so element i of the result belongs to row i
    // of the table.
    std::array<PrefRule, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = rows[i].rule;
    return out;
}

// One member of the `proxy` map: what it accepts and its default.
struct ProxyMember {
    PrefRule rule;
    Value default_value;
};

// default_proxy builds its map from the default column, and migrate fills any member missing from
// a stored proxy map from it.
const std::array<ProxyMember, 10> PROXY_MEMBERS{{
    {{"type", K::choice, PROXY_TYPE_NONE, LAST_PROXY_TYPE}, PROXY_TYPE_NONE},
    {{"hostname", K::text}, ""},
    {{"username", K::text}, ""},
    {{"password", K::text}, ""},
    {{"port", K::port}, 8080},
    {{"proxy_hostnames", K::flag}, true},
    {{"proxy_peer_connections", K::flag}, true},
    {{"proxy_tracker_connections", K::flag}, true},
    {{"force_proxy", K::flag}, false},
    {{"anonymous_mode", K::flag}, false},
}};

// Given to the proxy row's map rule so that each member is checked by its own kind.
const std::array<PrefRule, 10> PROXY_RULES = rules_of(PROXY_MEMBERS);

}  // namespace

// Columns: the key's rule (key, kind, low and high bounds, the members of a
// map), its default, its apply function and the engine setting of the
// shared apply functions. The bounds are what the engine and the parts that
// read the key can hold; the encryption choices are the indexes of
// on_set_encryption's tables. Keys without an apply function are read by
// other parts of the daemon (torrent option defaults, the RPC server, the
// desktop's choosers).
const std::array<PM::Pref, 73> PM::PREFS{{
    {{"send_info", K::flag}, false, &PM::on_set_send_info},
    {{"info_sent", K::number, ANY_LOW, ANY_HIGH}, 0.0},
    {{"daemon_port", K::port}, 58846},
    {{"allow_remote", K::flag}, false},
    {{"pre_allocate_storage", K::flag}, false},
    {{"download_location", K::text}, download_dir_default},
    {{"listen_ports", K::port_range}, List{6881, 6891}, &PM::on_set_listen},
    {{"listen_interface", K::text}, "", &PM::on_set_listen},
    {{"outgoing_interface", K::text}, "", &PM::on_set_outgoing_interface},
    {{"random_port", K::flag}, true, &PM::on_set_listen},
    {{"listen_random_port", K::port_or_none}, Value()},
    {{"listen_use_sys_port", K::flag}, false},
    {{"listen_reuse_port", K::flag}, true},
    {{"outgoing_ports", K::port_range}, List{0, 0}, &PM::on_set_outgoing_ports},
    {{"random_outgoing_ports", K::flag}, true, &PM::on_set_outgoing_ports},
    {{"copy_torrent_file", K::flag}, false},
    {{"del_copy_torrent_file", K::flag}, false},
    {{"torrentfiles_location", K::text}, download_dir_default, &PM::on_set_torrentfiles_location},
    {{"plugins_location", K::text}, plugins_dir_default},
    {{"prioritize_first_last_pieces", K::flag}, false},
    {{"sequential_download", K::flag}, false},
    {{"dht", K::flag}, true, &PM::on_set_dht},
    {{"upnp", K::flag}, true, &PM::on_set_engine_value, "enable_upnp"},
    {{"natpmp", K::flag}, true, &PM::on_set_engine_value, "enable_natpmp"},
    {{"utpex", K::flag}, true, &PM::on_set_utpex},
    {{"lsd", K::flag}, true, &PM::on_set_engine_value, "enable_lsd"},
    {{"enc_in_policy", K::choice, 0, 2}, 1, &PM::on_set_encryption},
    {{"enc_out_policy", K::choice, 0, 2}, 1, &PM::on_set_encryption},
    {{"enc_level", K::choice, 0, 2}, 2, &PM::on_set_encryption},
    {{"max_connections_global", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH},
     200,
     &PM::on_set_engine_value,
     "connections_limit"},
    {{"max_upload_speed", K::number, ANY_LOW, RATE_HIGH}, -1.0, &PM::on_set_rate_limit, "upload_rate_limit"},
    {{"max_download_speed", K::number, ANY_LOW, RATE_HIGH}, -1.0, &PM::on_set_rate_limit, "download_rate_limit"},
    {{"max_upload_slots_global", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH},
     4,
     &PM::on_set_engine_value,
     "unchoke_slots_limit"},
    {{"max_half_open_connections", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH},
     half_open_default,
     &PM::on_set_engine_value,
     "half_open_limit"},
    {{"max_connections_per_second", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH},
     20,
     &PM::on_set_engine_value,
     "connection_speed"},
    {{"ignore_limits_on_local_network", K::flag}, true, &PM::on_set_engine_value, "ignore_limits_on_local_network"},
    {{"max_connections_per_torrent", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH}, -1},
    {{"max_upload_slots_per_torrent", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH}, -1},
    {{"max_upload_speed_per_torrent", K::number, ANY_LOW, RATE_HIGH}, -1},
    {{"max_download_speed_per_torrent", K::number, ANY_LOW, RATE_HIGH}, -1},
    {{"enabled_plugins", K::texts}, List{}},
    {{"add_paused", K::flag}, false},
    {{"max_active_seeding", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH}, 5, &PM::on_set_engine_value, "active_seeds"},
    {{"max_active_downloading", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH},
     3,
     &PM::on_set_engine_value,
     "active_downloads"},
    {{"max_active_limit", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH}, 8, &PM::on_set_engine_value, "active_limit"},
    {{"dont_count_slow_torrents", K::flag}, false, &PM::on_set_engine_value, "dont_count_slow_torrents"},
    {{"queue_new_to_top", K::flag}, false},
    {{"stop_seed_at_ratio", K::flag}, false},
    {{"remove_seed_at_ratio", K::flag}, false},
    {{"stop_seed_ratio", K::number, ANY_LOW, ANY_HIGH}, 2.0},
    {{"share_ratio_limit", K::number, -RATIO_HIGH, RATIO_HIGH}, 2.0, &PM::on_set_hundredths, "share_ratio_limit"},
    {{"seed_time_ratio_limit", K::number, -RATIO_HIGH, RATIO_HIGH},
     7.0,
     &PM::on_set_hundredths,
     "seed_time_ratio_limit"},
    {{"seed_time_limit", K::whole, -MINUTES_HIGH, MINUTES_HIGH}, 180, &PM::on_set_minutes, "seed_time_limit"},
    {{"auto_managed", K::flag}, true},
    {{"move_completed", K::flag}, false},
    {{"move_completed_path", K::text}, download_dir_default},
    {{"move_completed_paths_list", K::texts}, List{}},
    {{"download_location_paths_list", K::texts}, List{}},
    {{"path_chooser_show_chooser_button_on_localhost", K::flag}, true},
    {{"path_chooser_auto_complete_enabled", K::flag}, true},
    {{"path_chooser_accelerator_string", K::text}, "Tab"},
    {{"path_chooser_max_popup_rows", K::whole, 0, ENGINE_INT_HIGH}, 20},
    {{"path_chooser_show_hidden_files", K::flag}, false},
    {{"new_release_check", K::flag}, true, &PM::on_set_new_release_check},
    {{"proxy", K::map, 0, 0, PROXY_RULES}, proxy_default, &PM::on_set_proxy},
    // Text that is no byte is logged when applied, as a hand-edited file's.
    // libtorrent 2.0 reads the type-of-service setting as `peer_dscp`.
    {{"peer_tos", K::text}, "0x00", &PM::on_set_peer_tos, "peer_dscp"},
    {{"rate_limit_ip_overhead", K::flag}, true, &PM::on_set_engine_value, "rate_limit_ip_overhead"},
    {{"geoip_db_location", K::text}, "/usr/share/GeoIP/GeoIP.dat", &PM::on_set_geoip_db_location},
    {{"cache_size", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH}, 512, &PM::on_set_engine_value, "cache_size"},
    {{"cache_expiry", K::whole, ENGINE_INT_LOW, ENGINE_INT_HIGH}, 60, &PM::on_set_engine_value, "cache_expiry"},
    {{"auto_manage_prefer_seeds", K::flag}, false, &PM::on_set_engine_value, "auto_manage_prefer_seeds"},
    {{"shared", K::flag}, false},
    {{"super_seeding", K::flag}, false},
}};

std::span<const PrefRule> PM::pref_rules()
{
    // Built on first use and shared by every later call. It follows PREFS order.
    static const std::array<PrefRule, 73> rules = rules_of(PREFS);
    return rules;
}

void PM::check_client_value(std::string_view key, const Value& value)
{
    check_client_setting("core.conf", pref_rules(), key, value);
}

void PM::check_config_level(const Map& config, int auth_level)
{
    // Administrators may set anything. Below that, every admin-only key in the request is
    // collected first, so the error names all of them and none of the change is made.
    if (auth_level >= AUTH_LEVEL_ADMIN) return;
    std::vector<std::string> named;
    for (const auto& [key, value] : config)
        if (key.is_string() &&
            std::find(ADMIN_CONFIG_KEYS.begin(), ADMIN_CONFIG_KEYS.end(), key.as_string()) != ADMIN_CONFIG_KEYS.end())
            named.push_back(key.as_string());
    if (named.empty()) return;
    throw OstrelError(fmt::format("Only an administrator may change {}: nothing was changed", fmt::join(named, ", ")));
}

namespace {

// A key and its value as they take room in core.conf.
std::size_t client_key_size(std::string_view key, const Value& value)
{
    return key.size() + serialized_size(value);
}

}  // namespace

ClientKeys::ClientKeys(const Map& data)
{
    for (const auto& [key, value] : data) {
        // Keys in the PREFS table are not client keys; only other string keys count toward the
        // totals.
        if (!key.is_string() || find_setting_rule(PM::pref_rules(), key.as_string())) continue;
        ++count_;
        size_ += client_key_size(key.as_string(), value);
    }
}

void ClientKeys::take(std::string_view key, const Value& value, const Value* stored)
{
    if (find_setting_rule(PM::pref_rules(), key)) return;
    // `stored` is the value already under this key. Replacing it adds no key and swaps its size
    // for the new value's.
    const std::size_t count = count_ + (stored ? 0 : 1);
    const std::size_t size = size_ - (stored ? client_key_size(key, *stored) : 0) + client_key_size(key, value);
    // A write is refused only when the result is both over the limit and larger than before, so a
    // file already over the limit still takes replacements and shrinking writes. With a limit of
    // 10 and 10 keys stored, replacing one gives 10 and passes, while adding one gives 11 and
    // throws.
    if (count > MAX_CLIENT_KEYS && count > count_)
        throw std::invalid_argument(fmt::format(
            "core.conf already holds {} keys that clients added, the most it keeps; {} is not added", count_, key));
    if (size > MAX_CLIENT_KEYS_SIZE && size > size_)
        throw std::invalid_argument(
            fmt::format("the keys that clients added to core.conf may hold at most {} bytes as JSON together; {} would "
                        "make them {}",
                        MAX_CLIENT_KEYS_SIZE, key, size));
    // The totals change only after both checks pass, so a refused key leaves them as they were.
    count_ = count;
    size_ = size;
}

Map PM::default_prefs()
{
    Map prefs;
    // value() yields each row's default, including the rows that give a function such as
    // download_dir_default.
    for (const auto& pref : PREFS) prefs.set(Value(pref.key()), pref.default_value.value());
    return prefs;
}

Map PM::default_proxy()
{
    Map proxy;
    for (const auto& member : PROXY_MEMBERS) proxy.set(Value(member.rule.key), member.default_value);
    return proxy;
}

PreferencesManager::PreferencesManager(Core& core)
    : Component("PreferencesManager"),
      config_(config_manager("core.conf", default_prefs())),
      core_(core),
      random_(std::random_device{}())
{
    // Migration runs first, so old proxy keys are folded into `proxy` before its rules are
    // checked.
    migrate();
    replace_unfit_values();
}

PreferencesManager::~PreferencesManager() = default;

void PreferencesManager::migrate()
{
    Map& data = config_->config();
    // Looked up again on each call, so it sees the replacement map set just below.
    auto proxy = [&data]() -> Map& { return data.at(Value("proxy")).as_map(); };
    auto copy_over = [](Map& into, const Value& from) {
        // Sources that are not maps are ignored. Members of a map overwrite the proxy members of
        // the same name.
        if (!from.is_map()) return;
        for (const auto& [k, v] : from.as_map()) into.set(k, v);
    };
    if (data.contains(Value("proxy")) && !data.at(Value("proxy")).is_map()) {
        logger().warning("The proxy setting is not a map; using the default proxy setting");
        data.set(Value("proxy"), Value(default_proxy()));
    }

    // From the old layout only the "peer" member of `proxies` is kept. The whole key is deleted
    // even when it has no "peer" entry.
    if (data.contains(Value("proxies"))) {
        logger().warning("Updating config file for proxy, using \"peer\" values to fill new \"proxy\" setting");
        const Value& proxies = data.at(Value("proxies"));
        if (proxies.is_map() && proxies.as_map().contains(Value("peer")))
            copy_over(proxy(), proxies.as_map().at(Value("peer")));
        logger().warning("New proxy config is: {}", masked_setting("proxy", Value(proxy())).repr());
        config_->del_item("proxies");
    }

    // An I2P proxy without a host name was never in use: it stays as it is.
    if (const Value* i2p = data.find(Value("i2p_proxy")); i2p && i2p->is_map()) {
        const Value* hostname = i2p->as_map().find(Value("hostname"));
        if (hostname && !hostname->string_or().empty()) {
            // Every member of i2p_proxy is copied, then the type is forced to I2P.
            copy_over(proxy(), *i2p);
            proxy().set(Value("type"), Value(PROXY_TYPE_I2P));
            config_->del_item("i2p_proxy");
        }
    }

    // A top-level anonymous_mode moves into the proxy map, overriding the member already there.
    if (const Value* anonymous = data.find(Value("anonymous_mode"))) {
        proxy().set(Value("anonymous_mode"), *anonymous);
        config_->del_item("anonymous_mode");
    }

    // Fills in only the members that are missing. A stored map holding just hostname gains the
    // other nine defaults.
    if (data.contains(Value("proxy"))) {
        for (const auto& [k, v] : default_proxy())
            if (!proxy().contains(k)) proxy().set(k, v);
    }
}

void PreferencesManager::replace_unfit_values()
{
    // The lookup below dereferences the find result without an end check. Every key it is handed
    // must be a PREFS key, which holds for keys taken from pref_rules().
    replace_unfit_settings(
        config_->config(), pref_rules(), false,
        [](std::string_view key) {
            return std::find_if(PREFS.begin(), PREFS.end(), [&](const Pref& p) { return p.key() == key; })
                ->default_value.value();
        },
        "core.conf", logger());
}

Pending<void> PreferencesManager::start()
{
    // Every key is applied in table order. Apply functions that read sibling keys therefore run
    // once for each of those keys: on_set_listen three times, on_set_encryption three times and
    // on_set_outgoing_ports twice.
    for (const auto& pref : PREFS) do_config_set_func(std::string(pref.key()), config_->get(pref.key()));
    // Restarting applies every key again, but the callback is registered
    // once: the shared core.conf object has no way to remove it.
    if (!change_callback_registered_) {
        const auto alive = alive_.watch();
        // The callback holds only a watch on alive_, so after this manager is destroyed it does
        // nothing instead of reaching a freed object.
        config_->register_change_callback([alive](const std::string& key, const Value& value) {
            if (PreferencesManager* const self = alive.get()) self->on_config_value_change(key, value);
        });
        change_callback_registered_ = true;
    }
    return make_ready();
}

Pending<void> PreferencesManager::stop()
{
    if (new_release_timer_) new_release_timer_->stop();
    return make_ready();
}

bool PreferencesManager::release_timer_running() const
{
    return new_release_timer_ && new_release_timer_->running();
}

void PreferencesManager::do_config_set_func(const std::string& key, const Value& value)
{
    const auto pref = std::find_if(PREFS.begin(), PREFS.end(), [&](const Pref& p) { return p.key() == key; });
    // Keys outside the table, or without an apply function, are only stored and, through
    // on_config_value_change, announced.
    if (pref == PREFS.end() || !pref->apply) return;
    logger().debug("Config key: {} set to {}..", key, masked_setting(key, value).str());
    // Any exception from an apply function is logged and swallowed. One bad key does not stop
    // start from applying the rest, and the stored value stays as written.
    try {
        (this->*(pref->apply))(*pref, value);
    } catch (...) {
        logger().error("Unable to apply config key {}: {}", key, Failure::current().message());
    }
}

void PreferencesManager::on_config_value_change(const std::string& key, const Value& value)
{
    // Changes made before start or after stop are neither applied nor announced. The next start
    // applies the stored values anyway.
    if (get_state() != STARTED) return;
    do_config_set_func(key, value);
    core_.eventmanager().emit(ConfigValueChangedEvent(key, value));
}

// ----- apply functions ------------------------------------------------------

void PreferencesManager::on_set_listen(const Pref&, const Value&)
{
    // Every listen key is read from core.conf rather than from the passed value, so each of the
    // three keys routed here gives the same result.
    std::pair<int, int> ports;
    if (truthy(config_->get("random_port"))) {
        // A stored value that is no port (a hand-edited file may hold one)
        // is replaced by a new draw.
        const Value stored = config_->get("listen_random_port");
        int port = 0;
        // A stored port is reused only when listen_reuse_port is on and the value is a port.
        // Otherwise a port is drawn from [RANDOM_PORT_FIRST, RANDOM_PORT_END) and saved, so the
        // next start can reuse it.
        if (truthy(config_->get("listen_reuse_port")) && is_port_number(stored)) {
            port = static_cast<int>(stored.as_int());
        } else {
            port = std::uniform_int_distribution<int>(RANDOM_PORT_FIRST, RANDOM_PORT_END - 1)(random_);
            config_->set_item("listen_random_port", Value(port));
        }
        ports = {port, port};
    } else {
        // Checked first: refused ports leave everything as it was.
        ports = port_range("listen_ports", config_->get("listen_ports"));
        // Clearing the saved draw means that turning random_port back on draws a fresh port.
        config_->set_item("listen_random_port", Value());
    }

    std::string interface = std::string(strip_blanks(config_->get("listen_interface").string_or()));
    // An empty or all-blank interface listens on every IPv4 address.
    if (interface.empty()) interface = "0.0.0.0";
    const bool use_sys_port = truthy(config_->get("listen_use_sys_port"));
    logger().debug("Listen Interface: {}, Ports: [{}, {}] with use_sys_port: {}", interface, ports.first, ports.second,
                   use_sys_port);

    std::vector<std::string> endpoints;
    for (long long port = ports.first; port <= ports.second; ++port)
        endpoints.push_back(listen_endpoint(interface, static_cast<int>(port)));
    core_.apply_session_settings(Map{
        {"listen_interfaces", fmt::format("{}", fmt::join(endpoints, ","))},
        {"listen_system_port_fallback", use_sys_port},
    });
}

void PreferencesManager::on_set_outgoing_interface(const Pref&, const Value& value)
{
    core_.apply_session_setting("outgoing_interfaces", Value(strip_blanks(value.string_or())));
}

void PreferencesManager::on_set_outgoing_ports(const Pref&, const Value&)
{
    const auto [first, last] = port_range("outgoing_ports", config_->get("outgoing_ports"));
    // With random outgoing ports on, port 0 and count 0 are sent, and the engine picks the port.
    const int port = truthy(config_->get("random_outgoing_ports")) ? 0 : first;
    int count = 0;
    // A range narrower than 2 is widened to 5 ports. For example, [50000, 50000] gives port 50000
    // with 5 ports, [50000, 50100] gives 100, and a first port of 0 with random off gives a count
    // of 0.
    if (port != 0) count = last - first <= 1 ? 5 : last - first;
    logger().debug("Outgoing port set to {} with range: {}", port, count);
    core_.apply_session_settings(Map{{"outgoing_port", port}, {"num_outgoing_ports", count}});
}

void PreferencesManager::on_set_torrentfiles_location(const Pref&, const Value& value)
{
    // The folder is made only while copy_torrent_file is on. Turning copy_torrent_file on does not
    // call this, because that key has no apply function.
    if (!truthy(config_->get("copy_torrent_file"))) return;
    const fs::path folder(value.string_or());
    std::error_code ec;
    // create_directories returns false both on error and when the folder already exists; ec tells
    // the two apart for the log.
    if (!fs::create_directories(folder, ec))
        logger().debug("Unable to make directory: {}", ec ? ec.message() : "it exists: " + folder.string());
}

void PreferencesManager::on_set_dht(const Pref&, const Value& value)
{
    // The engine's current bootstrap list is kept, trimmed and without duplicates, and the public
    // routers are appended after it.
    const std::string current = core_.session().get_settings().get_str(lt::settings_pack::dht_bootstrap_nodes);
    std::vector<std::string> nodes;
    auto add = [&nodes](std::string node) {
        node = std::string(strip_blanks(node));
        if (!node.empty() && std::find(nodes.begin(), nodes.end(), node) == nodes.end())
            nodes.push_back(std::move(node));
    };
    // The <= visits the piece after a final comma, and add drops empty pieces. "a:1, b:2," gives
    // a:1 and b:2, and an empty list gives nothing.
    for (std::size_t begin = 0; begin <= current.size();) {
        const std::size_t end = std::min(current.find(',', begin), current.size());
        add(current.substr(begin, end - begin));
        begin = end + 1;
    }
    // Routers already in the list are skipped by add, so repeated calls do not grow it.
    for (const auto router : DHT_BOOTSTRAP_ROUTERS) add(std::string(router));
    core_.apply_session_settings(Map{
        {"dht_bootstrap_nodes", fmt::format("{}", fmt::join(nodes, ","))},
        {"enable_dht", truthy(value)},
    });
}

void PreferencesManager::on_set_utpex(const Pref&, const Value& value)
{
    // The engine cannot take an extension out of a running session:
    // switching it off takes effect at the next start.
    if (truthy(value)) core_.add_peer_exchange();
}

void PreferencesManager::on_set_encryption(const Pref&, const Value&)
{
    // Index: the core.conf number; value: the engine's.
    constexpr std::array<int, 3> POLICIES = {lt::settings_pack::pe_forced, lt::settings_pack::pe_enabled,
                                             lt::settings_pack::pe_disabled};
    constexpr std::array<int, 3> LEVELS = {lt::settings_pack::pe_plaintext, lt::settings_pack::pe_rc4,
                                           lt::settings_pack::pe_both};
    auto pick = [this](const char* key, const std::array<int, 3>& table) {
        const Value v = config_->get(key);
        // An int outside 0..2 throws before any setting is sent. For example, enc_out_policy 0
        // gives pe_forced and enc_level 2 gives pe_both.
        if (!v.is_int() || v.as_int() < 0 || v.as_int() >= static_cast<std::int64_t>(table.size()))
            throw std::invalid_argument(fmt::format("{} must be 0, 1 or 2, not {}", key, v.repr()));
        return table[static_cast<std::size_t>(v.as_int())];
    };
    // All three keys are read and sent together, so a change to any one reapplies the whole
    // encryption setting. A bad value throws while the map is built, before anything reaches the
    // engine.
    core_.apply_session_settings(Map{
        {"out_enc_policy", pick("enc_out_policy", POLICIES)},
        {"in_enc_policy", pick("enc_in_policy", POLICIES)},
        {"allowed_enc_level", pick("enc_level", LEVELS)},
        {"prefer_rc4", true},
    });
}

void PreferencesManager::on_set_engine_value(const Pref& pref, const Value& value)
{
    // The value is passed as stored, under the engine setting named in the table's last column.
    core_.apply_session_setting(pref.engine_setting, value);
}

void PreferencesManager::on_set_rate_limit(const Pref& pref, const Value& value)
{
    // Any negative value, -inf included, means unlimited (-1 to the engine).
    const double kib = value.as_float();
    // Checked before scaling, so -1, -0.5 and -inf all become -1. NaN fails this comparison,
    // reaches scaled and is refused there.
    if (kib < 0) {
        core_.apply_session_setting(pref.engine_setting, Value(-1));
        return;
    }
    // For example, 100 KiB/s becomes 102400 bytes per second.
    const std::optional<int> bytes = scaled(kib, BYTES_PER_KIB);
    if (!bytes)
        throw std::invalid_argument(
            fmt::format("{} must be at most {} KiB/s, the engine's limit (any negative value means unlimited), not {}",
                        pref.key(), engine_limit(BYTES_PER_KIB), value.repr()));
    core_.apply_session_setting(pref.engine_setting, Value(*bytes));
}

// Ratios in core.conf, hundredths for the engine.
void PreferencesManager::on_set_hundredths(const Pref& pref, const Value& value)
{
    constexpr int HUNDREDTHS = 100;
    // For example, 2.0 becomes 200 and 7.0 becomes 700. Negative ratios are scaled too, unlike
    // rates.
    const std::optional<int> hundredths = scaled(value.as_float(), HUNDREDTHS);
    if (!hundredths)
        throw std::invalid_argument(fmt::format("{} must be a finite number from -{} to {}, not {}", pref.key(),
                                                engine_limit(HUNDREDTHS), engine_limit(HUNDREDTHS), value.repr()));
    core_.apply_session_setting(pref.engine_setting, Value(*hundredths));
}

// Minutes in core.conf, seconds for the engine.
void PreferencesManager::on_set_minutes(const Pref& pref, const Value& value)
{
    constexpr int SECONDS_PER_MINUTE = 60;
    // The default 180 minutes becomes 10800 seconds.
    const std::optional<int> seconds = scaled(value.as_float(), SECONDS_PER_MINUTE);
    if (!seconds)
        throw std::invalid_argument(fmt::format("{} must be a finite number from -{} to {} minutes, not {}", pref.key(),
                                                engine_limit(SECONDS_PER_MINUTE), engine_limit(SECONDS_PER_MINUTE),
                                                value.repr()));
    core_.apply_session_setting(pref.engine_setting, Value(*seconds));
}

void PreferencesManager::on_set_new_release_check(const Pref&, const Value& value)
{
    // Turning the check off only stops the timer; the timer object is kept until the check is
    // turned on again.
    if (!truthy(value)) {
        if (new_release_timer_) new_release_timer_->stop();
        return;
    }
    // Turning the check on checks at once, then replaces any earlier timer with a new one,
    // destroying the old LoopingCall.
    run_release_check();
    // Capturing this relies on the timer being owned by this manager, so the timer is destroyed
    // together with it.
    new_release_timer_ = std::make_unique<LoopingCall>(Loop::current(), [this] {
        run_release_check();
        return make_ready();
    });
    // Timer failures are only logged; the check is not restarted.
    new_release_timer_->start(RELEASE_CHECK_INTERVAL, false)
        .add_callbacks([] {},
                       [](const Failure& f) { logger().error("The release check timer failed: {}", f.describe()); });
}

void PreferencesManager::on_set_proxy(const Pref&, const Value& value)
{
    const Map defaults = default_proxy();
    // A member missing from the stored map falls back to its default, so a partial map still
    // applies.
    auto field = [&](const char* key) -> Value {
        const Value* v = value.as_map().find(Value(key));
        return v ? *v : defaults.at(Value(key));
    };
    // Starts with proxying off and both host names empty, so a switch from I2P to another type, or
    // to none, clears the other host in the engine.
    Map settings{
        {"proxy_type", PROXY_TYPE_NONE},
        {"i2p_hostname", ""},
        {"proxy_hostname", ""},
        {"proxy_hostnames", field("proxy_hostnames")},
        {"proxy_peer_connections", field("proxy_peer_connections")},
        {"proxy_tracker_connections", field("proxy_tracker_connections")},
        {"force_proxy", field("force_proxy")},
        {"anonymous_mode", field("anonymous_mode")},
    };
    const std::int64_t type = field("type").as_int();
    // Only host and port are sent for I2P; the user name and password are not.
    if (type == PROXY_TYPE_I2P) {
        settings.set(Value("proxy_type"), Value(PROXY_TYPE_I2P));
        settings.set(Value("i2p_hostname"), field("hostname"));
        settings.set(Value("i2p_port"), field("port"));
    } else if (type != PROXY_TYPE_NONE) {
        // Every other type is passed through as the engine's own proxy type number.
        settings.set(Value("proxy_type"), Value(static_cast<long long>(type)));
        settings.set(Value("proxy_hostname"), field("hostname"));
        settings.set(Value("proxy_port"), field("port"));
        settings.set(Value("proxy_username"), field("username"));
        settings.set(Value("proxy_password"), field("password"));
    }
    core_.apply_session_settings(settings);
}

void PreferencesManager::on_set_peer_tos(const Pref& pref, const Value& value)
{
    const std::string text = std::string(strip_blanks(value.string_or()));
    std::string_view digits = text;
    // The 0x or 0X prefix is optional. "0x20" parses as 32 and applies 32 >> 2 = 8, and "b8"
    // parses as 184 and applies 46.
    if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    int tos = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), tos, 16);
    // Empty text, trailing characters and values above one byte are refused. The error is logged
    // rather than thrown, and the engine setting keeps its last value.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || tos < 0 || tos > 0xff) {
        logger().error("Invalid tos byte: {}", value.str());
        return;
    }
    // The key holds the whole type-of-service byte; libtorrent 2.0 takes
    // only its upper six bits, the DSCP value.
    core_.apply_session_setting(pref.engine_setting, Value(tos >> 2));
}

void PreferencesManager::on_set_geoip_db_location(const Pref&, const Value& value)
{
    const fs::path database(value.string_or());
    std::error_code ec;
    // A missing file only warns and leaves any reader already set in place. An error while
    // checking counts as missing.
    if (!fs::exists(database, ec)) {
        logger().warning("Unable to find GeoIP database file: {}", database.string());
        return;
    }
    try {
        // If opening fails, the reader already set stays in place.
        core_.set_geoip_instance(GeoIPReader::open(database));
    } catch (const std::exception& e) {
        logger().warning("GeoIP Unavailable: {}", e.what());
    }
}

void PreferencesManager::on_set_send_info(const Pref&, const Value& value)
{
    // Logged whatever the value; stats are sent only when it is true.
    logger().debug("Sending anonymous stats..");
    if (truthy(value)) send_info();
}

// ----- background jobs ------------------------------------------------------

void PreferencesManager::run_release_check()
{
    logger().debug("Checking for new release..");
    core_.get_new_release();
}

void PreferencesManager::send_info()
{
    const std::string& server = core_.service_endpoints().stats_server;
    // With no statistics server, nothing is sent and info_sent is left as it was.
    if (server.empty()) {
        logger().debug("No statistics server is set: nothing is sent");
        return;
    }
    const double attempt = seconds_since_epoch();
    const Value last = config_->get("info_sent");
    // An info_sent that is not a number counts as never sent, so with the default 0.0 the first
    // call sends.
    if (last.is_number() && attempt - last.as_float() < SEND_INFO_INTERVAL_SECONDS) {
        logger().debug("Anonymous stats were sent less than seven days ago: nothing is sent");
        return;
    }

    // Zero-initialised, so any field uname leaves unfilled reads as an empty string.
    struct utsname system {};
    ::uname(&system);
    std::vector<std::string> plugins;
    // Only string entries of enabled_plugins are reported, joined with colons, as in "A:B".
    if (const Value enabled = config_->get("enabled_plugins"); enabled.is_list())
        for (const auto& name : enabled.as_list())
            if (name.is_string()) plugins.push_back(name.as_string());
    const std::pair<std::string_view, std::string> fields[] = {
        {"processor", system.machine},
        {"cxx", compiler_version()},
        {"ostrel", get_version()},
        {"os", system.sysname},
        {"plugins", fmt::format("{}", fmt::join(plugins, ":"))},
    };
    std::vector<std::string> query;
    for (const auto& [name, text] : fields) query.push_back(fmt::format("{}={}", name, form_encode(text)));
    // Each field becomes name=encoded text, joined with &, after the server's address and
    // STATS_PATH.
    const std::string url = fmt::format("{}?{}", service_url(server, STATS_PATH), fmt::join(query, "&"));

    const auto alive = alive_.watch();
    // The answer, read up to MAX_STATS_ANSWER_SIZE, is ignored. Only a success records the
    // attempt, so a failed send is tried again the next time send_info runs.
    Core::fetch(url, MAX_STATS_ANSWER_SIZE)
        .add_callbacks(
            [alive, attempt](const std::string&) {
                // Stores the time the attempt began, not when the answer came. Nothing is stored
                // if the manager is already gone.
                if (PreferencesManager* const self = alive.get()) self->config_->set_item("info_sent", Value(attempt));
            },
            [](const Failure& failure) {
                logger().debug("Network error while trying to send info: {}", failure.message());
            });
}

}  // namespace ostrel::core
