/*
 * Tests the component registry's lifecycle. Probe components write each hook call into a shared
 * trace, and the fixture's virtual loop decides when queued work and timers run. Each test
 * declares components locally, which puts them in the registry by name. It then drives start,
 * stop, pause, resume, shutdown and deregister through the registry and checks hook order, states
 * and the per-component results. Those results only fill in once the loop runs its ready work, so
 * finish runs the loop before reading them.
 */
#include "ostrel/async/component.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ostrel/wire/error.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

// A component whose hooks record themselves in a shared trace and do what
// the test tells them.
class Probe : public Component {
public:
    // The name, interval and dependency names go to the base, and constructing it is what
    // registers it (see DuplicateNamesAreRefused). The trace is held by reference, so the vector
    // must outlive the probe. The default interval is one second of virtual time.
    Probe(std::vector<std::string>& trace, std::string name, std::vector<std::string> depend = {},
          Duration interval = Duration(1))
        : Component(std::move(name), interval, std::move(depend)), trace_(trace)
    {
    }

    // Optional behaviour for each hook; when one is empty that hook succeeds at once. Tests set
    // these to return a gate they resolve later, or an already-failed result, to choose when and
    // how the hook ends.
    std::function<Pending<void>()> on_start, on_stop, on_update, on_pause;
    // Counts every update call, including ones whose on_update fails, so tests can count timer
    // firings.
    int updates = 0;

    Pending<void> start() override { return hook("start", on_start); }
    Pending<void> stop() override { return hook("stop", on_stop); }
    // Update is not written to the trace, so the trace tests see only lifecycle hooks.
    Pending<void> update() override
    {
        ++updates;
        return on_update ? on_update() : make_ready();
    }
    Pending<void> pause() override { return hook("pause", on_pause); }
    // Resume and shutdown have no settable behaviour: they are traced and succeed at once.
    Pending<void> resume() override { return hook("resume", nullptr); }
    Pending<void> shutdown() override { return hook("shutdown", nullptr); }

private:
    // The entry is appended before the hook's function runs, so the trace shows the order hooks
    // were entered even when a hook's result stays pending.
    Pending<void> hook(const std::string& what, const std::function<Pending<void>()>& f)
    {
        trace_.push_back(what + " " + component_name());
        return f ? f() : make_ready();
    }
    std::vector<std::string>& trace_;
};

// Builds a result that has already failed with a runtime_error carrying the given text, for hooks
// that must fail at once.
Pending<void> fail_with(const std::string& message)
{
    return make_failed<void>(Failure(std::runtime_error(message)));
}

struct ComponentTest : ::testing::Test {
    test::VirtualLoop vl;
    // Captures down to DEBUG so the deregister test can count its debug line, while other tests
    // count ERROR lines.
    test::LogCapture capture{log::DEBUG};
    std::vector<std::string> trace;
    // Components declared in a test register here and leave it when destroyed, so the same names
    // can be reused from test to test.
    ComponentRegistry& registry = component_registry();

    // Runs an operation to its end and answers its outcomes.
    ComponentResults finish(Pending<ComponentResults> p)
    {
        // Registry operations never run synchronously, so one run of ready work is needed before
        // the outcome exists.
        vl.loop.run_ready();
        EXPECT_TRUE(p.has_value());
        // Returns an empty list when the outcome never arrived, so the failed EXPECT is reported
        // without calling value() on an unfired result.
        return p.has_value() ? p.value() : ComponentResults{};
    }
};

TEST_F(ComponentTest, DuplicateNamesAreRefused)
{
    Probe a(trace, "A");
    try {
        // The second construction with the same name throws from the constructor, and the first
        // component stays the one registered.
        Probe again(trace, "A");
        FAIL();
    } catch (const ComponentAlreadyRegistered& e) {
        EXPECT_STREQ(e.what(), "Component already registered with name A");
    }
    EXPECT_EQ(&registry.get("A"), &a);
}

