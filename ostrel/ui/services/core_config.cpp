/*
 * Mirrors the daemon's configuration map in config_. start_config loads the whole map through
 * core.get_config. The ConfigValueChangedEvent handler, registered in the constructor, writes each
 * reported change and then runs the change callbacks. fetch merges fresh values for chosen keys.
 * set only sends core.set_config, so the map changes only when the event comes back. generation_
 * matches each get_config answer to the latest read, so an older answer skips the cache, and
 * alive_ guards every late answer and event.
 */
#include "ostrel/ui/services/core_config.hpp"

#include <algorithm>
#include <utility>

#include "ostrel/wire/error.hpp"

namespace ostrel::ui {

namespace {

constexpr const char* CHANGE_EVENT = "ConfigValueChangedEvent";

}  // namespace

CoreConfig::CoreConfig(Client& client) : Component("CoreConfig"), client_(client), alive_(this)
{
    // The event's first argument is taken as the key and its second as the new value.
    handler_ = make_event_handler(
        alive_.guard([this](const List& args) { on_configvaluechanged(args.at(0).as_string(), args.at(1)); }));
    client_.register_event_handler(CHANGE_EVENT, handler_);
}

CoreConfig::~CoreConfig()
{
    // Revoked before deregistering, so an event delivered during teardown no longer reaches this
    // object.
    alive_.revoke();
    client_.deregister_event_handler(CHANGE_EVENT, handler_);
}

Pending<Map> CoreConfig::start_config()
{
    Pending<Value> answer;
    // A synchronous throw from call becomes a failed Pending, so callers handle every error
    // through the one result.
    try {
        answer = client_.call("core.get_config");
    } catch (...) {
        return make_failed<Map>(Failure::current());
    }
    // Example: start_config sends read 1 and stop raises generation_ to 2; read 1's answer still
    // reaches its caller but no longer refills the cleared copy.
    return answer.then([watch = alive_.watch(), generation = ++generation_](const Value& config) -> Map {
        CoreConfig* self = watch.get();
        if (self && generation == self->generation_) self->config_ = config.as_map();
        return config.as_map();
    });
}

Pending<void> CoreConfig::stop()
{
    // Invalidates any read still in flight, so its answer cannot refill the copy after the clear.
    ++generation_;
    config_.clear();
    return make_ready();
}

const Value& CoreConfig::at(const std::string& key) const
{
    const Value* value = config_.find(key);
    if (!value) throw KeyError(key);
    return *value;
}

Value CoreConfig::get(const std::string& key, Value fallback) const
{
    const Value* value = config_.find(key);
    return value ? *value : std::move(fallback);
}

std::vector<std::string> CoreConfig::keys() const
{
    std::vector<std::string> names;
    names.reserve(config_.size());
    for (const auto& [key, value] : config_) names.push_back(key.str());
    return names;
}

Pending<void> CoreConfig::set(const std::string& key, Value value)
{
    return set(Map{{key, std::move(value)}});
}

Pending<void> CoreConfig::set(Map values)
{
    try {
        return client_.call("core.set_config", List{std::move(values)}).discard_value();
    } catch (...) {
        return make_failed<void>(Failure::current());
    }
}

Pending<Map> CoreConfig::fetch(std::vector<std::string> keys)
{
    List names(keys.begin(), keys.end());
    Pending<Value> answer;
    try {
        answer = client_.call("core.get_config_values", List{std::move(names)});
    } catch (...) {
        return make_failed<Map>(Failure::current());
    }
    return answer.then([watch = alive_.watch()](const Value& values) -> Map {
        // An answer that is not a map fails the returned Pending, and nothing is cached.
        if (!values.is_map()) throw OstrelError(Value("core.get_config_values answered no map: " + values.repr()));
        Map answered = values.as_map();
        // None marks a key the daemon lacks: it goes back to the caller but is not cached. Nothing
        // is cached once the object is gone.
        if (CoreConfig* self = watch.get())
            for (const auto& [key, value] : answered)
                if (!value.is_none()) self->config_.set(key, value);
        return answered;
    });
}

int CoreConfig::add_change_callback(ChangeCallback callback)
{
    // Ids start at 1 and are not reused within one object, so removing an old id cannot hit a
    // newer callback.
    const int id = next_callback_id_++;
    change_callbacks_.emplace_back(id, std::move(callback));
    return id;
}

void CoreConfig::remove_change_callback(int id)
{
    // An unknown or already removed id removes nothing.
    std::erase_if(change_callbacks_, [id](const auto& entry) { return entry.first == id; });
}

void CoreConfig::on_configvaluechanged(const std::string& key, const Value& value)
{
    config_.set(key, value);
    // A callback may remove itself or others while they run.
    const auto callbacks = change_callbacks_;
    // Each callback runs only if it is still registered when its turn comes, so one removed by an
    // earlier callback is skipped; callbacks added during the loop wait for the next change.
    for (const auto& [id, callback] : callbacks)
        if (std::ranges::any_of(change_callbacks_, [id](const auto& entry) { return entry.first == id; }))
            callback(key, value);
}

}  // namespace ostrel::ui
