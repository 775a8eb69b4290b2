#include "ostrel/wire/ostrel_transfer_protocol.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/platform/memory_release.hpp"

namespace ostrel {

namespace {

OSTREL_LOGGER("ostrel.wire.ostrel_transfer_protocol");

// A body that inflates beyond the message limit: a compression bomb.
class MessageTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct InflateEnd {
    void operator()(z_stream* zs) const { inflateEnd(zs); }
};

// Inflates in steps that double from a size proportional to the bytes
// actually received, never from a size the peer claims, and stops as soon
// as the output passes max_size.
std::size_t inflate_body(std::string_view body, std::size_t max_size, std::string& out)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
    const std::unique_ptr<z_stream, InflateEnd> guard(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());

    const std::size_t cap = max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;
    // `out` may be larger already from an earlier message: only grown.
    const std::size_t first = std::min(cap, std::clamp<std::size_t>(body.size() * 4, 4096, 4 * 1024 * 1024));
    if (out.size() < first) out.resize(first);
    std::size_t produced = 0;
    while (true) {
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
        const int rc = inflate(&zs, Z_NO_FLUSH);
        produced = static_cast<std::size_t>(reinterpret_cast<char*>(zs.next_out) - out.data());
        if (produced > max_size) throw MessageTooLarge(fmt::format("more than {} bytes", max_size));
        if (rc == Z_STREAM_END) break;
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw std::runtime_error(
                fmt::format("invalid compressed data: {}", zs.msg ? zs.msg : "unknown zlib error"));
        if (produced == out.size()) {
            out.resize(std::min(cap, out.size() * 2));
        } else if (zs.avail_in == 0) {
            throw std::runtime_error("incomplete or truncated compressed data");
        }
    }
    if (zs.avail_in != 0) throw std::runtime_error("data follows the end of the compressed stream");
    return produced;
}

std::uint32_t read_be32(const char* p)
{
    std::uint32_t x = 0;
    for (int i = 0; i < 4; ++i) x = x << 8 | static_cast<unsigned char>(p[i]);
    return x;
}

// A buffer that once held a large frame should not keep that memory for
// the rest of a long connection.
constexpr std::size_t KEPT_BUFFER_CAPACITY = 1024 * 1024;

// One compressor per thread, kept between messages. libdeflate writes the
// same zlib stream format as zlib, in a fraction of its time: a status list
// of thousands of torrents is megabytes to compress on every poll.
class Deflater {
public:
    Deflater() : compressor_(libdeflate_alloc_compressor(LEVEL))
    {
        if (!compressor_) throw std::bad_alloc();
    }
    ~Deflater() { libdeflate_free_compressor(compressor_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `in` into `out` (at least bound() bytes); answers the
    // compressed length.
    std::size_t compress(std::string_view in, char* out, std::size_t capacity)
    {
        const std::size_t length = libdeflate_zlib_compress(compressor_, in.data(), in.size(), out, capacity);
        if (length == 0) throw std::runtime_error("compression failed (output larger than its bound)");
        return length;
    }
    std::size_t bound(std::size_t size) { return libdeflate_zlib_compress_bound(compressor_, size); }
    // The same as a bare deflate stream, without the zlib stream's header
    // and checksum: raw_bound() bytes at least.
    std::size_t compress_raw(std::string_view in, char* out, std::size_t capacity)
    {
        const std::size_t length = libdeflate_deflate_compress(compressor_, in.data(), in.size(), out, capacity);
        if (length == 0) throw std::runtime_error("compression failed (output larger than its bound)");
        return length;
    }
    std::size_t raw_bound(std::size_t size) { return libdeflate_deflate_compress_bound(compressor_, size); }

private:
    // Its fastest level. On status lists, whose values repeat from torrent
    // to torrent, it takes about 60 % of the time of zlib's default level
    // (6) for 3 % more bytes; the receiver inflates either alike.
    static constexpr int LEVEL = 1;
    libdeflate_compressor* compressor_;
};

Deflater& thread_deflater()
{
    thread_local Deflater deflater;
    return deflater;
}

void append_big_endian32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * (3 - i)) & 0xFF));
}

