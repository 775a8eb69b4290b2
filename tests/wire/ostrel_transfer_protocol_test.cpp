/*
 * Tests OstrelTransferProtocol, which turns messages into frames and frames back into messages. A
 * frame is a 5-byte header (protocol version 1 and a 32-bit body length, as test::frame_header
 * builds them) followed by the zlib-compressed vexpack encoding of the message. RecordingProtocol
 * keeps frames and messages in vectors instead of a connection. Sending tests compare frames from
 * transfer_message, transfer_list and encode_frame, and check the per-thread buffers that
 * release_thread_buffers frees. Receiving tests feed data_received split, joined, damaged and
 * oversize frames, then check deliveries, byte counts, warnings, holding and must_close.
 */
#include "ostrel/wire/ostrel_transfer_protocol.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/wire/vexpack.hpp"
#include "tests/support/raw_frames.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

using test::LogCapture;

// Start of the warning logged when a frame body cannot be inflated or decoded; counting it tells a
// decode failure apart from the other refusals.
constexpr const char* LOAD_FAILURE = "Failed to decompress (";

// Keeps what arrives and what would be written to the connection.
class RecordingProtocol : public OstrelTransferProtocol {
public:
    // Messages in the order message_received got them.
    std::vector<Value> received;
    std::vector<std::string> written;
    // Messages equal to this make the handler throw.
    Value poison = "poison";

protected:
    void message_received(Value message) override
    {
        // The poison message throws before it is kept, so a failing handler leaves no trace in
        // received.
        if (message == poison) throw std::runtime_error("handler failed");
        received.push_back(std::move(message));
    }
    // Frames the protocol would write to the connection, one string per frame.
    void write_frame(std::string frame) override { written.push_back(std::move(frame)); }
};

// A known-good message nesting lists, a map and texts, used as the reference frame by many tests.
const Value REQUEST = List{List{0, "core.get_torrents_status", List{Map{}, List{"name", "progress"}}, Map{}}};

TEST(OstrelTransferProtocolSending, OneFrameWithHeaderAndCompressedBody)
{
    RecordingProtocol p;
    p.transfer_message(REQUEST);
    ASSERT_EQ(p.written.size(), 1u);
    const std::string frame = p.written[0];
    // The header is 5 bytes (the version and the body length), so the body is everything after
    // them.
    ASSERT_GT(frame.size(), OstrelTransferProtocol::MESSAGE_HEADER_SIZE);
    EXPECT_EQ(frame.substr(0, 5), test::frame_header(1, static_cast<std::uint32_t>(frame.size() - 5)));

    const std::string expected = vexpack::dumps(REQUEST);
    // The buffer is sized to the expected encoding. uncompress returns Z_OK only if the body
    // inflates without overflowing it, and the inflated bytes must then equal the vexpack encoding
    // of REQUEST.
    std::string inflated(expected.size(), '\0');
    uLongf length = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                         reinterpret_cast<const Bytef*>(frame.data() + 5), static_cast<uLong>(frame.size() - 5)),
              Z_OK);
    EXPECT_EQ(inflated, expected);
    // Header bytes count too.
    EXPECT_EQ(p.get_bytes_sent(), frame.size());
    // Sending leaves the received counter at zero.
    EXPECT_EQ(p.get_bytes_recv(), 0u);
    // A non-list message adds its whole frame size to the sent counter.
    p.transfer_message(1.5);
    EXPECT_EQ(p.get_bytes_sent(), frame.size() + p.written[1].size());
}

TEST(OstrelTransferProtocolSending, ListOfBorrowedItemsIsTheSameFrameAsTheList)
{
    Map statuses;
    // 300 entries with keys of 41 to 43 characters make a map large enough to need sizable
    // encoding buffers.
    for (int i = 0; i < 300; ++i) statuses.set(std::string(40, 'a') + std::to_string(i), Map{{"name", i}});
    const Value code = 1, id = 7, answer = std::move(statuses);
    const Value* const items[] = {&code, &id, &answer};
    // A large message first, so that a smaller one after it reuses the
    // buffers the first left behind.
    for (int round = 0; round < 2; ++round) {
        RecordingProtocol borrowed, whole;
        // transfer_list encodes the three items as one list from pointers to them. Its frame and
        // byte count must equal those of sending the List itself.
        borrowed.transfer_list(items);
        whole.transfer_message(List{code, id, answer});
        EXPECT_EQ(borrowed.written, whole.written);
        EXPECT_EQ(borrowed.get_bytes_sent(), whole.get_bytes_sent());
        // encode_list_frame over the first two items must match encode_frame of a two-item List
        // byte for byte, after the large frame has left its buffers on this thread.
        EXPECT_EQ(OstrelTransferProtocol::encode_list_frame(std::span(items, 2)),
                  OstrelTransferProtocol::encode_frame(List{code, id}));
    }
}

