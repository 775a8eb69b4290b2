// The socket-free steps of reading one HTTP request: the connection reads
// bytes into a Beast parser and hands the parser to these at each stage, so
// what a request turns into (or which status refuses it) depends on its
// bytes alone.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "ostrel/ui/web/http/http_server.hpp"
#include "ostrel/ui/web/http/web_request.hpp"

namespace ostrel::web {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A fresh parser for the next request, its header bounded by the options;
// its body is bounded by accept_request_header, once the path is known.
void start_request_parser(std::optional<RequestParser>& parser, const HTTPServerOptions& options);

// The status a request is refused with when reading it failed with `error`:
// 431 for a header over the limit, 413 for a body over it, 400 for bytes
// that are no HTTP request; 0 when the connection is only to be closed (the
// browser stopped sending, or the socket failed).
int refusal_status(const boost::system::error_code& error);

// Once the parser has the whole header, `header_size` bytes of it: decodes
// the request target into the request's path and query and bounds the body
// by the limit for that path. Answers the status the request is refused
// with (431 for a header over the limit, request line and fields together;
// 400 for a target that is not a path or does not decode; 413 for a
// declared body over the limit), or 0 to read on.
int accept_request_header(RequestParser& parser, const HTTPServerOptions& options, std::size_t header_size,
                          WebRequest& request);

// Once the parser has the whole request: its method, headers (names in
// lower case) and body, moved out of the parser into the request.
void take_request_message(RequestParser& parser, WebRequest& request);

// The path and query of a request target in origin form ("/a/b?x=1"),
// percent-decoded; false when it is not one or an escape is broken or
// decodes to NUL.
bool split_target(std::string_view target, WebRequest& request);

}  // namespace ostrel::web
