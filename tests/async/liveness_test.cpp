/*
 * Tests Liveness, a token an object holds to mark itself alive. Callbacks wrapped by guard run
 * only while the owner lives and has not revoked, and a watch answers the owner or null. Owner
 * builds it from this as a member, so it ends with the owner.
 */
#include "ostrel/async/liveness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {
namespace {

struct Owner {
    std::vector<std::string> heard;
    Liveness<Owner> alive{this};

    std::function<void(const std::string&)> listener()
    {
        // The wrapped lambda captures this. The guard makes the call do nothing once the owner is
        // gone or revoked.
        return alive.guard([this](const std::string& what) { heard.push_back(what); });
    }
};

TEST(LivenessTest, GuardedCallbacksRunOnlyWhileTheOwnerLives)
{
    auto owner = std::make_unique<Owner>();
    auto callback = owner->listener();
    // A watch reads as the owner's address while it lives and as null afterwards.
    const auto watch = owner->alive.watch();

    callback("first");
    EXPECT_EQ(owner->heard, std::vector<std::string>{"first"});
    EXPECT_EQ(watch.get(), owner.get());

    owner.reset();
    callback("after");  // would write into freed memory if it ran
    EXPECT_EQ(watch.get(), nullptr);
    EXPECT_FALSE(watch);
}

TEST(LivenessTest, RevokeStopsCallbacksBeforeTheOwnerGoes)
{
    Owner owner;
    auto callback = owner.listener();
    // Revoke cuts off guarded callbacks and watches while the owner is still alive.
    owner.alive.revoke();
    callback("late");
    EXPECT_TRUE(owner.heard.empty());
    EXPECT_FALSE(owner.alive.watch());
}

TEST(LivenessTest, AnEmptyWatchAnswersNothing)
{
    // A default-built watch refers to no owner and answers null.
    const Liveness<Owner>::Watch none;
    EXPECT_EQ(none.get(), nullptr);
}

}  // namespace
}  // namespace ostrel
