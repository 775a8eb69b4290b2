/*
 * Turns a tracker host into a small PNG icon file kept in an icon folder, and caches the result
 * per lower-cased host. At construction the folder's files are loaded, and any that are not this
 * client's own PNG files are re-encoded and renamed. A fetch checks the host, downloads its home
 * page into a temporary file, parses icon links on a worker thread, and tries the candidates in
 * order until one downloads and converts. Concurrent fetches of one host share a single run
 * through the Impl's waiting map, and the coroutines hold the Impl by shared pointer. run_fetch
 * turns every failure into the no-icon entry before calling finish.
 */
#include "ostrel/ui/services/tracker_icons.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/contained_path.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/http_downloader.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/ui/services/icon_image.hpp"
#include "ostrel/ui/services/icon_links.hpp"

namespace ostrel::ui {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.services.tracker_icons");

constexpr std::string_view ICON_DIR_NAME = "icons";
constexpr std::string_view PAGE_FILE_PREFIX = "ostrel_trackericon_html.";
constexpr std::string_view ICON_FILE_PREFIX = "ostrel_trackericon_icon.";
constexpr std::string_view FAVICON_TYPE = "image/vnd.microsoft.icon";
// Only its extension matters: host_to_icon_name turns it into the ".png" suffix of every stored
// file.
constexpr std::string_view STORED_TYPE = "image/png";
constexpr std::size_t MAX_LABEL_LENGTH = 63;
// A page may list any number of links that all answer 404; each costs a
// download.
constexpr std::size_t MAX_ICON_CANDIDATES = 8;

// The reverse of MIME_MAP, with "jpeg" added; "ico" leads to the Microsoft type, never to
// "image/x-icon".
const std::map<std::string, std::string, std::less<>> EXTENSION_TYPES = {
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"ico", "image/vnd.microsoft.icon"},
    {"svg", "image/svg+xml"},
};

// The key is lower-cased before the search, so "PNG" finds "png". An unknown key throws
// std::out_of_range, which load_icon_dir catches to skip a file of unknown extension.
const std::string& lookup(const std::map<std::string, std::string, std::less<>>& table, std::string_view key,
                          std::string_view what)
{
    const auto it = table.find(ascii_lower(key));
    if (it == table.end()) throw std::out_of_range(fmt::format("unknown icon {}: {}", what, key));
    return it->second;
}

// ----- host names -----------------------------------------------------------

bool is_ipv6_literal(std::string_view text)
{
    // INET6_ADDRSTRLEN counts the terminating NUL, so text that long cannot be an address. The
    // copy into std::string gives inet_pton the NUL-terminated text it needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// Accepts only 1 to 5 plain digits with a value from 1 to 65535: "8080" passes; "0", "65536",
// "+80" and "" fail.
bool is_port(std::string_view text)
{
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && text.size() <= 5 && ec == std::errc() && end == text.data() + text.size() && port > 0 &&
           port <= 65535;
}

// Lower case only; every caller lower-cases the host first, so "Tracker.org" is checked as
// "tracker.org".
bool is_label_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Dotted labels, none empty: no "..", no leading or trailing dot.
bool is_dns_name(std::string_view name)
{
    if (name.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        // npos is clamped to the end, so the last label runs to the end of the name. Tracing
        // "a.b": the dot at 1 gives "a", then the clamped 3 gives "b" and true. "a." fails on its
        // empty second label.
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > MAX_LABEL_LENGTH || !std::all_of(label.begin(), label.end(), is_label_char))
            return false;
        if (dot == name.size()) return true;
        start = dot + 1;
    }
}

// The host as it goes into a URL: a bare IPv6 address needs brackets.
std::string url_host(const std::string& host)
{
    // A host already written as "[::1]:80" is not a bare literal and passes unchanged; "::1"
    // becomes "[::1]".
    return is_ipv6_literal(host) ? "[" + host + "]" : host;
}

// Outside text in a log line: bounded, printable.
std::string printable(std::string_view text)
{
    // At most 80 bytes, each outside 0x20 to 0x7e replaced by "?".
    std::string out(text.substr(0, 80));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return out;
}

