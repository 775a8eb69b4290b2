// Log lines that anyone who reaches a server can cause at will (a malformed
// request, a refused path, a failed call) would let a stranger fill the
// disk with the log and bury what matters in it. A ThrottledLogger writes
// such lines through its logger, but from each place in the code at most
// BURST lines per interval; the lines held back are counted and told in
// one summary line when the interval ends.
//
// Intervals run on the clock of the calling thread's event loop (virtual
// time in tests); without a loop every line is written. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::log {

class ThrottledLogger {
public:
    // Lines written from one place before the rest of the interval's are
    // held back.
    static constexpr std::size_t BURST = 10;
    static constexpr Duration DEFAULT_INTERVAL{60};

    explicit ThrottledLogger(const Logger& logger, Duration interval = DEFAULT_INTERVAL);
    ~ThrottledLogger();
    ThrottledLogger(const ThrottledLogger&) = delete;
    ThrottledLogger& operator=(const ThrottledLogger&) = delete;

    template <typename... Args>
    void log(int level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args)
    {
        if (logger_.enabled_for(level) && admit(level, f.where))
            logger_.emit(level, f.where, fmt::format(f.str, std::forward<Args>(args)...));
    }

#define OSTREL_THROTTLED_LOG_METHOD(method, lvl)                           \
    template <typename... Args>                                            \
    void method(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) \
    {                                                                      \
        log(lvl, f, std::forward<Args>(args)...);                          \
    }
    OSTREL_THROTTLED_LOG_METHOD(debug, DEBUG)
    OSTREL_THROTTLED_LOG_METHOD(info, INFO)
    OSTREL_THROTTLED_LOG_METHOD(warning, WARNING)
    OSTREL_THROTTLED_LOG_METHOD(error, ERROR)
#undef OSTREL_THROTTLED_LOG_METHOD

private:
    using SiteKey = std::pair<const char*, std::uint_least32_t>;
    struct Site {
        // The loop whose clock the interval runs on: another loop (a new
        // one in tests) starts afresh.
        std::uint64_t loop_id = 0;
        TimePoint interval_end{};
        std::size_t written = 0;
        std::uint64_t held = 0;
        int level = INFO;
        std::source_location where;
        DelayedCall summary;
    };

    // Whether a line from `where` is written now; counts it otherwise.
    bool admit(int level, const std::source_location& where);
    void summarize(const SiteKey& key);

    const Logger& logger_;
    const Duration interval_;
    // One entry per place in the code that logs through this object: a
    // bounded set, whoever sends the requests.
    std::map<SiteKey, Site> sites_;
    // The summary timers may outlive this object.
    Liveness<ThrottledLogger> alive_{this};
};

// The process's ThrottledLogger over `logger`, made on first use with the
// default interval. References stay valid for the life of the process.
ThrottledLogger& get_throttled_logger(const Logger& logger);

}  // namespace ostrel::log
