#include "ostrel/torrent/bencode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

// The engine keeps offsets into the input in 29 bits and refuses longer
// input outright.
constexpr std::size_t MAX_INPUT_BYTES = (std::size_t{1} << 29) - 1;
// A string's length prefix with its colon: the engine keeps it in a few
// bits of its token and refuses longer ones (a length of 16 digits at most,
// leading zeros included).
constexpr std::size_t MAX_STRING_HEADER = 17;
// Digits of an integer, leading zeros included.
constexpr std::size_t MAX_INTEGER_DIGITS = 20;

// The engine's faults, with its texts for them (in the order of the
// enumeration), so that a refusal reads the same whichever side reads the
// file.
enum class Fault {
    expected_digit,
    expected_colon,
    unexpected_eof,
    expected_value,
    depth_exceeded,
    limit_exceeded,
    overflow
};
constexpr std::array<std::string_view, 7> FAULT_TEXTS{
    "expected digit in bencoded string",
    "expected colon in bencoded string",
    "unexpected end of file in bencoded string",
    "expected value (list, dict, int or string) in bencoded string",
    "bencoded nesting depth exceeded",
    "bencoded item count limit exceeded",
    "integer overflow",
};
static_assert(FAULT_TEXTS.size() == static_cast<std::size_t>(Fault::overflow) + 1);

