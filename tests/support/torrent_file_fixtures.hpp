// Fixtures of the torrent-creation tests: a temporary folder of generated
// content, decoded metainfo, and a libtorrent session that checks a torrent
// against its data.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/byte_units.hpp"
#include "tests/support/quiet_session.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::test {

namespace fs = std::filesystem;

// (bytes or pieces done, total): one progress call.
using Report = std::pair<std::int64_t, std::int64_t>;

// A scratch folder that also writes content files for torrents.
class ContentDir : public TempDir {
public:
    // A file of `size` bytes that differ from file to file.
    fs::path file(const fs::path& relative, std::int64_t size) const
    {
        return write(relative, data_of(size, static_cast<unsigned>(std::hash<std::string>{}(relative.string()))));
    }
    fs::path write(const fs::path& relative, const std::string& bytes) const
    {
        const auto path = this->path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static std::string data_of(std::int64_t size, unsigned seed)
    {
        std::mt19937_64 random(seed);
        std::string out(static_cast<std::size_t>(size), '\0');
        for (std::size_t at = 0; at < out.size(); at += 8) {
            const std::uint64_t word = random();
            std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, out.size() - at));
        }
        return out;
    }
};

// A decoded metainfo; the nodes point into `bytes`, so it stays in place.
struct Metainfo {
    explicit Metainfo(std::string text) : bytes(std::move(text))
    {
        lt::error_code ec;
        root = lt::bdecode(bytes, ec);
        if (ec) throw std::runtime_error("not bencoded: " + ec.message());
    }
    Metainfo(const Metainfo&) = delete;
    Metainfo& operator=(const Metainfo&) = delete;

    lt::bdecode_node info() const { return root.dict_find_dict("info"); }
    std::string info_bytes() const { return section(info()); }
    std::string layers_bytes() const { return section(root.dict_find("piece layers")); }
    static std::string section(const lt::bdecode_node& node)
    {
        const auto span = node.data_section();
        return {span.data(), static_cast<std::size_t>(span.size())};
    }

    std::string bytes;
    lt::bdecode_node root;
};

inline std::set<std::string> keys_of(const lt::bdecode_node& dict)
{
    std::set<std::string> keys;
    for (int i = 0; i < dict.dict_size(); ++i) keys.emplace(dict.dict_at(i).first);
    return keys;
}

inline std::vector<std::string> texts_of(const lt::bdecode_node& list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list.list_size(); ++i) out.emplace_back(list.list_string_value_at(i));
    return out;
}

// The v1 `files` list as (path joined with "/", length, attr).
struct FileEntry {
    std::string path;
    std::int64_t length;
    std::string attr;
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
    friend std::ostream& operator<<(std::ostream& os, const FileEntry& e)
    {
        return os << "{" << e.path << ", " << e.length << ", '" << e.attr << "'}";
    }
};

inline std::vector<FileEntry> files_of(const Metainfo& m)
{
    std::vector<FileEntry> out;
    const auto files = m.info().dict_find_list("files");
    for (int i = 0; i < files.list_size(); ++i) {
        const auto item = files.list_at(i);
        out.push_back({fmt::format("{}", fmt::join(texts_of(item.dict_find_list("path")), "/")),
                       item.dict_find_int_value("length"), std::string(item.dict_find_string_value("attr"))});
    }
    return out;
}

inline std::string hex(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

inline int run_program(const std::vector<std::string>& args)
{
    return run_command(args).status;
}

// A libtorrent session that checks created torrents against their data:
// loopback only, with DHT, LSD, UPnP and NAT-PMP off.
class SeedingCheck {
public:
    // Adds the torrent over its data and waits until libtorrent has checked
    // it; answers whether every piece passed (the torrent is seeding).
    ::testing::AssertionResult seeds(const std::string& metainfo, const fs::path& save_path)
    {
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(
            lt::span<const char>(metainfo.data(), static_cast<std::ptrdiff_t>(metainfo.size())), lt::from_span);
        params.save_path = save_path.string();
        // Checking starts at once rather than on the next queue round.
        params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
        const lt::torrent_handle handle = session_.add_torrent(std::move(params));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= decltype(left)::zero()) return ::testing::AssertionFailure() << "not checked in time";
            session_.wait_for_alert(std::chrono::duration_cast<lt::time_duration>(left));
            std::vector<lt::alert*> alerts;
            session_.pop_alerts(&alerts);
            for (lt::alert* a : alerts) {
                const auto* t = dynamic_cast<lt::torrent_alert*>(a);
                if (t == nullptr || t->handle != handle) continue;
                if (lt::alert_cast<lt::torrent_error_alert>(a) || lt::alert_cast<lt::file_error_alert>(a))
                    return ::testing::AssertionFailure() << a->message();
                if (lt::alert_cast<lt::torrent_checked_alert>(a) || lt::alert_cast<lt::torrent_finished_alert>(a)) {
                    const auto status = handle.status();
                    session_.remove_torrent(handle);
                    if (status.is_seeding && status.state == lt::torrent_status::seeding)
                        return ::testing::AssertionSuccess();
                    return ::testing::AssertionFailure() << "checked but not seeding: " << status.num_pieces
                                                         << " pieces of " << status.pieces.size() << " passed";
                }
            }
        }
    }

private:
    static lt::settings_pack loopback_settings()
    {
        lt::settings_pack pack = quiet_settings();
        pack.set_int(lt::settings_pack::alert_mask,
                     lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage);
        return pack;
    }

    lt::session session_{loopback_settings()};
};

}  // namespace ostrel::test
