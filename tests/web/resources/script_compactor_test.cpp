/*
 * Table-driven tests of compact_script. It drops comments, indentation, trailing blanks and blank
 * lines from JavaScript, keeps strings, template text and regular expressions as written, and
 * throws ScriptSyntaxError naming the line where an unterminated construct begins. Each case's
 * name becomes its parameter name.
 */
#include "ostrel/ui/web/resources/script_compactor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::web {
namespace {

// The name must be a valid test name, since the last INSTANTIATE argument returns it as the
// suffix.
struct CompactCase {
    const char* name;
    std::string source;
    std::string compacted;
};

// Holds no state; each test reads its case through GetParam.
class CompactScript : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactScript, KeepsTheCodeAndDropsTheRest)
{
    EXPECT_EQ(compact_script(GetParam().source), GetParam().compacted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactScript,
    ::testing::Values(
        CompactCase{"IndentationBlankLinesAndTrailingBlanks", "function f() {  \n    return 1;\n\n\n\t}\n\n",
                    "function f() {\nreturn 1;\n}\n"},
        CompactCase{"CommentsAtLineEnds", "let a = 1; // one\nlet b = 2; /* two */\n// whole line\nlet c;\n",
                    "let a = 1;\nlet b = 2;\nlet c;\n"},
        CompactCase{"CommentMarksInsideStrings", "const u = 'http://x/*y*/' + \"a\\\"//b\" + 'c\\'/*'; // end\n",
                    "const u = 'http://x/*y*/' + \"a\\\"//b\" + 'c\\'/*';\n"},
        CompactCase{"StringLineContinuationKeepsItsBlanks", "const s = 'a\\\n    b';\n", "const s = 'a\\\n    b';\n"},
        CompactCase{"TemplateTextIsVerbatim", "const t = `\n    // not a comment /* nor this */\n\n`; // a comment\n",
                    "const t = `\n    // not a comment /* nor this */\n\n`;\n"},
        CompactCase{"NestedTemplateSubstitutions", "const s = `x${ {a: `y${z /* c */}}`}.a // k\n}w // t`; // end\n",
                    "const s = `x${ {a: `y${z  }}`}.a\n}w // t`;\n"},
        CompactCase{"DivisionThenComment", "const r = a / b / c; // half\nx = (a + b) / 2 // mean\n",
                    "const r = a / b / c;\nx = (a + b) / 2\n"},
        // Read as a regular expression, the first "/" would swallow the
        // quote and leave the string unterminated.
        CompactCase{"DivisionBeforeAQuotedSlash", "x = y / 2, z = '/'; // c\n", "x = y / 2, z = '/';\n"},
        CompactCase{"RegexWithQuotesAndSlashInAClass",
                    "const ok = /['\"/]+/g.test(s) ? n / 2 : 0; // c\nreturn /a'b\\/c/.test(s);\n",
                    "const ok = /['\"/]+/g.test(s) ? n / 2 : 0;\nreturn /a'b\\/c/.test(s);\n"},
        CompactCase{"CommentInsideALineKeepsTokensApart", "a/*x*/b\n", "a b\n"},
        // A comment spanning lines is a line break to semicolon insertion:
        // `return` then gives undefined.
        CompactCase{"CommentSpanningLinesLeavesALineBreak", "return /* a\n b */ value;\n", "return\nvalue;\n"},
        CompactCase{"LineBreaksBetweenStatementsStay", "a\n++b\nc\n(d)\n", "a\n++b\nc\n(d)\n"},
        CompactCase{"OnlyComments", "// a\n/* b */\n", ""}),
    [](const auto& info) { return info.param.name; });

struct BrokenCase {
    const char* name;
    std::string source;
    std::string message;
};

class CompactBrokenScript : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(CompactBrokenScript, NamesWhatIsUnterminatedAndWhere)
{
    try {
        // The result is ignored: only the throw matters, and FAIL catches a normal return.
        compact_script(GetParam().source);
        FAIL() << "no error";
    } catch (const ScriptSyntaxError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactBrokenScript,
    ::testing::Values(BrokenCase{"String", "a;\nb = 'x\n';\n", "line 2: unterminated string"},
                      BrokenCase{"Comment", "a;\n/* x\n", "line 2: unterminated comment"},
                      BrokenCase{"Template", "`abc\n", "line 1: unterminated template literal"},
                      BrokenCase{"Substitution", "x;\n`${a + {b: 1}\n", "line 2: unterminated template substitution"},
                      BrokenCase{"Regex", "x = /abc\n/;\n", "line 1: unterminated regular expression"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::web
