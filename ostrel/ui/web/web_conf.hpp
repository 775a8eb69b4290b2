// web.conf: the web server's settings, its password and its sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/files/config.hpp"
#include "ostrel/files/setting_rules.hpp"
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

// Bounds of `session_timeout`, in seconds: zero or less would end every
// session as it begins.
inline constexpr std::int64_t MIN_SESSION_TIMEOUT = 1;
inline constexpr std::int64_t MAX_SESSION_TIMEOUT = 365 * 24 * 3600;

// Throws std::invalid_argument naming the key when the browser may not
// store `value` (as web.conf would store it) under `key`: each setting
// takes a value of its kind and range (the password and the sessions,
// which only the server writes, have no rule).
void check_web_conf_value(std::string_view key, const Value& value);

struct OpenedWebConf {
    std::shared_ptr<Config> config;
    // Set only when this start stored a newly generated password (no
    // web.conf yet, or one without any password): the caller shows it once
    // to whoever started the server. Nothing else ever holds it in clear.
    std::optional<std::string> initial_password;
};

// Opens the process's web.conf through the config manager (mode 0600 from
// its creation), converts an older file, fills in missing keys, reads a
// setting its rule refuses as the setting's default (with a warning) and,
// when no password is stored, generates one and saves at once, so the
// password just shown is the one on disk.
OpenedWebConf open_web_conf();

}  // namespace ostrel::web
