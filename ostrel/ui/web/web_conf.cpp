#include "ostrel/ui/web/web_conf.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/web/api/web_password.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.web_conf");

// The salt of the older SHA-1 form; kept so that a file written before
// passwords were stored as records reads as it did.
constexpr std::string_view DEFAULT_PWD_SALT = "5e0f7a92d4c61b38e9a07f5d2c84b16e3a9d0f47";

using K = SettingKind;

constexpr std::array<SettingRule, 16> WEB_CONF_RULES{{
    {"enabled_plugins", K::texts},
    {"default_daemon", K::text},
    {SESSION_TIMEOUT_KEY, K::whole, MIN_SESSION_TIMEOUT, MAX_SESSION_TIMEOUT},
    {"sidebar_show_zero", K::flag},
    {"sidebar_multiple_filters", K::flag},
    {"show_session_speed", K::flag},
    {"show_sidebar", K::flag},
    {"theme", K::text},
    {"first_login", K::flag},
    {"language", K::text},
    {"base", K::text},
    {"interface", K::text},
    {"port", K::port},
    {"https", K::flag},
    {"pkey", K::text},
    {"cert", K::text},
}};

bool has_stored_password(const Config& config)
{
    return !config.get(PWD_PBKDF2_KEY).string_or().empty() || !config.get(PWD_SHA1_KEY).string_or().empty();
}

}  // namespace

Map web_conf_defaults()
{
    return Map{
        {"enabled_plugins", Value(List{})},
        {"default_daemon", ""},
        {Value(PWD_SALT_KEY), Value(std::string(DEFAULT_PWD_SALT))},
        {Value(PWD_SHA1_KEY), ""},
        {Value(PWD_PBKDF2_KEY), ""},
        {Value(SESSION_TIMEOUT_KEY), 3600},
        {Value(SESSIONS_KEY), Value(Map{})},
        {"sidebar_show_zero", false},
        {"sidebar_multiple_filters", true},
        {"show_session_speed", false},
        {"show_sidebar", true},
        {"theme", "gray"},
        {"first_login", true},
        {"language", ""},
        {"base", "/"},
        {"interface", "0.0.0.0"},
        {"port", 8112},
        {"https", false},
        {"pkey", "ssl/daemon.pkey"},
        {"cert", "ssl/daemon.cert"},
    };
}

Map convert_web_conf_v1(const Map& data)
{
    Map converted = data;
    converted.set(Value("language"), Value(""));
    return converted;
}

bool is_private_web_conf_key(std::string_view key)
{
    return key.starts_with("pwd_") || key == SESSIONS_KEY;
}

void check_web_conf_value(std::string_view key, const Value& value)
{
    check_client_setting(WEB_CONF_FILENAME, WEB_CONF_RULES, key, value);
}

OpenedWebConf open_web_conf()
{
    std::error_code ec;
    const bool existed = std::filesystem::exists(get_config_dir(WEB_CONF_FILENAME), ec);
    OpenedWebConf opened{config_manager(WEB_CONF_FILENAME, web_conf_defaults(), WEB_CONF_VERSION), std::nullopt};
    Config& config = *opened.config;
    // Another part of the process may have opened the file first with fewer
    // defaults; the first opener's defaults are the ones kept.
    for (const auto& [key, value] : web_conf_defaults())
        if (!config.contains(key.as_string())) config.set_item(key.as_string(), value, true);
    config.run_converter({0, 1}, WEB_CONF_VERSION, convert_web_conf_v1);
    // A value no browser could set (a session timeout below zero, a port
    // beyond 65535) would otherwise lock everyone out until the file is
    // edited by hand.
    const Map defaults = web_conf_defaults();
    replace_unfit_settings(
        config.config(), WEB_CONF_RULES, true, [&](std::string_view key) { return defaults.at(Value(key)); },
        WEB_CONF_FILENAME, logger());

    if (existed && has_stored_password(config)) return opened;
    if (existed) logger().warning("web.conf holds no password; generating one");
    std::string password = generate_password();
    config.set_item(PWD_PBKDF2_KEY, Value(hash_password(password)));
    config.set_item(PWD_SHA1_KEY, Value(""));
    config.save();
    opened.initial_password = std::move(password);
    return opened;
}

}  // namespace ostrel::web
