/*
 * Computes the v1 SHA-1 piece hashes and the v2 per-file SHA-256 merkle roots and piece layers of
 * a HashRequest, reading each byte once. The constructor lays the files and pads out as one v1
 * view and cuts the work into ordered jobs of about JOB_BYTES. run hands the jobs to worker
 * threads, or runs them on the calling thread when there is at most one. Each worker writes only
 * the result slots of its own pieces, so workers need no lock while hashing. Once every job is
 * done, finish_files folds each file's piece roots into its root on the calling thread.
 */
#include "ostrel/torrent/piece_hasher.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// Work is handed to threads in jobs of about this much data: large enough
// that the hand-over costs nothing, small enough to keep every core busy
// until the end and progress moving.
constexpr std::int64_t JOB_BYTES = std::int64_t{4} << 20;
// Reads are this size at most, so that the bytes read are still in the
// core's cache when both hashes go over them.
constexpr std::int64_t READ_CHUNK = std::int64_t{256} << 10;
// Each v1 piece hash fills this many bytes of `pieces`, so piece p lives at p * SHA1_SIZE.
constexpr std::size_t SHA1_SIZE = 20;

// Pad bytes are fed from this buffer in pieces of at most READ_CHUNK, so any pad length can be
// hashed without allocating.
const std::array<unsigned char, READ_CHUNK> ZEROS{};

// The algorithms are looked up once: an implicit lookup on every digest
// would cost more than hashing one 16 KiB block.
struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using FetchedMd = std::unique_ptr<EVP_MD, MdFree>;

// Both algorithms are fetched on the first call, whichever is asked for, and C++ makes that
// one-time initialisation thread-safe. A failed fetch stays null, so every later call for it
// throws again.
const EVP_MD* fetched(const char* name)
{
    static const FetchedMd sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    static const FetchedMd sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    const EVP_MD* md = std::strcmp(name, "SHA1") == 0 ? sha1.get() : sha256.get();
    if (md == nullptr) throw std::runtime_error(std::string("OpenSSL offers no ") + name);
    return md;
}

// Each Worker owns its own pair of Digests; a context is reused through init for every hash rather
// than created anew.
class Digest {
public:
    explicit Digest(const char* name) : md_(fetched(name)), ctx_(EVP_MD_CTX_new())
    {
        if (!ctx_) throw std::bad_alloc();
    }
    // Has to run before each sequence of update calls, since final leaves the context finished.
    void init() { check(EVP_DigestInit_ex2(ctx_.get(), md_, nullptr)); }
    void update(const void* data, std::size_t size) { check(EVP_DigestUpdate(ctx_.get(), data, size)); }
    void final(unsigned char* out) { check(EVP_DigestFinal_ex(ctx_.get(), out, nullptr)); }

private:
    static void check(int ok)
    {
        if (ok != 1) throw std::runtime_error("digest failed");
    }
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    const EVP_MD* md_;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// An inner merkle node: the SHA-256 of the left child's 32 bytes followed by the right child's.
Sha256Hash hash_pair(const Sha256Hash& left, const Sha256Hash& right, Digest& sha256)
{
    Sha256Hash out;
    sha256.init();
    sha256.update(left.data(), left.size());
    sha256.update(right.data(), right.size());
    sha256.final(out.data());
    return out;
}

// The root of a tree of `leaf_count` leaves (a power of two) whose first
// leaves are `nodes` and whose others are `pad`. Works in place on `nodes`.
Sha256Hash merkle_root(std::vector<Sha256Hash>& nodes, std::int64_t leaf_count, Sha256Hash pad, Digest& sha256)
{
    // Each round halves the level, pairing a lone last node with `pad`, which climbs one level
    // too. Example: leaves a, b, c with leaf_count 4 give [H(a,b), H(c,pad)], then a single node,
    // two rounds in all. `nodes` must not be empty; with leaf_count 1 the first leaf comes back
    // unchanged.
    while (leaf_count > 1) {
        const std::size_t n = nodes.size();
        const std::size_t half = (n + 1) / 2;
        for (std::size_t i = 0; i < half; ++i)
            nodes[i] = hash_pair(nodes[2 * i], 2 * i + 1 < n ? nodes[2 * i + 1] : pad, sha256);
        nodes.resize(half);
        pad = hash_pair(pad, pad, sha256);
        leaf_count /= 2;
    }
    return nodes.front();
}

// The root of a piece made entirely of missing blocks.
Sha256Hash zero_piece_root(std::int64_t piece_length, Digest& sha256)
{
    // A missing block counts as an all-zero leaf; each round builds the next level up. Example: a
    // 64 KiB piece has 4 leaves and takes two rounds.
    Sha256Hash node{};
    for (std::int64_t leaves = piece_length / V2_BLOCK_LENGTH; leaves > 1; leaves /= 2)
        node = hash_pair(node, node, sha256);
    return node;
}

[[noreturn]] void throw_read_error(const fs::path& path, int error)
{
    throw fs::filesystem_error("Unable to read the file", path, std::error_code(error, std::generic_category()));
}

// One worker's open file; jobs mostly read one file after another, so one
// descriptor at a time is enough.
class FileReader {
public:
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { close(); }