// ----- files ----------------------------------------------------------------

// A file of a unique name in the temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(std::string_view prefix)
    {
        std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        // mkstemp replaces the six X characters in place and creates the file, so the name is
        // reserved. The descriptor is closed because the downloader writes by path.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
        ::close(fd);
        path_ = pattern;
    }
    ~TempFile()
    {
        // A destructor must not throw, so a failed removal is only logged.
        std::error_code error;
        fs::remove(path_, error);
        if (error) logger().debug("Unable to delete temporary file: {}", path_.string());
    }
    // Not copyable, so exactly one object removes the file.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes the icon under its final name only once it is a checked PNG.
void store_png(const fs::path& target, const std::string& png)
{
    // Written with mode 0644 and no backup. Any outcome other than replaced becomes an exception,
    // which stored_as_png catches and store_icon passes up to run_fetch.
    const auto outcome = safe_replace(target, png, FileMode{0644, false}, BackupRule::none);
    if (outcome != ReplaceOutcome::replaced) throw std::runtime_error("cannot write " + target.string());
}

// ----- downloads ------------------------------------------------------------

// download_file bounded in time as well as in size. The transfer itself
// cannot be cut short from here; when it finishes after the deadline, the
// file it wrote is removed.
Pending<std::string> download_within(const std::string& url, const fs::path& file, std::uint64_t max_size)
{
    Pending<std::string> out;
    // The timer and the download both try to settle out, and whichever comes second finds it
    // ready. The timer is shared so both download callbacks can cancel it.
    auto timer = std::make_shared<DelayedCall>(Loop::current().call_later(ICON_DOWNLOAD_TIMEOUT, [out]() mutable {
        out.reject(DownloadError(fmt::format("no answer within {} seconds", ICON_DOWNLOAD_TIMEOUT.count())));
    }));
    download_file(url, file.string(), {}, {}, true, true, true, max_size)
        .add_callbacks(
            [out, timer](const std::string& path) mutable {
                timer->cancel();
                // A download that succeeds after the deadline has already been answered with a
                // rejection, so its file is only removed.
                if (!out.is_ready()) return out.resolve(path);
                std::error_code ignored;
                fs::remove(path, ignored);
            },
            [out, timer](const Failure& failure) mutable {
                timer->cancel();
                // A failure after the deadline is dropped for the same reason.
                if (!out.is_ready()) out.reject(failure);
            });
    return out;
}

std::string describe(const std::vector<IconLink>& links, bool with_types)
{
    std::vector<std::string> parts;
    for (const auto& link : links) parts.push_back(with_types ? link.url + " (" + link.mimetype + ")" : link.url);
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

TrackerIconPtr loadable_icon(const fs::path& path)
{
    // Throws std::out_of_range for an unknown extension, which load_icon_dir catches.
    auto icon = std::make_shared<TrackerIcon>(path);
    // Nothing in the folder is served unless it is an image we could have
    // stored ourselves; a vector image never is.
    if (icon->get_mimetype() == "image/svg+xml") return nullptr;
    // The host comes from the file name: "a.org.png" gives "a.org", which is valid; "..png" gives
    // ".", whose empty labels fail.
    if (!is_valid_icon_host(ascii_lower(icon_name_to_host(path.filename().string())))) return nullptr;
    return icon;
}

}  // namespace

// ----- module operations ----------------------------------------------------

const std::map<std::string, std::string, std::less<>> MIME_MAP = {
    {"image/gif", "gif"},    {"image/jpeg", "jpg"},    {"image/png", "png"}, {"image/vnd.microsoft.icon", "ico"},
    {"image/x-icon", "ico"}, {"image/svg+xml", "svg"},
};

std::string mimetype_to_extension(std::string_view mimetype)
{
    return lookup(MIME_MAP, mimetype, "type");
}

std::string extension_to_mimetype(std::string_view extension)
{
    return lookup(EXTENSION_TYPES, extension, "extension");
}

