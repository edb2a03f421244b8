// The RE2 rules collapse every path as the C library's regexec() did
// (REG_EXTENDED | REG_ICASE, REG_NOTBOL | REG_NOTEOL, under C.UTF-8), over
// a corpus of rules and paths, but for the differences the README lists
// and for long paths that would cost the rules more than their budget.
#include "extension/url/PosixToRe2.h"
#include "extension/url/UrlRuleSet.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <set>
#include <map>
#include <random>
#include <regex.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rule = std::pair<std::string, std::string>;  // pattern, replacement

std::string replaced(std::string result, const std::string* groups, int count)
{
    for (char sigil : {'$', '\\'})
        for (int i = 0; i < count; ++i) {
            const std::string key{sigil, static_cast<char>('0' + i)};
            const std::size_t at = result.find(key);
            if (at != std::string::npos)
                result.replace(at, key.size(), groups[i]);
        }
    return result;
}

// The collapsed path as it was: each rule in turn with regexec().
std::string byGlibc(const std::vector<regex_t>& compiled, const std::vector<Rule>& rules, const std::string& path)
{
    for (std::size_t r = 0; r < compiled.size(); ++r) {
        regmatch_t m[UrlRuleSet::SLOTS];
        if (regexec(&compiled[r], path.c_str(), UrlRuleSet::SLOTS, m, REG_NOTBOL | REG_NOTEOL) != 0)
            continue;
        std::string groups[UrlRuleSet::SLOTS];
        int n = 0;
        for (; n < UrlRuleSet::SLOTS && m[n].rm_so >= 0; ++n)
            groups[n] = path.substr(static_cast<std::size_t>(m[n].rm_so), static_cast<std::size_t>(m[n].rm_eo - m[n].rm_so));
        return replaced(rules[r].second, groups, n);
    }
    return path;
}

// False when the path would cost the rules more than their budget: only a
// long path may.
bool byRe2(UrlRuleSet& set, const std::vector<Rule>& rules, const std::string& path, std::string& collapsed)
{
    UrlRuleSet::Match match;
    std::string error;
    if (!set.match(path, match, error)) {
        EXPECT_GT(path.size(), 1024u) << error;
        return false;
    }
    collapsed =
        match.rule < 0 ? path : replaced(rules[static_cast<std::size_t>(match.rule)].second, match.groups, match.groupCount);
    return true;
}

bool validUtf8(const std::string& s)
{
    return std::mbstowcs(nullptr, s.c_str(), 0) != static_cast<std::size_t>(-1);
}

// The differences the README lists: POSIX classes hold ASCII characters
// only; Unicode case folding pairs five characters with others that the C
// library's upper case does not (the Kelvin sign with "k", the Ohm sign
// with "ω", the Angstrom sign with "å", "ẞ" with "ß", "ϴ" with "θ"); where
// an empty alternative and a group both match the empty string at the same
// place, the C library leaves the group out and RE2 takes it; a pattern
// that is not valid UTF-8 is matched byte by byte, where the C library
// reads the path's characters beyond ASCII, and the pattern's, as
// characters ("." and bracket expressions, letters beyond ASCII, "i" with
// the dotless i, and what a repetition repeats); the C library's "^" and
// "$" match after and before a newline that the match holds; in a path
// with a character whose upper case is shorter or longer, and a byte that
// is not UTF-8, the C library misses matches.
const char* documented(const std::string& pattern, const std::string& path)
{
    const bool emptyAlternative = pattern.front() == '|' || pattern.back() == '|'
                                  || pattern.find("||") != std::string::npos || pattern.find("(|") != std::string::npos
                                  || pattern.find("|)") != std::string::npos;
    if (emptyAlternative)
        return "empty alternatives";
    const bool classes = pattern.find("[:") != std::string::npos;
    bool caseOrbits = false;
    for (const char* sign : {"\xE2\x84\xAA", "\xE2\x84\xA6", "\xE2\x84\xAB", "\xE1\xBA\x9E", "\xCF\xB4"})
        caseOrbits = caseOrbits || path.find(sign) != std::string::npos || pattern.find(sign) != std::string::npos;
    bool nonAscii = false;
    for (char c : path)
        nonAscii = nonAscii || static_cast<unsigned char>(c) >= 0x80;
    bool readAsCharacters = pattern.find_first_of(".[iIsS") != std::string::npos;
    for (char c : pattern)
        readAsCharacters = readAsCharacters || static_cast<unsigned char>(c) >= 0xC2;
    bool repeatsLastByte = false;  // of a character beyond ASCII
    for (std::size_t i = 1; i < pattern.size(); ++i)
        repeatsLastByte = repeatsLastByte
                          || ((pattern[i - 1] & 0xC0) == 0x80 && std::string("*+?{").find(pattern[i]) != std::string::npos);
    const bool byBytes = !validUtf8(pattern) && ((nonAscii && readAsCharacters) || repeatsLastByte);
    if (classes && nonAscii)
        return "classes";
    if (pattern.find_first_of("^$") != std::string::npos && path.find('\n') != std::string::npos)
        return "anchors at a newline";
    // The dotless i and the long s are shorter in upper case.
    if (!validUtf8(path) && (path.find("\xC4\xB1") != std::string::npos || path.find("\xC5\xBF") != std::string::npos))
        return "the C library lost in the path";
    if (caseOrbits)
        return "Unicode case pairs";
    return byBytes ? "byte by byte" : nullptr;
}

