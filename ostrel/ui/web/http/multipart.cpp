#include "ostrel/ui/web/http/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/strip.hpp"

namespace ostrel::web {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANKS = " \t";
// RFC 2046 bounds a boundary to 70 characters.
constexpr std::size_t MAX_BOUNDARY = 70;

using Parameters = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void fail(const std::string& why)
{
    throw std::invalid_argument("invalid multipart/form-data body: " + why);
}

// A quoted-string after its opening quote: the text up to the closing quote,
// with backslash escapes resolved. `text` is left after the closing quote.
std::string read_quoted(std::string_view& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\' && i + 1 < text.size()) ++i;
        out.push_back(text[i]);
    }
    fail("unterminated quoted string in a header");
}

// The value of a header like `type; name=value; name="quoted value"`,
// split into its leading token (lower case) and its parameters (names lower
// case). Semicolons inside quotes belong to the value.
std::pair<std::string, Parameters> split_parameters(std::string_view text)
{
    auto end = std::min(text.find(';'), text.size());
    std::string head = ascii_lower(strip_chars(text.substr(0, end), BLANKS));
    text.remove_prefix(end);
    Parameters parameters;
    while (!text.empty()) {
        text.remove_prefix(1);  // the ';'
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) break;
        // A parameter without a value is skipped, not joined to the next.
        if (const auto next = text.find(';'); next < equals) {
            text.remove_prefix(next);
            continue;
        }
        std::string name = ascii_lower(strip_chars(text.substr(0, equals), BLANKS));
        text = text.substr(equals + 1);
        text = lstrip_chars(text, BLANKS);
        std::string value;
        if (!text.empty() && text.front() == '"') {
            text.remove_prefix(1);
            value = read_quoted(text);
        } else {
            end = std::min(text.find(';'), text.size());
            value = std::string(strip_chars(text.substr(0, end), BLANKS));
            text.remove_prefix(end);
        }
        text.remove_prefix(std::min(text.find(';'), text.size()));
        parameters.emplace_back(std::move(name), std::move(value));
    }
    return {std::move(head), std::move(parameters)};
}

std::optional<std::string> parameter(const Parameters& parameters, std::string_view name)
{
    for (const auto& [key, value] : parameters)
        if (key == name) return value;
    return std::nullopt;
}

std::string boundary_of(std::string_view content_type)
{
    auto [type, parameters] = split_parameters(content_type);
    if (type != "multipart/form-data")
        throw std::invalid_argument("not a multipart/form-data content type: " +
                                    std::string(strip_chars(content_type, BLANKS)));
    auto boundary = parameter(parameters, "boundary");
    if (!boundary || boundary->empty()) throw std::invalid_argument("multipart/form-data without a boundary");
    if (boundary->size() > MAX_BOUNDARY) throw std::invalid_argument("multipart/form-data boundary is too long");
    return std::move(*boundary);
}

// Reads the header lines of one part, up to and including the empty line,
// and answers its form field with the name and file name set.
FormField read_part_headers(std::string_view& body)
{
    FormField field;
    bool disposition = false;
    for (;;) {
        const auto end = body.find(CRLF);
        if (end == std::string_view::npos) fail("a part's headers are cut off");
        const std::string_view line = body.substr(0, end);
        body.remove_prefix(end + CRLF.size());
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) fail("a part's header line has no ':'");
        if (ascii_lower(strip_chars(line.substr(0, colon), BLANKS)) != "content-disposition") continue;
        auto [kind, parameters] = split_parameters(line.substr(colon + 1));
        if (kind != "form-data") fail("a part's Content-Disposition is not form-data");
        auto name = parameter(parameters, "name");
        if (!name) fail("a part's Content-Disposition has no name");
        field.name = std::move(*name);
        field.filename = parameter(parameters, "filename");
        disposition = true;
    }
    if (!disposition) fail("a part has no Content-Disposition");
    return field;
}

}  // namespace

std::vector<FormField> parse_multipart_form(std::string_view content_type, std::string_view body)
{
    const std::string delimiter = "--" + boundary_of(content_type);
    // Each delimiter but a first one at the very start follows a CRLF, which
    // belongs to the delimiter rather than to the data before it.
    const std::string inner_delimiter = std::string(CRLF) + delimiter;

    // An empty preamble may still end in the CRLF of the first delimiter.
    const bool at_start = body.substr(0, delimiter.size()) == delimiter;
    const std::size_t start = at_start ? 0 : body.find(inner_delimiter);
    if (start == std::string_view::npos) fail("the boundary does not occur in it");
    body.remove_prefix(start + (at_start ? delimiter.size() : inner_delimiter.size()));

    std::vector<FormField> fields;
    for (;;) {
        if (body.substr(0, 2) == "--") return fields;
        // Transport padding: blanks may follow a delimiter before its CRLF.
        body = lstrip_chars(body, BLANKS);
        if (body.substr(0, CRLF.size()) != CRLF) fail("a boundary line is not followed by a line end");
        body.remove_prefix(CRLF.size());

        FormField field = read_part_headers(body);
        const auto end = body.find(inner_delimiter);
        if (end == std::string_view::npos) fail("it ends before the closing boundary");
        field.data = std::string(body.substr(0, end));
        fields.push_back(std::move(field));
        body.remove_prefix(end + inner_delimiter.size());
    }
}

}  // namespace ostrel::web
