#include "ostrel/core/auth_manager.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/local_auth.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.core.auth_manager");

constexpr std::string_view AUTH_FILE = "auth";

// Longer names and passwords are no one's: a bound keeps the file, the
// table and every reply that lists the accounts small.
constexpr std::size_t MAX_FIELD_BYTES = 255;

// Loading appends a local account when the file lacks one and loads again;
// a file that still lacks it after that cannot be fixed by appending more.
constexpr int MAX_LOAD_ATTEMPTS = 3;

fs::path auth_path()
{
    return get_config_dir(AUTH_FILE);
}

// Digests of equal length compared in constant time: neither the length
// nor the first differing byte of the stored password shows in the time
// a wrong guess takes.
bool same_password(const std::string& given, const std::string& stored)
{
    unsigned char a[EVP_MAX_MD_SIZE];
    unsigned char b[EVP_MAX_MD_SIZE];
    unsigned int a_len = 0;
    unsigned int b_len = 0;
    if (EVP_Digest(given.data(), given.size(), a, &a_len, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(stored.data(), stored.size(), b, &b_len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("password digest failed");
    return a_len == b_len && CRYPTO_memcmp(a, b, a_len) == 0;
}

std::vector<Account> accounts_of(const std::vector<AuthFileAccount>& lines)
{
    std::vector<Account> accounts;
    accounts.reserve(lines.size());
    for (const auto& line : lines) accounts.push_back(Account{line.username, line.password, line.authlevel});
    return accounts;
}

// The content, or none with `error` saying why it could not be read.
std::optional<std::string> read_for_load(const fs::path& path, std::string& error)
{
    logger().info("Opening {} for load: {}", AUTH_FILE, path.string());
    try {
        std::string content = read_whole_file(path);
        logger().info("Successfully loaded {}: {}", AUTH_FILE, path.string());
        return content;
    } catch (const std::exception& e) {
        logger().error("Unable to load {}: {}", path.string(), e.what());
        error = e.what();
        return std::nullopt;
    }
}

bool has_control_character(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

Map auth_levels_mapping()
{
    Map out;
    for (const auto& entry : AUTH_LEVELS_MAPPING) out.set(Value(entry.name), Value(entry.level));
    return out;
}

Map auth_levels_mapping_reverse()
{
    Map out;
    for (const auto& entry : AUTH_LEVELS_MAPPING_REVERSE) out.set(Value(entry.level), Value(entry.name));
    return out;
}

Map Account::data() const
{
    const auto name = auth_level_name(authlevel);
    return Map{
        {"username", username},
        {"authlevel", name ? Value(*name) : Value()},
        {"authlevel_int", authlevel},
    };
}

// ----- AuthManager ----------------------------------------------------------

AuthManager::AuthManager() : Component("AuthManager", Duration(10)) {}

Pending<void> AuthManager::start()
{
    load();
    return make_ready();
}

void AuthManager::load_accounts()
{
    load();
}

Pending<void> AuthManager::stop()
{
    accounts_.clear();
    // The next start reads the file again, changed or not.
    last_mtime_.reset();
    return make_ready();
}

Pending<void> AuthManager::update()
{
    const auto path = auth_path();
    std::error_code ec;
    try {
        if (!fs::exists(path, ec)) {
            logger().info("Authfile not found, recreating it.");
            load();
        } else if (const auto mtime = fs::last_write_time(path, ec); !ec && mtime != last_mtime_) {
            logger().info("Auth file changed, reloading it!");
            load();
        }
    } catch (const std::exception& e) {
        // A file that cannot be read now may be readable at the next check;
        // the accounts loaded before stay in force meanwhile.
        logger().error("Unable to reload {}: {}", path.string(), e.what());
    }
    return make_ready();
}

void AuthManager::load(int attempt)
{
    if (attempt >= MAX_LOAD_ATTEMPTS)
        throw std::runtime_error(
            fmt::format("{} still has no {} account after adding one", auth_path().string(), LOCALCLIENT_USERNAME));
    const auto path = auth_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        create_localclient_account();
        load(attempt + 1);
        return;
    }
    const auto mtime = fs::last_write_time(path, ec);
    if (!ec && last_mtime_ && *last_mtime_ == mtime) return;

    std::string error;
    std::string backup_error;
    auto content = read_for_load(path, error);
    if (!content) content = read_for_load(backup_path(path), backup_error);
    // Without either file there is nothing to check logins against, and
    // appending a local account to an unreadable file would only repeat.
    if (!content)
        throw std::runtime_error(fmt::format("Unable to read the accounts in {} ({}) or its backup ({})", path.string(),
                                             error, backup_error));

    const AuthFileContent parsed = parse_auth_file(*content, logger());
    accounts_ = accounts_of(parsed.accounts);
    if (!has_account(std::string(LOCALCLIENT_USERNAME))) {
        create_localclient_account(true);
        load(attempt + 1);
        return;
    }
    last_mtime_ = ec ? std::nullopt : std::optional(mtime);
    if (parsed.missing_levels) {
        logger().info("Re-writing auth file (upgrade)");
        write_auth_file();
    }
}

Account* AuthManager::find(const std::string& username)
{
    auto it =
        std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.username == username; });
    return it == accounts_.end() ? nullptr : &*it;
}

bool AuthManager::has_account(const std::string& username) const
{
    return std::any_of(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.username == username; });
}

