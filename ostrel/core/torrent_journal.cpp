/*
 * Writes, reads and replays the journal of torrent adds and removals kept in the state folder.
 * Each record is a frame: a little-endian length, a CRC-32 of the payload, then the payload. The
 * payload is a kind byte followed either by a torrent id or by one encoded TorrentState and the
 * torrent's metainfo. parse_journal reads the frames after JOURNAL_HEADER until the first one that
 * is cut short or damaged. replay_journal applies the whole frames to the loaded state, cuts the
 * file back to them and rewrites missing torrent files from their metainfo. JournalFile appends
 * records with fdatasync and writes torrent files unsynced, counting them; it syncs them with
 * syncfs before replace drops the journal that held their bytes.
 */
#include "ostrel/core/torrent_journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "ostrel/core/torrent_manager_log.hpp"
#include "ostrel/files/archive.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/files/temp_name.hpp"
#include "ostrel/files/unique_fd.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER(torrent_manager_log::LOGGER_NAME);

constexpr char ADD_KIND = 'A';
constexpr char REMOVE_KIND = 'R';
// A frame starts with the payload's length and its CRC-32, four bytes each.
constexpr std::size_t FRAME_SIZE = 8;

void put_u32(std::string& out, std::uint32_t value)
{
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    // Each byte goes through unsigned char so that a byte above 0x7f does not sign-extend into the
    // higher bits. The caller must make sure four bytes follow at.
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return value;
}

std::uint32_t checksum(std::string_view bytes)
{
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt at a time.
    while (!bytes.empty()) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
        bytes.remove_prefix(n);
    }
    return static_cast<std::uint32_t>(crc);
}

std::string framed(const std::string& payload)
{
    // A payload larger than any journal file read_journal_bytes accepts could never be read back.
    if (payload.size() > MAX_JOURNAL_FILE_SIZE)
        throw StateFormatError(fmt::format("a journal record of {} bytes", payload.size()));
    std::string out;
    out.reserve(FRAME_SIZE + payload.size());
    // Length, then checksum, then payload: the layout parse_journal expects.
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    put_u32(out, checksum(payload));
    out += payload;
    return out;
}

// The entry a whole payload holds; throws StateFormatError.
JournalEntry decode_payload(std::string_view payload)
{
    if (payload.empty()) throw StateFormatError("an empty record");
    const char kind = payload.front();
    payload.remove_prefix(1);
    if (kind == REMOVE_KIND) {
        // A removal's payload after the kind byte is the torrent id alone, and it must not be
        // empty.
        if (payload.empty()) throw StateFormatError("a removal without a torrent id");
        return JournalRemove{std::string(payload)};
    }
    if (kind != ADD_KIND) throw StateFormatError(fmt::format("a record of unknown kind {:?}", kind));
    // An add holds a four-byte length, that many bytes of encoded state, and then the metainfo in
    // whatever remains, possibly nothing. Example: 'A', length 100, 100 bytes of state, then 3000
    // bytes of metainfo.
    if (payload.size() < 4) throw StateFormatError("an add cut short");
    const std::size_t length = get_u32(payload, 0);
    payload.remove_prefix(4);
    if (length > payload.size()) throw StateFormatError("an add cut short");
    TorrentManagerState state = state_of(decode_state(payload.substr(0, length)));
    // The state must decode to exactly one torrent record; any other count makes the whole record
    // unusable.
    if (state.torrents.size() != 1)
        throw StateFormatError(fmt::format("an add of {} records instead of one", state.torrents.size()));
    return JournalAdd{std::move(state.torrents.front()), std::string(payload.substr(length))};
}

// The default argument is evaluated at the call, so it captures errno before any formatting runs.
std::string errno_text(std::string_view call, const fs::path& path, int err = errno)
{
    return fmt::format("{} {}: {}", call, path.string(), std::generic_category().message(err));
}

// Passed as the failure callback of create_temp_beside and write_all, turning an errno into a
// filesystem_error.
[[noreturn]] void fail_file(const char* call, const fs::path& file, int err)
{
    throw fs::filesystem_error(call, file, std::error_code(err, std::generic_category()));
}

fs::path torrent_file_path(const fs::path& folder, const std::string& torrent_id)
{
    return folder / (torrent_id + ".torrent");
}

