#include "ostrel/platform/http_downloader.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/shared_library.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/percent_decode.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/text/url_checks.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.platform.http_downloader");

constexpr const char* ACCEPTED_ENCODINGS = "gzip, x-gzip, deflate";
constexpr const char* DEFAULT_USER_AGENT = "Ostrel";
// For the request and every redirect: a server must not be able to send
// the client to file:// or any other scheme libcurl happens to speak.
constexpr const char* ALLOWED_PROTOCOLS = "http,https";
constexpr long CONNECT_TIMEOUT_SECONDS = 30;
// A server that stops sending would otherwise hold a worker thread (and the
// loop's shutdown, which joins the workers) for ever.
constexpr long STALLED_SECONDS = 60;
constexpr std::string_view DOTS_AND_BLANKS = ". \t\n\r\f\v";

bool is_control(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307;
}

std::string size_limit_message(std::uint64_t max_size)
{
    return fmt::format("the body exceeds the size limit of {} bytes", max_size);
}

// ----- header values --------------------------------------------------------

// A header value with MIME parameters: `type; name=value; name="quoted"`.
struct HeaderValue {
    std::string value;
    // Lower-case parameter names; the first occurrence of a name wins.
    std::map<std::string, std::string> params;
};

std::string read_quoted(std::string_view text, std::size_t& pos)
{
    std::string out;
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        out += text[pos];
    }
    if (pos < text.size()) ++pos;  // the closing quote
    return out;
}

HeaderValue parse_header_value(std::string_view text)
{
    HeaderValue out;
    std::size_t pos = text.find(';');
    out.value = strip_blanks(text.substr(0, pos));
    while (pos < text.size()) {
        ++pos;  // the ';'
        const std::size_t name_end = text.find_first_of("=;", pos);
        const std::string name = ascii_lower(strip_blanks(text.substr(pos, name_end - pos)));
        if (name_end == std::string_view::npos || text[name_end] == ';') {
            pos = name_end;
            continue;
        }
        pos = text.find_first_not_of(ASCII_BLANKS, name_end + 1);
        std::string value;
        if (pos != std::string_view::npos && text[pos] == '"') {
            value = read_quoted(text, pos);
            pos = text.find(';', pos);
        } else {
            const std::size_t end = pos == std::string_view::npos ? pos : text.find(';', pos);
            if (pos != std::string_view::npos) value = strip_blanks(text.substr(pos, end - pos));
            pos = end;
        }
        if (!name.empty()) out.params.emplace(name, std::move(value));
    }
    return out;
}

// ----- text encodings -------------------------------------------------------

// The bytes, read strictly in `charset`, as UTF-8: a body that does not
// match its charset is an error.
std::string to_utf8(std::string_view bytes, const std::string& charset)
{
    std::size_t bad_offset = 0;
    if (auto text = decode_strictly(bytes, charset, &bad_offset)) return std::move(*text);
    throw std::runtime_error(fmt::format("the body is not valid {} text (at byte {})", charset, bad_offset));
}

