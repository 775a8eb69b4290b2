/*
 * Turns each HTTP request into a response. handle checks the proxy's base header and every path
 * segment, then sets the request's effective base path. render strips the configured base and
 * passes the request to the child named by the first remaining segment, or to render_index when no
 * segment is left. render_index picks a script set from query words and the version, falls back
 * when that set's files are missing, and fills the index.html template with scripts, style sheets
 * and script-safe JSON configuration. Themes come from listing themes/css, and set_theme keeps the
 * theme's sheet as the last style sheet.
 */
#include "ostrel/ui/web/resources/top_level.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/log/throttled_log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/loggable.hpp"
#include "ostrel/ui/web/resources/script_resource.hpp"
#include "ostrel/ui/web/resources/web_template.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

// A theme's sheet is the file THEME_PREFIX + theme + THEME_SUFFIX in themes/css, so
// "xtheme-gray.css" is the theme "gray".
constexpr std::string_view THEME_PREFIX = "xtheme-";
constexpr std::string_view THEME_SUFFIX = ".css";
constexpr std::string_view THEME_SHEET_PREFIX = "themes/css/xtheme-";
// Always listed before the theme's sheet, which the constructor appends after them.
constexpr std::array<std::string_view, 3> BASE_STYLESHEETS = {
    "css/ext-all-notheme.css",
    "css/ext-extensions.css",
    "css/ostrel.css",
};
// Matched against the lower-cased query value, so "Yes" and "ON" also count as true.
constexpr std::array<std::string_view, 4> TRUE_WORDS = {"true", "yes", "on", "1"};
constexpr std::array<std::string_view, 4> FALSE_WORDS = {"false", "no", "off", "0"};
// Tried in this order when the chosen set is incomplete.
constexpr std::array<std::string_view, 3> FALLBACK_SETS = {"dev", "debug", "normal"};

bool is_one_of(std::string_view word, std::span<const std::string_view> words)
{
    return std::ranges::find(words, word) != words.end();
}

// theme_sheet("gray") gives "themes/css/xtheme-gray.css"; set_theme recognises this entry by
// THEME_SHEET_PREFIX.
std::string theme_sheet(std::string_view theme)
{
    return std::string(THEME_SHEET_PREFIX) + std::string(theme) + std::string(THEME_SUFFIX);
}

std::string capitalised(std::string text)
{
    // The byte goes through unsigned char so a byte above 127 reaches std::toupper as a valid
    // value; "gray" becomes "Gray".
    if (!text.empty()) text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    return text;
}

OSTREL_LOGGER("ostrel.ui.web.resources.top_level");

// Lines that any client can cause, one per request: a flood of bad
// requests must not fill the log.
log::ThrottledLogger& page_request_log()
{
    static log::ThrottledLogger& l = log::get_throttled_logger(logger());
    return l;
}

// Every "/" splits and empty pieces are kept. "a//b/" gives {"a", "", "b", ""} and "" gives {""},
// so the result always has at least one element.
std::vector<std::string> split(std::string_view path)
{
    std::vector<std::string> segments;
    while (true) {
        const auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return segments;
        path.remove_prefix(slash + 1);
    }
}

// A segment that could step out of the folder a resource serves from.
bool is_traversal(std::string_view segment)
{
    // Empty segments pass here and render skips them. The explicit length keeps the NUL byte in
    // the set, because a plain literal would end at it.
    return segment == "." || segment == ".." ||
           segment.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

bool is_base_char(char c)
{
    // Only letters, digits and "._~/-" pass, so a base with quotes, spaces, "?" or "#" is refused.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._~/-").find(c) != std::string_view::npos;
}

WebResponse text_response(int status, std::string text)
{
    WebResponse response = WebResponse::empty(status);
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(text);
    return response;
}

// "/web/" splits into {"", "web", ""} and becomes {"web"}; "" and "/" give no segments.
std::vector<std::string> non_empty_segments(std::string_view base)
{
    std::vector<std::string> segments = split(base);
    std::erase(segments, std::string());
    return segments;
}

}  // namespace

// "web" becomes "/web/", "/web" becomes "/web/", and "" becomes "/" because the inserted slash is
// both the first and the last character.
std::string absolute_base_url(std::string_view base)
{
    std::string url(base);
    if (!url.starts_with('/')) url.insert(0, 1, '/');
    if (!url.ends_with('/')) url += '/';
    return url;
}

bool is_valid_base(std::string_view base)
{
    // The length is tested first. ".." is refused only as a whole segment, so "a/../b" fails while
    // "a..b" passes. An empty base passes, but handle never tests an empty header.
    return base.size() <= MAX_BASE_LENGTH && std::ranges::all_of(base, is_base_char) &&
           std::ranges::none_of(split(base), [](const std::string& s) { return s == "." || s == ".."; });
}

