/*
 * Checks field_support::apply_format against a table of printf-style formats. Each FormatCase row
 * gives a test name, a format, a Value and the exact string expected. The rows cover width, the
 * zero, minus and plus flags, and precision for reals and for text. They also cover an integer
 * conversion of a real, literal text and %% around a single conversion, and formats that come back
 * unchanged when the conversion type is unknown or unfinished.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/ui/console/widgets/field_support.hpp"

namespace ostrel::console {
namespace {

// One table row. name becomes the generated test name through the lambda passed to
// INSTANTIATE_TEST_SUITE_P, so it must be unique and use only letters, digits and underscores, as
// gtest requires of parameter names.
struct FormatCase {
    const char* name;
    std::string format;
    Value value;
    std::string expected;
};

class ApplyFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ApplyFormatTest, FormatsTheValueAsPrintfWould)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(field_support::apply_format(c.format, c.value), c.expected);
}

// Worked rows: "%04d" with -7 puts the sign first and fills with zeros to four columns, giving
// "-007". "%05s" fills text with blanks, not zeros. "%i" of 2.6 rounds to 3. "%2x" and "%-2" come
// back as written, and a lone trailing % after "%d" stays as "1%".
INSTANTIATE_TEST_SUITE_P(Formats, ApplyFormatTest,
                         ::testing::Values(FormatCase{"PlainInteger", "%d", Value(7), "7"},
                                           // The column chooser's width field.
                                           FormatCase{"WidthPadsOnTheLeft", "%2d", Value(7), " 7"},
                                           FormatCase{"WidthKeepsALongerNumber", "%2d", Value(125), "125"},
                                           FormatCase{"WidthCountsTheSign", "%3d", Value(-1), " -1"},
                                           FormatCase{"ZeroFlagPadsAfterTheSign", "%04d", Value(-7), "-007"},
                                           FormatCase{"MinusFlagPadsOnTheRight", "[%-4d]", Value(7), "[7   ]"},
                                           FormatCase{"PlusFlagShowsTheSign", "%+d", Value(7), "+7"},
                                           FormatCase{"IntegerOfARealIsRounded", "%i", Value(2.6), "3"},
                                           FormatCase{"RealWithPrecision", "%.2f", Value(1.5), "1.50"},
                                           FormatCase{"RealWithWidthAndPrecision", "%7.1f", Value(-2.25), "   -2.2"},
                                           FormatCase{"RealWithoutPrecisionHasSix", "%f", Value(1.0), "1.000000"},
                                           FormatCase{"TextWithWidth", "%-5s|", Value("ab"), "ab   |"},
                                           FormatCase{"TextCutByPrecision", "%.3s", Value("abcdef"), "abc"},
                                           FormatCase{"ZeroFlagDoesNotPadText", "%05s", Value("ab"), "   ab"},
                                           FormatCase{"TextAroundTheConversion", "[ %2d ]", Value(4), "[  4 ]"},
                                           FormatCase{"DoublePercentIsOne", "%d%%", Value(50), "50%"},
                                           FormatCase{"UnknownTypeStaysAsWritten", "%2x", Value(7), "%2x"},
                                           FormatCase{"UnfinishedConversionStaysAsWritten", "%-2", Value(7), "%-2"},
                                           FormatCase{"TrailingPercentStays", "%d%", Value(1), "1%"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::console
