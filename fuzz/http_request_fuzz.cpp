// Bytes a browser sends to the web server: one or more requests on a kept-
// alive connection. Each is read the way the connection reads it (the
// header alone first, then the body), in pieces of a size the first byte
// chooses, so reads split anywhere. A request is either accepted within
// the limits (its header no larger than the header limit, its body no
// larger than its path's limit, a decoded path from "/") or refused with
// 400, 413 or 431; and how the bytes were split never changes what is
// accepted.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/web/http/http_request_reader.hpp"

namespace {

namespace http = boost::beast::http;
using ostrel::web::HTTPServerOptions;
using ostrel::web::RequestParser;
using ostrel::web::WebRequest;

constexpr std::size_t HEADER_LIMIT = 1024;
constexpr std::size_t UPLOAD_LIMIT = 2048;
constexpr std::size_t OTHER_LIMIT = 64;
constexpr int MAX_REQUESTS = 8;

const HTTPServerOptions& options()
{
    static const HTTPServerOptions o = [] {
        HTTPServerOptions made;
        made.header_limit = HEADER_LIMIT;
        made.body_limit = [](std::string_view path) {
            return path.starts_with("/upload") ? UPLOAD_LIMIT : OTHER_LIMIT;
        };
        return made;
    }();
    return o;
}

struct Outcome {
    // 0: accepted; 400, 413, 431: refused; -1: the bytes ran out first.
    int status = -1;
    WebRequest request;
    bool keep_alive = false;
    std::size_t header_bytes = 0;

    bool same_as(const Outcome& other) const
    {
        if (status != other.status) return false;
        if (status != 0) return true;
        const WebRequest& a = request;
        const WebRequest& b = other.request;
        return a.method == b.method && a.path == b.path && a.query == b.query && a.headers == b.headers &&
               a.body == b.body && keep_alive == other.keep_alive && header_bytes == other.header_bytes;
    }
};

// The connection's buffer and the bytes still to arrive on its socket.
class Connection {
public:
    Connection(std::string_view input, std::size_t piece) : input_(input), piece_(piece) {}

    // Reads the next request like the connection does.
    Outcome read()
    {
        Outcome outcome;
        std::optional<RequestParser> parser;
        ostrel::web::start_request_parser(parser, options());
        parser->eager(false);
        bool header_seen = false;
        for (;;) {
            if (buffer_.empty() && !arrive()) {
                // End of the stream: a request begun is cut off, and either
                // way the connection only closes.
                boost::system::error_code ec;
                if (parser->got_some()) parser->put_eof(ec);
                if (ec && ostrel::web::refusal_status(ec) != 0) std::abort();
                return outcome;
            }
            boost::system::error_code ec;
            const std::size_t used = parser->put(boost::asio::buffer(buffer_), ec);
            if (used > buffer_.size()) std::abort();
            buffer_.erase(0, used);
            if (!header_seen) outcome.header_bytes += used;
            if (ec == http::error::need_more) {
                if (!arrive()) {
                    boost::system::error_code eof;
                    if (parser->got_some()) parser->put_eof(eof);
                    if (eof && ostrel::web::refusal_status(eof) != 0) std::abort();
                    return outcome;
                }
                continue;
            }
            if (ec) {
                outcome.status = ostrel::web::refusal_status(ec);
                if (outcome.status != 400 && outcome.status != 413 && outcome.status != 431) std::abort();
                return outcome;
            }
            if (parser->is_header_done() && !header_seen) {
                header_seen = true;
                if (const int status =
                        ostrel::web::accept_request_header(*parser, options(), outcome.header_bytes, outcome.request)) {
                    if (status != 400 && status != 413 && status != 431) std::abort();
                    outcome.status = status;
                    return outcome;
                }
                parser->eager(true);
            }
            if (parser->is_done()) {
                outcome.keep_alive = parser->keep_alive();
                ostrel::web::take_request_message(*parser, outcome.request);
                outcome.status = 0;
                return outcome;
            }
        }
    }

    bool has_more() const { return !buffer_.empty() || position_ < input_.size(); }

private:
    // One read of the socket: false at the end of the stream.
    bool arrive()
    {
        if (position_ >= input_.size()) return false;
        const std::size_t n = std::min(piece_, input_.size() - position_);
        buffer_.append(input_.substr(position_, n));
        position_ += n;
        return true;
    }

    std::string_view input_;
    std::size_t piece_;
    std::size_t position_ = 0;
    std::string buffer_;
};

bool is_lower(std::string_view text)
{
    for (const char c : text)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

void check_accepted(const Outcome& outcome)
{
    const WebRequest& request = outcome.request;
    if (outcome.header_bytes > HEADER_LIMIT) std::abort();
    if (request.method.empty()) std::abort();
    if (request.path.empty() || request.path.front() != '/') std::abort();
    if (request.path.find('\0') != std::string::npos) std::abort();
    for (const auto& [name, value] : request.query)
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
    for (const auto& [name, value] : request.headers)
        if (name.empty() || !is_lower(name)) std::abort();
    if (request.body.size() > options().body_limit(request.path)) std::abort();
}

std::vector<Outcome> read_all(std::string_view input, std::size_t piece)
{
    Connection connection(input, piece);
    std::vector<Outcome> outcomes;
    for (int i = 0; i < MAX_REQUESTS && connection.has_more(); ++i) {
        outcomes.push_back(connection.read());
        const Outcome& last = outcomes.back();
        if (last.status == 0) check_accepted(last);
        // A refusal or a request without keep-alive ends the connection.
        if (last.status != 0 || !last.keep_alive) break;
    }
    return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 32;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto whole = read_all(input, input.size() + 1);
    const auto split = read_all(input, piece);
    // A malformed header may be refused at once or only once more bytes
    // came (how far Beast looks for its end depends on the reads), but a
    // request accepted one way is accepted the same every way.
    for (std::size_t i = 0; i < std::min(whole.size(), split.size()); ++i) {
        if (whole[i].status != 0 && split[i].status != 0) break;
        if (!whole[i].same_as(split[i])) std::abort();
    }
    if (whole.size() != split.size() && whole.back().status == 0 && split.back().status == 0) std::abort();
    return 0;
}
