/*
 * Resolves the libarchive functions that ostrel uses into one LibArchive table, once per process.
 * load opens the shared library and keeps it in a function-local static for the life of the
 * process. It fills each member from the symbol of the same name. libarchive keeps the finished
 * table in another static and hands out a reference to it.
 */
#include "ostrel/files/libarchive.hpp"

#include "ostrel/platform/shared_library.hpp"

namespace ostrel {

namespace {

LibArchive load()
{
    static const SharedLibrary library(OSTREL_LIBARCHIVE_SONAME);
    // Value-initialised, so every pointer starts null.
    LibArchive api{};
    library.resolve("archive_entry_copy_stat", api.entry_copy_stat);
    library.resolve("archive_entry_filetype", api.entry_filetype);
    library.resolve("archive_entry_free", api.entry_free);
    library.resolve("archive_entry_new", api.entry_new);
    library.resolve("archive_entry_pathname", api.entry_pathname);
    library.resolve("archive_entry_set_filetype", api.entry_set_filetype);
    library.resolve("archive_entry_set_mtime", api.entry_set_mtime);
    library.resolve("archive_entry_set_pathname", api.entry_set_pathname);
    library.resolve("archive_entry_set_perm", api.entry_set_perm);
    library.resolve("archive_entry_set_size", api.entry_set_size);
    library.resolve("archive_entry_size", api.entry_size);
    library.resolve("archive_entry_size_is_set", api.entry_size_is_set);
    library.resolve("archive_error_string", api.error_string);
    library.resolve("archive_read_data", api.read_data);
    library.resolve("archive_read_data_skip", api.read_data_skip);
    library.resolve("archive_read_free", api.read_free);
    library.resolve("archive_read_new", api.read_new);
    library.resolve("archive_read_next_header", api.read_next_header);
    library.resolve("archive_read_open_filename", api.read_open_filename);
    library.resolve("archive_read_support_format_zip_seekable", api.read_support_format_zip_seekable);
    library.resolve("archive_write_add_filter_xz", api.write_add_filter_xz);
    library.resolve("archive_write_close", api.write_close);
    library.resolve("archive_write_data", api.write_data);
    library.resolve("archive_write_finish_entry", api.write_finish_entry);
    library.resolve("archive_write_free", api.write_free);
    library.resolve("archive_write_header", api.write_header);
    library.resolve("archive_write_new", api.write_new);
    library.resolve("archive_write_open_filename", api.write_open_filename);
    library.resolve("archive_write_set_format_pax_restricted", api.write_set_format_pax_restricted);
    return api;
}

}  // namespace

const LibArchive& libarchive()
{
    // Function-local statics are initialised once, even when several threads call at the same
    // time. If load throws, initialisation counts as not done and the next call runs load again;
    // this also retries opening the library if that was what failed.
    static const LibArchive api = load();
    return api;
}

}  // namespace ostrel
