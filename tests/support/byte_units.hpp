// Sizes in the units the tests write them in.
#pragma once

#include <cstdint>

namespace ostrel::test {

inline constexpr std::int64_t KIB = 1024;

}  // namespace ostrel::test
