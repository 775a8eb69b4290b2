// Reads arbitrary bytes as `hostlist.conf`, or, when the first byte asks
// for it, as the list's file of the older name, which opening moves over.
// Every interface opens this file first, so nothing in it may throw.
// Entries that do not read as [id, host, port, user, password] are left
// out of the listing, and ports stay within 0-65535; the file written on
// opening must open again to the same entries and data; removing an entry
// must remove exactly that entry, also from the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/scratch_folder.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/services/host_list.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::ui;
namespace fs = std::filesystem;

const fs::path& folder()
{
    return fuzz::scratch_folder("host-list", true);
}

Loop& loop()
{
    static Loop made(std::make_shared<ManualClock>(), 1);
    return made;
}

// Nothing here resolves names: only opening, listing and removing run.
Pending<std::vector<std::string>> no_resolver(const std::string&)
{
    return Pending<std::vector<std::string>>::failed(Failure(std::runtime_error("no resolving while fuzzing")));
}

void write(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& dir = folder();
    loop();
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    if (size == 0) return 0;
    // Local entries without a user get this account when the file is of an
    // older version.
    write(dir / "auth", "localclient:0123456789abcdef0123456789abcdef01234567:10\n");
    const bool old_name = (data[0] & 1) != 0;
    write(dir / (old_name ? OLD_HOSTLIST_FILENAME : HOSTLIST_FILENAME),
          std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    std::vector<HostInfo> hosts;
    Map content;
    {
        HostList list(no_resolver);
        hosts = list.get_hosts_info();
        content = list.config().config();
        for (const auto& host : hosts)
            if (host.port < 0 || host.port > 65535) std::abort();
    }
    {
        HostList list(no_resolver);
        if (list.get_hosts_info() != hosts || list.config().config() != content) std::abort();
        if (hosts.empty()) return 0;
        if (!list.remove_host(hosts.front().host_id)) std::abort();
        loop().run_ready();
    }
    hosts.erase(hosts.begin());
    HostList list(no_resolver);
    if (list.get_hosts_info() != hosts) std::abort();
    return 0;
}
