// The interfaces' bencoding against the engine's: the same bytes decode to
// the same values and the same bytes are refused, with the same fault at
// the same byte, so that a torrent file an interface accepts is one the
// daemon loads.
#include "ostrel/torrent/bencode.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <libtorrent/bdecode.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// What the engine makes of the bytes: the value, or the text the
// interfaces report for a refusal.
struct EngineReading {
    std::optional<Value> value;
    std::string fault;
};

// Integers the engine lets through but that do not fit 64 bits have no
// value: such bytes count as refused for integer overflow.
std::optional<Value> engine_value(const lt::bdecode_node& node)
{
    switch (node.type()) {
        case lt::bdecode_node::dict_t: {
            Map map;
            for (int i = 0; i < node.dict_size(); ++i) {
                const auto [key, child] = node.dict_at(i);
                auto value = engine_value(child);
                if (!value) return std::nullopt;
                const Value key_value(std::string_view(key.data(), key.size()));
                if (!map.contains(key_value)) map.set(key_value, std::move(*value));
            }
            return Value(std::move(map));
        }
        case lt::bdecode_node::list_t: {
            List list;
            for (int i = 0; i < node.list_size(); ++i) {
                auto value = engine_value(node.list_at(i));
                if (!value) return std::nullopt;
                list.push_back(std::move(*value));
            }
            return Value(std::move(list));
        }
        case lt::bdecode_node::int_t: {
            const auto text = node.data_section();
            std::int64_t number = 0;
            const char* last = text.data() + text.size() - 1;
            const auto parsed = std::from_chars(text.data() + 1, last, number);
            if (parsed.ec != std::errc() || parsed.ptr != last) return std::nullopt;
            return Value(number);
        }
        case lt::bdecode_node::string_t: {
            const auto text = node.string_value();
            return Value(std::string_view(text.data(), text.size()));
        }
        default:
            return Value();
    }
}

EngineReading engine_reading(std::string_view bytes, const BdecodeLimits& limits)
{
    lt::error_code ec;
    int position = 0;
    const lt::bdecode_node root = lt::bdecode(lt::span<char const>(bytes.data(), std::ptrdiff_t(bytes.size())), ec,
                                              &position, limits.max_depth, limits.max_tokens);
    if (ec) return {std::nullopt, ec.message() + " at byte " + std::to_string(position)};
    auto value = engine_value(root);
    if (!value) return {std::nullopt, "integer overflow"};
    return {std::move(value), ""};
}

// Decodes with both and compares the outcomes.
void expect_same_reading(std::string_view bytes, const BdecodeLimits& limits = {})
{
    SCOPED_TRACE(::testing::Message() << "bytes: " << ::testing::PrintToString(std::string(bytes.substr(0, 80))));
    const EngineReading engine = engine_reading(bytes, limits);
    try {
        const Value ours = bdecode(bytes, limits);
        ASSERT_TRUE(engine.value) << "the engine refuses it: " << engine.fault;
        EXPECT_EQ(ours, *engine.value);
    } catch (const BencodeError& e) {
        ASSERT_FALSE(engine.value) << "the engine accepts it; refused with " << e.what();
        // Out-of-range integers are found after the engine's decoding, which
        // names no byte for them.
        if (engine.fault == "integer overflow")
            EXPECT_TRUE(std::string_view(e.what()).starts_with("integer overflow at byte ")) << e.what();
        else
            EXPECT_EQ(e.what(), engine.fault);
    }
}

const std::string SAMPLE_TORRENT =
    "d8:announce20:http://127.0.0.1/ann13:creation datei1700000000e4:infod5:filesld6:lengthi5e4:pathl1:a1:beed6:"
    "lengthi-7e4:pathl0:eee4:name3:dir12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaae1:zli0ei-0ei007eee";

TEST(Bdecode, DecodesAndRefusesWhatTheEngineDoes)
{
    const std::vector<std::string> cases{
        // Whole values of every kind, and bytes after them.
        SAMPLE_TORRENT, "i42e", "i-42e", "i-0e", "i007e", "0:", "4:spam", "le", "de", "l4:spami1ee", "4:spamXX",
        "d1:bi1e1:ai2ee", "d1:ai1e1:ai2ee", "d0:0:e", "lli1eeli2eee",
        // Integers: empty, signs, digits, 64 bits and more.
        "i", "ie", "i-e", "i+1e", "i 1e", "i1x", "i12", "i9223372036854775807e", "i9223372036854775808e",
        "i-9223372036854775808e", "i-9223372036854775809e", "i99999999999999999999e", "i999999999999999999999e",
        "i00000000000000000000001e",
        // Strings: lengths past the end, without colon, too long a prefix.
        "", "1", "12", "1a:", "5:abc", "-1:a", "9223372036854775807:a", "9223372036854775808:a", "0000000000000001:a",
        "00000000000000001:a",
        // Containers: unclosed, stray ends, keys that are not strings,
        // a key without value.
        "l", "d", "e", "x", "lx", "d1:a", "d1:ae", "di1ei2ee", "dlee", "d1:ai1e", "d1:ai1e1:b", "ld1:aee", "lee"};
    for (const auto& bytes : cases) expect_same_reading(bytes);
}

