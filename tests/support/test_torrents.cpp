/*
 * Supports the end-to-end tests: it writes seeded pseudo-random content, builds metainfo with
 * mktorrent or a Python libtorrent script, and decodes any metainfo file into a TorrentFile
 * through read_torrent_file, which both makers call on their output. TorrentFile's base64, magnet
 * and piece_size derive their answers from the fields read_torrent_file fills. same_content and
 * no_content_left walk TorrentFile::files, the list without padding. await_no_content watches the
 * files' folders with inotify and rechecks no_content_left on each wakeup until its deadline.
 */
#include "tests/support/test_torrents.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>
#include <random>
#include <stdexcept>

#include "tests/support/test_support.hpp"

namespace ostrel::test {

namespace fs = std::filesystem;

void write_content(const fs::path& path, std::int64_t size, unsigned seed)
{
    // The same seed gives the same sequence on every run, so equal seed and size always give equal
    // bytes.
    std::mt19937_64 random(seed);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // Each draw fills 8 bytes and the last copy is cut short: for size 10, one full word, then 2
    // bytes of the second.
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, bytes.size() - at));
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// OpenSSL's encoder, not the daemon's own: the tests compare what the
// daemon sends against an independent encoding.
std::string base64_of(std::string_view bytes)
{
    // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Keeps just the characters the encoder reports written.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string TorrentFile::base64() const
{
    return base64_of(bytes);
}

std::string TorrentFile::magnet(const std::string& tracker) const
{
    // The tracker is a plain loopback URL: nothing in it needs escaping
    // but the separators of its own query, which it has none of.
    return fmt::format("magnet:?xt=urn:btih:{}&dn={}&tr={}", v1_hash, name, tracker);
}

std::int64_t TorrentFile::piece_size(int index) const
{
    // With total_size 100000, piece_length 32768 and 4 pieces, pieces 0 to 2 are 32768 bytes and
    // the last is 100000 - 98304 = 1696.
    return index + 1 < num_pieces ? piece_length : total_size - piece_length * (num_pieces - 1);
}

TorrentFile read_torrent_file(const fs::path& path)
{
    TorrentFile torrent;
    torrent.path = path;
    torrent.bytes = read_file(path);
    lt::error_code ec;
    // With an error_code the parse reports failure through ec instead of throwing, so the message
    // can name the path.
    const lt::torrent_info info(torrent.bytes, ec, lt::from_span);
    if (ec) throw std::runtime_error(fmt::format("{} is no torrent: {}", path.string(), ec.message()));
    torrent.name = info.name();
    // v1_hash stays empty when the torrent has no v1 hash.
    if (info.info_hashes().has_v1()) torrent.v1_hash = lt::aux::to_hex(info.info_hashes().v1);
    const auto section = info.info_section();
    torrent.info_section.assign(section.data(), static_cast<std::size_t>(section.size()));
    torrent.total_size = info.total_size();
    torrent.piece_length = info.piece_length();
    torrent.num_pieces = info.num_pieces();
    const lt::file_storage& files = info.files();
    for (const auto index : files.file_range()) {
        // Padding counts in the pieces but is never written as a file.
        if (files.pad_file_at(index)) continue;
        // content_size sums only these entries, so it can fall below total_size when the torrent
        // pads its files.
        torrent.files.emplace_back(files.file_path(index), files.file_size(index));
        torrent.content_size += files.file_size(index);
    }
    return torrent;
}

TorrentFile make_torrent_with_mktorrent(const fs::path& content, const std::string& tracker, const fs::path& output)
{
    // -l 15: 32 KiB pieces, enough of them in a small test torrent for a
    // download to be caught half way.
    const auto result = run_command({"mktorrent", "-a", tracker, "-l", "15", "-o", output.string(), content.string()});
    if (result.status != 0) throw std::runtime_error("mktorrent failed: " + result.output);
    return read_torrent_file(output);
}

TorrentFile make_torrent_with_libtorrent(const fs::path& content, TorrentFormat format, const std::string& tracker,
                                         const fs::path& output, int piece_length)
{
    // Indexed by the enum's value, so this order must follow V1, V2, HYBRID.
    static constexpr const char* FORMATS[] = {"v1", "v2", "hybrid"};
    const auto result = run_command({SYSTEM_PYTHON, LT_SEEDER_SCRIPT, "create", "--format",
                                     FORMATS[static_cast<int>(format)], "--piece-length", std::to_string(piece_length),
                                     "--tracker", tracker, content.string(), output.string()});
    if (result.status != 0) throw std::runtime_error("creating the torrent failed: " + result.output);
    return read_torrent_file(output);
}

::testing::AssertionResult same_content(const TorrentFile& torrent, const fs::path& source, const fs::path& downloaded)
{
    for (const auto& [file, size] : torrent.files) {
        const std::string expected = read_file(source / file);
        // The source is checked first, so a wrong fixture is told apart from a bad download.
        if (static_cast<std::int64_t>(expected.size()) != size)
            return ::testing::AssertionFailure() << "the source " << (source / file) << " is not " << size << " bytes";
        if (!fs::exists(downloaded / file))
            return ::testing::AssertionFailure() << (downloaded / file) << " is missing";
        const std::string got = read_file(downloaded / file);
        if (got != expected) {
            std::size_t at = 0;
            while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
            return ::testing::AssertionFailure() << (downloaded / file) << " holds " << got.size() << " bytes for "
                                                 << expected.size() << ", first difference at byte " << at;
        }
    }
    return ::testing::AssertionSuccess();
}

bool no_content_left(const TorrentFile& torrent, const fs::path& folder)
{
    for (const auto& entry : torrent.files)
        if (fs::exists(folder / entry.first)) return false;
    return true;
}

bool await_no_content(const TorrentFile& torrent, const fs::path& folder, std::chrono::milliseconds timeout)
{
    // Watches first, then looks: a deletion in between still wakes the
    // poll.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    // Each file's parent folder is watched, so a deletion anywhere the torrent's files live wakes
    // the poll.
    for (const auto& entry : torrent.files)
        ::inotify_add_watch(watch, (folder / entry.first).parent_path().c_str(), IN_DELETE | IN_MOVED_FROM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool gone = false;
    while (!(gone = no_content_left(torrent, folder))) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{watch, POLLIN, 0};
        // Leaves the loop when the time is up or poll times out or fails.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        char events[4096];
        (void)::read(watch, events, sizeof events);
    }
    ::close(watch);
    // One last look catches a deletion that landed just as the time ran out.
    return gone || no_content_left(torrent, folder);
}

}  // namespace ostrel::test
