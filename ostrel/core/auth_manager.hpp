// The daemon's user accounts: the `auth` file of the configuration
// directory, the login check and the account operations.
//
// One line per account, "username:password:level", the level one of the
// known levels (a line with any other is skipped), as parse_auth_file
// reads it. The file is reread when it changes on disk, so an edit by hand
// takes effect within one update interval; the daemon's own writes replace
// it safely (backup, synced temporary file, rename).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/rpc_export.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::core {

// AUTH_LEVELS_MAPPING and AUTH_LEVELS_MAPPING_REVERSE of
// ostrel/files/local_auth.hpp as wire maps (name -> level, level -> name),
// as sent to clients.
Map auth_levels_mapping();
Map auth_levels_mapping_reverse();

struct Account {
    std::string username;
    std::string password;
    int authlevel = AUTH_LEVEL_DEFAULT;

    // username, authlevel (the level's name; none for a level without one)
    // and authlevel_int, as clients are shown an account. The password is
    // not among them: it never leaves the daemon.
    Map data() const;
};

class AuthManager : public Component {
public:
    AuthManager();

    // Loads the file. Fails when neither it nor its backup can be read.
    Pending<void> start() override;
    // Loads the file now, as start does. The daemon calls it before it
    // serves: accounts that cannot be read must stop the start rather than
    // fail every login. Throws std::runtime_error saying why.
    void load_accounts();
    // Forgets every account.
    Pending<void> stop() override;
    // Reloads the file when it was removed or changed.
    Pending<void> update() override;

    // The account's level. Throws AuthenticationRequired or BadLoginError
    // with (message, username).
    int authorize(const std::string& username, const std::string& password);
    bool has_account(const std::string& username) const;
    // The data maps of all accounts, in file order (after a reload when the
    // file changed); they hold no password.
    List get_known_accounts();
    // Each answers true and writes the file; failures are AuthManagerError
    // with (message, username). Names and passwords are non-empty, at most
    // 255 bytes, and hold nothing the line format cannot carry (":", control
    // characters, surrounding blanks, a leading "#" in a name).
    bool create_account(const std::string& username, const std::string& password, const std::string& authlevel);
    // The last administrator keeps its level.
    bool update_account(const std::string& username, const std::string& password, const std::string& authlevel);
    // The caller (as the RPC server sees its session: session_caller) may
    // not remove the account it is logged in with, nor the last
    // administrator.
    bool remove_account(const CallContext& caller, const std::string& username);

    // Writes the table to the file, keeping the previous file as ".bak",
    // then loads it.
    void write_auth_file();

private:
    void load(int attempt = 0);
    Account* find(const std::string& username);
    void check_account_fields(const std::string& username, const std::string& password) const;
    bool is_last_admin(const std::string& username) const;

    std::vector<Account> accounts_;
    std::optional<std::filesystem::file_time_type> last_mtime_;
};

}  // namespace ostrel::core
