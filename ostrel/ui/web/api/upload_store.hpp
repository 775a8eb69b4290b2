// The files browsers uploaded, kept per web session.
//
// Methods that read a server path (adding a torrent file, reading its
// information, installing a plugin) accept only paths this store handed to
// the same session, so a browser can never name an arbitrary file of the
// server. A session's folder goes when the session ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::web {

class UploadStore {
public:
    // Files one session may keep at once; uploads beyond are refused until
    // some are added or the session ends.
    static constexpr std::size_t MAX_FILES_PER_SESSION = 1000;

    UploadStore();
    ~UploadStore();
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    // A new file in the session's folder (a new "ostrelweb-" temporary
    // folder per session), mode 0600, holding `data`; answers its path.
    // Throws std::length_error when the session keeps too many files and
    // std::filesystem::filesystem_error when the file cannot be written.
    std::filesystem::path store(const std::string& session_id, const std::string& data,
                                const std::string& suffix = ".torrent");
    // The session's folder for uploads, made when first needed.
    std::filesystem::path session_folder(const std::string& session_id);
    // A new empty folder of the session for a download; answers its path.
    std::filesystem::path make_folder(const std::string& session_id);
    // Whether `path` names a regular file this store created for the session,
    // or a regular file directly inside one of its download folders
    // (compared after resolving the path; a link or a parent step that leaves
    // the session's folders does not count).
    bool owns(const std::string& session_id, const std::filesystem::path& path) const;
    // Removes one file of the session (after it was added).
    void remove(const std::string& session_id, const std::filesystem::path& path);
    // Removes the session's folder and everything in it.
    void remove_session(const std::string& session_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::web
