/*
 * Strips comments, indentation and blank lines from a script in one left-to-right pass, while
 * copying strings, template literals and regular expressions unchanged. compact_script builds a
 * Compactor over the source and calls run once. run dispatches on each character; blanks and line
 * breaks are only recorded as pending until the next code character, when flush_space writes at
 * most one break or the recorded blanks. last_ and last_word_ follow the code written so far so
 * that a "/" can be told apart as division or regular expression. substitutions_ follows nested
 * "${...}" so that the brace closing one resumes the template text.
 */
#include "ostrel/ui/web/resources/script_compactor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace ostrel::web {

namespace {

// Words after which a "/" begins an expression, so a regular expression.
constexpr std::array<std::string_view, 14> REGEX_KEYWORDS{"return", "typeof",     "case",  "do",     "else",
                                                          "in",     "instanceof", "new",   "delete", "void",
                                                          "throw",  "yield",      "await", "of"};
// Characters after which a "/" begins an expression. "}" is here because a
// regular expression at the start of a statement after a block is likelier
// than dividing an object literal.
constexpr std::string_view REGEX_AFTER = "(,=:[!&|?{};+-*%<>~^";

// Bytes from 0x80 up count as word characters, so a non-ASCII identifier stays one word byte after
// byte instead of being split.
bool is_word_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           u >= 0x80;
}

// Newline is left out on purpose: run handles it separately as a line break that must survive.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Meant to be used once per source, as compact_script does: run consumes the input by advancing
// pos_ and moves out_ away.
class Compactor {
public:
    explicit Compactor(std::string_view source) : source_(source) {}

    std::string run();

private:
    // Bounds-checked lookahead that answers false past the end, so a caller may test offset 1
    // while standing on the last character.
    bool at(std::size_t offset, char c) const { return pos_ + offset < source_.size() && source_[pos_ + offset] == c; }
    [[noreturn]] void fail(std::size_t start, std::string_view what) const;

    void line_break();
    void skip_line_comment();
    void skip_block_comment();
    // Writes the blanks or the line break seen since the last code.
    void flush_space();
    void emit_code(char c);
    void copy_string();
    // From just after the opening backquote or a substitution's closing
    // brace up to the end of the literal or the next "${".
    void copy_template_text();
    void copy_regex();
    bool regex_may_start() const;
    // Copies a backslash and the character it escapes; an escaped CR LF
    // is one line continuation.
    void copy_escape();

    std::string_view source_;
    std::size_t pos_ = 0;
    std::string out_;
    std::string pending_blanks_;
    bool pending_break_ = false;
    // The last character of code written, and the word it ends, which
    // decide whether a "/" divides or begins a regular expression.
    char last_ = 0;
    std::string last_word_;
    bool word_open_ = false;
    // The template substitutions being read, innermost last.
    struct Substitution {
        std::size_t start;
        int open_braces = 0;
    };
    std::vector<Substitution> substitutions_;
};

void Compactor::fail(std::size_t start, std::string_view what) const
{
    const auto line = std::count(source_.begin(), source_.begin() + static_cast<std::ptrdiff_t>(start), '\n') + 1;
    throw ScriptSyntaxError(fmt::format("line {}: unterminated {}", line, what));
}

// A break throws away any blanks seen before it on the same line, which is how trailing blanks
// vanish; closing the word makes the next word start a fresh last_word_.
void Compactor::line_break()
{
    pending_break_ = true;
    pending_blanks_.clear();
    word_open_ = false;
}

// Stops on the newline rather than past it, so run still sees it and records the break that
// semicolon insertion needs; a comment on the last line simply ends the input.
void Compactor::skip_line_comment()
{
    const auto end = source_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? source_.size() : end;
    word_open_ = false;
}

void Compactor::skip_block_comment()
{
    const auto end = source_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) fail(pos_, "comment");
    // A comment that spans lines stands in for a line break; one within a line becomes a single
    // space, unless a break is already pending, which wins.
    const bool spans_lines = source_.substr(pos_, end - pos_).find('\n') != std::string_view::npos;
    pos_ = end + 2;
    if (spans_lines)
        line_break();
    else if (!pending_break_)
        pending_blanks_ += ' ';
    word_open_ = false;
}

// Nothing is written at the start of the output or right after a newline, so leading blanks
// disappear; a pending break writes one newline however many empty lines it stood for, which is
// how blank lines go.
void Compactor::flush_space()
{
    if (!out_.empty() && out_.back() != '\n') {
        if (pending_break_)
            out_ += '\n';
        else
            out_ += pending_blanks_;
    }
    pending_break_ = false;
    pending_blanks_.clear();
}

// The first word character after a non-word one clears last_word_, so it holds the latest word
// written through here, such as "return" in "return /x/".
void Compactor::emit_code(char c)
{
    out_ += c;
    if (is_word_char(c)) {
        if (!word_open_) last_word_.clear();
        last_word_ += c;
        word_open_ = true;
    } else {
        word_open_ = false;
    }
    last_ = c;
}

