// The wire value tree: what RPC arguments, results, events, configuration
// values and status maps are made of.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel {

class Value;

// A whole number beyond the 64-bit range, kept as canonical decimal text
// (optional "-", no leading zeros).
struct BigInt {
    std::string digits;
    friend bool operator==(const BigInt&, const BigInt&) = default;
};

using List = std::vector<Value>;

// Insertion-ordered map with any non-map key. Lookups are linear for small
// maps; larger maps keep a hash index so status maps of thousands of
// torrents stay fast. The index only ever changes inside non-const members,
// so threads may read one map at the same time as long as none writes it.
class Map {
public:
    using Entry = std::pair<Value, Value>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    Map();
    Map(std::initializer_list<Entry> entries);
    // The map that set() on each pair in turn would build: a repeated key
    // keeps its first place and its first key and takes its last value.
    // For decoders, which know all pairs before the map: the index is
    // built once, by the same pass that finds repeated keys.
    explicit Map(std::vector<Entry> entries);
    // For builders that know their keys are distinct and none is a map
    // (a status map from a key list without repeats): the pairs are taken
    // as they stand, without comparing keys.
    static Map from_distinct(std::vector<Entry> entries);
    // The bytes of the hash index that Map(entries) builds for that many
    // pairs, 0 when it keeps none: decoders account for it before they
    // build a map.
    static std::size_t index_bytes(std::size_t entries);
    Map(const Map& other);
    Map(Map&& other) noexcept;
    Map& operator=(const Map& other);
    Map& operator=(Map&& other) noexcept;
    ~Map();

    std::size_t size() const;
    bool empty() const;
    // Room for n entries in all, so adding up to that many neither moves
    // the entries nor regrows the index.
    void reserve(std::size_t n);

    const Value* find(const Value& key) const;
    Value* find(const Value& key);
    // The value under the string key `key`, found without making a Value
    // of it. Not an overload of find: a string literal would fit both.
    const Value* find_string(std::string_view key) const;
    bool contains(const Value& key) const { return find(key) != nullptr; }
    // Throws std::out_of_range naming the key when it is missing.
    const Value& at(const Value& key) const;
    Value& at(const Value& key);
    // Inserts none under a missing key, keeping insertion order.
    Value& operator[](const Value& key);
    // Replaces the value of an existing key in place, else appends.
    void set(Value key, Value value);
    // The value under `key` and true when the key was missing and none
    // was appended for it; the value in place and false otherwise.
    std::pair<Value&, bool> try_emplace(Value key);
    bool erase(const Value& key);
    void clear();

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Equal when they hold the same pairs; order does not matter.
    friend bool operator==(const Map& a, const Map& b);

private:
    struct Index;
    struct DropIndex {
        void operator()(Index* index) const noexcept;
    };

    std::ptrdiff_t position(const Value& key) const;
    std::ptrdiff_t position(const Value& key, std::uint32_t hash, std::size_t scanned) const;
    std::ptrdiff_t string_position(std::string_view key) const;
    Value& append(Value key, Value value, std::uint32_t hash);
    void index_all();

    std::vector<Entry> entries_;
    // Built once the map grows past a few entries and kept until clear();
    // when present it covers every entry. Without one a map is still
    // right, just linear.
    std::unique_ptr<Index, DropIndex> index_;
};

class Value {
public:
    enum class Kind { none, boolean, integer, big_integer, real, string, list, map };
    using Storage = std::variant<std::monostate, bool, std::int64_t, BigInt, double, std::string, List, Map>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
    // Unsigned values above the 64-bit signed range become big integers.
    Value(unsigned long i);
    Value(unsigned long long i);
    Value(BigInt b);
    Value(double d) : v_(d) {}
    Value(float f) : v_(double{f}) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Map m) : v_(std::move(m)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_none() const { return kind() == Kind::none; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_int() const { return kind() == Kind::integer; }
    bool is_big_int() const { return kind() == Kind::big_integer; }
    bool is_float() const { return kind() == Kind::real; }
    // Any number: bool excluded, as on the wire.
    bool is_number() const { return is_int() || is_big_int() || is_float(); }
    bool is_string() const { return kind() == Kind::string; }
    bool is_list() const { return kind() == Kind::list; }
    bool is_map() const { return kind() == Kind::map; }

    // Typed access; each throws std::invalid_argument naming both kinds on
    // a mismatch.
    bool as_bool() const;
    std::int64_t as_int() const;
    const BigInt& as_big_int() const;
    // Integers are widened to double.
    double as_float() const;
    const std::string& as_string() const;
    std::string& as_string();
    const List& as_list() const;
    List& as_list();
    const Map& as_map() const;
    Map& as_map();

    // Map and list shortcuts.
    const Value& operator[](const Value& key) const;
    Value& operator[](const Value& key);
    const Value& at(std::size_t index) const;

    const Storage& storage() const { return v_; }

    // Equality within a kind; numbers of different kinds compare by value,
    // and bool never equals a number.
    friend bool operator==(const Value& a, const Value& b);
    // Total order: numbers by value, then by kind for unlike kinds.
    friend std::strong_ordering operator<=>(const Value& a, const Value& b);

    std::size_t hash() const;

    // Short text for messages and logs: Python-like repr of the tree.
    std::string repr() const;
    // The value as text: a string as it stands, anything else as its repr.
    std::string str() const { return is_string() ? as_string() : repr(); }
    // The string; `fallback` for any other kind.
    std::string string_or(std::string fallback = {}) const { return is_string() ? as_string() : std::move(fallback); }

    static const char* kind_name(Kind k);

private:
    Storage v_;
};

// Defined here, where Value is complete: the entries' size depends on it.
inline std::size_t Map::size() const
{
    return entries_.size();
}
inline bool Map::empty() const
{
    return entries_.empty();
}

struct ValueHash {
    std::size_t operator()(const Value& v) const { return v.hash(); }
};

// The one place where values and JSON meet. Big integers become JSON
// numbers when nlohmann can hold them, else decimal text; map keys that are
// not strings are written as their JSON text.
nlohmann::json to_json(const Value& v);
Value from_json(const nlohmann::json& j);

}  // namespace ostrel