// A frame's header for a compressed body of `body_size` bytes, with room
// reserved for that body.
std::string frame_header(std::size_t body_size)
{
    if (body_size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error(fmt::format("message too large for one frame: {} compressed bytes", body_size));
    std::string frame;
    frame.reserve(OstrelTransferProtocol::MESSAGE_HEADER_SIZE + body_size);
    frame.push_back(static_cast<char>(OstrelTransferProtocol::PROTOCOL_VERSION));
    append_big_endian32(frame, static_cast<std::uint32_t>(body_size));
    return frame;
}

// Per-thread buffers for encoding, compressing and inflating. A status
// answer for thousands of torrents is megabytes; buffers that size made
// afresh for each message come from the kernel and go back to it every
// time (page faults, unmaps). A buffer is kept for the next message unless
// it grew past KEPT_SCRATCH_CAPACITY, or until release_thread_buffers.
constexpr std::size_t KEPT_SCRATCH_CAPACITY = 16 * 1024 * 1024;

struct Scratch {
    std::string text;
    bool busy = false;
    // Huge pages for a body of megabytes made afresh (after a release).
    HugePageAdvice advice;

    void release()
    {
        advice.withdraw();
        std::string().swap(text);
    }
};

// An encoded answer of this size or more is compressed on its own and kept
// compressed for the next answer of the same bytes (SentEncoding).
constexpr std::size_t KEPT_ENCODING_MIN = 64 * 1024;
// What one stored block holds: the start of a message before such an
// answer is a few bytes.
constexpr std::size_t MAX_STORED_HEAD = 65535;

// The last large encoded answer sent from this thread, and its bytes
// compressed on their own. A client polls a list again and again, and
// while none of its torrents changed the answer is the same bytes: they
// are compared with these rather than compressed again, which took most of
// a list of a thousand torrents. Its maker fills a buffer again only once
// nobody else holds it, so the bytes held here stay as they were.
struct SentEncoding {
    std::shared_ptr<const std::string> buffer;
    std::size_t room = 0;
    // The bare deflate stream of the encoding, ending in a final block,
    // and the encoding's Adler-32. Room for the compressor's bound, of
    // which only what the stream takes is written (see ThreadScratch).
    AlignedBytes deflated;
    std::size_t deflated_capacity = 0;
    std::size_t deflated_size = 0;
    std::uint32_t adler = 1;
    HugePageAdvice advice;

    bool holds(std::string_view encoding) const
    {
        if (!buffer) return false;
        const std::string_view held = std::string_view(*buffer).substr(room);
        return held.size() == encoding.size() && std::memcmp(held.data(), encoding.data(), held.size()) == 0;
    }
    void release()
    {
        advice.withdraw();
        buffer.reset();
        deflated.reset();
        deflated_capacity = deflated_size = 0;
    }
};

struct ThreadScratch {
    Scratch body;
    Scratch inflated;
    SentEncoding sent;
    // The compressed body: room for the compressor's bound, of which only
    // what the compressed message takes is written. Never cleared, so that
    // the untouched rest (most of it for a status list) is never faulted
    // in. Compressing calls out to nothing, so one buffer per thread does.
    // A large one starts at a huge page boundary: a status list's answer,
    // compressed to a fraction of the bound, then lies in its first huge
    // page rather than in 4 KiB pages before it.
    AlignedBytes packed;
    std::size_t packed_size = 0;
    // The size of the last body encoded on this thread. A body buffer
    // released after a quiet time is made that large at once for the next
    // message, which is most often the same list again: growing it by
    // doubling would copy the encoding over and over.
    std::size_t last_body_size = 0;
    HugePageAdvice packed_advice;

    void release_packed()
    {
        packed_advice.withdraw();
        packed.reset();
        packed_size = 0;
    }
};

ThreadScratch& thread_scratch()
{
    thread_local ThreadScratch scratch;
    return scratch;
}

// Borrows a scratch buffer for one message. Should it be lent already (a
// message handler that runs a loop which reads the next frame), the
// borrower gets a buffer of its own.
class ScratchLease {
public:
    explicit ScratchLease(Scratch& scratch) : scratch_(scratch.busy ? nullptr : &scratch)
    {
        if (scratch_) scratch_->busy = true;
    }
    ~ScratchLease()
    {
        if (!scratch_) return;
        if (scratch_->text.capacity() > KEPT_SCRATCH_CAPACITY) scratch_->release();
        scratch_->busy = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    std::string& text() { return scratch_ ? scratch_->text : own_; }

private:
    Scratch* scratch_;
    std::string own_;
};

}  // namespace

void OstrelTransferProtocol::release_thread_buffers(bool keep_last_large)
{
    ThreadScratch& scratch = thread_scratch();
    for (Scratch* kept : {&scratch.body, &scratch.inflated})
        if (!kept->busy) kept->release();
    scratch.release_packed();
    if (!keep_last_large) scratch.sent.release();
}

std::size_t OstrelTransferProtocol::thread_buffer_bytes()
{
    const ThreadScratch& scratch = thread_scratch();
    const std::size_t inline_capacity = std::string().capacity();
    std::size_t held = scratch.packed_size + scratch.sent.deflated_capacity;
    for (const Scratch* kept : {&scratch.body, &scratch.inflated})
        if (kept->text.capacity() > inline_capacity) held += kept->text.capacity();
    return held;
}

namespace {

// The frame of the body `dump` appends to an empty buffer.
template <typename Dump>
std::string frame_of_dump(Dump&& dump, std::string (*frame_of)(std::string_view))
{
    ThreadScratch& scratch = thread_scratch();
    ScratchLease body(scratch.body);
    std::string& text = body.text();
    text.clear();
    if (text.capacity() < scratch.last_body_size) {
        text.reserve(std::min(scratch.last_body_size, KEPT_SCRATCH_CAPACITY));
        if (&text == &scratch.body.text) scratch.body.advice.advise(text.data(), text.capacity());
    }
    dump(text);
    // Grown past the room made for it, the body moved: its old place is
    // freed.
    if (&text == &scratch.body.text) scratch.body.advice.advise(text.data(), text.capacity());
    scratch.last_body_size = text.size();
    return frame_of(text);
}

}  // namespace

std::string OstrelTransferProtocol::encode_frame(const Value& message)
{
    return frame_of_dump([&](std::string& out) { vexpack::dump_into(out, message, 32, vexpack::InvalidUtf8::replace); },
                         frame_of);
}

std::string OstrelTransferProtocol::encode_list_frame(std::span<const Value* const> items)
{
    return frame_of_dump(
        [&](std::string& out) { vexpack::dump_list_into(out, items, 32, vexpack::InvalidUtf8::replace); }, frame_of);
}

std::string OstrelTransferProtocol::encode_list_frame(std::span<const Value* const> items,
                                                      std::string_view encoded_last)
{
    return frame_of_dump(
        [&](std::string& out) {
            vexpack::Writer writer(out, 32, vexpack::InvalidUtf8::replace);
            writer.open_list(items.size() + 1);
            for (const Value* item : items) writer.value(*item);
            writer.encoded(encoded_last);
            writer.close_list(items.size() + 1);
        },
        frame_of);
}

std::string OstrelTransferProtocol::frame_of(std::string_view body)
{
    if (body.size() > std::numeric_limits<uInt>::max())
        throw std::length_error(fmt::format("message too large for one frame: {} bytes", body.size()));
    Deflater& deflater = thread_deflater();
    const std::size_t bound = deflater.bound(body.size());
    ThreadScratch& scratch = thread_scratch();
    if (scratch.packed_size < bound) {
        scratch.release_packed();
        // Left uninitialized: see ThreadScratch.
        scratch.packed = allocate_huge_aligned(bound);
        scratch.packed_size = bound;
        scratch.packed_advice.advise(scratch.packed.get(), bound);
    }
    const std::size_t length = deflater.compress(body, scratch.packed.get(), bound);
    std::string frame = frame_header(length);
    frame.append(scratch.packed.get(), length);
    if (scratch.packed_size > KEPT_SCRATCH_CAPACITY) scratch.release_packed();
    return frame;
}

void OstrelTransferProtocol::transfer_message(const Value& message)
{
    write_counted(encode_frame(message));
}

void OstrelTransferProtocol::transfer_list(std::span<const Value* const> items)
{
    write_counted(encode_list_frame(items));
}

void OstrelTransferProtocol::transfer_list(std::span<const Value* const> items,
                                           const std::shared_ptr<std::string>& buffer, std::size_t room)
{
    const std::string_view last = std::string_view(*buffer).substr(room);
    const std::size_t count = items.size() + 1;
    std::string head;
    vexpack::Writer writer(head, 32, vexpack::InvalidUtf8::replace);
    writer.open_list(count);
    for (const Value* item : items) writer.value(*item);
    // A list long enough to end in a terminator has bytes after the last
    // item too.
    std::string tail;
    vexpack::Writer(tail).close_list(count);
    if (!tail.empty()) {
        write_counted(encode_list_frame(items, last));
        return;
    }
    if (last.size() >= KEPT_ENCODING_MIN && head.size() <= MAX_STORED_HEAD) {
        write_counted(frame_of_kept(head, buffer, room));
        return;
    }
    if (head.size() > room) {
        write_counted(encode_list_frame(items, last));
        return;
    }
    const std::size_t start = room - head.size();
    std::ranges::copy(head, buffer->begin() + static_cast<std::ptrdiff_t>(start));
    write_counted(frame_of(std::string_view(*buffer).substr(start)));
}

std::string OstrelTransferProtocol::frame_of_kept(std::string_view head, const std::shared_ptr<std::string>& buffer,
                                                  std::size_t room)
{
    const std::string_view encoding = std::string_view(*buffer).substr(room);
    if (encoding.size() > std::numeric_limits<uInt>::max())
        throw std::length_error(fmt::format("message too large for one frame: {} bytes", encoding.size()));
    SentEncoding& sent = thread_scratch().sent;
    if (!sent.holds(encoding)) {
        Deflater& deflater = thread_deflater();
        const std::size_t bound = deflater.raw_bound(encoding.size());
        sent.buffer.reset();
        if (sent.deflated_capacity < bound) {
            sent.advice.withdraw();
            // Left uninitialized: see ThreadScratch.
            sent.deflated = allocate_huge_aligned(bound);
            sent.deflated_capacity = bound;
            sent.advice.advise(sent.deflated.get(), bound);
        }
        sent.deflated_size = deflater.compress_raw(encoding, sent.deflated.get(), bound);
        sent.adler = libdeflate_adler32(1, encoding.data(), encoding.size());
        sent.buffer = buffer;
        sent.room = room;
    }
    // The zlib stream of the head and the encoding: its header, the head in
    // a stored block that is not the last, the encoding's own deflate
    // stream (a block starts on a byte after a stored one) and the
    // checksum of both.
    const std::size_t body_size = 2 + 5 + head.size() + sent.deflated_size + 4;
    std::string frame = frame_header(body_size);
    const auto adler = static_cast<std::uint32_t>(
        adler32_combine(adler32(1, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size())),
                        sent.adler, static_cast<z_off_t>(encoding.size())));
    // Deflate at its fastest level, as libdeflate heads its zlib streams.
    frame.push_back(static_cast<char>(0x78));
    frame.push_back(static_cast<char>(0x01));
    // A stored block's header, then its length and the length's
    // complement, both little-endian.
    const auto stored = static_cast<std::uint16_t>(head.size());
    const auto complement = static_cast<std::uint16_t>(~stored);
    frame.push_back('\0');
    for (const std::uint16_t length : {stored, complement}) {
        frame.push_back(static_cast<char>(length & 0xFF));
        frame.push_back(static_cast<char>(length >> 8));
    }
    frame.append(head);
    frame.append(sent.deflated.get(), sent.deflated_size);
    append_big_endian32(frame, adler);
    return frame;
}

