// Hashing torrent content in one pass over its bytes: v1 SHA-1 pieces over
// the concatenated data, v2 SHA-256 merkle trees per file, or both at once
// for hybrid torrents. The work is spread over every core; the results and
// the progress calls are the same as those of a single sequential pass.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// a / b rounded up: the pieces of length b that hold a bytes.
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b)
{
    return (a + b - 1) / b;
}

// The leaf size of every v2 merkle tree.
inline constexpr std::int64_t V2_BLOCK_LENGTH = 16384;

using Sha256Hash = std::array<unsigned char, 32>;

struct HashInput {
    std::filesystem::path source;
    std::int64_t length = 0;
    // Zero bytes fed to the v1 hash right after the file: a pad entry.
    std::int64_t pad_after = 0;
};

struct HashRequest {
    // In hashing order.
    std::vector<HashInput> files;
    // A v2 request needs a power of two of at least V2_BLOCK_LENGTH. A
    // request for both needs every non-empty file to start on a piece
    // boundary of the v1 view (pads make it so) and no pad to reach past
    // the end of its piece.
    std::int64_t piece_length = 0;
    bool v1 = true;
    bool v2 = false;
};

struct FileHashes {
    // None for an empty file.
    std::optional<Sha256Hash> pieces_root;
    // The concatenated piece roots; empty unless the file has more than one
    // piece.
    std::string piece_layer;
};

struct ContentHashes {
    // v1: the 20-byte piece hashes, concatenated.
    std::string pieces;
    // v2: per file, in the request's order.
    std::vector<FileHashes> files;
};

// Called on the hashing caller's thread, never concurrently, whenever a
// longer prefix of the content is hashed: the data bytes in it (pads not
// counted) and the v1 pieces in it (0 for a v2-only request). The last call
// covers the whole content.
using HashProgress = std::function<void(std::int64_t bytes_done, std::int64_t pieces_done)>;

// Throws std::filesystem::filesystem_error when a file cannot be read or
// is shorter than its length, std::logic_error for a request that breaks
// the rules above. An exception thrown by `progress` stops the hashing and
// reaches the caller.
ContentHashes hash_content(const HashRequest& request, const HashProgress& progress = {});

}  // namespace ostrel
