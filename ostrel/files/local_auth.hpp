// The `auth` file's local account: how a user interface on the daemon's
// own host logs in without asking for a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct Credentials {
    std::string username;
    std::string password;
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

inline constexpr std::string_view LOCALCLIENT_USERNAME = "localclient";

// Creates `auth` in the configuration directory, empty and mode 0600, when
// it is missing. Throws std::filesystem::filesystem_error.
void create_auth_file();

// Writes the line "localclient:<40 random hex digits>:10", replacing the
// whole file or, with `append`, after its current lines. The file is
// replaced through a synced temporary file, so a crash never leaves it
// truncated. Throws std::filesystem::filesystem_error.
void create_localclient_account(bool append = false);

// The first `localclient` account of `auth` (created with a fresh account
// when missing); none when the file has no such line or cannot be read.
std::optional<Credentials> get_localhost_auth();

}  // namespace ostrel
