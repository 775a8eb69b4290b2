#include <gtest/gtest.h>
#include "ostrel/value.hpp"
#include "ostrel/coroutine_deferred.hpp"
TEST(Value, Compiles) { ostrel::Value v = ostrel::Map{{"a", 1}}; EXPECT_EQ(v["a"], 1); }
