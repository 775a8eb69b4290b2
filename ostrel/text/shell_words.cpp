#include "ostrel/text/shell_words.hpp"

#include <optional>

namespace ostrel {

namespace {

constexpr std::string_view WHITESPACE = " \t\r\n";
// What a backslash inside double quotes escapes; before anything else it
// stays a backslash.
constexpr std::string_view DOUBLE_QUOTE_ESCAPES = "$`\"\\\n";

bool is_blank(char c)
{
    return WHITESPACE.find(c) != std::string_view::npos;
}

// One pass over the text in the quoting rules of a POSIX shell. words()
// and pieces() read the same quoted units, so a separator or blank inside
// quotes or after a backslash is never taken for a boundary by either.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::vector<std::string> words()
    {
        std::vector<std::string> result;
        std::optional<std::string> word;
        for (pos_ = 0; pos_ < text_.size();) {
            const char c = text_[pos_];
            if (is_blank(c)) {
                if (word) result.push_back(std::move(*word));
                word.reset();
                ++pos_;
                continue;
            }
            if (!word) word.emplace();
            read_unit(*word);
        }
        if (word) result.push_back(std::move(*word));
        return result;
    }

    std::vector<std::string> pieces(char separator)
    {
        std::vector<std::string> result;
        std::size_t start = 0;
        for (pos_ = 0; pos_ < text_.size();) {
            if (text_[pos_] == separator) {
                result.emplace_back(text_.substr(start, pos_ - start));
                start = ++pos_;
                continue;
            }
            std::string ignored;
            // A trailing backslash is left for shell_split to refuse.
            if (text_[pos_] == '\\' && pos_ + 1 == text_.size()) break;
            read_unit(ignored);
        }
        result.emplace_back(text_.substr(start));
        return result;
    }

private:
    // Reads one character, escape or quoted run at pos_ into `word`.
    void read_unit(std::string& word)
    {
        const char c = text_[pos_];
        if (c == '\'') {
            const std::size_t close = text_.find('\'', pos_ + 1);
            if (close == std::string_view::npos) throw ShellSplitError("No closing quotation");
            word.append(text_.substr(pos_ + 1, close - pos_ - 1));
            pos_ = close + 1;
        } else if (c == '"') {
            read_double_quoted(word);
        } else if (c == '\\') {
            if (pos_ + 1 >= text_.size()) throw ShellSplitError("No escaped character");
            // A backslash before a line break joins the lines.
            if (text_[pos_ + 1] != '\n') word += text_[pos_ + 1];
            pos_ += 2;
        } else {
            word += c;
            ++pos_;
        }
    }

    void read_double_quoted(std::string& word)
    {
        for (++pos_; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c == '\\' && pos_ + 1 < text_.size() &&
                DOUBLE_QUOTE_ESCAPES.find(text_[pos_ + 1]) != std::string_view::npos) {
                if (text_[pos_ + 1] != '\n') word += text_[pos_ + 1];
                ++pos_;
                continue;
            }
            word += c;
        }
        throw ShellSplitError("No closing quotation");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::string> shell_split(std::string_view text)
{
    return Scanner(text).words();
}

std::vector<std::string> split_unquoted(std::string_view text, char separator)
{
    return Scanner(text).pieces(separator);
}

std::string shell_escape(std::string_view word)
{
    if (word.empty()) return "''";
    std::string out;
    out.reserve(word.size() * 2);
    for (const char c : word) {
        if (c == '\n') {
            // A backslash-line break would vanish; quoted, it stays.
            out += "'\n'";
        } else if (SHELL_ESCAPED_CHARACTERS.find(c) != std::string_view::npos) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace ostrel
