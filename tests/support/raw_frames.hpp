// RPC frames put together byte by byte, for tests that send what no
// encoder would make: bodies that are no zlib stream, headers that lie,
// messages of millions of values that are cheaper to write down than to
// build as values.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::test {

inline std::string zlib_compressed(std::string_view data)
{
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::string out(length, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(length);
    return out;
}

// A frame header announcing `length` body bytes.
inline std::string frame_header(std::uint8_t version, std::uint32_t length)
{
    std::string out(1, static_cast<char>(version));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xFF);
    return out;
}

inline std::string frame_of_body(std::string_view body)
{
    return frame_header(1, static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A frame whose body is the given vexpack bytes.
inline std::string frame_of_encoding(std::string_view encoded)
{
    return frame_of_body(zlib_compressed(encoded));
}

}  // namespace ostrel::test
