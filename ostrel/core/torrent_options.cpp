#include "ostrel/core/torrent_options.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "ostrel/files/config.hpp"

namespace ostrel::core {

namespace {

// Indexed by libtorrent's torrent_status::state_t values.
constexpr std::array<std::string_view, 8> ENGINE_STATE_NAMES{
    "queued_for_checking", "checking_files",       "downloading_metadata", "downloading", "finished", "seeding",
    "allocating",          "checking_resume_data",
};

// Equal and of the same kinds all the way down: an int and a float that
// compare equal are still different options to the torrent that set them.
bool identical(const Value& a, const Value& b);

bool identical_maps(const Map& a, const Map& b)
{
    if (a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin(), [](const Map::Entry& x, const Map::Entry& y) {
        return identical(x.first, y.first) && identical(x.second, y.second);
    });
}

bool identical(const Value& a, const Value& b)
{
    if (a.kind() != b.kind()) return false;
    if (a.is_list())
        return std::ranges::equal(a.as_list(), b.as_list(),
                                  [](const Value& x, const Value& y) { return identical(x, y); });
    if (a.is_map()) return identical_maps(a.as_map(), b.as_map());
    return a == b;
}

std::size_t ordered_hash(const Map& map)
{
    std::size_t h = 0xcbf29ce4;
    for (const auto& [key, value] : map) h = (h * 1099511628211ULL) ^ (key.hash() * 31 + value.hash());
    return h;
}

// The option maps in use, by ordered_hash. Entries of maps no torrent holds
// any more are dropped when their hash is looked up again, and all at once
// whenever the pool has doubled since it was last swept.
class OptionPool {
public:
    // Takes `options` (a Map, or a const Map& copied only when no equal
    // map is held).
    template <typename Options>
    std::shared_ptr<Map> intern(Options&& options)
    {
        const std::size_t hash = ordered_hash(options);
        const std::scoped_lock lock(mutex_);
        auto [it, end] = maps_.equal_range(hash);
        while (it != end) {
            if (std::shared_ptr<Map> held = it->second.lock()) {
                if (identical_maps(*held, options)) return held;
                ++it;
            } else {
                it = maps_.erase(it);
            }
        }
        auto made = std::make_shared<Map>(std::forward<Options>(options));
        insert(hash, made);
        return made;
    }

    // Takes `map` out of the pool when its holder is the only one, so that
    // it may change; false, leaving it, when others hold it too. Checked
    // under the lock: other holders only ever come through the pool.
    bool withdraw_sole(const std::shared_ptr<Map>& map)
    {
        const std::size_t hash = ordered_hash(*map);
        const std::scoped_lock lock(mutex_);
        if (map.use_count() != 1) return false;
        auto [it, end] = maps_.equal_range(hash);
        for (; it != end; ++it) {
            if (!it->second.owner_before(map) && !map.owner_before(it->second)) {
                maps_.erase(it);
                break;
            }
        }
        return true;
    }

    void put_back(const std::shared_ptr<Map>& map)
    {
        const std::size_t hash = ordered_hash(*map);
        const std::scoped_lock lock(mutex_);
        insert(hash, map);
    }

private:
    void insert(std::size_t hash, const std::shared_ptr<Map>& map)
    {
        maps_.emplace(hash, map);
        if (maps_.size() < sweep_at_) return;
        std::erase_if(maps_, [](const auto& entry) { return entry.second.expired(); });
        sweep_at_ = std::max<std::size_t>(MIN_SWEEP, 2 * maps_.size());
    }

    static constexpr std::size_t MIN_SWEEP = 64;
    std::mutex mutex_;
    std::unordered_multimap<std::size_t, std::weak_ptr<Map>> maps_;
    std::size_t sweep_at_ = MIN_SWEEP;
};

OptionPool& option_pool()
{
    static OptionPool pool;
    return pool;
}

}  // namespace

SharedOptions::SharedOptions() : SharedOptions(Map{}) {}

SharedOptions::SharedOptions(Map&& options) : map_(option_pool().intern(std::move(options))) {}

SharedOptions::SharedOptions(const Map& options) : map_(option_pool().intern(options)) {}

void SharedOptions::set(Value key, Value value)
{
    if (const Value* current = map_->find(key); current && identical(*current, value)) return;
    if (!join_ && option_pool().withdraw_sole(map_)) {
        map_->set(std::move(key), std::move(value));
        option_pool().put_back(map_);
        return;
    }
    Map changed = *map_;
    changed.set(std::move(key), std::move(value));
    map_ = option_pool().intern(std::move(changed));
}

namespace {

// The option's place in TORRENT_OPTION_KEYS; none for another key.
std::optional<std::size_t> option_index(std::string_view key)
{
    for (std::size_t i = 0; i < TORRENT_OPTION_KEYS.size(); ++i)
        if (TORRENT_OPTION_KEYS[i].key == key) return i;
    return std::nullopt;
}

// Whether the map holds every option key and nothing else, in the order of
// TORRENT_OPTION_KEYS: the options an add made for its torrent.
bool every_option_in_order(const Map& options)
{
    if (options.size() != TORRENT_OPTION_KEYS.size()) return false;
    auto option = TORRENT_OPTION_KEYS.begin();
    for (const auto& [key, value] : options)
        if (!key.is_string() || key.as_string() != (option++)->key) return false;
    return true;
}

// The option keys as map keys, and the core.conf keys of their defaults,
// made once.
struct OptionKeys {
    std::array<Value, TORRENT_OPTION_KEYS.size()> keys;
    std::array<Value, TORRENT_OPTION_KEYS.size()> conf_keys;
    // The first values of the options without a core.conf key.
    std::array<Value, TORRENT_OPTION_KEYS.size()> fixed;