    // Loops because pread may return fewer bytes than asked; an EINTR read is simply retried.
    void read(std::size_t index, const fs::path& path, std::int64_t offset, unsigned char* out, std::int64_t size)
    {
        open(index, path);
        while (size > 0) {
            const ssize_t got = ::pread(fd_, out, static_cast<std::size_t>(size), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw_read_error(path, errno);
            // The file got shorter since it was listed: its hashes would be
            // of bytes that are not there.
            if (got == 0)
                throw fs::filesystem_error("The file got shorter while it was hashed", path,
                                           std::make_error_code(std::errc::io_error));
            out += got;
            offset += got;
            size -= got;
        }
    }

private:
    void open(std::size_t index, const fs::path& path)
    {
        // Files are told apart by their index in the request, so a run of reads from one file
        // keeps its descriptor.
        if (fd_ >= 0 && index == index_) return;
        close();
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw_read_error(path, errno);
        index_ = index;
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // -1 when no file is open.
    int fd_ = -1;
    std::size_t index_ = 0;
};

// Everything one thread needs to hash, so that no hashing state is shared; `leaves` keeps its
// capacity from piece to piece.
struct Worker {
    Digest sha1{"SHA1"};
    Digest sha256{"SHA256"};
    FileReader reader;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(READ_CHUNK);
    std::vector<Sha256Hash> leaves;
};

// A stretch of the v1 view: a file's bytes or a pad's zeros.
struct Segment {
    // Segments are pushed in v1 order and none is empty, so the starts rise strictly and the first
    // one is at 0; both lookups by upper_bound rely on this.
    std::int64_t v1_start;
    std::int64_t length;
    std::int64_t data_start;  // data bytes before it
    std::size_t file;         // meaningful when is_file
    bool is_file;
};

// A piece within a file, or for a v1-only job a piece of the whole v1 view, with file left at 0.
struct Position {
    std::size_t file = 0;
    std::int64_t piece = 0;
};

// A run of consecutive pieces: v1 pieces [begin.piece, end.piece) of the
// v1 view for a v1-only request, else file pieces from (file, piece) up to
// but not including `end`.
struct HashJob {
    Position begin;
    Position end;
    std::int64_t bytes_end = 0;   // data bytes hashed once every job up to this one is
    std::int64_t pieces_end = 0;  // v1 pieces, likewise
};

class ContentHasher {
public:
    // The order matters: planning needs the layout, and the result buffers are sized from the
    // counts the layout finds.
    explicit ContentHasher(const HashRequest& request) : request_(request), piece_length_(request.piece_length)
    {
        check_request();
        lay_out_v1_view();
        if (request_.v2)
            plan_file_jobs();
        else
            plan_v1_jobs();
        // Sized up front so that workers write their hashes straight into place; pieces that run
        // in parallel touch disjoint bytes.
        result_.pieces.resize(request_.v1 ? static_cast<std::size_t>(v1_piece_count_) * SHA1_SIZE : 0);
        // One slot per piece of each file; an empty file gets none.
        piece_roots_.resize(request_.v2 ? request_.files.size() : 0);
        for (std::size_t f = 0; f < piece_roots_.size(); ++f)
            piece_roots_[f].resize(static_cast<std::size_t>(ceil_div(request_.files[f].length, piece_length_)));
    }

    // With no jobs (no non-empty file, no pad) the thread count is 0 and the inline run does
    // nothing. result_ is moved out, so run is meant to be called once.
    ContentHashes run(const HashProgress& progress)
    {
        const std::size_t threads =
            std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()), jobs_.size());
        if (threads <= 1)
            run_inline(progress);
        else
            run_parallel(threads, progress);
        if (request_.v2) finish_files();
        return std::move(result_);
    }

private:
    void check_request() const
    {
        if (piece_length_ <= 0) throw std::logic_error("piece length must be positive");
        if (request_.v2 &&
            (!std::has_single_bit(static_cast<std::uint64_t>(piece_length_)) || piece_length_ < V2_BLOCK_LENGTH))
            throw std::logic_error("v2 piece length must be a power of two of at least one block");
    }

