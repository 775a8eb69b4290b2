// A pseudo-terminal for console tests: the curses screen runs on its
// terminal end, the test types keys into the other end and can resize it or
// hang it up. A thread drains what the screen writes, so curses never
// blocks on a full terminal, and keeps it for the test to look at. It is a
// UTF-8 terminal whatever locale the tests were started in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/test_support.hpp"

namespace ostrel::test {

class PtyTerminal {
public:
    PtyTerminal(int rows, int cols)
    {
        // A screen made on this terminal takes its character set from
        // LC_CTYPE, which LC_ALL would override.
        utf8_.set("LC_ALL", std::nullopt);
        utf8_.set("LC_CTYPE", "C.UTF-8");
        winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
        if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
        drainer_ = std::thread([this] { drain(); });
    }
    ~PtyTerminal()
    {
        stop_draining();
        if (master_ >= 0) ::close(master_);
        ::close(slave_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    PtyTerminal(const PtyTerminal&) = delete;
    PtyTerminal& operator=(const PtyTerminal&) = delete;

    // The terminal end, where the screen runs.
    int terminal() const { return slave_; }

    // Bytes as the keyboard would send them.
    void type(std::string_view bytes) const
    {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot type into the terminal");
    }

    void resize(int rows, int cols) const
    {
        winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
        ::ioctl(master_, TIOCSWINSZ, &size);
    }

    // Closes the keyboard end: the terminal end reads as hung up.
    void hang_up()
    {
        stop_draining();
        ::close(master_);
        master_ = -1;
    }

    termios modes() const
    {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }

    std::string output() const
    {
        const std::lock_guard lock(mutex_);
        return output_;
    }

private:
    void drain()
    {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        char buffer[4096];
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return;
            const std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void stop_draining()
    {
        if (!drainer_.joinable()) return;
        [[maybe_unused]] const auto written = ::write(stop_[1], "x", 1);
        drainer_.join();
    }

    ScopedEnv utf8_;
    int master_ = -1;
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    std::thread drainer_;
    mutable std::mutex mutex_;
    std::string output_;
};

}  // namespace ostrel::test