struct Figures {
    int pairs = 0;
    int documentedDifferences = 0;
    std::map<std::string, int> byKind;
    int refusedByUs = 0;
    int invalidForBoth = 0;
    int overBudget = 0;
};

// Compares one rule file (first match wins) on every path; the rules that
// both engines take must give the same collapsed path.
void compare(const std::vector<Rule>& file, const std::vector<std::string>& paths, Figures& figures)
{
    UrlRuleSet set;
    std::vector<Rule> kept;
    std::vector<regex_t> compiled;
    for (const Rule& rule : file) {
        regex_t re;
        const bool glibcTakes = regcomp(&re, rule.first.c_str(), REG_EXTENDED | REG_ICASE) == 0;
        const UrlRuleSet::Added added = set.add(rule.first);
        const bool weTake = added.verdict == UrlRuleSet::Verdict::Accepted;
        // Nothing the C library refused is taken.
        EXPECT_TRUE(glibcTakes || !weTake) << rule.first;
        if (!glibcTakes) {
            ++figures.invalidForBoth;
            continue;
        }
        if (!weTake) {
            ++figures.refusedByUs;
            regfree(&re);
            continue;
        }
        kept.push_back(rule);
        compiled.push_back(re);
    }
    std::string error;
    ASSERT_TRUE(set.compile(error)) << error;
    for (const std::string& path : paths) {
        ++figures.pairs;
        const std::string expected = byGlibc(compiled, kept, path);
        std::string actual;
        if (!byRe2(set, kept, path, actual)) {
            ++figures.overBudget;
            continue;
        }
        if (expected == actual)
            continue;
        const char* kind = nullptr;
        for (const Rule& rule : kept)
            kind = kind != nullptr ? kind : documented(rule.first, path);
        if (kind != nullptr)
            ++figures.documentedDifferences, ++figures.byKind[kind];
        else
            ADD_FAILURE() << "rules starting " << kept.front().first << " (" << kept.size() << "), path " << path
                          << ": glibc " << expected << ", RE2 " << actual;
    }
    for (regex_t& re : compiled)
        regfree(&re);
}

class UrlRuleDifferentialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* previous = std::setlocale(LC_ALL, nullptr);
        saved = previous != nullptr ? previous : "C";
        ASSERT_NE(nullptr, std::setlocale(LC_ALL, "C.UTF-8"));
    }
    void TearDown() override { std::setlocale(LC_ALL, saved.c_str()); }
    std::string saved;
};

