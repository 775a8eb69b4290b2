#include "ostrel/wire/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

namespace ostrel {

namespace {

// Below this size a linear scan beats hashing every key. Up to the 24
// pairs of vexpack's fixed-size map, which covers a status map of the
// usual list columns: thousands of those travel in one answer, and each
// index is an allocation of its own on every decode and copy.
constexpr std::size_t INDEX_THRESHOLD = 24;
// The smallest index table: room for 32 entries.
constexpr std::size_t MIN_INDEX_SLOTS = 64;

std::string big_from_unsigned(unsigned long long u)
{
    return std::to_string(u);
}

// Compares two canonical decimal texts numerically.
std::strong_ordering compare_decimal(const std::string& a, const std::string& b)
{
    const bool neg_a = !a.empty() && a[0] == '-';
    const bool neg_b = !b.empty() && b[0] == '-';
    if (neg_a != neg_b) return neg_a ? std::strong_ordering::less : std::strong_ordering::greater;
    std::string_view da = std::string_view(a).substr(neg_a ? 1 : 0);
    std::string_view db = std::string_view(b).substr(neg_b ? 1 : 0);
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
        const bool big_negative = big.as_big_int().digits[0] == '-';
        std::strong_ordering big_vs_other = big_negative ? std::strong_ordering::less : std::strong_ordering::greater;
        if (other.is_float()) {
            // Past the double range strtod gives an infinity, yet the big
            // integer still lies strictly between the infinities; NaN sorts
            // after every number, as below.
            const double d = std::strtod(big.as_big_int().digits.c_str(), nullptr);
            const double o = other.as_float();
            if (std::isnan(o))
                big_vs_other = std::strong_ordering::less;
            else if (d < o)
                big_vs_other = std::strong_ordering::less;
            else if (d > o)
                big_vs_other = std::strong_ordering::greater;
            else if (std::isinf(o))
                big_vs_other = o > 0 ? std::strong_ordering::less : std::strong_ordering::greater;
            else
                big_vs_other = std::strong_ordering::equal;
        }
        return a.is_big_int() ? big_vs_other : 0 <=> big_vs_other;
    }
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

// Open addressing with linear probing over a power-of-two table, at most half
// full. A slot holds 32 bits of the key's mixed hash (high half) and the
// entry's position plus one (low half; zero marks a free slot): probing
// compares keys only when those bits match, and regrowing or dropping an
// entry moves slots without hashing a key again. The table follows its
// header in the same allocation.
struct Map::Index {
    std::size_t mask;

    std::uint64_t* slots() { return reinterpret_cast<std::uint64_t*>(this + 1); }
    const std::uint64_t* slots() const { return reinterpret_cast<const std::uint64_t*>(this + 1); }
    std::size_t room() const { return (mask + 1) / 2; }

    static std::size_t slot_count(std::size_t entries)
    {
        std::size_t count = MIN_INDEX_SLOTS;
        while (count / 2 < entries) count *= 2;
        return count;
    }
    static std::size_t bytes_for(std::size_t slots) { return sizeof(Index) + slots * sizeof(std::uint64_t); }

