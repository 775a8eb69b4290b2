// A compiled message catalogue (a GNU ".mo" file) read into memory, with the
// plural rule from its header.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel {

// The "plural=" expression of a catalogue header: a C expression in `n`
// that picks the plural form for a count.
class PluralRule {
public:
    // The rule of catalogues that state none: English-like "n != 1".
    PluralRule();
    // Throws std::invalid_argument when the expression is malformed.
    static PluralRule parse(std::string_view expression);
    unsigned long evaluate(unsigned long n) const;

    struct Node;

private:
    explicit PluralRule(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
    std::shared_ptr<const Node> root_;
};

class MessageCatalogue {
public:
    // Throws std::runtime_error when the file cannot be read or is not a
    // well-formed catalogue.
    static MessageCatalogue load(const std::filesystem::path& file);
    static MessageCatalogue parse(std::string_view data);

    // The translation, or null when the catalogue has none.
    const std::string* translate(std::string_view msgid) const;
    // The plural form for `n` of the entry whose singular is `singular`.
    const std::string* translate_plural(std::string_view singular, unsigned long n) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Keyed by the singular; plural entries hold one text per form.
    std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> entries_;
    PluralRule plural_;
};

}  // namespace ostrel
