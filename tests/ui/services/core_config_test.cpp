/*
 * Checks CoreConfig, a local copy of the daemon's configuration that is read and written through a
 * Client. The fixture starts the client against a ScriptedDaemon whose responder serves
 * core.get_config, core.set_config and core.get_config_values from daemon_config. The tests drive
 * the copy through start_config, set, fetch and stop. They show that writes only send calls, while
 * the copy changes when a ConfigValueChangedEvent arrives. They also show that change callbacks
 * run after the copy is updated, that a stale or after-stop answer leaves the copy as it is, and
 * that failures reach the caller without touching the copy.
 */
#include "ostrel/ui/services/core_config.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/wire/error.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

using test::ScriptedDaemon;

class CoreConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Answers at once from daemon_config: the whole map for a read, a null Value for a write,
        // and for core.get_config_values a map of every asked key, with a null Value for keys the
        // map lacks. Returning nullopt for any other method leaves the call unanswered, and later
        // tests use that to settle results by hand.
        daemon.responder = [this](const ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_config") return Value(daemon_config);
            if (call.method == "core.set_config") return Value();
            if (call.method == "core.get_config_values") {
                Map answer;
                for (const auto& key : call.args.at(0).as_list()) {
                    const Value* held = daemon_config.find(key);
                    answer.set(key, held ? *held : Value());
                }
                return Value(answer);
            }
            return std::nullopt;
        };
        client.start_standalone(daemon.factory());
    }

    // The has_value check right after the call holds only because the responder answers at once; a
    // failed ASSERT here returns from this helper alone, not from the test.
    void start() { ASSERT_TRUE(config->start_config().has_value()); }

    // Collects what iterating the copy yields; the first test expects the keys in daemon_config's
    // order, max_active_limit then download_location.
    std::vector<Value> iterated() const { return {config->begin(), config->end()}; }

    test::VirtualLoop vl;
    ScriptedDaemon daemon;
    Map daemon_config{{"max_active_limit", 8}, {"download_location", "/srv/torrents"}};
    Client client;
    // Held by pointer so a test can destroy the copy and build another on the same client while
    // events keep flowing.
    std::unique_ptr<CoreConfig> config = std::make_unique<CoreConfig>(client);
};

TEST_F(CoreConfigTest, EmptyUntilStartedThenHoldsTheDaemonsConfiguration)
{
    // Before start_config the copy holds nothing, so contains is false and at throws KeyError
    // rather than giving a null Value.
    EXPECT_TRUE(iterated().empty());
    EXPECT_FALSE(config->contains("max_active_limit"));
    EXPECT_THROW(config->at("max_active_limit"), KeyError);

    const Pending<Map> loaded = config->start_config();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded.value(), daemon_config);
    EXPECT_EQ(iterated(), (std::vector<Value>{"max_active_limit", "download_location"}));
    EXPECT_EQ((*config)["max_active_limit"], Value(8));
    // get falls back to the given default, 3 here, for a key the copy lacks, while at throws for
    // the same key.
    EXPECT_EQ(config->get("missing", 3), Value(3));
    EXPECT_THROW(config->at("missing"), KeyError);

    // stop empties the copy again.
    config->stop();
    EXPECT_TRUE(iterated().empty());
}

TEST_F(CoreConfigTest, WriteGoesToTheDaemonAndTheCopyFollowsItsEvent)
{
    start();
    // The write is ready at once because the scripted daemon answers set_config with a null Value,
    // yet the copy still shows 8 until the event arrives.
    EXPECT_TRUE(config->set("max_active_limit", 10).is_ready());
    const auto writes = daemon.calls_to("core.set_config");
    ASSERT_EQ(writes.size(), 1u);
    // A single-key set is sent as one argument, a map of that key to its new value, the same shape
    // a form write sends.
    EXPECT_EQ(Value(writes[0].args), Value(List{Map{{"max_active_limit", 10}}}));
    EXPECT_EQ(config->at("max_active_limit"), Value(8));

    // The event's arguments are the key and its new value; applying it moves the copy from 8 to
    // 10.
    daemon.emit("ConfigValueChangedEvent", List{"max_active_limit", 10});
    EXPECT_EQ(config->at("max_active_limit"), Value(10));
}

TEST_F(CoreConfigTest, FormWriteSendsOneCallAndTheCopyFollowsOnlyTheEvents)
{
    start();
    const Map form{{"max_active_limit", 10}, {"download_location", "/elsewhere"}};
    EXPECT_TRUE(config->set(form).is_ready());
    const auto writes = daemon.calls_to("core.set_config");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Value(writes[0].args), Value(List{form}));
    // After the form write the copy still equals daemon_config: neither new value is taken until
    // an event names it.
    EXPECT_EQ(config->items(), daemon_config);

    // The daemon took one key and refused the other.
    daemon.emit("ConfigValueChangedEvent", List{"max_active_limit", 10});
    EXPECT_EQ(config->at("max_active_limit"), Value(10));
    EXPECT_EQ(config->at("download_location"), Value("/srv/torrents"));
}

