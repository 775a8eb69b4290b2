// vexpack against msgpack-c on the largest message the daemon sends: a
// status answer for 1,000 torrents of 30 keys each, measured in the same
// run.
//
// Encoding: vexpack's dumps against msgpack-c's packer walking the same
// value tree into a reused buffer. Decoding: vexpack's loads (with the
// UTF-8 check, as the framing decodes) against msgpack-c's unpacker, which
// builds its own object tree in one arena; a third line adds turning that
// tree into values, the work loads also does.
#include <msgpack.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/wire/value.hpp"
#include "ostrel/wire/vexpack.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

// Number of entries in the status answer, and the count printed in the report.
constexpr int TORRENTS = 1000;

// Thirty keys of mixed kinds (integers, doubles, booleans, strings, lists) whose values vary with
// i. For i = 4: label is "linux" since 4 % 4 == 0, is_finished is true, eta is 3604, progress is
// 100.0 * 4 / 100.0 = 4.0, and ratio is 0.5 + 4 / 4.0 = 1.5.
Value torrent_status(int i)
{
    const std::string n = std::to_string(i);
    return Map{
        {"active_time", 86400 + i},
        {"all_time_download", static_cast<long long>(i) * 7'340'032},
        {"distributed_copies", 1.25 + i % 7},
        {"download_location", "/srv/downloads/complete"},
        {"download_payload_rate", i % 3 == 0 ? 0 : 52'000 + i},
        {"eta", i % 5 == 0 ? 0 : 3600 + i},
        {"file_priorities", List{1, 1, 4, 0, 1}},
        {"is_auto_managed", true},
        {"is_finished", i % 2 == 0},
        {"label", i % 4 == 0 ? "linux" : ""},
        {"max_download_speed", -1.0},
        {"message", "OK"},
        {"name", "debian-12." + n + ".0-amd64-netinst.iso"},
        {"num_peers", i % 40},
        {"num_seeds", i % 12},
        {"owner", "localclient"},
        {"paused", false},
        {"progress", 100.0 * (i % 100) / 100.0},
        {"queue", i},
        {"ratio", 0.5 + (i % 10) / 4.0},
        {"save_path", "/srv/downloads"},
        {"seeding_time", 1200 * (i % 9)},
        {"state", i % 2 == 0 ? "Seeding" : "Downloading"},
        {"time_added", 1.7e9 + i},
        {"total_done", static_cast<long long>(i % 100) * 6'553'600},
        {"total_peers", 50 + i % 200},
        {"total_seeds", 500 + i % 90},
        {"total_size", 655'360'000LL + i},
        {"tracker_host", "debian.org"},
        {"trackers", List{"http://bttracker.debian.org:6969/announce"}},
    };
}

// One map entry per torrent, keyed by a 40-digit hex id.
Value status_answer()
{
    Map torrents;
    for (int i = 0; i < TORRENTS; ++i) {
        char id[41];
        // The unsigned product wraps modulo 2^32, so %08x always gives exactly 8 digits, and %032x
        // pads i to 32, making 40 digits plus the terminator in 41 bytes. For i = 0 the id is
        // forty zeros.
        std::snprintf(id, sizeof id, "%08x%032x", i * 2654435761u, i);
        // Takes exactly the 40 digits, leaving out the terminator.
        torrents.set(std::string(id, 40), torrent_status(i));
    }
    return torrents;
}

// ----- msgpack-c on the same tree ---------------------------------------------

void pack(msgpack_packer* pk, const Value& v)
{
    // Mirrors each Value kind into msgpack-c calls recursively, so both encoders walk the same
    // tree.
    switch (v.kind()) {
        case Value::Kind::none:
            msgpack_pack_nil(pk);
            break;
        case Value::Kind::boolean:
            v.as_bool() ? msgpack_pack_true(pk) : msgpack_pack_false(pk);
            break;
        case Value::Kind::integer:
            msgpack_pack_int64(pk, v.as_int());
            break;
        case Value::Kind::big_integer:
            // The benchmark tree holds only values that fit a long long, so reaching this stops
            // the run.
            std::abort();
        // Single precision, as vexpack sends fractions.
        case Value::Kind::real:
            msgpack_pack_float(pk, static_cast<float>(v.as_float()));
            break;
        case Value::Kind::string: {
            const std::string& s = v.as_string();
            // msgpack-c writes the length header and the bytes in two calls.
            msgpack_pack_str(pk, s.size());
            msgpack_pack_str_body(pk, s.data(), s.size());
            break;
        }
        case Value::Kind::list:
            // The array header carries the element count before any element is written.
            msgpack_pack_array(pk, v.as_list().size());
            for (const Value& item : v.as_list()) pack(pk, item);
            break;
        case Value::Kind::map:
            // The map header counts pairs, and each pair is written key first, then value.
            msgpack_pack_map(pk, v.as_map().size());
            for (const auto& [key, item] : v.as_map()) {
                pack(pk, key);
                pack(pk, item);
            }
            break;
    }
}

// Turns msgpack-c's object tree into Values, the extra work the third decode line measures.
Value to_value(const msgpack_object& o)
{
    switch (o.type) {
        case MSGPACK_OBJECT_NIL:
            return Value();
        case MSGPACK_OBJECT_BOOLEAN:
            return Value(o.via.boolean);
        case MSGPACK_OBJECT_POSITIVE_INTEGER:
            return Value(static_cast<long long>(o.via.u64));
        case MSGPACK_OBJECT_NEGATIVE_INTEGER:
            return Value(static_cast<long long>(o.via.i64));
        case MSGPACK_OBJECT_FLOAT32:
        case MSGPACK_OBJECT_FLOAT64:
            // msgpack-c holds both float widths in f64, so one branch serves both.
            return Value(o.via.f64);
        case MSGPACK_OBJECT_STR:
            // Copies the bytes out of the unpacker's arena into a string the Value owns.
            return Value(std::string(o.via.str.ptr, o.via.str.size));
        case MSGPACK_OBJECT_ARRAY: {
            List items;
            items.reserve(o.via.array.size);
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) items.push_back(to_value(o.via.array.ptr[i]));
            return Value(std::move(items));
        }
        case MSGPACK_OBJECT_MAP: {
            // Built whole, as loads builds its maps.
            std::vector<Map::Entry> pairs;
            // Reserving up front keeps the vector from regrowing while the pairs are added.
            pairs.reserve(o.via.map.size);
            for (std::uint32_t i = 0; i < o.via.map.size; ++i)
                pairs.emplace_back(to_value(o.via.map.ptr[i].key), to_value(o.via.map.ptr[i].val));
            return Value(Map(std::move(pairs)));
        }
        default:
            // Any other object type (binary, extension) never comes from this tree, so it ends the
            // run.
            std::abort();
    }
}

