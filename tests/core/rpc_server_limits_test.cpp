#include <gtest/gtest.h>

#include "ostrel/core/rpc_server.hpp"
#include "tests/core/rpc_server_fixture.hpp"

namespace ostrel::core {
namespace {

class RPCServerLoginTimeoutTest : public RPCServerTest {
protected:
    RPCLimits limits() const override { return RPCLimits{.login_timeout = Duration(0.3)}; }
};

TEST_F(RPCServerLoginTimeoutTest, ConnectionsWithoutLoginAreClosed)
{
    auto user = connect();
    user->login("user", "userpw");
    auto idle = connect();
    idle->call(1, "daemon.info");
    idle->answer(1);
    loop_.advance(Duration(0.25));
    idle->round_trip();
    EXPECT_FALSE(idle->closed());
    loop_.advance(Duration(0.1));
    EXPECT_TRUE(idle->wait_closed());
    // The logged-in session, whose time-out fell due first, stays.
    EXPECT_FALSE(user->closed());
    user->call(1, "test.echo", {1});
    EXPECT_EQ(user->answer(1), (List{RPC_RESPONSE, 1, 1}));
}

List login_request(const Value& id, const std::string& password, const std::string& username = "user")
{
    return List{id, "daemon.login", List{username, password}, Map{{"client_version", get_version()}}};
}

TEST_F(RPCServerTest, FailedLoginsWaitLongerEachTime)
{
    auto guesser = connect();
    auto bystander = connect();
    const double waits[] = {0.5, 1, 2, 4, 8, 10, 10};
    int id = 0;
    for (const double wait : waits) {
        SCOPED_TRACE(wait);
        guesser->send(List{login_request(++id, "guess")});
        // The wait runs on the loop's timers: other clients are served.
        bystander->call(id, "daemon.info");
        EXPECT_EQ(bystander->answer(id), (List{RPC_RESPONSE, id, get_version()}));
        expect_answer_in(*guesser, id, Duration(wait));
        const WireError error = error_of(guesser->answer(id));
        EXPECT_EQ(error.class_name, "BadLoginError");
        EXPECT_EQ(error.args, (List{"Password does not match", "user"}));
    }
    EXPECT_EQ(logs_.count(log::ERROR, "Ostrel client authentication error made from: 127.0.0.1:"), std::size(waits));
}

TEST_F(RPCServerTest, ARightPasswordIsAnsweredAtOnceWhateverOthersGuess)
{
    struct Case {
        std::string label;
        std::string guessers_address;
        std::string guessed_name;
        int guessers;
        std::string username;
        std::string password;
        int level;
    };
    // Everyone local connects from 127.0.0.1, guessers included.
    const Case cases[] = {
        {"guessing the same name from the same address", "127.0.0.1", "user", 8, "user", "userpw", AUTH_LEVEL_NORMAL},
        {"guessing names without an account", "127.0.0.1", "ghost", 8, "other", "otherpw", AUTH_LEVEL_NORMAL},
        {"many guessers elsewhere", "127.0.0.2", "admin", 30, "admin", "adminpw", AUTH_LEVEL_ADMIN},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::unique_ptr<TestClient>> guessers;
        for (int i = 0; i < c.guessers; ++i) {
            guessers.push_back(connect({.address = c.guessers_address}));
            guessers.back()->send(List{login_request(++id, "guess", c.guessed_name)});
            // Checked, and waiting for its answer.
            EXPECT_FALSE(answered(*guessers.back(), id));
        }
        // No time passes: only an answer given at once arrives.
        auto user = connect();
        user->send(List{login_request("right", c.password, c.username)});
        ASSERT_TRUE(answered(*user, "right"));
        EXPECT_EQ(user->answer("right"), (List{RPC_RESPONSE, "right", c.level}));
        EXPECT_FALSE(answered(*guessers.back(), id));
    }
}

TEST_F(RPCServerTest, FailuresOfOneNameAreAnsweredInTurnAcrossConnections)
{
    struct Case {
        std::string label;
        std::vector<std::string> names;
        // When each name's failure is answered, in seconds from the guess.
        std::vector<double> answers;
    };
    const Case cases[] = {
        {"one account, from four addresses", {"user", "user", "user", "user"}, {0.5, 1.5, 3.5, 7.5}},
        {"four accounts", {"other", "admin", "localclient", "nobody"}, {0.5, 0.5, 0.5, 0.5}},
        {"names without an account count as one", {"ghost1", "ghost2", "ghost3"}, {0.5, 1.5, 3.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TimePoint start = loop_.now();
        std::vector<std::unique_ptr<TestClient>> guessers;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            guessers.push_back(connect({.address = "127.0.0." + std::to_string(i + 1)}));
            guessers.back()->send(List{login_request(1, "guess", c.names[i])});
        }
        const Duration slack(0.01);
        std::set<double> due(c.answers.begin(), c.answers.end());
        for (const double at : due) {
            loop_.advance(Duration(at) - Duration(loop_.now() - start) - slack);
            for (std::size_t i = 0; i < c.names.size(); ++i)
                if (c.answers[i] >= at) EXPECT_FALSE(answered(*guessers[i], 1)) << i << " before " << at;
            loop_.advance(2 * slack);
            for (std::size_t i = 0; i < c.names.size(); ++i)
                if (c.answers[i] <= at) EXPECT_TRUE(answered(*guessers[i], 1)) << i << " after " << at;
        }
        for (std::size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(error_of(guessers[i]->answer(1)).class_name, "BadLoginError") << i;
    }
}

TEST_F(RPCServerTest, ARightPasswordDoesNotWaitForTheFailuresQueuedForItsName)
{
    auto first = connect();
    auto second = connect();
    auto third = connect();
    for (auto* guesser : {first.get(), second.get(), third.get()}) guesser->send(List{login_request(1, "guess")});
    // Answered at 0.5 s, 1.5 s and 3.5 s.
    loop_.advance(Duration(0.51));
    ASSERT_TRUE(answered(*first, 1));
    EXPECT_FALSE(answered(*second, 1));
    // Not even on a connection that failed before.
    first->send(List{login_request(2, "userpw")});
    ASSERT_TRUE(answered(*first, 2));
    EXPECT_EQ(first->answer(2), (List{RPC_RESPONSE, 2, AUTH_LEVEL_NORMAL}));
    EXPECT_FALSE(answered(*second, 1));
    EXPECT_FALSE(answered(*third, 1));
}

TEST_F(RPCServerTest, LoginsSentTogetherOnOneConnectionAreConsideredInTurn)
{
    // Each once the answer before it is due: at 0.5 s, 1.5 s and 3.5 s. The
    // right password then gets in at once.
    auto pipelined = connect();
    pipelined->send(List{login_request(1, "guess"), login_request(2, "guess"), login_request(3, "guess"),
                         login_request(4, "userpw")});
    expect_answer_in(*pipelined, 1, Duration(0.5));
    expect_answer_in(*pipelined, 2, Duration(0.99));
    EXPECT_FALSE(pipelined->has_answer(4));
    expect_answer_in(*pipelined, 3, Duration(1.99));
    EXPECT_EQ(pipelined->answer(4), (List{RPC_RESPONSE, 4, AUTH_LEVEL_NORMAL}));
}

// Limits small enough for tests to reach.
class RPCServerSmallLimitsTest : public RPCServerTest {
protected:
    static constexpr std::size_t PAUSE = 64 * 1024;
    static constexpr std::size_t RESUME = 16 * 1024;
    static constexpr std::size_t CEILING = 16 * 1024 * 1024;

    RPCLimits limits() const override
    {
        RPCLimits limits;
        // Long enough for the eviction log's minute to pass.
        limits.login_timeout = Duration(600);
        limits.max_unauthenticated_connections = 3;
        limits.max_unauthenticated_per_address = 2;
        limits.max_pending_requests = 4;
        limits.queued_bytes_pause_reading = PAUSE;
        limits.queued_bytes_resume_reading = RESUME;
        limits.max_queued_bytes = CEILING;
        limits.login_failure_names = 1;
        return limits;
    }

    // A logged-in client that asked for TorrentAddedEvent and then stopped
    // reading. Its small receive buffer keeps the kernel from taking in
    // much of what is sent to it.
    std::unique_ptr<TestClient> stalled_listener()
    {
        auto client = connect({.receive_buffer = 16 * 1024});
        client->login("user", "userpw");
        client->call("interest", "daemon.set_event_interest", {List{"TorrentAddedEvent"}});
        client->answer("interest");
        client->pause_reading();
        return client;
    }
};

// The most a socket's send buffer may grow to.
std::size_t kernel_send_buffer_max()
{
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, max = 0;
    wmem >> low >> initial >> max;
    return max;
}

TEST_F(RPCServerSmallLimitsTest, AClientThatStopsReadingIsDroppedAtTheQueueCeiling)
{
    auto stalled = stalled_listener();  // session 0
    auto bystander = connect();         // session 1
    const std::string payload = incompressible(256 * 1024);
    // Beyond the kernel's buffers, the rest piles up in the server.
    for (int sent = 0; server_->is_session_valid(0) && sent < 200; ++sent) {
        server_->emit_event(TorrentAddedEvent(payload, false));
        if (const auto load = server_->connection_load(0)) {
            EXPECT_LE(load->queued_bytes, CEILING);
        }
        loop_.run_ready();
    }
    EXPECT_FALSE(server_->is_session_valid(0));
    EXPECT_EQ(logs_.count(log::WARNING, fmt::format("more would pass the limit of {}", CEILING)), 1u);
    bystander->call(1, "daemon.info");
    EXPECT_EQ(bystander->answer(1), (List{RPC_RESPONSE, 1, get_version()}));
    // What the dropped connection held is freed.
    EXPECT_TRUE(loop_.run_until([&] { return server_->load().connections == 1; }));
}

TEST_F(RPCServerSmallLimitsTest, AFullWriteQueueStopsReadingUntilItDrains)
{
    auto stalled = stalled_listener();  // session 0
    auto bystander = connect();
    // More than the kernel takes in, so that a good part stays queued.
    const std::string payload = incompressible(256 * 1024);
    const std::size_t burst = kernel_send_buffer_max() + 2 * 1024 * 1024;
    ASSERT_LT(burst, CEILING);
    std::size_t events = 0;
    for (std::size_t queued = 0; queued < burst; queued += payload.size(), ++events)
        server_->emit_event(TorrentAddedEvent(payload, false));
    EXPECT_TRUE(server_->connection_load(0)->reading_paused);

    stalled->call("held", "test.wait", {"held"});
    bystander->round_trip();
    bystander->round_trip();
    EXPECT_FALSE(waiting_.contains("held"));
    const RPCConnectionLoad load = *server_->connection_load(0);
    EXPECT_TRUE(load.reading_paused);
    EXPECT_GT(load.queued_bytes, RESUME);
    EXPECT_LE(load.queued_bytes, CEILING);

    // Once the client reads again the queue drains, and its request is
    // read.
    stalled->resume_reading();
    release("held");
    EXPECT_EQ(stalled->answer("held"), (List{RPC_RESPONSE, "held", "held"}));
    EXPECT_EQ(stalled->events().size(), events);
    EXPECT_FALSE(stalled->closed());
}

TEST_F(RPCServerSmallLimitsTest, ManyPendingRequestsStopReadingUntilAnswered)
{
    auto client = connect();  // session 0
    auto bystander = connect();
    client->login("user", "userpw");
    const int sent = 10;
    const auto key = [](int k) { return "k" + std::to_string(k); };
    std::string frames;
    for (int k = 0; k < sent; ++k)
        frames += OstrelTransferProtocol::encode_frame(List{List{k, "test.wait", List{key(k)}, Map{}}});
    // One write, read by the server at once.
    client->send_bytes(frames);
    ASSERT_TRUE(loop_.run_until([&] { return waiting_.size() >= 4; }));
    bystander->round_trip();
    EXPECT_EQ(waiting_.size(), 4u);
    const RPCConnectionLoad load = *server_->connection_load(0);
    EXPECT_EQ(load.pending_requests, 4u);
    EXPECT_TRUE(load.reading_paused);
    EXPECT_GT(load.buffered_bytes, 0u);

    // Reading goes on once half of them are answered.
    release(key(0));
    release(key(1));
    ASSERT_TRUE(loop_.run_until([&] { return waiting_.size() >= 6; }));
    EXPECT_EQ(waiting_.size(), 6u);
    for (int k = 2; k < sent; ++k) release(key(k));
    client->answer(sent - 1);
    std::vector<Value> expected{"login"};
    for (int k = 0; k < sent; ++k) expected.emplace_back(k);
    EXPECT_EQ(client->answer_ids(), expected);
}

TEST_F(RPCServerSmallLimitsTest, AtTheCapsTheOldestConnectionWithoutLoginMakesRoom)
{
    auto first = connect();  // session 0
    const int first_port = first->local_port();
    auto second = connect();  // session 1
    // Two from 127.0.0.1 wait for a login: the newcomer is taken, the
    // oldest of them goes.
    auto third = connect();  // session 2
    EXPECT_FALSE(third->closed());
    EXPECT_TRUE(first->wait_closed());
    EXPECT_EQ(logs_.count(log::WARNING,
                          "Closing the oldest connection not logged in, from 127.0.0.1:" + std::to_string(first_port) +
                              ", to admit one from 127.0.0.1: 2 connections from there wait for a login (the limit "
                              "is 2)"),
              1u);
    auto other = connect({.address = "127.0.0.2"});  // session 3
    // Three wait in all: the address holding the most gives up its oldest.
    auto fourth = connect({.address = "127.0.0.3"});  // session 4
    EXPECT_FALSE(fourth->closed());
    EXPECT_TRUE(second->wait_closed());
    EXPECT_FALSE(other->closed());
    EXPECT_EQ(server_->load().unauthenticated, 3u);
    // At most a line a minute; the next one tells how many went unlogged.
    EXPECT_EQ(logs_.count(log::WARNING, "Closing the oldest connection"), 1u);

    // A logged-in session is never closed for room; among addresses
    // holding as many, the one whose connection came first gives it up.
    third->login("user", "userpw");
    auto fifth = connect();  // session 5
    loop_.advance(Duration(60));
    auto sixth = connect({.address = "127.0.0.4"});  // session 6
    EXPECT_TRUE(other->wait_closed());
    EXPECT_EQ(logs_.count(log::WARNING,
                          "3 connections wait for a login (the limit is 3), 1 of them from 127.0.0.2 (2 closed for "
                          "room since the last such line)"),
              1u);
    for (auto* open : {third.get(), fourth.get(), fifth.get(), sixth.get()}) {
        open->call("info", "daemon.info");
        EXPECT_EQ(open->answer("info"), (List{RPC_RESPONSE, "info", get_version()}));
    }
    third->call(1, "test.echo", {1});
    EXPECT_EQ(third->answer(1), (List{RPC_RESPONSE, 1, 1}));
    EXPECT_EQ(server_->load().unauthenticated, 3u);

    // A close frees a place, and the connection is freed.
    fourth->disconnect();
    ASSERT_TRUE(loop_.run_until([&] { return server_->load().connections == 3; }));
    EXPECT_EQ(server_->load().unauthenticated, 2u);
    auto seventh = connect({.address = "127.0.0.5"});
    EXPECT_FALSE(seventh->closed());
    seventh->round_trip();
    EXPECT_FALSE(fifth->closed());
    EXPECT_FALSE(sixth->closed());
}

TEST_F(RPCServerSmallLimitsTest, AConnectionKeepsItsFailuresWhenItsNameIsForgotten)
{
    auto first = connect();
    auto second = connect();
    first->send(List{login_request(1, "guess", "user")});
    expect_answer_in(*first, 1, Duration(0.5));
    // The table holds one name here: this one pushes out the first.
    second->send(List{login_request(1, "guess", "other")});
    expect_answer_in(*second, 1, Duration(0.5));
    EXPECT_EQ(server_->load().login_failure_names, 1u);
    first->send(List{login_request(2, "guess", "user")});
    expect_answer_in(*first, 2, Duration(1));
}

}  // namespace
}  // namespace ostrel::core
