// Decodes arbitrary bytes, with and without the UTF-8 check. Decoding must
// either succeed or fail with VexpackError (anything else escapes and is
// reported), and whatever decodes must encode and decode back to an equal
// value whose encoding is stable.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/wire/vexpack.hpp"

namespace {

using namespace ostrel;

std::optional<Value> try_loads(std::string_view bytes, bool decode_utf8)
{
    try {
        return vexpack::loads(bytes, decode_utf8);
    } catch (const vexpack::VexpackError&) {
        return std::nullopt;
    }
}

void check_round_trip(const Value& v, bool decode_utf8)
{
    // 64-bit fractions keep every decoded bit, so the trip is exact.
    const std::string once = vexpack::dumps(v, 64);
    const Value again = vexpack::loads(once, decode_utf8);
    if (!(again == v)) std::abort();
    if (vexpack::dumps(again, 64) != once) std::abort();
    vexpack::dumps(v, 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto raw = try_loads(bytes, false);
    const auto text = try_loads(bytes, true);
    // The UTF-8 check can only refuse more, never decode differently.
    if (text && !(raw && *raw == *text)) std::abort();
    if (raw) check_round_trip(*raw, false);
    if (text) check_round_trip(*text, true);
    return 0;
}
