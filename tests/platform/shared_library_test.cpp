/*
 * Tests SharedLibrary by loading zlib, which the test program already links, so a function
 * resolved through the library can be compared with the directly linked one. Load and resolve
 * failures must throw std::runtime_error whose message starts with a fixed prefix naming the
 * library, or the library and the symbol, followed by a non-empty reason.
 */
#include "ostrel/platform/shared_library.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

namespace ostrel {
namespace {

// zlib is linked into the test program: loading it again finds that copy.
constexpr const char* ZLIB = "libz.so.1";

TEST(SharedLibrary, ResolvedFunctionIsTheLibrarysOwn)
{
    const SharedLibrary library(ZLIB);
    const char* (*version)() = nullptr;
    // resolve writes the symbol's address into the pointer passed by reference, so the pointer
    // must be non-null before it is called.
    library.resolve("zlibVersion", version);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version()), std::string(zlibVersion()));
    EXPECT_EQ(library.name(), ZLIB);
}

TEST(SharedLibrary, FailuresNameTheLibraryAndTheSymbol)
{
    struct Case {
        const char* library;
        const char* symbol;
        std::string message_start;
    };
    const Case cases[] = {
        {"libostrel-no-such-library.so.0", "zlibVersion", "cannot load libostrel-no-such-library.so.0: "},
        {ZLIB, "ostrel_no_such_function", "libz.so.1 lacks ostrel_no_such_function: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        try {
            // In the first case the constructor throws and resolve never runs; in the second,
            // construction succeeds and resolve throws.
            const SharedLibrary library(c.library);
            void (*target)() = nullptr;
            library.resolve(c.symbol, target);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << message;
            // The loader's own reason follows.
            EXPECT_GT(message.size(), c.message_start.size()) << message;
        }
    }
}

}  // namespace
}  // namespace ostrel