TEST_F(ComponentTest, TypedLookupsCheckTheClass)
{
    // A component of another class under its own name, used to show that typed lookups check the
    // real class and not just the name.
    struct Other : Component {
        Other() : Component("Other") {}
    };
    Probe probe(trace, "P");
    Other other;
    EXPECT_EQ(&registry.get_as<Probe>("P"), &probe);
    EXPECT_EQ(registry.find_as<Probe>("P"), &probe);
    // A missing name gives null from find_as, while a wrong class throws from both find_as and
    // get_as.
    EXPECT_EQ(registry.find_as<Probe>("Missing"), nullptr);
    EXPECT_THROW(registry.get_as<Probe>("Missing"), KeyError);
    EXPECT_THROW(registry.get_as<Probe>("Other"), ComponentTypeError);
    EXPECT_THROW(registry.find_as<Probe>("Other"), ComponentTypeError);
}

TEST_F(ComponentTest, StartHookRunsOnTheNextTurnAndDependenciesComeFirst)
{
    // C is declared before its dependencies, so it is the dependency graph and not construction
    // order that makes the trace run A, B, C.
    Probe c(trace, "C", {"B"});
    Probe b(trace, "B", {"A"});
    Probe a(trace, "A");
    auto p = registry.start("C");
    EXPECT_TRUE(trace.empty());  // never synchronous
    EXPECT_EQ(c.get_state(), "Stopped");
    auto results = finish(p);
    EXPECT_EQ(trace, (std::vector<std::string>{"start A", "start B", "start C"}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    // The result list has one entry per requested name, here only C, even though A and B were
    // started too.
    EXPECT_EQ(results[0].value, Value(true));
    for (auto* x : {&a, &b, &c}) EXPECT_EQ(x->get_state(), "Started");
}

TEST_F(ComponentTest, ADependentStartsEvenWhenItsDependencyFails)
{
    Probe a(trace, "A");
    Probe b(trace, "B", {"A"});
    // A's start fails, so A stays Stopped and the failure is logged once. B still starts, and its
    // own result is ok.
    a.on_start = [] { return fail_with("disk missing"); };
    auto results = finish(registry.start("B"));
    EXPECT_EQ(a.get_state(), "Stopped");
    EXPECT_EQ(b.get_state(), "Started");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(capture.count(log::ERROR, "disk missing"), 1u);
}

TEST_F(ComponentTest, TwoStartsInOneTurnRunTheHookOnce)
{
    Probe a(trace, "A");
    // Both requests are queued in the same turn before any hook runs. The hook runs once, and both
    // results report success with value true.
    auto first = registry.start("A");
    auto second = registry.start("A");
    auto r1 = finish(first);
    auto r2 = finish(second);
    EXPECT_EQ(trace, (std::vector<std::string>{"start A"}));
    EXPECT_TRUE(r1[0].ok && r2[0].ok);
    EXPECT_EQ(r2[0].value, Value(true));
}

TEST_F(ComponentTest, NoNamesStartsEverythingAndUnknownNamesRaise)
{
    Probe b(trace, "B", {"A"});
    Probe a(trace, "A");
    // With no names every registered component is started, dependencies first, giving one result
    // each.
    auto results = finish(registry.start());
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(trace, (std::vector<std::string>{"start A", "start B"}));
    // Unknown names throw synchronously from start, pause and get, while stop quietly returns an
    // empty result list.
    EXPECT_THROW(registry.start("Nope"), KeyError);
    EXPECT_THROW(registry.pause(ComponentRegistry::Names{"Nope"}), KeyError);
    EXPECT_THROW(registry.get("Nope"), KeyError);
    EXPECT_TRUE(finish(registry.stop("Nope")).empty());  // stop skips unknown names
}

TEST_F(ComponentTest, StartingAStoppingOrPausedComponentFails)
{
    Probe a(trace, "A");
    finish(registry.start("A"));
    finish(registry.pause(ComponentRegistry::Names{"A"}));
    ASSERT_EQ(a.get_state(), "Paused");
    // Start only accepts a Stopped component. Here A is Paused, so the result carries a
    // ComponentException whose message names the state.
    auto results = finish(registry.start("A"));
    ASSERT_FALSE(results[0].ok);
    const auto* e = results[0].failure.get<ComponentException>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message(), "Trying to start component \"A\" but it is not in a stopped state. Current state: Paused");
    // Two ComponentExceptions with the same message compare equal.
    EXPECT_EQ(*e, ComponentException(e->message()));
}

TEST_F(ComponentTest, StoppingADependencyStopsItsDependentsFirstAndOnce)
{
    Probe a(trace, "A");
    Probe b(trace, "B", {"A"});
    finish(registry.start());
    trace.clear();
    // Both names are given, but B depends on A, so B is stopped first and each stop hook runs
    // once. The request yields a single result entry.
    auto results = finish(registry.stop(ComponentRegistry::Names{"A", "B"}));
    EXPECT_EQ(trace, (std::vector<std::string>{"stop B", "stop A"}));
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(a.get_state(), "Stopped");
    EXPECT_EQ(b.get_state(), "Stopped");
}

TEST_F(ComponentTest, StopResultsDependOnWhenTheHookFinishes)
{
    Probe now(trace, "Now");
    Probe later(trace, "Later");
    Probe broken(trace, "Broken");
    Pending<void> gate;
    // The gate is never resolved by the loop, so Later's stop stays open until the test resolves
    // it, and the component sits in Stopping meanwhile.
    later.on_stop = [&] { return gate; };
    broken.on_stop = [] { return fail_with("cannot stop"); };
    finish(registry.start());

    auto r = finish(registry.stop("Now"));
    EXPECT_EQ(now.get_state(), "Stopped");
    EXPECT_TRUE(r[0].ok);
    EXPECT_TRUE(r[0].value.is_none());  // finished at once: no value

    auto pending = registry.stop("Later");
    vl.loop.run_ready();
    EXPECT_EQ(later.get_state(), "Stopping");
    EXPECT_FALSE(pending.is_ready());
    // Resolving the gate completes the stop without another loop turn, and a stop that finished
    // later reports value true.
    gate.resolve();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending.value()[0].value, Value(true));
    EXPECT_EQ(later.get_state(), "Stopped");

    r = finish(registry.stop("Broken"));
    ASSERT_FALSE(r[0].ok);  // a failure at once is a failure, never a stop
    EXPECT_EQ(r[0].failure.message(), "cannot stop");
    // After a failed stop the component is back in Started, and the failure is logged once as well
    // as returned.
    EXPECT_EQ(broken.get_state(), "Started");
    EXPECT_EQ(capture.count(log::ERROR, "cannot stop"), 1u);
}

