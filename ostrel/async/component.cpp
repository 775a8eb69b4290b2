/*
 * Runs each component's state machine and the registry that orders work across components. A
 * component moves between Stopped, Starting, Started, Stopping and Paused through its *_component
 * methods. Each one calls a virtual hook and changes state and the update timer only after the
 * hook settles. Any callback that can run later reaches the component only through a weak handle
 * from self_, and gives up when that handle is empty. The registry follows dependency names
 * recursively for start and stop, and all_settled gathers every component's outcome into one list.
 */
#include "ostrel/async/component.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel {

namespace {

OSTREL_LOGGER("ostrel.async.component");

// The one place start and stop failures are written to the log, at error level.
void log_failure(const Failure& f)
{
    logger().error("{}", f.describe());
}

}  // namespace

// what() returns the message, then a line break, then the captured stack text.
ComponentException::ComponentException(std::string message)
    : message_(std::move(message)), stack_(stack_text(4, 1)), text_(message_ + "\n" + stack_)
{
}

// ----- Component ------------------------------------------------------------

Component::Component(std::string name, Duration interval, std::vector<std::string> depend)
    : name_(std::move(name)), interval_(interval), depend_(std::move(depend))
{
    // Registration happens inside the constructor, so a taken name throws and no object is made;
    // the registry keeps a raw pointer until the destructor removes it.
    component_registry().add(*this);
}

Component::~Component()
{
    // Cancel the update timer first: its callbacks must never reach a
    // half-destroyed object.
    stop_timer();
    // After this, the weak handles held by pending start, stop and timer lambdas come back empty,
    // so those lambdas return without touching this object.
    self_.revoke();
    // Passing false also removes this name from every dependents_ list.
    component_registry().remove(*this, false);
    // Whoever waits for a start that can no longer happen hears so.
    if (auto waiting = std::exchange(starting_, std::nullopt))
        waiting->reject(ComponentException(fmt::format("Component {} was destroyed while starting", name_)));
}

// start() is deferred with call_soon, so the caller always gets the Pending before the hook runs,
// and calls made while Starting share the starting_ Pending. Started answers true at once;
// Stopping and Paused fail with a ComponentException that names the state.
Pending<Value> Component::start_component()
{
    if (state_ == STOPPED) {
        state_ = STARTING;
        Pending<Value> started;
        starting_ = started;
        const auto weak = self_.watch();
        Loop::current().call_soon([weak] {
            Component* const self = weak.get();
            if (!self) return;
            maybe_pending([self] { return self->start(); })
                .add_callbacks(
                    [weak] {
                        Component* const self = weak.get();
                        if (!self) return;
                        self->state_ = STARTED;
                        // starting_ is set in the same step that enters Starting; only the
                        // destructor clears it otherwise, and after that the handle is empty.
                        auto done = *std::exchange(self->starting_, std::nullopt);
                        self->start_timer();
                        done.resolve(Value(true));
                    },
                    [weak](const Failure& f) {
                        Component* const self = weak.get();
                        if (!self) return;
                        // A failed start goes back to Stopped, so a later call tries again from
                        // the beginning.
                        self->state_ = STOPPED;
                        auto done = *std::exchange(self->starting_, std::nullopt);
                        log_failure(f);
                        done.reject(f);
                    });
        });
        return started;
    }
    if (state_ == STARTING) return *starting_;
    if (state_ == STARTED) return make_ready(Value(true));
    return make_failed<Value>(ComponentException(fmt::format(
        "Trying to start component \"{}\" but it is not in a stopped state. Current state: {}", name_, state_)));
}

