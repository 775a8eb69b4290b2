/*
 * Finds a web page's icon links by parsing it with libxml2's HTML parser in recovering mode,
 * taking the root element's first head child and walking only that element's direct children. A
 * link element is kept when its rel normalises to "icon" or "shortcut icon", it has an href, a
 * mimetype can be found for it, and the href resolves against the page address. The parser is set
 * up once per process before the first parse. The parsed document and every string libxml2
 * allocates are held by unique_ptr with libxml2's own free functions, so they are released on
 * every return and throw.
 */
#include "ostrel/ui/services/icon_links.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/uri.h>
#include <libxml/xmlmemory.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/ui/services/tracker_icons.hpp"

namespace ostrel::ui {

namespace {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XMLCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using XMLText = std::unique_ptr<xmlChar, XMLCharFree>;

// No network, no error output: the page is outside input, and a broken one
// is still searched as far as the parser could make sense of it.
constexpr int PARSE_OPTIONS = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;

void initialise_parser()
{
    // libxml2 must be set up once before threads use it.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

std::string as_string(const xmlChar* text)
{
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::optional<std::string> attribute(const xmlNode* node, const char* name)
{
    // xmlGetProp hands back an allocated copy, or null when the attribute is absent, which tells a
    // missing attribute from an empty one.
    const XMLText value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!value) return std::nullopt;
    return as_string(value.get());
}

// The rel value as words in lower case, joined by single spaces.
std::string normalised_rel(const std::string& rel)
{
    std::string out;
    std::size_t pos = 0;
    // Splits on HTML whitespace and rejoins with single spaces, e.g. " Shortcut\tICON " gives
    // "shortcut icon". When the last word runs to the end, end is npos, so substr takes the rest
    // and the next search from npos ends the loop.
    while ((pos = rel.find_first_not_of(" \t\r\n\f", pos)) != std::string::npos) {
        const std::size_t end = rel.find_first_of(" \t\r\n\f", pos);
        if (!out.empty()) out += ' ';
        out += rel.substr(pos, end - pos);
        pos = end;
    }
    return ascii_lower(out);
}

std::string href_extension(std::string href)
{
    // The query and fragment are cut first, e.g. "/img/fav.ICO?v=2" gives "ico". A dot before the
    // last slash belongs to a directory, so "/a.b/icon" gives "".
    href = href.substr(0, href.find_first_of("?#"));
    const std::size_t slash = href.rfind('/');
    const std::size_t dot = href.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return ascii_lower(href.substr(dot + 1));
}

std::string link_mimetype(const std::string& href, const std::optional<std::string>& type)
{
    try {
        // When the extension lookup throws std::out_of_range, the lowered type attribute is used
        // instead; with no type attribute the result is "", which makes icon_link skip the link.
        return extension_to_mimetype(href_extension(href));
    } catch (const std::out_of_range&) {
        return type ? ascii_lower(*type) : std::string();
    }
}

std::optional<std::string> resolve(const std::string& href, std::string_view base)
{
    const std::string base_text(base);
    // The result is owned by XMLText; null means the pair did not form a URI, and the link is
    // dropped.
    const XMLText url(xmlBuildURI(reinterpret_cast<const xmlChar*>(href.c_str()),
                                  reinterpret_cast<const xmlChar*>(base_text.c_str())));
    if (!url) return std::nullopt;
    return as_string(url.get());
}

bool is_element(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && as_string(node->name) == name;
}

const xmlNode* child_element(const xmlNode* parent, const char* name)
{
    // The parent is null when the document has no root element.
    for (const xmlNode* node = parent ? parent->children : nullptr; node; node = node->next)
        if (is_element(node, name)) return node;
    return nullptr;
}

std::optional<IconLink> icon_link(const xmlNode* link, std::string_view page_url)
{
    const auto rel = attribute(link, "rel");
    const auto href = attribute(link, "href");
    if (!rel || !href) return std::nullopt;
    const std::string kind = normalised_rel(*rel);
    if (kind != "icon" && kind != "shortcut icon") return std::nullopt;
    std::string mimetype = link_mimetype(*href, attribute(link, "type"));
    if (mimetype.empty()) return std::nullopt;
    auto url = resolve(*href, page_url);
    if (!url) return std::nullopt;
    return IconLink{std::move(*url), std::move(mimetype)};
}

}  // namespace

std::vector<IconLink> find_icon_links(std::string_view page, std::string_view page_url)
{
    if (page.empty()) return {};
    // htmlReadMemory takes its length as an int, so a longer page could not be passed whole.
    if (page.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("the page is too large");
    initialise_parser();
    // The downloader has already turned a body with a declared charset into
    // UTF-8, whatever the page's own meta element says; any other page is
    // left to the parser's detection.
    const char* encoding = is_valid_utf8(page) ? "UTF-8" : nullptr;
    const std::string url(page_url);
    // The page address is copied so that c_str gives the parser a null-terminated base. A null
    // encoding leaves the charset to the parser.
    const DocPtr doc(htmlReadMemory(page.data(), static_cast<int>(page.size()), url.c_str(), encoding, PARSE_OPTIONS));
    if (!doc) throw std::runtime_error("the page is not HTML");

    std::vector<IconLink> links;
    const xmlNode* head = child_element(xmlDocGetRootElement(doc.get()), "head");
    for (const xmlNode* node = head ? head->children : nullptr; node; node = node->next)
        if (is_element(node, "link"))
            if (auto link = icon_link(node, page_url)) links.push_back(std::move(*link));
    return links;
}

}  // namespace ostrel::ui
