// Translation catalogues (".mo" files) are read from the data folder, where
// a damaged or foreign file may lie. The first byte picks how the rest is
// used (modulo 4):
// - 0: the bytes are a catalogue;
// - 1, 2: the bytes describe entries ("\x01" between fields: the plural
//   expression, then message id and translation in turn), written here as a
//   well-formed catalogue in either byte order; it must read back with every
//   lookup answering what was written, or be refused only for a malformed
//   plural expression;
// - 3: a small well-formed catalogue is damaged by (offset, byte) pairs.
// A catalogue must be read or refused with std::runtime_error, and lookups
// in a read one (the sanitizer watches) never leave its texts.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/log/message_catalogue.hpp"

namespace {

using ostrel::MessageCatalogue;
using ostrel::PluralRule;

using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint32_t MAGIC = 0x950412de;
constexpr unsigned long COUNTS[] = {0, 1, 2, 5, 11, 22, 101, 1000000};

void put_word(std::string& out, std::uint32_t value, bool big_endian)
{
    for (int i = 0; i < 4; ++i) {
        const int shift = big_endian ? 24 - 8 * i : 8 * i;
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

// A catalogue file: header, the two string tables, no hash table, then the
// strings, each followed by a NUL as the format asks.
std::string write_catalogue(const Entries& entries, bool big_endian)
{
    const auto count = static_cast<std::uint32_t>(entries.size());
    const std::uint32_t originals = 28;
    const std::uint32_t translations = originals + 8 * count;
    std::string strings;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> original_slots, translation_slots;
    const std::uint32_t strings_start = translations + 8 * count;
    for (const auto& [id, text] : entries) {
        original_slots.emplace_back(static_cast<std::uint32_t>(id.size()),
                                    strings_start + static_cast<std::uint32_t>(strings.size()));
        strings += id;
        strings += '\0';
    }
    for (const auto& [id, text] : entries) {
        translation_slots.emplace_back(static_cast<std::uint32_t>(text.size()),
                                       strings_start + static_cast<std::uint32_t>(strings.size()));
        strings += text;
        strings += '\0';
    }
    std::string out;
    for (const std::uint32_t word : {MAGIC, 0u, count, originals, translations, 0u, 0u})
        put_word(out, word, big_endian);
    for (const auto* slots : {&original_slots, &translation_slots}) {
        for (const auto& [length, offset] : *slots) {
            put_word(out, length, big_endian);
            put_word(out, offset, big_endian);
        }
    }
    return out + strings;
}

std::optional<MessageCatalogue> try_parse(std::string_view data)
{
    try {
        return MessageCatalogue::parse(data);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void probe(const MessageCatalogue& catalogue, std::string_view id)
{
    if (const auto* text = catalogue.translate(id); text && text->empty()) std::abort();
    for (const unsigned long n : COUNTS) {
        if (const auto* text = catalogue.translate_plural(id, n); text && text->empty()) std::abort();
    }
}

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// What a lookup must answer for one entry: the translation, or the plural
// form the rule picks (the first when the rule picks past the forms); an
// empty text is no translation.
void check_entry(const MessageCatalogue& catalogue, const std::string& key, const std::vector<std::string>& forms,
                 const PluralRule& rule)
{
    const auto* text = catalogue.translate(key);
    if (forms.front().empty() ? text != nullptr : (!text || *text != forms.front())) std::abort();
    for (const unsigned long n : COUNTS) {
        auto index = rule.evaluate(n);
        if (index >= forms.size()) index = 0;
        const auto* form = catalogue.translate_plural(key, n);
        if (forms[index].empty() ? form != nullptr : (!form || *form != forms[index])) std::abort();
    }
}

void written_catalogue(std::string_view input, bool big_endian)
{
    const auto fields = split(input, '\x01');
    std::string expression = fields.front();
    std::erase_if(expression, [](char c) { return c == ';' || c == '\n' || c == '\0'; });
    Entries entries{
        {"", "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=3; plural=" + expression + ";\n"}};
    // Only the first entry is a header.
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2)
        if (!fields[i].empty()) entries.emplace_back(fields[i], fields[i + 1]);

    std::optional<PluralRule> rule;
    if (expression.empty()) {
        rule.emplace();
    } else {
        try {
            rule = PluralRule::parse(expression);
        } catch (const std::invalid_argument&) {
        }
    }
    const auto catalogue = try_parse(write_catalogue(entries, big_endian));
    if (catalogue.has_value() != rule.has_value()) std::abort();
    if (!catalogue) return;

    // A later entry of the same message replaces an earlier one; the
    // header (empty id) is no message.
    std::map<std::string, std::vector<std::string>> expected;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto& [id, text] = entries[i];
        expected[id.substr(0, id.find('\0'))] = split(text, '\0');
    }
    for (const auto& [key, forms] : expected) check_entry(*catalogue, key, forms, *rule);
    probe(*catalogue, "");
    probe(*catalogue, "not written here\x02");
}

void damaged_catalogue(std::string_view input)
{
    static const std::string good =
        write_catalogue({{"", "Plural-Forms: nplurals=3; plural=n==1 ? 0 : n%10>=2 && n%10<=4 ? 1 : 2;\n"},
                         {"Open", "Offnen"},
                         {std::string("%d file\0%d files", 16), std::string("%d Datei\0%d Dateien\0%d Dateien", 30)},
                         {"Close", ""}},
                        false);
    std::string data = good;
    for (std::size_t i = 0; i + 1 < input.size(); i += 2)
        data[static_cast<unsigned char>(input[i]) % data.size()] = input[i + 1];
    const auto catalogue = try_parse(data);
    if (!catalogue) return;
    for (const std::string_view id : {"Open", "%d file", "Close", ""}) probe(*catalogue, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            if (const auto catalogue = try_parse(input)) {
                for (const std::string_view id : {"", "Open", "%d file", "\xff"}) probe(*catalogue, id);
            }
            break;
        case 1:
            written_catalogue(input, false);
            break;
        case 2:
            written_catalogue(input, true);
            break;
        default:
            damaged_catalogue(input);
    }
    return 0;
}