TEST_F(CoreConfigTest, FetchAsksTheDaemonAndKeepsWhatItHolds)
{
    daemon_config.set("max_active_limit", 9);
    // fetch works without start_config: daemon_config is changed to 9 first, and the copy, empty
    // until now, takes 9 from the answer.
    const Pending<Map> fetched = config->fetch({"max_active_limit", "never_written"});
    ASSERT_TRUE(fetched.has_value());
    const auto asked = daemon.calls_to("core.get_config_values");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Value(asked[0].args), Value(List{List{"max_active_limit", "never_written"}}));
    // The caller sees a null Value for never_written, just as the responder built it.
    EXPECT_EQ(fetched.value(), (Map{{"max_active_limit", 9}, {"never_written", Value()}}));
    EXPECT_EQ(config->at("max_active_limit"), Value(9));
    EXPECT_FALSE(config->contains("never_written")) << "a key the daemon lacks stays out of the copy";
}

TEST_F(CoreConfigTest, ChangeCallbacksHearChangesAfterTheCopyUntilRemoved)
{
    start();
    std::vector<std::pair<std::string, Value>> heard;
    int first = 0;
    // The first callback removes itself while it runs, so it hears only the change to 3. The
    // second hears 3 and 4 and is removed before 5, which then reaches no callback but still
    // updates the copy to 5. The expected order also shows that callbacks run in the order they
    // were added.
    first = config->add_change_callback([&](const std::string& key, const Value& value) {
        EXPECT_EQ(config->at(key), value) << "the copy takes the change first";
        heard.emplace_back(key, value);
        config->remove_change_callback(first);
    });
    const int second = config->add_change_callback(
        [&](const std::string& key, const Value& value) { heard.emplace_back("second " + key, value); });
    daemon.emit("ConfigValueChangedEvent", List{"max_active_limit", 3});
    daemon.emit("ConfigValueChangedEvent", List{"max_active_limit", 4});
    config->remove_change_callback(second);
    daemon.emit("ConfigValueChangedEvent", List{"max_active_limit", 5});
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, Value>>{
                         {"max_active_limit", 3}, {"second max_active_limit", 3}, {"second max_active_limit", 4}}));
    EXPECT_EQ(config->at("max_active_limit"), Value(5));
}

// Answers may come in any order from a scripted daemon; the copy keeps the
// latest read's answer, and a read answered after a stop leaves it empty.
TEST_F(CoreConfigTest, AnAnswerToAnOlderReadLeavesTheCopyAlone)
{
    // With no answers, both reads stay pending and the test settles them itself, the newer before
    // the older.
    daemon.responder = [](const ScriptedDaemon::Call&) -> std::optional<Value> { return std::nullopt; };
    const Pending<Map> older = config->start_config();
    const Pending<Map> newer = config->start_config();
    auto reads = daemon.calls_to("core.get_config");
    ASSERT_EQ(reads.size(), 2u);
    Map updated = daemon_config;
    updated.set(Value("max_active_limit"), Value(9));
    reads[1].result.resolve(Value(updated));
    // The older read's answer arrives last; its caller still gets daemon_config, but the copy
    // keeps 9 from the newer read.
    reads[0].result.resolve(Value(daemon_config));
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ(older.value(), daemon_config);
    EXPECT_EQ(config->at("max_active_limit"), Value(9));

    // This read is still pending when stop runs; its later answer reaches the caller but leaves
    // the copy empty.
    const Pending<Map> stopped = config->start_config();
    config->stop();
    daemon.calls_to("core.get_config").back().result.resolve(Value(daemon_config));
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(config->empty());
}

TEST_F(CoreConfigTest, ChangeEventsAreHeardWhileStoppedButNotOnceDestroyed)
{
    // An event reaches the copy before start_config and adds 4; the read that follows replaces it
    // with the daemon's 8.
    daemon.emit("ConfigValueChangedEvent", List{"max_active_limit", 4});
    EXPECT_EQ(config->at("max_active_limit"), Value(4));
    start();
    EXPECT_EQ(config->at("max_active_limit"), Value(8));

    // Once the copy is destroyed, an event sent before a new one exists leaves no mark: the new
    // copy starts without the key.
    config.reset();
    daemon.emit("ConfigValueChangedEvent", List{"max_active_limit", 5});
    config = std::make_unique<CoreConfig>(client);
    EXPECT_FALSE(config->contains("max_active_limit"));
}

TEST_F(CoreConfigTest, FailuresReachTheCallerAndKeepTheCopy)
{
    start();
    daemon.responder = [](const ScriptedDaemon::Call&) -> std::optional<Value> { return std::nullopt; };
    const Pending<Map> reload = config->start_config();
    const Pending<void> write = config->set("max_active_limit", 1);
    const Pending<void> form_write = config->set(Map{{"max_active_limit", 2}});
    const Pending<Map> fetched = config->fetch({"max_active_limit"});
    // Calls answered earlier are skipped; every pending one (the reload, both writes and the
    // fetch) is rejected with the same failure.
    for (auto& call : daemon.calls)
        if (!call.result.is_ready()) call.result.reject(Failure(std::runtime_error("refused")));
    ASSERT_TRUE(reload.has_failed());
    ASSERT_TRUE(write.has_failed());
    ASSERT_TRUE(form_write.has_failed());
    ASSERT_TRUE(fetched.has_failed());
    reload.ignore_failure();
    write.ignore_failure();
    form_write.ignore_failure();
    fetched.ignore_failure();
    // None of the failures changed the copy taken by start.
    EXPECT_EQ(config->items(), daemon_config);

    client.stop_standalone();
    // With the client stopped, start_config fails with no daemon to ask, and the copy from before
    // stays.
    const Pending<Map> offline = config->start_config();
    ASSERT_TRUE(offline.has_failed());
    offline.ignore_failure();
    EXPECT_EQ(config->items(), daemon_config);
}

}  // namespace
}  // namespace ostrel::ui