// RFC 5987 `charset'language'percent-encoded`; nothing when malformed.
std::optional<std::string> decode_extended_value(std::string_view value)
{
    const auto first = value.find('\'');
    const auto second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // Strict: a broken escape or a NUL makes the value unusable (the plain filename serves instead).
    auto bytes = percent_decode(value.substr(second + 1), {.strict = true});
    if (!bytes) return std::nullopt;
    try {
        return to_utf8(*bytes, std::string(value.substr(0, first)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The file name of a `content-disposition` value; the extended form, which
// can carry any character, wins over the plain one.
std::optional<std::string> suggested_name(std::string_view disposition)
{
    const HeaderValue parsed = parse_header_value(disposition);
    if (auto it = parsed.params.find("filename*"); it != parsed.params.end())
        if (auto name = decode_extended_value(it->second)) return name;
    if (auto it = parsed.params.find("filename"); it != parsed.params.end()) return decode_bytes(it->second);
    return std::nullopt;
}

// ----- the transfer ---------------------------------------------------------

struct Request {
    std::string url;
    HTTPHeaders headers;
    bool allow_compression;
    bool handle_redirects;
    std::uint64_t max_size;
};

// The final response of a transfer (redirects followed).
struct Response {
    int status = 0;
    std::string reason;
    // Lower-case names; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    std::uint64_t expected = 0;
    std::string body;

    std::string header(const std::string& name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// libcurl's functions that the downloader calls, from the library loaded
// on first use (see shared_library.hpp): most runs never download.
struct LibCurl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

LibCurl load_libcurl()
{
    static const SharedLibrary library(OSTREL_LIBCURL_SONAME);
    LibCurl api{};
    library.resolve("curl_global_init", api.global_init);
    library.resolve("curl_easy_cleanup", api.easy_cleanup);
    library.resolve("curl_easy_getinfo", api.easy_getinfo);
    library.resolve("curl_easy_init", api.easy_init);
    library.resolve("curl_easy_perform", api.easy_perform);
    library.resolve("curl_easy_setopt", api.easy_setopt);
    library.resolve("curl_easy_strerror", api.easy_strerror);
    library.resolve("curl_slist_append", api.slist_append);
    library.resolve("curl_slist_free_all", api.slist_free_all);
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw DownloadError("cannot initialise the HTTP client");
    return api;
}

// Loads and initialises the library once, from whichever thread asks
// first: curl_global_init is not thread-safe in every libcurl build. A
// failure is thrown again by the next call, which tries again.
const LibCurl& libcurl()
{
    static const LibCurl api = [] {
        try {
            return load_libcurl();
        } catch (const DownloadError&) {
            throw;
        } catch (const std::exception& e) {
            throw DownloadError(e.what());
        }
    }();
    return api;
}

struct CurlCleanup {
    void operator()(CURL* handle) const { libcurl().easy_cleanup(handle); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { libcurl().slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// Runs on a worker thread. Portions of the body go to the loop thread as
// they arrive; the caller's callback is only ever called there.
class Transfer {
public:
    Transfer(const Request& request, Loop& loop, const std::shared_ptr<const DownloadProgress>& progress)
        : request_(request), loop_(loop), progress_(progress)
    {
    }

    Response run()
    {
        // The handle reads the header list until it is cleaned up.
        const HeaderList headers = header_list();
        const CurlHandle handle(libcurl().easy_init());
        if (!handle) throw DownloadError("cannot start an HTTP transfer");
        configure(handle.get(), headers.get());
        const CURLcode rc = libcurl().easy_perform(handle.get());
        if (refused_) {
            if (is_redirect(response_.status))
                throw RedirectError(response_.status, response_.reason, response_.header("location"));
            throw HTTPError(response_.status, response_.reason);
        }
        if (!failure_.empty()) throw DownloadError(failure_);
        if (rc == CURLE_FILESIZE_EXCEEDED || sent_size(handle.get()) > request_.max_size)
            throw DownloadError(size_limit_message(request_.max_size));
        if (rc != CURLE_OK) throw DownloadError(error_buffer_[0] ? error_buffer_ : libcurl().easy_strerror(rc));
        return std::move(response_);
    }

private:
    HeaderList header_list() const
    {
        HeaderList owner;
        for (const auto& [name, values] : request_.headers) {
            for (const auto& value : values) {
                // A line break would let the value add headers of its own.
                if (name.empty() || name.find_first_of(": \t\r\n") != std::string::npos ||
                    value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                    throw std::invalid_argument(fmt::format("invalid header: {}", name));
                // "Name:" alone would remove the header; "Name;" sends it empty.
                const std::string line = value.empty() ? name + ";" : name + ": " + value;
                curl_slist* longer = libcurl().slist_append(owner.get(), line.c_str());
                if (!longer) throw std::bad_alloc();
                // The same list, once it has a first line.
                (void)owner.release();
                owner.reset(longer);
            }
        }
        return owner;
    }

    // The body as it came over the wire. The progress function stops big
    // bodies early, but a short one can end before it is called.
    static std::uint64_t sent_size(CURL* handle)
    {
        curl_off_t size = 0;
        libcurl().easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &size);
        return size > 0 ? static_cast<std::uint64_t>(size) : 0;
    }

    bool caller_sets_user_agent() const
    {
        for (const auto& [name, values] : request_.headers)
            if (ascii_lower(name) == "user-agent" && !values.empty()) return true;
        return false;
    }

    void configure(CURL* h, curl_slist* headers)
    {
        const LibCurl& curl = libcurl();
        curl.easy_setopt(h, CURLOPT_URL, request_.url.c_str());
        curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
        curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
        curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, request_.handle_redirects ? 1L : 0L);
        curl.easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        if (!caller_sets_user_agent()) curl.easy_setopt(h, CURLOPT_USERAGENT, DEFAULT_USER_AGENT);
        if (request_.allow_compression) curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ACCEPTED_ENCODINGS);
        curl.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request_.max_size));
        curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A proxy's answer to CONNECT is not the server's response.
        curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
        curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, STALLED_SECONDS);
        curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
        curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl.easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl.easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_transfer_progress);
        curl.easy_setopt(h, CURLOPT_XFERINFODATA, this);
        curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    // Every response of the transfer (redirects and "100 Continue"
    // included) starts with its status line, so the headers kept are
    // always those of the latest response.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        const std::string_view line = strip_chars(std::string_view(data, length), "\r\n");
        if (line.starts_with("HTTP/")) {
            t.start_response(line);
        } else if (line.empty()) {
            if (!t.accept_response()) return 0;  // stops the transfer before the body
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t.response_.headers[ascii_lower(strip_blanks(line.substr(0, colon)))] =
                strip_blanks(line.substr(colon + 1));
        }
        return length;
    }

    void start_response(std::string_view status_line)
    {
        response_ = Response();
        // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
        const auto space = status_line.find(' ');
        if (space == std::string_view::npos) return;
        const std::string_view rest = status_line.substr(space + 1);
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), response_.status);
        if (rest.size() > 4) response_.reason = strip_blanks(rest.substr(4));
    }

    bool accept_response()
    {
        const int status = response_.status;
        if (status >= 100 && status < 200) return true;
        if (status >= 400 || (!request_.handle_redirects && is_redirect(status))) {
            refused_ = true;
            return false;
        }
        const std::string length = response_.header("content-length");
        std::from_chars(length.data(), length.data() + length.size(), response_.expected);
        return true;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        if (length == 0) return 0;
        // Counts the decoded body: a small compressed body can unpack to
        // any size.
        if (t.response_.body.size() + length > t.request_.max_size) {
            t.failure_ = size_limit_message(t.request_.max_size);
            return 0;
        }
        t.response_.body.append(data, length);
        if (t.progress_) {
            t.loop_.call_soon_threadsafe(
                [progress = t.progress_, portion = std::string(data, length), received = t.response_.body.size(),
                 expected = t.response_.expected] { (*progress)(portion, received, expected); });
        }
        return length;
    }

    // Counts the body as sent, which the decoded count cannot bound (a
    // compressed stream can decode to almost nothing).
    static int on_transfer_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
    {
        auto& t = *static_cast<Transfer*>(self);
        if (received < 0 || static_cast<std::uint64_t>(received) <= t.request_.max_size) return 0;
        t.failure_ = size_limit_message(t.request_.max_size);
        return 1;
    }

    const Request& request_;
    Loop& loop_;
    const std::shared_ptr<const DownloadProgress>& progress_;
    Response response_;
    bool refused_ = false;
    // Why the transfer was stopped from here, when it was.
    std::string failure_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
};

// ----- writing the file -----------------------------------------------------

// Readers of `target` see either the old file or the whole new one, and a
// failure leaves nothing behind. The file gets the ordinary permissions
// (the process umask applies).
void replace_file(const fs::path& target, std::string_view content)
{
    std::error_code error;
    const auto keep_error = [&](const ReplaceNote& note) {
        if (note.error) error = note.error;
    };
    if (safe_replace(target, content, FileMode{0666}, BackupRule::none, keep_error) != ReplaceOutcome::replaced)
        throw fs::filesystem_error("cannot write the downloaded file", target, error);
}

bool entry_exists(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// `name` in `folder`, or the first of name-1.ext, name-2.ext, ... that is
// free, so that a suggested name never replaces an existing file.
fs::path free_name(const fs::path& folder, const std::string& name)
{
    fs::path candidate = folder / name;
    if (!entry_exists(candidate)) return candidate;
    const fs::path plain(name);
    const std::string stem = plain.stem().string();
    const std::string extension = plain.extension().string();
    for (unsigned n = 1;; ++n) {
        candidate = folder / fmt::format("{}-{}{}", stem, n, extension);
        if (!entry_exists(candidate)) return candidate;
    }
}

fs::path target_path(const Response& response, const std::string& filename, bool force_filename)
{
    const std::string disposition = response.header("content-disposition");
    if (force_filename || disposition.empty()) return filename;
    const auto suggestion = suggested_name(disposition);
    if (!suggestion) return filename;
    const std::string name = sanitise_filename(*suggestion);
    if (name.empty()) return filename;
    return free_name(fs::path(filename).parent_path(), name);
}

// The charset of a text body; bodies of other types keep their bytes.
std::optional<std::string> text_charset(const Response& response)
{
    const HeaderValue type = parse_header_value(response.header("content-type"));
    if (!ascii_lower(type.value).starts_with("text/")) return std::nullopt;
    const auto it = type.params.find("charset");
    if (it == type.params.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

struct DownloadJob {
    Request request;
    std::string filename;
    bool force_filename;

    std::string run(Loop& loop, const std::shared_ptr<const DownloadProgress>& progress) const
    {
        Response response = Transfer(request, loop, progress).run();
        if (const auto charset = text_charset(response)) response.body = to_utf8(response.body, *charset);
        const fs::path target = target_path(response, filename, force_filename);
        replace_file(target, response.body);
        return target.string();
    }
};

std::string redirect_text(std::string_view reason, const std::string& location)
{
    return reason.empty() ? "to " + location : fmt::format("{} to {}", reason, location);
}

}  // namespace

HTTPError::HTTPError(int status, std::string_view reason)
    : std::runtime_error(reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason)),
      status_(status)
{
}

RedirectError::RedirectError(int status, std::string_view reason, std::string location)
    : HTTPError(status, redirect_text(reason, location)), location_(std::move(location))
{
}

std::string sanitise_filename(std::string_view name)
{
    std::string_view plain = strip_chars(name, "'\"");
    if (const auto slash = plain.find_last_of("/\\"); slash != std::string_view::npos) {
        logger().warning("Potentially malicious server: trying to write to file: {}", name);
        plain = plain.substr(slash + 1);
    }
    plain = strip_blanks(plain);
    const bool has_control = std::any_of(plain.begin(), plain.end(), is_control);
    if (plain.starts_with('.') || plain.find_first_of(";|") != std::string_view::npos || has_control)
        logger().warning("Potentially malicious server: trying to write to file: {}", name);

    std::string kept;
    std::copy_if(plain.begin(), plain.end(), std::back_inserter(kept), [](char c) { return !is_control(c); });
    // A leading dot would hide the file, and ".." would name the parent.
    return std::string(strip_blanks(lstrip_chars(kept, DOTS_AND_BLANKS)));
}

Pending<std::string> download_file(std::string url, std::string filename, DownloadProgress callback,
                                   HTTPHeaders headers, bool force_filename, bool allow_compression,
                                   bool handle_redirects, std::uint64_t max_size)
{
    Loop& loop = Loop::current();
    try {
        libcurl();
    } catch (...) {
        return make_failed<std::string>(Failure::current());
    }
    Pending<std::string> result;
    // Shared with the portions posted to the loop; every holder is released
    // on the loop thread, where whatever the callback captured lives.
    std::shared_ptr<const DownloadProgress> progress;
    if (callback) progress = std::make_shared<const DownloadProgress>(std::move(callback));
    DownloadJob job{Request{std::move(url), std::move(headers), allow_compression, handle_redirects, max_size},
                    std::move(filename), force_filename};

    loop.run_in_worker([&loop, job = std::move(job), progress = std::move(progress), result]() mutable {
        std::optional<std::string> path;
        Failure failure;
        try {
            path = job.run(loop, progress);
        } catch (...) {
            failure = Failure::current();
        }
        loop.call_soon_threadsafe([result = std::move(result), progress = std::move(progress),
                                   url = std::move(job.request.url), path = std::move(path),
                                   failure = std::move(failure)]() mutable {
            if (path) {
                logger().debug("Download success!");
                result.resolve(std::move(*path));
                return;
            }
            logger().warning("Error occurred downloading file from \"{}\": {}", url_for_log(url), failure.message());
            result.reject(std::move(failure));
        });
    });
    return result;
}

}  // namespace ostrel
