/*
 * Implements Value, a tagged union of none, bool, 64-bit integer, decimal big integer, double,
 * string, List and Map, with its comparisons, hash, Python-style repr and JSON conversion. It also
 * implements Map, an insertion-ordered vector of entries that gains a hash index once it grows
 * past 16 entries. Numbers of every kind compare and test equal by numeric value, and hash() makes
 * an integral double hash like the equal integer, so Map's index finds either. Big integers are
 * kept canonical: any value that fits 64 bits is stored as an int, and compare_numbers relies on
 * that.
 */
#include "ostrel/value.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel {

namespace {

// Below this size a linear scan beats hashing every key.
constexpr std::size_t INDEX_THRESHOLD = 16;

std::string big_from_unsigned(unsigned long long u) { return std::to_string(u); }

// Compares two canonical decimal texts numerically.
std::strong_ordering compare_decimal(const std::string& a, const std::string& b)
{
    const bool neg_a = !a.empty() && a[0] == '-';
    const bool neg_b = !b.empty() && b[0] == '-';
    if (neg_a != neg_b) return neg_a ? std::strong_ordering::less : std::strong_ordering::greater;
    std::string_view da = std::string_view(a).substr(neg_a ? 1 : 0);
    std::string_view db = std::string_view(b).substr(neg_b ? 1 : 0);
    // Canonical texts have no leading zeros, so a longer magnitude is larger and equal lengths
    // compare as text. For negatives the order flips: "-12" has the longer magnitude, so it is
    // less than "-9".
    std::strong_ordering mag = da.size() != db.size() ? da.size() <=> db.size() : da.compare(db) <=> 0;
    if (neg_a) return 0 <=> mag;
    return mag;
}

// A number as (kind of representation, value) for cross-kind comparison.
std::strong_ordering compare_numbers(const Value& a, const Value& b)
{
    if (a.is_int() && b.is_int()) return a.as_int() <=> b.as_int();
    if (a.is_big_int() || b.is_big_int()) {
        if (a.is_big_int() && b.is_big_int()) return compare_decimal(a.as_big_int().digits, b.as_big_int().digits);
        // A big integer lies outside the 64-bit range, so against a smaller
        // kind only its sign matters, unless the other side is a huge double.
        const Value& big = a.is_big_int() ? a : b;
        const Value& other = a.is_big_int() ? b : a;
        // Against an int only the sign decides: a negative big integer is below every 64-bit int,
        // and a positive one is above.
        const bool big_negative = big.as_big_int().digits[0] == '-';
        std::strong_ordering big_vs_other = big_negative ? std::strong_ordering::less : std::strong_ordering::greater;
        if (other.is_float()) {
            // Against a double both sides are compared as doubles, since a double can exceed the
            // 64-bit range; for example, 1e30 is greater than any 20-digit big integer.
            const double d = std::stod(big.as_big_int().digits);
            const double o = other.as_float();
            if (d < o) big_vs_other = std::strong_ordering::less;
            else if (d > o) big_vs_other = std::strong_ordering::greater;
            else big_vs_other = std::strong_ordering::equal;
        }
        // big_vs_other is stated from the big integer's side, so it is reversed when the big
        // integer is b.
        return a.is_big_int() ? big_vs_other : 0 <=> big_vs_other;
    }
    // Past here at least one side is a double, and as_float widens an int side.
    const double x = a.as_float();
    const double y = b.as_float();
    if (x < y) return std::strong_ordering::less;
    if (x > y) return std::strong_ordering::greater;
    if (x == y) return std::strong_ordering::equal;
    // NaN sorts after every number and equal to itself.
    if (std::isnan(x) && std::isnan(y)) return std::strong_ordering::equal;
    return std::isnan(x) ? std::strong_ordering::greater : std::strong_ordering::less;
}

// Element by element; a sequence that is a prefix of the other is smaller.
template <typename Seq, typename Cmp>
std::strong_ordering compare_sequences(const Seq& x, const Seq& y, Cmp cmp)
{
    auto i = x.begin();
    auto j = y.begin();
    for (; i != x.end() && j != y.end(); ++i, ++j)
        if (auto c = cmp(*i, *j); c != 0) return c;
    if (i == x.end()) return j == y.end() ? std::strong_ordering::equal : std::strong_ordering::less;
    return std::strong_ordering::greater;
}

std::string quote(const std::string& s)
{
    // Wraps the text in single quotes, backslash-escapes quote and backslash, and writes control
    // bytes and DEL as \xNN: a'b followed by a line feed becomes 'a\'b\x0a'.
    std::string out = "'";
    for (unsigned char c : s) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

}  // namespace

// ----- Map ------------------------------------------------------------------

struct Map::Index {
    // Maps each key to its position in entries_; it is rebuilt whenever positions shift.
    std::unordered_map<Value, std::size_t, ValueHash> positions;
};

Map::Map() = default;
Map::Map(std::initializer_list<Entry> entries)
{
    // Goes through set, so a repeated key keeps its first position and its last value.
    for (const auto& e : entries) set(e.first, e.second);
}
Map::Map(const Map& other) : entries_(other.entries_)
{
    // The index is not shared: the copy builds its own, and only when the source had one.
    if (other.index_) reindex();
}
// A move carries the index along with the entries, so the stored positions stay valid.
Map::Map(Map&& other) noexcept = default;
Map& Map::operator=(const Map& other)
{
    if (this != &other) {
        entries_ = other.entries_;
        // Drops the old index first, since it describes the replaced entries.
        index_.reset();
        if (other.index_) reindex();
    }
    return *this;
}
Map& Map::operator=(Map&& other) noexcept = default;
Map::~Map() = default;

void Map::reindex()
{
    index_ = std::make_unique<Index>();
    index_->positions.reserve(entries_.size() * 2);
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->positions.emplace(entries_[i].first, i);
}

std::ptrdiff_t Map::position(const Value& key) const
{
    // With an index, lookup is by hash; without one, a linear scan compares keys with Value
    // equality, so 1 and 1.0 find the same entry either way.
    if (index_) {
        auto it = index_->positions.find(key);
        return it == index_->positions.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

const Value* Map::find(const Value& key) const
{
    const auto i = position(key);
    return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

Value* Map::find(const Value& key)
{
    const auto i = position(key);
    return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

const Value& Map::at(const Value& key) const
{
    if (const Value* v = find(key)) return *v;
    // The exception text is the key's repr, such as 'port' for a missing string key.
    throw std::out_of_range(key.repr());
}

Value& Map::at(const Value& key)
{
    if (Value* v = find(key)) return *v;
    throw std::out_of_range(key.repr());
}

Value& Map::operator[](const Value& key)
{
    if (Value* v = find(key)) return *v;
    set(key, Value());
    // A missing key has just been appended with a none value, so the last entry is the one
    // returned.
    return entries_.back().second;
}

void Map::set(Value key, Value value)
{
    // Map keys are refused; keys of other kinds, lists included, are accepted.
    if (key.is_map()) throw std::invalid_argument("a map cannot be a map key");
    if (Value* v = find(key)) {
        *v = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    // An existing index takes the new position; otherwise, adding the 17th entry builds one.
    if (index_) {
        index_->positions.emplace(entries_.back().first, entries_.size() - 1);
    } else if (entries_.size() > INDEX_THRESHOLD) {
        reindex();
    }
}

bool Map::erase(const Value& key)
{
    const auto i = position(key);
    if (i < 0) return false;
    entries_.erase(entries_.begin() + i);
    // Erasing shifts every later position down by one, so the whole index is rebuilt; a small map
    // without an index needs no extra work.
    if (index_) reindex();
    return true;
}

void Map::clear()
{
    entries_.clear();
    // Lookups go back to linear scans until the map grows past the threshold again.
    index_.reset();
}

bool operator==(const Map& a, const Map& b)
{
    // Order is ignored: the sizes must match, and each key of a must be found in b with an equal
    // value.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
        const Value* other = b.find(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

// ----- Value ----------------------------------------------------------------

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}

Value::Value(unsigned long long i)
{
    // Above the int64 maximum the value becomes a big integer, so 2^63 is stored as the text
    // 9223372036854775808.
    if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        v_ = BigInt{big_from_unsigned(i)};
    else
        v_ = static_cast<std::int64_t>(i);
}

Value::Value(BigInt b)
{
    const std::string_view magnitude = std::string_view(b.digits).substr(!b.digits.empty() && b.digits[0] == '-');
    // Only an optional '-' followed by digits without a leading zero is accepted, so "007", "+5",
    // "-" and "" all throw.
    if (magnitude.empty() || magnitude.find_first_not_of("0123456789") != std::string_view::npos ||
        (magnitude.size() > 1 && magnitude[0] == '0'))
        throw std::invalid_argument("not a decimal number: " + b.digits);
    // Keep one representation per number: whatever fits 64 bits is an int.
    try {
        std::size_t used = 0;
        const long long n = std::stoll(b.digits, &used);
        // If the number fits in 64 bits, it is stored as an int, so "-0" becomes 0 and "42"
        // becomes 42.
        if (used == b.digits.size()) {
            v_ = static_cast<std::int64_t>(n);
            return;
        }
    } catch (const std::out_of_range&) {
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("not a decimal number: " + b.digits);
    }
    // Reached when stoll reports out_of_range, that is, for a number beyond the 64-bit range.
    v_ = std::move(b);
}

const char* Value::kind_name(Kind k)
{
    static constexpr const char* NAMES[] = {"none", "bool", "int", "int", "float", "string", "list", "map"};
    // The table is indexed by the kind's numeric value, so its order must follow Kind's; two of
    // its entries read "int".
    return NAMES[static_cast<int>(k)];
}

namespace {
[[noreturn]] void wrong_kind(Value::Kind want, Value::Kind have)
{
    throw std::invalid_argument(fmt::format("expected {}, got {}", Value::kind_name(want), Value::kind_name(have)));
}
}  // namespace

bool Value::as_bool() const
{
    if (!is_bool()) wrong_kind(Kind::boolean, kind());
    return std::get<bool>(v_);
}

std::int64_t Value::as_int() const
{
    if (!is_int()) wrong_kind(Kind::integer, kind());
    return std::get<std::int64_t>(v_);
}

const BigInt& Value::as_big_int() const
{
    if (!is_big_int()) wrong_kind(Kind::big_integer, kind());
    return std::get<BigInt>(v_);
}

double Value::as_float() const
{
    // A widening accessor: integers and big integers convert to double, and any other kind throws.
    switch (kind()) {
    case Kind::real: return std::get<double>(v_);
    case Kind::integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::big_integer: return std::stod(std::get<BigInt>(v_).digits);
    default: wrong_kind(Kind::real, kind());
    }
}

const std::string& Value::as_string() const
{
    if (!is_string()) wrong_kind(Kind::string, kind());
    return std::get<std::string>(v_);
}

std::string& Value::as_string()
{
    if (!is_string()) wrong_kind(Kind::string, kind());
    return std::get<std::string>(v_);
}

const List& Value::as_list() const
{
    if (!is_list()) wrong_kind(Kind::list, kind());
    return std::get<List>(v_);
}

List& Value::as_list()
{
    if (!is_list()) wrong_kind(Kind::list, kind());
    return std::get<List>(v_);
}

const Map& Value::as_map() const
{
    if (!is_map()) wrong_kind(Kind::map, kind());
    return std::get<Map>(v_);
}

Map& Value::as_map()
{
    if (!is_map()) wrong_kind(Kind::map, kind());
    return std::get<Map>(v_);
}

const Value& Value::operator[](const Value& key) const { return as_map().at(key); }

Value& Value::operator[](const Value& key)
{
    // Indexing a none value for writing first turns it into an empty map; any other non-map kind
    // throws.
    if (is_none()) v_ = Map();
    return as_map()[key];
}

const Value& Value::at(std::size_t index) const { return as_list().at(index); }

bool operator==(const Value& a, const Value& b)
{
    // Numbers compare across kinds, so 1 and 1.0 are equal.
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    if (a.kind() != b.kind()) return false;
    // For values of the same kind this is the variant's own equality, which uses Map and Value
    // equality for maps and lists.
    return a.v_ == b.v_;
}

std::strong_ordering operator<=>(const Value& a, const Value& b)
{
    if (a.is_number() && b.is_number()) return compare_numbers(a, b);
    // Unlike kinds sort by kind, with all numbers sharing the integer slot.
    auto rank = [](const Value& v) {
        const auto k = v.kind();
        return v.is_number() ? static_cast<int>(Value::Kind::integer) : static_cast<int>(k);
    };
    if (rank(a) != rank(b)) return rank(a) <=> rank(b);
    switch (a.kind()) {
    case Value::Kind::none: return std::strong_ordering::equal;
    case Value::Kind::boolean: return a.as_bool() <=> b.as_bool();
    case Value::Kind::string: return a.as_string().compare(b.as_string()) <=> 0;
    case Value::Kind::list: return compare_sequences(a.as_list(), b.as_list(), [](const Value& p, const Value& q) {
            return p <=> q;
        });
    case Value::Kind::map: {
        const Map& x = a.as_map();
        const Map& y = b.as_map();
        // Maps that are equal regardless of order are settled first; otherwise entries are
        // compared pairwise in insertion order, key first, then value.
        if (x == y) return std::strong_ordering::equal;
        return compare_sequences(x, y, [](const Map::Entry& p, const Map::Entry& q) {
            if (auto c = p.first <=> q.first; c != 0) return c;
            return p.second <=> q.second;
        });
    }
    default: return std::strong_ordering::equal;
    }
}

std::size_t Value::hash() const
{
    // Equal numbers of different kinds must hash alike: hash integral
    // doubles as integers.
    switch (kind()) {
    case Kind::none: return 0x9e3779b9;
    case Kind::boolean: return std::hash<bool>{}(as_bool()) + 0x51;
    case Kind::integer: return std::hash<std::int64_t>{}(as_int());
    case Kind::big_integer: return std::hash<std::string>{}(as_big_int().digits);
    case Kind::real: {
        const double d = std::get<double>(v_);
        // Within ±9.2e18 an integral double hashes as the same int64, so 2.0 and 2 hash alike; the
        // bound keeps the cast inside the int64 range.
        if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
        return std::hash<double>{}(d);
    }
    case Kind::string: return std::hash<std::string>{}(as_string());
    case Kind::list: {
        std::size_t h = 0xcbf29ce4;
        // Order-dependent: each step multiplies the running hash before mixing in the next item.
        for (const auto& item : as_list()) h = h * 1099511628211ULL ^ item.hash();
        return h;
    }
    case Kind::map: {
        // Order-independent, as map equality is.
        std::size_t h = 0x84222325;
        for (const auto& [k, v] : as_map()) h += k.hash() * 31 + v.hash();
        return h;
    }
    }
    return 0;
}

std::string Value::repr() const
{
    switch (kind()) {
    case Kind::none: return "None";
    case Kind::boolean: return as_bool() ? "True" : "False";
    case Kind::integer: return std::to_string(as_int());
    case Kind::big_integer: return as_big_int().digits;
    // Doubles print through fmt's default format, which gives the shortest text that reads back as
    // the same value.
    case Kind::real: return fmt::format("{}", std::get<double>(v_));
    case Kind::string: return quote(as_string());
    case Kind::list: {
        std::string out = "[";
        bool first = true;
        for (const auto& item : as_list()) {
            if (!first) out += ", ";
            first = false;
            out += item.repr();
        }
        return out + "]";
    }
    case Kind::map: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, v] : as_map()) {
            if (!first) out += ", ";
            first = false;
            out += k.repr() + ": " + v.repr();
        }
        return out + "}";
    }
    }
    return {};
}

// ----- JSON -----------------------------------------------------------------

nlohmann::json to_json(const Value& v)
{
    using J = nlohmann::json;
    switch (v.kind()) {
    case Value::Kind::none: return nullptr;
    case Value::Kind::boolean: return v.as_bool();
    case Value::Kind::integer: return v.as_int();
    case Value::Kind::big_integer: {
        const std::string& d = v.as_big_int().digits;
        // A non-negative big integer that fits in 64 unsigned bits becomes a JSON number, so
        // 9223372036854775808 stays numeric.
        if (d[0] != '-') {
            try {
                std::size_t used = 0;
                const unsigned long long u = std::stoull(d, &used);
                if (used == d.size()) return u;
            } catch (const std::exception&) {
            }
        }
        // Anything else, such as a negative below the int64 minimum or a value above 2^64 − 1, is
        // written as a string of digits.
        return d;
    }
    case Value::Kind::real: return v.as_float();
    case Value::Kind::string: return v.as_string();
    case Value::Kind::list: {
        J out = J::array();
        for (const auto& item : v.as_list()) out.push_back(to_json(item));
        return out;
    }
    case Value::Kind::map: {
        J out = J::object();
        for (const auto& [k, item] : v.as_map()) {
            // JSON keys must be strings, so any other key is written as its JSON text: int 5
            // becomes "5", and true becomes "true".
            std::string key = k.is_string() ? k.as_string() : to_json(k).dump();
            out[std::move(key)] = to_json(item);
        }
        return out;
    }
    }
    return nullptr;
}

Value from_json(const nlohmann::json& j)
{
    using T = nlohmann::json::value_t;
    switch (j.type()) {
    case T::null:
    case T::discarded: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: return Value(static_cast<long long>(j.get<std::int64_t>()));
    // Goes through the unsigned constructor, so values above the int64 maximum come back as big
    // integers.
    case T::number_unsigned: return Value(static_cast<unsigned long long>(j.get<std::uint64_t>()));
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get<std::string>());
    case T::binary: {
        const auto& bin = j.get_binary();
        // Binary data becomes a string holding its bytes.
        return Value(std::string(bin.begin(), bin.end()));
    }
    case T::array: {
        List out;
        out.reserve(j.size());
        for (const auto& item : j) out.push_back(from_json(item));
        return Value(std::move(out));
    }
    case T::object: {
        Map out;
        // Keys always come back as strings, so a map written with the int key 5 reads back with
        // the key "5".
        for (const auto& [k, item] : j.items()) out.set(Value(k), from_json(item));
        return Value(std::move(out));
    }
    }
    return Value();
}

}  // namespace ostrel
