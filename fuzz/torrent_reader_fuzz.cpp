// Torrent files come from anywhere (downloads, drag and drop, the web
// upload). Reading one must end in a TorrentInfo or an error, never a crash,
// and no file it lists may lead outside the torrent's folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>

#include "ostrel/ui/services/torrent_info.hpp"

namespace {

const std::string& scratch_file()
{
    static const std::string path = "/tmp/ostrel-torrent-reader-fuzz-" + std::to_string(::getpid()) + ".torrent";
    return path;
}

bool is_contained(std::string_view path)
{
    if (path.empty()) return false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

void check(const ostrel::ui::TorrentInfo& torrent, int bt_version)
{
    if (torrent.info_hash().size() != 40) std::abort();
    for (const auto& file : torrent.files())
        if (!is_contained(file["path"].as_string())) std::abort();
    // The decoded map must read back the same: it is how metadata from
    // magnet links arrives.
    try {
        const ostrel::ui::TorrentInfo again("", 2, torrent.metainfo(), bt_version);
        if (again.files().size() != torrent.files().size() || again.name() != torrent.name()) std::abort();
        (void)again.filedata();
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const int tree_format : {1, 2}) {
        for (const int bt_version : {1, 2}) {
            try {
                check(ostrel::ui::TorrentInfo(scratch_file(), tree_format, ostrel::Value(), bt_version), bt_version);
            } catch (const std::exception&) {
                // Refusing the input is a fine answer; only crashes count.
            }
        }
    }
    std::remove(scratch_file().c_str());
    return 0;
}