// The items before an encoded last item are written into the room before
// it when they fit; the frame is the list's either way, and the encoding
// itself is left as it was.
TEST(OstrelTransferProtocolSending, AnEncodedLastItemGoesAsTheListWithItsItemsInItsRoomOrNot)
{
    Map statuses;
    for (int i = 0; i < 300; ++i) statuses.set(std::string(40, 'a') + std::to_string(i), Map{{"name", i}});
    const Value answer = std::move(statuses);
    // Encoded with the same dumps arguments as the whole list below, so the two encodings differ
    // only by the list's start.
    const std::string encoding = vexpack::dumps(answer, 32, vexpack::InvalidUtf8::replace);
    const Value code = 1, id = 70000, text_id = std::string(40, 'i');
    // 63 items plus the answer make a 64-element list, the case named for a list that ends in a
    // terminator.
    std::vector<Value> many(63, Value(5));
    std::vector<const Value*> many_items;
    for (const Value& item : many) many_items.push_back(&item);
    struct Case {
        const char* name;
        std::vector<const Value*> items;
        std::size_t room;
    };
    // The bytes of a response's start: the list, its type and id.
    const std::size_t start =
        vexpack::dumps(List{code, id, answer}, 32, vexpack::InvalidUtf8::replace).size() - encoding.size();
    // Rooms around start test placement: 0 and start - 1 are too small, start fits exactly, and 32
    // leaves spare room. A 40-character text id outgrows 32, and 4096 takes the 64-element list.
    const Case cases[] = {
        {"no room", {&code, &id}, 0},
        {"too little room", {&code, &id}, start - 1},
        {"room that fits exactly", {&code, &id}, start},
        {"more room than needed", {&code, &id}, 32},
        {"an id longer than the room", {&code, &text_id}, 32},
        {"no items", {}, 32},
        {"a list that ends in a terminator", many_items, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer holds room filler bytes followed by the encoding; transfer_list is given the
        // room size, so it knows where the encoding starts.
        const auto buffer = std::make_shared<std::string>(std::string(c.room, 'r') + encoding);
        RecordingProtocol sent;
        sent.transfer_list(c.items, buffer, c.room);
        List whole;
        for (const Value* item : c.items) whole.push_back(*item);
        whole.push_back(answer);
        ASSERT_EQ(sent.written.size(), 1u);
        // Whether or not the start fits in the room, the frame equals encode_frame of the whole
        // list.
        EXPECT_EQ(sent.written[0], OstrelTransferProtocol::encode_frame(whole));
        EXPECT_EQ(sent.get_bytes_sent(), sent.written[0].size());
        EXPECT_EQ(std::string_view(*buffer).substr(c.room), encoding);
    }
}

// The body of a frame inflated as a client does, checksum included.
std::string inflated_body(const std::string& frame, std::size_t size)
{
    // One byte of slack beyond the expected size lets a body one byte too long show up in the
    // comparison rather than only as an error code. uncompress also checks the zlib checksum.
    std::string inflated(size + 1, '\0');
    uLongf length = static_cast<uLongf>(inflated.size());
    const int rc =
        uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                   reinterpret_cast<const Bytef*>(frame.data() + OstrelTransferProtocol::MESSAGE_HEADER_SIZE),
                   static_cast<uLong>(frame.size() - OstrelTransferProtocol::MESSAGE_HEADER_SIZE));
    EXPECT_EQ(rc, Z_OK);
    // Trimmed to the length uncompress reports.
    inflated.resize(length);
    return inflated;
}

