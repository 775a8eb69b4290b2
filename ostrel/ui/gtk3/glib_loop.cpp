#include "ostrel/ui/gtk3/glib_loop.hpp"

#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"

namespace ostrel::gtkui {

namespace {

using Clock = std::chrono::steady_clock;

bool same_fds(const std::vector<pollfd>& a, const std::vector<pollfd>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const pollfd& x, const pollfd& y) { return x.fd == y.fd && x.events == y.events; });
}

// Waits, off the loop thread, for the moment GLib has work: one of its
// descriptors becomes ready or its next timeout falls due. It then wakes
// the loop once and sleeps until it is given the next wait. One thread
// serves every wait: the loop goes idle after most of its handlers, with a
// new deadline each time, and starting a thread for each wait cost the
// loop more than the waits themselves.
class Watcher {
public:
    explicit Watcher(Loop& loop) : loop_(loop), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        thread_ = std::thread([this] { run(); });
    }
    ~Watcher()
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        signal();
        thread_.join();
        ::close(wake_fd_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Waits for these descriptors, and no later than `deadline`, unless the
    // wait under way already does so and has not fired: it would wake the
    // loop for the same thing.
    void watch(std::vector<pollfd> fds, std::optional<Clock::time_point> deadline)
    {
        {
            const std::lock_guard lock(mutex_);
            const bool covered =
                waiting_ && !fired_ && same_fds(fds, fds_) && (!deadline || (deadline_ && *deadline_ <= *deadline));
            if (covered) return;
            fds_ = std::move(fds);
            deadline_ = deadline;
            waiting_ = true;
            fired_ = false;
            ++generation_;
        }
        signal();
    }

private:
    void signal()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    }

    void run()
    {
        ::pthread_setname_np(::pthread_self(), "glib-watch");
        std::vector<pollfd> fds;
        for (;;) {
            std::optional<Clock::time_point> deadline;
            std::uint64_t generation = 0;
            bool waiting = false;
            {
                const std::lock_guard lock(mutex_);
                if (stopping_) return;
                waiting = waiting_ && !fired_;
                fds = waiting ? fds_ : std::vector<pollfd>{};
                deadline = deadline_;
                generation = generation_;
            }
            int timeout = -1;
            if (waiting && deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
            }
            fds.push_back(pollfd{wake_fd_, POLLIN, 0});
            const int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno == EINTR) continue;
            if (fds.back().revents != 0) {
                // A new wait, or the end: read what it is.
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
                continue;
            }
            if (!waiting) continue;
            {
                const std::lock_guard lock(mutex_);
                if (generation != generation_ || fired_) continue;
                fired_ = true;
            }
            // A no-op is enough: the loop services GLib after every handler.
            loop_.call_soon_threadsafe([] {});
        }
    }

    Loop& loop_;
    int wake_fd_;
    std::mutex mutex_;
    // The wait asked for last; fired once the loop was woken for it.
    std::vector<pollfd> fds_;
    std::optional<Clock::time_point> deadline_;
    std::uint64_t generation_ = 0;
    bool waiting_ = false;
    bool fired_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

class GlibDriver {
public:
    explicit GlibDriver(Loop& loop) : loop_(loop), context_(g_main_context_default())
    {
        if (!g_main_context_acquire(context_))
            throw std::runtime_error("GLib's main context is owned by another thread");
        loop_.add_shutdown_trigger([this, token = alive_.watch()] {
            // The loop is ending: nothing may be left waiting to wake it.
            if (token) watcher_.reset();
            return make_ready();
        });
        loop_.set_turn_hook([this] { iterate(); });
        loop_.call_soon([] {});
    }
    ~GlibDriver()
    {
        loop_.set_turn_hook({});
        watcher_.reset();
        g_main_context_release(context_);
    }
    GlibDriver(const GlibDriver&) = delete;
    GlibDriver& operator=(const GlibDriver&) = delete;

    Loop& loop() { return loop_; }

private:
    // One GLib iteration that never blocks. GLib does not signal sources
    // added from its owner thread, so after any dispatch another iteration
    // is queued rather than trusting the watcher to see the new work.
    void iterate()
    {
        if (in_iteration_) return;  // a handler inside a GLib dispatch turned the loop
        in_iteration_ = true;
        const bool dispatched = iterate_once();
        in_iteration_ = false;
        if (dispatched) loop_.call_soon([] {});
    }

    bool iterate_once()
    {
        gint max_priority = 0;
        g_main_context_prepare(context_, &max_priority);
        gint timeout = -1;
        for (;;) {
            const gint needed =
                g_main_context_query(context_, max_priority, &timeout, gfds_.data(), static_cast<gint>(gfds_.size()));
            if (static_cast<std::size_t>(needed) <= gfds_.size()) {
                gfds_.resize(static_cast<std::size_t>(needed));
                break;
            }
            gfds_.resize(static_cast<std::size_t>(needed));
        }
        if (!gfds_.empty()) g_poll(gfds_.data(), static_cast<guint>(gfds_.size()), 0);
        const bool ready = g_main_context_check(context_, max_priority, gfds_.data(), static_cast<gint>(gfds_.size()));
        if (ready) {
            g_main_context_dispatch(context_);
            return true;
        }
        // Idle: what the query gave is what GLib waits for next.
        if (!loop_.stopping()) watch(timeout);
        return false;
    }

    void watch(gint timeout)
    {
        std::vector<pollfd> fds;
        fds.reserve(gfds_.size());
        for (const auto& g : gfds_) fds.push_back(pollfd{g.fd, static_cast<short>(g.events), 0});
        std::optional<Clock::time_point> deadline;
        if (timeout >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeout);
        if (!watcher_) watcher_ = std::make_unique<Watcher>(loop_);
        watcher_->watch(std::move(fds), deadline);
    }

    Loop& loop_;
    GMainContext* context_;
    std::vector<GPollFD> gfds_ = std::vector<GPollFD>(8);
    std::unique_ptr<Watcher> watcher_;
    bool in_iteration_ = false;
    Liveness<GlibDriver> alive_{this};
};

std::unique_ptr<GlibDriver>& driver()
{
    static std::unique_ptr<GlibDriver> d;
    return d;
}

}  // namespace

void install_glib_loop(Loop& loop)
{
    if (driver()) return;
    driver() = std::make_unique<GlibDriver>(loop);
}

void uninstall_glib_loop()
{
    driver().reset();
}

bool glib_loop_installed()
{
    return static_cast<bool>(driver());
}

}  // namespace ostrel::gtkui
