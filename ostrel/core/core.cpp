/*
 * Builds and runs the torrent engine session and the daemon's statistics around it. The
 * constructor loads core.conf, starts reading the saved torrents on a worker, creates the session
 * from session.state (or its backup) with listening, DHT, LSD, UPnP and NAT-PMP off, then applies
 * any command-line interfaces and creates the managers that reach the session and configuration
 * through Core. Statistics flow in a loop: a timer asks the engine to post its counters, the alert
 * manager hands the resulting alert to on_session_stats_alert, which fills session_status_, and a
 * second timer turns those counters into per-second rates. Shutdown stops both timers, saves the
 * state and restores the user's interface settings before saving core.conf; the destructor then
 * frees the managers before the session.
 */
#include "ostrel/core/core.hpp"

#include <GeoIP.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/extensions/smart_ban.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/version.hpp>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "ostrel/core/alert_manager.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/filter_manager.hpp"
#include "ostrel/core/plugin_manager.hpp"
#include "ostrel/core/preferences_manager.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/files/temp_folder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/http_downloader.hpp"
#include "ostrel/platform/net_checks.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/text/version_split.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace ostrel::core {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.core.core");

// A version text is a line; anything longer is not one.
constexpr std::uint64_t MAX_RELEASE_FILE_SIZE = 4096;

// Appends to the whole path instead of replacing its extension: "session.state" with ".bak" gives
// "session.state.bak", where replace_extension would give "session.bak".
fs::path with_suffix(const fs::path& path, std::string_view suffix)
{
    return fs::path(path.string() + std::string(suffix));
}

// The backup was read in place of a damaged session.state: the damage is
// kept aside and the file made whole again, so that the next save backs up
// the good state, not the damage.
void recover_session_state(const fs::path& path)
{
    std::error_code ec;
    // With no session.state at all there is no damage to keep aside, and nothing is restored.
    if (!fs::is_regular_file(path, ec)) return;
    try {
        if (const auto copy = recover_from_backup(path, PRIVATE_FILE_MODE))
            logger().warning("Kept the damaged {} as {}", path.string(), copy->string());
    } catch (const fs::filesystem_error& e) {
        logger().warning("Unable to restore {} from its backup: {}", path.string(), e.what());
    }
}

// The engine's state from session.state, else from its backup, else none.
std::optional<lt::session_params> read_session_state(const fs::path& path)
{
    // The first candidate that reads and decodes wins, so the backup is only opened when
    // session.state fails.
    for (const fs::path& candidate : {path, with_suffix(path, ".bak")}) {
        logger().debug("Opening {} for load: {}", SESSION_STATE_FILE, candidate.string());
        try {
            const std::string content = read_whole_file(candidate);
            lt::error_code ec;
            const lt::bdecode_node node = lt::bdecode(content, ec);
            // Decode errors and a non-dictionary root are thrown into the catch below, so they
            // count as a failed candidate and the loop moves on to the backup.
            if (ec) throw std::runtime_error(ec.message());
            if (node.type() != lt::bdecode_node::dict_t) throw std::runtime_error("not a bencoded dictionary");
            lt::session_params params = lt::read_session_params(node);
            logger().info("Successfully loaded {}: {}", SESSION_STATE_FILE, candidate.string());
            // Only when the backup was the one read is the damaged main file set aside.
            if (candidate != path) recover_session_state(path);
            return params;
        } catch (const std::exception& e) {
            logger().warning("Unable to load {}: {}", candidate.string(), e.what());
        }
    }
    // Both files failed; create_session then starts from default parameters.
    return std::nullopt;
}

// A bool gives 1 or 0; an int or float is truncated toward zero, so 2.9 gives 2 and -2.9 gives -2;
// text and other kinds are refused.
int setting_int(std::string_view name, const Value& value)
{
    double number = 0;
    if (value.is_bool())
        return value.as_bool() ? 1 : 0;
    else if (value.is_int() || value.is_float())
        number = std::trunc(value.as_float());
    else
        throw std::invalid_argument(
            fmt::format("engine setting {} needs a number, not {}", name, Value::kind_name(value.kind())));
    // The range is checked before the cast, because converting an out-of-range or non-finite
    // double to int is undefined: 3e9, NaN and infinity are all refused here.
    if (!std::isfinite(number) || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        throw std::invalid_argument(fmt::format("engine setting {} cannot take {}", name, value.repr()));
    return static_cast<int>(number);
}

// Unlike setting_int, a float is refused here; an int is true when it is nonzero.
bool setting_bool(std::string_view name, const Value& value)
{
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int() != 0;
    throw std::invalid_argument(
        fmt::format("engine setting {} needs a boolean, not {}", name, Value::kind_name(value.kind())));
}

}  // namespace

