// The daemon rung of the fixture ladder for the client end: a scratch
// configuration folder (pins, auth), a loop on real time, and a FakeDaemon
// on it that shows the shared certificate. A test adds its own client or
// proxy and logs it in.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/wire/value.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::test {

class FakeDaemonFixture : public ::testing::Test {
protected:
    void SetUp() override { daemon = std::make_unique<FakeDaemon>(loop, shared_certificate()); }
    // A subclass lets go of its clients first: a connection may still
    // reach the daemon while it closes.
    void TearDown() override { daemon.reset(); }

    // Runs the loop until `done`, for at most ten seconds.
    bool wait_for(const std::function<bool()>& done) { return loop.run_until(done, Duration(10)); }

    // The value the call succeeds with; a failure fails the test.
    Value await_value(const Pending<Value>& p)
    {
        EXPECT_TRUE(wait_for([&] { return p.is_ready(); }));
        if (p.has_failed()) ADD_FAILURE() << "failed: " << p.failure().describe();
        return p.has_value() ? p.value() : Value();
    }

    // The failure the call ends with; a value fails the test.
    Failure await_failure(const Pending<Value>& p)
    {
        EXPECT_TRUE(wait_for([&] { return p.is_ready(); }));
        if (!p.has_failed()) {
            ADD_FAILURE() << "fired with " << (p.has_value() ? p.value().repr() : "nothing");
            return Failure();
        }
        p.ignore_failure();
        return p.failure();
    }

    TempConfigDir config;
    Loop loop{nullptr, 1};
    std::unique_ptr<FakeDaemon> daemon;
};

}  // namespace ostrel::test