    // Example in hybrid with a 16384-byte piece: a 10000-byte file leaves a gap of 6384, so its
    // pad may be at most 6384. The next non-empty file must then start on a multiple of 16384.
    void lay_out_v1_view()
    {
        std::int64_t v1 = 0;
        std::int64_t data = 0;
        for (std::size_t f = 0; f < request_.files.size(); ++f) {
            const auto& file = request_.files[f];
            if (request_.v1 && request_.v2 && file.length > 0) {
                const std::int64_t gap = (piece_length_ - file.length % piece_length_) % piece_length_;
                if (v1 % piece_length_ != 0 || file.pad_after > gap)
                    throw std::logic_error("hybrid files must be aligned to pieces");
            }
            file_v1_start_.push_back(v1);
            // Empty files get a start but no segment.
            if (file.length > 0) segments_.push_back({v1, file.length, data, f, true});
            v1 += file.length;
            data += file.length;
            if (file.pad_after > 0) segments_.push_back({v1, file.pad_after, data, 0, false});
            v1 += file.pad_after;
        }
        v1_length_ = v1;
        v1_piece_count_ = ceil_div(v1, piece_length_);
    }

    // Data bytes before the offset `v1` of the v1 view.
    std::int64_t data_before(std::int64_t v1) const
    {
        // Finds the last segment starting before `v1`; pads add nothing. Example: file A of 10000
        // bytes, pad of 6384, then file B. data_before(20000) lands in B, giving 10000 + 3616 =
        // 13616.
        auto it = std::ranges::upper_bound(segments_, v1 - 1, {}, &Segment::v1_start);
        if (it == segments_.begin()) return 0;
        const Segment& s = *std::prev(it);
        return s.data_start + (s.is_file ? std::min(v1 - s.v1_start, s.length) : 0);
    }

    void plan_v1_jobs()
    {
        // Example: a 256 KiB piece gives 16 pieces per job; a piece of 4 MiB or more gives 1.
        const std::int64_t per_job = std::max<std::int64_t>(1, JOB_BYTES / piece_length_);
        for (std::int64_t p = 0; p < v1_piece_count_; p += per_job) {
            const std::int64_t end = std::min(p + per_job, v1_piece_count_);
            // The last piece may end before a full piece length, hence the clamp to the view's
            // length.
            jobs_.push_back({{0, p}, {0, end}, data_before(std::min(end * piece_length_, v1_length_)), end});
        }
    }

    // Walks every file's pieces in order and closes a job once it holds at least JOB_BYTES, so a
    // job may span several files. Empty files have no pieces and are passed over.
    void plan_file_jobs()
    {
        Position begin;
        std::int64_t bytes = 0;
        std::int64_t job_bytes = 0;
        std::int64_t pieces_end = 0;
        for (std::size_t f = 0; f < request_.files.size(); ++f) {
            const std::int64_t length = request_.files[f].length;
            const std::int64_t count = ceil_div(length, piece_length_);
            for (std::int64_t k = 0; k < count; ++k) {
                // The last piece of a file is short. Example: 40000 bytes in 16384-byte pieces
                // gives 16384, 16384 and 7232.
                const std::int64_t portion = std::min(piece_length_, length - k * piece_length_);
                bytes += portion;
                job_bytes += portion;
                // In hybrid, files are aligned, so a file's piece k is v1 piece start/piece_length
                // + k. For v2 alone this stays 0.
                if (request_.v1) pieces_end = file_v1_start_[f] / piece_length_ + k + 1;
                if (job_bytes >= JOB_BYTES) {
                    const Position end = k + 1 < count ? Position{f, k + 1} : Position{f + 1, 0};
                    jobs_.push_back({begin, end, bytes, pieces_end});
                    begin = end;
                    job_bytes = 0;
                }
            }
        }
        // The remainder runs to the end of the request, written as the position past the last
        // file.
        if (job_bytes > 0) jobs_.push_back({begin, {request_.files.size(), 0}, bytes, pieces_end});
    }