// ----- free functions -------------------------------------------------------

ServiceEndpoints ServiceEndpoints::from_environment()
{
    // An unset variable gives an empty string, which leaves that service off (get_new_release
    // checks for this); surrounding blanks are stripped so a stray space does not make a bad URL.
    auto read = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::string(strip_blanks(value)) : std::string();
    };
    return ServiceEndpoints{read("OSTREL_RELEASE_SERVER"), read("OSTREL_STATS_SERVER"),
                            read("OSTREL_LISTEN_TEST_SERVER")};
}

std::string service_url(std::string_view server, std::string_view path)
{
    std::string base(server);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.find("://") == std::string::npos) base = "https://" + base;
    return base + std::string(path);
}

// The first four numbers of the version go into the engine's fingerprint, and missing numbers
// count as 0.
std::string peer_fingerprint(std::string_view version)
{
    const VersionSplit split(version);
    std::array<int, 4> numbers{};
    for (std::size_t i = 0; i < numbers.size() && i < split.version.size(); ++i)
        // The engine has one character per number: 0-9, then letters.
        numbers[i] = static_cast<int>(std::min<std::uint64_t>(split.version[i], 35));
    std::string fingerprint = lt::generate_fingerprint("OX", numbers[0], numbers[1], numbers[2], numbers[3]);
    char release = 's';
    if (split.dev)
        release = 'D';
    else if (split.suffix && !split.suffix->empty())
        release = static_cast<char>(std::tolower(static_cast<unsigned char>(split.suffix->front())));
    // Index 6 is the fourth version character of the engine's "-OXabcd-" form, so it carries the
    // release kind instead: 's' for a plain release, 'D' for a development build, otherwise the
    // lowercased first character of the suffix. A 2.1.3 development build gives "-OX213D-".
    fingerprint[6] = release;
    return fingerprint;
}

std::string user_agent(std::string_view version)
{
    return fmt::format("Ostrel/{} libtorrent/{}", version, LIBTORRENT_VERSION);
}

// ----- GeoIPReader ----------------------------------------------------------

std::unique_ptr<GeoIPReader> GeoIPReader::open(const fs::path& database)
{
    // GEOIP_STANDARD: the library's standard mode, reading from the file.
    GeoIP* handle = ::GeoIP_open(database.c_str(), GEOIP_STANDARD);
    // The handle is freed before the throw when the edition is wrong, so a refused database does
    // not leak it.
    if (!handle) throw std::runtime_error(fmt::format("cannot open the GeoIP database {}", database.string()));
    if (::GeoIP_database_edition(handle) != GEOIP_COUNTRY_EDITION) {
        ::GeoIP_delete(handle);
        throw std::runtime_error(fmt::format("{} is not a GeoIP country database", database.string()));
    }
    return std::unique_ptr<GeoIPReader>(new GeoIPReader(handle));
}

GeoIPReader::~GeoIPReader()
{
    ::GeoIP_delete(static_cast<GeoIP*>(handle_));
}

std::string GeoIPReader::country_code(const std::string& address) const
{
    const char* code = ::GeoIP_country_code_by_addr(static_cast<GeoIP*>(handle_), address.c_str());
    // An address the database does not know gives an empty code, not an error.
    return code ? std::string(code) : std::string();
}

// ----- Core -----------------------------------------------------------------

