/*
 * Keeps the daemon's filter tree between updates: get answers the kept tree or fetches one,
 * answered schedules one delayed fetch unless a fetch runs, a refresh waits or the client is
 * disconnected, and clear forgets the tree and bumps the generation so fetches already running
 * settle nothing.
 */
#include "ostrel/ui/web/api/filter_tree_cache.hpp"

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.api.filter_tree_cache");

}  // namespace

FilterTreeCache::~FilterTreeCache()
{
    alive_.revoke();
    refresh_.cancel();
}

Pending<Value> FilterTreeCache::get()
{
    if (tree_) return make_ready(*tree_);
    return fetch();
}

void FilterTreeCache::answered()
{
    if (fetching_ || refresh_.active() || !ui::client().connected()) return;
    refresh_ = Loop::current().call_later(REFRESH_DELAY, alive_.guard([this] {
        fetch().add_callbacks(
            [](const Value&) {},
            [](const Failure& failure) { logger().debug("Fetching the filter tree failed: {}", failure.message()); });
    }));
}

void FilterTreeCache::clear()
{
    ++generation_;
    tree_.reset();
    fetching_ = false;
    refresh_.cancel();
}

Pending<Value> FilterTreeCache::fetch()
{
    fetching_ = true;
    const std::uint64_t generation = generation_;
    const auto settle = [watch = alive_.watch(), generation](const std::optional<Value>& tree) {
        FilterTreeCache* self = watch.get();
        // An answer from before clear() or after destruction leaves fetching_ and tree_ to
        // whatever owns them now.
        if (!self || self->generation_ != generation) return;
        self->fetching_ = false;
        if (tree) self->tree_ = *tree;
    };
    return maybe_pending([] { return ui::client().call("core.get_filter_tree"); })
        .then([settle](const Value& tree) {
            settle(tree);
            return tree;
        })
        .on_error([settle](const Failure& failure) -> Value {
            // A failure still clears fetching_, so the next answered() can ask again.
            settle(std::nullopt);
            failure.rethrow();
        });
}

}  // namespace ostrel::web
