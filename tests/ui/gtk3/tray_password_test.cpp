/*
 * Checks the tray password helpers. hash_tray_password gives text with the pbkdf2_sha256 prefix
 * and a fresh salt each time. check_tray_password also accepts a legacy hex digest. Any stored
 * text that does not parse must match nothing and must not count as legacy.
 */
#include "ostrel/ui/gtk3/tray_password.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::gtkui {
namespace {

// SHA-1 of "secret", as earlier versions stored it.
constexpr std::string_view LEGACY_SECRET = "e53e230f35ee1f058832fec639bce320e95a6ebf";

TEST(TrayPassword, HashChecksOnlyTheSamePassword)
{
    const auto stored = hash_tray_password("correct horse");
    EXPECT_TRUE(stored.starts_with("pbkdf2_sha256$"));
    EXPECT_TRUE(check_tray_password(stored, "correct horse"));
    EXPECT_FALSE(check_tray_password(stored, "correct hors"));
    // An empty password does not match either.
    EXPECT_FALSE(check_tray_password(stored, ""));
    EXPECT_FALSE(is_legacy_tray_password(stored));
    // A fresh salt each time: equal passwords do not give equal texts.
    EXPECT_NE(hash_tray_password("correct horse"), stored);
}

TEST(TrayPassword, LegacyDigestIsAcceptedAndRecognised)
{
    EXPECT_TRUE(is_legacy_tray_password(LEGACY_SECRET));
    EXPECT_TRUE(check_tray_password(LEGACY_SECRET, "secret"));
    EXPECT_FALSE(check_tray_password(LEGACY_SECRET, "Secret"));
}

TEST(TrayPassword, MalformedStoredTextNeverMatches)
{
    const std::string good = hash_tray_password("pw");
    // Skips past the prefix and the iteration count, so rest holds the salt, a dollar sign and the
    // hash.
    const auto salt_start = good.find('$', good.find('$') + 1) + 1;
    const std::string rest = good.substr(salt_start);
    // Each case breaks one part: a cut or non-hex legacy digest, an iteration count that is zero,
    // negative, too large or not a number, another algorithm, an extra field, a missing hash, an
    // empty salt, or a hash that is not hex.
    const std::string cases[] = {
        "",
        "pw",
        std::string(LEGACY_SECRET.substr(1)),
        "zz" + std::string(LEGACY_SECRET.substr(2)),
        "pbkdf2_sha256$0$" + rest,
        "pbkdf2_sha256$-5$" + rest,
        "pbkdf2_sha256$99999999999$" + rest,
        "pbkdf2_sha256$1x$" + rest,
        "pbkdf2_sha1$260000$" + rest,
        "pbkdf2_sha256$260000$" + rest + "$00",
        "pbkdf2_sha256$260000$" + rest.substr(0, rest.find('$')),
        "pbkdf2_sha256$260000$$" + rest.substr(rest.find('$') + 1),
        "pbkdf2_sha256$260000$" + rest.substr(0, rest.find('$')) + "$0g",
    };
    for (const auto& stored : cases) {
        EXPECT_FALSE(check_tray_password(stored, "pw")) << stored;
        EXPECT_FALSE(is_legacy_tray_password(stored)) << stored;
    }
}

}  // namespace
}  // namespace ostrel::gtkui