// A large encoding is compressed on its own and kept: answers sent one
// after the other, each of the same bytes as the one before or not, each
// go as the whole list message, whatever came before them.
TEST(OstrelTransferProtocolSending, ALargeEncodingSentAgainIsTheSameMessageWhateverChanged)
{
    // Starts from no thread buffers, so earlier tests on this thread do not decide what is reused.
    OstrelTransferProtocol::release_thread_buffers();
    Map statuses;
    for (int i = 0; i < 2000; ++i) statuses.set(std::string(40, 'a') + std::to_string(i), Map{{"name", i}});
    const Value answer = std::move(statuses);
    const std::string encoding = vexpack::dumps(answer, 32, vexpack::InvalidUtf8::replace);
    // 2000 entries give an encoding of at least 64 KiB, the size this test treats as large.
    ASSERT_GE(encoding.size(), 64u * 1024);
    // The same size, its last value changed.
    Map changed_statuses = answer.as_map();
    // The last entry's name goes from 1999 to 1998, so the encoding keeps its size but its bytes
    // differ, as the next assertion checks.
    changed_statuses.set(std::string(40, 'a') + "1999", Map{{"name", 1998}});
    const Value changed = std::move(changed_statuses);
    const std::string changed_encoding = vexpack::dumps(changed, 32, vexpack::InvalidUtf8::replace);
    ASSERT_EQ(changed_encoding.size(), encoding.size());

    const Value code = 1, text_id = std::string(40, 'i');
    struct Case {
        const char* name;
        Value id;
        const Value* answer;
        const std::string* encoding;
        std::size_t room;
        // Whether the thread's buffers are released first, and whether the
        // last large encoding sent stays meanwhile.
        bool release_first = false;
        bool keep_last_large = false;
    };
    // The cases run in order against shared state. They cover repeats of the same bytes, less
    // room, a long id, changed bytes, the original again, and releases that drop all buffers or
    // keep the last large encoding.
    const Case cases[] = {
        {"the first", 7, &answer, &encoding, 32},
        {"the same bytes for another request", 8, &answer, &encoding, 32},
        {"the same bytes in another buffer with less room", 9, &answer, &encoding, 0},
        {"an id longer than the room", text_id, &answer, &encoding, 32},
        {"the last value changed", 10, &changed, &changed_encoding, 32},
        {"the first bytes again", 11, &answer, &encoding, 32},
        {"the same after the buffers were released", 12, &answer, &encoding, 32, true},
        {"the same after the buffers but the last large encoding were released", 13, &answer, &encoding, 32, true,
         true},
        {"another after the buffers but the last large encoding were released", 14, &changed, &changed_encoding, 32,
         true, true},
    };
    // Both protocols live across the cases, so each send may reuse what the one before left
    // behind, and the receiver decodes every frame in turn.
    RecordingProtocol sent, received;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // release_thread_buffers(true) keeps the last large encoding sent; without it, all buffers
        // go.
        if (c.release_first) OstrelTransferProtocol::release_thread_buffers(c.keep_last_large);
        const auto buffer = std::make_shared<std::string>(std::string(c.room, 'r') + *c.encoding);
        const Value* const items[] = {&code, &c.id};
        sent.transfer_list(items, buffer, c.room);
        ASSERT_FALSE(sent.written.empty());
        const std::string whole = vexpack::dumps(List{code, c.id, *c.answer}, 32, vexpack::InvalidUtf8::replace);
        // The body must inflate to exactly the whole list's encoding, whatever this thread kept
        // from earlier cases.
        EXPECT_EQ(inflated_body(sent.written.back(), whole.size()), whole);
        ASSERT_TRUE(received.data_received(sent.written.back()));
        ASSERT_FALSE(received.received.empty());
        EXPECT_EQ(received.received.back(), (List{code, c.id, *c.answer}));
        // The caller's buffer still holds the encoding, unchanged, after its room.
        EXPECT_EQ(std::string_view(*buffer).substr(c.room), *c.encoding);
    }
    // Every case delivered exactly one message.
    EXPECT_EQ(received.received.size(), std::size(cases));
    OstrelTransferProtocol::release_thread_buffers();
}

