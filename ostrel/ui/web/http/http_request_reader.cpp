#include "ostrel/ui/web/http/http_request_reader.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/percent_decode.hpp"

namespace ostrel::web {

namespace http = boost::beast::http;

namespace {

std::string_view view(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

}  // namespace

bool split_target(std::string_view target, WebRequest& request)
{
    if (target.empty() || target.front() != '/') return false;
    const auto question = target.find('?');
    auto path = percent_decode(target.substr(0, question), {.strict = true});
    if (!path) return false;
    request.path = std::move(*path);
    if (question == std::string_view::npos) return true;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        if (pair.empty()) continue;
        const auto equals = std::min(pair.find('='), pair.size());
        constexpr PercentDecoding FORM{.strict = true, .plus_is_space = true};
        auto name = percent_decode(pair.substr(0, equals), FORM);
        auto value = percent_decode(equals < pair.size() ? pair.substr(equals + 1) : std::string_view{}, FORM);
        if (!name || !value) return false;
        request.query.emplace_back(std::move(*name), std::move(*value));
    }
    return true;
}

void start_request_parser(std::optional<RequestParser>& parser, const HTTPServerOptions& options)
{
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The body limit depends on the path, known only once the header is
    // read; until then none applies. The parser checks a declared length
    // against its limit as the header ends, so its own default (1 MiB)
    // would refuse every larger body before the path's limit is set. (A
    // limit of boost::none would refuse every declared length: Beast 1.74
    // compares the length with the empty optional.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
}

int refusal_status(const boost::system::error_code& error)
{
    if (error == http::error::header_limit) return 431;
    if (error == http::error::body_limit) return 413;
    if (&error.category() == &http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message)
        return 400;
    return 0;
}

int accept_request_header(RequestParser& parser, const HTTPServerOptions& options, std::size_t header_size,
                          WebRequest& request)
{
    // The parser bounds the request line and the fields each on its own.
    if (header_size > options.header_limit) return 431;
    if (!split_target(view(parser.get().target()), request)) return 400;
    const std::size_t limit = options.body_limit(request.path);
    if (const auto length = parser.content_length(); length && *length > limit) return 413;
    parser.body_limit(limit);
    return 0;
}

void take_request_message(RequestParser& parser, WebRequest& request)
{
    auto& message = parser.get();
    request.method = std::string(view(message.method_string()));
    for (const auto& field : message)
        request.headers.emplace_back(ascii_lower(view(field.name_string())), view(field.value()));
    request.body = std::move(message.body());
}

}  // namespace ostrel::web