std::string script_safe_json(const Value& value)
{
    // The JSON is compact. With ensure_ascii false, non-ASCII text stays raw UTF-8, which is why
    // U+2028 and U+2029 are matched below as byte sequences. The replace handler writes invalid
    // UTF-8 as U+FFFD instead of throwing.
    const std::string json = to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // These characters only occur inside JSON strings, where an escape
    // stands for the same character.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ESCAPES = {{
        {"<", "\\u003c"},
        {">", "\\u003e"},
        {"&", "\\u0026"},
        {"\xE2\x80\xA8", "\\u2028"},
        {"\xE2\x80\xA9", "\\u2029"},
    }};
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        const auto escape = std::ranges::find_if(
            ESCAPES, [&](const auto& pair) { return std::string_view(json).substr(i).starts_with(pair.first); });
        if (escape == ESCAPES.end()) {
            out += json[i++];
        } else {
            out += escape->second;
            i += escape->first.size();
        }
    }
    return out;
}

TopLevel::TopLevel(std::string base, std::vector<Child> children, fs::path data_folder)
    : data_folder_(std::move(data_folder)), version_(get_version()), children_(std::move(children))
{
    // This fills base_segments_ as well as base_. The sheet list then ends with the default
    // theme's sheet, which set_theme replaces in place.
    set_base(std::move(base));
    for (const std::string_view sheet : BASE_STYLESHEETS) stylesheets_.emplace_back(sheet);
    stylesheets_.push_back(theme_sheet(DEFAULT_THEME));
}

fs::path TopLevel::default_data_folder()
{
    return web_data_path();
}