TEST(OstrelTransferProtocolSending, ReleasedBuffersAreGoneAndTheNextMessageEncodesAlike)
{
    // 4 MiB of text makes buffers far larger than anything else in this test, so the byte counts
    // below reflect this message.
    constexpr std::size_t LARGE = 4 * 1024 * 1024;
    const Value message = List{std::string(LARGE, 'x')};
    const std::string frame = OstrelTransferProtocol::encode_frame(message);
    // The encoding and the compression buffer stay for the next message.
    EXPECT_GE(OstrelTransferProtocol::thread_buffer_bytes(), 2 * LARGE);

    // After a release no thread buffer bytes remain, and encoding again from fresh buffers gives
    // the identical frame.
    OstrelTransferProtocol::release_thread_buffers();
    EXPECT_EQ(OstrelTransferProtocol::thread_buffer_bytes(), 0u);
    EXPECT_EQ(OstrelTransferProtocol::encode_frame(message), frame);

    // The last large encoding sent stays when asked to, compressed, and
    // goes with the rest otherwise.
    RecordingProtocol sender;
    const auto encoding = std::make_shared<std::string>(vexpack::dumps(message, 32, vexpack::InvalidUtf8::replace));
    const Value code = 1, id = 7;
    const Value* const items[] = {&code, &id};
    // Sends List{1, 7, message} with the message's encoding handed over in a shared buffer and no
    // room before it.
    sender.transfer_list(items, encoding, 0);
    OstrelTransferProtocol::release_thread_buffers(true);
    // The kept large encoding still counts toward thread_buffer_bytes; a plain release then drops
    // it too.
    EXPECT_GT(OstrelTransferProtocol::thread_buffer_bytes(), 0u);
    OstrelTransferProtocol::release_thread_buffers();
    EXPECT_EQ(OstrelTransferProtocol::thread_buffer_bytes(), 0u);

    // Buffers of a frame being received go as well.
    RecordingProtocol receiver;
    OstrelTransferProtocol::release_thread_buffers();
    // Receiving the 4 MiB frame leaves buffers of at least LARGE bytes on this thread.
    ASSERT_TRUE(receiver.data_received(frame));
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_GE(OstrelTransferProtocol::thread_buffer_bytes(), LARGE);
    OstrelTransferProtocol::release_thread_buffers();
    EXPECT_EQ(OstrelTransferProtocol::thread_buffer_bytes(), 0u);
}

TEST(OstrelTransferProtocolSending, FractionsTravelInSinglePrecision)
{
    RecordingProtocol sender, receiver;
    // 0.1 comes back as the single-precision value nearest 0.1 widened to double, not as the
    // double 0.1.
    sender.transfer_message(List{0.1});
    ASSERT_TRUE(receiver.data_received(sender.written.at(0)));
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_EQ(receiver.received[0].at(0).as_float(), static_cast<double>(0.1f));
}

TEST(OstrelTransferProtocolSending, EncodingFailureWritesNothing)
{
    RecordingProtocol p;
    // A 64-digit BigInt cannot be encoded. The throw comes before anything is written and the sent
    // counter stays 0, so bytes are counted only for frames that are written.
    EXPECT_THROW(p.transfer_message(List{Value(BigInt{std::string(64, '1')})}), vexpack::VexpackError);
    EXPECT_TRUE(p.written.empty());
    EXPECT_EQ(p.get_bytes_sent(), 0u);
}

TEST(OstrelTransferProtocolSending, InvalidUtf8IsRepairedSoTheMessageArrives)
{
    RecordingProtocol sender, receiver;
    // The 0xFF byte in the key and the 0xE9 byte in the value are not valid UTF-8. Each is
    // replaced by the UTF-8 replacement character so the frame decodes, while the valid two-byte
    // sequence under ok passes unchanged.
    sender.transfer_message(List{1, Map{{"name\xFF", "caf\xE9"}, {"ok", "\xC3\xA9"}}});
    ASSERT_TRUE(receiver.data_received(sender.written.at(0)));
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_EQ(receiver.received[0], Value(List{1, Map{{"name\xEF\xBF\xBD", "caf\xEF\xBF\xBD"}, {"ok", "\xC3\xA9"}}}));
}

TEST(OstrelTransferProtocolReceiving, FrameSplitAnywhereIsDeliveredOnceAfterItsLastByte)
{
    const std::string frame = OstrelTransferProtocol::encode_frame(REQUEST);
    // Cuts run from 0 to the full size, so the first or second portion may be empty. A message
    // arrives only with the frame's last byte, and the received count covers both portions.
    for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
        RecordingProtocol p;
        ASSERT_TRUE(p.data_received(frame.substr(0, cut)));
        EXPECT_EQ(p.received.size(), cut == frame.size() ? 1u : 0u) << cut;
        ASSERT_TRUE(p.data_received(frame.substr(cut)));
        ASSERT_EQ(p.received.size(), 1u) << cut;
        EXPECT_EQ(p.received[0], REQUEST);
        EXPECT_EQ(p.get_bytes_recv(), frame.size());
    }
}

TEST(OstrelTransferProtocolReceiving, SingleBytesDeliverOnlyAtTheLast)
{
    const std::string frame = OstrelTransferProtocol::encode_frame(REQUEST);
    RecordingProtocol p;
    // Fed one byte per call, nothing arrives until the final byte.
    for (std::size_t i = 0; i < frame.size(); ++i) {
        EXPECT_TRUE(p.received.empty()) << i;
        ASSERT_TRUE(p.data_received(frame.substr(i, 1)));
    }
    ASSERT_EQ(p.received.size(), 1u);
    EXPECT_EQ(p.received[0], REQUEST);
}

