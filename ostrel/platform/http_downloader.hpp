// Fetching one URL into a local file: torrent files added by URL, tracker
// home pages and icons.
//
// The transfer runs on a worker thread (libcurl, http and https only);
// progress and the result arrive on the loop thread. The whole body is held
// in memory, bounded by a size limit, and the file is written only once the
// body is complete, so a failed download leaves no partial file behind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/pending.hpp"

namespace ostrel {

// The server answered with a status of 400 or more.
class HTTPError : public std::runtime_error {
public:
    // The reason phrase may be empty (HTTP/2 has none).
    HTTPError(int status, std::string_view reason);
    int status() const { return status_; }

private:
    int status_;
};

// The server redirected and the caller asked not to follow redirects.
class RedirectError : public HTTPError {
public:
    RedirectError(int status, std::string_view reason, std::string location);
    // The `location` header as the server sent it.
    const std::string& location() const { return location_; }

private:
    std::string location_;
};

// The transfer itself failed: no connection, TLS, a refused scheme, too
// many redirects, a body cut short or over the size limit.
class DownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called on the loop thread for every portion of the body as it arrives,
// with the bytes received so far and the `content-length` (0 when the
// server sent none).
using DownloadProgress = std::function<void(std::string_view data, std::uint64_t received, std::uint64_t expected)>;

// Header name -> its values; each value is sent as a header line of its own.
using HTTPHeaders = std::map<std::string, std::vector<std::string>>;

// Bounds both the body as sent and its decompressed form.
inline constexpr std::uint64_t DEFAULT_MAX_DOWNLOAD_SIZE = 50 * 1024 * 1024;
inline constexpr long MAX_REDIRECTS = 10;

// Fetches `url` with a GET and stores the body in `filename` (or, unless
// `force_filename`, in the name the server suggests, placed in the folder of
// `filename`). Completes with the path written; fails with HTTPError,
// RedirectError (only when `handle_redirects` is false), DownloadError, the
// text decoding error of a body that does not match its charset, or the
// error of writing the file. Call on the loop thread.
Pending<std::string> download_file(std::string url, std::string filename, DownloadProgress callback = {},
                                   HTTPHeaders headers = {}, bool force_filename = false, bool allow_compression = true,
                                   bool handle_redirects = true, std::uint64_t max_size = DEFAULT_MAX_DOWNLOAD_SIZE);

// The server's suggested file name reduced to a plain name inside the
// target folder; empty when nothing usable is left.
std::string sanitise_filename(std::string_view name);

}  // namespace ostrel
