/*
 * Sends HTTP requests over one libcurl easy handle whose options, cookie store included, carry
 * over from request to request. Each method sets the URL and method on that handle, then perform
 * attaches callbacks that gather the body and lower-cased headers into an HTTPResponse, runs the
 * transfer and detaches the header list. A transport failure gives an empty optional, while any
 * HTTP status, errors included, comes back as a response.
 */
#include "bench/scale_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ostrel::bench {

namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target)
{
    // size * count is the byte count libcurl passes; returning the same number accepts all of it,
    // and any other value makes libcurl abort the transfer.
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::size_t append_header(char* data, std::size_t size, std::size_t count, void* target)
{
    // libcurl hands over one header line at a time, the status line and the blank line included;
    // lines without a colon are skipped.
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        // "Content-Type:  text/html\r\n" becomes "content-type" and "text/html", and a value of
        // only blanks becomes "". A repeated name keeps its last value.
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
}

}  // namespace

struct HTTPClient::Handle {
    CURL* curl = nullptr;
};

HTTPClient::HTTPClient() : handle_(std::make_unique<Handle>())
{
    handle_->curl = curl_easy_init();
    if (!handle_->curl) throw std::runtime_error("curl_easy_init failed");
    // The session cookie of a web API login is kept for later requests.
    curl_easy_setopt(handle_->curl, CURLOPT_COOKIEFILE, "");
    // "*" bypasses any proxy set in the environment for every host.
    curl_easy_setopt(handle_->curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle_->curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(handle_->curl, CURLOPT_TIMEOUT, 900L);
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(handle_->curl, CURLOPT_NOSIGNAL, 1L);
}

HTTPClient::~HTTPClient()
{
    curl_easy_cleanup(handle_->curl);
}

namespace {

std::optional<HTTPResponse> perform(CURL* curl, curl_slist* headers)
{
    HTTPResponse response;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // Detached after freeing so the next request on this handle cannot reach the freed list.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) return std::nullopt;
    // Read only after a completed transfer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace

std::optional<HTTPResponse> HTTPClient::get(const std::string& url)
{
    CURL* curl = handle_->curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Switches the shared handle back to GET after an earlier post.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return perform(curl, nullptr);
}

std::optional<HTTPResponse> HTTPClient::post(const std::string& url, const std::string& body,
                                             const std::vector<std::pair<std::string, std::string>>& headers)
{
    CURL* curl = handle_->curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl reads body in place without copying it; the transfer ends inside perform while body
    // is still alive.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_slist* list = nullptr;
    // Each pair becomes one "Name: value" line; perform frees the list.
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    return perform(curl, list);
}

std::optional<HTTPResponse> HTTPClient::post_form(const std::string& url, const std::vector<FormPart>& parts)
{
    CURL* curl = handle_->curl;
    curl_mime* mime = curl_mime_init(curl);
    for (const auto& part : parts) {
        curl_mimepart* field = curl_mime_addpart(mime);
        curl_mime_name(field, part.name.c_str());
        curl_mime_data(field, part.data.data(), part.data.size());
        if (!part.filename.empty()) {
            curl_mime_filename(field, part.filename.c_str());
            // A part with a filename is sent as a file with this content type.
            curl_mime_type(field, "application/x-bittorrent");
        }
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    auto response = perform(curl, nullptr);
    // Detached before the form is freed so the handle never points at freed parts.
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(mime);
    return response;
}

}  // namespace ostrel::bench
