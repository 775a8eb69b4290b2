// The files of the state folder: reading them within their size limits,
// replacing them crash-safely with a backup, the resume data index and
// the marker of an unclean shutdown.
#include "ostrel/core/torrent_state_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <libtorrent/bdecode.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "ostrel/core/torrent_journal.hpp"
#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/files/archive.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/files/unique_fd.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

// Every log line of this file goes to the torrent manager's logger under its shared name.
OSTREL_LOGGER(torrent_manager_log::LOGGER_NAME);

// bdecode's default of two million tokens would refuse the resume file of
// a large session whose entries are dictionaries (older files); each token
// costs 8 bytes, and the file size limit bounds them anyway.
constexpr int RESUME_TOKEN_LIMIT = 50'000'000;
// Passed to bdecode as its depth limit: a resume file nested deeper than this fails to load, and
// the error names the byte where decoding stopped.
constexpr int RESUME_DEPTH_LIMIT = 100;

// The default reads errno when the call is made, so it must be called right after the failing
// system call; callers without a failing call pass the code, as the resume loader does with
// ENOENT, giving "cannot open: " followed by the system's text.
std::string errno_text(std::string_view what, int err = errno)
{
    return fmt::format("{}: {}", what, std::generic_category().message(err));
}

}  // namespace

// Returns none when the file does not exist, or when it is not a regular file and
// none_unless_regular is set; every other failure to open, stat or read, a non-regular file, or
// more than `limit` bytes throws std::runtime_error.
std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit, bool none_unless_regular)
{
    // Non-blocking so that a FIFO planted under the name cannot hang the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(errno_text("cannot open"));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(errno_text("cannot stat"));
    // A directory, device or FIFO under the name is refused here, before any read.
    if (!S_ISREG(st.st_mode)) {
        if (none_unless_regular) return std::nullopt;
        throw std::runtime_error("not a regular file");
    }
    const auto too_large = [limit] {
        return std::runtime_error(fmt::format("larger than the {} bytes this daemon reads", limit));
    };
    // Checked before reserving, so an oversized file costs no allocation; for example, with a
    // limit of 100 bytes, a file of 101 bytes stops here.
    if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large();
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A read cut short by a signal is retried rather than failing the load.
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("cannot read"));
        }
        // A read of zero bytes is the end of the file: the content read so far is the result.
        if (n == 0) break;
        // The file may have grown since fstat.
        if (content.size() + static_cast<std::size_t>(n) > limit) throw too_large();
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

