// Reads arbitrary bytes as the `auth` file of the configuration folder,
// which users edit by hand. Every account read must have a named level, a
// user name held once, and fields the line format can carry; writing the
// accounts and reading them back must give the same accounts. The daemon
// loading the file must end up with a local account, its table must be
// what the file then says, and the local account the interfaces read must
// be the one the daemon lets in.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/scratch_folder.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/local_auth.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/strip.hpp"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

const fs::path& folder()
{
    return fuzz::scratch_folder("auth-file", true);
}

core::AuthManager& daemon_accounts()
{
    static Loop loop(std::make_shared<ManualClock>(), 1);
    static core::AuthManager accounts;
    return accounts;
}

void check_accounts(const AuthFileContent& read)
{
    std::set<std::string> names;
    for (const auto& account : read.accounts) {
        if (!auth_level_name(account.authlevel)) std::abort();
        if (!names.insert(account.username).second) std::abort();
        for (const std::string* field : {&account.username, &account.password}) {
            if (field->find_first_of(":\n") != std::string::npos) std::abort();
            if (strip_blanks(*field).size() != field->size()) std::abort();
        }
        if (account.username.starts_with('#')) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = folder();
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const log::Logger& logger = log::get_logger("fuzz");

    const AuthFileContent read = parse_auth_file(text, logger);
    check_accounts(read);
    const AuthFileContent again = parse_auth_file(format_auth_file(read.accounts), logger);
    if (again.accounts != read.accounts || again.missing_levels) std::abort();

    std::ofstream(dir / "auth", std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    core::AuthManager& daemon = daemon_accounts();
    (void)daemon.stop();
    daemon.load_accounts();
    // The table is the file as it stands after loading (an appended local
    // account, levels written in).
    const AuthFileContent on_disk = parse_auth_file(read_whole_file(dir / "auth"), logger);
    const List table = daemon.get_known_accounts();
    if (table.size() != on_disk.accounts.size()) std::abort();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Map& account = table[i].as_map();
        const AuthFileAccount& line = on_disk.accounts[i];
        // Passwords never leave the daemon: the table names the account and
        // its level only.
        if (account.at("username") != Value(line.username) || account.contains(Value("password")) ||
            account.at("authlevel_int") != Value(line.authlevel))
            std::abort();
    }

    const auto local = get_localhost_auth();
    if (!local || local->username != LOCALCLIENT_USERNAME) std::abort();
    const auto held = std::find_if(on_disk.accounts.begin(), on_disk.accounts.end(),
                                   [](const AuthFileAccount& a) { return a.username == LOCALCLIENT_USERNAME; });
    if (held == on_disk.accounts.end()) std::abort();
    int level = -1;
    try {
        level = daemon.authorize(local->username, local->password);
    } catch (...) {
        std::abort();
    }
    if (level != held->authlevel) std::abort();
    return 0;
}
