/*
 * Loads a plugin's factory out of a zip package: the metadata's ABI version is checked, the named
 * shared object is copied into a fresh private temporary folder and opened with dlopen, and its
 * own ABI answer is checked before the factory symbol is looked up. load_plugin_entry_point then
 * calls the factory with the plugin's module name and requires an entry object back; every failure
 * becomes PluginLoadError naming the package.
 */
#include "ostrel/plugins/plugin_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "ostrel/files/libarchive.hpp"
#include "ostrel/files/temp_folder.hpp"
#include "ostrel/plugins/plugin_api.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// Frees the reader through the same libarchive function table that created it.
struct ArchiveFree {
    void operator()(struct archive* a) const { libarchive().read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// Owns one descriptor and closes it when destroyed, so the target is closed on every exit of
// extract_member, including the throws of copy_data.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(const fs::path& package, std::string_view why)
{
    throw PluginLoadError(fmt::format("Plugin package {}: {}", package.string(), why));
}

void copy_data(struct archive* a, int fd, const fs::path& package, std::string_view member)
{
    const auto too_large = [&] {
        fail(package, fmt::format("{} is larger than {} bytes", member, MAX_PLUGIN_SHARED_OBJECT_SIZE));
    };
    std::size_t total = 0;
    char buffer[65536];
    for (;;) {
        const auto n = libarchive().read_data(a, buffer, sizeof buffer);
        if (n < 0) fail(package, fmt::format("damaged archive: {}", libarchive().error_string(a)));
        if (n == 0) return;
        // The size in the header is the packer's claim; the data may be longer.
        total += static_cast<std::size_t>(n);
        // Checked before the chunk is written, so the file never grows past
        // MAX_PLUGIN_SHARED_OBJECT_SIZE.
        if (total > MAX_PLUGIN_SHARED_OBJECT_SIZE) too_large();
        // write may store fewer bytes than asked; the loop goes on from `done` until the whole
        // chunk is out, retrying a call interrupted by a signal.
        for (la_ssize_t done = 0; done < n;) {
            const auto written = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) fail(package, fmt::format("cannot write {}: {}", member, std::strerror(errno)));
            done += written;
        }
    }
}

// Copies the member to `target`, a fresh file; the member's name never
// becomes part of a path on disk.
void extract_member(const fs::path& package, std::string_view member, const fs::path& target)
{
    ArchivePtr a(libarchive().read_new());
    if (!a) throw std::bad_alloc();
    const auto check = [&](int rc) {
        // Warnings pass; only codes below ARCHIVE_WARN, the failed and fatal ones, stop the load.
        if (rc < ARCHIVE_WARN) fail(package, fmt::format("damaged archive: {}", libarchive().error_string(a.get())));
    };
    check(libarchive().read_support_format_zip_seekable(a.get()));
    check(libarchive().read_open_filename(a.get(), package.c_str(), 16384));
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = libarchive().read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) fail(package, fmt::format("no {} in the package", member));
        check(rc);
        const char* name = libarchive().entry_pathname(entry);
        // Names must match whole and exactly; every other entry's data is skipped so the next
        // header can be read.
        if (!name || member != name) {
            check(libarchive().read_data_skip(a.get()));
            continue;
        }
        // Links, folders and other entry types are refused before anything is written.
        if (libarchive().entry_filetype(entry) != AE_IFREG)
            fail(package, fmt::format("{} is not a regular file", member));
        // A size the header declares is refused up front; copy_data still counts the bytes that
        // really arrive.
        if (libarchive().entry_size_is_set(entry) &&
            libarchive().entry_size(entry) > static_cast<la_int64_t>(MAX_PLUGIN_SHARED_OBJECT_SIZE))
            fail(package, fmt::format("{} is larger than {} bytes", member, MAX_PLUGIN_SHARED_OBJECT_SIZE));
        // O_EXCL and O_NOFOLLOW make the open fail when anything, a link included, already sits at
        // the target; only the owner gets access.
        const FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (fd.get() < 0) fail(package, fmt::format("cannot write {}: {}", member, std::strerror(errno)));
        copy_data(a.get(), fd.get(), package, member);
        return;
    }
}

