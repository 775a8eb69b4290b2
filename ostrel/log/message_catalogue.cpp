/*
 * Loads a compiled GNU message catalogue into a map from message id to its translated forms, and
 * evaluates the catalogue's plural rule to choose among those forms. MessageCatalogue::parse reads
 * the header words and both string tables through MoReader, which checks every read against the
 * data's size and swaps byte order when the magic number arrives reversed. The empty-id entry
 * carries the header, from which plural_expression takes the rule text for PluralParser. That
 * parser builds an immutable tree of PluralRule::Node, and evaluate walks the tree recursively for
 * each count.
 */
#include "ostrel/log/message_catalogue.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ostrel {

// ---------------------------------------------------------------- plural rule

struct PluralRule::Node {
    // Which fields a node uses depends on its kind: number only `value`, negation `first`, binary
    // `first` and `second` with `apply`, conditional all three.
    enum class Kind { number, variable, negation, binary, conditional };
    Kind kind = Kind::number;
    unsigned long value = 0;
    unsigned long (*apply)(unsigned long, unsigned long) = nullptr;
    std::shared_ptr<const Node> first, second, third;

    unsigned long evaluate(unsigned long n) const
    {
        switch (kind) {
            case Kind::number:
                return value;
            case Kind::variable:
                return n;
            case Kind::negation:
                // As in C, a zero operand gives 1 and any other gives 0.
                return !first->evaluate(n);
            case Kind::binary:
                // Arithmetic is unsigned long and wraps, so "n-2" at n=1 gives a huge value, not a
                // negative one.
                return apply(first->evaluate(n), second->evaluate(n));
            case Kind::conditional:
                // Only the chosen branch is evaluated.
                return first->evaluate(n) ? second->evaluate(n) : third->evaluate(n);
        }
        // Reached only for a kind outside the enumeration.
        return 0;
    }
};

namespace {

using NodePtr = std::shared_ptr<const PluralRule::Node>;

struct BinaryOperator {
    std::string_view symbol;
    int precedence;  // higher binds tighter
    unsigned long (*apply)(unsigned long, unsigned long);
};

// Two-character operators come before their one-character prefixes so that
// "<=" is not read as "<".
constexpr std::array<BinaryOperator, 13> BINARY_OPERATORS{{
    {"||", 1, [](unsigned long a, unsigned long b) -> unsigned long { return a || b; }},
    {"&&", 2, [](unsigned long a, unsigned long b) -> unsigned long { return a && b; }},
    {"==", 3, [](unsigned long a, unsigned long b) -> unsigned long { return a == b; }},
    {"!=", 3, [](unsigned long a, unsigned long b) -> unsigned long { return a != b; }},
    {"<=", 4, [](unsigned long a, unsigned long b) -> unsigned long { return a <= b; }},
    {">=", 4, [](unsigned long a, unsigned long b) -> unsigned long { return a >= b; }},
    {"<", 4, [](unsigned long a, unsigned long b) -> unsigned long { return a < b; }},
    {">", 4, [](unsigned long a, unsigned long b) -> unsigned long { return a > b; }},
    {"+", 5, [](unsigned long a, unsigned long b) -> unsigned long { return a + b; }},
    {"-", 5, [](unsigned long a, unsigned long b) -> unsigned long { return a - b; }},
    {"*", 6, [](unsigned long a, unsigned long b) -> unsigned long { return a * b; }},
    // A zero divisor answers 0 rather than stopping the process over a
    // faulty catalogue.
    {"/", 6, [](unsigned long a, unsigned long b) -> unsigned long { return b ? a / b : 0; }},
    {"%", 6, [](unsigned long a, unsigned long b) -> unsigned long { return b ? a % b : 0; }},
}};

// Deep enough for any real rule, shallow enough that a hostile header
// cannot exhaust the stack.
constexpr int MAX_DEPTH = 64;
// Evaluating and freeing a rule recurse through its tree, and a chain of
// operators ("n+n+n...") deepens it without any nesting: the tree's size is
// bounded too, far above the few dozen nodes of real rules.
constexpr int MAX_NODES = 1000;

// Recursive-descent parser over one expression. The conditional level is the loosest, binary works
// through the operator table, and unary takes "!", parentheses, n and literals. pos_ is the read
// position shared by every step, and nodes_ counts the nodes made over the whole parse.
class PluralParser {
public:
    explicit PluralParser(std::string_view text) : text_(text) {}

    NodePtr parse()
    {
        // Text left after a complete expression, as in "n 1", is an error, not ignored.
        auto root = conditional(0);
        skip_blanks();
        if (pos_ != text_.size()) fail("unexpected text");
        return root;
    }

private:
    [[noreturn]] void fail(std::string_view what) const
    {
        throw std::invalid_argument(fmt::format("plural rule \"{}\": {} at {}", text_, what, pos_));
    }

