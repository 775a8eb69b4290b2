/*
 * Splits a version text into release numbers, an optional pre-release suffix and an optional
 * development number, and orders versions by these three in turn. The constructor tries
 * StandardParser on the whole text first. When that does not match to the end, it falls back to a
 * lowercased reading split at dashes. Comparison turns the suffix and the dev number into keys so
 * that missing parts sort last.
 */
#include "ostrel/text/version_split.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "ostrel/text/split.hpp"

namespace ostrel {

namespace {

constexpr std::uint64_t NUMBER_MAX = std::numeric_limits<std::uint64_t>::max();

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

std::uint64_t to_number(std::string_view digits)
{
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Callers pass digits only, so overflow is the one error, and it saturates at NUMBER_MAX.
    return ec == std::errc::result_out_of_range ? NUMBER_MAX : value;
}

std::vector<std::uint64_t> numbers_of(std::string_view release)
{
    std::vector<std::uint64_t> numbers;
    for (auto piece : split(release, '.')) {
        // Non-numeric and empty pieces are dropped: "1.x.3" gives {1, 3}.
        if (all_digits(piece)) numbers.push_back(to_number(piece));
    }
    return numbers;
}

// A cursor over the text for the standard layout
// N.N[.N]*[{a|b|c|rc}N[.N]*][.postN][.devN].
class StandardParser {
public:
    explicit StandardParser(std::string_view text) : text_(text) {}

    bool parse(std::string_view& release, std::string_view& suffix, std::optional<std::uint64_t>& dev)
    {
        if (!number() || !literal(".") || !number()) return false;
        dotted_numbers();
        release = text_.substr(0, pos_);
        const std::size_t tag_start = pos_;
        // For "1.2.0rc1.post2.dev3": the release is "1.2.0", the suffix "rc1", the post number is
        // read past and not kept, and dev is 3.
        if (literal("rc") || literal("a") || literal("b") || literal("c")) {
            if (!number()) return false;
            dotted_numbers();
            suffix = text_.substr(tag_start, pos_ - tag_start);
        }
        optional_part(".post");
        const std::size_t dev_start = pos_;
        // The digits start after the four characters of ".dev".
        if (optional_part(".dev")) dev = to_number(text_.substr(dev_start + 4, pos_ - dev_start - 4));
        return pos_ == text_.size();
    }

private:
    bool literal(std::string_view word)
    {
        if (!text_.substr(pos_).starts_with(word)) return false;
        pos_ += word.size();
        return true;
    }

    bool number()
    {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return pos_ > start;
    }

    // Any number of ".N"; a "." followed by anything else is left alone.
    void dotted_numbers()
    {
        // Requiring a digit after the dot leaves ".post" and ".dev" for parse.
        while (pos_ + 1 < text_.size() && text_[pos_] == '.' && is_digit(text_[pos_ + 1])) {
            ++pos_;
            number();
        }
    }

    // The word directly followed by a number, or nothing consumed.
    bool optional_part(std::string_view word)
    {
        const std::size_t start = pos_;
        if (literal(word) && number()) return true;
        // Rewinding leaves a bare ".dev" unmatched, so pos_ stops short of the end and parse
        // fails.
        pos_ = start;
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool begins_pre_release(std::string_view piece)
{
    return piece.starts_with("rc") || piece.starts_with("a") || piece.starts_with("b") || piece.starts_with("c");
}

// Pre-release suffixes order by tag, then by their numbers as numbers (rc9
// before rc10), then by text so that different suffixes never tie. No
// suffix sorts after every tag, as a final release follows its candidates.
struct SuffixKey {
    std::string tag;
    std::vector<std::uint64_t> numbers;
    std::string text;
    auto operator<=>(const SuffixKey&) const = default;
};

SuffixKey suffix_key(const std::optional<std::string>& suffix)
{
    // No suffix gets the tag "z", which sorts after any tag, since every tag begins with a, b, c
    // or r.
    if (!suffix) return {"z", {}, {}};
    const std::string& text = *suffix;
    // With no digits, find_first_of gives npos and the whole text is the tag.
    const std::size_t digits = std::min(text.find_first_of("0123456789"), text.size());
    SuffixKey key{text.substr(0, digits), {}, text};
    std::size_t pos = digits;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find_first_not_of("0123456789", pos), text.size());
        if (end > pos) key.numbers.push_back(to_number(std::string_view(text).substr(pos, end - pos)));
        // Each run of digits becomes one number: "b2.1" gives the tag "b" and {2, 1}.
        pos = end == pos ? pos + 1 : end;
    }
    return key;
}

// A missing development number sorts after every number: a development
// build precedes its release.
std::pair<bool, std::uint64_t> dev_key(const std::optional<std::uint64_t>& dev)
{
    return dev ? std::pair{false, *dev} : std::pair{true, std::uint64_t{0}};
}

}  // namespace

VersionSplit::VersionSplit(std::string_view text)
{
    std::string_view release;
    std::string_view standard_suffix;
    if (StandardParser(text).parse(release, standard_suffix, dev)) {
        version = numbers_of(release);
        if (!standard_suffix.empty()) suffix = std::string(standard_suffix);
        return;
    }
    // parse may have set dev before failing, so it is cleared for the fallback.
    dev.reset();
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    // split always gives at least one part, so front() exists: "1.2-Beta-dev" gives version {1,
    // 2}, suffix "beta" and dev 0, as "dev" has no digits.
    const auto pieces = split(lowered, '-');
    version = numbers_of(pieces.front());
    if (pieces.size() < 2) return;
    if (begins_pre_release(pieces[1])) suffix = std::string(pieces[1]);
    if (pieces.back().starts_with("dev")) {
        const auto number = pieces.back().substr(3);
        dev = all_digits(number) ? to_number(number) : 0;
    }
}

std::strong_ordering operator<=>(const VersionSplit& a, const VersionSplit& b)
{
    // Vectors compare element by element, then by length, so "1.0" sorts before "1.0.0"; for
    // "2.0.0.dev5" against "2.0.0" only the dev keys differ.
    return std::forward_as_tuple(a.version, suffix_key(a.suffix), dev_key(a.dev)) <=>
           std::forward_as_tuple(b.version, suffix_key(b.suffix), dev_key(b.dev));
}

bool operator==(const VersionSplit& a, const VersionSplit& b)
{
    // Equality follows the ordering, so texts that differ only in what is not kept, such as "1.2"
    // and "1.2.post1", are equal.
    return (a <=> b) == 0;
}

}  // namespace ostrel
