// Fixtures shared by the foundation tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/log.hpp"
#include "ostrel/loop.hpp"

namespace ostrel::test {

// Collects every log record while it lives.
class LogCapture {
public:
    // One captured record: level, logger name, source line and message, copied out so they outlive
    // the record itself.
    struct Line {
        int level;
        std::string logger;
        unsigned line;
        std::string message;
    };

    // Sets the root to `level` before adding the handler, so records the previous root level would
    // have dropped are captured too; the previous level is kept for the destructor.
    explicit LogCapture(int level = log::GARBAGE) : handler_(std::make_shared<Collector>())
    {
        saved_level_ = log::root().level();
        log::root().set_level(level);
        log::add_handler(handler_);
    }
    // Removes the handler before restoring the saved root level, so nothing logged after the
    // capture ends reaches it.
    ~LogCapture()
    {
        log::remove_handler(handler_);
        log::root().set_level(saved_level_);
    }

    // Returns a copy taken under the collector's lock, so callers can read it while other threads
    // keep logging.
    std::vector<Line> lines() const
    {
        std::lock_guard lock(handler_->mutex);
        return handler_->lines;
    }
    // Number of records at `level` whose message contains `text`.
    std::size_t count(int level, const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.level == level && l.message.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    // Owned jointly by the capture and the log's handler list through the shared pointer. emit may
    // run on several threads, so both it and lines() take the mutex.
    struct Collector : log::Handler {
        void emit(const log::Record& r, const std::string&) override
        {
            std::lock_guard lock(mutex);
            lines.push_back({r.level, r.logger_name, r.line, r.message});
        }
        std::string_view kind() const override { return "capture"; }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<Collector> handler_;
    int saved_level_;
};

// A loop on virtual time.
struct VirtualLoop {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Declared after clock, and members are built in declaration order, so clock already holds its
    // ManualClock when loop is constructed from it.
    Loop loop{clock};
};

}  // namespace ostrel::test
