/*
 * Tests safe_replace, which writes NEW to a file through a temporary `file.tmp` and, depending on
 * the BackupRule, keeps the earlier content in `file.bak`, reporting each step to an observer as a
 * ReplaceNote. Faults are staged on disk: a non-empty folder stands where a rename or unlink must
 * happen, and a process file size limit makes the write itself fail. The fixture collects the
 * reported steps as a space-separated string and the folder as a name-to-content map, so each case
 * compares the outcome, the disk state and the event order. Further tests check modes, kept file
 * times, long names, and the keep_damaged_copy and recover_from_backup helpers.
 */
#include "ostrel/files/safe_replace.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view OLD = "old";
// NEW is longer than SMALL_FILE_LIMIT and OLD (3 bytes) is shorter, which lets a backup copy of
// OLD succeed while writing NEW fails.
constexpr std::string_view NEW = "the new content, longer than the size limit";
// What `contents` shows for a folder.
constexpr std::string_view FOLDER = "<folder>";

// Files can grow to this many bytes while a write is to fail: the backup
// copy of OLD still fits, NEW does not.
constexpr rlim_t SMALL_FILE_LIMIT = 16;

// A process-wide limit on file sizes (which binds root too): writes past it
// fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    // Saves the current limit and SIGXFSZ handler first so the destructor can restore them. Only
    // the soft limit is lowered, so the saved one can be set again.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Ignoring the signal turns an oversized write into an EFBIG error instead of ending the
        // test process.
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor so later cases run without a size limit.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }
    // A copy would restore the saved limit and handler twice.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = nullptr;
};

std::string event_name(ReplaceEvent event)
{
    // The index is the enum value, so this order must follow ReplaceEvent's declaration; at()
    // throws for a value past the end.
    static constexpr std::array<std::string_view, 8> NAMES = {"backing_up",   "backup_failed", "writing",
                                                              "write_failed", "placing",       "place_failed",
                                                              "restoring",    "restore_failed"};
    return std::string(NAMES.at(static_cast<std::size_t>(event)));
}

std::string outcome_name(ReplaceOutcome outcome)
{
    // Indexed by ReplaceOutcome's value in the same way; names make a failed comparison readable.
    static constexpr std::array<std::string_view, 4> NAMES = {"replaced", "backup_failed", "write_failed",
                                                              "place_failed"};
    return std::string(NAMES.at(static_cast<std::size_t>(outcome)));
}

void write_file(const fs::path& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A folder that is not empty can be neither replaced by a rename nor
// removed by unlink.
void block(const fs::path& path)
{
    // Creating the child makes `path` a non-empty folder, whether it existed before or not.
    fs::create_directories(path / "blocker");
}

using test::mode_of;

class SafeReplaceTest : public ::testing::Test {
protected:
    // Every entry of the folder, a file by its content.
    std::map<std::string, std::string> contents() const
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            // Folders get a placeholder so the map can be compared with the expected one.
            std::string content(FOLDER);
            if (!entry.is_directory()) {
                std::ifstream in(entry.path(), std::ios::binary);
                content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            out.emplace(entry.path().filename().string(), std::move(content));
        }
        return out;
    }

    // Runs the replacement; `events` gets the steps it reported, in order.
    ReplaceOutcome replace(BackupRule rule, bool write_fails, std::string& events, FileMode mode = PRIVATE_FILE_MODE)
    {
        // Any event whose name ends in "_failed" must carry an error and name the file it failed
        // on.
        const ReplaceObserver observe = [&](const ReplaceNote& note) {
            events += (events.empty() ? "" : " ") + event_name(note.event);
            if (event_name(note.event).ends_with("_failed")) {
                EXPECT_TRUE(note.error) << note.reason();
                EXPECT_FALSE(note.file.empty());
            }
        };
        // The limit lives only until this function returns, so the checks that follow run without
        // it.
        std::optional<FileSizeLimit> limit;
        if (write_fails) limit.emplace(SMALL_FILE_LIMIT);
        return safe_replace(file_, NEW, mode, rule, observe);
    }

    test::TempDir dir_;
    const fs::path file_ = dir_ / "file";
    const fs::path backup_ = dir_ / "file.bak";
};