[[noreturn]] void fail(Fault fault, std::size_t position)
{
    throw BencodeError(fmt::format("{} at byte {}", FAULT_TEXTS[static_cast<std::size_t>(fault)], position));
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A list or dictionary being read.
struct Frame {
    Value container;
    // Dictionaries alternate between a key and its value.
    bool expecting_value = false;
    Value key;
    // The key this container is the value of, when its parent is a
    // dictionary.
    Value key_in_parent;
};

// Reads one value token by token, as the engine's decoder does: an
// explicit stack instead of recursion, so that the depth and item bounds
// are checked, and fail, at the very byte where the engine's do.
class Decoder {
public:
    Decoder(std::string_view in, const BdecodeLimits& limits)
        : in_(in), tokens_left_(limits.max_tokens), max_depth_(static_cast<std::size_t>(std::max(limits.max_depth, 0)))
    {
    }

    Value run()
    {
        if (in_.size() > MAX_INPUT_BYTES) fail(Fault::limit_exceeded, 0);
        while (true) {
            if (pos_ >= in_.size()) fail(Fault::unexpected_eof, pos_);
            if (stack_.size() >= max_depth_) fail(Fault::depth_exceeded, pos_);
            if (--tokens_left_ < 0) fail(Fault::limit_exceeded, pos_);
            const char t = in_[pos_];
            if (expecting_key() && !is_digit(t) && t != 'e') fail(Fault::expected_digit, pos_);
            switch (t) {
                case 'd':
                case 'l':
                    open(t == 'd' ? Value(Map{}) : Value(List{}));
                    break;
                case 'i':
                    add(read_integer());
                    break;
                case 'e':
                    close();
                    break;
                default:
                    if (!is_digit(t)) fail(Fault::expected_value, pos_);
                    add(read_string());
                    break;
            }
            if (result_) return std::move(*result_);
        }
    }

private:
    bool expecting_key() const
    {
        return !stack_.empty() && stack_.back().container.is_map() && !stack_.back().expecting_value;
    }

    void open(Value container)
    {
        Frame frame{std::move(container), false, Value(), Value()};
        if (!stack_.empty() && stack_.back().container.is_map()) {
            frame.key_in_parent = std::move(stack_.back().key);
            stack_.back().expecting_value = false;
        }
        stack_.push_back(std::move(frame));
        ++pos_;
    }

    void close()
    {
        if (stack_.empty()) fail(Fault::unexpected_eof, pos_);
        if (stack_.back().container.is_map() && stack_.back().expecting_value) fail(Fault::expected_value, pos_);
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        ++pos_;
        place(std::move(frame.container), std::move(frame.key_in_parent));
    }

    // A whole value read: into its container, or the result.
    void add(Value value)
    {
        if (!stack_.empty() && stack_.back().container.is_map()) {
            Frame& dict = stack_.back();
            dict.expecting_value = !dict.expecting_value;
            if (dict.expecting_value) {
                dict.key = std::move(value);
                return;
            }
            place(std::move(value), std::move(dict.key));
            return;
        }
        place(std::move(value), Value());
    }

    void place(Value value, Value key)
    {
        if (stack_.empty()) {
            result_ = std::move(value);
        } else if (stack_.back().container.is_map()) {
            // The engine's lookups find the first of repeated keys.
            auto [slot, inserted] = stack_.back().container.as_map().try_emplace(std::move(key));
            if (inserted) slot = std::move(value);
        } else {
            stack_.back().container.as_list().push_back(std::move(value));
        }
    }

    Value read_integer()
    {
        const std::size_t start = pos_;
        std::size_t p = pos_ + 1;
        if (p == in_.size()) fail(Fault::unexpected_eof, p);
        if (in_[p] == '-' && ++p == in_.size()) fail(Fault::unexpected_eof, p);
        std::optional<Fault> fault;
        std::size_t digits = 0;
        do {
            if (!is_digit(in_[p])) {
                fault = Fault::expected_digit;
                break;
            }
            ++p;
            ++digits;
            if (p == in_.size()) {
                fault = Fault::unexpected_eof;
                break;
            }
        } while (in_[p] != 'e');
        if (digits > MAX_INTEGER_DIGITS) fault = Fault::overflow;
        if (fault) fail(*fault, p);
        // The engine lets up to 20 digits through and trips over larger
        // numbers only when it reads them; no length or date is that large,
        // so such bytes do not decode.
        std::int64_t number = 0;
        const char* first = in_.data() + start + 1;
        const char* last = in_.data() + p;
        const auto parsed = std::from_chars(first, last, number);
        if (parsed.ec != std::errc() || parsed.ptr != last) fail(Fault::overflow, start);
        pos_ = p + 1;
        return Value(number);
    }

    Value read_string()
    {
        const std::size_t start = pos_;
        std::int64_t length = in_[pos_] - '0';
        std::size_t p = pos_ + 1;
        if (p >= in_.size()) fail(Fault::unexpected_eof, p);
        for (; p < in_.size() && in_[p] != ':'; ++p) {
            if (!is_digit(in_[p])) fail(Fault::expected_digit, p);
            const int digit = in_[p] - '0';
            if (length > (std::numeric_limits<std::int64_t>::max() - digit) / 10) fail(Fault::overflow, p);
            length = length * 10 + digit;
        }
        if (p == in_.size()) fail(Fault::expected_colon, p);
        if (static_cast<std::uint64_t>(length) > in_.size() - p - 1) fail(Fault::unexpected_eof, p);
        ++p;
        if (p - start > MAX_STRING_HEADER) fail(Fault::limit_exceeded, p);
        pos_ = p + static_cast<std::size_t>(length);
        return Value(in_.substr(p, static_cast<std::size_t>(length)));
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    int tokens_left_;
    std::size_t max_depth_;
    std::vector<Frame> stack_;
    std::optional<Value> result_;
};

// The end of the value starting at `pos` of bytes known to decode.
std::size_t skip_value(std::string_view in, std::size_t pos)
{
    std::size_t open = 0;
    do {
        const char t = in[pos];
        if (t == 'd' || t == 'l') {
            ++open;
            ++pos;
        } else if (t == 'e') {
            --open;
            ++pos;
        } else if (t == 'i') {
            pos = in.find('e', pos) + 1;
        } else {
            const std::size_t colon = in.find(':', pos);
            std::size_t length = 0;
            std::from_chars(in.data() + pos, in.data() + colon, length);
            pos = colon + 1 + length;
        }
    } while (open > 0);
    return pos;
}

void encode(const Value& value, std::string& out)
{
    switch (value.kind()) {
        case Value::Kind::integer:
            fmt::format_to(std::back_inserter(out), "i{}e", value.as_int());
            return;
        case Value::Kind::string:
            fmt::format_to(std::back_inserter(out), "{}:", value.as_string().size());
            out += value.as_string();
            return;
        case Value::Kind::list:
            out += 'l';
            for (const Value& item : value.as_list()) encode(item, out);
            out += 'e';
            return;
        case Value::Kind::map: {
            std::vector<std::pair<std::string_view, const Value*>> entries;
            entries.reserve(value.as_map().size());
            for (const auto& [key, item] : value.as_map()) {
                if (!key.is_string()) throw BencodeError("a dictionary key is not a string");
                entries.emplace_back(key.as_string(), &item);
            }
            std::ranges::sort(entries, {}, &std::pair<std::string_view, const Value*>::first);
            out += 'd';
            for (const auto& [key, item] : entries) {
                fmt::format_to(std::back_inserter(out), "{}:", key.size());
                out += key;
                encode(*item, out);
            }
            out += 'e';
            return;
        }
        default:
            throw BencodeError(fmt::format("a {} value cannot be bencoded", Value::kind_name(value.kind())));
    }
}

}  // namespace

Value bdecode(std::string_view bytes, const BdecodeLimits& limits)
{
    return Decoder(bytes, limits).run();
}

std::optional<std::string_view> bencoded_entry(std::string_view bytes, std::string_view key)
{
    if (bytes.empty() || bytes.front() != 'd') return std::nullopt;
    std::size_t pos = 1;
    while (bytes[pos] != 'e') {
        const std::size_t key_end = skip_value(bytes, pos);
        const std::size_t colon = bytes.find(':', pos);
        const std::string_view entry_key = bytes.substr(colon + 1, key_end - colon - 1);
        const std::size_t value_end = skip_value(bytes, key_end);
        if (entry_key == key) return bytes.substr(key_end, value_end - key_end);
        pos = value_end;
    }
    return std::nullopt;
}

std::string bencode(const Value& value)
{
    std::string out;
    encode(value, out);
    return out;
}

List text_list(const std::vector<std::string>& texts)
{
    List list;
    for (const auto& text : texts) list.emplace_back(text);
    return list;
}

}  // namespace ostrel
