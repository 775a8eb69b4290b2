// Writes small zip files, as plugin packages are, for tests that read them.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::test {

// One archive entry; write_zip writes the entries in list order, each with permissions 0755.
struct ZipMember {
    std::string name;
    std::string content;
    // For symbolic links: the content is the link target.
    unsigned file_type = AE_IFREG;
};
using ZipMembers = std::vector<ZipMember>;

inline void write_zip(const std::filesystem::path& path, const ZipMembers& members)
{
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    // Warnings pass and anything worse throws with libarchive's message. `a` frees the archive
    // when the throw leaves the function.
    const auto check = [&](int rc) {
        if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a.get()));
    };
    check(archive_write_set_format_zip(a.get()));
    check(archive_write_open_filename(a.get(), path.c_str()));
    for (const auto& member : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        archive_entry_set_filetype(entry.get(), member.file_type);
        archive_entry_set_perm(entry.get(), 0755);
        const bool is_link = member.file_type == AE_IFLNK;
        if (is_link) archive_entry_set_symlink(entry.get(), member.content.c_str());
        // A link's target goes only in the header, so the link's entry has size 0 and no data is
        // written for it.
        const std::string& data = is_link ? std::string() : member.content;
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
        check(archive_write_header(a.get(), entry.get()));
        // A negative byte count from archive_write_data becomes a fatal code, so check throws with
        // the archive's error string.
        if (!data.empty() && archive_write_data(a.get(), data.data(), data.size()) < 0) check(ARCHIVE_FATAL);
        check(archive_write_finish_entry(a.get()));
    }
    // Until this close the zip is not finished; a failure here throws like any earlier step.
    check(archive_write_close(a.get()));
}

}  // namespace ostrel::test