    void run_job(const HashJob& job, Worker& worker)
    {
        if (!request_.v2) {
            for (std::int64_t p = job.begin.piece; p < job.end.piece; ++p) hash_v1_piece(p, worker);
            return;
        }
        Position at = job.begin;
        while (at.file < job.end.file || (at.file == job.end.file && at.piece < job.end.piece)) {
            // Steps over empty files and over a position just past a file's last piece.
            if (at.piece * piece_length_ >= request_.files[at.file].length) {
                at = {at.file + 1, 0};
                continue;
            }
            hash_file_piece(at.file, at.piece, worker);
            ++at.piece;
        }
    }

    void hash_v1_piece(std::int64_t piece, Worker& w)
    {
        std::int64_t at = piece * piece_length_;
        const std::int64_t end = std::min(at + piece_length_, v1_length_);
        // The view's first segment starts at 0, so prev always finds the segment holding `at`. A
        // piece can span several segments (file ends, pads, next files), walked in order.
        auto it = std::prev(std::ranges::upper_bound(segments_, at, {}, &Segment::v1_start));
        w.sha1.init();
        while (at < end) {
            const Segment& s = *it;
            const std::int64_t take = std::min(end, s.v1_start + s.length) - at;
            for (std::int64_t done = 0; done < take;) {
                const std::int64_t n = std::min(READ_CHUNK, take - done);
                if (s.is_file) {
                    const auto& file = request_.files[s.file];
                    // The file offset is this piece's distance into the segment plus what has been
                    // read of it so far.
                    w.reader.read(s.file, file.source, at - s.v1_start + done, w.buffer.data(), n);
                    w.sha1.update(w.buffer.data(), static_cast<std::size_t>(n));
                } else {
                    w.sha1.update(ZEROS.data(), static_cast<std::size_t>(n));
                }
                done += n;
            }
            at += take;
            ++it;
        }
        w.sha1.final(reinterpret_cast<unsigned char*>(result_.pieces.data()) + piece * SHA1_SIZE);
    }

    // Reads the piece in READ_CHUNK parts and hashes each 16 KiB block into a leaf. In hybrid it
    // feeds the same bytes to SHA-1 too. READ_CHUNK is a multiple of the block length, so only a
    // file's last block can be short.
    void hash_file_piece(std::size_t f, std::int64_t k, Worker& w)
    {
        const HashInput& file = request_.files[f];
        const std::int64_t offset = k * piece_length_;
        const std::int64_t portion = std::min(piece_length_, file.length - offset);
        w.leaves.clear();
        if (request_.v1) w.sha1.init();
        for (std::int64_t done = 0; done < portion;) {
            const std::int64_t n = std::min(READ_CHUNK, portion - done);
            w.reader.read(f, file.source, offset + done, w.buffer.data(), n);
            // Both hashes go over one block while it is in the cache.
            for (std::int64_t b = 0; b < n; b += V2_BLOCK_LENGTH) {
                const auto size = static_cast<std::size_t>(std::min(V2_BLOCK_LENGTH, n - b));
                Sha256Hash& leaf = w.leaves.emplace_back();
                w.sha256.init();
                w.sha256.update(w.buffer.data() + b, size);
                w.sha256.final(leaf.data());
                if (request_.v1) w.sha1.update(w.buffer.data() + b, size);
            }
            done += n;
        }
        if (request_.v1) {
            // The v1 view puts the file's pad inside its last piece, so the v1 hash of that piece
            // takes the zeros as well.
            if (offset + portion == file.length)
                for (std::int64_t pad = file.pad_after; pad > 0; pad -= READ_CHUNK)
                    w.sha1.update(ZEROS.data(), static_cast<std::size_t>(std::min(pad, READ_CHUNK)));
            const std::int64_t v1_piece = file_v1_start_[f] / piece_length_ + k;
            w.sha1.final(reinterpret_cast<unsigned char*>(result_.pieces.data()) + v1_piece * SHA1_SIZE);
        }
        // A file of one piece gets a tree just big enough for its blocks;
        // longer files give every piece the full width.
        const std::int64_t leaf_count = file.length > piece_length_
                                            ? piece_length_ / V2_BLOCK_LENGTH
                                            : static_cast<std::int64_t>(std::bit_ceil(w.leaves.size()));
        // Missing leaves count as all-zero hashes. Example: a 100000-byte file in 64 KiB pieces
        // ends with a piece of 3 blocks, padded to 4.
        piece_roots_[f][static_cast<std::size_t>(k)] = merkle_root(w.leaves, leaf_count, Sha256Hash{}, w.sha256);
    }