// Each rule, each way a step can fail: what is on disk afterwards (no
// temporary file left behind) and which steps were reported.
TEST_F(SafeReplaceTest, EachRuleLeavesTheFilesItPromises)
{
    using Files = std::map<std::string, std::string>;
    const std::string old(OLD);
    const std::string neu(NEW);
    const std::string folder(FOLDER);
    // write_fails lowers the size limit, the three blocked kinds put a non-empty folder at
    // file.bak, file.tmp or the file itself, and temp_left_over leaves a stale file.tmp.
    enum class Fault { none, write_fails, backup_blocked, temp_blocked, temp_left_over, path_is_folder };
    struct Case {
        const char* name;
        BackupRule rule;
        std::optional<std::string> current;  // none: no file yet
        std::optional<std::string> earlier_backup;
        Fault fault;
        ReplaceOutcome outcome;
        Files after;
        std::string events;
    };
    // Traced examples: with copy_first and a failed write, the OLD copy is restored and no
    // file.bak remains. With copy_first, no current file and an earlier backup "older", the failed
    // write restores "older" as the file. With hard_link, a blocked backup is reported but the
    // file is still replaced. With move_aside, the backup step comes after the write. A blocked
    // temporary file fails before any "writing" event is reported.
    const Case cases[] = {
        {"none",
         BackupRule::none,
         old,
         std::nullopt,
         Fault::none,
         ReplaceOutcome::replaced,
         {{"file", neu}},
         "writing placing"},
        {"none, write fails",
         BackupRule::none,
         old,
         std::nullopt,
         Fault::write_fails,
         ReplaceOutcome::write_failed,
         {{"file", old}},
         "writing write_failed"},
        {"none, a folder in the way",
         BackupRule::none,
         std::nullopt,
         std::nullopt,
         Fault::path_is_folder,
         ReplaceOutcome::place_failed,
         {{"file", folder}},
         "writing placing place_failed"},

        {"copy first",
         BackupRule::copy_first,
         old,
         "older",
         Fault::none,
         ReplaceOutcome::replaced,
         {{"file", neu}, {"file.bak", old}},
         "backing_up writing placing"},
        {"copy first, no file yet",
         BackupRule::copy_first,
         std::nullopt,
         std::nullopt,
         Fault::none,
         ReplaceOutcome::replaced,
         {{"file", neu}},
         "writing placing"},
        {"copy first, write fails",
         BackupRule::copy_first,
         old,
         std::nullopt,
         Fault::write_fails,
         ReplaceOutcome::write_failed,
         {{"file", old}},
         "backing_up writing write_failed restoring"},
        {"copy first, temporary file blocked",
         BackupRule::copy_first,
         old,
         std::nullopt,
         Fault::temp_blocked,
         ReplaceOutcome::write_failed,
         {{"file", old}, {"file.tmp", folder}},
         "backing_up write_failed restoring"},
        {"copy first, no file yet, write fails",
         BackupRule::copy_first,
         std::nullopt,
         "older",
         Fault::write_fails,
         ReplaceOutcome::write_failed,
         {{"file", "older"}},
         "writing write_failed restoring"},
        {"copy first, backup blocked",
         BackupRule::copy_first,
         old,
         std::nullopt,
         Fault::backup_blocked,
         ReplaceOutcome::backup_failed,
         {{"file", old}, {"file.bak", folder}},
         "backing_up backup_failed"},

        {"move aside",
         BackupRule::move_aside,
         old,
         "older",
         Fault::none,
         ReplaceOutcome::replaced,
         {{"file", neu}, {"file.bak", old}},
         "writing backing_up placing"},
        {"move aside, no file yet",
         BackupRule::move_aside,
         std::nullopt,
         "older",
         Fault::none,
         ReplaceOutcome::replaced,
         {{"file", neu}, {"file.bak", "older"}},
         "writing placing"},
        {"move aside, write fails",
         BackupRule::move_aside,
         old,
         "older",
         Fault::write_fails,
         ReplaceOutcome::write_failed,
         {{"file", old}, {"file.bak", "older"}},
         "writing write_failed"},
        {"move aside, a temporary file left over",
         BackupRule::move_aside,
         old,
         std::nullopt,
         Fault::temp_left_over,
         ReplaceOutcome::replaced,
         {{"file", neu}, {"file.bak", old}},
         "writing backing_up placing"},
        {"move aside, temporary file blocked",
         BackupRule::move_aside,
         old,
         std::nullopt,
         Fault::temp_blocked,
         ReplaceOutcome::write_failed,
         {{"file", old}, {"file.tmp", folder}},
         "write_failed"},
        {"move aside, backup blocked",
         BackupRule::move_aside,
         old,
         std::nullopt,
         Fault::backup_blocked,
         ReplaceOutcome::backup_failed,
         {{"file", old}, {"file.bak", folder}},
         "writing backing_up backup_failed"},

        {"hard link",
         BackupRule::hard_link,
         old,
         "older",
         Fault::none,
         ReplaceOutcome::replaced,
         {{"file", neu}, {"file.bak", old}},
         "writing backing_up placing"},
        {"hard link, write fails",
         BackupRule::hard_link,
         old,
         "older",
         Fault::write_fails,
         ReplaceOutcome::write_failed,
         {{"file", old}, {"file.bak", "older"}},
         "writing write_failed"},
        {"hard link, backup blocked",
         BackupRule::hard_link,
         old,
         std::nullopt,
         Fault::backup_blocked,
         ReplaceOutcome::replaced,
         {{"file", neu}, {"file.bak", folder}},
         "writing backing_up backup_failed placing"},
        {"hard link, a folder in the way",
         BackupRule::hard_link,
         std::nullopt,
         std::nullopt,
         Fault::path_is_folder,
         ReplaceOutcome::place_failed,
         {{"file", folder}},
         "writing backing_up backup_failed placing place_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder.
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        if (c.current) write_file(file_, *c.current);
        if (c.earlier_backup) write_file(backup_, *c.earlier_backup);
        // A blocked case stages a folder at the backup, temporary or file path after the plain
        // files, where the case left that name free.
        if (c.fault == Fault::backup_blocked) block(backup_);
        if (c.fault == Fault::temp_blocked) block(dir_ / "file.tmp");
        if (c.fault == Fault::temp_left_over) write_file(dir_ / "file.tmp", "half-written");
        if (c.fault == Fault::path_is_folder) block(file_);

        std::string events;
        // Outcomes are compared by name so a mismatch prints readable text.
        EXPECT_EQ(outcome_name(replace(c.rule, c.fault == Fault::write_fails, events)), outcome_name(c.outcome));

        EXPECT_EQ(contents(), c.after);
        EXPECT_EQ(events, c.events);
    }
}

TEST_F(SafeReplaceTest, TheNewFileHasItsModeFromTheStart)
{
    // With umask 022, the FileMode{0666} case ends at 0644, showing that the umask applies there.
    // The umask is restored after the loop.
    const mode_t saved_umask = ::umask(022);
    struct Case {
        const char* name;
        BackupRule rule;
        FileMode mode;
        std::optional<mode_t> current;  // none: no file yet
        mode_t file_mode;
        std::optional<mode_t> backup_mode;
    };
    // FileMode{0600, true} keeps an existing file's mode (0640 stays 0640) and uses 0600 when
    // there is no file yet; plain PRIVATE_FILE_MODE narrows a 0644 file to 0600.
    const Case cases[] = {
        {"private, new", BackupRule::none, PRIVATE_FILE_MODE, std::nullopt, 0600, std::nullopt},
        {"private over a public file", BackupRule::copy_first, PRIVATE_FILE_MODE, 0644, 0600, 0600},
        // The backup is the public file itself: it is narrowed first.
        {"private over a public file, linked backup", BackupRule::hard_link, PRIVATE_FILE_MODE, 0644, 0600, 0600},
        {"private over a public file, moved backup", BackupRule::move_aside, PRIVATE_FILE_MODE, 0644, 0600, 0600},
        {"ordinary, new: the umask applies", BackupRule::none, FileMode{0666}, std::nullopt, 0644, std::nullopt},
        {"keeping the current mode", BackupRule::copy_first, FileMode{0600, true}, 0640, 0640, 0640},
        {"keeping the current mode, new", BackupRule::hard_link, FileMode{0600, true}, std::nullopt, 0600,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file_);
        fs::remove(backup_);
        if (c.current) {
            write_file(file_, OLD);
            // The starting mode is set explicitly so that the umask does not affect it.
            fs::permissions(file_, static_cast<fs::perms>(*c.current));
        }
        std::string events;
        EXPECT_EQ(replace(c.rule, false, events, c.mode), ReplaceOutcome::replaced) << events;
        EXPECT_EQ(mode_of(file_), c.file_mode);
        if (c.backup_mode) {
            EXPECT_EQ(mode_of(backup_), *c.backup_mode);
        }
    }
    ::umask(saved_umask);
}

// A downloaded file's name comes from the server and may be as long as the
// file system allows: the temporary file's name must still fit.
TEST_F(SafeReplaceTest, TheLongestFileNameCanBeReplaced)
{
    // A name of NAME_MAX characters, the most a single name may hold.
    const fs::path longest = dir_ / std::string(NAME_MAX, 'n');
    write_file(longest, OLD);
    EXPECT_EQ(safe_replace(longest, NEW, PRIVATE_FILE_MODE, BackupRule::none), ReplaceOutcome::replaced);
    // Only the replaced file remains: no temporary file with a shortened name is left.
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{longest.filename().string(), std::string(NEW)}}));
}

