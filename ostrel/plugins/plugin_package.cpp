/*
 * Reads plugin packages without extracting anything. read_metadata_files walks a zip through
 * libarchive and keeps the first copy of each of the two metadata members, each bounded by
 * MAX_PLUGIN_METADATA_SIZE; read_package turns PKG-INFO into metadata and an ABI version with a
 * small e-mail style header parser, and entry_points.txt into groups whose paths and symbols are
 * checked line by line. read_plugin_package prefixes its errors with the package's path, and
 * find_plugin_packages runs it over the sorted ".egg" files of each folder, keeping the highest
 * VersionSplit per "-" key.
 */
#include "ostrel/plugins/plugin_package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

#include "ostrel/files/libarchive.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/version_split.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PKG_INFO_MEMBER = "EGG-INFO/PKG-INFO";
constexpr std::string_view ENTRY_POINTS_MEMBER = "EGG-INFO/entry_points.txt";
// Only space and tab start a continuation line and are stripped from header values; entry points
// and the description use ASCII_BLANKS instead.
constexpr std::string_view HEADER_BLANKS = " \t";

OSTREL_LOGGER("ostrel.plugins.plugin_package");

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    // ASCII-only folding: "pkg-info" equals "PKG-INFO", but bytes outside A-Z must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           });
}

// Lines without their terminator; a "\r" before "\n" belongs to the
// terminator too.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // Empty text gives no lines, and a final "\n" gives no empty last line: "a\nb\n" gives
    // "a","b", while "a\n\nb" gives "a","","b".
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct Header {
    std::string name;
    std::string value;
};

struct Message {
    std::vector<Header> headers;
    std::string body;

    const std::string* find(std::string_view name) const
    {
        for (const auto& h : headers)
            if (same_ignoring_case(h.name, name)) return &h.value;
        return nullptr;
    }
};

// The header block ends at the first empty line, or at the first line that
// is neither a header nor a continuation; everything from there on is body.
Message parse_message(std::string_view text)
{
    Message message;
    const auto lines = split_lines(text);
    std::size_t i = 0;
    for (; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (line.empty()) {
            // The separating empty line is consumed, so the body starts after it.
            ++i;
            break;
        }
        // A blank-led line before any header is not a continuation: it reaches the name check
        // below, fails it and ends the headers.
        if (HEADER_BLANKS.find(line.front()) != std::string_view::npos && !message.headers.empty()) {
            auto& value = message.headers.back().value;
            // "Description: one" followed by "   two" gives the value "one\ntwo".
            value += '\n';
            value += strip_chars(line, HEADER_BLANKS);
            continue;
        }
        const auto colon = line.find(':');
        // A line without a colon, with an empty name or a blank in its name ends the headers
        // without consuming i, so it becomes the body's first line.
        if (colon == std::string_view::npos || colon == 0 ||
            line.substr(0, colon).find_first_of(HEADER_BLANKS) != std::string_view::npos)
            break;
        message.headers.push_back(
            {std::string(line.substr(0, colon)), std::string(strip_chars(line.substr(colon + 1), HEADER_BLANKS))});
    }
    for (std::size_t j = i; j < lines.size(); ++j) {
        // Each body line gets "\n" back, the last one too; a "\r\n" ending comes back as "\n".
        message.body += lines[j];
        message.body += '\n';
    }
    return message;
}

bool is_identifier(std::string_view text)
{
    // ASCII only: "make_plugin2" passes, "2make" and "make-plugin" do not.
    const auto letter = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return !text.empty() && letter(text.front()) &&
           std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || digit(c); });
}

// The shared object is opened from the package later, so its path must
// stay inside the package whatever the entry-point file says.
void check_shared_object_path(std::string_view path, std::string_view line)
{
    if (path.empty() || path.find('\0') != std::string_view::npos)
        throw PluginPackageError(fmt::format("Bad shared-object path in entry point \"{}\"", line));
    if (path.front() == '/')
        throw PluginPackageError(fmt::format("Absolute shared-object path in entry point \"{}\"", line));
    // Components are compared, so "a/../b" is refused although it stays inside, while "a..b/x.so"
    // and "./x.so" pass.
    for (const auto& part : fs::path(path))
        if (part == "..")
            throw PluginPackageError(fmt::format("Shared-object path leaves the package in entry point \"{}\"", line));
}