    OptionKeys()
    {
        for (std::size_t i = 0; i < TORRENT_OPTION_KEYS.size(); ++i) {
            keys[i] = Value(TORRENT_OPTION_KEYS[i].key);
            conf_keys[i] = Value(TORRENT_OPTION_KEYS[i].conf_key);
        }
        fixed[*option_index("file_priorities")] = List{};
        fixed[*option_index("mapped_files")] = Map{};
        fixed[*option_index("name")] = Value("");
        fixed[*option_index("owner")] = Value("");
        fixed[*option_index("seed_mode")] = Value(false);
    }
};

const OptionKeys& option_keys()
{
    static const OptionKeys keys;
    return keys;
}

// The first value of the option at place `i` of TORRENT_OPTION_KEYS, with
// core.conf's values `conf`.
const Value& default_option(const Map& conf, std::size_t i)
{
    static const Value none;
    const OptionKeys& names = option_keys();
    if (TORRENT_OPTION_KEYS[i].conf_key.empty()) return names.fixed[i];
    const Value* value = conf.find(names.conf_keys[i]);
    return value ? *value : none;
}

// The given value of each option (null when not given), found in one pass
// over `given`; `seen` is called with each option's place and value in the
// order given.
using GivenOptions = std::array<const Value*, TORRENT_OPTION_KEYS.size()>;
template <typename Seen>
GivenOptions given_options(const Map& given, Seen&& seen)
{
    GivenOptions taken{};
    for (const auto& [key, value] : given) {
        if (!key.is_string()) continue;
        const auto i = option_index(key.as_string());
        if (!i) continue;
        seen(*i, value);
        taken[*i] = &value;
    }
    return taken;
}

// Every option key in the order of TORRENT_OPTION_KEYS, with its given
// value, else default_of(place).
template <typename Default>
Map options_map(const GivenOptions& taken, Default&& default_of)
{
    const OptionKeys& names = option_keys();
    std::vector<Map::Entry> entries;
    entries.reserve(TORRENT_OPTION_KEYS.size());
    for (std::size_t i = 0; i < TORRENT_OPTION_KEYS.size(); ++i)
        entries.emplace_back(names.keys[i], taken[i] ? *taken[i] : default_of(i));
    return Map::from_distinct(std::move(entries));
}

}  // namespace

bool is_torrent_option(std::string_view key)
{
    return option_index(key).has_value();
}

Map torrent_options_from(const Config& config, const Map& given, OptionCheck check)
{
    const Map& conf = config.config();
    const auto default_of = [&conf](std::size_t i) -> const Value& { return default_option(conf, i); };
    const GivenOptions taken = given_options(given, [&](std::size_t i, const Value& value) {
        if (check) check(TORRENT_OPTION_KEYS[i].key, value, default_of(i));
    });
    return options_map(taken, default_of);
}

Map torrent_options_from(const Config& config, Map&& given, OptionCheck check)
{
    if (!every_option_in_order(given)) return torrent_options_from(config, std::as_const(given), check);
    if (check) {
        std::size_t i = 0;
        for (const auto& [key, value] : given) {
            check(TORRENT_OPTION_KEYS[i].key, value, default_option(config.config(), i));
            ++i;
        }
    }
    return std::move(given);
}

std::optional<Map> options_without_conf(const Map& given)
{
    const GivenOptions taken = given_options(given, [](std::size_t, const Value&) {});
    for (std::size_t i = 0; i < TORRENT_OPTION_KEYS.size(); ++i)
        if (!taken[i] && !TORRENT_OPTION_KEYS[i].conf_key.empty()) return std::nullopt;
    return options_map(taken, [](std::size_t i) -> const Value& { return option_keys().fixed[i]; });
}

TorrentOptions::TorrentOptions(const Config& config) : Map(torrent_options_from(config, Map{})) {}

TorrentOptions::TorrentOptions(const Config& config, const Map& overrides)
{
    // Each default would be replaced: a start makes ten thousand torrents
    // from such maps, and reading core.conf for each cost more than the
    // rest of the torrent's options.
    Map::operator=(every_option_in_order(overrides) ? overrides : torrent_options_from(config, overrides));
}

SharedOptions shared_torrent_options(const Config& config, const Map& given)
{
    if (every_option_in_order(given)) return SharedOptions(given);
    return SharedOptions(TorrentOptions(config, given));
}

std::string_view engine_state_name(int state)
{
    if (state < 0 || state >= static_cast<int>(ENGINE_STATE_NAMES.size())) return "unknown";
    return ENGINE_STATE_NAMES[static_cast<std::size_t>(state)];
}

std::string_view torrent_state_name(int state)
{
    const std::string_view engine = engine_state_name(state);
    for (const auto& entry : LT_TORRENT_STATE_MAP)
        if (entry.engine_name == engine) return entry.state;
    return engine;
}

}  // namespace ostrel::core
