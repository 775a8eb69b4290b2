// The torrent id agrees with libtorrent's info-hashes of the same metainfo.
#include "ostrel/torrent/torrent_id.hpp"

#include <gtest/gtest.h>

#include <libtorrent/torrent_info.hpp>

#include "ostrel/torrent/metafile.hpp"
#include "tests/support/torrent_file_fixtures.hpp"

namespace ostrel {
namespace {

using namespace ostrel::test;

// For each format the expected id is libtorrent's v1 info-hash in hex when the format carries v1
// data, otherwise the first 20 bytes of its v2 hash in hex. The 70000-byte file at 16 KiB pieces
// spans five pieces, so the hashes cover more than one piece.
TEST(TorrentId, V1HashWhenThereIsV1DataElseTruncatedV2Hash)
{
    ContentDir dir;
    const auto file = dir.file("data.bin", 70000);
    for (auto format : {TorrentFormat::v1, TorrentFormat::v2, TorrentFormat::hybrid}) {
        SCOPED_TRACE(torrent_format_text(format));
        const Metainfo m(make_meta_file_content(file, "", 16 * KIB, {}, format));
        const lt::torrent_info ti(m.bytes, lt::from_span);
        const auto& hashes = ti.info_hashes();
        const std::string expected =
            has_v1_data(format) ? hex(hashes.v1.to_string()) : hex(hashes.v2.to_string().substr(0, 20));
        // The metainfo path and the hashes path must give one and the same string for every
        // format.
        EXPECT_EQ(torrent_id_from_info(m.info_bytes(), has_v1_data(format)), expected);
        // The same id from the hashes the engine computed.
        EXPECT_EQ(torrent_id_from_hashes(hashes.has_v1() ? hashes.v1.to_string() : "", hashes.v2.to_string()),
                  expected);
    }
}

TEST(TorrentId, HashesTooShortForAnIdAreRefused)
{
    // Neither call has a v1 hash, and each v2 hash is shorter than the 20 bytes an id takes
    // (empty, then 19 bytes), so no id can be cut from it.
    EXPECT_THROW(torrent_id_from_hashes("", ""), std::invalid_argument);
    EXPECT_THROW(torrent_id_from_hashes("", std::string(19, 'x')), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel
