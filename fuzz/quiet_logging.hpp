// Hostile inputs make the code under test log on nearly every run; at
// fuzzing speed that is only noise, so a target keeps critical messages alone.
#pragma once

#include "ostrel/log/log.hpp"

namespace ostrel::fuzz {

inline void quiet_logging()
{
    static const bool done = [] {
        log::root().set_level(log::CRITICAL);
        return true;
    }();
    (void)done;
}

}  // namespace ostrel::fuzz
