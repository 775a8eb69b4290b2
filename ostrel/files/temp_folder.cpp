/*
 * Makes the folder with mkdtemp, which fills in the six X's of the pattern in place, so the edited
 * string is the new folder's path; the destructor removes that folder with its contents.
 */
#include "ostrel/files/temp_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace ostrel {

namespace fs = std::filesystem;

fs::path make_private_temp_folder(std::string_view prefix)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error("Unable to create a private temporary folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    return pattern;
}

PrivateTempFolder::~PrivateTempFolder()
{
    std::error_code ignored;
    // Errors are ignored because a destructor must not throw; a folder that cannot be removed is
    // left behind.
    fs::remove_all(path_, ignored);
}

}  // namespace ostrel