std::vector<std::pair<std::string, std::string>> TopLevel::get_themes() const
{
    std::vector<std::pair<std::string, std::string>> themes;
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop without throwing, which gives an
    // empty list.
    for (fs::directory_iterator it(data_folder_ / "themes" / "css", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (!file.starts_with(THEME_PREFIX) || !file.ends_with(THEME_SUFFIX)) continue;
        // "xtheme-dark.css" gives "dark", and the name shown is the translation of "Dark".
        std::string theme = file.substr(THEME_PREFIX.size(), file.size() - THEME_PREFIX.size() - THEME_SUFFIX.size());
        std::string shown = _(capitalised(theme));
        themes.emplace_back(std::move(theme), std::move(shown));
    }
    // Pairs compare by theme first, so the list is in theme-name order.
    std::ranges::sort(themes);
    return themes;
}

void TopLevel::set_theme(const std::string& theme)
{
    // Only a name the themes folder lists can reach the page, so the name
    // can never point elsewhere.
    const auto themes = get_themes();
    // The folder is listed again on every call. An unlisted name such as "../x" becomes
    // DEFAULT_THEME.
    const bool known = std::ranges::find(themes, theme, &std::pair<std::string, std::string>::first) != themes.end();
    theme_ = known ? theme : std::string(DEFAULT_THEME);
    // Replacing a trailing theme sheet keeps repeated calls from piling up theme sheets.
    if (!stylesheets_.empty() && stylesheets_.back().starts_with(THEME_SHEET_PREFIX))
        stylesheets_.back() = theme_sheet(theme_);
    else
        stylesheets_.push_back(theme_sheet(theme_));
}

void TopLevel::set_base(std::string base)
{
    // base_segments_ must follow base_, because render strips its prefix. "/ostrel/" gives
    // {"ostrel"}.
    base_segments_ = non_empty_segments(base);
    base_ = std::move(base);
}

void TopLevel::put_child(std::string segment, Resource& resource)
{
    const auto found = std::ranges::find(children_, segment, &Child::first);
    if (found != children_.end())
        found->second = resource;
    else
        children_.emplace_back(std::move(segment), resource);
}

void TopLevel::remove_child(std::string_view segment)
{
    std::erase_if(children_, [segment](const Child& c) { return c.first == segment; });
}

Resource* TopLevel::child(std::string_view segment) const
{
    const auto found = std::ranges::find(children_, segment, &Child::first);
    // The first matching entry wins, which matters only if the constructor's list repeats a
    // segment.
    return found == children_.end() ? nullptr : &found->second.get();
}

WebHandler TopLevel::handler()
{
    // The lambda holds a raw this, so the handler must not be called after the TopLevel is
    // destroyed.
    return [this](const WebRequestPtr& request) { return handle(request); };
}

Pending<WebResponse> TopLevel::handle(const WebRequestPtr& request)
{
    // A non-empty header overrides the configured base for this request only. A missing or empty
    // one falls back to base_.
    const auto header = request->header(BASE_HEADER);
    if (header && !header->empty() && !is_valid_base(*header)) {
        // Never echoed: the base goes into cookies and pages.
        page_request_log().warning("Refused the {} header {} from {}", BASE_HEADER, loggable(*header),
                                   request->client_address);
        return make_ready(text_response(400, "Invalid " + std::string(BASE_HEADER) + " header\n"));
    }
    request->base_path = absolute_base_url(header && !header->empty() ? *header : std::string_view(base_));

    if (!request->path.starts_with('/')) return make_ready(text_response(404, "Not found\n"));
    // The leading "/" is dropped before splitting, so "/" yields {""}, which render sends to the
    // index.
    const std::vector<std::string> segments = split(std::string_view(request->path).substr(1));
    // Every segment is checked before any child sees it, so children can append segments to their
    // folders.
    if (std::ranges::any_of(segments, is_traversal)) {
        page_request_log().warning("Refused the path {} from {}", loggable(request->path), request->client_address);
        return make_ready(text_response(404, "Not found\n"));
    }
    // A Failure from the pending result becomes a 500 through on_error, and an exception thrown
    // while render or a child runs is caught below and becomes the same 500.
    try {
        return render(request, segments).on_error([request](const Failure& failure) {
            page_request_log().error("Error serving {}: {}", loggable(request->path), failure.describe());
            return text_response(500, "Internal server error\n");
        });
    } catch (const std::exception&) {
        page_request_log().error("Error serving {}: {}", loggable(request->path), Failure::current().describe());
        return make_ready(text_response(500, "Internal server error\n"));
    }
}

// With base_segments_ {"ostrel"}, both "/ostrel/json" and "/json" reach the child "json". Only
// whole segments match, so "/ostrelx" keeps its segment.
Pending<WebResponse> TopLevel::render(const WebRequestPtr& request, std::span<const std::string> rest)
{
    // The configured base leads to the tree as well as the root does, so
    // the server answers both with and without a proxy that strips it.
    if (!base_segments_.empty() && rest.size() >= base_segments_.size() &&
        std::ranges::equal(rest.first(base_segments_.size()), base_segments_))
        rest = rest.subspan(base_segments_.size());
    while (!rest.empty() && rest.front().empty()) rest = rest.subspan(1);
    // Skipping empty segments lets "/", "/ostrel/" and "//" all reach the index.
    if (rest.empty()) return render_index(request);
    Resource* resource = child(rest.front());
    if (!resource) return make_ready(text_response(404, "Not found\n"));
    // The child gets the segments after its own name, so "/themes/css/x.css" gives the "themes"
    // child {"css", "x.css"}.
    return resource->render(request, rest.subspan(1));
}

// An explicit debug word wins: a true word gives "debug", and a false word gives "normal" even on
// a development build. Otherwise a true dev word or "dev" in the version gives "dev". An
// unrecognised value such as "maybe" counts as absent.
std::string TopLevel::script_set_for(const WebRequest& request, bool& debug) const
{
    debug = false;
    const std::string debug_value = ascii_lower(request.query_value("debug").value_or(""));
    if (is_one_of(debug_value, TRUE_WORDS)) {
        debug = true;
        return "debug";
    }
    if (is_one_of(debug_value, FALSE_WORDS)) return "normal";
    const std::string dev_value = ascii_lower(request.query_value("dev").value_or(""));
    if (is_one_of(dev_value, TRUE_WORDS) || version_.find("dev") != std::string::npos) return "dev";
    return "normal";
}

std::string TopLevel::js_config(const WebRequest& request) const
{
    // Without a config source an empty map is used, so only "base" reaches the page.
    const Map config = config_source_ ? config_source_() : Map();
    Map shown;
    // Only UI_CONFIG_KEYS reach the browser. "base" always comes from the request's effective base
    // path, and any other key appears only when find_string returns a value.
    for (const std::string_view key : UI_CONFIG_KEYS) {
        if (key == "base")
            shown.set(std::string(key), Value(request.base_path));
        else if (const Value* value = config.find_string(key))
            shown.set(std::string(key), *value);
    }
    return script_safe_json(Value(std::move(shown)));
}

Pending<WebResponse> TopLevel::render_index(const WebRequestPtr& request)
{
    bool debug = false;
    std::string set = script_set_for(*request, debug);
    // "gettext.js" is always first. Without a script resource it is the only script.
    std::vector<std::string> scripts{"gettext.js"};
    if (scripts_) {
        if (!scripts_->has_script_type_files(set)) {
            // A development build runs from a tree that rarely has every set.
            const bool quiet = version_.find("dev") != std::string::npos;
            if (!quiet)
                page_request_log().warning("Failed to enable WebUI \"{}\" mode, script files are missing!", set);
            // When "debug" lacks files, "dev" and then "normal" are tried, skipping the requested
            // set. If none has files, the requested set is kept and get_scripts is still asked for
            // it.
            const auto fallback = std::ranges::find_if(FALLBACK_SETS, [&](std::string_view other) {
                return other != set && scripts_->has_script_type_files(std::string(other));
            });
            if (fallback != FALLBACK_SETS.end()) {
                set = std::string(*fallback);
                if (!quiet) page_request_log().warning("WebUI falling back to \"{}\" mode.", set);
            }
        }
        std::ranges::move(scripts_->get_scripts(set), std::back_inserter(scripts));
    }
    const Template page = Template::from_folder(data_folder_, "index.html");
    WebResponse response;
    response.content_type = "text/html; charset=utf-8";
    // `base` is HTML-escaped by the template, `js_config` is made safe for
    // the script element it stands in.
    response.body = page.render({
        {"scripts", std::move(scripts)},
        {"stylesheets", stylesheets_},
        {"debug", std::string(debug ? "true" : "false")},
        {"base", request->base_path},
        {"js_config", js_config(*request)},
    });
    return make_ready(std::move(response));
}

}  // namespace ostrel::web