// Puts the torrent file in place through a temporary file beside it;
// synced only with `sync`.
void write_torrent_file(const fs::path& folder, const std::string& torrent_id, std::string_view bytes, bool sync)
{
    const fs::path path = torrent_file_path(folder, torrent_id);
    std::optional<fs::path> temp;
    try {
        // The temporary file lies in the same folder, so the rename replaces the torrent file in
        // one step: a reader sees either the old bytes or the new ones, never a mix.
        OpenTempFile created = create_temp_beside(path, PRIVATE_FILE_MODE.bits, ".", fail_file);
        const UniqueFd fd(created.fd);
        temp = std::move(created.path);
        write_all(fd.get(), bytes, *temp, fail_file);
        if (sync && ::fsync(fd.get()) != 0) fail_file("fsync", *temp, errno);
        if (::rename(temp->c_str(), path.c_str()) != 0) fail_file("rename", path, errno);
    } catch (const std::exception& e) {
        logger().error("Unable to save torrent file to: {}", e.what());
        // Failures are only logged and the caller is not told; the temporary file is removed if it
        // had been created.
        std::error_code ec;
        if (temp) fs::remove(*temp, ec);
    }
}

std::optional<std::string> read_journal_bytes(const fs::path& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO at the journal's path, and the S_ISREG test
    // then refuses it. A missing journal gives nullopt, not an error.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(errno_text("cannot open", path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(errno_text("cannot stat", path));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path.string() + " is not a regular file");
    // The size limit is checked before the buffer is allocated from st_size.
    if (static_cast<std::uint64_t>(st.st_size) > MAX_JOURNAL_FILE_SIZE)
        throw std::runtime_error(
            fmt::format("{} is larger than the {} bytes this daemon reads", path.string(), MAX_JOURNAL_FILE_SIZE));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(errno_text("cannot read", path));
        // A file that shrank after fstat ends the read early; the buffer is then cut back to what
        // was read.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

std::string encode_journal_add(const TorrentState& record, std::string_view metainfo)
{
    TorrentManagerState one;
    one.torrents.push_back(record);
    const std::string state = encode_state(one);
    std::string payload;
    // Five bytes cover the kind and the state's length.
    payload.reserve(5 + state.size() + metainfo.size());
    payload.push_back(ADD_KIND);
    put_u32(payload, static_cast<std::uint32_t>(state.size()));
    payload += state;
    // The metainfo runs to the end of the payload, so it needs no length of its own.
    payload += metainfo;
    return framed(payload);
}

std::string encode_journal_remove(std::string_view torrent_id)
{
    std::string payload(1, REMOVE_KIND);
    payload += torrent_id;
    return framed(payload);
}

JournalContent parse_journal(std::string_view bytes)
{
    JournalContent content;
    if (bytes.size() < JOURNAL_HEADER.size()) {
        // A file shorter than the header counts as a header still being written when it is a
        // prefix of it, the empty file included. It gives no entries and no problem, with
        // whole_size 0.
        if (!JOURNAL_HEADER.starts_with(bytes)) content.problem = "not a journal of torrents";
        return content;
    }
    if (!bytes.starts_with(JOURNAL_HEADER)) {
        content.problem = "not a journal of torrents";
        return content;
    }
    std::size_t at = JOURNAL_HEADER.size();
    // whole_size marks the end of the last whole frame; replay cuts the file back to it.
    content.whole_size = at;
    while (at < bytes.size()) {
        if (bytes.size() - at < FRAME_SIZE) {
            content.problem = fmt::format("a record cut short at byte {}", at);
            break;
        }
        const std::size_t length = get_u32(bytes, at);
        const std::uint32_t sum = get_u32(bytes, at + 4);
        // Compared with the bytes left rather than by adding at and length, which could overflow;
        // the check above keeps the subtraction from wrapping.
        if (bytes.size() - at - FRAME_SIZE < length) {
            content.problem = fmt::format("a record cut short at byte {}", at);
            break;
        }
        const std::string_view payload = bytes.substr(at + FRAME_SIZE, length);
        // A bad checksum, like a short frame, ends the parse, because the length that would lead
        // to the next frame may itself be damaged.
        if (checksum(payload) != sum) {
            content.problem = fmt::format("a damaged record at byte {}", at);
            break;
        }
        try {
            content.entries.push_back(decode_payload(payload));
        } catch (const std::exception& e) {
            // The frame is whole: only this record is lost.
            logger().error("Skipping record at byte {} of {}: {}", at, JOURNAL_FILE, e.what());
        }
        at += FRAME_SIZE + length;
        content.whole_size = at;
    }
    return content;
}

JournalReplay apply_journal(TorrentManagerState& state, const std::vector<JournalEntry>& entries, bool to_top)
{
    JournalReplay replay;
    auto& records = state.torrents;
    // Removals drop the id from the records and from this replay's adds. An add whose id is
    // already among the records, from the state or an earlier add, is skipped. An id removed and
    // then added again ends up added, at the end of the records.
    auto find = [&records](const std::string& id) {
        return std::ranges::find_if(records, [&id](const TorrentState& r) { return r.torrent_id == id; });
    };
    // Ids added by this replay and still present at its end.
    std::set<std::string> added;
    for (const JournalEntry& entry : entries) {
        if (const auto* removal = std::get_if<JournalRemove>(&entry)) {
            replay.removed.insert(removal->torrent_id);
            added.erase(removal->torrent_id);
            if (const auto it = find(removal->torrent_id); it != records.end()) records.erase(it);
            continue;
        }
        const TorrentState& record = std::get<JournalAdd>(entry).record;
        if (find(record.torrent_id) != records.end()) continue;
        records.push_back(record);
        added.insert(record.torrent_id);
    }
    // The records of the adds keep the order of their adds, beyond every
    // queue position of the others.
    // Records without a position load as if at -1.
    int low = -1;
    int high = -1;
    // Example: other records at queue positions 0, 1 and 2 plus two adds, A then B, give A 3 and B
    // 4; with to_top they give A -2 and B -3.
    for (const TorrentState& r : records) {
        if (added.contains(r.torrent_id) || !r.queue) continue;
        low = std::min(low, *r.queue);
        high = std::max(high, *r.queue);
    }
    for (TorrentState& r : records) {
        if (!added.contains(r.torrent_id)) continue;
        // Adds take positions in record order, which is the order of their adds, since each add
        // was pushed at the end.
        r.queue = to_top ? --low : ++high;
    }
    // Counts ids added and not later removed, not add entries.
    replay.added = added.size();
    return replay;
}

JournalContent read_journal(const fs::path& state_folder)
{
    // Unlike in replay_journal, read failures throw to the caller here; a missing journal gives
    // empty content.
    const auto bytes = read_journal_bytes(state_folder / JOURNAL_FILE);
    return bytes ? parse_journal(*bytes) : JournalContent{};
}

JournalReplay replay_journal(const fs::path& state_folder, TorrentManagerState& state, bool to_top)
{
    const fs::path path = state_folder / JOURNAL_FILE;
    std::optional<std::string> bytes;
    try {
        bytes = read_journal_bytes(path);
    } catch (const std::exception& e) {
        // An unreadable journal is archived and removed, and the state loads without it.
        logger().error("Unable to load {}: {}", path.string(), e.what());
        archive_files("state", {path}, fmt::format("Unable to load {}: {}", path.string(), e.what()));
        std::error_code ec;
        fs::remove(path, ec);
        return {};
    }
    if (!bytes) return {};
    JournalContent content = parse_journal(*bytes);
    if (content.problem) {
        const std::string message = fmt::format("{} ends early: {}", path.string(), *content.problem);
        logger().warning("{}", message);
        // Appends go after the last whole record, where a later read finds
        // them; a journal without a whole header starts over.
        if (content.whole_size == 0) {
            archive_files("state", {path}, message);
            std::error_code ec;
            fs::remove(path, ec);
        } else if (::truncate(path.c_str(), static_cast<off_t>(content.whole_size)) != 0) {
            logger().error("Unable to cut {} back: {}", path.string(), std::strerror(errno));
        } else {
            // After the truncation, the file is synced so the shorter length lasts across a crash.
            const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            if (fd.get() < 0 || ::fsync(fd.get()) != 0)
                logger().error("Unable to sync {}: {}", path.string(), std::strerror(errno));
        }
    }
    // With no whole entries, the state is left as it was.
    if (content.entries.empty()) return {};
    JournalReplay replay = apply_journal(state, content.entries, to_top);
    // The journal holds the metainfo of torrents whose files were written
    // without a sync: a kill may have lost them.
    std::set<std::string> kept;
    for (const TorrentState& r : state.torrents) kept.insert(r.torrent_id);
    for (const JournalEntry& entry : content.entries) {
        const auto* add = std::get_if<JournalAdd>(&entry);
        // Only adds whose torrent survived the replay and that carry metainfo are written, and
        // only where the torrent file is missing; these writes are synced.
        if (!add || add->metainfo.empty() || !kept.contains(add->record.torrent_id)) continue;
        std::error_code ec;
        const fs::path file = torrent_file_path(state_folder, add->record.torrent_id);
        if (!fs::exists(file, ec)) write_torrent_file(state_folder, add->record.torrent_id, add->metainfo, true);
    }
    sync_folder(state_folder);
    logger().info("Replayed {} changes of {}: {} torrents added, {} removed", content.entries.size(), path.string(),
                  replay.added, replay.removed.size());
    return replay;
}

JournalFile::JournalFile(fs::path state_folder) : folder_(std::move(state_folder)), path_(folder_ / JOURNAL_FILE) {}

JournalFile::~JournalFile()
{
    if (fd_ >= 0) ::close(fd_);
}

// Opens once and keeps the descriptor for later appends. O_NOFOLLOW refuses a symbolic link at the
// journal's path, and O_APPEND puts each write at the current end.
bool JournalFile::open_for_append()
{
    if (fd_ >= 0) return true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logger().error("Unable to open {}", errno_text("", path_));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        logger().error("Unable to open {}", errno_text("", path_));
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // An empty file, whether new or left by a failed header write, gets the header first.
    if (st.st_size == 0) {
        // A new file: its name must survive a crash as its records do.
        try {
            write_all(fd_, JOURNAL_HEADER, path_, fail_file);
        } catch (const std::exception& e) {
            logger().error("Unable to save {}: {}", path_.string(), e.what());
            ::close(std::exchange(fd_, -1));
            return false;
        }
        sync_folder(folder_);
    }
    return true;
}

bool JournalFile::append(const std::vector<std::pair<std::string, std::string>>& metainfo_files,
                         std::string_view records)
{
    // Torrent files are written first and unsynced. The counter rises once per call that wrote
    // any, and sync_files compares it with the count already synced.
    for (const auto& [id, bytes] : metainfo_files) write_torrent_file(folder_, id, bytes, false);
    if (!metainfo_files.empty()) files_written_.fetch_add(1);
    // With no records, the journal is neither opened nor created.
    if (records.empty()) return true;
    if (!open_for_append()) return false;
    try {
        write_all(fd_, records, path_, fail_file);
        // The records reach the disk before true is returned. Any failure closes the descriptor,
        // so the next append reopens the file.
        if (::fdatasync(fd_) != 0) fail_file("fdatasync", path_, errno);
    } catch (const std::exception& e) {
        logger().error("Unable to save {}: {}", path_.string(), e.what());
        ::close(std::exchange(fd_, -1));
        return false;
    }
    return true;
}

bool JournalFile::sync_files()
{
    // Read before the sync: files an append writes meanwhile may miss it.
    const std::uint64_t written = files_written_.load();
    if (files_synced_.load() >= written) return true;
    const UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs flushes the whole filesystem that holds the folder, which covers every torrent file
    // written there unsynced.
    if (folder.get() < 0 || ::syncfs(folder.get()) != 0) {
        logger().error("Unable to sync the torrent files in {}: {}", folder_.string(), std::strerror(errno));
        return false;
    }
    // Two syncs may end in either order: the count only grows.
    std::uint64_t synced = files_synced_.load();
    // Raises files_synced_ to written unless another sync already raised it that far or further;
    // each failed compare_exchange_weak reloads synced.
    while (synced < written && !files_synced_.compare_exchange_weak(synced, written)) {
    }
    return true;
}

bool JournalFile::replace(std::string_view records)
{
    // The journal about to go held these files' bytes.
    if (!sync_files()) return false;
    // The next append reopens whatever file replace leaves behind.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (records.empty()) {
        // A journal left behind by a failed removal only repeats what
        // torrents.state holds.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            logger().error("Unable to remove {}", errno_text("", path_));
            return false;
        }
        return true;
    }
    // The new journal is the header plus the given records, put in place by safe_replace with no
    // backup; only write and place failures are logged.
    std::string bytes(JOURNAL_HEADER);
    bytes += records;
    const auto log_step = [](const ReplaceNote& note) {
        if (note.event == ReplaceEvent::write_failed || note.event == ReplaceEvent::place_failed)
            logger().error("Unable to save {}: {}", note.path.string(), note.reason());
    };
    return safe_replace(path_, bytes, PRIVATE_FILE_MODE, BackupRule::none, log_step) == ReplaceOutcome::replaced;
}

}  // namespace ostrel::core