Core::Core(std::string listen_interface, std::string outgoing_interface, std::vector<std::string> read_only_config_keys)
    : Component("Core"),
      read_only_config_keys_(std::move(read_only_config_keys)),
      endpoints_(ServiceEndpoints::from_environment())
{
    // The configuration comes first, because the session, the interface overrides and every
    // manager read it.
    config_ = config_manager("core.conf", PreferencesManager::default_prefs());
    // A daemon on the defaults would hide the refused file's settings (and
    // its own saves could not store any): it does not start.
    if (const auto& refusal = config_->refusal()) throw std::runtime_error(*refusal);
    // The saved torrents are read on a worker while the engine session
    // starts, which takes about as long: the torrent manager's start finds
    // them read.
    saved_torrents_read_ = read_saved_torrents_ahead(*config_);
    create_session();
    // The engine's paused state is cached at start.
    session_paused_ = session_->is_paused();

    logger().debug("read_only_config_keys: {}", fmt::join(read_only_config_keys_, ", "));
    // Saved before the command-line interfaces below replace values, so the file written here
    // still holds the user's own settings.
    config_->save();
    override_interfaces(listen_interface, outgoing_interface);

    // One status entry per engine metric starts at 0, and metrics_ pairs each name with its
    // counter index for update_session_stats.
    for (const auto& metric : lt::session_stats_metrics()) {
        session_status_.set(Value(metric.name), Value(0));
        metrics_.emplace_back(Value(metric.name), metric.value_index);
    }
    // Rate and hit-ratio keys also start at 0.0, so get_session_status can answer every key before
    // the first statistics alert arrives.
    for (const auto& rate : SESSION_RATES_MAPPING) session_status_.set(Value(rate.key), Value(0.0));
    session_status_.set(Value("write_hit_ratio"), Value(0.0));
    session_status_.set(Value("read_hit_ratio"), Value(0.0));

    Loop& loop = Loop::current();
    // Only asks for the counters; they arrive later as a session_stats alert, which the handler
    // registered in create_managers passes on.
    stats_timer_ = std::make_unique<LoopingCall>(loop, [this] {
        session_->post_session_stats();
        return make_ready();
    });
    // Works from the cached counters alone and does not query the engine.
    rates_timer_ = std::make_unique<LoopingCall>(loop, [this] {
        update_session_rates();
        return make_ready();
    });

    // Every member of Core is set by now; the managers read the session,
    // the configuration and each other through it.
    create_managers();
}

void Core::create_managers()
{
    // The event manager comes first because handlers are registered on it below; the alert manager
    // needs the session created earlier.
    eventmanager_ = std::make_unique<EventManager>();
    preferencesmanager_ = std::make_unique<PreferencesManager>(*this);
    alertmanager_ = std::make_unique<AlertManager>(*session_);
    pluginmanager_ = std::make_unique<PluginManager>(*this);
    torrentmanager_ = std::make_unique<TorrentManager>(*this);
    filtermanager_ = std::make_unique<FilterManager>(*this);
    authmanager_ = std::make_unique<AuthManager>();

    external_ip_handler_ = make_event_handler("Core._on_external_ip_event", [this](const List& args) {
        // Only a text first argument is kept; any other payload leaves external_ip_ unchanged.
        if (!args.empty() && args[0].is_string()) external_ip_ = args[0].as_string();
    });
    eventmanager_->register_event_handler("ExternalIPEvent", external_ip_handler_);
    // Nobody waits for the walks of a session that has gone.
    client_disconnected_handler_ = make_event_handler("Core._on_client_disconnected", [this](const List& args) {
        if (!args.empty() && args[0].is_int()) walk_lane_.forget(args[0].as_int());
    });
    eventmanager_->register_event_handler("ClientDisconnectedEvent", client_disconnected_handler_);
    session_stats_handler_ = make_alert_handler("Core._on_alert_session_stats",
                                                [this](const lt::alert& alert) { on_session_stats_alert(alert); });
    // The alert type is given without "_alert", as register_handler accepts.
    alertmanager_->register_handler("session_stats", session_stats_handler_);
}

namespace {

void empty_download_queue(lt::session& session)
{
    // The engine's own end takes its torrents out of the download queue
    // one by one, in no set order, and every removal moves each torrent
    // queued behind it up one place: quadratic in the number of torrents,
    // seconds at ten thousand. Taken out from the back of the queue first,
    // no removal moves any other. Nothing on disk changes: the files stay,
    // and what was saved of the torrents stays as saved.
    std::vector<std::pair<lt::queue_position_t, lt::torrent_handle>> queued;
    try {
        session.get_torrent_status(
            [&queued](const lt::torrent_status& status) {
                // Returning false keeps nothing in the engine's result: the predicate only records
                // each torrent's position and handle.
                queued.emplace_back(status.queue_position, status.handle);
                return false;
            },
            {});
        // Sorted by descending queue position, so each removal takes the current last entry.
        std::ranges::sort(queued, std::greater<>{}, [](const auto& entry) { return entry.first; });
        for (const auto& [position, handle] : queued) session.remove_torrent(handle);
    } catch (const std::exception& e) {
        logger().warning("Unable to remove the torrents from the session: {}", e.what());
    }
}

}  // namespace

