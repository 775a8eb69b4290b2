// Components: the named long-lived services of a process.
//
// A Component registers itself under its name when constructed and leaves
// the registry when destroyed; whoever created it owns it. The registry
// starts components after the components they depend on and stops them
// after the components that depend on them. While a component is
// "Started", the loop calls its update hook on a repeating timer: at once,
// then on the loop clock's multiples of its interval, which components of
// the same interval share (one wake of the loop for all of them).
//
// All of it runs on the event-loop thread. Registry operations never fail as
// a whole: they answer one Outcome per component operation they waited for.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

class ComponentAlreadyRegistered : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A component looked up as a type it is not: a wiring fault of the program,
// reported at the lookup rather than as undefined behaviour later.
class ComponentTypeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A lifecycle error with the innermost frames of the place that raised it.
class ComponentException : public std::exception {
public:
    explicit ComponentException(std::string message);
    const std::string& message() const { return message_; }
    const std::string& stack() const { return stack_; }
    const char* what() const noexcept override { return text_.c_str(); }
    friend bool operator==(const ComponentException& a, const ComponentException& b)
    {
        return a.message_ == b.message_;
    }

private:
    std::string message_;
    std::string stack_;
    std::string text_;
};

using ComponentResults = std::vector<Outcome<Value>>;

class Component {
public:
    static constexpr std::string_view STOPPED = "Stopped";
    static constexpr std::string_view STARTING = "Starting";
    static constexpr std::string_view STARTED = "Started";
    static constexpr std::string_view STOPPING = "Stopping";
    static constexpr std::string_view PAUSED = "Paused";

    // Registers the component; throws ComponentAlreadyRegistered
    // "Component already registered with name <name>" for a taken name.
    explicit Component(std::string name, Duration interval = Duration(1), std::vector<std::string> depend = {});
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    const std::string& component_name() const { return name_; }
    Duration component_interval() const { return interval_; }
    const std::vector<std::string>& component_depend() const { return depend_; }
    // One of the five state texts above.
    std::string_view get_state() const { return state_; }

    // Lifecycle hooks; each may finish at once or later.
    virtual Pending<void> start() { return make_ready(); }
    virtual Pending<void> stop() { return make_ready(); }
    // The base has no update work: its first call, made when the timer
    // starts, ends the timer, so a component without periodic work does not
    // wake the loop for nothing at each interval.
    virtual Pending<void> update()
    {
        without_update_work_ = true;
        return make_ready();
    }
    virtual Pending<void> shutdown() { return make_ready(); }
    virtual Pending<void> pause() { return make_ready(); }
    virtual Pending<void> resume() { return make_ready(); }

private:
    friend class ComponentRegistry;

    Pending<Value> start_component();
    // The stop as callers see it; `real` receives the underlying outcome.
    Pending<Value> stop_component(Pending<Value>* real = nullptr);
    Pending<Value> pause_component();
    Pending<Value> resume_component();
    Pending<Value> shutdown_component();
    void start_timer();
    void stop_timer();

    std::string name_;
    Duration interval_;
    std::vector<std::string> depend_;
    std::string_view state_ = STOPPED;
    std::unique_ptr<LoopingCall> timer_;
    bool without_update_work_ = false;
    std::optional<Pending<Value>> starting_;
    std::optional<Pending<Value>> stopping_;
    // Lambdas waiting on the loop hold a weak reference, so a component
    // destroyed meanwhile is never touched.
    Liveness<Component> self_{this};
};

class ComponentRegistry {
public:
    // Names: empty means every registered component, in registration order.
    using Names = std::vector<std::string>;

    // The registered component; throws KeyError for an unknown name.
    Component& get(std::string_view name) const;
    bool contains(std::string_view name) const;
    // The component registered as `name`, as the class its owner made it:
    // throws KeyError for an unknown name and ComponentTypeError when it is
    // of another class.
    template <class T>
    T& get_as(std::string_view name) const
    {
        return checked_cast<T>(get(name), name);
    }
    // As get_as, but nullptr when nothing is registered under `name`.
    template <class T>
    T* find_as(std::string_view name) const
    {
        Component* found = find(name);
        return found ? &checked_cast<T>(*found, name) : nullptr;
    }
    // Registered names in registration order.
    Names names() const;

    Pending<ComponentResults> start(const Names& names = {});
    Pending<ComponentResults> stop(const Names& names = {});
    Pending<ComponentResults> pause(const Names& names = {});
    Pending<ComponentResults> resume(const Names& names = {});
    Pending<ComponentResults> shutdown();
    Pending<void> deregister(Component& component);

    Pending<ComponentResults> start(const std::string& name) { return start(Names{name}); }
    Pending<ComponentResults> stop(const std::string& name) { return stop(Names{name}); }
    Pending<ComponentResults> pause(const std::string& name) { return pause(Names{name}); }
    Pending<ComponentResults> resume(const std::string& name) { return resume(Names{name}); }

private:
    friend class Component;
    Component* find(std::string_view name) const;
    template <class T>
    static T& checked_cast(Component& c, std::string_view name)
    {
        if (auto* typed = dynamic_cast<T*>(&c)) return *typed;
        throw_type_error(name);
    }
    [[noreturn]] static void throw_type_error(std::string_view name);
    void add(Component& c);
    void remove(Component& c, bool keep_dependents);
    Names resolve(const Names& names) const;
    Pending<ComponentResults> start_chain(const Names& names, std::vector<std::string> chain);
    Pending<ComponentResults> stop_chain(const Names& names, std::vector<std::string> chain);

    std::vector<std::pair<std::string, Component*>> components_;
    // name -> names of the components that named it as a dependency.
    std::vector<std::pair<std::string, Names>> dependents_;
};

// The registry of this process.
ComponentRegistry& component_registry();

// The registry's operations as plain functions.
namespace component {
inline Component& get(std::string_view name)
{
    return component_registry().get(name);
}
inline Pending<ComponentResults> start(const ComponentRegistry::Names& names = {})
{
    return component_registry().start(names);
}
inline Pending<ComponentResults> stop(const ComponentRegistry::Names& names = {})
{
    return component_registry().stop(names);
}
inline Pending<ComponentResults> pause(const ComponentRegistry::Names& names = {})
{
    return component_registry().pause(names);
}
inline Pending<ComponentResults> resume(const ComponentRegistry::Names& names = {})
{
    return component_registry().resume(names);
}
inline Pending<ComponentResults> shutdown()
{
    return component_registry().shutdown();
}
inline Pending<void> deregister(Component& c)
{
    return component_registry().deregister(c);
}
}  // namespace component

}  // namespace ostrel