TEST(OstrelTransferProtocolReceiving, BodyShorterThanAHeaderIsHandledWhenItArrives)
{
    LogCapture log;
    RecordingProtocol p;
    // A header announcing a 3-byte body is buffered without complaint. The failure is logged only
    // once the 3 bytes arrive, and the next frame still decodes.
    ASSERT_TRUE(p.data_received(test::frame_header(1, 3)));
    EXPECT_EQ(log.count(log::WARNING, LOAD_FAILURE), 0u);
    ASSERT_TRUE(p.data_received("abc"));
    EXPECT_EQ(log.count(log::WARNING, "Failed to decompress (3 bytes)"), 1u);
    ASSERT_TRUE(p.data_received(OstrelTransferProtocol::encode_frame(REQUEST)));
    EXPECT_EQ(p.received.size(), 1u);
}

TEST(OstrelTransferProtocolReceiving, SeveralFramesInOnePortionArriveInOrder)
{
    const std::string first = OstrelTransferProtocol::encode_frame(List{1, 0, "a"});
    const std::string second = OstrelTransferProtocol::encode_frame(List{1, 1, "b"});
    const std::string third = OstrelTransferProtocol::encode_frame(List{3, "Event", List{}});
    RecordingProtocol p;
    // Two whole frames plus 7 bytes of the third (its header and 2 body bytes): the first two are
    // delivered in order and the rest waits.
    ASSERT_TRUE(p.data_received(first + second + third.substr(0, 7)));
    ASSERT_EQ(p.received.size(), 2u);
    EXPECT_EQ(p.received[0], Value(List{1, 0, "a"}));
    EXPECT_EQ(p.received[1], Value(List{1, 1, "b"}));
    ASSERT_TRUE(p.data_received(third.substr(7)));
    ASSERT_EQ(p.received.size(), 3u);
    EXPECT_EQ(p.received[2], Value(List{3, "Event", List{}}));
}

TEST(OstrelTransferProtocolReceiving, MessagesOfChangingSizeEachArriveWhole)
{
    // Bodies inflate into a buffer kept between messages: a small message
    // after a large one must not see the large one's bytes, nor a large one
    // after a small one a buffer too short.
    const auto status_list = [](int torrents) {
        Map statuses;
        for (int i = 0; i < torrents; ++i)
            statuses.set(fmt::format("{:040x}", i), Map{{"name", fmt::format("t{}", i)}, {"progress", i * 0.5}});
        return Value(List{1, torrents, std::move(statuses)});
    };
    // 5000 entries, then a tiny message, then 20, then 20000, then a null Value. Sizes fall and
    // rise, so the kept inflate buffer is by turns too large and too small.
    const std::vector<Value> messages{status_list(5000), List{1, 1, "b"}, status_list(20), status_list(20000), Value()};
    RecordingProtocol p;
    for (const Value& message : messages) ASSERT_TRUE(p.data_received(OstrelTransferProtocol::encode_frame(message)));
    EXPECT_EQ(p.received, messages);
}

TEST(OstrelTransferProtocolReceiving, WrongVersionDropsThePortionButKeepsTheConnection)
{
    LogCapture log;
    const std::string good = OstrelTransferProtocol::encode_frame(REQUEST);
    std::string bad = good;
    // The first header byte is the version, and 2 is not accepted.
    bad[0] = 2;
    RecordingProtocol p;
    // Frames before the bad header in the same portion still arrive.
    ASSERT_TRUE(p.data_received(good + bad + good));
    // Only the first good frame arrives: the bad header drops the rest of the portion, including
    // the good frame after it.
    EXPECT_EQ(p.received.size(), 1u);
    EXPECT_EQ(log.count(log::WARNING,
                        "Error occurred when parsing message header: Received invalid protocol version: 2. "
                        "PROTOCOL_VERSION is 1."),
              1u);
    EXPECT_EQ(log.count(log::WARNING, "This version of Ostrel cannot communicate with the sender of this data."), 1u);
    // All bytes of the portion count as received, dropped ones included.
    EXPECT_EQ(p.get_bytes_recv(), 2 * good.size() + bad.size());

    // The next portion is read normally, and the connection is not marked for closing.
    ASSERT_TRUE(p.data_received(good));
    EXPECT_EQ(p.received.size(), 2u);
    EXPECT_FALSE(p.must_close());
}

