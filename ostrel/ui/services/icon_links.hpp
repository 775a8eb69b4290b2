// The icon links in the head of a web page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ui {

struct IconLink {
    std::string url;  // resolved against the page's address
    std::string mimetype;

    friend bool operator==(const IconLink&, const IconLink&) = default;
};

// In page order, every link element of the head whose rel is "icon" or
// "shortcut icon" and that has an href. The type comes from the href's
// extension when that is a known icon extension, else from the type
// attribute; a link with neither is skipped. Throws std::runtime_error when
// the page cannot be parsed at all. Safe on any thread.
std::vector<IconLink> find_icon_links(std::string_view page, std::string_view page_url);

}  // namespace ostrel::ui
