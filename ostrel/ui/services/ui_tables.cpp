/*
 * Looks things up in the shared tables the header declares: priority numbers to words and back,
 * torrent columns by key, and the translated text of a table key. Each lookup is a linear search
 * over a small constexpr array and answers nothing or nullptr when the key is absent.
 */
#include "ostrel/ui/services/ui_tables.hpp"

#include <algorithm>

#include "ostrel/log/i18n.hpp"

namespace ostrel::ui {

std::optional<std::string_view> file_priority_word(std::int64_t priority)
{
    // The bounds check comes before the cast, so a negative never wraps into an index: 5 gives
    // "High", while -1 and 8 give none.
    if (priority < 0 || priority >= static_cast<std::int64_t>(FILE_PRIORITY.size())) return std::nullopt;
    return FILE_PRIORITY[static_cast<std::size_t>(priority)];
}

std::optional<int> file_priority_number(std::string_view word)
{
    const auto it = std::find_if(FILE_PRIORITY_BY_WORD.begin(), FILE_PRIORITY_BY_WORD.end(),
                                 [&](const PriorityWord& entry) { return entry.word == word; });
    if (it == FILE_PRIORITY_BY_WORD.end()) return std::nullopt;
    // "Low" answers 1, the first of the three numbers shown as Low, so 3 → "Low" → 1 does not come
    // back to 3.
    return it->priority;
}

std::vector<std::string> TorrentDataField::status_keys() const
{
    std::vector<std::string> keys;
    // Empty slots of the two-slot needs array are skipped: "queue" gives one key, "peers" gives
    // two.
    for (const auto need : needs)
        if (!need.empty()) keys.emplace_back(need);
    return keys;
}

std::string TorrentDataField::display_title() const
{
    // "#" is a symbol, the same in every language.
    return title == "#" ? std::string(title) : _(title);
}

const TorrentDataField* find_torrent_data_field(std::string_view key)
{
    const auto it = std::find_if(TORRENT_DATA_FIELD.begin(), TORRENT_DATA_FIELD.end(),
                                 [&](const TorrentDataField& field) { return field.key == key; });
    return it == TORRENT_DATA_FIELD.end() ? nullptr : &*it;
}

std::string translated_text(std::span<const TextEntry> table, std::string_view key)
{
    const auto it = std::find_if(table.begin(), table.end(), [&](const TextEntry& entry) { return entry.key == key; });
    // Both branches translate, so a key that is not in the table is still passed through
    // translation as it stands.
    return _(it == table.end() ? key : it->text);
}

}  // namespace ostrel::ui
