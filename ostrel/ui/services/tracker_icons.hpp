// Tracker icons: the small site icon shown beside each tracker.
//
// For a tracker host the home page is fetched, its head searched for icon
// links (the site's "favicon.ico" when it names none), the first usable
// icon downloaded, decoded, scaled to at most 16 by 16 pixels and stored as
// a PNG file in the folder `icons` of the configuration directory, where
// later runs find it. What a server sends is never stored or served as it
// came: a file that does not decode as a raster image of a known kind (an
// SVG among them) gives the host the no-icon entry instead. The host becomes
// a file name only after it is checked to be a plain host name or address.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::ui {

// No icon link on the page.
class NoIconsError : public OstrelError {
public:
    explicit NoIconsError(Value message = Value()) : OstrelError(List{message}, Map{}, message) {}
    std::string_view class_name() const override { return "NoIconsError"; }
};

// A downloaded file is not a usable image.
class InvalidIconError : public OstrelError {
public:
    explicit InvalidIconError(Value message = Value()) : OstrelError(List{message}, Map{}, message) {}
    std::string_view class_name() const override { return "InvalidIconError"; }
};

// MIME type -> extension; the extension "jpeg" and the types' own
// extensions lead back (see extension_to_mimetype).
extern const std::map<std::string, std::string, std::less<>> MIME_MAP;

// Both compare in lower case; an unknown type or extension throws
// std::out_of_range.
std::string mimetype_to_extension(std::string_view mimetype);
std::string extension_to_mimetype(std::string_view extension);

// host + "." + the type's extension.
std::string host_to_icon_name(std::string_view host, std::string_view mimetype);
// The file name without its last extension.
std::string icon_name_to_host(std::string_view filename);

// Whether `host` may name an icon file: a host name of dotted labels
// (letters, digits, "-", "_"), an IPv4 address or a bracketed IPv6 address,
// each with an optional ":port"; at most MAX_ICON_HOST_LENGTH characters.
// Nothing else (no separators, no "..", no leading dot) can ever reach a
// path.
bool is_valid_icon_host(std::string_view host);

inline constexpr std::size_t MAX_ICON_HOST_LENGTH = 255;
// Bounds of what a server can make the client fetch and decode.
inline constexpr std::uint64_t MAX_ICON_PAGE_SIZE = 2 * 1024 * 1024;
inline constexpr std::uint64_t MAX_ICON_FILE_SIZE = 512 * 1024;
inline constexpr int MAX_ICON_SOURCE_PIXELS = 1024;  // width and height of the image as sent
inline constexpr Duration ICON_DOWNLOAD_TIMEOUT{30};
// Width and height of a stored icon at most.
inline constexpr int ICON_SIZE = 16;

// One icon file.
class TrackerIcon {
public:
    // Throws std::out_of_range when the extension names no known type.
    explicit TrackerIcon(std::filesystem::path filename);

    const std::string& get_mimetype() const { return mimetype_; }
    // The file's bytes, read on first use and then kept; empty when the
    // file cannot be read.
    const std::string& get_data() const;
    // The full path, or the base name.
    std::string get_filename(bool full = true) const;
    // An image an interface rendered from the icon, kept with it.
    void set_cached_icon(std::any image) { cached_icon_ = std::move(image); }
    const std::any& get_cached_icon() const { return cached_icon_; }

    // The same file, or the same type and bytes.
    friend bool operator==(const TrackerIcon& a, const TrackerIcon& b);

private:
    std::filesystem::path filename_;
    std::string mimetype_;
    mutable std::optional<std::string> data_;
    std::any cached_icon_;
};

// Null is the no-icon entry of a TrackerIcons without a no-icon file.
using TrackerIconPtr = std::shared_ptr<TrackerIcon>;

class TrackerIcons : public Component {
public:
    // `icon_dir` defaults to "icons" in the configuration directory and is
    // created when missing; the files in it are the icons of earlier runs.
    // `no_icon` is the file answered for hosts without an icon.
    explicit TrackerIcons(std::optional<std::filesystem::path> icon_dir = std::nullopt,
                          std::optional<std::filesystem::path> no_icon = std::nullopt);
    ~TrackerIcons() override;

    const std::filesystem::path& icon_dir() const;

    // Whether a result, an icon or the no-icon entry, is cached for the host.
    bool has(std::string_view host) const;
    // The cached icon of the host; null when none is cached or the result
    // is the no-icon entry without a file.
    TrackerIconPtr get(std::string_view host) const;
    // The host's icon or the no-icon entry; every caller waiting for one
    // host shares a single fetch, and a host that is not a valid host name
    // gets the no-icon entry without any network access. Loop thread only.
    Pending<TrackerIconPtr> fetch(std::string_view host);

private:
    struct Impl;
    // Shared with the fetches in flight, which may outlive the component.
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::ui