namespace {

// Appends to the whole name rather than replacing an extension: "torrents.state" with ".bak" gives
// "torrents.state.bak".
fs::path with_suffix(const fs::path& path, std::string_view suffix)
{
    fs::path out = path;
    out += suffix;
    return out;
}

// The texts that differ between the two files written by replace_keeping_backup.
struct ReplaceTexts {
    std::string_view set_failed;  // path, failure
    std::string_view restoring;   // backup path
};

// Runtime format strings: the set_failed text takes the path and the failure, the restoring text
// the backup path, in that order, matching log_step's arguments.
constexpr ReplaceTexts STATE_TEXTS{"Failed to set new state file {}: {}", "Restoring backup of state from: {}"};
constexpr ReplaceTexts RESUME_TEXTS{"Failed to set new file {}: {}", "Restoring backup from: {}"};

// The format is only known at run time, so it goes through vformat; the source location recorded
// is this function's, not the caller's.
void log_runtime(int level, std::string_view format, fmt::format_args args)
{
    logger().emit(level, std::source_location::current(), fmt::vformat(format, args));
}

// Writes `bytes` to "<path>.tmp", synced; moves the current file to
// "<path>.bak"; moves the new file into place (BackupRule::move_aside): at
// every moment the file or its backup holds a complete earlier version.
ReplaceOutcome replace_keeping_backup(const fs::path& path, std::string_view bytes, const ReplaceTexts& texts)
{
    // Only failures and a restore are logged; the backing_up, writing and placing steps pass
    // silently.
    const auto log_step = [&texts](const ReplaceNote& note) {
        const std::string path_text = note.path.string();
        const std::string backup_text = note.backup.string();
        switch (note.event) {
            case ReplaceEvent::write_failed:
                logger().error("Unable to save {}: {}", path_text, note.reason());
                break;
            case ReplaceEvent::backup_failed:
                logger().error("Unable to backup {} to {}: {}", path_text, backup_text, note.reason());
                break;
            case ReplaceEvent::place_failed: {
                const std::string failure = note.reason();
                log_runtime(log::ERROR, texts.set_failed, fmt::make_format_args(path_text, failure));
                break;
            }
            case ReplaceEvent::restoring:
                log_runtime(log::INFO, texts.restoring, fmt::make_format_args(backup_text));
                break;
            case ReplaceEvent::restore_failed:
                logger().error("Unable to restore {} to {}: {}", backup_text, path_text, note.reason());
                break;
            case ReplaceEvent::backing_up:
            case ReplaceEvent::writing:
            case ReplaceEvent::placing:
                break;
        }
    };
    // The outcome is handed back unchanged so that each caller decides what a failure means.
    return safe_replace(path, bytes, PRIVATE_FILE_MODE, BackupRule::move_aside, log_step);
}

// The bytes to write for `state`, checked to read back as `state` within
// the reader's size limit.
std::string checked_state_bytes(const TorrentManagerState& state)
{
    // Throws StateFormatError when the bytes would not read back as `state`.
    std::string bytes = encode_checked_state(state);
    // Checked against the same limit open_state reads with, so a state too large to load again
    // never replaces a file that does load.
    if (bytes.size() > MAX_STATE_FILE_SIZE)
        throw StateFormatError(
            fmt::format("{} bytes, more than the {} bytes the reader takes", bytes.size(), MAX_STATE_FILE_SIZE));
    return bytes;
}

// The resume data of one candidate file; throws std::runtime_error when it
// cannot be read or is not a bencoded dictionary.
std::optional<ResumeDataIndex> read_resume_data(const fs::path& path)
{
    // The limit matches the one write_encoded_resume_data enforces; a missing file gives none,
    // which the loader treats as a failed candidate.
    auto bytes = read_bounded(path, MAX_RESUME_DATA_FILE_SIZE);
    if (!bytes) return std::nullopt;
    // The index takes the bytes over; its entries are views into them.
    return ResumeDataIndex(std::move(*bytes));
}

// A dictionary of byte strings, keys in byte order as the map keeps them:
// written straight rather than through the engine's entry tree, which
// would copy every torrent's resume data once more while a stop waits.
std::string bencode_resume_data(const ResumeData& data)
{
    // Two bytes for 'd' and 'e', plus each key and value with room for both length prefixes, so
    // the appends below fit in the reservation.
    std::size_t size = 2;
    for (const auto& [id, bytes] : data) size += id.size() + bytes.size() + 2 * MAX_BENCODED_LENGTH_PREFIX;
    std::string out;
    out.reserve(size);
    out += 'd';
    // An entry "ab" holding "xyz" becomes "2:ab3:xyz", and a map of only that entry gives
    // "d2:ab3:xyze".
    for (const auto& [id, bytes] : data) {
        append_bencoded_length(out, id.size());
        out += id;
        append_bencoded_length(out, bytes.size());
        out += bytes;
    }
    out += 'e';
    return out;
}

}  // namespace

// Tries the main file, then its backup, returning the first that decodes; a missing file is passed
// over quietly, and when neither loads the state is empty.
SavedState open_state(const fs::path& state_folder, bool* from_main_file)
{
    const fs::path main = state_folder / STATE_FILE;
    if (from_main_file) *from_main_file = false;
    // The backup is read only when the main file is missing or failed to load.
    for (const fs::path& path : {main, with_suffix(main, ".bak")}) {
        logger().info("Loading torrent state: {}", path.string());
        try {
            const auto bytes = read_bounded(path, MAX_STATE_FILE_SIZE);
            if (!bytes) continue;
            SavedState state = decode_state(*bytes);
            logger().info("Successfully loaded {}", path.string());
            if (from_main_file) *from_main_file = path == main;
            return state;
        } catch (const std::exception& e) {
            logger().error("Unable to load {}: {}", path.string(), e.what());
            // A main file that exists but cannot be loaded has the state folder's files archived
            // before its backup is tried.
            if (path == main)
                archive_state(state_folder, fmt::format("Unable to load {}: {}", path.string(), e.what()));
        }
    }
    return {};
}

// True when every record named exactly the table's fields; also true for an empty state.
bool holds_current_fields(const SavedState& saved)
{
    return std::ranges::all_of(saved, [](const SavedTorrentState& record) { return record.fields.current(); });
}

