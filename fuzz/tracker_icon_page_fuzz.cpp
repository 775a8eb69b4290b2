// A tracker's home page, searched for the icon links of its head. Any page
// gives a list or std::runtime_error; each link found is a well-formed
// absolute URL (resolved against the page's own address) with a non-empty
// lower-case type, and no more links are found than link elements are
// named in the page.
#include <libxml/uri.h>
#include <libxml/xmlmemory.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrel/text/text_decode.hpp"
#include "ostrel/ui/services/icon_links.hpp"

namespace {

constexpr std::string_view PAGE_URL = "http://tracker.example.org/";

bool well_formed_absolute(const std::string& url)
{
    if (url.empty() || url.find('\0') != std::string::npos) return false;
    xmlURIPtr parsed = xmlParseURI(url.c_str());
    if (!parsed) return false;
    const bool absolute = parsed->scheme && parsed->scheme[0] != '\0';
    xmlFreeURI(parsed);
    return absolute;
}

bool lower_case(std::string_view text)
{
    for (const char c : text)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

// Every link element is named in the page's text: "link" somewhere, in any
// case (the parser also takes "<x:link" for one).
std::size_t link_names(std::string_view page)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i + 4 <= page.size(); ++i) {
        std::string word(page.substr(i, 4));
        for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (word == "link") ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    std::vector<ostrel::ui::IconLink> links;
    try {
        links = ostrel::ui::find_icon_links(page, PAGE_URL);
    } catch (const std::runtime_error&) {
        return 0;  // a page that is no HTML at all
    }
    // A page in another encoding is decoded first, so only UTF-8 text shows
    // its element names as they are.
    if (ostrel::is_valid_utf8(page) && links.size() > link_names(page)) std::abort();
    for (const auto& link : links) {
        if (!well_formed_absolute(link.url)) std::abort();
        if (link.mimetype.empty() || !lower_case(link.mimetype)) std::abort();
    }
    return 0;
}