Pending<Value> Component::stop_component(Pending<Value>* real)
{
    // Starting, Started and Paused all take this path; Stopped gets an empty Value.
    if (state_ != STOPPED && state_ != STOPPING) {
        state_ = STOPPING;
        const auto weak = self_.watch();
        // Unlike start(), the stop hook runs here and now; if it settles at once, the callbacks
        // below have already run before the state check further down.
        auto hook = maybe_pending([this] { return stop(); });
        Pending<Value> result = hook.then([weak]() -> Value {
                                        if (Component* const alive = weak.get()) {
                                            alive->state_ = STOPPED;
                                            alive->stop_timer();
                                            alive->stopping_.reset();
                                        }
                                        return Value(true);
                                    })
                                    .on_error([weak](const Failure& f) -> Value {
                                        if (Component* const alive = weak.get()) {
                                            // A failed stop leaves the component Started and
                                            // rethrows, so the caller's Pending fails too.
                                            alive->state_ = STARTED;
                                            alive->stopping_.reset();
                                        }
                                        log_failure(f);
                                        f.rethrow();
                                    });
        if (real) *real = result;
        // Still Stopping means the hook has not settled yet. Keeping the Pending in stopping_ lets
        // later stop calls wait on the same stop.
        if (state_ == STOPPING) {
            stopping_ = result;
            return result;
        }
        // Finished at once: a success answers no value; a failure (logged
        // already) reaches the caller, which must not take it for a stop.
        if (result.has_failed()) return result;
        return make_ready(Value());
    }
    if (state_ == STOPPING) {
        if (real) *real = *stopping_;
        return *stopping_;
    }
    if (real) *real = make_ready(Value());
    return make_ready(Value());
}

// There is no state check here; the registry calls it only for Started components. If pause()
// fails, the state and timer stay as they were.
Pending<Value> Component::pause_component()
{
    const auto weak = self_.watch();
    return maybe_pending([this] { return pause(); }).then([weak]() -> Value {
        if (Component* const alive = weak.get()) {
            alive->state_ = PAUSED;
            alive->stop_timer();
        }
        return Value();
    });
}

Pending<Value> Component::resume_component()
{
    const auto weak = self_.watch();
    // The timer restarts only after resume() succeeds, and the first update runs when it starts.
    return maybe_pending([this] { return resume(); }).then([weak]() -> Value {
        if (Component* const alive = weak.get()) {
            alive->state_ = STARTED;
            alive->start_timer();
        }
        return Value();
    });
}

Pending<Value> Component::shutdown_component()
{
    Pending<Value> stopped;
    // shutdown() runs only once the underlying stop outcome settles, and when it is done the
    // answer is an empty Value.
    stop_component(&stopped);
    const auto weak = self_.watch();
    return stopped.then([weak](const Value&) -> Pending<Value> {
        Component* const alive = weak.get();
        if (!alive) return make_ready(Value());
        return maybe_pending([c = alive] { return c->shutdown(); }).then([]() { return Value(); });
    });
}

void Component::start_timer()
{
    // Stopping any earlier timer first means a second start_timer never leaves two timers calling
    // update.
    stop_timer();
    const auto weak = self_.watch();
    timer_ = std::make_unique<LoopingCall>(Loop::current(), [weak]() -> Pending<void> {
        Component* const alive = weak.get();
        if (!alive) return make_ready();
        // Example: a component that keeps the base update() sets without_update_work_ on the first
        // call, which happens as the timer starts. The timer stops after that one run, and because
        // the flag stays set, each later timer ends the same way.
        Pending<void> updated = alive->update();
        // Stopped, not dropped: the timer is running this call.
        if (alive->without_update_work_ && alive->timer_) alive->timer_->stop();
        return updated;
    });
    const std::string name = name_;
    // On the shared grid: the components' timers of one interval wake the
    // loop once for all of them, and their requests leave together.
    timer_->start(interval_, true, LoopingCall::Grid::SHARED)
        .add_callbacks([] {},
                       [name](const Failure& f) {
                           // Once an update fails, the LoopingCall's Pending fails and updates
                           // stop until start_timer runs again.
                           logger().error(
                               "Component {} update failed, no more updates until it is started or resumed again: {}",
                               name, f.describe());
                       });
}

void Component::stop_timer()
{
    // Does nothing when there is no timer, as with the destructor's call on a component that never
    // started.
    if (timer_) timer_->stop();
    timer_.reset();
}