Core::~Core()
{
    // Revoked first, so a release fetch still in flight finds no Core when its answer arrives (the
    // alive check in get_new_release).
    alive_.revoke();
    // The timers are stopped before the members their callbacks use are torn down.
    stats_timer_->stop();
    rates_timer_->stop();
    // The managers go before the session they hold on to.
    authmanager_.reset();
    filtermanager_.reset();
    torrentmanager_.reset();
    pluginmanager_.reset();
    alertmanager_.reset();
    preferencesmanager_.reset();
    eventmanager_.reset();
    // The session itself is destroyed after this body, as a member.
    if (session_) empty_download_queue(*session_);
}

void Core::create_session()
{
    const std::string version = get_version();
    const std::string agent = user_agent(version);
    const std::string fingerprint = peer_fingerprint(version);
    logger().debug("Starting session (peer_id: {}, user_agent: {})", fingerprint, agent);

    // Without a readable state file or backup, the engine starts from its defaults.
    lt::session_params params = read_session_state(session_state_path()).value_or(lt::session_params{});
    // The engine's default extensions include peer exchange, which must
    // follow core.conf instead.
    params.extensions.clear();
    lt::settings_pack& settings = params.settings;
    settings.set_str(lt::settings_pack::peer_fingerprint, fingerprint);
    settings.set_str(lt::settings_pack::user_agent, agent);
    // Looked up by name instead of through a settings_pack constant.
    settings.set_bool(lt::setting_by_name("ignore_resume_timestamps"), true);
    // Nothing listens or reaches out before the preferences manager applies
    // core.conf: the engine's own defaults turn all of this on.
    settings.set_str(lt::settings_pack::listen_interfaces, "");
    settings.set_bool(lt::settings_pack::enable_dht, false);
    settings.set_bool(lt::settings_pack::enable_lsd, false);
    settings.set_bool(lt::settings_pack::enable_upnp, false);
    settings.set_bool(lt::settings_pack::enable_natpmp, false);
    // No session flags are passed.
    session_ = std::make_unique<lt::session>(std::move(params), lt::session_flags_t{});

    // Peer exchange is not added here; add_peer_exchange adds it later, when the configuration
    // asks for it.
    session_->add_extension(&lt::create_ut_metadata_plugin);
    session_->add_extension(&lt::create_smart_ban_plugin);
}

void Core::override_interfaces(const std::string& listen_interface, const std::string& outgoing_interface)
{
    struct Override {
        const std::string& given;
        const char* key;
        std::optional<Value>& saved;
        const char* error;
    };
    const Override overrides[] = {
        {listen_interface, "listen_interface", saved_listen_interface_,
         "Invalid listen interface (must be IP Address or Interface Name): {}"},
        {outgoing_interface, "outgoing_interface", saved_outgoing_interface_,
         "Invalid outgoing interface (must be IP Address or Interface Name): {}"},
    };
    for (const auto& o : overrides) {
        // An empty argument means no override, and the configured value stays.
        if (o.given.empty()) continue;
        // An interface that is neither an address nor a known interface name is only logged; the
        // configured value stays in force.
        if (!is_interface(o.given)) {
            logger().error("{}", fmt::format(fmt::runtime(o.error), o.given));
            continue;
        }
        // The value it replaces is kept so that stop can write it back.
        o.saved = config_->get(o.key, Value(""));
        config_->set_item(o.key, Value(o.given));
    }
}

Pending<void> Core::start()
{
    // Builds the error callback for a timer, naming it in the log.
    auto log_end = [](const char* timer) {
        return [timer](const Failure& f) { logger().error("The {} timer failed: {}", timer, f.describe()); };
    };
    stats_timer_->start(SESSION_STATS_INTERVAL, true).add_callbacks([] {}, log_end("session statistics"));
    rates_timer_->start(SESSION_RATES_INTERVAL, false).add_callbacks([] {}, log_end("session rates"));
    return make_ready();
}

