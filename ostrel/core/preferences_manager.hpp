// The daemon's preferences: every key of core.conf with its default, and
// what each key does to the BitTorrent engine.
//
// On start every key is applied in table order, so the engine is fully
// configured before any torrent is loaded; afterwards each change is
// applied at once and broadcast to clients as ConfigValueChangedEvent.
// Keys the table does not know (stored by clients) are kept, never applied.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/files/setting_rules.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::core {

class Core;

// A key's default: a fixed value, or a function for the defaults that
// depend on the user's folders or the system, computed when asked for.
class PrefDefault {
public:
    using Compute = Value (*)();

    template <typename T>
    requires(std::is_constructible_v<Value, T&&> && !std::is_function_v<std::remove_pointer_t<std::decay_t<T>>>)
        PrefDefault(T&& value)
        : value_(std::forward<T>(value))
    {
    }
    PrefDefault(Compute compute) : compute_(compute) {}

    Value value() const { return compute_ ? compute_() : value_; }

private:
    Value value_;
    Compute compute_ = nullptr;
};

// The seven days between two statistics sends, and the three days between
// two release checks.
inline constexpr double SEND_INFO_INTERVAL_SECONDS = 604800;
inline constexpr Duration RELEASE_CHECK_INTERVAL{259200};

// Random listen ports are drawn from [first, last).
inline constexpr int RANDOM_PORT_FIRST = 49152;
inline constexpr int RANDOM_PORT_END = 65525;

// Besides each client key's own bounds (MAX_CLIENT_KEY_SIZE and its
// neighbours), all of them together are bounded: each is saved, loaded and
// sent whole with every copy of core.conf, so their number and their size
// (names and values as JSON) are bounded too, not only each one's.
inline constexpr std::size_t MAX_CLIENT_KEYS = 1024;
inline constexpr std::size_t MAX_CLIENT_KEYS_SIZE = 1024 * 1024;

// The keys of core.conf that only an administrator may change, whatever
// the method, because they decide what code the daemon runs or where it
// writes files as itself:
// - enabled_plugins: the plugins whose code the daemon loads;
// - plugins_location: the folder of plugin packages;
// - torrentfiles_location: the folder torrent-file copies are written to,
//   under names clients choose; pointed at the configuration folder, a copy
//   would replace `auth` or `core.conf`, or add a plugin package.
// - download_location, move_completed_path: the folders below which users
//   of a lower level may place downloaded data; were they theirs to change,
//   they could name any folder of the daemon's user.
// The GeoIP database is only read.
inline constexpr std::array<std::string_view, 5> ADMIN_CONFIG_KEYS = {
    "enabled_plugins", "plugins_location", "torrentfiles_location", "download_location", "move_completed_path"};

// core.conf's rules are those of any settings file.
using PrefKind = SettingKind;
using PrefRule = SettingRule;

// The keys of core.conf that the table does not know, stored by clients,
// counted so that however many calls store them they stay within
// MAX_CLIENT_KEYS and MAX_CLIENT_KEYS_SIZE.
class ClientKeys {
public:
    // Counts the client keys of core.conf's data map.
    explicit ClientKeys(const Map& data);
    // Throws std::invalid_argument when storing `value` under `key` in
    // place of `stored` (null for a new key) would take the client keys past
    // a bound and add to them (a file already past one may still shrink);
    // otherwise counts it as stored. A key of the table counts for nothing.
    void take(std::string_view key, const Value& value, const Value* stored);

    std::size_t count() const { return count_; }
    std::size_t size() const { return size_; }

private:
    std::size_t count_ = 0;
    std::size_t size_ = 0;
};

class PreferencesManager : public Component {
public:
    struct Pref;
    // Applies one key; `pref` is the key's row, `value` its new value.
    using ApplyFunction = void (PreferencesManager::*)(const Pref& pref, const Value& value);

    // One key of core.conf with everything about it, so that no key can
    // have a default without a rule, or a rule without a default.
    struct Pref {
        // The key and what it accepts. Its kind is checked whenever
        // core.conf is read; its kind and range when a client sets it.
        PrefRule rule;
        PrefDefault default_value;
        // Null for the keys that other parts of the daemon read.
        ApplyFunction apply = nullptr;
        // The engine setting written by the shared apply functions.
        std::string_view engine_setting = {};

        std::string_view key() const { return rule.key; }
    };

    // The keys of core.conf in the order they are applied at start.
    static const std::array<Pref, 73> PREFS;
    // Key -> default, in table order, computed now.
    static Map default_prefs();
    // The rules of PREFS, in its order.
    static std::span<const PrefRule> pref_rules();

    // The ten keys of the `proxy` map with their defaults.
    static Map default_proxy();

    // check_client_setting with pref_rules(): throws std::invalid_argument
    // naming the key when a client may not store `value` under `key`.
    static void check_client_value(std::string_view key, const Value& value);
    // Throws OstrelError naming them when `config` holds keys of
    // ADMIN_CONFIG_KEYS and `auth_level` is below the administrator's.
    static void check_config_level(const Map& config, int auth_level);

    // Opens core.conf (with the defaults of PREFS when this is its
    // first opener), brings an older file up to date and finds `Core`,
    // which must be registered.
    explicit PreferencesManager(Core& core);
    ~PreferencesManager() override;

    // Applies every key in table order, then follows changes.
    Pending<void> start() override;
    // Stops the release-check timer.
    Pending<void> stop() override;

    // Runs the key's apply function, when it has one. A failing key is
    // logged; it never stops the others.
    void do_config_set_func(const std::string& key, const Value& value);

    Config& config() { return *config_; }
    // Whether the three-day release-check timer runs.
    bool release_timer_running() const;

private:
    void migrate();
    // A hand-edited core.conf may hold a value of the wrong kind; it is read
    // as the key's default, so that it never fixes the key's type.
    void replace_unfit_values();
    void on_config_value_change(const std::string& key, const Value& value);

    // Apply functions of the table.
    void on_set_send_info(const Pref& pref, const Value& value);
    void on_set_listen(const Pref& pref, const Value& value);
    void on_set_outgoing_interface(const Pref& pref, const Value& value);
    void on_set_outgoing_ports(const Pref& pref, const Value& value);
    void on_set_torrentfiles_location(const Pref& pref, const Value& value);
    void on_set_dht(const Pref& pref, const Value& value);
    void on_set_utpex(const Pref& pref, const Value& value);
    void on_set_encryption(const Pref& pref, const Value& value);
    void on_set_engine_value(const Pref& pref, const Value& value);
    void on_set_rate_limit(const Pref& pref, const Value& value);
    void on_set_hundredths(const Pref& pref, const Value& value);
    void on_set_minutes(const Pref& pref, const Value& value);
    void on_set_new_release_check(const Pref& pref, const Value& value);
    void on_set_proxy(const Pref& pref, const Value& value);
    void on_set_peer_tos(const Pref& pref, const Value& value);
    void on_set_geoip_db_location(const Pref& pref, const Value& value);

    void run_release_check();
    void send_info();

    std::shared_ptr<Config> config_;
    Core& core_;
    std::unique_ptr<LoopingCall> new_release_timer_;
    std::mt19937 random_;
    bool change_callback_registered_ = false;
    // Callbacks left in the shared core.conf object check this before
    // touching a manager that may be gone.
    Liveness<PreferencesManager> alive_{this};
};

}  // namespace ostrel::core
