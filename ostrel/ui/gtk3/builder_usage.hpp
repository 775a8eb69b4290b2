// What a component takes from builder files: the files it loads, the widget
// ids it looks up and the handler names it registers. Each component keeps
// one such table and reads its ids from it, so the files can be checked
// against the code.
#pragma once

#include <string_view>
#include <vector>

namespace ostrel::gtkui {

struct BuilderUsage {
    std::vector<std::string_view> files;
    std::vector<std::string_view> ids;
    std::vector<std::string_view> handlers;
};

}  // namespace ostrel::gtkui