Pending<void> Core::stop()
{
    logger().debug("Core stopping...");
    stats_timer_->stop();
    rates_timer_->stop();
    // The engine state is saved before core.conf, while the session is still fully set up.
    save_session_state();
    // The file keeps the user's own values, not those of this run's command
    // line.
    if (saved_listen_interface_) config_->set_item("listen_interface", *std::exchange(saved_listen_interface_, {}));
    if (saved_outgoing_interface_)
        config_->set_item("outgoing_interface", *std::exchange(saved_outgoing_interface_, {}));
    config_->save();
    return make_ready();
}

fs::path Core::session_state_path() const
{
    return ConfigManager::instance().get_config_dir(SESSION_STATE_FILE);
}

void Core::save_session_state()
{
    // When the engine's state cannot be serialized, nothing is written and the previous file stays
    // as it was.
    std::vector<char> state;
    try {
        state = lt::write_session_params_buf(session_->session_state());
    } catch (const std::exception& e) {
        logger().error("Unable to save {}: {}", SESSION_STATE_FILE, e.what());
        return;
    }
    // Without a backup a failed write could lose the state: the file is
    // written only once its backup is made.
    safe_replace(session_state_path(), std::string_view(state.data(), state.size()), PRIVATE_FILE_MODE,
                 BackupRule::copy_first, copy_first_log(logger(), std::string(SESSION_STATE_FILE), log::DEBUG));
}

void Core::apply_session_settings(const Map& settings)
{
    lt::settings_pack pack;
    // Every key must be text; each is looked up in the engine's settings by name.
    for (const auto& [key, value] : settings) {
        const std::string& name = key.as_string();
        const int index = lt::setting_by_name(name);
        // An unknown name is skipped with a warning instead of failing the whole map.
        if (index < 0) {
            logger().warning("Unknown engine setting {} left out", name);
            continue;
        }
        // The type bits of the index choose the conversion: text must already be text, numbers go
        // through setting_int, and booleans go through setting_bool.
        switch (index & lt::settings_pack::type_mask) {
            case lt::settings_pack::string_type_base:
                if (!value.is_string())
                    throw std::invalid_argument(
                        fmt::format("engine setting {} needs text, not {}", name, Value::kind_name(value.kind())));
                pack.set_str(index, value.as_string());
                break;
            case lt::settings_pack::int_type_base:
                pack.set_int(index, setting_int(name, value));
                break;
            case lt::settings_pack::bool_type_base:
                pack.set_bool(index, setting_bool(name, value));
                break;
        }
    }
    // The pack is applied only after every entry has converted, so a value that throws leaves the
    // engine with none of the map's settings.
    session_->apply_settings(std::move(pack));
}

void Core::apply_session_setting(std::string_view name, Value value)
{
    apply_session_settings(Map{{Value(name), std::move(value)}});
}

void Core::add_peer_exchange()
{
    // The extension is added at most once; repeated calls do nothing.
    if (peer_exchange_added_) return;
    session_->add_extension(&lt::create_ut_pex_plugin);
    peer_exchange_added_ = true;
}

void Core::set_geoip_instance(std::unique_ptr<GeoIPReader> reader)
{
    geoip_instance_ = std::move(reader);
}

// ----- release check --------------------------------------------------------

Pending<std::string> Core::fetch(const std::string& url, std::uint64_t max_size)
{
    // Failing to create the temporary folder is returned as a failed result instead of being
    // thrown to the caller.
    std::shared_ptr<PrivateTempFolder> folder;
    try {
        folder = std::make_shared<PrivateTempFolder>("ostrel-");
    } catch (...) {
        return make_failed<std::string>(Failure::current());
    }
    const fs::path target = folder->path() / "body";
    // The folder lives until the answer has been read.
    return download_file(url, target.string(), {}, {}, true, true, true, max_size)
        .then([folder](const std::string& path) { return read_whole_file(path); });
}

Pending<void> Core::get_new_release()
{
    logger().debug("get_new_release");
    if (endpoints_.release_server.empty()) {
        logger().debug("No release server is set: the release check does nothing");
        return make_ready();
    }
    // Holds only a watch on Core, so a late answer does not use a destroyed object.
    const auto alive = alive_.watch();
    return fetch(service_url(endpoints_.release_server, RELEASE_FILE_PATH), MAX_RELEASE_FILE_SIZE)
        .then([alive](const std::string& body) {
            // A body that is not UTF-8 text fails the chain and ends in the debug log below,
            // leaving new_release_ unchanged.
            if (!is_valid_utf8(body)) throw std::runtime_error("the release file is not UTF-8 text");
            Core* const core = alive.get();
            // Core has gone; the answer is dropped.
            if (!core) return;
            core->new_release_ = strip_blanks(body);
            core->check_new_release();
        })
        .on_error([](const Failure& failure) {
            logger().debug("Unable to get release info from website: {}", failure.message());
        });
}

