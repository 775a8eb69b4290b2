/*
 * Decides whether a status answer can go as columns in sorted-id order instead of a map keyed by
 * id. held_torrents reads the page's claim, and IdsDigest hashes sorted ids the way the page does.
 * ordered_columns checks the cache against that claim and builds the columns, and cached_answer
 * falls back to the keyed map and then to nothing.
 */
#include "ostrel/ui/web/api/ordered_columns.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ostrel::web {

std::optional<HeldTorrents> held_torrents(const Map& options)
{
    const Value* held = options.find_string("held");
    if (!held) return std::nullopt;
    const Value* count = held->is_map() ? held->as_map().find_string("count") : nullptr;
    const Value* digest = held->is_map() ? held->as_map().find_string("digest") : nullptr;
    // A negative count is refused, since it could never equal a number of rows; an absent held
    // option is nothing, a present but malformed one an error.
    if (!count || !count->is_int() || count->as_int() < 0 || !digest || !digest->is_string())
        throw std::invalid_argument(
            "Option held must be an object with a count (a whole number, 0 or more) and a text digest");
    return HeldTorrents{count->as_int(), digest->as_string()};
}

void IdsDigest::add(std::string_view id)
{
    for (const char c : id) add_byte(static_cast<unsigned char>(c));
    // The line feed after each id keeps the split between ids in the digest: "ab","c" and "a","bc"
    // feed different bytes.
    add_byte('\n');
}

void IdsDigest::add_byte(std::uint32_t byte)
{
    // Two multiplicative lanes; the shift in the second carries its high
    // bits down, which the products alone never do.
    first_ = (first_ ^ byte) * 0x01000193u;
    second_ = (second_ ^ byte) * 0x5bd1e995u;
    second_ ^= second_ >> 15;
}

std::string IdsDigest::hex() const
{
    char text[17];
    // Sixteen hex digits plus the terminator fill the 17 bytes exactly.
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(first_), static_cast<unsigned>(second_));
    return text;
}

std::optional<Map> ordered_columns(const ui::SessionProxy& cache, const ui::SessionProxy::Keys& keys,
                                   ui::SessionProxy::Age age, const HeldTorrents& held)
{
    if (keys.empty()) return std::nullopt;
    std::vector<std::pair<const std::string*, const Map*>> rows;
    const bool answered = cache.visit_cached(
        keys, age, [&](const std::string& id, const Map& status) { rows.emplace_back(&id, &status); });
    // A count that differs needs no digest; the digest is computed only when the counts agree.
    if (!answered || rows.size() != static_cast<std::size_t>(held.count)) return std::nullopt;
    std::ranges::sort(rows, [](const auto& a, const auto& b) { return *a.first < *b.first; });
    IdsDigest digest;
    for (const auto& row : rows) digest.add(*row.first);
    if (digest.hex() != held.digest) return std::nullopt;

    std::vector<Map::Entry> columns;
    for (const std::string& key : keys) {
        if (std::ranges::any_of(columns, [&](const Map::Entry& c) { return c.first.as_string() == key; })) continue;
        List values;
        values.reserve(rows.size());
        for (const auto& row : rows) {
            const Value* value = row.second->find_string(key);
            // The keyed list leaves such a key out of that torrent's status,
            // which a list of values cannot say.
            if (!value) return std::nullopt;
            values.push_back(*value);
        }
        columns.emplace_back(key, std::move(values));
    }
    // Keys are already distinct here, as the duplicate check above skipped repeats.
    return Map::from_distinct(std::move(columns));
}

std::optional<Map::Entry> cached_answer(const ui::SessionProxy& cache, const ui::SessionProxy::Keys& keys,
                                        ui::SessionProxy::Age age, const std::optional<HeldTorrents>& held)
{
    // A held claim that does not match falls through to the keyed answer rather than failing.
    if (held)
        if (std::optional<Map> columns = ordered_columns(cache, keys, age, *held))
            return Map::Entry("columns", std::move(*columns));
    if (std::optional<Map> statuses = cache.cached_statuses(keys, age))
        return Map::Entry("torrents", std::move(*statuses));
    return std::nullopt;
}

}  // namespace ostrel::web