TorrentManagerState fixup_state(const fs::path& state_folder, const SavedState& saved)
{
    // Copies the records and hands them to the overload that moves them.
    return fixup_state(state_folder, SavedState(saved));
}

TorrentManagerState fixup_state(const fs::path& state_folder, SavedState&& saved)
{
    if (!saved.empty()) {
        // Only the first record's field names decide whether the folder is archived for migration;
        // a failed archive is logged and the state is still returned.
        if (!saved.front().fields.current()) {
            try {
                archive_state(state_folder, "Migration of TorrentState required.");
            } catch (const std::exception& e) {
                logger().error("Unable to update state file to a compatible version: {}", e.what());
            }
        }
    }
    // Decoding already left every missing field at its default.
    return state_of(std::move(saved));
}

bool write_state(const fs::path& state_folder, const TorrentManagerState& state,
                 const std::optional<TorrentManagerState>& previous)
{
    return write_state(state_folder, state, previous ? &*previous : nullptr);
}

bool write_state(const fs::path& state_folder, const TorrentManagerState& state, const TorrentManagerState* previous)
{
    // Returns false without writing when the state equals the previous one.
    if (previous && *previous == state) return false;
    const fs::path path = state_folder / STATE_FILE;
    std::string bytes;
    try {
        bytes = checked_state_bytes(state);
    } catch (const std::exception& e) {
        logger().error("Unable to save {}: {}", path.string(), e.what());
        return false;
    }
    logger().debug("Saving the state of {} torrents to {}", state.torrents.size(), path.string());
    // True only when the new file is in place.
    return replace_keeping_backup(path, bytes, STATE_TEXTS) == ReplaceOutcome::replaced;
}

ResumeDataIndex::ResumeDataIndex(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes)))
{
    lt::error_code ec;
    int error_pos = 0;
    // The entries below are views into *bytes_; the shared pointer keeps those bytes alive with
    // the index and any copy of it.
    const lt::bdecode_node dict = lt::bdecode(*bytes_, ec, &error_pos, RESUME_DEPTH_LIMIT, RESUME_TOKEN_LIMIT);
    // error_pos is the byte offset where decoding failed.
    if (ec) throw std::runtime_error(fmt::format("{} at byte {}", ec.message(), error_pos));
    if (dict.type() != lt::bdecode_node::dict_t) throw std::runtime_error("not a bencoded dictionary");
    entries_.reserve(static_cast<std::size_t>(dict.dict_size()));
    for (int i = 0; i < dict.dict_size(); ++i) {
        const auto [key, value] = dict.dict_at(i);
        // Entries are byte strings; older files held the dictionaries
        // themselves, whose bencoded bytes are the same resume data. Both
        // lie in bytes_, as does the key.
        const std::string_view id(key.data(), key.size());
        if (value.type() == lt::bdecode_node::string_t) {
            const auto data = value.string_value();
            entries_.emplace(id, std::string_view(data.data(), data.size()));
        } else if (value.type() == lt::bdecode_node::dict_t) {
            const auto section = value.data_section();
            entries_.emplace(id, std::string_view(section.data(), static_cast<std::size_t>(section.size())));
        } else {
            // Integers and lists under a torrent's key are left out of the index, logged at debug
            // level only.
            logger().debug("Skipping resume data of {}: not a byte string", std::string(key));
        }
    }
}

// The view points into the index's own buffer and stays valid only while that buffer lives.
std::optional<std::string_view> ResumeDataIndex::find(std::string_view torrent_id) const
{
    const auto entry = entries_.find(torrent_id);
    if (entry == entries_.end()) return std::nullopt;
    return entry->second;
}

// Builds a ResumeData from every entry of the index.
ResumeData ResumeDataIndex::copy() const
{
    ResumeData out;
    for (const auto& [id, data] : entries_) out.emplace(id, data);
    return out;
}

// When no candidate loads, the index is empty and so is the result.
ResumeData load_resume_data_file(const fs::path& state_folder, const fs::path& config_folder, bool warn)
{
    return load_resume_data_index(state_folder, config_folder, warn).copy();
}