std::vector<std::string> ordinaryPaths()
{
    std::vector<std::string> paths = {
        "/", "/user/42", "/user/42/profile", "/USER/42", "/api/user/7/x", "/shop/item/77", "/Store/Item/8/",
        "/2024/05/hello-world", "/category/news/page/2", "/tag/caf\xC3\xA9", "/CAF\xC3\x89/\xC3\xA9t\xC3\xA9",
        "/\xC3\xBC" "ber/\xE6\x97\xA5\xE6\x9C\xAC", "/a\xE9" "b/\xFF/x", "/latin\xE9", "/\xC3", "/k\xE2\x84\xAA/s\xC5\xBF",
        "/adm\xC4\xB1n", "/ADMIN/\xC4\xB0" "d", "/cat/\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB8", "/STRA\xE1\xBA\x9E" "E",
        "/stra\xC3\x9F" "e", "/\xCE\xB8/\xCF\xB4", "/\xE2\x84\xA6/\xE2\x84\xAB", "/X\xE9\xFF", "/x\xC9\xFF/\xFF\xC3\xA9",
        "/s`a/h/j",
        "/api/v2/orders/deadbeef01", "/index.php", "/wp-admin/edit.php?x", "/static/css/site.css",
        "/product/blue-shirt-xl", "/cart", "/checkout/step2", "/a//b///c", "/aab/ba/abab", "/x\ny", "/[x]/{1}/a.b"};
    std::string longPath = "/";
    for (int i = 0; i < 300; ++i)
        longPath += "ab/";
    paths.push_back(longPath);
    paths.push_back("/" + std::string(8191, 'a'));
    paths.push_back("/user/" + std::string(8000, '9'));
    return paths;
}

TEST_F(UrlRuleDifferentialTest, RealisticRuleFiles)
{
    const std::vector<std::vector<Rule>> files = {
        // The README's examples.
        {{"/user/[0-9]+", "/user/{id}"}, {"/(shop|store)/item/([0-9]+)", "/$1/item"}, {"(^|/)shop", "/shop"},
         {"^/user/[0-9]+$", "/anchored"}},
        // A blog.
        {{"/wp-admin/.*", "/wp-admin"}, {"/([0-9]{4})/([0-9]{2})/[^/]+", "/$1/$2/{post}"},
         {"/category/([^/]+)(/page/[0-9]+)?", "/category/$1"}, {"/tag/([^/]+)", "/tag/{tag}"},
         {"/author/([[:alnum:]_-]+)", "/author/{a}"}, {"/page/[0-9]+", "/page/{n}"}, {"[^/]+\\.php", "/x.php"}},
        // A shop.
        {{"/product/([a-z0-9-]+)", "/product/{p}"}, {"/cart(/.*)?", "/cart"}, {"/checkout/(step[1-3])", "/checkout/\\1"},
         {"/(shop|store)/item/([0-9]+)", "/$1/item"}, {"/static/.*\\.(css|js|png)", "/static/{$1}"},
         {"/caf\xC3\xA9/[0-9]+", "/caf\xC3\xA9/{n}"}, {"/latin\xE9", "/l"}},
        // An API.
        {{"/api/v[12]/users/[0-9]+", "/api/users/{id}"}, {"/api/v[12]/orders/[0-9a-f]{8,32}", "/api/orders/{id}"},
         {"/api/(v[0-9]+)/([a-z]+)/[0-9]+", "/api/$1/$2/{id}"}, {"/api/.*", "/api/other"}},
        // Alternations, counts, classes and groups at their edges.
        {{"(a|ab)(c|bcd)(d*)", "[$0][$1][$2][$3]"}, {"x(a|b)*", "[$0][$1]"}, {"(a*)+", "[$0][$1]"},
         {"/(.*)/(.*)", "[$1][$2]"}, {"([^/]*)/([^/]*)", "[$1][$2]"}, {"/(a){0}(b)?", "[$1][$2]"},
         {"/[[:digit:]]{2,}", "/{n}"}, {"/[A-z]+", "/{w}"}, {"/[]x[]+/", "/{b}"}, {"a{,2}b", "{$0}"},
         {"/(ab|a)(bab)?", "[$1][$2]"}, {"()/", "[$1]"}, {"\\.", "{dot}"}, {"/(k+|s+)", "[$1]"}},
        // Letters and ranges beyond ASCII, the dotless i, bytes that are not UTF-8.
        {{"/cat/[\xD0\xB0-\xD1\x8F]+", "/cat/{ru}"}, {"/[a-z\xC3\xA0-\xC3\xBC" "0-9-]+", "/{w}"},
         {"/[^\xC3\xA0-\xC3\xBC]", "/{x}"}, {"/user/\\d+", "/user/{id}"}, {"/adm([a-z]+)", "/adm[$1]"}, {"/stra\xC3\x9F" "e", "/street"},
         {"/[\xC4\xB1]d", "/id"}, {"/[a-\xC4\xB1]", "/{a-i}"}, {"/s[`-~]", "/s{x}"}, {"/[^i]d", "/{d}"},
         {"/\xCE\xB8", "/theta"}, {"/\xCF\x89|/\xC3\xA5", "/{w}"}, {"/x\xC9\xFF", "/latin"},
         {"/\xFF(.)", "/ff[$1]"}, {"[\xC0-\xDF]\xFF", "{$0}"}, {"/a\xE9" "b|/(cat)", "/$1"}},
    };
    Figures figures;
    const std::vector<std::string> paths = ordinaryPaths();
    for (const std::vector<Rule>& file : files) {
        compare(file, paths, figures);
        // Each rule alone as well, so that the later rules are compared too.
        for (const Rule& rule : file)
            compare({rule}, paths, figures);
    }
    std::printf("realistic: %d pairs, %d documented differences, %d over the budget, %d rules refused\n",
                figures.pairs, figures.documentedDifferences, figures.overBudget, figures.refusedByUs);
    for (const auto& [kind, count] : figures.byKind)
        std::printf("  %s: %d\n", kind.c_str(), count);
}

