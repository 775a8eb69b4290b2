// PackedResumeData gives back exactly the bytes it was given, whatever
// they are and however they were packed: entries like the dictionary,
// unlike it, larger than the deflate window, empty, overwritten, or packed
// on another thread; and a snapshot bencodes them into the very file that
// writing the unpacked entries makes.
#include "ostrel/core/packed_resume_data.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

std::string resume_like(const std::string& name, const std::string& save_path)
{
    return "d11:active_timei1e10:added_timei1797344108e9:info-hash20:" + std::string(20, name.front()) + "4:name" +
           std::to_string(name.size()) + ":" + name + "6:pausedi1e9:save_path" + std::to_string(save_path.size()) +
           ":" + save_path + "e";
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

const std::vector<std::pair<std::string, std::string>>& cases()
{
    static const std::vector<std::pair<std::string, std::string>> all = {
        {"first", resume_like("alpha.bin", "/srv/downloads")},
        {"alike", resume_like("beta.bin", "/srv/downloads")},
        {"other-path", resume_like("gamma.bin", "/home/user/elsewhere with spaces")},
        {"binary", random_bytes(700, 1)},
        {"beyond-window", random_bytes(70'000, 2) + resume_like("delta.bin", "/srv/downloads")},
        {"repetitive", std::string(100'000, 'x')},
        {"empty", ""},
        {"nul-bytes", std::string(64, '\0')},
    };
    return all;
}

// Sets every case, kept unpacked and packed by turns, under the id that
// `key` makes of its name and the number set before it; answers what was set.
ResumeData set_alternately(PackedResumeData& data, bool first_unpacked,
                           const std::function<std::string(const std::string&, std::size_t)>& key)
{
    ResumeData set;
    bool unpacked = first_unpacked;
    for (const auto& [name, bytes] : cases()) {
        const std::string id = key(name, set.size());
        if (unpacked)
            data.set_unpacked(id, bytes);
        else
            data.set(id, bytes);
        unpacked = !unpacked;
        set[id] = bytes;
    }
    return set;
}

TEST(PackedResumeData, GivesBackEveryEntryAsGiven)
{
    PackedResumeData data;
    for (const auto& [id, bytes] : cases()) data.set(id, bytes);

    ASSERT_EQ(data.size(), cases().size());
    for (const auto& [id, bytes] : cases()) {
        EXPECT_TRUE(data.contains(id)) << id;
        EXPECT_EQ(data.at(id), bytes) << id;
    }
    const ResumeData unpacked = data.snapshot().unpack();
    EXPECT_EQ(unpacked, ResumeData(cases().begin(), cases().end()));
}

// Entries kept unpacked (a stop's) read back beside packed ones, before
// and after the dictionary exists, and overwrite them either way.
TEST(PackedResumeData, UnpackedEntriesReadBackBesidePackedOnes)
{
    PackedResumeData data;
    ResumeData expected = set_alternately(data, true, [](const std::string& id, std::size_t) { return id; });
    data.set_unpacked("first", resume_like("overwritten.bin", "/srv"));
    expected["first"] = resume_like("overwritten.bin", "/srv");
    data.set("binary", resume_like("packed-again.bin", "/srv"));
    expected["binary"] = resume_like("packed-again.bin", "/srv");
    for (const auto& [id, bytes] : expected) EXPECT_EQ(data.at(id), bytes) << id;
    EXPECT_EQ(data.snapshot().unpack(), expected);
}

TEST(PackedResumeData, FirstEntryEmptyOrHugeStillRoundTrips)
{
    for (const std::string& first : {std::string(), random_bytes(50'000, 3)}) {
        PackedResumeData data;
        data.set("first", first);
        for (const auto& [id, bytes] : cases()) data.set(id, bytes);
        EXPECT_EQ(data.snapshot().unpack(), ResumeData(cases().begin(), cases().end())) << first.size();
    }
}

TEST(PackedResumeData, OverwriteEraseAndMissingEntries)
{
    PackedResumeData data;
    data.set("a", resume_like("old.bin", "/srv"));
    data.set("a", resume_like("new.bin", "/srv"));
    data.set("b", resume_like("b.bin", "/srv"));
    EXPECT_EQ(data.at("a"), resume_like("new.bin", "/srv"));

    data.erase("b");
    EXPECT_FALSE(data.contains("b"));
    EXPECT_THROW(data.at("b"), std::out_of_range);
    EXPECT_EQ(data.snapshot().unpack(), (ResumeData{{"a", resume_like("new.bin", "/srv")}}));
    EXPECT_TRUE(PackedResumeData().snapshot().unpack().empty());
}

TEST(PackedResumeData, EntriesPackedOnAnotherThreadReadBack)
{
    PackedResumeData data;
    const auto dictionary = data.dictionary_for(cases().front().second);
    std::vector<std::pair<std::string, std::string>> packed;
    std::thread worker([&] {
        PackedResumeData::Packer packer(dictionary);
        for (const auto& [id, bytes] : cases()) packed.emplace_back(id, packer.pack(bytes));
    });
    worker.join();
    for (auto& [id, entry] : packed) data.set_packed(id, std::move(entry));
    // Entries packed here afterwards share the dictionary.
    data.set("later", resume_like("later.bin", "/srv/downloads"));

    for (const auto& [id, bytes] : cases()) EXPECT_EQ(data.at(id), bytes) << id;
    EXPECT_EQ(data.at("later"), resume_like("later.bin", "/srv/downloads"));
    // The dictionary stays the first one given.
    EXPECT_EQ(data.dictionary_for("something else"), dictionary);
}

// Stored and packed entries, before and after the dictionary exists, with
// ids in an order unlike that of their insertion (bencoding wants them in
// byte order, bytes above 0x7f after the others).
TEST(PackedResumeData, SnapshotBencodesTheFileOfItsUnpackedEntries)
{
    struct Case {
        const char* name;
        bool first_unpacked;  // then alternating
        // Ids of info-hashes, which are kept as their bytes, instead of
        // other text.
        bool hex_ids;
    };
    const Case table[] = {
        {"packed first", false, false}, {"unpacked first", true, false}, {"ids of info-hashes", false, true}};
    for (const Case& c : table) {
        PackedResumeData data;
        // "\xff\xff…", "\xfe\xff\xff…", …: each later id sorts before the
        // ones already in. The hex ids of info-hashes likewise, "f0…",
        // "e1…", ….
        std::string prefix = "\xff";
        ResumeData expected = set_alternately(data, c.first_unpacked, [&](const std::string& id, std::size_t n) {
            if (c.hex_ids) return std::string(1, "fedcba9876543210"[n]) + std::string(38, '0') + "0123456789"[n];
            prefix.insert(prefix.begin(), static_cast<char>(0xff - n));
            return prefix + id;
        });
        expected["plain-ascii"] = resume_like("ascii.bin", "/srv");
        data.set("plain-ascii", expected["plain-ascii"]);

        const PackedResumeData::Snapshot snapshot = data.snapshot();
        EXPECT_EQ(snapshot.size(), expected.size()) << c.name;
        std::vector<std::string> ids;
        for (const auto& [id, bytes] : expected) ids.push_back(id);
        EXPECT_EQ(snapshot.ids(), ids) << c.name;
        EXPECT_EQ(snapshot.unpack(), expected) << c.name;

        // The file written from the unpacked entries holds the same bytes.
        const test::TempDir folder;
        ASSERT_EQ(write_resume_data_file(folder.path(), expected), std::optional(true)) << c.name;
        std::ifstream file(folder / RESUME_DATA_FILE, std::ios::binary);
        const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const std::string encoded = snapshot.bencode();
        EXPECT_EQ(encoded, written) << c.name;
        // And reads back entry by entry.
        const ResumeDataIndex index(encoded);
        EXPECT_EQ(index.copy(), expected) << c.name;
    }
}

TEST(PackedResumeData, EmptySnapshotBencodesAnEmptyDictionary)
{
    const PackedResumeData::Snapshot snapshot = PackedResumeData().snapshot();
    EXPECT_EQ(snapshot.size(), 0u);
    EXPECT_TRUE(snapshot.ids().empty());
    EXPECT_EQ(snapshot.bencode(), "de");
}

}  // namespace
}  // namespace ostrel::core
