#include "ostrel/ui/gtk3/glib_loop.hpp"

#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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
// the loop once and ends; the next idle iteration starts a new one.
class Watcher {
public:
    Watcher(Loop& loop, std::vector<pollfd> fds, std::optional<Clock::time_point> deadline)
        : fds_(std::move(fds)), deadline_(deadline), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        thread_ = std::thread([this, &loop, fds = fds_] { watch(loop, fds); });
    }
    ~Watcher()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
        ::close(stop_fd_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Still waiting for what it watches, for these descriptors, and no later
    // than `deadline`: a new one would wait for the same thing.
    bool covers(const std::vector<pollfd>& fds, std::optional<Clock::time_point> deadline) const
    {
        if (fired_ || !same_fds(fds, fds_)) return false;
        if (!deadline) return true;
        return deadline_ && *deadline_ <= *deadline;
    }

private:
    void watch(Loop& loop, std::vector<pollfd> fds)
    {
        ::pthread_setname_np(::pthread_self(), "glib-watch");
        fds.push_back(pollfd{stop_fd_, POLLIN, 0});
        for (;;) {
            int timeout = -1;
            if (deadline_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
            }
            const int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno == EINTR) continue;
            if (fds.back().revents != 0) return;
            break;
        }
        fired_ = true;
        // A no-op is enough: the loop services GLib after every handler.
        loop.call_soon_threadsafe([] {});
    }

    std::vector<pollfd> fds_;
    std::optional<Clock::time_point> deadline_;
    int stop_fd_;
    std::atomic<bool> fired_{false};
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
        if (watcher_ && watcher_->covers(fds, deadline)) return;
        watcher_.reset();
        watcher_ = std::make_unique<Watcher>(loop_, std::move(fds), deadline);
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