ResumeDataIndex load_resume_data_index(const fs::path& state_folder, const fs::path& config_folder, bool warn,
                                       bool* from_main_file)
{
    const fs::path main = state_folder / RESUME_DATA_FILE;
    if (from_main_file) *from_main_file = false;
    // Three candidates in order: the state folder's file, its backup, then the file in the
    // configuration folder; the first that loads wins.
    for (const fs::path& path : {main, with_suffix(main, ".bak"), config_folder / RESUME_DATA_FILE}) {
        logger().debug("Opening {} for load: {}", path.filename().string(), path.string());
        try {
            auto data = read_resume_data(path);
            // A missing file is turned into an ENOENT error so it is logged like any other failed
            // candidate.
            if (!data) throw std::runtime_error(errno_text("cannot open", ENOENT));
            logger().info("Successfully loaded {}: {}", path.filename().string(), path.string());
            if (from_main_file) *from_main_file = path == main;
            return std::move(*data);
        } catch (const std::exception& e) {
            // `warn` only picks the log level; the result is the same either way.
            if (warn) {
                logger().warning("Unable to load {}: {}", path.string(), e.what());
            } else {
                logger().debug("Unable to load {}: {}", path.string(), e.what());
            }
        }
    }
    // None loaded: an empty index.
    return {};
}

void append_bencoded_length(std::string& out, std::size_t length)
{
    // Writes the decimal length and a colon: 12 gives "12:".
    fmt::format_to(std::back_inserter(out), "{}:", length);
}

std::optional<bool> write_resume_data_file(const fs::path& state_folder, ResumeData data, bool write_empty)
{
    // With nothing to save and write_empty unset, no file is touched and the call reports success.
    if (data.empty() && !write_empty) return true;
    std::string bytes;
    try {
        bytes = bencode_resume_data(data);
    } catch (const std::exception& e) {
        logger().error("Unable to save {}: {}", (state_folder / RESUME_DATA_FILE).string(), e.what());
        return false;
    }
    return write_encoded_resume_data(state_folder, bytes);
}

std::optional<bool> write_encoded_resume_data(const fs::path& state_folder, std::string_view bytes)
{
    const fs::path path = state_folder / RESUME_DATA_FILE;
    // The same limit read_resume_data loads with, so a file the reader would refuse is never
    // written.
    if (bytes.size() > MAX_RESUME_DATA_FILE_SIZE) {
        logger().error("Unable to save {}: {} bytes, more than the {} bytes the reader takes", path.string(),
                       bytes.size(), MAX_RESUME_DATA_FILE_SIZE);
        return false;
    }
    // Three answers: true when replaced, none when the new file could not be moved into place,
    // false when writing or backing up failed.
    switch (replace_keeping_backup(path, bytes, RESUME_TEXTS)) {
        case ReplaceOutcome::replaced:
            return true;
        case ReplaceOutcome::place_failed:
            return std::nullopt;
        case ReplaceOutcome::write_failed:
        case ReplaceOutcome::backup_failed:
            break;
    }
    return false;
}

void archive_state(const fs::path& state_folder, std::string_view message)
{
    logger().warning("{}", message);
    const fs::path resume = state_folder / RESUME_DATA_FILE;
    const fs::path state = state_folder / STATE_FILE;
    // Archives the resume data and state files, each with its backup, and the journal together
    // under the given message.
    archive_files("state",
                  {resume, with_suffix(resume, ".bak"), state, with_suffix(state, ".bak"), state_folder / JOURNAL_FILE},
                  std::string(message));
}

bool safe_state_marker_exists(const fs::path& state_folder)
{
    struct stat st {};
    // lstat does not follow a symlink, so any entry under the marker's name counts as the marker.
    return ::lstat((state_folder / SAFE_STATE_MARKER).c_str(), &st) == 0;
}

bool create_safe_state_marker(const fs::path& state_folder)
{
    const fs::path path = state_folder / SAFE_STATE_MARKER;
    // O_NOFOLLOW refuses a symlink at the name, and without O_TRUNC an existing marker keeps its
    // content and only has its times updated.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Null times mean now, for an old marker as for a new one.
    if (fd.get() < 0 || ::futimens(fd.get(), nullptr) != 0 || fd.close() != 0) {
        logger().warning("Unable to create {}: {}", path.string(), errno_text("open"));
        return false;
    }
    return true;
}

bool remove_safe_state_marker(const fs::path& state_folder)
{
    const fs::path path = state_folder / SAFE_STATE_MARKER;
    // A marker that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger().warning("Unable to remove {}: {}", path.string(), errno_text("unlink"));
        return false;
    }
    return true;
}

}  // namespace ostrel::core