    void skip_blanks()
    {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    // Blanks are skipped even when the symbol then fails to match, so pos_ can move without a
    // match.
    bool take(std::string_view symbol)
    {
        skip_blanks();
        if (text_.substr(pos_).starts_with(symbol)) {
            pos_ += symbol.size();
            return true;
        }
        return false;
    }

    // Returns null at the end or at "?", ":", ")" or anything else outside the table, which ends
    // the loop in binary.
    const BinaryOperator* peek_operator()
    {
        skip_blanks();
        for (const auto& op : BINARY_OPERATORS)
            if (text_.substr(pos_).starts_with(op.symbol)) return &op;
        return nullptr;
    }

    NodePtr make(PluralRule::Node node)
    {
        if (++nodes_ > MAX_NODES) fail("expression too long");
        return std::make_shared<const PluralRule::Node>(std::move(node));
    }

    NodePtr conditional(int depth)
    {
        if (depth > MAX_DEPTH) fail("nesting too deep");
        auto condition = binary(1, depth);
        // Both branches are full conditionals, so "a ? b : c ? d : e" nests the second conditional
        // in the false branch.
        if (!take("?")) return condition;
        auto when_true = conditional(depth + 1);
        if (!take(":")) fail("expected ':'");
        auto when_false = conditional(depth + 1);
        return make({PluralRule::Node::Kind::conditional, 0, nullptr, condition, when_true, when_false});
    }

    // Precedence climbing: all binary operators are left-associative.
    NodePtr binary(int min_precedence, int depth)
    {
        auto left = unary(depth);
        // Example "n-1-1": left is n. At "-" the right side parses with minimum 6, stops before
        // the second "-" and gives 1. The loop then takes the second "-", giving (n-1)-1, which is
        // 3 at n=5. In "n+2*3", "*" has precedence 6, which is at least 6, so the right side
        // becomes 2*3.
        for (const BinaryOperator* op = peek_operator(); op && op->precedence >= min_precedence; op = peek_operator()) {
            pos_ += op->symbol.size();
            auto right = binary(op->precedence + 1, depth + 1);
            left = make({PluralRule::Node::Kind::binary, 0, op->apply, left, right, nullptr});
        }
        return left;
    }

    NodePtr unary(int depth)
    {
        if (depth > MAX_DEPTH) fail("nesting too deep");
        // A "!" not followed by "=" is consumed, and its operand is parsed one level deeper; "!!n"
        // nests two negations.
        skip_blanks();
        // "!=" is an operator, never a negation.
        if (text_.substr(pos_).starts_with("!") && !text_.substr(pos_).starts_with("!="))
            return ++pos_, make({PluralRule::Node::Kind::negation, 0, nullptr, unary(depth + 1), nullptr, nullptr});
        if (take("(")) {
            auto inner = conditional(depth + 1);
            if (!take(")")) fail("expected ')'");
            return inner;
        }
        if (take("n")) return make({PluralRule::Node::Kind::variable, 0, nullptr, nullptr, nullptr, nullptr});
        // Anything else must be a decimal literal, so other letters or a leading "-" fail here.
        return number();
    }

    NodePtr number()
    {
        const auto start = pos_;
        // Digits accumulate in base ten: "12" gives 1, then 12.
        unsigned long value = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
            value = value * 10 + static_cast<unsigned long>(text_[pos_++] - '0');
        if (pos_ == start) fail("expected a number, 'n' or '('");
        return make({PluralRule::Node::Kind::number, value, nullptr, nullptr, nullptr, nullptr});
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int nodes_ = 0;
};

}  // namespace

// At n=1 this gives 0 and at any other n it gives 1, choosing form 0 or form 1.
PluralRule::PluralRule() : root_(PluralParser("n != 1").parse()) {}

PluralRule PluralRule::parse(std::string_view expression)
{
    return PluralRule(PluralParser(expression).parse());
}

unsigned long PluralRule::evaluate(unsigned long n) const
{
    return root_->evaluate(n);
}

// ---------------------------------------------------------------- catalogue

namespace {

// Compared with the first word as read in the file's own byte order; MoReader also accepts it
// byte-reversed.
constexpr std::uint32_t MO_MAGIC = 0x950412de;

std::uint32_t byte_swapped(std::uint32_t v)
{
    // Reverses the four bytes: the outer two trade places, and so do the middle two.
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// Bounds-checked view of the file; catalogues may come in either byte order.
class MoReader {
public:
    explicit MoReader(std::string_view data) : data_(data)
    {
        // The magic is read raw, since its byte order is what sets `swapped_`.
        const std::uint32_t magic = raw_word(0);
        if (magic == MO_MAGIC)
            swapped_ = false;
        else if (magic == byte_swapped(MO_MAGIC))
            swapped_ = true;
        else
            throw std::runtime_error("not a message catalogue (bad magic number)");
    }

    std::uint32_t word(std::uint64_t offset) const
    {
        const std::uint32_t v = raw_word(offset);
        return swapped_ ? byte_swapped(v) : v;
    }

    // Entry `index` of the string table at `table`.
    std::string_view string(std::uint32_t table, std::uint32_t index) const
    {
        // Each entry is two words, length and then offset, 8 bytes apart. 64-bit sums keep table +
        // index*8 and offset + length from wrapping before the bounds checks.
        const std::uint64_t entry = table + std::uint64_t{index} * 8;
        const std::uint64_t length = word(entry);
        const std::uint64_t offset = word(entry + 4);
        if (offset + length > data_.size()) throw std::runtime_error("message catalogue is truncated");
        return data_.substr(offset, length);
    }

private:
    std::uint32_t raw_word(std::uint64_t offset) const
    {
        // Any read with fewer than four bytes left at `offset`, the magic included, fails as
        // truncated.
        if (offset + 4 > data_.size()) throw std::runtime_error("message catalogue is truncated");
        std::uint32_t v;
        // memcpy avoids an unaligned read.
        std::memcpy(&v, data_.data() + offset, 4);
        return v;
    }

    std::string_view data_;
    bool swapped_ = false;
};

// Empty pieces are kept: "a\0b" gives "a" and "b", "a\0" gives "a" and "", and "" gives one empty
// string, so the result is never empty.
std::vector<std::string> split_at_nul(std::string_view text)
{
    std::vector<std::string> parts;
    for (;;) {
        const auto nul = text.find('\0');
        parts.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) return parts;
        text.remove_prefix(nul + 1);
    }
}

// The expression after "plural=" in the header's Plural-Forms line, if any.
std::string_view plural_expression(std::string_view header)
{
    constexpr std::string_view FIELD = "Plural-Forms:";
    for (std::size_t start = 0; start < header.size();) {
        auto end = header.find('\n', start);
        if (end == std::string_view::npos) end = header.size();
        const auto line = header.substr(start, end - start);
        // A line counts only when it starts with the field name exactly; a last line with no
        // trailing newline is examined too.
        if (line.starts_with(FIELD)) {
            const auto at = line.find("plural=");
            if (at == std::string_view::npos) return {};
            auto expression = line.substr(at + 7);
            // "Plural-Forms: nplurals=2; plural=n != 1;" gives "n != 1"; "nplurals=" doesn't
            // match, because of its "s". With no ";", the rest of the line is taken.
            return expression.substr(0, expression.find(';'));
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

MessageCatalogue MessageCatalogue::parse(std::string_view data)
{
    const MoReader reader(data);
    // The major revision is the upper 16 bits; 0 and 1 are accepted.
    if (const auto major = reader.word(4) >> 16; major > 1)
        throw std::runtime_error(fmt::format("unknown message catalogue revision {}", major));
    // Header words: the entry count at 8, then the offsets of the originals table and the
    // translations table at 12 and 16.
    const std::uint32_t count = reader.word(8);
    const std::uint32_t originals = reader.word(12);
    const std::uint32_t translations = reader.word(16);

    MessageCatalogue catalogue;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto msgid = reader.string(originals, i);
        // The key is the part of the id before any NUL. insert_or_assign keeps the last of any
        // repeated id.
        const auto msgstr = reader.string(translations, i);
        // The empty id holds the header. A header with no Plural-Forms line or no "plural=" leaves
        // the default rule.
        if (msgid.empty()) {
            if (const auto expression = plural_expression(msgstr); !expression.empty()) {
                try {
                    catalogue.plural_ = PluralRule::parse(expression);
                } catch (const std::invalid_argument& e) {
                    // Rethrown as runtime_error, so parse and load fail with the one type the
                    // header states.
                    throw std::runtime_error(e.what());
                }
            }
            continue;
        }
        // Plural entries: "singular\0plural" -> "form0\0form1\0...".
        catalogue.entries_.insert_or_assign(std::string(msgid.substr(0, msgid.find('\0'))), split_at_nul(msgstr));
    }
    return catalogue;
}

MessageCatalogue MessageCatalogue::load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read message catalogue {}", file.string()));
    // The whole file is read; entries are copied into owned strings, so `data` can end after parse
    // returns.
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        return parse(data);
    } catch (const std::exception& e) {
        // Each failure inside parse gets the file path in front.
        throw std::runtime_error(fmt::format("{}: {}", file.string(), e.what()));
    }
}

const std::string* MessageCatalogue::translate(std::string_view msgid) const
{
    const auto it = entries_.find(msgid);
    // Every entry holds at least one form, so front() is valid. An empty first form means
    // untranslated and gives null.
    if (it == entries_.end() || it->second.front().empty()) return nullptr;
    return &it->second.front();
}

const std::string* MessageCatalogue::translate_plural(std::string_view singular, unsigned long n) const
{
    const auto it = entries_.find(singular);
    if (it == entries_.end()) return nullptr;
    auto index = plural_.evaluate(n);
    // As the C library does: a rule answering past the forms picks the first.
    if (index >= it->second.size()) index = 0;
    // Example: the default rule and a one-form entry at n=5 give index 1, which is past the only
    // form, so form 0 is used.
    const auto& form = it->second[index];
    return form.empty() ? nullptr : &form;
}

}  // namespace ostrel