Value Core::check_new_release()
{
    // With no release known yet, the answer is false.
    if (new_release_.empty()) return Value(false);
    logger().debug("new_release: {}", new_release_);
    // Only a strictly newer version emits the event; an equal or older one answers false.
    if (VersionSplit(new_release_) > VersionSplit(get_version())) {
        eventmanager_->emit(NewVersionAvailableEvent(new_release_));
        return Value(new_release_);
    }
    return Value(false);
}

// ----- statistics -----------------------------------------------------------

void Core::on_session_stats_alert(const lt::alert& alert)
{
    // Any other alert type is ignored.
    if (const auto* stats = lt::alert_cast<lt::session_stats_alert>(&alert)) {
        const auto counters = stats->counters();
        update_session_stats(std::span<const std::int64_t>(counters.data(), static_cast<std::size_t>(counters.size())));
    }
}

void Core::update_session_stats(std::span<const std::int64_t> counters)
{
    for (const auto& [name, index] : metrics_) {
        // An index outside the received counters is skipped, so a shorter counter array cannot
        // read past its end.
        if (index < 0 || static_cast<std::size_t>(index) >= counters.size()) continue;
        Value count(static_cast<long long>(counters[index]));
        if (Value* cached = session_status_.find(name))
            *cached = std::move(count);
        else
            session_status_.set(name, std::move(count));
    }

    auto hit_ratio = [this](std::string_view blocks_metric, std::string_view ops_metric) {
        const Value* blocks_value = session_status_.find_string(blocks_metric);
        const Value* ops_value = session_status_.find_string(ops_metric);
        const double blocks = blocks_value ? blocks_value->as_float() : 0.0;
        const double ops = ops_value ? ops_value->as_float() : 0.0;
        // The share of blocks that did not need their own disk operation: 100 blocks in 20
        // operations gives (100 - 20) / 100 = 0.8. No blocks gives 0.
        return blocks != 0 ? (blocks - ops) / blocks : 0.0;
    };
    session_status_.set(Value("write_hit_ratio"), Value(hit_ratio("disk.num_blocks_written", "disk.num_write_ops")));
    session_status_.set(Value("read_hit_ratio"), Value(hit_ratio("disk.num_blocks_read", "disk.num_read_ops")));
}

void Core::update_session_rates()
{
    for (std::size_t i = 0; i < SESSION_RATES_MAPPING.size(); ++i) {
        const auto& rate = SESSION_RATES_MAPPING[i];
        const std::int64_t current = session_status_.at(Value(rate.metric)).as_int();
        // The counter's rise since the previous run, divided by the timer interval: 5000 then
        // 15000 over a 2-second interval gives 5000 per second.
        const double per_second = static_cast<double>(current - previous_counters_[i]) / SESSION_RATES_INTERVAL.count();
        session_status_.set(Value(rate.key), Value(per_second));
        previous_counters_[i] = current;
    }
}

Map Core::get_session_status(const std::vector<std::string>& keys) const
{
    // An empty key list answers the whole cached map.
    if (keys.empty()) return session_status_;
    Map status;
    for (const auto& key : keys) {
        if (const Value* cached = session_status_.find(Value(key))) {
            status.set(Value(key), *cached);
            continue;
        }
        // An old key is answered under its own name with the value of the metric that replaced it.
        const auto older = std::find_if(DEPR_SESSION_STATUS_KEYS.begin(), DEPR_SESSION_STATUS_KEYS.end(),
                                        [&](const StatusKeyMapping& m) { return m.key == key; });
        if (older == DEPR_SESSION_STATUS_KEYS.end()) {
            // An unknown key is left out of the answer rather than failing the call.
            logger().debug("Session status key not valid: {}", key);
            continue;
        }
        logger().debug("Deprecated session status key {}, please use {}", key, older->metric);
        status.set(Value(key), session_status_.at(Value(older->metric)));
    }
    return status;
}

}  // namespace ostrel::core