// ----- timing ---------------------------------------------------------------

// Best time of one operation over several rounds of `per_round` calls.
template <typename F>
double best_ns(int rounds, int per_round, F&& op)
{
    // Starts far above any real time so the first round always replaces it.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t = Clock::now();
        for (int i = 0; i < per_round; ++i) op();
        // The time per call in this round; taking the minimum over rounds keeps the least
        // disturbed round. For example, 20 calls in 4 ms give 200,000 ns.
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t).count() / per_round);
    }
    return best;
}

// Keeps results observable so the work cannot be optimised away.
std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv)
{
    // Rounds and calls per round come from the first two arguments, defaulting to 7 and 20.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int per_round = argc > 2 ? std::atoi(argv[2]) : 20;
    const Value tree = status_answer();

    // Encoded once, to feed the decode loop and the size comparison.
    const std::string encoded = vexpack::dumps(tree);
    msgpack_sbuffer buffer;
    msgpack_sbuffer_init(&buffer);
    msgpack_packer packer;
    // The packer appends through msgpack_sbuffer_write into buffer, which later calls clear and
    // reuse.
    msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
    pack(&packer, tree);
    // Copied now, because the encode loop clears and rewrites buffer.
    const std::string packed(buffer.data, buffer.size);
    // Round trip: loading with the UTF-8 check and dumping again must give the same bytes,
    // otherwise the run stops before any timing.
    if (vexpack::dumps(vexpack::loads(encoded, true)) != encoded) std::abort();

    const double vex_encode = best_ns(rounds, per_round, [&] { sink += vexpack::dumps(tree).size(); });
    const double mp_encode = best_ns(rounds, per_round, [&] {
        // Clearing resets the size but keeps the allocation, so each round packs into already
        // grown memory.
        msgpack_sbuffer_clear(&buffer);
        pack(&packer, tree);
        sink += buffer.size;
    });
    const double vex_decode =
        best_ns(rounds, per_round, [&] { sink += vexpack::loads(encoded, true).as_map().size(); });
    msgpack_unpacked unpacked;
    msgpack_unpacked_init(&unpacked);
    const auto unpack = [&] {
        // The offset restarts at zero so every call parses the whole message.
        std::size_t offset = 0;
        if (msgpack_unpack_next(&unpacked, packed.data(), packed.size(), &offset) != MSGPACK_UNPACK_SUCCESS)
            std::abort();
    };
    const double mp_decode = best_ns(rounds, per_round, [&] {
        unpack();
        // Reads the top-level pair count so the unpacked tree is used.
        sink += unpacked.data.via.map.size;
    });
    // Unpacks and then converts to Values, so the time covers both steps that loads does at once.
    const double mp_decode_values = best_ns(rounds, per_round, [&] {
        unpack();
        sink += to_value(unpacked.data).as_map().size();
    });
    msgpack_unpacked_destroy(&unpacked);
    msgpack_sbuffer_destroy(&buffer);

    std::printf("status answer: %d torrents x 30 keys (best of %d rounds of %d)\n", TORRENTS, rounds, per_round);
    // A ratio above 1 means vexpack's encoding is larger.
    std::printf("encoded size:    vexpack %zu bytes, msgpack-c %zu bytes (%.2fx)\n", encoded.size(), packed.size(),
                static_cast<double>(encoded.size()) / packed.size());
    std::printf("encode:          vexpack %10.0f ns/op   msgpack-c %10.0f ns/op   ratio %.2fx\n", vex_encode, mp_encode,
                vex_encode / mp_encode);
    std::printf("decode:          vexpack %10.0f ns/op   msgpack-c %10.0f ns/op   ratio %.2fx\n", vex_decode, mp_decode,
                vex_decode / mp_decode);
    std::printf("decode to Value: vexpack %10.0f ns/op   msgpack-c %10.0f ns/op   ratio %.2fx\n", vex_decode,
                mp_decode_values, vex_decode / mp_decode_values);
    // Printing part of the sink makes its value observable.
    std::printf("(ratio above 1: vexpack slower; checksum %zu)\n", sink % 10);
    return 0;
}
