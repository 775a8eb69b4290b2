// TorrentManager's state files on a real disk that fills up or turns
// read-only: a small tmpfs mounted on the state folder. A save that cannot
// be written keeps the previous torrents.state and torrents.fastresume,
// logs why, and the daemon goes on; the next save after the disk healed
// writes what the failed one could not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_state_files.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "tests/support/torrent_manager_state_fixture.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::dump;

// A tmpfs of a few pages mounted on a folder while the object lives: a disk
// that really fills up and really turns read-only. Mounting needs root.
class SmallDisk {
public:
    explicit SmallDisk(fs::path folder) : folder_(std::move(folder))
    {
        if (::mount("ostrel-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
            failure_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk()
    {
        // Detached: a file still open there cannot keep the test folder busy.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& failure() const { return failure_; }

    // Writes a filler file until the disk refuses more; true when it ended
    // on a full disk.
    bool fill()
    {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const int err = errno;
        ::close(fd);
        return err == ENOSPC;
    }
    void free() { fs::remove(filler()); }
    bool set_read_only(bool read_only)
    {
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
        return ::mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) == 0;
    }

private:
    fs::path filler() const { return folder_ / "filler"; }

    fs::path folder_;
    bool mounted_ = false;
    std::string failure_;
};

class TorrentStateDiskTest : public test_engine::TorrentManagerStateTest {
protected:
    std::unique_ptr<SmallDisk> disk;

    void SetUp() override
    {
        TorrentManagerStateTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "Mounting a small disk on the state folder needs root";
        disk = std::make_unique<SmallDisk>(state_dir());
        if (!disk->mounted()) GTEST_SKIP() << "Cannot mount a tmpfs on the state folder: " << disk->failure();
    }
    void TearDown() override
    {
        // The Core goes first: it may still write to the state folder.
        TorrentManagerStateTest::TearDown();
        disk.reset();
    }

    fs::path state_file() const { return state_dir() / STATE_FILE; }
    fs::path resume_file() const { return state_dir() / RESUME_DATA_FILE; }
    // Waits for the state save under way only.
    void wait_for_saves()
    {
        ASSERT_TRUE(loop.run_until([&] { return !tm().is_saving_state(); }));
    }

    // Adds a torrent and writes both state files with it.
    std::string add_and_save()
    {
        const auto info = make_content("kept", {{"a.bin", 40 * 1024}});
        AddTorrentRequest request;
        request.filedump = dump(*info);
        request.filename = "kept.torrent";
        request.options = Map{{"download_location", nowhere.path().string()}};
        const std::string id = tm().add(std::move(request), CallContext::local());
        wait_for_saves();
        // Folded into torrents.state, and the journal emptied.
        EXPECT_TRUE(wait(tm().save_state()));
        EXPECT_TRUE(wait(tm().changes_saved()));
        const auto saved = tm().save_resume_data(std::vector<std::string>{id});
        EXPECT_TRUE(wait(saved));
        EXPECT_EQ(saved.value(), std::optional<bool>(true));
        return id;
    }
};

TEST_F(TorrentStateDiskTest, SavesOnAFullOrReadOnlyDiskKeepThePreviousFilesUntilItHeals)
{
    start_manager();
    const std::string id = add_and_save();
    struct Case {
        const char* name;
        std::function<bool()> damage;
        std::function<bool()> heal;
        const char* why;
    };
    const Case cases[] = {
        {"full disk", [&] { return disk->fill(); }, [&] { return (disk->free(), true); }, "No space left on device"},
        {"read-only folder", [&] { return disk->set_read_only(true); }, [&] { return disk->set_read_only(false); },
         "Read-only file system"},
    };
    double stop_ratio = 2.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string state_before = test::read_file(state_file());
        const std::string resume_before = test::read_file(resume_file());
        ASSERT_FALSE(state_before.empty());
        ASSERT_FALSE(resume_before.empty());
        ASSERT_TRUE(c.damage());

        test::LogCapture logs;
        tm()[id].set_stop_ratio(stop_ratio += 1.0);
        ASSERT_TRUE(wait(tm().save_state()));
        const auto resume = tm().save_resume_data_file();
        ASSERT_TRUE(wait(resume));
        EXPECT_EQ(resume.value(), std::optional<bool>(false));
        EXPECT_EQ(test::read_file(state_file()), state_before);
        EXPECT_EQ(test::read_file(resume_file()), resume_before);
        EXPECT_EQ(logs.count(log::ERROR, "Unable to save " + state_file().string() + ": "), 1u);
        EXPECT_EQ(logs.count(log::ERROR, "Unable to save " + resume_file().string() + ": "), 1u);
        EXPECT_EQ(logs.count(log::ERROR, c.why), 2u);

        // The failed save was not taken for a written one: the next save
        // writes the change.
        ASSERT_TRUE(c.heal());
        ASSERT_TRUE(wait(tm().save_state()));
        EXPECT_EQ(state_of(open_state(state_dir())).torrents.at(0).stop_ratio, stop_ratio);
        const auto rewritten = tm().save_resume_data_file();
        ASSERT_TRUE(wait(rewritten));
        EXPECT_EQ(rewritten.value(), std::optional<bool>(true));
        EXPECT_FALSE(fs::exists(state_dir() / (std::string(STATE_FILE) + ".tmp")));
        EXPECT_FALSE(fs::exists(state_dir() / (std::string(RESUME_DATA_FILE) + ".tmp")));
    }
}

// A stop whose files cannot be written leaves the marker of an unclean
// shutdown; the next start archives the state files and loads every
// torrent from the previous ones.
TEST_F(TorrentStateDiskTest, AStopOnAReadOnlyStateFolderLosesNoTorrent)
{
    start_manager();
    const std::string id = add_and_save();
    const std::string state_before = test::read_file(state_file());
    tm()[id].set_stop_ratio(7.0);
    ASSERT_TRUE(disk->set_read_only(true));

    ASSERT_TRUE(wait(component::stop({"TorrentManager"})));
    EXPECT_EQ(tm().get_state(), Component::STOPPED);
    EXPECT_EQ(test::read_file(state_file()), state_before);
    EXPECT_TRUE(fs::exists(state_dir() / SAFE_STATE_MARKER));

    ASSERT_TRUE(disk->set_read_only(false));
    core.reset();
    ASSERT_TRUE(set_config_dir(dir.path().string()));
    make_core();
    watch_session_start();
    test::LogCapture logs;
    start_manager();
    EXPECT_EQ(logs.count(log::WARNING, "Bad shutdown detected so archiving state files"), 1u);
    ASSERT_TRUE(tm().contains(id));
    EXPECT_TRUE(tm().resume_data().contains(id));
    EXPECT_EQ(tm()[id].get_options().at("stop_ratio"), Value(2.0));
}

}  // namespace
}  // namespace ostrel::core
