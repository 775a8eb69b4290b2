/*
 * Turns an info dictionary, or info-hashes already computed, into a torrent id: the hex of 20
 * digest bytes. A torrent with v1 data uses SHA-1; otherwise SHA-256, of which only the first 20
 * bytes are kept.
 */
#include "ostrel/torrent/torrent_id.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "ostrel/text/hex.hpp"

namespace ostrel {

namespace {

constexpr std::size_t ID_BYTES = 20;

// Reads exactly ID_BYTES bytes from `digest`.
std::string hex_id(const unsigned char* digest)
{
    return to_hex(std::span(digest, ID_BYTES));
}

}  // namespace

std::string torrent_id_from_info(std::string_view bencoded_info, bool has_v1)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(bencoded_info.data(), bencoded_info.size(), digest.data(), &digest_size,
                   has_v1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("info dictionary digest failed");
    return hex_id(digest.data());
}

std::string torrent_id_from_hashes(std::string_view v1, std::string_view v2)
{
    // The v1 hash wins whenever it is not empty, so a short v1 throws even if v2 is long enough.
    const std::string_view digest = v1.empty() ? v2 : v1;
    if (digest.size() < ID_BYTES) throw std::invalid_argument("info-hash shorter than a torrent id");
    return hex_id(reinterpret_cast<const unsigned char*>(digest.data()));
}

}  // namespace ostrel
