// Reads arbitrary bytes as a torrents.state file. Reading must either
// succeed or fail with StateFormatError (anything else escapes and is
// reported), and whatever reads must write and read back to the same
// records, written the same way: the daemon rewrites this file every few
// minutes for years, so one lossy trip would compound.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/torrent_state.hpp"

namespace {

using namespace ostrel::core;

std::optional<SavedState> try_decode(std::string_view bytes)
{
    try {
        return decode_state(bytes);
    } catch (const StateFormatError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto saved = try_decode(bytes);
    if (!saved) return 0;
    // Fractions read from the file can be NaN, which equals nothing, so the
    // records are compared through their encoding.
    const std::string once = encode_state(state_of(*saved));
    const auto again = try_decode(once);
    if (!again || again->size() != saved->size()) std::abort();
    for (const auto& record : *again)
        if (record.fields.size() != torrent_state_field_names().size()) std::abort();
    if (encode_state(state_of(*again)) != once) std::abort();
    return 0;
}