TEST(Bdecode, DepthAndItemBoundsFailAtTheEnginesByte)
{
    const BdecodeLimits small{.max_depth = 4, .max_tokens = 12};
    for (int depth = 2; depth <= 6; ++depth)
        expect_same_reading(std::string(depth, 'l') + std::string(depth, 'e'), small);
    for (const char* bytes : {"li1ei2ei3ei4ei5ee", "li1ei2ei3ei4ei5ei6ei7ei8ei9ei10ee", "ld1:ai1eed1:bi2eee"})
        expect_same_reading(bytes, small);
    for (int depth : {99, 100, 101, 2000}) expect_same_reading(std::string(depth, 'l') + std::string(depth, 'e'));
}

// Every byte changed, dropped, doubled or cut at each place of a torrent's
// bytes, and random changes on top of them: the two decoders agree.
TEST(Bdecode, DamagedTorrentsAreReadAsTheEngineReadsThem)
{
    const std::string source = SAMPLE_TORRENT;
    ASSERT_TRUE(engine_reading(source, {}).value) << "the sample must be whole for its damage to mean anything";
    const std::string alphabet = "0123456789:-deil ax";
    for (std::size_t at = 0; at < source.size(); ++at) {
        expect_same_reading(source.substr(0, at));
        expect_same_reading(source.substr(0, at) + source.substr(at + 1));
        expect_same_reading(source.substr(0, at + 1) + source.substr(at));
        for (const char c : alphabet) {
            std::string changed = source;
            changed[at] = c;
            expect_same_reading(changed);
        }
    }
    std::mt19937 random(20240611);
    for (int round = 0; round < 5000; ++round) {
        std::string changed = source;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits && !changed.empty(); ++e)
            changed[random() % changed.size()] = alphabet[random() % alphabet.size()];
        expect_same_reading(changed);
    }
}

TEST(BencodedEntry, AnswersTheBytesAsTheInputHoldsThem)
{
    // Keys out of order stay out of order: re-encoding would sort them.
    const std::string bytes = "d4:infod1:bi1e1:ai2ee4:infoi3e1:zl0:ee";
    ASSERT_NO_THROW(bdecode(bytes));
    EXPECT_EQ(bencoded_entry(bytes, "info"), std::optional<std::string_view>("d1:bi1e1:ai2ee"));
    EXPECT_EQ(bencoded_entry(bytes, "z"), std::optional<std::string_view>("l0:e"));
    EXPECT_EQ(bencoded_entry(bytes, "missing"), std::nullopt);
    EXPECT_EQ(bencoded_entry("l4:infoe", "info"), std::nullopt);
    EXPECT_EQ(bencoded_entry("de", "info"), std::nullopt);

    lt::error_code ec;
    const lt::bdecode_node root = lt::bdecode(SAMPLE_TORRENT, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto section = root.dict_find("info").data_section();
    EXPECT_EQ(bencoded_entry(SAMPLE_TORRENT, "info"),
              std::optional<std::string_view>(std::string_view(section.data(), std::size_t(section.size()))));
}

TEST(Bencode, WritesSortedDictionariesAndRefusesWhatBencodingCannotHold)
{
    const std::vector<std::pair<Value, std::string>> cases{
        {Value(0), "i0e"},
        {Value(-12), "i-12e"},
        {Value(""), "0:"},
        {Value(std::string("a\0b", 3)), std::string("3:a\0b", 5)},
        {Value(List{}), "le"},
        {Value(Map{}), "de"},
        {Value(Map{{"b", 1}, {"a", List{"x", Map{{"\xff", 2}, {"\x01", 3}}}}, {"", 0}}),
         "d0:i0e1:al1:xd1:\x01i3e1:\xffi2eee1:bi1ee"},
    };
    for (const auto& [value, bytes] : cases) {
        EXPECT_EQ(bencode(value), bytes) << value.repr();
        EXPECT_EQ(bencode(bdecode(bytes)), bytes) << value.repr();
    }
    for (const Value& value : {Value(), Value(true), Value(1.5), Value(List{Value()}), Value(Map{{1, 2}})})
        EXPECT_THROW(bencode(value), BencodeError) << value.repr();
}

}  // namespace
}  // namespace ostrel