// A backup put back after a failed write reads as the unchanged file it is
// (the auth file is read again when its time changes).
TEST_F(SafeReplaceTest, ACopiedBackupKeepsTheFilesTime)
{
    write_file(file_, OLD);
    // The time is set two days back so that a copy that took the current time would differ.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(file_, long_ago);

    std::string events;
    // The limit makes the write fail, so copy_first restores the backup.
    ASSERT_EQ(replace(BackupRule::copy_first, true, events), ReplaceOutcome::write_failed);

    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"file", std::string(OLD)}}));
    EXPECT_EQ(fs::last_write_time(file_), long_ago);
}

// Each damage is kept under a name of its own, the newest few only, with
// the mode asked for; the file itself is left alone.
TEST_F(SafeReplaceTest, DamagedCopiesAreKeptAsideAndBounded)
{
    // An empty file yields nullopt and creates no copy.
    write_file(file_, "");
    EXPECT_EQ(keep_damaged_copy(file_, PRIVATE_FILE_MODE), std::nullopt) << "an empty file has nothing to keep";

    constexpr int DAMAGES = 5;
    for (int i = 1; i <= DAMAGES; ++i) {
        write_file(file_, "damage " + std::to_string(i));
        // Each damaged file starts at 0644, so the 0600 on the copy shows the requested mode was
        // applied.
        fs::permissions(file_, fs::perms(0644));
        const auto copy = keep_damaged_copy(file_, PRIVATE_FILE_MODE);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->parent_path(), dir_.path());
        EXPECT_TRUE(copy->filename().string().starts_with("file.damaged-")) << *copy;
        EXPECT_EQ(mode_of(*copy), 0600u);
    }
    std::map<std::string, std::string> kept;
    for (const auto& [name, content] : contents())
        if (name != "file") kept.emplace(name, content);
    // Only MAX_DAMAGED_COPIES copies remain after five damages.
    ASSERT_EQ(kept.size(), MAX_DAMAGED_COPIES);
    // The map is sorted by name, which must follow creation order: with MAX_DAMAGED_COPIES equal
    // to k, the survivors hold "damage 6-k" through "damage 5".
    int expected = DAMAGES - static_cast<int>(MAX_DAMAGED_COPIES);
    for (const auto& [name, content] : kept) EXPECT_EQ(content, "damage " + std::to_string(++expected)) << name;
    EXPECT_EQ(contents().at("file"), "damage 5");
}

TEST_F(SafeReplaceTest, RecoveryPutsTheBackupBackAndKeepsTheDamage)
{
    write_file(file_, "damaged");
    write_file(backup_, "good");
    fs::permissions(file_, fs::perms(0640));
    // The second field keeps the file's current 0640, which both the restored file and the damaged
    // copy must get.
    const auto copy = recover_from_backup(file_, FileMode{0600, true});
    ASSERT_TRUE(copy);
    // The backup is copied back, not moved, so file.bak still holds "good".
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{
                              {"file", "good"}, {"file.bak", "good"}, {copy->filename().string(), "damaged"}}));
    EXPECT_EQ(mode_of(file_), 0640u);
    EXPECT_EQ(mode_of(*copy), 0640u);

    // Without a backup nothing changes.
    fs::remove(backup_);
    // Without a backup, recovery throws and leaves the file unchanged.
    EXPECT_THROW(recover_from_backup(file_, PRIVATE_FILE_MODE), fs::filesystem_error);
    EXPECT_EQ(contents().at("file"), "good");
}

}  // namespace
}  // namespace ostrel
