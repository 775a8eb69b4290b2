// Plugin packages for tests: an .egg zip around one of the built sample
// plugin modules, as a plugin author would ship it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/plugins/plugin_api.hpp"
#include "ostrel/plugins/plugin_package.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/zip_writer.hpp"

namespace ostrel::test {

inline const std::string CORE_PLUGIN_ENTRY_GROUP = "ostrel.plugin.core";
inline const std::string SAMPLE_SHARED_OBJECT = "lib/sample.so";
inline const std::string WEB_PLUGIN_ENTRY_GROUP = "ostrel.plugin.web";
inline const std::string SAMPLE_WEB_SHARED_OBJECT = "lib/sample_web.so";
inline const std::string UI_ENTRY_GROUP = "ostrel.ui";
inline const std::string SAMPLE_UI_SHARED_OBJECT = "lib/ostrel_sample_ui.so";
inline const std::string SAMPLE_UI_SUMMARY = "The sample interface of a plugin package";
// The plugin ABI version the sample built for another one has, as
// tests/CMakeLists.txt builds it (SAMPLE_PLUGIN_ABI_VERSION).
inline constexpr int SAMPLE_WRONG_ABI_VERSION = 0;
// Set to a path, the wrong-ABI sample writes that file as soon as it is
// mapped.
inline const std::string SAMPLE_PLUGIN_MARKER_ENV = "OSTREL_SAMPLE_PLUGIN_MARKER";

// The metadata of a package named `name` built for `abi_version`.
inline std::string sample_pkg_info(const std::string& name, int abi_version = OSTREL_PLUGIN_ABI_VERSION)
{
    return "Metadata-Version: 1.1\nName: " + name + "\nVersion: 1.0\n" + std::string(PLUGIN_ABI_HEADER) + ": " +
           std::to_string(abi_version) + "\n";
}

// The members of a package named `name` whose `group` entry point loads
// the built module `library`, stored at `shared_object` in the package and
// named so by entry_points.txt; its metadata says it was built for
// `abi_version`, as the module's author would have packed it.
inline ZipMembers egg_members(const std::string& name, const std::filesystem::path& library,
                              const std::string& group = CORE_PLUGIN_ENTRY_GROUP,
                              const std::string& shared_object = SAMPLE_SHARED_OBJECT,
                              int abi_version = OSTREL_PLUGIN_ABI_VERSION)
{
    std::string module = read_file(library);
    if (module.empty()) throw std::runtime_error("no sample plugin module at " + library.string());
    return {{"EGG-INFO/PKG-INFO", sample_pkg_info(name, abi_version)},
            {"EGG-INFO/entry_points.txt", "[" + group + "]\nSample = " + shared_object + ":create_sample_plugin\n"},
            {shared_object, std::move(module)}};
}

inline void write_egg(const std::filesystem::path& path, const std::string& name, const std::filesystem::path& library,
                      const std::string& group = CORE_PLUGIN_ENTRY_GROUP, int abi_version = OSTREL_PLUGIN_ABI_VERSION)
{
    std::filesystem::create_directories(path.parent_path());
    write_zip(path, egg_members(name, library, group, SAMPLE_SHARED_OBJECT, abi_version));
}

// The browser files of the sample plugin's web part as its package holds
// them, made of the files in `files_folder`: the script (also as its debug
// variant) and its style sheet.
inline ZipMembers sample_web_files(const std::filesystem::path& files_folder)
{
    const std::string script = read_file(files_folder / "SamplePlugin.js");
    const std::string stylesheet = read_file(files_folder / "SamplePlugin.css");
    if (script.empty() || stylesheet.empty())
        throw std::runtime_error("no sample plugin browser files in " + files_folder.string());
    return {{"data/SamplePlugin.js", script},
            {"data/SamplePlugin-debug.js", script},
            {"data/SamplePlugin.css", stylesheet}};
}

// A package with both halves of the sample plugin, as a plugin with a
// browser part ships: the daemon part from `core_library`, the web part
// from `web_library`, and the browser files from `files_folder` (none
// when it is empty: the web part then names files its package lacks).
inline ZipMembers web_egg_members(const std::string& name, const std::filesystem::path& core_library,
                                  const std::filesystem::path& web_library,
                                  const std::filesystem::path& files_folder = {})
{
    ZipMembers members = egg_members(name, core_library);
    std::string web_module = read_file(web_library);
    if (web_module.empty()) throw std::runtime_error("no sample web plugin module at " + web_library.string());
    for (ZipMember& member : members)
        if (member.name == "EGG-INFO/entry_points.txt")
            member.content += "[" + WEB_PLUGIN_ENTRY_GROUP + "]\nSample = " + SAMPLE_WEB_SHARED_OBJECT +
                              ":create_sample_web_plugin\n";
    members.push_back({SAMPLE_WEB_SHARED_OBJECT, std::move(web_module)});
    if (!files_folder.empty())
        for (ZipMember& file : sample_web_files(files_folder)) members.push_back(std::move(file));
    return members;
}

inline void write_web_egg(const std::filesystem::path& path, const std::string& name,
                          const std::filesystem::path& core_library, const std::filesystem::path& web_library,
                          const std::filesystem::path& files_folder = {})
{
    std::filesystem::create_directories(path.parent_path());
    write_zip(path, web_egg_members(name, core_library, web_library, files_folder));
}

// A package named `name` that offers the built sample interface module
// `library` as the interface `ui_name`; its metadata says it was built for
// `abi_version`.
inline void write_ui_egg(const std::filesystem::path& path, const std::string& name,
                         const std::filesystem::path& library, const std::string& ui_name,
                         int abi_version = OSTREL_PLUGIN_ABI_VERSION)
{
    std::string module = read_file(library);
    if (module.empty()) throw std::runtime_error("no sample interface module at " + library.string());
    std::filesystem::create_directories(path.parent_path());
    write_zip(path, {{"EGG-INFO/PKG-INFO", sample_pkg_info(name, abi_version) + "Summary: " + SAMPLE_UI_SUMMARY + "\n"},
                     {"EGG-INFO/entry_points.txt",
                      "[" + UI_ENTRY_GROUP + "]\n" + ui_name + " = " + SAMPLE_UI_SHARED_OBJECT + ":create_sample_ui\n"},
                     {SAMPLE_UI_SHARED_OBJECT, std::move(module)}});
}

}  // namespace ostrel::test