void OstrelTransferProtocol::write_counted(std::string frame)
{
    const std::size_t size = frame.size();
    write_frame(std::move(frame));
    bytes_sent_.fetch_add(size, std::memory_order_relaxed);
}

bool OstrelTransferProtocol::data_received(std::string_view portion)
{
    if (must_close_) return false;
    bytes_received_ += portion.size();
    buffer_.append(portion);
    return process_buffer();
}

bool OstrelTransferProtocol::release_frames()
{
    held_ = false;
    if (must_close_) return false;
    return process_buffer();
}

bool OstrelTransferProtocol::process_buffer()
{
    std::size_t at = 0;
    while (!held_) {
        if (!have_header_) {
            if (buffer_.size() - at < MESSAGE_HEADER_SIZE) break;
            const auto version = static_cast<std::uint8_t>(buffer_[at]);
            const std::uint32_t length = read_be32(buffer_.data() + at + 1);
            if (version != PROTOCOL_VERSION) {
                logger().warning("Error occurred when parsing message header: {}.",
                                 fmt::format("Received invalid protocol version: {}. PROTOCOL_VERSION is {}.", version,
                                             PROTOCOL_VERSION));
                logger().warning("This version of Ostrel cannot communicate with the sender of this data.");
                if (limits_.close_on_bad_frame) return refuse();
                // Nothing in the buffer can be trusted to start a frame, so
                // all of it goes; a later portion starts afresh.
                buffer_.clear();
                return true;
            }
            if (length > limits_.max_body) {
                logger().warning("Refusing a frame body of {} bytes (the limit is {}); closing the connection.", length,
                                 limits_.max_body);
                return refuse();
            }
            at += MESSAGE_HEADER_SIZE;
            have_header_ = true;
            pending_length_ = length;
        }
        if (buffer_.size() - at < pending_length_) break;
        const std::string_view body = std::string_view(buffer_).substr(at, pending_length_);
        at += pending_length_;
        have_header_ = false;
        pending_length_ = 0;
        if (!deliver(body)) return false;
    }
    buffer_.erase(0, at);
    if (buffer_.empty() && buffer_.capacity() > KEPT_BUFFER_CAPACITY) std::string().swap(buffer_);
    return true;
}