// With interval 2 the trace goes: start gives update 1 at once; advancing 4 s adds updates at 2
// and 4 (3); the failing update at 6 makes 4 and ends the timer. Pause then resume starts it again
// with one update at once (5), and 2 s later comes 6.
TEST_F(ComponentTest, UpdatesRunWhileStartedAndStopOnFailure)
{
    Probe a(trace, "A", {}, Duration(2));
    bool fail = false;
    a.on_update = [&] { return fail ? fail_with("update broke") : make_ready(); };
    finish(registry.start("A"));
    EXPECT_EQ(a.updates, 1);  // first update at once
    vl.loop.advance(Duration(4));
    EXPECT_EQ(a.updates, 3);
    fail = true;
    vl.loop.advance(Duration(2));
    EXPECT_EQ(a.updates, 4);
    vl.loop.advance(Duration(10));
    EXPECT_EQ(a.updates, 4);  // no more until resumed or restarted
    EXPECT_EQ(capture.count(log::ERROR, "update broke"), 1u);

    fail = false;
    finish(registry.pause(ComponentRegistry::Names{"A"}));
    finish(registry.resume(ComponentRegistry::Names{"A"}));
    EXPECT_EQ(a.updates, 5);
    vl.loop.advance(Duration(2));
    EXPECT_EQ(a.updates, 6);
}

