// Reads arbitrary bytes as a configuration file (a version object, then the
// settings object), and, when the first byte asks for it, other bytes as
// its ".bak": the rest of the input is split at its first NUL byte. Files
// are damaged by crashes, full disks and hands, so none of it may throw.
// Loading must keep every default key; opening the file again before any
// save must give the same values (a file read from its backup has been
// mended, not lost); and what was loaded, saved and loaded again must give
// the same settings and version.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/scratch_folder.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/log/log.hpp"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

const fs::path& folder()
{
    return fuzz::scratch_folder("config-file");
}

// One key of each type a setting can have.
const Map& defaults()
{
    static const Map values{
        {"daemon_port", 58846},         {"stop_seed_ratio", 1.5},           {"download_location", "/home/u/Downloads"},
        {"allow_remote", false},        {"listen_ports", List{6881, 6891}}, {"proxy", Map{{"type", 0}, {"port", 8080}}},
        {"geoip_db_location", Value()},
    };
    return values;
}

void write(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool same_content(const Config& a, const Config& b)
{
    return a.config() == b.config() && a.version() == b.version();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = folder();
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    if (size == 0) return 0;
    const bool with_backup = (data[0] & 1) != 0;
    std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
    if (with_backup) {
        const std::size_t nul = file.find('\0');
        if (nul != std::string_view::npos) {
            write(dir / "fuzz.conf.bak", file.substr(nul + 1));
            file = file.substr(0, nul);
        }
    }
    write(dir / "fuzz.conf", file);

    Config loaded("fuzz.conf", defaults(), dir);
    for (const auto& [key, value] : defaults())
        if (!loaded.config().contains(key)) std::abort();
    // Loading may mend the file from its backup, never lose what it read.
    const Config reopened("fuzz.conf", defaults(), dir);
    if (!same_content(reopened, loaded)) std::abort();

    if (!loaded.save(dir / "again.conf")) std::abort();
    const Config again("again.conf", defaults(), dir);
    if (!same_content(again, loaded)) std::abort();
    return 0;
}
