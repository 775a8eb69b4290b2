// The user interfaces the launcher knows: each is a program of its own,
// installed or not. The one-line descriptions are what the launcher's help
// lists and what each interface answers as its own cmd_description.
#pragma once

#include <array>
#include <string_view>

namespace ostrel::ui {

struct UIInterface {
    // The launcher's sub-command and the process title's suffix.
    std::string_view name;
    // Looked up beside the launcher, then on PATH.
    std::string_view program;
    // English; translated where it is shown.
    std::string_view cmd_description;
};

inline constexpr std::array<UIInterface, 3> UI_INTERFACES = {{
    {"console", "ostrel-console", "Console or command-line user interface"},
    {"gtk", "ostrel-gtk", "GTK-based graphical user interface"},
    {"web", "ostrel-web", "Web-based user interface (http://localhost:8112)"},
}};

// The interface of that name; nullptr when there is none.
constexpr const UIInterface* find_ui_interface(std::string_view name)
{
    for (const auto& interface : UI_INTERFACES)
        if (interface.name == name) return &interface;
    return nullptr;
}

}  // namespace ostrel::ui