// Never closed: see the header.
void* open_shared_object(const fs::path& package, const fs::path& file, std::string_view member)
{
    // RTLD_NOW resolves every symbol at load, so a missing one fails here; RTLD_LOCAL keeps the
    // plugin's symbols out of the global lookup used by later loaded libraries.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        fail(package, fmt::format("cannot load {}: {}", member, why ? why : "unknown error"));
    }
    return handle;
}

void* find_symbol(void* handle, const char* symbol)
{
    ::dlerror();
    // The preceding dlerror call clears any old message; callers here test only the result for
    // null.
    return ::dlsym(handle, symbol);
}

}  // namespace

void extract_plugin_member(const fs::path& package, std::string_view member, const fs::path& target)
{
    extract_member(package, member, target);
}

void check_plugin_package_abi(const PluginPackage& package)
{
    // A package whose metadata names no version is refused, not taken as compatible.
    if (!package.abi_version)
        fail(package.location,
             fmt::format("its metadata names no plugin ABI version (a \"{}\" header in EGG-INFO/PKG-INFO); "
                         "this program has version {}",
                         PLUGIN_ABI_HEADER, OSTREL_PLUGIN_ABI_VERSION));
    if (*package.abi_version != OSTREL_PLUGIN_ABI_VERSION)
        fail(package.location, fmt::format("it was built for plugin ABI version {}, this program has version {}",
                                           *package.abi_version, OSTREL_PLUGIN_ABI_VERSION));
}

std::string plugin_module_name(std::string_view plugin_name)
{
    // Spaces become hyphens, then every hyphen an underscore: "My Plugin-x" turns into
    // "My_Plugin_x".
    std::string name(plugin_name);
    std::replace(name.begin(), name.end(), ' ', '-');
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

void* load_plugin_entry_symbol(const fs::path& package, const PluginEntryPoint& entry)
{
    // Mapping a shared object runs its constructors, so a package built for
    // other class layouts is refused on what its metadata says, read afresh
    // from the file about to be opened.
    try {
        // Errors reading the metadata are reported as load errors like the others.
        check_plugin_package_abi(read_plugin_package(package));
    } catch (const PluginPackageError& e) {
        throw PluginLoadError(e.what());
    }
    void* handle = nullptr;
    {
        // Removed with what it holds once the shared object has been mapped
        // (or failed to be).
        const PrivateTempFolder folder("ostrel-plugin-");
        // The name inside the folder is fixed, so nothing of the member's name reaches the path on
        // disk.
        const fs::path file = folder.path() / "plugin.so";
        extract_member(package, entry.shared_object, file);
        // The handle outlives the folder's removal: an unlinked file stays mapped.
        handle = open_shared_object(package, file, entry.shared_object);
    }
    // A package's metadata is its packer's claim; the shared object's own
    // answer is checked before anything else of it is called.
    const auto abi_version =
        reinterpret_cast<PluginAbiVersionFunction>(find_symbol(handle, OSTREL_PLUGIN_ABI_VERSION_SYMBOL));
    if (!abi_version)
        fail(package, fmt::format("{} has no {} function", entry.shared_object, OSTREL_PLUGIN_ABI_VERSION_SYMBOL));
    if (const int version = abi_version(); version != OSTREL_PLUGIN_ABI_VERSION)
        fail(package, fmt::format("{} was built for plugin ABI version {}, this program has version {}",
                                  entry.shared_object, version, OSTREL_PLUGIN_ABI_VERSION));
    void* symbol = find_symbol(handle, entry.symbol.c_str());
    if (!symbol) fail(package, fmt::format("{} has no symbol {}", entry.shared_object, entry.symbol));
    return symbol;
}

std::unique_ptr<PluginInitBase> load_plugin_entry_point(const fs::path& package, const PluginEntryPoint& entry,
                                                        std::string_view plugin_name)
{
    // The symbol is cast to the PluginFactoryFunction signature that OSTREL_PLUGIN gives a
    // factory.
    const auto factory = reinterpret_cast<PluginFactoryFunction>(load_plugin_entry_symbol(package, entry));
    std::unique_ptr<PluginInitBase> created;
    factory(plugin_module_name(plugin_name).c_str(), &created);
    // A factory that stores nothing leaves `created` null, which is reported rather than handed
    // back.
    if (!created) fail(package, fmt::format("{} created no plugin", entry.symbol));
    return created;
}

}  // namespace ostrel
