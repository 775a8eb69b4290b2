/*
 * Reads and writes the auth file in the configuration directory. New files are created private and
 * are rewritten whole through replace_private_file. The localclient account gets a password made
 * from 20 random bytes from OpenSSL, in hex, at the administrator's level. parse_auth_file turns
 * text into accounts, taking a level by name or by number, and format_auth_file writes them back
 * with numeric levels. get_localhost_auth chains these steps: it creates the file when missing,
 * reads it, parses it as the daemon would and picks the localclient line.
 */
#include "ostrel/files/local_auth.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/hex.hpp"
#include "ostrel/text/split.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

namespace {

constexpr std::size_t PASSWORD_BYTES = 20;  // 40 hexadecimal digits

std::filesystem::path auth_path()
{
    return get_config_dir("auth");
}

std::string random_password()
{
    std::array<unsigned char, PASSWORD_BYTES> bytes{};
    // RAND_bytes answers 1 only on success; any other answer leaves no password to write, so the
    // function throws.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no secure random bytes for the local account's password");
    return to_hex(bytes);
}

std::optional<int> parse_level(std::string_view text)
{
    // A name is tried first, then a number. "ADMIN" gives AUTH_LEVEL_ADMIN, and "+5" and "5" give
    // 5. "", "+" and "5x" give none, because every character must be consumed. std::from_chars
    // rejects a leading '+', so the prefix is dropped by hand.
    if (auto named = auth_level_from_name(text)) return named;
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int level = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return level;
}

void add_or_replace(std::vector<AuthFileAccount>& accounts, AuthFileAccount account)
{
    // Linear search: a later line for the same user name overwrites the earlier account in its
    // position, so each name appears only once.
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const AuthFileAccount& a) { return a.username == account.username; });
    if (it == accounts.end())
        accounts.push_back(std::move(account));
    else
        *it = std::move(account);
}

}  // namespace

void create_auth_file()
{
    create_private_file(auth_path());
}

void create_localclient_account(bool append)
{
    const auto path = auth_path();
    // Makes sure the file exists, with mode 0600, before reading it, so appending to a missing
    // file starts from empty text and does not throw.
    create_auth_file();
    std::string content;
    if (append) {
        content = read_whole_file(path);
        // Glued onto an unterminated last line, the new account would spoil
        // both lines.
        if (!content.empty() && content.back() != '\n') content += '\n';
    }
    content += fmt::format("{}:{}:{}\n", LOCALCLIENT_USERNAME, random_password(), AUTH_LEVEL_ADMIN);
    replace_private_file(path, content);
}

std::optional<int> auth_level_from_name(std::string_view name)
{
    for (const auto& entry : AUTH_LEVELS_MAPPING)
        if (entry.name == name) return entry.level;
    return std::nullopt;
}

std::optional<std::string_view> auth_level_name(int level)
{
    // Uses the reverse table, which has no DEFAULT entry, so it answers only for the four levels
    // listed there.
    for (const auto& entry : AUTH_LEVELS_MAPPING_REVERSE)
        if (entry.level == level) return entry.name;
    return std::nullopt;
}

AuthFileContent parse_auth_file(std::string_view content, const log::Logger& logger)
{
    AuthFileContent parsed;
    for (const auto raw : split(content, '\n')) {
        const auto line = strip_blanks(raw);
        if (line.empty() || line.starts_with('#')) continue;
        const auto fields = split(line, ':');
        // A password containing ':' adds a field, so "bob:a:b:ADMIN" has four fields and is
        // skipped.
        if (fields.size() != 2 && fields.size() != 3) {
            logger.error("Your auth file is malformed: Incorrect number of fields!");
            continue;
        }
        AuthFileAccount account{std::string(strip_blanks(fields[0])), std::string(strip_blanks(fields[1])),
                                AUTH_LEVEL_DEFAULT};
        if (fields.size() == 3) {
            const auto level_text = strip_blanks(fields[2]);
            const auto level = parse_level(level_text);
            if (!level) {
                logger.error("Your auth file is malformed: {} is not a valid auth level",
                             Value(std::string(level_text)).repr());
                continue;
            }
            // Levels are compared, not looked up: an unknown number such as
            // -1 or 7 would grant whatever the comparisons happen to allow.
            if (!auth_level_name(*level)) {
                logger.warning("Your auth file is malformed: {} is not a valid auth level",
                               Value(std::string(level_text)).repr());
                continue;
            }
            account.authlevel = *level;
        } else {
            logger.warning("Your auth entry for {} contains no auth level, using AUTH_LEVEL_DEFAULT({})..",
                           account.username, AUTH_LEVEL_DEFAULT);
            // A localclient line without a level gets the administrator's level, the same level
            // create_localclient_account writes.
            account.authlevel = account.username == LOCALCLIENT_USERNAME ? AUTH_LEVEL_ADMIN : AUTH_LEVEL_DEFAULT;
            parsed.missing_levels = true;
        }
        add_or_replace(parsed.accounts, std::move(account));
    }
    return parsed;
}

std::string format_auth_file(const std::vector<AuthFileAccount>& accounts)
{
    std::string content;
    // Levels are written as numbers, which parse_level reads back through its number path.
    for (const auto& a : accounts) content += fmt::format("{}:{}:{}\n", a.username, a.password, a.authlevel);
    return content;
}

std::optional<Credentials> get_localhost_auth()
{
    const auto path = auth_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) create_localclient_account();
    std::string content;
    try {
        content = read_whole_file(path);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
    // Read as the daemon reads it: a local account that the daemon skips
    // or replaces with a later line would offer a password it never checks.
    for (auto& account : parse_auth_file(content, log::get_logger("ostrel.common")).accounts)
        if (account.username == LOCALCLIENT_USERNAME)
            return Credentials{std::move(account.username), std::move(account.password)};
    return std::nullopt;
}

}  // namespace ostrel
