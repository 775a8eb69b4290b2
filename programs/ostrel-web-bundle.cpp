// ostrel-web-bundle: writes the debug and normal script sets of the browser
// application from its development files. Run by the build.
#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>

#include "ostrel/ui/web/resources/script_bundle.hpp"

namespace {

void write_all(const std::filesystem::path& output_folder, const std::vector<ostrel::web::GeneratedScript>& scripts)
{
    for (const auto& script : scripts) {
        const auto file = output_folder / script.path;
        std::filesystem::create_directories(file.parent_path());
        if (ostrel::web::write_if_changed(file, script.content))
            std::cout << "ostrel-web-bundle: wrote " << file.string() << "\n";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: ostrel-web-bundle <web data folder> <output folder>\n";
        return 2;
    }
    // The output folder mirrors the data folder; the build gives one of its
    // own, so that it never writes into the sources.
    const std::filesystem::path data_folder = argv[1];
    const std::filesystem::path output_folder = argv[2];
    try {
        // The debug set is written first: a compaction error names a line of
        // one of its files.
        const auto debug_scripts = ostrel::web::concatenated_scripts(data_folder);
        write_all(output_folder, debug_scripts);
        std::vector<std::filesystem::path> missing;
        write_all(output_folder, ostrel::web::compacted_scripts(data_folder, debug_scripts, missing));
        for (const auto& source : missing)
            std::cerr << "ostrel-web-bundle: " << source.string() << " is missing; its compacted form is not made\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ostrel-web-bundle: " << e.what() << "\n";
        return 1;
    }
}
