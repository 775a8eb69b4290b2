// web.conf: the web server's settings, its password and its sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/files/config.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::web {

inline constexpr std::string_view WEB_CONF_FILENAME = "web.conf";
inline constexpr std::int64_t WEB_CONF_VERSION = 2;

inline constexpr std::string_view PWD_PBKDF2_KEY = "pwd_pbkdf2";
inline constexpr std::string_view PWD_SALT_KEY = "pwd_salt";
inline constexpr std::string_view PWD_SHA1_KEY = "pwd_sha1";
inline constexpr std::string_view SESSIONS_KEY = "sessions";
inline constexpr std::string_view SESSION_TIMEOUT_KEY = "session_timeout";

// Every key with its default. `pwd_sha1` defaults to empty: no built-in
// password logs in, a first start generates one instead.
Map web_conf_defaults();
// Versions 0 and 1 lacked `language`.
Map convert_web_conf_v1(const Map& data);
// Keys the browser may neither read nor write: the password and the
// sessions.
bool is_private_web_conf_key(std::string_view key);

struct OpenedWebConf {
    std::shared_ptr<Config> config;
    // Set only when this start stored a newly generated password (no
    // web.conf yet, or one without any password): the caller shows it once
    // to whoever started the server. Nothing else ever holds it in clear.
    std::optional<std::string> initial_password;
};

// Opens the process's web.conf through the config manager (mode 0600 from
// its creation), converts an older file, fills in missing keys and, when no
// password is stored, generates one and saves at once, so the password just
// shown is the one on disk.
OpenedWebConf open_web_conf();

}  // namespace ostrel::web
