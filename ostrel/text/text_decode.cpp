/*
 * Turns byte strings into UTF-8 text. next_sequence classifies one UTF-8 sequence at a time and
 * drives both validation and U+FFFD replacement. decode_strictly converts through an iconv handle
 * that is opened per call and closed by IconvHandle. decode_bytes chains these and falls back to a
 * byte-for-byte Latin-1 mapping that cannot fail.
 */
#include "ostrel/text/text_decode.hpp"

#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ostrel {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

struct Utf8Step {
    std::size_t length;
    bool valid;
};

// The well-formed byte sequences of the Unicode standard: no overlong
// forms, no surrogates, nothing above U+10FFFF. An invalid step is the
// longest start of a well-formed sequence (at least one byte).
Utf8Step next_sequence(std::string_view bytes, std::size_t pos)
{
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {1, true};
    std::size_t continuation = 0;
    // These bounds hold for the first continuation byte only, and the special leads narrow them:
    // E0 needs A0..BF (no overlong forms), ED 80..9F (no surrogates), F0 90..BF and F4 80..8F
    // (nothing above U+10FFFF).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead == 0xE0) {
        continuation = 2;
        low = 0xA0;
    } else if (lead == 0xED) {
        continuation = 2;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        continuation = 2;
    } else if (lead == 0xF0) {
        continuation = 3;
        low = 0x90;
    } else if (lead == 0xF4) {
        continuation = 3;
        high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        continuation = 3;
    } else {
        // C0, C1, F5..FF and stray continuation bytes are never leads, so each fails as a step of
        // one byte.
        return {1, false};
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
        // A cut-off or out-of-range byte ends the step just before it: E2 82 41 is one invalid
        // step of length 2, and 41 is read anew as "A".
        if (pos + i >= bytes.size()) return {i, false};
        const auto c = static_cast<unsigned char>(bytes[pos + i]);
        if (c < low || c > high) return {i, false};
        // Later continuation bytes take the full 80..BF range.
        low = 0x80;
        high = 0xBF;
    }
    return {continuation + 1, true};
}

bool is_utf8_name(std::string_view encoding)
{
    std::string lower;
    // Only ASCII letters are folded, so "UTF-8" and "Utf8" match but "utf_8" goes through iconv.
    for (char c : encoding) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "utf8" || lower == "utf-8";
}

struct IconvCloser {
    void operator()(void* handle) const { iconv_close(static_cast<iconv_t>(handle)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle open_decoder(std::string_view encoding)
{
    // iconv reads "//" as options (//IGNORE, //TRANSLIT) that would make the
    // decoding lossy; the name comes from outside (a torrent file, a server).
    const std::string name(encoding);
    // A NUL would cut the name short at c_str(), so such names are refused like unknown ones.
    if (name.find('/') == std::string::npos && name.find('\0') == std::string::npos) {
        iconv_t handle = iconv_open("UTF-8", name.c_str());
        if (handle != reinterpret_cast<iconv_t>(-1)) return IconvHandle(handle);
    }
    throw std::invalid_argument(fmt::format("unknown encoding: {}", encoding));
}

std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // Byte 0xE9 becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9; no byte grows past two, hence
            // the reserve.
            out += static_cast<char>(0xC0 | byte >> 6);
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto step = next_sequence(bytes, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto step = next_sequence(bytes, pos);
        if (step.valid) {
            out.append(bytes.substr(pos, step.length));
        } else {
            // One U+FFFD per invalid step: "\xC0\xAF" gives two of them, the truncated "\xE2\x82"
            // gives one.
            out.append(REPLACEMENT_CHARACTER);
        }
        pos += step.length;
    }
    return out;
}

std::optional<std::string> decode_strictly(std::string_view bytes, std::string_view encoding, std::size_t* bad_offset)
{
    const IconvHandle decoder = open_decoder(encoding);
    auto* handle = static_cast<iconv_t>(decoder.get());
    // Room for twice the input plus slack; on E2BIG the buffer doubles and iconv resumes where it
    // stopped, as it advances in, in_left and out_at itself.
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t written = 0;
    bool flushing = false;
    while (true) {
        // Recomputed each pass because the resize below may move the buffer.
        char* out_at = out.data() + written;
        std::size_t out_left = out.size() - written;
        const std::size_t result = flushing ? iconv(handle, nullptr, nullptr, &out_at, &out_left)
                                            : iconv(handle, &in, &in_left, &out_at, &out_left);
        written = out.size() - out_left;
        if (result != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            // Stateful encodings may still owe a closing sequence.
            flushing = true;
            continue;
        }
        if (errno != E2BIG) {
            // Any other error (an invalid or incomplete sequence) leaves in_left at the
            // unconverted rest, so the bytes consumed give the offset.
            if (bad_offset) *bad_offset = bytes.size() - in_left;
            return std::nullopt;
        }
        out.resize(out.size() * 2);
    }
    out.resize(written);
    return out;
}

std::string decode_bytes(std::string_view bytes, std::string_view encoding)
{
    // Empty input returns before any encoding is looked up, so even an unknown name does not throw
    // here.
    if (bytes.empty()) return {};
    if (!is_utf8_name(encoding)) {
        // A failed strict decode falls through to UTF-8; an unknown name still throws from
        // open_decoder.
        if (auto text = decode_strictly(bytes, encoding)) return std::move(*text);
    }
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return latin1_to_utf8(bytes);
}

}  // namespace ostrel
