// Plugin packages for tests: an .egg zip around one of the built sample
// plugin modules, as a plugin author would ship it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/test_support.hpp"
#include "tests/support/zip_writer.hpp"

namespace ostrel::test {

inline const std::string CORE_PLUGIN_ENTRY_GROUP = "ostrel.plugin.core";
inline const std::string SAMPLE_SHARED_OBJECT = "lib/sample.so";

// The members of a package named `name` whose `group` entry point loads
// the built module `library`, stored at `shared_object` in the package and
// named so by entry_points.txt.
inline ZipMembers egg_members(const std::string& name, const std::filesystem::path& library,
                              const std::string& group = CORE_PLUGIN_ENTRY_GROUP,
                              const std::string& shared_object = SAMPLE_SHARED_OBJECT)
{
    std::string module = read_file(library);
    if (module.empty()) throw std::runtime_error("no sample plugin module at " + library.string());
    return {{"EGG-INFO/PKG-INFO", "Metadata-Version: 1.1\nName: " + name + "\nVersion: 1.0\n"},
            {"EGG-INFO/entry_points.txt", "[" + group + "]\nSample = " + shared_object + ":create_sample_plugin\n"},
            {shared_object, std::move(module)}};
}

inline void write_egg(const std::filesystem::path& path, const std::string& name, const std::filesystem::path& library,
                      const std::string& group = CORE_PLUGIN_ENTRY_GROUP)
{
    std::filesystem::create_directories(path.parent_path());
    write_zip(path, egg_members(name, library, group));
}

}  // namespace ostrel::test