bool OstrelTransferProtocol::deliver(std::string_view body)
{
    Value message;
    try {
        // A fresh buffer per message would be cleared and copied at each
        // doubling and handed back to the kernel afterwards: megabytes per
        // status list.
        ScratchLease inflated(thread_scratch().inflated);
        const std::size_t size = inflate_body(body, limits_.max_message, inflated.text());
        message = vexpack::loads(std::string_view(inflated.text()).substr(0, size), true, limits_.max_depth,
                                 limits_.max_decoded);
    } catch (const MessageTooLarge& e) {
        logger().warning("Refusing a frame of {} bytes that decompresses to {}; closing the connection.", body.size(),
                         e.what());
        return refuse();
    } catch (const vexpack::VexpackLimitError& e) {
        logger().warning("Refusing a message with {}; closing the connection.", e.what());
        return refuse();
    } catch (const std::exception& e) {
        logger().warning("Failed to decompress ({} bytes) and load serialized data with vexpack: {}", body.size(),
                         e.what());
        return limits_.close_on_bad_frame ? refuse() : true;
    }
    // The message did decode: what failed is its handler, and the log
    // must not send whoever reads it looking for a broken frame.
    try {
        message_received(std::move(message));
    } catch (const std::exception& e) {
        logger().warning("Failed to handle a received message ({} bytes): {}", body.size(), e.what());
    } catch (...) {
        logger().warning("Failed to handle a received message ({} bytes): {}", body.size(), "unknown exception");
    }
    return true;
}

bool OstrelTransferProtocol::refuse()
{
    must_close_ = true;
    have_header_ = false;
    pending_length_ = 0;
    std::string().swap(buffer_);
    return false;
}

}  // namespace ostrel