// When the backslash is the source's last character only it is copied; the caller's loop then ends
// and reports the literal as unterminated.
void Compactor::copy_escape()
{
    out_ += source_[pos_++];
    if (pos_ == source_.size()) return;
    const char escaped = source_[pos_++];
    out_ += escaped;
    if (escaped == '\r' && at(0, '\n')) out_ += source_[pos_++];
}

void Compactor::copy_string()
{
    const std::size_t start = pos_;
    const char quote = source_[pos_];
    out_ += source_[pos_++];
    while (pos_ < source_.size()) {
        const char c = source_[pos_];
        if (c == '\\') {
            copy_escape();
            continue;
        }
        // A raw newline ends the string as unterminated, whereas an escaped one has already gone
        // through copy_escape as a continuation.
        if (c == '\n') break;
        out_ += c;
        ++pos_;
        if (c == quote) {
            last_ = quote;
            word_open_ = false;
            return;
        }
    }
    fail(start, "string");
}

void Compactor::copy_template_text()
{
    const std::size_t start = pos_;
    while (pos_ < source_.size()) {
        const char c = source_[pos_];
        if (c == '\\') {
            copy_escape();
            continue;
        }
        if (c == '`') {
            out_ += source_[pos_++];
            last_ = '`';
            word_open_ = false;
            return;
        }
        // The substitution is pushed with no open braces, so run can recognise the "}" that ends
        // it and return here to continue the literal.
        if (c == '$' && at(1, '{')) {
            substitutions_.push_back({pos_});
            out_ += "${";
            pos_ += 2;
            last_ = '{';
            word_open_ = false;
            return;
        }
        out_ += c;
        ++pos_;
    }
    fail(start, "template literal");
}

// last_ is zero only before any code, so a "/" at the very start is a regular expression. After a
// word only the listed keywords allow one: "x / 2" divides, "return /a/" does not. After ")" or
// "]" the character is not in REGEX_AFTER, so "/" divides.
bool Compactor::regex_may_start() const
{
    if (last_ == 0) return true;
    if (is_word_char(last_)) return std::ranges::find(REGEX_KEYWORDS, last_word_) != REGEX_KEYWORDS.end();
    return REGEX_AFTER.find(last_) != std::string_view::npos;
}

void Compactor::copy_regex()
{
    const std::size_t start = pos_;
    out_ += source_[pos_++];
    bool in_class = false;
    while (pos_ < source_.size() && source_[pos_] != '\n') {
        const char c = source_[pos_];
        if (c == '\\') {
            copy_escape();
            continue;
        }
        out_ += c;
        ++pos_;
        // A "/" inside a character class such as [/] does not end the literal.
        if (c == '[') in_class = true;
        if (c == ']') in_class = false;
        if (c == '/' && !in_class) {
            // The flags that follow are a word of their own.
            last_ = '/';
            word_open_ = false;
            return;
        }
    }
    fail(start, "regular expression");
}

std::string Compactor::run()
{
    // The output is never longer than the input plus the final newline, so this one reservation is
    // enough.
    out_.reserve(source_.size());
    while (pos_ < source_.size()) {
        const char c = source_[pos_];
        if (c == '\n') {
            line_break();
            ++pos_;
        } else if (is_blank(c)) {
            // Blanks that follow a pending break are indentation and are dropped.
            if (!pending_break_) pending_blanks_ += c;
            word_open_ = false;
            ++pos_;
        } else if (c == '/' && at(1, '/')) {
            skip_line_comment();
        } else if (c == '/' && at(1, '*')) {
            skip_block_comment();
        } else {
            flush_space();
            if (c == '\'' || c == '"') {
                copy_string();
            } else if (c == '`') {
                out_ += source_[pos_++];
                copy_template_text();
            } else if (c == '/' && regex_may_start()) {
                copy_regex();
            } else if (c == '}' && !substitutions_.empty() && substitutions_.back().open_braces == 0) {
                substitutions_.pop_back();
                out_ += source_[pos_++];
                copy_template_text();
            } else {
                if (!substitutions_.empty() && c == '{') ++substitutions_.back().open_braces;
                if (!substitutions_.empty() && c == '}') --substitutions_.back().open_braces;
                emit_code(c);
                ++pos_;
            }
        }
    }
    // A substitution still open at the end is reported from the line where its "${" began.
    if (!substitutions_.empty()) fail(substitutions_.back().start, "template substitution");
    // A non-empty result ends in exactly one newline; concatenate_scripts relies on this when it
    // tests for a trailing ";\n".
    if (!out_.empty()) out_ += '\n';
    return std::move(out_);
}

}  // namespace

std::string compact_script(std::string_view source)
{
    return Compactor(source).run();
}

}  // namespace ostrel::web
