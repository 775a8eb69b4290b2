// multipart/form-data bodies, as browsers send file uploads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::web {

struct FormField {
    std::string name;
    // The file name the browser gave, when the field is a file.
    std::optional<std::string> filename;
    std::string data;
};

// The fields of a body whose Content-Type is `content_type`. Throws
// std::invalid_argument for another content type, a missing boundary or a
// body that does not follow the format.
std::vector<FormField> parse_multipart_form(std::string_view content_type, std::string_view body);

}  // namespace ostrel::web
