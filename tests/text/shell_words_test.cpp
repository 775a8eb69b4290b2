#include "ostrel/text/shell_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
    const char* input;
    Words expected;
};

TEST(ShellWords, SplitsLikeAPosixShell)
{
    const SplitCase cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"add  /tmp/x.torrent", {"add", "/tmp/x.torrent"}},
        {"  leading and trailing  ", {"leading", "and", "trailing"}},
        {"'two words' next", {"two words", "next"}},
        {"\"two words\" next", {"two words", "next"}},
        {"a'b c'd", {"ab cd"}},
        {"''", {""}},
        {"x \"\" y", {"x", "", "y"}},
        {"semi;colon", {"semi;colon"}},
        {"'a;b' c", {"a;b", "c"}},
        {"back\\ slash", {"back slash"}},
        {"\\'quote", {"'quote"}},
        {"\\\\", {"\\"}},
        {"line\\\ncontinued", {"linecontinued"}},
        {"'single \\ keeps \" all'", {"single \\ keeps \" all"}},
        {"\"dq \\\" \\\\ \\$ \\x\"", {"dq \" \\ $ \\x"}},
        {"\"a\\\nb\"", {"ab"}},
        {"tab\tand\nnewline", {"tab", "and", "newline"}},
        {"{!red!}name", {"{!red!}name"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_split(c.input), c.expected) << c.input;
}

TEST(ShellWords, RefusesUnfinishedInput)
{
    for (const char* input : {"'open", "\"open", "a \"b c", "trailing\\", "\"esc\\\""}) {
        EXPECT_THROW(shell_split(input), ShellSplitError) << input;
    }
}

struct PiecesCase {
    const char* input;
    Words expected;
};

TEST(ShellWords, SplitUnquotedKeepsQuotedSeparators)
{
    const PiecesCase cases[] = {
        {"", {""}},
        {"add x; info -v", {"add x", " info -v"}},
        {"a;;b", {"a", "", "b"}},
        {"add 'a;b'; info", {"add 'a;b'", " info"}},
        {"add \"a;b\" c", {"add \"a;b\" c"}},
        {"add a\\;b;info", {"add a\\;b", "info"}},
        {"tail\\", {"tail\\"}},
        {"x;", {"x", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_unquoted(c.input, ';'), c.expected) << c.input;
    EXPECT_THROW(split_unquoted("add 'a;b; info", ';'), ShellSplitError);
}

TEST(ShellWords, EscapeIsUndoneBySplit)
{
    const char* words[] = {"plain",      "",         "two words",    "semi;colon",  "it's",
                           "say \"hi\"", "back\\sl", "tab\there",    "line\nbreak", "cr\rhere",
                           "  ",         "{!red!}x", "ünï cödé 名前"};
    for (const char* word : words) {
        const std::string escaped = shell_escape(word);
        EXPECT_EQ(shell_split(escaped), Words{word}) << escaped;
        // Completion puts the escaped word into a command line that is cut at
        // unquoted ";" first; the word must survive that as one piece too.
        EXPECT_EQ(split_unquoted("cmd " + escaped, ';').size(), 1U) << escaped;
    }
    EXPECT_EQ(shell_escape("a b;c"), "a\\ b\\;c");
    EXPECT_EQ(shell_escape("/tmp/x-1.torrent"), "/tmp/x-1.torrent");
}

}  // namespace
}  // namespace ostrel