// Without regard to case the C library pairs the characters whose upper
// case is the same (so the dotless i with "i"), refuses ranges with an end
// beyond ASCII, pairs ASCII letters only in a pattern that is not UTF-8, and
// compares an escaped letter as written: the same verdict, with no
// difference allowed.
TEST_F(UrlRuleDifferentialTest, LettersAsTheCLibraryReadsThem)
{
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"/admin", "/ADM\xC4\xB1N"}, {"\xC4\xB1", "I"}, {"[\xC4\xB1]", "i"}, {"[a-\xC4\xB1]", "h"}, {"[a-\xC4\xB1]", "j"},
        {"[\xC4\xB1-z]", "\xC4\xB1"}, {"[^i]", "\xC4\xB1"}, {"[^\xC4\xB1]", "i"}, {"[a-z]", "\xC4\xB1"}, {"I", "\xC4\xB0"},
        {"\xC5\xBF", "S"}, {"[a-\xC5\xBF]", "\xC5\xBF"}, {"[`-~]", "a"}, {"[^`-~]", "A"}, {"[!-~]", "a"},
        {"/x\xC9\xFF", "/X\xE9\xFF"}, {"/x\xC9\xFF", "/X\xC9\xFF"}, {"\xFF[b-c]", "\xFF" "B"}, {"\xFF[b-c]", "\xFF" "D"},
        {"\xFF[^b]", "\xFF" "B"}, {"\xFF[\xC4\xB1]x", "\xFFIX"}, {"\xFF[a-\xC4\xB1]x", "\xFF" "hx"},
        {"[\xD0\xB0-\xD1\x8F]", "/a"}, {"[\xCE\xB1-\xCF\x89]", "/a"}, {"[\xC3\xA0-\xC3\xBC]", "/a"},
        {"[a-z\xC3\xA0-\xC3\xBC" "0-9-]", "/a"}, {"[\xC3\xBF-\xC5\xBE]", "/a"}, {"[^\xC3\xA0-\xC3\xBC]", "/a"},
        {"[a-\xC3\xA9]", "/a"}, {"[\xC3\xA9-a]", "/a"}, {"[a-\xE2\x84\xAA]", "/a"}, {"\xFF[\xC3\xA0-\xC3\xBC]", "/a"},
        {"[\xC3\xA9-]", "-"}, {"[\xC3\xA9]", "\xC3\x89"}, {"/user/\\d+", "/user/ddd"}, {"\\D", "d"}, {"\\d*x", "x"}};
    for (const auto& [pattern, path] : pairs) {
        regex_t re;
        const bool glibcTakes = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_ICASE) == 0;
        UrlRuleSet set;
        const UrlRuleSet::Added added = set.add(pattern);
        EXPECT_EQ(glibcTakes, added.verdict == UrlRuleSet::Verdict::Accepted) << pattern << ": " << added.reason;
        if (!glibcTakes)
            continue;
        const bool glibcMatches = regexec(&re, path.c_str(), 0, nullptr, REG_NOTBOL | REG_NOTEOL) == 0;
        regfree(&re);
        std::string error;
        UrlRuleSet::Match match;
        ASSERT_TRUE(set.compile(error) && set.match(path, match, error)) << error;
        EXPECT_EQ(glibcMatches, match.rule == 0) << pattern << " on " << path;
    }
}

