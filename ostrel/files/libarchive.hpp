// libarchive's functions as ostrel calls them, from the library loaded on
// first use (see shared_library.hpp): archiving a damaged state or reading
// a plugin package is rare, and the library with what it links would stay
// resident in every process from its start.
#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace ostrel {

// Each member is the libarchive function of that name with "archive_" in
// front.
struct LibArchive {
    decltype(&::archive_entry_copy_stat) entry_copy_stat;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_free) entry_free;
    decltype(&::archive_entry_new) entry_new;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_set_filetype) entry_set_filetype;
    decltype(&::archive_entry_set_mtime) entry_set_mtime;
    decltype(&::archive_entry_set_pathname) entry_set_pathname;
    decltype(&::archive_entry_set_perm) entry_set_perm;
    decltype(&::archive_entry_set_size) entry_set_size;
    decltype(&::archive_entry_size) entry_size;
    decltype(&::archive_entry_size_is_set) entry_size_is_set;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_read_data) read_data;
    decltype(&::archive_read_data_skip) read_data_skip;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_open_filename) read_open_filename;
    decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
    decltype(&::archive_write_add_filter_xz) write_add_filter_xz;
    decltype(&::archive_write_close) write_close;
    decltype(&::archive_write_data) write_data;
    decltype(&::archive_write_finish_entry) write_finish_entry;
    decltype(&::archive_write_free) write_free;
    decltype(&::archive_write_header) write_header;
    decltype(&::archive_write_new) write_new;
    decltype(&::archive_write_open_filename) write_open_filename;
    decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted;
};

// Loads the library the first time, from any thread. Throws
// std::runtime_error naming the library when it cannot be loaded or lacks
// one of the functions; the next call tries again.
const LibArchive& libarchive();

}  // namespace ostrel