TEST(OstrelTransferProtocolReceiving, UndecodableFrameIsLoggedAndSkipped)
{
    const std::string valid_zlib = test::zlib_compressed(vexpack::dumps(List{1}));
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty body", ""},
        {"not zlib", "this is not a zlib stream"},
        {"truncated zlib", valid_zlib.substr(0, valid_zlib.size() - 3)},
        {"bytes after the zlib stream", valid_zlib + "x"},
        {"zlib of bad vexpack", test::zlib_compressed(std::string(1, '\x2d'))},
        {"zlib of vexpack with trailing bytes", test::zlib_compressed(std::string("\x05\x05", 2))},
        {"string that is not UTF-8", test::zlib_compressed("\xC1\x81\xFF")},
        {"map key that is not UTF-8", test::zlib_compressed("\x67\x81\xFF\x01")},
    };
    // Each damaged frame is followed in the same portion by a good one, which must still arrive.
    const std::string next = OstrelTransferProtocol::encode_frame(REQUEST);
    for (const auto& c : cases) {
        LogCapture log;
        RecordingProtocol p;
        EXPECT_TRUE(p.data_received(test::frame_of_body(c.body) + next)) << c.name;
        // The warning names the body's size in bytes, for example 25 for the not-zlib body.
        EXPECT_EQ(log.count(log::WARNING, LOAD_FAILURE + std::to_string(c.body.size()) +
                                              " bytes) and load serialized data with vexpack: "),
                  1u)
            << c.name;
        ASSERT_EQ(p.received.size(), 1u) << c.name;
        EXPECT_EQ(p.received[0], REQUEST) << c.name;
        EXPECT_FALSE(p.must_close()) << c.name;
    }
}

TEST(OstrelTransferProtocolReceiving, BadFrameEndsTheConnectionWhenTheLimitsSaySo)
{
    const std::string good = OstrelTransferProtocol::encode_frame(REQUEST);
    std::string bad_version = good;
    bad_version[0] = 2;
    const struct {
        const char* name;
        std::string bytes;
        std::string logged;
    } cases[] = {
        {"wrong version", bad_version, "Received invalid protocol version: 2. PROTOCOL_VERSION is 1."},
        {"not zlib", test::frame_of_body("this is not a zlib stream"), LOAD_FAILURE},
        {"zlib of bad vexpack", test::frame_of_encoding(std::string(1, '\x2d')), LOAD_FAILURE},
    };
    for (const auto& c : cases) {
        LogCapture log;
        RecordingProtocol p;
        // With close_on_bad_frame set, a frame that would otherwise only be skipped ends the
        // connection instead.
        p.set_limits({.close_on_bad_frame = true});
        // The good frame before is delivered, the one after is not.
        EXPECT_FALSE(p.data_received(good + c.bytes + good)) << c.name;
        EXPECT_EQ(p.received.size(), 1u) << c.name;
        EXPECT_EQ(log.count(log::WARNING, c.logged), 1u) << c.name;
        EXPECT_TRUE(p.must_close()) << c.name;
        // Once the protocol is closing, later portions return false and deliver nothing.
        EXPECT_FALSE(p.data_received(good)) << c.name;
        EXPECT_EQ(p.received.size(), 1u) << c.name;
    }
}

// Holds frames back once it has received `hold_at` messages.
class HoldingProtocol : public RecordingProtocol {
public:
    // Compared with received.size(); with 1, the handler holds after the first message.
    std::size_t hold_at = 1;

protected:
    void message_received(Value message) override
    {
        RecordingProtocol::message_received(std::move(message));
        // hold_frames is called from inside the handler, so the frames after this one in the same
        // portion stay buffered.
        if (received.size() >= hold_at) hold_frames();
    }
};

