// A browser's upload: the first line of the input is the Content-Type
// header (with the boundary), the rest is the multipart/form-data body. The
// parser either refuses it with std::invalid_argument or answers fields
// whose data occurs in the body; written back as a form of their own, the
// fields read back the same, whatever preamble comes first. (The upload
// stores each file under a name of its own making, so no name from the form
// reaches a path.)
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/web/http/multipart.hpp"

namespace {

using ostrel::web::FormField;

constexpr std::string_view REWRITE_BOUNDARY = "ostrel-fuzz-rewrite";

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Any character may be escaped; these must be, to stay on the line
        // and inside the quotes.
        if (c == '"' || c == '\\' || c == '\r' || c == '\n') out += '\\';
        out += c;
    }
    return out + '"';
}

bool same(const std::vector<FormField>& a, const std::vector<FormField>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].filename != b[i].filename || a[i].data != b[i].data) return false;
    return true;
}

// The fields as a browser would send them, or none when a field holds the
// boundary this uses (a browser would pick another).
std::optional<std::string> write_form(const std::vector<FormField>& fields)
{
    const std::string delimiter = "--" + std::string(REWRITE_BOUNDARY);
    const auto holds_delimiter = [&](const std::string& text) { return text.find(delimiter) != std::string::npos; };
    std::string body;
    for (const auto& field : fields) {
        if (holds_delimiter(field.name) || holds_delimiter(field.data) ||
            (field.filename && holds_delimiter(*field.filename)))
            return std::nullopt;
        body += delimiter + "\r\n";
        body += "Content-Disposition: form-data; name=" + quoted(field.name);
        if (field.filename) body += "; filename=" + quoted(*field.filename);
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += field.data;
        body += "\r\n";
    }
    body += delimiter + "--\r\n";
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    if (line_end == std::string_view::npos) return 0;
    const std::string_view content_type = input.substr(0, line_end);
    const std::string_view body = input.substr(line_end + 1);

    std::vector<FormField> fields;
    try {
        fields = ostrel::web::parse_multipart_form(content_type, body);
    } catch (const std::invalid_argument&) {
        return 0;  // a refused form is answered with 400
    }
    for (const auto& field : fields)
        if (body.find(field.data) == std::string_view::npos) std::abort();

    const auto again = write_form(fields);
    if (!again) return 0;
    const std::string rewrite_type = "multipart/form-data; boundary=\"" + std::string(REWRITE_BOUNDARY) + "\"";
    // A preamble, even an empty one before the first delimiter's CRLF,
    // changes nothing.
    for (const std::string_view preamble : {"", "\r\n", "preamble\r\n"}) {
        try {
            if (!same(ostrel::web::parse_multipart_form(rewrite_type, std::string(preamble) + *again), fields))
                std::abort();
        } catch (const std::invalid_argument&) {
            std::abort();
        }
    }
    return 0;
}
