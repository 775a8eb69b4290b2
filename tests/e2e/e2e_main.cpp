// The end-to-end tests run in a network namespace of their own, with only
// the loopback interface up: every daemon and peer they start is reachable
// from nowhere else, and the ports they pick cannot be taken by tests that
// ctest runs alongside (each test case is a process of its own).
//
// The namespace belongs to the calling thread and the threads it starts
// later, so it is entered first thing in main, before any thread exists.
//
// Each test process also gets a configuration home of its own: the clients
// a test runs in-process and the programs it starts without a folder of
// their own would otherwise share the user's ~/.config/ostrel, where one
// test's pinned daemon certificate refuses the next test's daemon on the
// same port.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/test_support.hpp"

namespace {

// The reason the namespace could not be made ready, or "".
std::string enter_private_network()
{
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("reading the flags of lo: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::string("bringing lo up: ") + std::strerror(errno);
    }
    ::close(fd);
    return failure;
}

}  // namespace

int main(int argc, char** argv)
{
    // Without the privilege (not root) the tests still only use 127.0.0.1,
    // shared with the rest of the machine.
    if (const std::string failure = enter_private_network(); !failure.empty())
        std::fprintf(stderr, "e2e_tests: no private network namespace (%s); using the host's loopback\n",
                     failure.c_str());
    const ostrel::test::TempDir config_home;
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
