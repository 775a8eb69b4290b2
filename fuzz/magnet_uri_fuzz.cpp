// Reads arbitrary text as a magnet URI, as pasted into an interface or sent
// to the daemon. Whatever is accepted must carry a 40-digit lower-case hex
// info-hash, a name that is not empty and is UTF-8, no files and trackers
// with whole-number tiers; is_magnet must agree that it is one. The URI the
// code writes for what it read must read back to the same hash, name and
// trackers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/quiet_logging.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/torrent/magnet.hpp"

namespace {

using namespace ostrel;

bool is_lower_hex(std::string_view text)
{
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void check_shape(const Map& info)
{
    if (info.size() != 4) std::abort();
    const Value& hash = info.at("info_hash");
    const Value& name = info.at("name");
    const Value& trackers = info.at("trackers");
    if (!hash.is_string() || hash.as_string().size() != 40 || !is_lower_hex(hash.as_string())) std::abort();
    if (!name.is_string() || name.as_string().empty() || !is_valid_utf8(name.as_string())) std::abort();
    if (info.at("files_tree") != Value("")) std::abort();
    if (!trackers.is_map()) std::abort();
    for (const auto& [url, tier] : trackers.as_map()) {
        if (!url.is_string() || !is_valid_utf8(url.as_string())) std::abort();
        if (!tier.is_int() || tier.as_int() < 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::quiet_logging();
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    const Map info = get_magnet_info(uri);
    if (info.empty()) return 0;
    check_shape(info);
    if (!is_magnet(uri)) std::abort();

    const std::string& hash = info.at("info_hash").as_string();
    const std::string& name = info.at("name").as_string();
    const Map& trackers = info.at("trackers").as_map();
    // Trackers the reader keeps but the written URI cannot carry (an empty
    // URL) would vanish on the way: the reader must not keep them.
    const Map again = get_magnet_info(create_magnet_uri(hash, name, trackers));
    if (again.empty()) std::abort();
    if (again.at("info_hash") != info.at("info_hash") || again.at("name") != info.at("name")) std::abort();
    // Maps compare without order: the written URI lists trackers by tier.
    if (again.at("trackers") != info.at("trackers")) std::abort();
    return 0;
}
