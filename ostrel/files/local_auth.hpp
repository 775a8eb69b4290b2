// The `auth` file's local account: how a user interface on the daemon's
// own host logs in without asking for a password.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel {

struct Credentials {
    std::string username;
    std::string password;
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

inline constexpr std::string_view LOCALCLIENT_USERNAME = "localclient";

struct AuthLevelName {
    std::string_view name;
    int level;
};

// Level names accepted in the auth file and by the account methods,
// matched exactly.
inline constexpr std::array<AuthLevelName, 5> AUTH_LEVELS_MAPPING{{
    {"NONE", AUTH_LEVEL_NONE},
    {"READONLY", AUTH_LEVEL_READONLY},
    {"DEFAULT", AUTH_LEVEL_DEFAULT},
    {"NORMAL", AUTH_LEVEL_NORMAL},
    {"ADMIN", AUTH_LEVEL_ADMIN},
}};
// The name each level is shown with.
inline constexpr std::array<AuthLevelName, 4> AUTH_LEVELS_MAPPING_REVERSE{{
    {"NONE", AUTH_LEVEL_NONE},
    {"READONLY", AUTH_LEVEL_READONLY},
    {"NORMAL", AUTH_LEVEL_NORMAL},
    {"ADMIN", AUTH_LEVEL_ADMIN},
}};

std::optional<int> auth_level_from_name(std::string_view name);
std::optional<std::string_view> auth_level_name(int level);

// One account line of `auth`.
struct AuthFileAccount {
    std::string username;
    std::string password;
    int authlevel = AUTH_LEVEL_DEFAULT;
    friend bool operator==(const AuthFileAccount&, const AuthFileAccount&) = default;
};

struct AuthFileContent {
    // In file order; a later line for a user name replaces the earlier
    // one's account in place.
    std::vector<AuthFileAccount> accounts;
    // Some line had no level: the daemon writes the file again with one.
    bool missing_levels = false;
};

// The accounts of the file's text, read as the daemon reads them. Lines
// are stripped of surrounding blanks; empty ones and those beginning with
// "#" are skipped. A line is "name:password:level" or "name:password",
// name and password stripped too; without a level the account gets the
// administrator's level for `localclient` and the default level for any
// other name. The level is a name of AUTH_LEVELS_MAPPING or the number of
// a named level. Lines with another number of fields or another level are
// skipped, each with a line on `logger`.
AuthFileContent parse_auth_file(std::string_view content, const log::Logger& logger);

// The file's text for the accounts: "name:password:level" and a line feed
// each, the level as a number.
std::string format_auth_file(const std::vector<AuthFileAccount>& accounts);

// Creates `auth` in the configuration directory, empty and mode 0600, when
// it is missing. Throws std::filesystem::filesystem_error.
void create_auth_file();

// Writes the line "localclient:<40 random hex digits>:10", replacing the
// whole file or, with `append`, after its current lines. The file is
// replaced through a synced temporary file, so a crash never leaves it
// truncated. Throws std::filesystem::filesystem_error.
void create_localclient_account(bool append = false);

// The `localclient` account of `auth` as the daemon reads it (created with
// a fresh account when missing), so that a local login always offers the
// password the daemon checks; none when the file has no such account or
// cannot be read.
std::optional<Credentials> get_localhost_auth();

}  // namespace ostrel