// ----- ComponentRegistry ----------------------------------------------------

ComponentRegistry& component_registry()
{
    // Created on first use and shared by every component in the process.
    static ComponentRegistry registry;
    return registry;
}

void ComponentRegistry::add(Component& c)
{
    // The name is checked before anything changes, so a refused component leaves both lists as
    // they were.
    if (contains(c.component_name()))
        throw ComponentAlreadyRegistered("Component already registered with name " + c.component_name());
    components_.emplace_back(c.component_name(), &c);
    for (const auto& dep : c.component_depend()) {
        auto it = std::find_if(dependents_.begin(), dependents_.end(), [&](const auto& e) { return e.first == dep; });
        // Each dependency name gets one entry, made the first time it is named, even before a
        // component of that name exists. Example: if C and D both depend on "db", the entry is
        // {"db": ["C", "D"]}.
        if (it == dependents_.end()) it = dependents_.insert(dependents_.end(), {dep, {}});
        it->second.push_back(c.component_name());
    }
}

void ComponentRegistry::remove(Component& c, bool keep_dependents)
{
    std::erase_if(components_, [&](const auto& e) { return e.second == &c; });
    // Deregistering passes true and leaves dependents_ as it was.
    if (keep_dependents) return;
    // A destroyed object's dependency declarations go with it, so a later
    // component of the same name starts with a clean slate.
    for (auto& [name, list] : dependents_) std::erase(list, c.component_name());
}

Component* ComponentRegistry::find(std::string_view name) const
{
    // A linear scan; at most one entry can match because add refuses a taken name.
    for (const auto& [n, c] : components_)
        if (n == name) return c;
    return nullptr;
}

Component& ComponentRegistry::get(std::string_view name) const
{
    if (Component* c = find(name)) return *c;
    throw KeyError(std::string(name));
}

bool ComponentRegistry::contains(std::string_view name) const
{
    return find(name) != nullptr;
}

void ComponentRegistry::throw_type_error(std::string_view name)
{
    throw ComponentTypeError(fmt::format("Component {} is not of the class asked for", name));
}

ComponentRegistry::Names ComponentRegistry::names() const
{
    Names out;
    for (const auto& [n, c] : components_) out.push_back(n);
    return out;
}

ComponentRegistry::Names ComponentRegistry::resolve(const Names& names) const
{
    return names.empty() ? this->names() : names;
}

Pending<ComponentResults> ComponentRegistry::start(const Names& names)
{
    return start_chain(resolve(names), {});
}

// chain holds the names whose dependencies are being started on the current path; a name found in
// it closes a loop.
Pending<ComponentResults> ComponentRegistry::start_chain(const Names& names, std::vector<std::string> chain)
{
    std::vector<Pending<Value>> results;
    for (const auto& name : names) {
        Component& c = get(name);
        // Example: A depends on B and B depends on A. Starting A recurses to B and then back to A
        // with chain [A, B], which fails with "Dependency cycle between components: A -> B -> A".
        if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
            std::string path;
            for (const auto& n : chain) path += n + " -> ";
            results.push_back(make_failed<Value>(
                ComponentException(fmt::format("Dependency cycle between components: {}{}", path, name))));
            continue;
        }
        if (c.component_depend().empty()) {
            results.push_back(c.start_component());
            continue;
        }
        auto deeper = chain;
        deeper.push_back(name);
        const auto weak = c.self_.watch();
        const std::string cname = name;
        // The component starts even when a dependency failed to start.
        results.push_back(start_chain(c.component_depend(), std::move(deeper))
                              .then([weak, cname](const ComponentResults& deps) -> Pending<Value> {
                                  // Only a cycle failure is passed up, recognised by its message
                                  // text, so every component on the loop fails instead of
                                  // starting. Other dependency failures are ignored.
                                  for (const auto& d : deps)
                                      if (!d.ok && d.failure.is<ComponentException>() &&
                                          d.failure.message().starts_with("Dependency cycle"))
                                          return make_failed<Value>(d.failure);
                                  Component* const alive = weak.get();
                                  // A component destroyed while its dependencies started is
                                  // reported as a KeyError naming it.
                                  if (!alive) return make_failed<Value>(KeyError(cname));
                                  return alive->start_component();
                              }));
    }
    return all_settled(std::move(results));
}