    static std::unique_ptr<Index, DropIndex> make(std::size_t entries)
    {
        // Positions must fit the slot's low half next to the free marker.
        if (entries >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("map too large to index");
        const std::size_t count = slot_count(entries);
        void* raw = ::operator new(bytes_for(count));
        std::unique_ptr<Index, DropIndex> index(new (raw) Index{count - 1});
        std::memset(index->slots(), 0, count * sizeof(std::uint64_t));
        return index;
    }

    std::unique_ptr<Index, DropIndex> clone() const
    {
        auto copy = make(room());
        std::memcpy(copy->slots(), slots(), (mask + 1) * sizeof(std::uint64_t));
        return copy;
    }

    void insert(std::uint32_t hash, std::size_t position)
    {
        std::uint64_t* s = slots();
        std::size_t i = hash & mask;
        while (s[i]) i = (i + 1) & mask;
        s[i] = std::uint64_t{hash} << 32 | (position + 1);
    }

    // The same slots in a table with room for `entries`, leaving out the
    // entry at `removed` (if any) and closing the gap it leaves in the
    // positions. Keys of one hash must stay in insertion order along their
    // probe path (see position()), so each run of filled slots is copied
    // from its start: the walk begins after a free slot, which a table at
    // most half full always has.
    std::unique_ptr<Index, DropIndex> moved(std::size_t entries, std::size_t removed) const
    {
        auto fresh = make(entries);
        const std::uint64_t* s = slots();
        std::size_t free = 0;
        while (s[free]) ++free;
        for (std::size_t step = 1; step <= mask + 1; ++step) {
            const std::size_t i = (free + step) & mask;
            if (!s[i]) continue;
            std::size_t position = (s[i] & 0xFFFFFFFFu) - 1;
            if (position == removed) continue;
            if (position > removed) --position;
            fresh->insert(static_cast<std::uint32_t>(s[i] >> 32), position);
        }
        return fresh;
    }
};

void Map::DropIndex::operator()(Index* index) const noexcept
{
    ::operator delete(index);
}

namespace {

constexpr std::size_t NOT_AN_ENTRY = std::numeric_limits<std::size_t>::max();

// Value::hash is good enough for a prime-sized table but not for picking
// slots from its low bits (a number's hash is its double's bit pattern):
// spread every bit of it first.
std::uint32_t spread(std::uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

std::uint32_t index_hash(const Value& key)
{
    return spread(key.hash());
}

// The same as index_hash of a string Value holding `key`: a string hashes
// as std::hash of its characters, which is the same for a string_view.
std::uint32_t string_index_hash(std::string_view key)
{
    return spread(std::hash<std::string_view>{}(key));
}

}  // namespace

Map::Map() = default;

Map::Map(std::initializer_list<Entry> entries) : Map(std::vector<Entry>(entries)) {}

Map::Map(std::vector<Entry> entries) : entries_(std::move(entries))
{
    const std::size_t count = entries_.size();
    if (count > INDEX_THRESHOLD) index_ = Index::make(count);
    // Compact in place: `kept` entries are final, the rest still to sort out.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Entry& e = entries_[i];
        if (e.first.is_map()) throw std::invalid_argument("a map cannot be a map key");
        const std::uint32_t hash = index_ ? index_hash(e.first) : 0;
        const std::ptrdiff_t earlier = position(e.first, hash, kept);
        if (earlier >= 0) {
            entries_[static_cast<std::size_t>(earlier)].second = std::move(e.second);
            continue;
        }
        if (i != kept) entries_[kept] = std::move(e);
        if (index_) index_->insert(hash, kept);
        ++kept;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

std::size_t Map::index_bytes(std::size_t entries)
{
    return entries > INDEX_THRESHOLD ? Index::bytes_for(Index::slot_count(entries)) : 0;
}

Map Map::from_distinct(std::vector<Entry> entries)
{
    Map map;
    map.entries_ = std::move(entries);
    if (map.entries_.size() > INDEX_THRESHOLD) map.index_all();
    return map;
}

Map::Map(const Map& other) : entries_(other.entries_), index_(other.index_ ? other.index_->clone() : nullptr) {}
Map::Map(Map&& other) noexcept = default;
Map& Map::operator=(const Map& other)
{
    // Through a copy, so a failed copy leaves this map whole and its index
    // matching its entries.
    if (this != &other) *this = Map(other);
    return *this;
}
Map& Map::operator=(Map&& other) noexcept = default;
Map::~Map() = default;

void Map::reserve(std::size_t n)
{
    if (index_ && n > index_->room()) index_ = index_->moved(n, NOT_AN_ENTRY);
    entries_.reserve(n);
}

void Map::index_all()
{
    // Sized for the reserved room too, so filling it never regrows.
    auto index = Index::make(std::max(entries_.size(), entries_.capacity()));
    for (std::size_t i = 0; i < entries_.size(); ++i) index->insert(index_hash(entries_[i].first), i);
    index_ = std::move(index);
}

std::ptrdiff_t Map::position(const Value& key) const
{
    return position(key, index_ ? index_hash(key) : 0, entries_.size());
}

// Only the first `scanned` entries count (all of them once the map is
// built; the index never holds more). The answer is the first equal key in
// insertion order, as the linear scan gives, even where two stored keys
// differ from each other yet both equal `key` (ints 2^53 and 2^53 + 1 both
// equal the double 2^53): keys equal to one value hash alike, and keys of
// one hash lie along their probe path in insertion order.
std::ptrdiff_t Map::position(const Value& key, std::uint32_t hash, std::size_t scanned) const
{
    if (index_) {
        const std::uint64_t* s = index_->slots();
        const std::size_t mask = index_->mask;
        for (std::size_t i = hash & mask; s[i]; i = (i + 1) & mask) {
            if (static_cast<std::uint32_t>(s[i] >> 32) != hash) continue;
            const std::size_t at = (s[i] & 0xFFFFFFFFu) - 1;
            if (at < scanned && entries_[at].first == key) return static_cast<std::ptrdiff_t>(at);
        }
        return -1;
    }
    // Most keys are strings: compared as such, without the dispatch on
    // kinds that Value equality goes through.
    if (const auto* text = std::get_if<std::string>(&key.storage())) {
        for (std::size_t i = 0; i < scanned; ++i) {
            const auto* other = std::get_if<std::string>(&entries_[i].first.storage());
            if (other && *other == *text) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    }
    for (std::size_t i = 0; i < scanned; ++i)
        if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

Value& Map::append(Value key, Value value, std::uint32_t hash)
{
    // Regrow first: should the entry then fail to go in, the index still
    // matches the entries.
    if (index_ && entries_.size() + 1 > index_->room())
        index_ = index_->moved(std::max(entries_.size() + 1, entries_.capacity()), NOT_AN_ENTRY);
    entries_.emplace_back(std::move(key), std::move(value));
    if (index_) {
        index_->insert(hash, entries_.size() - 1);
    } else if (entries_.size() > INDEX_THRESHOLD) {
        // Should this fail the map stays linear, which is still right.
        index_all();
    }
    return entries_.back().second;
}

std::ptrdiff_t Map::string_position(std::string_view key) const
{
    const auto matches = [&](const Value& stored) {
        const auto* text = std::get_if<std::string>(&stored.storage());
        return text && *text == key;
    };
    if (index_) {
        const std::uint32_t hash = string_index_hash(key);
        const std::uint64_t* s = index_->slots();
        const std::size_t mask = index_->mask;
        for (std::size_t i = hash & mask; s[i]; i = (i + 1) & mask) {
            if (static_cast<std::uint32_t>(s[i] >> 32) != hash) continue;
            const std::size_t at = (s[i] & 0xFFFFFFFFu) - 1;
            if (matches(entries_[at].first)) return static_cast<std::ptrdiff_t>(at);
        }
        return -1;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (matches(entries_[i].first)) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

const Value* Map::find_string(std::string_view key) const
{
    const auto i = string_position(key);
    return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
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
    throw std::out_of_range(key.repr());
}

Value& Map::at(const Value& key)
{
    if (Value* v = find(key)) return *v;
    throw std::out_of_range(key.repr());
}

Value& Map::operator[](const Value& key)
{
    if (key.is_map()) throw std::invalid_argument("a map cannot be a map key");
    const std::uint32_t hash = index_ ? index_hash(key) : 0;
    if (const auto i = position(key, hash, entries_.size()); i >= 0)
        return entries_[static_cast<std::size_t>(i)].second;
    return append(key, Value(), hash);
}

void Map::set(Value key, Value value)
{
    if (key.is_map()) throw std::invalid_argument("a map cannot be a map key");
    const std::uint32_t hash = index_ ? index_hash(key) : 0;
    if (const auto i = position(key, hash, entries_.size()); i >= 0) {
        entries_[static_cast<std::size_t>(i)].second = std::move(value);
        return;
    }
    append(std::move(key), std::move(value), hash);
}

std::pair<Value&, bool> Map::try_emplace(Value key)
{
    if (key.is_map()) throw std::invalid_argument("a map cannot be a map key");
    const std::uint32_t hash = index_ ? index_hash(key) : 0;
    if (const auto i = position(key, hash, entries_.size()); i >= 0)
        return {entries_[static_cast<std::size_t>(i)].second, false};
    return {append(std::move(key), Value(), hash), true};
}

bool Map::erase(const Value& key)
{
    const auto i = position(key);
    if (i < 0) return false;
    // The shifted index first, so a failure changes nothing.
    if (index_) index_ = index_->moved(index_->room(), static_cast<std::size_t>(i));
    entries_.erase(entries_.begin() + i);
    return true;
}

void Map::clear()
{
    entries_.clear();
    index_.reset();
}

bool operator==(const Map& a, const Map& b)
{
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
    if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        v_ = BigInt{big_from_unsigned(i)};
    else
        v_ = static_cast<std::int64_t>(i);
}

Value::Value(BigInt b)
{
    const std::string_view magnitude = std::string_view(b.digits).substr(!b.digits.empty() && b.digits[0] == '-');
    if (magnitude.empty() || magnitude.find_first_not_of("0123456789") != std::string_view::npos ||
        (magnitude.size() > 1 && magnitude[0] == '0'))
        throw std::invalid_argument("not a decimal number: " + b.digits);
    // Keep one representation per number: whatever fits 64 bits is an int.
    try {
        std::size_t used = 0;
        const long long n = std::stoll(b.digits, &used);
        if (used == b.digits.size()) {
            v_ = static_cast<std::int64_t>(n);
            return;
        }
    } catch (const std::out_of_range&) {
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("not a decimal number: " + b.digits);
    }
    v_ = std::move(b);
}

const char* Value::kind_name(Kind k)
{
    static constexpr const char* NAMES[] = {"none", "bool", "int", "int", "float", "string", "list", "map"};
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
    switch (kind()) {
        case Kind::real:
            return std::get<double>(v_);
        case Kind::integer:
            return static_cast<double>(std::get<std::int64_t>(v_));
        case Kind::big_integer:
            return std::stod(std::get<BigInt>(v_).digits);
        default:
            wrong_kind(Kind::real, kind());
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

const Value& Value::operator[](const Value& key) const
{
    return as_map().at(key);
}

Value& Value::operator[](const Value& key)
{
    if (is_none()) v_ = Map();
    return as_map()[key];
}

const Value& Value::at(std::size_t index) const
{
    return as_list().at(index);
}

bool operator==(const Value& a, const Value& b)
{
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    if (a.kind() != b.kind()) return false;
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
        case Value::Kind::none:
            return std::strong_ordering::equal;
        case Value::Kind::boolean:
            return a.as_bool() <=> b.as_bool();
        case Value::Kind::string:
            return a.as_string().compare(b.as_string()) <=> 0;
        case Value::Kind::list:
            return compare_sequences(a.as_list(), b.as_list(), [](const Value& p, const Value& q) { return p <=> q; });
        case Value::Kind::map: {
            const Map& x = a.as_map();
            const Map& y = b.as_map();
            if (x == y) return std::strong_ordering::equal;
            return compare_sequences(x, y, [](const Map::Entry& p, const Map::Entry& q) {
                if (auto c = p.first <=> q.first; c != 0) return c;
                return p.second <=> q.second;
            });
        }
        default:
            return std::strong_ordering::equal;
    }
}

std::size_t Value::hash() const
{
    // Numbers that compare equal must hash alike whatever their kinds.
    // Unlike kinds compare through doubles, so every number hashes as its
    // nearest double: int 2^53 + 1 equals the double 2^53, a big integer
    // equals the double it rounds to, and any NaN equals any other.
    const auto number = [](double d) -> std::size_t {
        if (d == 0) return 0;  // and -0.0
        if (std::isnan(d)) return 0x7ff8;
        return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d));
    };
    switch (kind()) {
        case Kind::none:
            return 0x9e3779b9;
        case Kind::boolean:
            return std::hash<bool>{}(as_bool()) + 0x51;
        case Kind::integer:
            return number(static_cast<double>(as_int()));
        case Kind::big_integer:
            return number(std::strtod(as_big_int().digits.c_str(), nullptr));
        case Kind::real:
            return number(std::get<double>(v_));
        case Kind::string:
            return std::hash<std::string>{}(as_string());
        case Kind::list: {
            std::size_t h = 0xcbf29ce4;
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
        case Kind::none:
            return "None";
        case Kind::boolean:
            return as_bool() ? "True" : "False";
        case Kind::integer:
            return std::to_string(as_int());
        case Kind::big_integer:
            return as_big_int().digits;
        case Kind::real:
            return fmt::format("{}", std::get<double>(v_));
        case Kind::string:
            return quote(as_string());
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

}  // namespace ostrel
