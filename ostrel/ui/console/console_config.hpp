// console.conf: the interactive console's settings, grouped in sections
// (torrentview, addtorrents, cmdline) since file version 2. One-shot mode
// never opens it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ostrel/files/config.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::console {

inline constexpr std::string_view CONSOLE_CONF_FILENAME = "console.conf";
inline constexpr std::int64_t CONSOLE_CONF_VERSION = 2;

// Every key with its default, in the file's order.
Map console_conf_defaults();

// Version 1 kept every setting at the root; version 2 moves them into
// their sections and renames nine columns. `config` holds the version 2
// defaults overlaid with the version 1 file's root keys. Throws
// std::out_of_range naming the first version 1 key that is missing.
Map migrate_1_to_2(Map config);

// console.conf of the configuration directory with its defaults, a file of
// version 0 or 1 converted (and saved) as version 2. A failed conversion
// throws; the file is then left as it was.
std::unique_ptr<Config> open_console_conf();

}  // namespace ostrel::console
