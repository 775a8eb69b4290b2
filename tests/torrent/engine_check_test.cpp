#include "ostrel/torrent/engine_check.hpp"

#include <gtest/gtest.h>

#include <libtorrent/version.hpp>
#include <type_traits>

#include "ostrel/platform/version.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel {
namespace {

// It stops a start-up and must never be mistaken for an error that
// travels to a client.
static_assert(!std::is_base_of_v<OstrelError, LibtorrentImportError>);
// Deriving from std::runtime_error gives the error a what() text, which the test below compares
// word for word.
static_assert(std::is_base_of_v<std::runtime_error, LibtorrentImportError>);

TEST(EngineCheck, RefusesEnginesOlderThanTheRequiredVersion)
{
    struct Case {
        const char* version;
        bool accepted;
    };
    const Case cases[] = {
        {"1.1.14.0", false}, {"1.2.0.0", false}, {"1.2.19.0", false},
        {"2.0.0.0", true},   {"2.0.9.0", true},  {"2.1.0.0", true},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(check_engine_version(c.version)) << c.version;
            continue;
        }
        try {
            check_engine_version(c.version);
            ADD_FAILURE() << c.version << " was accepted";
        } catch (const LibtorrentImportError& e) {
            EXPECT_EQ(std::string(e.what()), "Ostrel " + get_version() + " requires libtorrent >= 2.0.0.0");
        }
    }
}

TEST(EngineCheck, TheLinkedEngineIsTheOneTheHeadersDescribeAndPasses)
{
    EXPECT_EQ(engine_version(), LIBTORRENT_VERSION);
    EXPECT_NO_THROW(check_engine());
}

}  // namespace
}  // namespace ostrel