// Components started at different moments are updated at once, then at the
// same moments as the others of their interval: one wake of the loop for all
// of them. The virtual clock starts on a whole hour, a multiple of 2 s.
TEST_F(ComponentTest, ComponentsOfOneIntervalAreUpdatedTogether)
{
    // Both use a 2 s interval. A starts at 0.3 and B at 1.2, and the test then advances to 6.0 in
    // total.
    Probe a(trace, "A", {}, Duration(2));
    Probe b(trace, "B", {}, Duration(2));
    const TimePoint epoch = vl.loop.now();
    std::vector<double> a_at, b_at;
    const auto record = [&](std::vector<double>& at) {
        return [&] {
            // Elapsed seconds are rounded to tenths so floating-point drift in the virtual clock
            // does not break the comparison.
            at.push_back(std::round(Duration(vl.loop.now() - epoch).count() * 10) / 10);
            return make_ready();
        };
    };
    a.on_update = record(a_at);
    b.on_update = record(b_at);
    vl.loop.advance(Duration(0.3));
    finish(registry.start("A"));
    vl.loop.advance(Duration(0.9));
    finish(registry.start("B"));
    vl.loop.advance(Duration(4.8));
    // Each first update comes at its own start time. Later ones land on the shared multiples of 2,
    // so both lists end 2, 4, 6.
    EXPECT_EQ(a_at, (std::vector<double>{0.3, 2, 4, 6}));
    EXPECT_EQ(b_at, (std::vector<double>{1.2, 2, 4, 6}));
}

// A component that keeps the base's update (it counts the calls it passes
// on): the first call at start ends its timer, as each start and resume
// does again, while a component with update work goes on being updated.
class WithoutUpdateWork : public Component {
public:
    // Uses the base's default interval.
    explicit WithoutUpdateWork(std::string name) : Component(std::move(name)) {}
    int updates = 0;
    Pending<void> update() override
    {
        ++updates;
        // Passing the call on to the base is what ends this component's timer after the first
        // update.
        return Component::update();
    }
};

TEST_F(ComponentTest, AComponentWithoutUpdateWorkIsUpdatedOnlyWhenItsTimerStarts)
{
    WithoutUpdateWork idle("Idle");
    Probe busy(trace, "Busy");
    // Busy keeps the 1 s default: one update at start, then one per second, so 5 s later it has 6.
    finish(registry.start());
    EXPECT_EQ(idle.updates, 1);
    vl.loop.advance(Duration(5));
    EXPECT_EQ(idle.updates, 1);
    EXPECT_EQ(busy.updates, 6);

    finish(registry.pause(ComponentRegistry::Names{"Idle"}));
    // Resume starts the timer again and gives Idle one more update (2), after which it stays idle.
    finish(registry.resume(ComponentRegistry::Names{"Idle"}));
    vl.loop.advance(Duration(5));
    EXPECT_EQ(idle.updates, 2);

    finish(registry.stop("Idle"));
    // A restart likewise gives exactly one update (3). Busy ran all along: 6 + 5 + 5 = 16.
    finish(registry.start("Idle"));
    vl.loop.advance(Duration(5));
    EXPECT_EQ(idle.updates, 3);
    EXPECT_EQ(idle.get_state(), "Started");
    EXPECT_EQ(busy.updates, 16);
}

