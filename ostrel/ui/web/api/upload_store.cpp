#include "ostrel/ui/web/api/upload_store.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "ostrel/files/temp_folder.hpp"
#include "ostrel/files/temp_name.hpp"
#include "ostrel/files/unique_fd.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.web.api.upload_store");

constexpr std::string_view FOLDER_PREFIX = "ostrelweb-";

[[noreturn]] void fail(const char* call, const fs::path& file, int err)
{
    throw fs::filesystem_error(std::string("Unable to store an upload: ") + call, file,
                               std::error_code(err, std::generic_category()));
}

// The path as the file system resolves it; empty when it cannot be.
fs::path resolved(const fs::path& path)
{
    std::error_code error;
    fs::path out = fs::canonical(path, error);
    return error ? fs::path() : out;
}

}  // namespace

struct UploadStore::Impl {
    struct Session {
        // Resolved once, so that owns() compares like with like even when
        // the temporary folder is reached through a link (/tmp on macOS).
        fs::path folder;
        std::set<fs::path> files;
        std::vector<fs::path> download_folders;
    };

    Session& session(const std::string& session_id)
    {
        const auto found = sessions.find(session_id);
        if (found != sessions.end()) return found->second;
        const fs::path folder = make_private_temp_folder(FOLDER_PREFIX);
        return sessions.emplace(session_id, Session{resolved(folder), {}, {}}).first->second;
    }

    static void remove_folder(const fs::path& folder)
    {
        std::error_code error;
        fs::remove_all(folder, error);
        if (error) logger().warning("Unable to remove the upload folder {}: {}", folder.string(), error.message());
    }

    static void remove_session_files(const Session& session)
    {
        remove_folder(session.folder);
        for (const auto& folder : session.download_folders) remove_folder(folder);
    }

    std::map<std::string, Session> sessions;
};

UploadStore::UploadStore() : impl_(std::make_unique<Impl>()) {}

UploadStore::~UploadStore()
{
    for (const auto& [id, session] : impl_->sessions) Impl::remove_session_files(session);
}

fs::path UploadStore::session_folder(const std::string& session_id)
{
    return impl_->session(session_id).folder;
}

fs::path UploadStore::store(const std::string& session_id, const std::string& data, const std::string& suffix)
{
    if (suffix.find('/') != std::string::npos || suffix.find('\0') != std::string::npos)
        throw std::invalid_argument("An upload's suffix must not name a folder");
    Impl::Session& session = impl_->session(session_id);
    if (session.files.size() >= MAX_FILES_PER_SESSION)
        throw std::length_error("Too many uploaded files kept for this session");
    std::string pattern = (session.folder / ("tmpXXXXXX" + suffix)).string();
    // mkstemps creates the file with mode 0600 and refuses a name that is
    // taken, links included.
    UniqueFd fd(::mkstemps(pattern.data(), static_cast<int>(suffix.size())));
    if (fd.get() < 0) fail("create", pattern, errno);
    const fs::path path = pattern;
    try {
        write_all(fd.get(), data, path, fail);
        if (fd.close() != 0) fail("close", path, errno);
    } catch (...) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw;
    }
    session.files.insert(path);
    return path;
}

fs::path UploadStore::make_folder(const std::string& session_id)
{
    Impl::Session& session = impl_->session(session_id);
    const fs::path folder = resolved(make_private_temp_folder(FOLDER_PREFIX));
    session.download_folders.push_back(folder);
    return folder;
}

bool UploadStore::owns(const std::string& session_id, const fs::path& path) const
{
    const auto found = impl_->sessions.find(session_id);
    if (found == impl_->sessions.end() || path.empty()) return false;
    const Impl::Session& session = found->second;
    // Resolving first means a link, or a parent step, that leads anywhere
    // else is compared where it leads, not where it seems to point.
    const fs::path target = resolved(path);
    if (target.empty()) return false;
    const fs::path parent = target.parent_path();
    const bool stored = parent == session.folder && session.files.contains(target);
    // What a download put into a folder made for it: the store did not
    // write the file, but nobody else can reach that private folder.
    const bool downloaded = std::ranges::find(session.download_folders, parent) != session.download_folders.end();
    if (!stored && !downloaded) return false;
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(target, error));
}

void UploadStore::remove(const std::string& session_id, const fs::path& path)
{
    if (!owns(session_id, path)) return;
    const fs::path target = resolved(path);
    impl_->sessions.at(session_id).files.erase(target);
    std::error_code error;
    fs::remove(target, error);
    if (error) logger().warning("Unable to remove the uploaded file {}: {}", target.string(), error.message());
}

void UploadStore::remove_session(const std::string& session_id)
{
    const auto found = impl_->sessions.find(session_id);
    if (found == impl_->sessions.end()) return;
    Impl::remove_session_files(found->second);
    impl_->sessions.erase(found);
}

}  // namespace ostrel::web
