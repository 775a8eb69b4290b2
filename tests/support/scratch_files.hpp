// Files of a test's scratch folder: writing one, and looking at what a test
// left on disk (the names in a folder, the permission bits of a path).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace ostrel::test {

// Writes the text to the file, making its folders first; the default text is
// an empty script.
inline void write(const std::filesystem::path& file, const std::string& text = "//")
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// The names of the entries directly in the folder.
inline std::set<std::string> names_in(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The permission bits (with set-id and sticky) of the path; fails the test
// if it cannot be read.
inline unsigned mode_of(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace ostrel::test
