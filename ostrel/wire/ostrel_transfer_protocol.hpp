// The framing under the RPC layer on both ends of a daemon connection.
//
// One message becomes one frame: the version byte PROTOCOL_VERSION, the
// body length as an unsigned 32-bit big-endian number, and the body, the
// zlib stream of the message's vexpack encoding. Incoming bytes may be
// split anywhere; each complete frame is decoded and handed on as soon as
// its last byte arrives.
//
// The class knows nothing of sockets: the daemon's and the client's
// protocol objects derive from it, feed it what their TLS stream reads and
// give it a way to write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/wire/value.hpp"
#include "ostrel/wire/vexpack.hpp"

namespace ostrel {

// What one connection accepts. Whatever breaks a limit is refused before
// memory is committed to it, and the connection must then be closed.
struct FrameLimits {
    // Body bytes one frame may announce. The RPC server lowers it until a
    // session has logged in.
    std::size_t max_body = 64 * 1024 * 1024;
    // Bytes one body may decompress to.
    std::size_t max_message = 256 * 1024 * 1024;
    // Nesting of lists and maps within one message.
    std::size_t max_depth = vexpack::MAX_DEPTH;
    // Memory one message may take once decoded (vexpack::loads). The
    // decompressed size alone does not bound it: every byte may become a
    // Value of 40 bytes. The default is the client's, which reads the daemon's
    // answers (a status map of many thousands of torrents is large); the RPC
    // server sets its own, smaller ones.
    std::size_t max_decoded = vexpack::MAX_DECODED_MEMORY;
    // Whether a frame that cannot be read (a wrong version byte, a body
    // that does not decompress or decode) ends the connection. Otherwise it
    // is logged and skipped, and the connection carries on. The daemon
    // closes: a peer that breaks the framing once cannot be trusted to be
    // in step with it afterwards, and each skipped frame costs log lines.
    bool close_on_bad_frame = false;
};

class OstrelTransferProtocol {
public:
    static constexpr std::uint8_t PROTOCOL_VERSION = 1;
    // MESSAGE_HEADER_FORMAT: an unsigned byte, then an unsigned 32-bit
    // number in network order.
    static constexpr std::size_t MESSAGE_HEADER_SIZE = 5;

    OstrelTransferProtocol() = default;
    OstrelTransferProtocol(const OstrelTransferProtocol&) = delete;
    OstrelTransferProtocol& operator=(const OstrelTransferProtocol&) = delete;
    virtual ~OstrelTransferProtocol() = default;

    // The whole frame of one message. Strings that are not valid UTF-8 go
    // with U+FFFD in place of their ill-formed parts: the receiver decodes
    // every string as text and would drop the whole message, leaving its
    // request unanswered. Keeps no state, so a worker thread may build
    // frames. Throws vexpack::VexpackError when the message cannot be
    // encoded, std::length_error when its body would not fit the length
    // field.
    static std::string encode_frame(const Value& message);
    // The frame of a message that is a list of `items`, the same bytes as
    // encode_frame of that list, without copying the items into one.
    static std::string encode_list_frame(std::span<const Value* const> items);
    // The frame of a list of `items` followed by one more item given in its
    // vexpack encoding (an answer encoded where it was built).
    static std::string encode_list_frame(std::span<const Value* const> items, std::string_view encoded_last);
    // Frees the buffers the calling thread keeps between messages for
    // encoding, compressing and inflating them (those of a message being
    // built stay). They are kept so that back-to-back large messages do not
    // fault megabytes in each time; a quiet time is when to let them go.
    // With `keep_last_large` the last large encoding sent and its
    // compressed form (see transfer_list) stay for the next such message.
    static void release_thread_buffers(bool keep_last_large = false);
    // The bytes those buffers of the calling thread hold.
    static std::size_t thread_buffer_bytes();

    // Encodes the message and hands its frame to write_frame in one piece,
    // then counts it as sent. An encoding failure reaches the caller and
    // nothing is written. Safe on any thread as far as the derived class's
    // write_frame is (the daemon's hands the write to its loop).
    void transfer_message(const Value& message);
    // transfer_message of a list of `items`, without copying them.
    void transfer_list(std::span<const Value* const> items);
    // The same with one more item given in its vexpack encoding, the bytes
    // of `buffer` after its first `room`: the message is the one of
    // encode_list_frame(items, those bytes). The items are written into the
    // end of the room when they fit (the room's bytes change), and the
    // message compressed from there, where copying the last item after
    // them would copy megabytes. An encoding of 64 KiB or more is
    // compressed on its own instead, after the items, and the thread keeps
    // `buffer` with that compressed form until the next such message or
    // release_thread_buffers without keep_last_large: sent again, the same
    // bytes are not compressed again. Whoever made the buffer must not
    // change it while others hold it.
    void transfer_list(std::span<const Value* const> items, const std::shared_ptr<std::string>& buffer,
                       std::size_t room);

    // Takes one portion of bytes read from the connection. Every frame it
    // completes is decoded and passed to message_received, in order, before
    // this returns. A frame that cannot be decoded is logged and skipped.
    // Returns false when the peer broke a limit: the caller must close the
    // connection; from then on input is ignored. Loop thread only.
    [[nodiscard]] bool data_received(std::string_view portion);

    // Back-pressure. While frames are held, data_received only buffers:
    // no frame is decoded or delivered until release_frames, which
    // delivers what was buffered (answering like data_received). Holding
    // may start inside message_received; the frames after that message
    // stay buffered. The caller stops reading while it holds, so the
    // buffer keeps at most one portion and one partial frame.
    void hold_frames() { held_ = true; }
    [[nodiscard]] bool release_frames();
    bool holding_frames() const { return held_; }
    // Received bytes not yet delivered (a partial frame, or held frames).
    std::size_t buffered_bytes() const { return buffer_.size(); }

    // True once a limit was broken (data_received returned false).
    bool must_close() const { return must_close_; }

    std::uint64_t get_bytes_recv() const { return bytes_received_; }
    std::uint64_t get_bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }

    const FrameLimits& limits() const { return limits_; }
    // Applies from the next frame header on.
    void set_limits(const FrameLimits& limits) { limits_ = limits; }

protected:
    // Each decoded message; its strings have been checked to be UTF-8. An
    // exception thrown here is logged and costs only this message. It runs
    // inside data_received, so it must not destroy this object nor feed it
    // more data (defer a close or a release to a later loop turn).
    virtual void message_received(Value message) = 0;
    // Writes one whole frame to the connection.
    virtual void write_frame(std::string frame) = 0;

private:
    static std::string frame_of(std::string_view body);
    // The frame of `head` followed by the encoding in `buffer` after
    // `room`, that encoding compressed on its own or taken from the
    // thread's last one when the bytes are the same.
    static std::string frame_of_kept(std::string_view head, const std::shared_ptr<std::string>& buffer,
                                     std::size_t room);
    void write_counted(std::string frame);
    // Delivers the complete frames buffered, until frames are held.
    bool process_buffer();
    // Decompresses and decodes a body; false when the connection must
    // close.
    bool deliver(std::string_view body);
    bool refuse();

    FrameLimits limits_;
    // Received bytes not yet consumed.
    std::string buffer_;
    // Whether the header of the frame being received has been read; the
    // body may be empty, so its length alone cannot tell.
    bool have_header_ = false;
    std::uint32_t pending_length_ = 0;
    bool must_close_ = false;
    bool held_ = false;
    std::uint64_t bytes_received_ = 0;
    std::atomic<std::uint64_t> bytes_sent_{0};
};

}  // namespace ostrel