TEST(OstrelTransferProtocolReceiving, HeldFramesWaitForTheirRelease)
{
    const std::string first = OstrelTransferProtocol::encode_frame(List{1, 0, "a"});
    const std::string second = OstrelTransferProtocol::encode_frame(List{1, 1, "b"});
    const std::string third = OstrelTransferProtocol::encode_frame(List{1, 2, "c"});
    HoldingProtocol p;
    // Held inside the first message: the rest of the portion waits.
    ASSERT_TRUE(p.data_received(first + second + third.substr(0, 7)));
    EXPECT_EQ(p.received.size(), 1u);
    EXPECT_TRUE(p.holding_frames());
    // The buffered bytes are the whole second frame plus the 7 bytes of the third.
    EXPECT_EQ(p.buffered_bytes(), second.size() + 7);
    // Held frames are only buffered, even once complete.
    ASSERT_TRUE(p.data_received(third.substr(7)));
    EXPECT_EQ(p.received.size(), 1u);
    EXPECT_EQ(p.buffered_bytes(), second.size() + third.size());

    // Raising hold_at before each release makes the handler hold again after the next message;
    // with 2, release_frames delivers only the second frame.
    p.hold_at = 2;
    ASSERT_TRUE(p.release_frames());
    EXPECT_EQ(p.received.size(), 2u);
    EXPECT_TRUE(p.holding_frames());
    // With 10 nothing holds again, so the third frame arrives and the buffer empties.
    p.hold_at = 10;
    ASSERT_TRUE(p.release_frames());
    EXPECT_FALSE(p.holding_frames());
    EXPECT_EQ(p.received, (std::vector<Value>{List{1, 0, "a"}, List{1, 1, "b"}, List{1, 2, "c"}}));
    EXPECT_EQ(p.buffered_bytes(), 0u);
    // Each byte counts once as received, even though the held frames were delivered later.
    EXPECT_EQ(p.get_bytes_recv(), first.size() + second.size() + third.size());
}

TEST(OstrelTransferProtocolReceiving, FailingHandlerCostsOnlyItsMessage)
{
    LogCapture log;
    RecordingProtocol p;
    // A frame whose message is the text poison, which RecordingProtocol's handler throws on.
    const std::string poison = OstrelTransferProtocol::encode_frame("poison");
    ASSERT_TRUE(p.data_received(poison + OstrelTransferProtocol::encode_frame(REQUEST)));
    // The frame decoded: the log names the handler's failure, not the
    // frame's.
    EXPECT_EQ(log.count(log::WARNING, "Failed to handle a received message (" + std::to_string(poison.size() - 5) +
                                          " bytes): handler failed"),
              1u);
    // The handler's warning gives the body size (the frame minus its 5 header bytes), and no
    // decode warning is logged.
    EXPECT_EQ(log.count(log::WARNING, LOAD_FAILURE), 0u);
    // The handler's failure costs only the poison message; REQUEST after it in the same portion is
    // delivered.
    ASSERT_EQ(p.received.size(), 1u);
    EXPECT_EQ(p.received[0], REQUEST);
}

// What the next portion does after a refusal: nothing.
void expect_closed(RecordingProtocol& p)
{
    // Also checks that nothing was ever received, so it suits only protocols refused before any
    // delivery.
    EXPECT_TRUE(p.must_close());
    EXPECT_FALSE(p.data_received(OstrelTransferProtocol::encode_frame(REQUEST)));
    EXPECT_TRUE(p.received.empty());
}

TEST(OstrelTransferProtocolLimits, OversizeFrameIsRefusedOnItsHeader)
{
    const struct {
        const char* name;
        std::size_t max_body;
        std::uint32_t announced;
    } cases[] = {
        {"default limit, largest length", FrameLimits{}.max_body, 0xFFFFFFFF},
        {"default limit, one byte over", FrameLimits{}.max_body, 64 * 1024 * 1024 + 1},
        {"before login", 64 * 1024, 64 * 1024 + 1},
    };
    for (const auto& c : cases) {
        LogCapture log;
        RecordingProtocol p;
        // Only max_body is set, so the other limits keep their defaults.
        p.set_limits({.max_body = c.max_body});
        // Refused before any of the body arrives: nothing is held for it.
        EXPECT_FALSE(p.data_received(test::frame_header(1, c.announced))) << c.name;
        EXPECT_EQ(log.count(log::WARNING, "closing the connection"), 1u) << c.name;
        expect_closed(p);
    }
}

TEST(OstrelTransferProtocolLimits, BodyOfExactlyTheLimitIsAccepted)
{
    RecordingProtocol p;
    const std::string frame = OstrelTransferProtocol::encode_frame(REQUEST);
    // The body is the frame minus its 5 header bytes. A limit equal to it accepts the frame, and a
    // limit one byte lower refuses the same frame on the same protocol.
    p.set_limits({.max_body = frame.size() - 5});
    ASSERT_TRUE(p.data_received(frame));
    EXPECT_EQ(p.received.size(), 1u);
    p.set_limits({.max_body = frame.size() - 6});
    EXPECT_FALSE(p.data_received(frame));
    EXPECT_EQ(p.received.size(), 1u);
}

// A vexpack string whose encoding is exactly `size` bytes long.
std::string encoded_string_of_size(std::size_t size)
{
    // For 1048576, digits is 7 and length is 1048576 - 8 = 1048568, still 7 digits, so "1048568:"
    // plus 1048568 letters is exactly 1048576 bytes. For 1048577, length becomes 1048569 the same
    // way.
    const std::size_t digits = std::to_string(size).size();
    std::size_t length = size - digits - 1;
    if (std::to_string(length).size() != digits) --length;
    std::string out = std::to_string(length) + ":" + std::string(length, 'z');
    EXPECT_EQ(out.size(), size);
    return out;
}