PluginEntryPoint parse_entry_point(std::string_view line)
{
    // The first "=" splits name from target, the last ":" splits path from symbol: "core =
    // lib/x.so:make" gives "core", "lib/x.so", "make".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        throw PluginPackageError(fmt::format("Entry point without \"=\": \"{}\"", line));
    const auto name = strip_chars(line.substr(0, equals), ASCII_BLANKS);
    const auto target = strip_chars(line.substr(equals + 1), ASCII_BLANKS);
    const auto colon = target.rfind(':');
    if (name.empty() || colon == std::string_view::npos)
        throw PluginPackageError(fmt::format("Entry point is not \"name = path:symbol\": \"{}\"", line));
    const auto path = strip_chars(target.substr(0, colon), ASCII_BLANKS);
    const auto symbol = strip_chars(target.substr(colon + 1), ASCII_BLANKS);
    check_shared_object_path(path, line);
    if (!is_identifier(symbol)) throw PluginPackageError(fmt::format("Bad symbol in entry point \"{}\"", line));
    return {std::string(name), std::string(path), std::string(symbol)};
}

struct ArchiveFree {
    void operator()(struct archive* a) const { libarchive().read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// libarchive reports some failures (a central directory said to lie beyond
// the end of the file) without a text.
std::string damaged(struct archive* a)
{
    const char* why = libarchive().error_string(a);
    return fmt::format("Damaged archive: {}", why ? why : "unreadable data");
}

std::string read_member(struct archive* a, archive_entry* entry, std::string_view member)
{
    // A header size, when present, refuses an oversized member before anything is read.
    if (libarchive().entry_size_is_set(entry) &&
        libarchive().entry_size(entry) > static_cast<la_int64_t>(MAX_PLUGIN_METADATA_SIZE))
        throw PluginPackageError(fmt::format("{} is larger than {} bytes", member, MAX_PLUGIN_METADATA_SIZE));
    std::string data;
    char buffer[16384];
    for (;;) {
        const auto n = libarchive().read_data(a, buffer, sizeof buffer);
        if (n < 0) throw PluginPackageError(damaged(a));
        // Zero marks the end of the member's data.
        if (n == 0) return data;
        // The size in the header is the packer's claim; the data may be longer.
        if (data.size() + static_cast<std::size_t>(n) > MAX_PLUGIN_METADATA_SIZE)
            throw PluginPackageError(fmt::format("{} is larger than {} bytes", member, MAX_PLUGIN_METADATA_SIZE));
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

struct MetadataFiles {
    std::optional<std::string> pkg_info;
    std::optional<std::string> entry_points;
};

// The seekable zip reader starts from the central directory, so a cut-off
// file fails on opening instead of looking like a shorter package.
MetadataFiles read_metadata_files(const fs::path& path)
{
    ArchivePtr a(libarchive().read_new());
    // A null handle is reported as an allocation failure.
    if (!a) throw std::bad_alloc();
    const auto check = [&](int rc) {
        // Warnings pass; only codes below ARCHIVE_WARN, that is ARCHIVE_FAILED and ARCHIVE_FATAL,
        // throw.
        if (rc < ARCHIVE_WARN) throw PluginPackageError(damaged(a.get()));
    };
    check(libarchive().read_support_format_zip_seekable(a.get()));
    check(libarchive().read_open_filename(a.get(), path.c_str(), 16384));
    MetadataFiles files;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = libarchive().read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) return files;
        check(rc);
        const char* name = libarchive().entry_pathname(entry);
        // A member without a name is treated as the empty name and skipped.
        const std::string_view member = name ? name : "";
        // Only the first member of each name counts; a later one with the same name is skipped
        // like any other member.
        if (member == PKG_INFO_MEMBER && !files.pkg_info) {
            files.pkg_info = read_member(a.get(), entry, member);
        } else if (member == ENTRY_POINTS_MEMBER && !files.entry_points) {
            files.entry_points = read_member(a.get(), entry, member);
        } else {
            // A failing skip counts as damage like any other error, failing the whole package.
            check(libarchive().read_data_skip(a.get()));
        }
    }
}

PluginPackage read_package(const fs::path& path)
{
    auto files = read_metadata_files(path);
    if (!files.pkg_info) throw PluginPackageError(fmt::format("No {} in the package", PKG_INFO_MEMBER));
    // The ABI version is read from the same text and kept even when missing; refusing such a
    // package is left to the loader.
    PluginPackage package{path, parse_pkg_info(*files.pkg_info), {}, parse_plugin_abi_version(*files.pkg_info)};
    // "Name" is always among the metadata, so a missing header reads as empty text here rather
    // than throwing.
    if (package.name().empty()) throw PluginPackageError(fmt::format("{} names no plugin", PKG_INFO_MEMBER));
    // Without that member the package simply has no groups.
    if (files.entry_points) package.entry_points = parse_entry_points(*files.entry_points);
    return package;
}

std::vector<fs::path> egg_files(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code ec;
    // Only regular files ending in ".egg" directly in the folder; a missing or unreadable folder
    // sets ec and yields nothing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".egg" && it->is_regular_file(ec)) found.push_back(it->path());
    // Directory order is arbitrary; sorting keeps "first found wins" stable.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

const std::string& PluginPackage::info(std::string_view key) const
{
    // Linear search; metadata from parse_pkg_info holds every METADATA_KEYS entry, so only a key
    // outside that list throws.
    for (const auto& [k, v] : metadata)
        if (k == key) return v;
    throw std::out_of_range(fmt::format("Not a metadata key: {}", key));
}

PluginMetadata parse_pkg_info(std::string_view text)
{
    const auto message = parse_message(text);
    PluginMetadata metadata;
    metadata.reserve(METADATA_KEYS.size());
    for (const auto key : METADATA_KEYS) {
        const auto* value = message.find(key);
        // A missing header gives the empty text, so the result has one pair per METADATA_KEYS
        // entry, in that order.
        metadata.emplace_back(std::string(key), value ? *value : std::string());
    }
    // back() is "Description", the last of METADATA_KEYS. "Metadata-Version: 2.1" lets the body
    // fill it, "1.2" does not.
    auto& description = metadata.back().second;
    const auto* metadata_version = message.find("Metadata-Version");
    if (description.empty() && metadata_version && metadata_version->starts_with('2'))
        description = strip_chars(message.body, ASCII_BLANKS);
    return metadata;
}

std::optional<int> parse_plugin_abi_version(std::string_view text)
{
    const std::string* value = parse_message(text).find(PLUGIN_ABI_HEADER);
    if (!value || value->empty()) return std::nullopt;
    int version = 0;
    const char* end = value->data() + value->size();
    // The value is already stripped; it must be a number from start to end: "1" gives 1, "-1"
    // gives -1, "1.0", "+1" and numbers beyond int range give none.
    const auto [stop, ec] = std::from_chars(value->data(), end, version);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return version;
}

PluginEntryPoints parse_entry_points(std::string_view text)
{
    PluginEntryPoints groups;
    std::vector<PluginEntryPoint>* group = nullptr;
    for (const auto raw : split_lines(text)) {
        // Lines are stripped first, so indented lines are read like any other.
        const auto line = strip_chars(raw, ASCII_BLANKS);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            if (!line.ends_with(']')) throw PluginPackageError(fmt::format("Bad group line \"{}\"", line));
            const auto name = strip_chars(line.substr(1, line.size() - 2), ASCII_BLANKS);
            // try_emplace reports a repeat without replacing the first group, so a second "[a]"
            // throws.
            const auto [it, inserted] = groups.try_emplace(std::string(name));
            if (name.empty() || !inserted) throw PluginPackageError(fmt::format("Bad or repeated group \"{}\"", name));
            // std::map nodes stay put when later groups are inserted, so this pointer stays valid.
            group = &it->second;
            continue;
        }
        if (!group) throw PluginPackageError(fmt::format("Entry point outside a group: \"{}\"", line));
        auto entry = parse_entry_point(line);
        // Names need only be unique within a group; the same name in two groups is accepted.
        if (std::any_of(group->begin(), group->end(), [&](const auto& e) { return e.name == entry.name; }))
            throw PluginPackageError(fmt::format("Repeated entry point \"{}\"", entry.name));
        group->push_back(std::move(entry));
    }
    return groups;
}

PluginPackage read_plugin_package(const fs::path& path)
{
    try {
        return read_package(path);
    } catch (const PluginPackageError& e) {
        // Only PluginPackageError gets the path prefix; other exceptions pass unchanged and
        // find_plugin_packages logs them with the path.
        throw PluginPackageError(fmt::format("Plugin package {}: {}", path.string(), e.what()));
    }
}

std::string plugin_package_key(std::string_view plugin_name)
{
    std::string key(plugin_name);
    // Only blanks change, so "My_Plugin" and "My-Plugin" remain different keys.
    std::replace(key.begin(), key.end(), ' ', '-');
    return key;
}

std::map<std::string, PluginPackage> find_plugin_packages(const std::vector<fs::path>& folders)
{
    std::map<std::string, PluginPackage> newest;
    for (const auto& folder : folders) {
        for (const auto& path : egg_files(folder)) {
            try {
                auto package = read_plugin_package(path);
                auto key = plugin_package_key(package.name());
                const auto it = newest.find(key);
                if (it == newest.end()) {
                    newest.emplace(std::move(key), std::move(package));
                } else if (VersionSplit(package.version()) > VersionSplit(it->second.version())) {
                    it->second = std::move(package);
                }
            } catch (const std::exception& e) {
                // Any exception skips only this file; the scan goes on with the next.
                logger().warning("Skipping unreadable plugin package {}: {}", path.string(), e.what());
            }
        }
    }
    for (const auto& [key, package] : newest)
        logger().debug("Found plugin: {} {} at {}", package.name(), package.version(), package.location.string());
    return newest;
}

}  // namespace ostrel
