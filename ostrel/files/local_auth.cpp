#include "ostrel/files/local_auth.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/wire/constants.hpp"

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
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no secure random bytes for the local account's password");
    std::string hex;
    for (const auto b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const auto colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        line.remove_prefix(colon + 1);
    }
}

}  // namespace

void create_auth_file()
{
    create_private_file(auth_path());
}

void create_localclient_account(bool append)
{
    const auto path = auth_path();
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
    std::string_view text = content;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = strip_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.starts_with('#')) continue;
        const auto fields = split_fields(line);
        if (fields.size() != 2 && fields.size() != 3) {
            log::get_logger("ostrel.common").error("Your auth file is malformed: Incorrect number of fields!");
            continue;
        }
        if (fields[0] == LOCALCLIENT_USERNAME) return Credentials{std::string(fields[0]), std::string(fields[1])};
    }
    return std::nullopt;
}

}  // namespace ostrel