// For example "tracker.org:8080" with "image/png" gives "tracker.org:8080.png".
std::string host_to_icon_name(std::string_view host, std::string_view mimetype)
{
    return std::string(host) + "." + mimetype_to_extension(mimetype);
}

std::string icon_name_to_host(std::string_view filename)
{
    // Cuts at the last dot: "a.b.png" gives "a.b". A name with no dot is returned whole.
    return std::string(filename.substr(0, filename.rfind('.')));
}

bool is_valid_icon_host(std::string_view host)
{
    if (host.empty() || host.size() > MAX_ICON_HOST_LENGTH) return false;
    // A bare IPv6 address is tested before the colon split below, which would otherwise take its
    // first colon for a port.
    if (is_ipv6_literal(host)) return true;
    std::string_view name = host;
    // The bracketed form: "[::1]:80" has ":80" after the bracket, a valid port, and "::1" inside.
    if (host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
        return is_ipv6_literal(host.substr(1, close - 1));
    }
    // The first colon starts the port, so "a:1:2" fails on "1:2". An IPv4 address passes below as
    // dotted labels of digits.
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        if (!is_port(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    return is_dns_name(name);
}

// ----- TrackerIcon ----------------------------------------------------------

TrackerIcon::TrackerIcon(fs::path filename)
    : filename_(fs::absolute(filename)),
      mimetype_(extension_to_mimetype(filename_.extension().string().substr(filename_.has_extension() ? 1 : 0)))
{
}

const std::string& TrackerIcon::get_data() const
{
    if (!data_) {
        try {
            // A failed read caches an empty value, so later calls return it without reading again.
            data_ = read_whole_file(filename_);
        } catch (const std::exception& e) {
            logger().warning("{}", e.what());
            data_.emplace();
        }
    }
    return *data_;
}

std::string TrackerIcon::get_filename(bool full) const
{
    return full ? filename_.string() : filename_.filename().string();
}

bool operator==(const TrackerIcon& a, const TrackerIcon& b)
{
    // Unless the paths match, both files are read and their bytes compared.
    return a.filename_ == b.filename_ || (a.mimetype_ == b.mimetype_ && a.get_data() == b.get_data());
}

// ----- TrackerIcons ---------------------------------------------------------

struct TrackerIcons::Impl {
    fs::path icon_dir;
    // The no-icon entry; null without a no-icon file.
    TrackerIconPtr no_icon;
    // By lower-cased host, the no-icon entry included.
    std::map<std::string, TrackerIconPtr, std::less<>> icons;
    // The callers that joined a running fetch, in the order they came; the
    // caller that started it holds the fetch's own result.
    std::map<std::string, std::vector<Pending<TrackerIconPtr>>, std::less<>> waiting;

    void load_icon_dir()
    {
        std::error_code error;
        // A failure here is only logged. The directory_iterator below then yields nothing and the
        // cache starts empty.
        fs::create_directories(icon_dir, error);
        if (error) logger().warning("Cannot create the icon folder {}: {}", icon_dir.string(), error.message());
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(icon_dir, error)) {
            std::error_code ignored;
            // is_regular_file follows links, which is why the target of each entry is checked to
            // stay inside the folder.
            if (!entry.is_regular_file(ignored)) continue;
            // Icons are served to browsers: a link placed in the folder must
            // not make a file from elsewhere one.
            if (!resolve_within(icon_dir, entry.path()).inside) {
                logger().warning("Ignored the icon {}: it leads out of {}", entry.path().filename().string(),
                                 icon_dir.string());
                continue;
            }
            files.push_back(entry.path());
        }
        // PNG files first: what this client stores is always PNG, and a
        // copy of another type only fills a gap.
        std::ranges::stable_partition(files, [](const fs::path& file) { return file.extension() == ".png"; });
        for (const fs::path& file : files) {
            TrackerIconPtr icon;
            try {
                icon = loadable_icon(file);
            } catch (const std::out_of_range&) {
            }
            const std::string host = icon ? ascii_lower(icon_name_to_host(file.filename().string())) : std::string();
            // Skipped before conversion, so a second file cannot overwrite the host's stored PNG.
            if (icon && icons.contains(host)) continue;
            if (icon) icon = stored_as_png(file);
            if (!icon) {
                logger().warning("invalid icon {}", file.filename().string());
                continue;
            }
            icons[host] = std::move(icon);
        }
    }

    // A file found in the folder is served only as this client would have
    // stored it: decoded and encoded again as PNG under the host's PNG name,
    // the original removed. Null when it does not decode.
    static TrackerIconPtr stored_as_png(const fs::path& file)
    {
        try {
            const std::string bytes = read_whole_file(file);
            const std::string png = icon_to_png(bytes);
            const fs::path target =
                file.parent_path() / host_to_icon_name(icon_name_to_host(file.filename().string()), STORED_TYPE);
            // A PNG already under its own name whose re-encoding gives the same bytes is not
            // rewritten on each start.
            if (target != file || png != bytes) store_png(target, png);
            std::error_code ignored;
            // The original is removed only after the PNG has been written. On any exception it
            // stays and null is returned.
            if (target != file) fs::remove(file, ignored);
            return std::make_shared<TrackerIcon>(target);
        } catch (const std::exception& e) {
            logger().debug("Unusable icon {}: {}", file.string(), e.what());
            return nullptr;
        }
    }

    void finish(const std::string& host, const TrackerIconPtr& result)
    {
        // Cached before the waiters are resolved, so their continuations see the result through
        // has and get. extract removes the waiting entry, so the next fetch of the host hits the
        // cache.
        icons[host] = result;
        auto node = waiting.extract(host);
        if (node.empty()) return;
        for (auto& waiter : node.mapped()) waiter.resolve(result);
    }

    // GCC 12 destroys temporaries of a co_await expression twice (a lambda
    // and its captures, by-value arguments): every awaited result is made in
    // a statement of its own and awaited by name.

    static Pending<std::vector<IconLink>> find_links(std::string page_url)
    {
        // Declared first so that the page file is removed when the coroutine ends, on success or
        // failure.
        const TempFile page(PAGE_FILE_PREFIX);
        logger().debug("Downloading {} to {}", page_url, page.path().string());
        std::string path;
        try {
            auto download = download_within(page_url, page.path(), MAX_ICON_PAGE_SIZE);
            path = co_await download;
        } catch (const std::exception& e) {
            logger().debug("Error downloading page: {}", e.what());
            throw;
        }
        std::vector<IconLink> links;
        try {
            // The lambda captures copies of path and page_url, so the worker thread does not
            // depend on the coroutine frame.
            auto parsing = Loop::current().defer_to_thread(
                [path, page_url] { return find_icon_links(read_whole_file(path), page_url); });
            links = co_await parsing;
        } catch (const std::exception& e) {
            logger().debug("Error parsing page: {}", e.what());
            throw;
        }
        co_return links;
    }

    // The link's image, checked and re-encoded, stored under the host's name.
    static Pending<TrackerIconPtr> store_icon(std::shared_ptr<Impl> self, std::string host, IconLink link)
    {
        const TempFile download_file(ICON_FILE_PREFIX);
        auto download = download_within(link.url, download_file.path(), MAX_ICON_FILE_SIZE);
        std::string path = co_await download;
        const fs::path target = self->icon_dir / host_to_icon_name(host, STORED_TYPE);
        // Decoding and encoding run on a worker thread. A file that does not decode throws
        // something other than HTTPError, so download_icon tries no further link.
        auto storing =
            Loop::current().defer_to_thread([path, target] { store_png(target, icon_to_png(read_whole_file(path))); });
        co_await storing;
        logger().debug("Successfully downloaded from {}: {}", link.url, target.string());
        co_return std::make_shared<TrackerIcon>(target);
    }

    static Pending<TrackerIconPtr> download_icon(std::shared_ptr<Impl> self, std::string host,
                                                 std::vector<IconLink> links, std::string page_url)
    {
        if (links.empty()) {
            logger().debug("{}: {}; trying favicon.ico", host, NoIconsError("empty icons list").what());
            links.push_back({page_url + "favicon.ico", std::string(FAVICON_TYPE)});
        }
        for (std::size_t i = 0;; ++i) {
            try {
                auto storing = store_icon(self, host, links[i]);
                TrackerIconPtr icon = co_await storing;
                co_return icon;
            } catch (const HTTPError& e) {
                // Only a missing or forbidden file says nothing about the others.
                const bool next = (e.status() == 404 || e.status() == 403) && i + 1 < links.size();
                if (!next) throw;
            }
        }
    }

    static Pending<TrackerIconPtr> run_fetch(std::shared_ptr<Impl> self, std::string host)
    {
        const std::string page_url = "http://" + url_host(host) + "/";
        // Every failure below leaves this default in place, so the host caches the no-icon entry.
        TrackerIconPtr result = self->no_icon;
        try {
            auto finding = find_links(page_url);
            std::vector<IconLink> links = co_await finding;
            logger().debug("Parse Complete, got icons for {}: {}", host, describe(links, true));
            logger().debug("Icon urls from {}: {}", host, describe(links, false));
            if (links.size() > MAX_ICON_CANDIDATES) links.resize(MAX_ICON_CANDIDATES);
            auto downloading = download_icon(self, host, std::move(links), page_url);
            result = co_await downloading;
        } catch (const std::exception& e) {
            logger().debug("Error downloading icon from {}: {}", host, e.what());
        } catch (...) {
            logger().debug("Error downloading icon from {}: unknown error", host);
        }
        self->finish(host, result);
        co_return result;
    }
};

TrackerIcons::TrackerIcons(std::optional<fs::path> icon_dir, std::optional<fs::path> no_icon)
    : Component("TrackerIcons"), impl_(std::make_shared<Impl>())
{
    // Made absolute so the icon paths built from it stay valid if the working directory changes.
    impl_->icon_dir = icon_dir ? fs::absolute(*icon_dir) : get_config_dir(ICON_DIR_NAME);
    impl_->load_icon_dir();
    if (no_icon) impl_->no_icon = std::make_shared<TrackerIcon>(*no_icon);
    // The empty host maps to the no-icon entry. No file can claim it, because is_valid_icon_host
    // rejects an empty host.
    impl_->icons[""] = impl_->no_icon;
}

TrackerIcons::~TrackerIcons() = default;

const fs::path& TrackerIcons::icon_dir() const
{
    return impl_->icon_dir;
}

bool TrackerIcons::has(std::string_view host) const
{
    return impl_->icons.contains(ascii_lower(host));
}

TrackerIconPtr TrackerIcons::get(std::string_view host) const
{
    const auto it = impl_->icons.find(ascii_lower(host));
    // Null both for an uncached host and for a no-icon entry without a file; has tells the two
    // apart.
    return it == impl_->icons.end() ? nullptr : it->second;
}

Pending<TrackerIconPtr> TrackerIcons::fetch(std::string_view host_name)
{
    const std::string host = ascii_lower(host_name);
    // Checked in order: the cache, then a running fetch to join, then host validity. A cached or
    // joined host skips the validation below.
    if (const auto it = impl_->icons.find(host); it != impl_->icons.end()) return make_ready(it->second);
    if (const auto it = impl_->waiting.find(host); it != impl_->waiting.end()) {
        Pending<TrackerIconPtr> waiter;
        it->second.push_back(waiter);
        return waiter;
    }
    if (!is_valid_icon_host(host)) {
        // Never cached: the table would grow with whatever text a caller
        // passes, and answering costs nothing.
        logger().debug("Not a host name, no icon: {}", printable(host_name));
        return make_ready(impl_->no_icon);
    }
    // The entry starts empty because the starter receives run_fetch's own result; only callers
    // that join later are added, and finish resolves them.
    impl_->waiting.emplace(host, std::vector<Pending<TrackerIconPtr>>{});
    return Impl::run_fetch(impl_, host);
}

}  // namespace ostrel::ui
