// A held port must stay out of everyone else's reach for as long as it is
// held, or the tests that name it race with whatever else runs.
#include "tests/support/loopback_port.hpp"

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

// Whether a fresh socket, one that asks to share addresses, can bind
// 127.0.0.1:`port`.
bool can_bind(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback_address(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(HeldPort, StaysTakenWhileHeldAndAnswersAsItsStateSays)
{
    const struct {
        const char* name;
        HeldPort::State state;
        bool accepts;
    } cases[] = {
        {"refusing", HeldPort::State::REFUSING, false},
        {"listening", HeldPort::State::LISTENING, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeldPort held(c.state);
        ASSERT_GT(held.port(), 0);
        EXPECT_EQ(accepts_connection(held.port()), c.accepts);
        EXPECT_FALSE(can_bind(held.port()));
    }
}

}  // namespace
}  // namespace ostrel::test
