// Command lines typed into the console. Splitting one into words must give
// the words or ShellSplitError (an unclosed quote, a trailing backslash);
// the words, each quoted with shell_escape, must split back to themselves.
// Cutting at an unquoted separator must keep every byte of the text (the
// pieces joined with the separator give it back), must not fail where the
// whole text splits, and at a blank must give the same words as the whole.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/text/shell_words.hpp"

namespace {

using Words = std::vector<std::string>;

std::optional<Words> try_split(std::string_view text)
{
    try {
        return ostrel::shell_split(text);
    } catch (const ostrel::ShellSplitError&) {
        return std::nullopt;
    }
}

void check_quoting(const Words& words)
{
    std::string line;
    for (const auto& word : words) {
        const std::string quoted = ostrel::shell_escape(word);
        const auto alone = try_split(quoted);
        if (!alone || *alone != Words{word}) std::abort();
        if (!line.empty()) line += ' ';
        line += quoted;
    }
    const auto again = try_split(line);
    if (!again || *again != words) std::abort();
}

void check_pieces(std::string_view text, char separator, const std::optional<Words>& words)
{
    std::vector<std::string> pieces;
    try {
        pieces = ostrel::split_unquoted(text, separator);
    } catch (const ostrel::ShellSplitError&) {
        // Only an unclosed quote is refused, and it refuses the words too.
        if (words) std::abort();
        return;
    }
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? std::string(1, separator) : "") + pieces[i];
    if (joined != text) std::abort();
    if (!words) return;
    Words from_pieces;
    for (const auto& piece : pieces) {
        const auto piece_words = try_split(piece);
        if (!piece_words) std::abort();
        from_pieces.insert(from_pieces.end(), piece_words->begin(), piece_words->end());
    }
    // Cutting at a blank outside quotes cuts only between words.
    if ((separator == ' ' || separator == '\n') && from_pieces != *words) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto words = try_split(text);
    if (words) check_quoting(*words);
    // The console cuts at ";"; a blank and a line break show the quoting
    // rules hold for separators the scanner also treats as blanks.
    for (const char separator : {';', ' ', '\n'}) check_pieces(text, separator, words);
    return 0;
}