Pending<ComponentResults> ComponentRegistry::stop(const Names& names)
{
    return stop_chain(resolve(names), {});
}

// Dependents are stopped before the component they depend on, so this recursion follows
// dependents_, not depend.
Pending<ComponentResults> ComponentRegistry::stop_chain(const Names& names, std::vector<std::string> chain)
{
    std::vector<std::string> handled;
    std::vector<Pending<Value>> results;
    for (const auto& name : names) {
        // handled holds dependents already stopped through an earlier name in this list. Example:
        // B depends on A and the names are [A, B]. A's dependents [B] are stopped first and
        // recorded, so B is skipped when it comes up.
        if (std::find(handled.begin(), handled.end(), name) != handled.end() || !contains(name)) continue;
        // A dependency cycle would otherwise recurse without end.
        if (std::find(chain.begin(), chain.end(), name) != chain.end()) continue;
        Names deps;
        for (const auto& [n, list] : dependents_)
            if (n == name) deps = list;
        // Dependents that are no longer registered are dropped; a component with none left is
        // stopped directly.
        std::erase_if(deps, [&](const std::string& d) { return !contains(d); });
        Component& c = get(name);
        if (deps.empty()) {
            results.push_back(c.stop_component());
            continue;
        }
        auto deeper = chain;
        deeper.push_back(name);
        handled.insert(handled.end(), deps.begin(), deps.end());
        const auto weak = c.self_.watch();
        // The component is stopped after its dependents settle, whether or not their stops failed.
        results.push_back(stop_chain(deps, std::move(deeper)).then([weak](const ComponentResults&) -> Pending<Value> {
            Component* const alive = weak.get();
            if (!alive) return make_ready(Value());
            return alive->stop_component();
        }));
    }
    return all_settled(std::move(results));
}

Pending<ComponentResults> ComponentRegistry::pause(const Names& names)
{
    std::vector<Pending<Value>> results;
    for (const auto& name : resolve(names)) {
        Component& c = get(name);
        // Components in any other state are skipped and add no entry to the results.
        if (c.get_state() == Component::STARTED) results.push_back(c.pause_component());
    }
    return all_settled(std::move(results));
}

Pending<ComponentResults> ComponentRegistry::resume(const Names& names)
{
    std::vector<Pending<Value>> results;
    for (const auto& name : resolve(names)) {
        Component& c = get(name);
        if (c.get_state() == Component::PAUSED) results.push_back(c.resume_component());
    }
    return all_settled(std::move(results));
}

Pending<ComponentResults> ComponentRegistry::shutdown()
{
    // Every registered component is stopped in dependency order, then gets its shutdown hook. The
    // stop inside shutdown_component finds it already Stopped.
    return stop().then([this](const ComponentResults&) {
        std::vector<Pending<Value>> results;
        for (const auto& [name, c] : components_) results.push_back(c->shutdown_component());
        return all_settled(std::move(results));
    });
}

Pending<void> ComponentRegistry::deregister(Component& component)
{
    const bool registered =
        std::any_of(components_.begin(), components_.end(), [&](const auto& e) { return e.second == &component; });
    // An object that is no longer registered gets a ready Pending without a stop.
    if (!registered) return make_ready();
    logger().debug("Deregistering Component: {}", component.component_name());
    const auto weak = component.self_.watch();
    // Stopping by name also stops its registered dependents first. The entry is removed
    // afterwards, with dependents_ kept, and only if the object still exists.
    return stop(Names{component.component_name()}).then([this, weak](const ComponentResults&) {
        if (Component* const alive = weak.get()) remove(*alive, true);
    });
}

}  // namespace ostrel
