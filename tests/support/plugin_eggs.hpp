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
inline const std::string WEB_PLUGIN_ENTRY_GROUP = "ostrel.plugin.web";
inline const std::string SAMPLE_WEB_SHARED_OBJECT = "lib/sample_web.so";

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

// A package with both halves of the sample plugin, as a plugin with a
// browser part ships: the daemon part from `core_library`, the web part
// from `web_library`.
inline ZipMembers web_egg_members(const std::string& name, const std::filesystem::path& core_library,
                                  const std::filesystem::path& web_library)
{
    ZipMembers members = egg_members(name, core_library);
    std::string web_module = read_file(web_library);
    if (web_module.empty()) throw std::runtime_error("no sample web plugin module at " + web_library.string());
    for (ZipMember& member : members)
        if (member.name == "EGG-INFO/entry_points.txt")
            member.content += "[" + WEB_PLUGIN_ENTRY_GROUP + "]\nSample = " + SAMPLE_WEB_SHARED_OBJECT +
                              ":create_sample_web_plugin\n";
    members.push_back({SAMPLE_WEB_SHARED_OBJECT, std::move(web_module)});
    return members;
}

inline void write_web_egg(const std::filesystem::path& path, const std::string& name,
                          const std::filesystem::path& core_library, const std::filesystem::path& web_library)
{
    std::filesystem::create_directories(path.parent_path());
    write_zip(path, web_egg_members(name, core_library, web_library));
}

}  // namespace ostrel::test