int AuthManager::authorize(const std::string& username, const std::string& password)
{
    if (username.empty()) throw AuthenticationRequired("Username and Password are required.", username);
    if (!find(username)) load();
    const Account* account = find(username);
    if (!account) throw BadLoginError("Username does not exist", username);
    if (same_password(password, account->password)) return account->authlevel;
    if (password.empty()) throw AuthenticationRequired("Password is required", username);
    throw BadLoginError("Password does not match", username);
}

List AuthManager::get_known_accounts()
{
    load();
    List out;
    for (const auto& account : accounts_) out.emplace_back(account.data());
    return out;
}

// Fields that the line format cannot carry would corrupt the file: a ":"
// or line break splits the line differently when read back, surrounding
// blanks are stripped, a leading "#" turns the line into a comment, and a
// NUL or other control character is no text a client can type. An empty
// name cannot log in, and an empty password lets anyone in.
void AuthManager::check_account_fields(const std::string& username, const std::string& password) const
{
    if (username.empty()) throw AuthManagerError("Username cannot be empty.", username);
    if (password.empty()) throw AuthManagerError("Password cannot be empty.", username);
    for (const auto* field : {&username, &password})
        if (field->size() > MAX_FIELD_BYTES)
            throw AuthManagerError(
                fmt::format("Username and password cannot be longer than {} bytes.", MAX_FIELD_BYTES), username);
    for (const auto* field : {&username, &password})
        if (field->find_first_of(":\r\n") != std::string::npos)
            throw AuthManagerError("Username and password cannot contain ':' or line breaks.", username);
    for (const auto* field : {&username, &password})
        if (strip_blanks(*field).size() != field->size())
            throw AuthManagerError("Username and password cannot begin or end with blanks.", username);
    for (const auto* field : {&username, &password})
        if (has_control_character(*field))
            throw AuthManagerError("Username and password cannot contain control characters.", username);
    if (username.starts_with('#')) throw AuthManagerError("Username cannot begin with '#'.", username);
}

// Only an administrator can change accounts: without one left, nobody could
// ever give the level back.
bool AuthManager::is_last_admin(const std::string& username) const
{
    const auto is_admin = [](const Account& a) { return a.authlevel == AUTH_LEVEL_ADMIN; };
    const auto admins = std::count_if(accounts_.begin(), accounts_.end(), is_admin);
    return admins == 1 && std::any_of(accounts_.begin(), accounts_.end(),
                                      [&](const Account& a) { return a.username == username && is_admin(a); });
}

bool AuthManager::create_account(const std::string& username, const std::string& password, const std::string& authlevel)
{
    if (has_account(username)) throw AuthManagerError("Username in use.", username);
    const auto level = auth_level_from_name(authlevel);
    if (!level) throw AuthManagerError(fmt::format("Invalid auth level: {}", authlevel), username);
    check_account_fields(username, password);
    try {
        accounts_.push_back(Account{username, password, *level});
        write_auth_file();
    } catch (...) {
        logger().exception("Unable to create the account {}: ", username);
        throw;
    }
    return true;
}

bool AuthManager::update_account(const std::string& username, const std::string& password, const std::string& authlevel)
{
    Account* account = find(username);
    if (!account) throw AuthManagerError("Username not known", username);
    const auto level = auth_level_from_name(authlevel);
    if (!level) throw AuthManagerError(fmt::format("Invalid auth level: {}", authlevel), username);
    check_account_fields(username, password);
    if (*level != AUTH_LEVEL_ADMIN && is_last_admin(username))
        throw AuthManagerError("The last administrator cannot be demoted.", username);
    try {
        account->password = password;
        account->authlevel = *level;
        write_auth_file();
    } catch (...) {
        logger().exception("Unable to update the account {}: ", username);
        throw;
    }
    return true;
}

bool AuthManager::remove_account(const CallContext& caller, const std::string& username)
{
    if (!has_account(username)) throw AuthManagerError("Username not known", username);
    if (username == caller.username)
        throw AuthManagerError("You cannot delete your own account while logged in!", username);
    if (is_last_admin(username)) throw AuthManagerError("The last administrator cannot be removed.", username);
    std::erase_if(accounts_, [&](const Account& a) { return a.username == username; });
    write_auth_file();
    return true;
}

void AuthManager::write_auth_file()
{
    std::vector<AuthFileAccount> lines;
    lines.reserve(accounts_.size());
    for (const auto& a : accounts_) lines.push_back(AuthFileAccount{a.username, a.password, a.authlevel});
    const std::string content = format_auth_file(lines);
    // Without a backup a failed write could lose every account: the file is
    // written only once its backup is made.
    safe_replace(auth_path(), content, PRIVATE_FILE_MODE, BackupRule::copy_first,
                 copy_first_log(logger(), std::string(AUTH_FILE), log::INFO));
    load();
}

}  // namespace ostrel::core