std::string utf8(uint32_t cp)
{
    std::wstring one(1, static_cast<wchar_t>(cp));
    char out[8] = {};
    std::wcstombs(out, one.c_str(), sizeof out);
    return out;
}

// Every code point the C library's upper or lower case changes, as a
// pattern, matches the characters with its upper case, but for the five
// that RE2 pairs with others, which the README names.
TEST_F(UrlRuleDifferentialTest, CasePairsBeyondAscii)
{
    std::vector<uint32_t> cased;
    std::string all;  // where RE2 looks: the BMP, and what has a case beyond it
    for (uint32_t cp = 0x21; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const bool hasCase = std::towupper(cp) != cp || std::towlower(cp) != cp;
        if (hasCase)
            cased.push_back(cp);
        if (hasCase || cp <= 0xFFFF)
            all += utf8(cp) + "/";
    }
    const std::set<uint32_t> named = {0x212A, 0x2126, 0x212B, 0x1E9E, 0x3F4};
    RE2::Options options;
    options.set_posix_syntax(true);
    options.set_case_sensitive(false);
    std::set<uint32_t> differing;
    for (uint32_t cp : cased) {
        const PosixToRe2::Translation t = PosixToRe2::translate(utf8(cp));
        const RE2 re("/(" + t.pattern + ")/", options);
        ASSERT_TRUE(re.ok()) << cp;
        std::set<uint32_t> seen(cased.begin(), cased.end());
        std::set<uint32_t> byRe2;
        re2::StringPiece rest(all);
        std::string found;
        while (RE2::FindAndConsume(&rest, re, &found)) {
            wchar_t wc = 0;
            std::mbtowc(&wc, found.c_str(), found.size());
            byRe2.insert(static_cast<uint32_t>(wc));
            seen.insert(static_cast<uint32_t>(wc));
            rest = re2::StringPiece(rest.data() - 1, rest.size() + 1);  // the next one's "/"
        }
        for (uint32_t other : seen)
            if ((std::towupper(other) == std::towupper(cp)) != (byRe2.count(other) > 0))
                differing.insert(named.count(cp) > 0 ? cp : other);
    }
    EXPECT_EQ(named, differing);
}