TEST(OstrelTransferProtocolLimits, DecompressionBombIsRefused)
{
    // limit is 1 MiB of decoded vexpack, and an encoding of exactly that size arrives.
    const std::size_t limit = 1024 * 1024;
    {
        RecordingProtocol p;
        p.set_limits({.max_message = limit});
        ASSERT_TRUE(p.data_received(test::frame_of_encoding(encoded_string_of_size(limit))));
        EXPECT_EQ(p.received.size(), 1u);
    }
    // One byte over and sixteen times over are both refused with a close. Sixteen MiB of one
    // repeated letter compresses to a small frame, so max_body alone would not stop it.
    for (const std::size_t inflated : {limit + 1, std::size_t{16} * limit}) {
        LogCapture log;
        RecordingProtocol p;
        p.set_limits({.max_message = limit});
        EXPECT_FALSE(p.data_received(test::frame_of_encoding(encoded_string_of_size(inflated)))) << inflated;
        EXPECT_EQ(log.count(log::WARNING, "closing the connection"), 1u);
        // The refusal is reported as over the limit, not logged as a decode failure.
        EXPECT_EQ(log.count(log::WARNING, LOAD_FAILURE), 0u);
        expect_closed(p);
    }
}

TEST(OstrelTransferProtocolLimits, DeepNestingIsRefused)
{
    // Builds an encoding whose nesting grows with depth; the test accepts it at vexpack::MAX_DEPTH
    // and refuses one level more.
    const auto nested = [](std::size_t depth) { return std::string(depth - 1, '\xC1') + '\xC0'; };
    {
        RecordingProtocol p;
        ASSERT_TRUE(p.data_received(test::frame_of_encoding(nested(vexpack::MAX_DEPTH))));
        EXPECT_EQ(p.received.size(), 1u);
    }
    LogCapture log;
    RecordingProtocol p;
    // One level past MAX_DEPTH closes the connection.
    EXPECT_FALSE(p.data_received(test::frame_of_encoding(nested(vexpack::MAX_DEPTH + 1))));
    EXPECT_EQ(log.count(log::WARNING, "closing the connection"), 1u);
    expect_closed(p);
}

// A frame of one-byte integers compresses about a thousandfold, and each
// decodes to a Value of 40 bytes: the decompressed size does not bound
// what such a message takes once decoded.
TEST(OstrelTransferProtocolLimits, MessagesDecodingBeyondTheBudgetAreRefused)
{
    const auto ones = [](std::size_t count) {
        // A list marker, count one-byte integers and a terminator make count + 2 bytes of
        // encoding.
        return static_cast<char>(vexpack::CHR_LIST) + std::string(count, '\x01') + static_cast<char>(vexpack::CHR_TERM);
    };
    // The budget for the decoded tree is 1 MiB; 10,000 integers at 40 bytes each take about
    // 400,000 bytes and pass.
    const FrameLimits limits{.max_decoded = 1024 * 1024};
    {
        RecordingProtocol p;
        p.set_limits(limits);
        ASSERT_TRUE(p.data_received(test::frame_of_encoding(ones(10'000))));
        ASSERT_EQ(p.received.size(), 1u);
        EXPECT_EQ(p.received[0].as_list().size(), 10'000u);
    }
    LogCapture log;
    RecordingProtocol p;
    p.set_limits(limits);
    // 1048576 integers would take 41,943,040 bytes once decoded, yet the frame is under 2048
    // bytes, so only the decoded budget can refuse it.
    const std::string frame = test::frame_of_encoding(ones(1024 * 1024));
    ASSERT_LT(frame.size(), 2048u);
    // The tiny frame after it in the same portion is not delivered either, since the connection is
    // closing.
    EXPECT_FALSE(p.data_received(frame + test::frame_of_encoding(ones(1))));
    EXPECT_TRUE(p.received.empty());
    EXPECT_EQ(log.count(log::WARNING,
                        "Refusing a message with a decoded tree of more than 1048576 bytes in memory; "
                        "closing the connection."),
              1u);
    // The refusal is not logged as a decode failure.
    EXPECT_EQ(log.count(log::WARNING, LOAD_FAILURE), 0u);
    expect_closed(p);
}

}  // namespace
}  // namespace ostrel
