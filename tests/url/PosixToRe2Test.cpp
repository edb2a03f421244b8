// Reading a rule's POSIX pattern into RE2's syntax: what the C library
// accepts keeps its meaning, what RE2 cannot say is named and refused.
#include "extension/url/PosixToRe2.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using PosixToRe2::Outcome;
using PosixToRe2::translate;

TEST(PosixToRe2Test, GlibcReadingsKept)
{
    EXPECT_EQ("a{0,3}", translate("a{,3}").pattern);
    EXPECT_EQ("a{0,}", translate("a{,}").pattern);
    EXPECT_EQ("[\\x{5C}\\x{64}]", translate("[\\d]").pattern);         // no escape in brackets
    EXPECT_EQ("[\\x{5D}\\x{61}]", translate("[]a]").pattern);          // "]" first is a member
    EXPECT_EQ("[^\\x{5D}\\x{2D}]", translate("[^]-]").pattern);
    EXPECT_EQ("[\\x{41}-\\x{5A}\\x{131}]", translate("[A-z]").pattern); // ends read in upper case; "I" and "ı"
    EXPECT_EQ("[\\x{60}\\x{7B}-\\x{7E}]", translate("[`-~]").pattern);  // "a" is read "A": no letter
    EXPECT_EQ("\\x{2F}adm[\\x{49}\\x{131}]n", translate("/admin").pattern);
    EXPECT_EQ("[[:alpha:]\\x{2D}]", translate("[[:alpha:]-]").pattern);
    EXPECT_EQ("\\x{29}", translate(")").pattern);                      // unmatched ")"
    EXPECT_EQ("([^\\x{0}-\\x{10FFFF}]|\\x{2F})x", translate("(^|/)x").pattern);
    EXPECT_EQ("a*?", translate("a*?").pattern);                        // two operators, not a lazy one
    EXPECT_EQ("[^\\x{0}-\\x{10FFFF}]*D", translate("\\d*\\D").pattern); // "\d" never matches
    const auto latin = translate("/latin\xE9");
    EXPECT_TRUE(latin.latin1);
    // Byte by byte, with regard to case: ASCII letters are written in both.
    EXPECT_EQ("\\x{2F}[\\x{4C}\\x{6C}]\\x{E9}[\\x{41}-\\x{42}\\x{61}-\\x{62}]", translate("/l\xE9[a-B]").pattern);
}

TEST(PosixToRe2Test, InvalidAsTheCLibrarySays)
{
    for (const char* p : {"(", "a\\", "*a", "a|*b", "(+a)", "^*", "a{", "a{x}", "a{}", "a{3,2}", "a{32768}", "[a",
                          "[[:alpha:]", "[[:nope:]]", "[z-a]", "[Z-a]", "[a-z-9]", "[[:alpha:]-z]"})
        EXPECT_EQ(Outcome::Invalid, translate(p).outcome) << p;
}

// The C library refuses a range with an end beyond ASCII, but for the two
// characters it reads in upper case as ASCII letters ("ı" as "I", "ſ" as
// "S"), in a pattern that is not UTF-8 as well.
TEST(PosixToRe2Test, RangesEndingBeyondAsciiAreInvalid)
{
    EXPECT_EQ("Invalid collation character: a range ends at U+00E0, which is not ASCII",
              translate("[a-z\xC3\xA0-\xC3\xBC" "0-9-]").reason);
    for (const char* p : {"[\xD0\xB0-\xD1\x8F]", "[\xCE\xB1-\xCF\x89]", "[^\xC3\xA0-\xC3\xBC]", "[\xC3\xBF-\xC5\xBE]",
                          "[a-\xC3\xA9]", "\xFF[\xC3\xA0-\xC3\xBC]"})
        EXPECT_EQ(Outcome::Invalid, translate(p).outcome) << p;
    EXPECT_EQ("[\\x{41}-\\x{49}\\x{131}]", translate("[a-\xC4\xB1]").pattern);
    EXPECT_EQ("[\\x{41}-\\x{53}\\x{131}]", translate("[a-\xC5\xBF]").pattern);
    EXPECT_EQ("\\x{FF}[\\x{41}-\\x{49}\\x{61}-\\x{69}]", translate("\xFF[a-\xC4\xB1]").pattern);
    EXPECT_EQ("[\\x{E9}\\x{2D}]", translate("[\xC3\xA9-]").pattern);
}

TEST(PosixToRe2Test, ConstructsRe2CannotSayAreNamed)
{
    EXPECT_EQ("a collating element [[.a.]]", translate("[[.a.]]").reason);
    EXPECT_EQ("an equivalence class [[=e=]]", translate("x[[=e=]]").reason);
    EXPECT_EQ("a back-reference (\\1)", translate("(a)\\1").reason);
    // Back-references outside bracket expressions only.
    EXPECT_EQ(Outcome::Unsupported, translate("[a]\\9").outcome);
    EXPECT_EQ(Outcome::Unsupported, translate("[[.].]]\\1").outcome);
    for (const char* p : {"\\\\1", "[\\1]", "[]\\1]", "[[:digit:]\\1]"})  // escaped backslash; no escape in brackets
        EXPECT_EQ(Outcome::Translated, translate(p).outcome) << p;
    for (const char* p : {"\\<a", "a\\>", "\\`a", "a\\'", "\\ba", "\\Ba", "\\w", "\\W", "\\s", "\\S"}) {
        const auto t = translate(p);
        EXPECT_EQ(Outcome::Unsupported, t.outcome) << p;
        EXPECT_EQ(0u, t.reason.find("the GNU operator \\")) << p;
    }
}

} // namespace