TEST_F(ComponentTest, PausedComponentsGetNoUpdatesAndPauseIgnoresOtherStates)
{
    Probe a(trace, "A");
    Probe idle(trace, "Idle");
    finish(registry.start("A"));
    // Pausing with no names only acts on Started components, so the result list has one entry.
    auto r = finish(registry.pause());
    EXPECT_EQ(r.size(), 1u);  // Idle is Stopped: passed over
    EXPECT_EQ(idle.get_state(), "Stopped");
    const int before = a.updates;
    vl.loop.advance(Duration(5));
    EXPECT_EQ(a.updates, before);
    // Resuming a component that is not Paused is passed over and yields no result entry.
    EXPECT_TRUE(finish(registry.resume("Idle")).empty());
    // A failing pause leaves the component started and reports the failure.
    finish(registry.resume("A"));
    a.on_pause = [] { return fail_with("busy"); };
    // The pause hook fails, so the result is a failure and A stays Started.
    r = finish(registry.pause("A"));
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(a.get_state(), "Started");
}

TEST_F(ComponentTest, ShutdownStopsDependentsFirstThenRunsEveryShutdownHook)
{
    Probe a(trace, "A");
    Probe b(trace, "B", {"A"});
    Probe idle(trace, "Idle");
    // Starting B also starts A, its dependency; Idle is never started.
    finish(registry.start(ComponentRegistry::Names{"B"}));
    trace.clear();
    auto r = finish(registry.shutdown());
    // Started components are stopped dependents first. Then every registered component gets its
    // shutdown hook, including the never-started Idle.
    EXPECT_EQ(trace, (std::vector<std::string>{"stop B", "stop A", "shutdown A", "shutdown B", "shutdown Idle"}));
    // There is one result per registered component.
    EXPECT_EQ(r.size(), 3u);
}

TEST_F(ComponentTest, DeregisterStopsDependentsButRemovesOnlyTheComponent)
{
    Probe a(trace, "A");
    Probe b(trace, "B", {"A"});
    finish(registry.start());
    // Deregistering A first stops B, its dependent. It then removes only A, leaving B registered
    // but Stopped, and logs a debug line.
    auto done = registry.deregister(a);
    vl.loop.run_ready();
    EXPECT_TRUE(done.has_value());
    EXPECT_FALSE(registry.contains("A"));
    EXPECT_TRUE(registry.contains("B"));
    EXPECT_EQ(b.get_state(), "Stopped");
    EXPECT_EQ(capture.count(log::DEBUG, "Deregistering Component: A"), 1u);
    // A component no longer registered gives a result that is already done.
    EXPECT_TRUE(registry.deregister(a).has_value());  // not registered: done at once
}

TEST_F(ComponentTest, ADependencyCycleFailsInsteadOfRecursing)
{
    Probe a(trace, "A", {"B"});
    Probe b(trace, "B", {"A"});
    // A needs B and B needs A. The start fails with a ComponentException naming the path instead
    // of recursing, and A stays Stopped.
    auto r = finish(registry.start("A"));
    ASSERT_FALSE(r[0].ok);
    ASSERT_TRUE(r[0].failure.is<ComponentException>());
    EXPECT_EQ(r[0].failure.get<ComponentException>()->message(), "Dependency cycle between components: A -> B -> A");
    EXPECT_EQ(a.get_state(), "Stopped");
    // Stop also returns on the cycle, with one result for A.
    EXPECT_TRUE(finish(registry.stop("A")).size() == 1u);  // stop terminates too
}

TEST_F(ComponentTest, ADestroyedComponentIsNeverTouchedByWorkItQueued)
{
    auto a = std::make_unique<Probe>(trace, "A");
    auto p = registry.start("A");
    // The component is destroyed before the queued start runs. The queued work then runs no hook
    // and fails the result with a "destroyed while starting" message, and the name is gone from
    // the registry.
    a.reset();
    vl.loop.run_ready();
    EXPECT_TRUE(trace.empty());
    EXPECT_FALSE(registry.contains("A"));
    ASSERT_TRUE(p.has_value());
    ASSERT_FALSE(p.value()[0].ok);
    EXPECT_EQ(p.value()[0].failure.get<ComponentException>()->message(), "Component A was destroyed while starting");
}

}  // namespace
}  // namespace ostrel
