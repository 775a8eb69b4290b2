// Local files named by "file:" URLs, as desktops and browsers hand them
// over (drops, command-line arguments).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ui {

// The local path named by a "file:" URL ("file:///a/b%20c" gives
// "/a/b c"); nothing when the text is no such URL or names another host.
std::optional<std::string> file_url_path(std::string_view text);

}  // namespace ostrel::ui