// The README's examples of the differences that remain, as it states them.
TEST_F(UrlRuleDifferentialTest, DifferencesTheReadmeNames)
{
    struct Case {
        const char* pattern;
        const char* path;
        bool byGlibc;
    };
    const Case cases[] = {
        {"/stra\xC3\x9F" "e", "/STRA\xE1\xBA\x9E" "E", false}, {"k", "\xE2\x84\xAA", false},
        {"\xCF\x89", "\xE2\x84\xA6", false}, {"\xC3\xA5", "\xE2\x84\xAB", false}, {"\xCE\xB8", "\xCF\xB4", false},
        // Not UTF-8, and matched byte by byte.
        {"\xFF\xC3\xA9", "\xFF\xC3\x89", true}, {"\xFF\xC3\xA9{2}", "\xFF\xC3\xA9\xC3\xA9", true},
        {"\xFF.x", "\xFF\xC3\xA9x", true}, {"\xFFi", "\xFF\xC4\xB1", true}, {"\xFF[\xC0-\xDF]x", "\xFF\xC3\xA9x", true},
        {"/[\xC0-\xDF]\xFF", "/\xC9\xFF", false}, {"\xFF.", "\xFF\xFE", false}, {"\xFF[^a]", "\xFF\xFE", false},
        {"\xFFs", "\xFF\xC5\xBF", true},
        // "^" and "$" at a newline the match holds.
        {".^y", "/x\ny", true}, {"x$.", "/x\ny", true},
        // The C library lost in a path whose "ı" is shorter in upper case, "ɐ" longer.
        {"a", "\xC4\xB1" "a\xC9", false}, {"a", "\xC9\x90" "a\xC9", false}};
    for (const Case& c : cases) {
        regex_t re;
        ASSERT_EQ(0, regcomp(&re, c.pattern, REG_EXTENDED | REG_ICASE)) << c.pattern;
        EXPECT_EQ(c.byGlibc, regexec(&re, c.path, 0, nullptr, REG_NOTBOL | REG_NOTEOL) == 0) << c.pattern;
        regfree(&re);
        UrlRuleSet set;
        std::string error;
        UrlRuleSet::Match match;
        ASSERT_EQ(UrlRuleSet::Verdict::Accepted, set.add(c.pattern).verdict) << c.pattern;
        ASSERT_TRUE(set.compile(error) && set.match(c.path, match, error)) << error;
        EXPECT_EQ(!c.byGlibc, match.rule == 0) << c.pattern;
    }
}

// Patterns put together at random from the pieces rules are made of.
TEST_F(UrlRuleDifferentialTest, FuzzedPatterns)
{
    const std::vector<std::string> pieces = {"a", "b", "/", ".", "\xC3\xA9", "[ab]", "[^/]", "[[:alpha:]]", "(", ")",
                                             "|", "*", "+", "?", "{1,2}", "{,2}", "{2}", "^", "$", "[0-9]", "A",
                                             "\\.", "[a-]", "x", "()", "i", "\xC4\xB1", "[\xC3\xA0-\xC3\xBC]",
                                             "[a-\xC4\xB1]", "[^i]", "[`-~]", "\xC3\x9F", "\xFF", "\xC9", "[\xC0-\xDF]", "\\d", "\\D"};
    std::vector<std::string> paths = {"/", "/ab", "/aab/ba", "/AbA/B", "/a.b/x", "/x/ab/xab", "/\xC3\xA9" "a/b",
                                      "/\xC3\x89" "B", "/a\xE9" "b", "/12/a3", "abba/abba/x", "/" + std::string(60, 'a') + "x",
                                      "/adm\xC4\xB1n/I", "/\xE1\xBA\x9E/\xCF\xB4", "/X\xE9\xFF/\xC9", "/b`~/\xFF\xC3\x89i",
                                      "/a\nb/", "/\xC4\xB1" "a\xC9"};
    std::mt19937 random(20220601);
    Figures figures;
    for (int n = 0; n < 20000; ++n) {
        std::string pattern;
        const int length = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < length; ++i)
            pattern += pieces[random() % pieces.size()];
        compare({{pattern, "[$0][$1][$2][$3]"}}, paths, figures);
    }
    EXPECT_EQ(0, figures.overBudget);
    std::printf("fuzzed: %d pairs, %d documented differences, %d rules refused, %d invalid for both\n", figures.pairs,
                figures.documentedDifferences, figures.refusedByUs, figures.invalidForBoth);
    for (const auto& [kind, count] : figures.byKind)
        std::printf("  %s: %d\n", kind.c_str(), count);
}

} // namespace