    // Runs on the calling thread after every job, with its own Digest. A missing piece is padded
    // with the root of an all-zero piece.
    void finish_files()
    {
        Digest sha256("SHA256");
        const Sha256Hash pad = zero_piece_root(piece_length_, sha256);
        result_.files.resize(request_.files.size());
        for (std::size_t f = 0; f < request_.files.size(); ++f) {
            auto& roots = piece_roots_[f];
            auto& out = result_.files[f];
            // An empty file keeps no pieces_root.
            if (roots.empty()) continue;
            if (roots.size() > 1) {
                out.piece_layer.reserve(roots.size() * sizeof(Sha256Hash));
                for (const auto& root : roots) out.piece_layer.append(root.begin(), root.end());
            }
            // The piece layer has to be copied first, because merkle_root overwrites `roots` in
            // place. Example: 3 pieces are padded to 4; a single piece is its own root.
            out.pieces_root = merkle_root(roots, static_cast<std::int64_t>(std::bit_ceil(roots.size())), pad, sha256);
        }
    }

    // One worker does every job in order, reporting after each one.
    void run_inline(const HashProgress& progress)
    {
        Worker worker;
        for (const HashJob& job : jobs_) {
            run_job(job, worker);
            if (progress) progress(job.bytes_end, job.pieces_end);
        }
    }

    // Workers take jobs in order; this thread reports each finished prefix
    // of jobs, so progress comes in order however the workers interleave.
    void run_parallel(std::size_t thread_count, const HashProgress& progress)
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<char> done(jobs_.size(), 0);
        std::exception_ptr failure;
        // fetch_add hands each job index to exactly one worker.
        std::atomic<std::size_t> next_job{0};

        auto work = [&](std::stop_token stop) {
            try {
                Worker worker;
                // The stop token only ends the loop between jobs: a job under way runs to its end.
                for (std::size_t j = next_job++; j < jobs_.size() && !stop.stop_requested(); j = next_job++) {
                    run_job(jobs_[j], worker);
                    const std::lock_guard lock(mutex);
                    done[j] = 1;
                    changed.notify_all();
                }
            } catch (...) {
                const std::lock_guard lock(mutex);
                // Only the first failure is kept. The others are dropped, and the worker ends
                // either way.
                if (!failure) failure = std::current_exception();
                changed.notify_all();
            }
        };
        std::vector<std::jthread> threads;
        threads.reserve(thread_count);
        // jthreads ask their workers to stop and join them when they go out
        // of scope, also when a failure or a progress call ends this early.
        for (std::size_t i = 0; i < thread_count; ++i) threads.emplace_back(work);

        std::size_t reported = 0;
        while (reported < jobs_.size()) {
            std::size_t ready = reported;
            {
                std::unique_lock lock(mutex);
                // Wakes when the oldest unreported job is done, or on any failure.
                changed.wait(lock, [&] { return failure || done[reported]; });
                if (failure) break;
                while (ready < jobs_.size() && done[ready]) ++ready;
            }
            // The lock is released before progress runs, so a slow callback does not hold up the
            // workers. Several finished jobs can be reported by one call.
            reported = ready;
            if (progress) progress(jobs_[ready - 1].bytes_end, jobs_[ready - 1].pieces_end);
        }
        for (auto& t : threads) t.request_stop();
        // Joins every worker before the exception is rethrown, so none is still using the locals
        // or result_ once this returns.
        threads.clear();
        if (failure) std::rethrow_exception(failure);
    }

    // A reference, so the request has to outlive the hasher, as it does in hash_content.
    const HashRequest& request_;
    const std::int64_t piece_length_;
    std::vector<Segment> segments_;
    std::vector<std::int64_t> file_v1_start_;
    std::int64_t v1_length_ = 0;
    std::int64_t v1_piece_count_ = 0;
    std::vector<HashJob> jobs_;
    std::vector<std::vector<Sha256Hash>> piece_roots_;
    ContentHashes result_;
};

}  // namespace

ContentHashes hash_content(const HashRequest& request, const HashProgress& progress)
{
    return ContentHasher(request).run(progress);
}

}  // namespace ostrel
