#include "extension/url/PosixToRe2.h"

#include "common/VornUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace PosixToRe2 {

namespace {

// A byte that does not begin a valid UTF-8 character, as the translator
// holds it: above every code point.
constexpr uint32_t kByte = 0x110000;

// The UTF-8 character at `i`, and `i` past it; a byte that does not begin
// one is read alone (kByte + its value), as the C library reads it.
uint32_t decodeOne(const std::string& s, std::size_t& i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = 0;
    uint32_t cp = 0;
    uint32_t minimum = 0;
    if (b < 0x80) {
        ++i;
        return b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        extra = 1, cp = b & 0x1F, minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2, cp = b & 0x0F, minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3, cp = b & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return kByte + b;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return kByte + b;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return kByte + b;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kByte + b;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// The pattern's characters; false when some byte is not UTF-8.
bool decodeUtf8(const std::string& s, std::vector<uint32_t>& out)
{
    out.clear();
    bool valid = true;
    for (std::size_t i = 0; i < s.size();) {
        out.push_back(decodeOne(s, i));
        valid = valid && out.back() < kByte;
    }
    return valid;
}

bool isAsciiAlnum(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void appendEscaped(std::string& out, uint32_t c)
{
    char text[16];
    std::snprintf(text, sizeof text, "\\x{%X}", static_cast<unsigned>(c));
    out += text;
}

// A character in a pattern matched byte by byte: its UTF-8 bytes, each one
// escaped.
void appendBytesEscaped(std::string& out, uint32_t c)
{
    std::string bytes;
    vorn::appendUtf8(bytes, c);
    for (char b : bytes)
        appendEscaped(out, static_cast<unsigned char>(b));
}

constexpr uint32_t kDotlessI = 0x131;
constexpr uint32_t kLongS = 0x17F;

// Without regard to case the C library reads the pattern and the path in
// upper case: "[A-z]" is "[A-Z]", "[Z-a]" is refused, and the only
// characters beyond ASCII that it reads as ASCII letters are the dotless i
// ("I") and the long s ("S"). RE2's case folding pairs the long s with "s"
// as well, but not the dotless i with "i".
uint32_t upper(uint32_t c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 'A';
    if (c == kDotlessI)
        return 'I';
    return c == kLongS ? 'S' : c;
}

bool isAsciiLetter(uint32_t c)
{
    return c < 0x80 && upper(c) >= 'A' && upper(c) <= 'Z';
}

const char* const kClasses[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                "lower", "print", "punct", "space", "upper", "xdigit"};

class Translator {
public:
    Translator(const std::vector<uint32_t>& cps, bool latin1) : p(cps), latin1(latin1) {}

    Translation run()
    {
        Translation t;
        t.latin1 = latin1;
        std::size_t depth = 0;
        bool hasAtom = false;  // a repetition operator has something to repeat
        for (std::size_t i = 0; i < p.size();) {
            const uint32_t c = p[i];
            if (c == '\\') {
                if (i + 1 >= p.size())
                    return invalid("Trailing backslash");
                const uint32_t e = p[i + 1];
                if (e >= '1' && e <= '9')
                    return unsupported("a back-reference (\\" + std::string(1, static_cast<char>(e)) + ")");
                for (char op : {'<', '>', '`', '\'', 'b', 'B', 'w', 'W', 's', 'S'})
                    if (e == static_cast<uint32_t>(op))
                        return unsupported(std::string("the GNU operator \\") + op);
                if (e >= 0x80)
                    return unsupported("a backslash before a character that is not ASCII");
                // The C library compares an escaped character as written
                // with the path read in upper case: a lower-case letter
                // ("\d") never matches.
                if (e >= 'a' && e <= 'z')
                    out += nothing();
                else
                    literal(e);
                hasAtom = true;
                i += 2;
            } else if (c == '[') {
                if (!bracket(i))
                    return result;
                hasAtom = true;
            } else if (c == '(') {
                out.push_back('(');
                ++depth;
                hasAtom = false;
                ++i;
            } else if (c == ')' && depth > 0) {
                out.push_back(')');
                --depth;
                hasAtom = true;
                ++i;
            } else if (c == '|') {
                out.push_back('|');
                hasAtom = false;
                ++i;
            } else if (c == '^' || c == '$') {
                // Matched as the middle of a line: never matches.
                out += nothing();
                hasAtom = false;  // an anchor cannot be repeated
                ++i;
            } else if (c == '*' || c == '+' || c == '?') {
                if (!hasAtom)
                    return invalid("Invalid preceding regular expression");
                out.push_back(static_cast<char>(c));
                ++i;
            } else if (c == '{') {
                if (!hasAtom)
                    return invalid("Invalid preceding regular expression");
                if (!interval(i))
                    return result;
            } else if (c == '.') {
                out.push_back('.');
                hasAtom = true;
                ++i;
            } else {
                literal(c);  // ")" unmatched, "]" and "}" too
                hasAtom = true;
                ++i;
            }
        }
        if (depth > 0)
            return invalid("Unmatched ( or \\(");
        t.outcome = Outcome::Translated;
        t.pattern = std::move(out);
        return t;
    }

private:
    Translation invalid(const std::string& why) { return fail(Outcome::Invalid, why); }
    Translation unsupported(const std::string& what) { return fail(Outcome::Unsupported, what); }
    Translation fail(Outcome outcome, const std::string& why)
    {
        result.outcome = outcome;
        result.reason = why;
        result.latin1 = latin1;
        return result;
    }

    const char* nothing() const { return latin1 ? "[^\\x{0}-\\x{FF}]" : "[^\\x{0}-\\x{10FFFF}]"; }

    // A character matched as itself, in either case. "i" also matches the
    // dotless i, and the dotless i both "i" and "I", which RE2 does not pair.
    // A pattern matched byte by byte is compiled with regard to case and
    // spells out the ASCII letters' two cases, so that RE2 does not pair
    // bytes beyond ASCII (0xC9 with 0xE9) as Latin-1 letters, which the C
    // library does not; its characters beyond ASCII are their bytes.
    void literal(uint32_t c)
    {
        if (!latin1 && upper(c) == 'I') {
            out += "[\\x{49}\\x{131}]";
        } else if (latin1 && isAsciiLetter(upper(c))) {
            out.push_back('[');
            appendEscaped(out, upper(c));
            appendEscaped(out, upper(c) - 'A' + 'a');
            out.push_back(']');
        } else if (isAsciiAlnum(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c >= kByte) {
            appendEscaped(out, c - kByte);
        } else if (latin1 && c >= 0x80) {
            appendBytesEscaped(out, c);
        } else {
            appendEscaped(out, c);
        }
    }

    // "{m}", "{m,}", "{m,n}", "{,n}" and "{,}" at `i`; numbers up to 32767.
    bool interval(std::size_t& i)
    {
        std::size_t j = i + 1;
        auto number = [&](long& value) {
            value = -1;
            for (; j < p.size() && p[j] >= '0' && p[j] <= '9'; ++j)
                value = std::min<long>(32768, (value < 0 ? 0 : value * 10) + static_cast<long>(p[j] - '0'));
        };
        long low = -1;
        long high = -1;
        number(low);
        bool comma = false;
        if (j < p.size() && p[j] == ',') {
            comma = true;
            ++j;
            number(high);
        }
        if (j >= p.size()) {
            fail(Outcome::Invalid, "Unmatched \\{");
            return false;
        }
        if (p[j] != '}' || (low < 0 && !comma)) {
            fail(Outcome::Invalid, "Invalid content of \\{\\}");
            return false;
        }
        if (low < 0)
            low = 0;
        if (!comma)
            high = low;
        if (high >= 0 && low > high) {
            fail(Outcome::Invalid, "Invalid content of \\{\\}");
            return false;
        }
        if ((high < 0 ? low : high) > 32767) {
            fail(Outcome::Invalid, "Regular expression too big");
            return false;
        }
        out += "{" + std::to_string(low) + (comma ? "," : "") + (comma && high >= 0 ? std::to_string(high) : "")
               + "}";
        i = j + 1;
        return true;
    }

    // A bracket expression opening at `i`, leaving `i` past its "]".
    bool bracket(std::size_t& i)
    {
        std::size_t j = i + 1;
        std::string body;
        if (j < p.size() && p[j] == '^') {
            body.push_back('^');
            ++j;
        }
        bool first = true;
        bool holdsI = false;
        for (;;) {
            if (j >= p.size()) {
                fail(Outcome::Invalid, "Unmatched [, [^, [:, [., or [=");
                return false;
            }
            if (p[j] == ']' && !first)
                break;
            uint32_t low = 0;
            bool isClass = false;
            if (!element(j, true, first, low, isClass, body))
                return false;
            first = false;
            if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
                if (isClass) {
                    fail(Outcome::Invalid, "Invalid range end");
                    return false;
                }
                ++j;
                uint32_t high = 0;
                bool endIsClass = false;
                std::string ignored;
                if (!element(j, false, true, high, endIsClass, ignored))
                    return false;
                if (endIsClass) {
                    fail(Outcome::Invalid, "Invalid range end");
                    return false;
                }
                const uint32_t lo = rangeEnd(low);
                const uint32_t hi = rangeEnd(high);
                if (lo == kNoEnd || hi == kNoEnd) {
                    char why[96];
                    std::snprintf(why, sizeof why, "Invalid collation character: a range ends at U+%04X, which is not ASCII",
                                  static_cast<unsigned>(lo == kNoEnd ? low : high));
                    fail(Outcome::Invalid, why);
                    return false;
                }
                if (lo > hi) {
                    fail(Outcome::Invalid, "Invalid range end");
                    return false;
                }
                appendRange(body, lo, hi, holdsI);
            } else if (!isClass) {
                appendMember(body, low, holdsI);
            }
        }
        if (holdsI && !latin1)
            appendEscaped(body, kDotlessI);
        out += "[" + body + "]";
        i = j + 1;
        return true;
    }

    static constexpr uint32_t kNoEnd = 0xFFFFFFFF;

    // A range's end as the C library compares it: an ASCII character in
    // upper case, or a byte that is not UTF-8 (by its value). It refuses
    // other characters beyond ASCII ("Invalid collation character"), but for
    // those it reads as ASCII letters.
    uint32_t rangeEnd(uint32_t c) const
    {
        if (c >= kByte)
            return c - kByte;
        return upper(c) < 0x80 ? upper(c) : kNoEnd;
    }

    // The characters whose upper case is in [lo, hi]: a range such as
    // "[`-~]" holds no letter, as "a" is read "A". Matched byte by byte, the
    // lower-case letters are written out, and the bytes beyond ASCII are
    // themselves.
    void appendRange(std::string& body, uint32_t lo, uint32_t hi, bool& holdsI) const
    {
        auto span = [&body](uint32_t from, uint32_t to) {
            if (from > to)
                return;
            appendEscaped(body, from);
            if (to > from) {
                body.push_back('-');
                appendEscaped(body, to);
            }
        };
        span(lo, std::min<uint32_t>(hi, '`'));
        if (latin1)
            span(std::max<uint32_t>(lo, 'A') - 'A' + 'a', std::min<uint32_t>(hi, 'Z') - 'A' + 'a');
        span(std::max<uint32_t>(lo, '{'), hi);
        holdsI = holdsI || (lo <= 'I' && 'I' <= hi);
    }

    void appendMember(std::string& body, uint32_t c, bool& holdsI) const
    {
        const uint32_t u = upper(c);
        holdsI = holdsI || u == 'I';
        if (c >= kByte) {
            appendEscaped(body, c - kByte);
        } else if (latin1 && isAsciiLetter(u)) {
            appendEscaped(body, u);
            appendEscaped(body, u - 'A' + 'a');
        } else if (latin1 && c >= 0x80) {
            appendBytesEscaped(body, c);
        } else {
            appendEscaped(body, u < 0x80 && c >= 0x80 ? u : c);
        }
    }

    // One element of a bracket expression at `j`: a character (`c`) or a
    // class (written to `body`). "-" is an element only first, as a range's
    // end, or last.
    bool element(std::size_t& j, bool start, bool hyphenOk, uint32_t& c, bool& isClass, std::string& body)
    {
        isClass = false;
        if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
            const uint32_t kind = p[j + 1];
            std::size_t k = j + 2;
            std::string name;
            while (k + 1 < p.size() && !(p[k] == kind && p[k + 1] == ']')) {
                if (p[k] < 0x80)
                    name.push_back(static_cast<char>(p[k]));
                else
                    name.push_back('?');
                ++k;
            }
            if (k + 1 >= p.size() || k - (j + 2) >= 32) {
                fail(Outcome::Invalid, "Unmatched [, [^, [:, [., or [=");
                return false;
            }
            if (kind == '.') {
                fail(Outcome::Unsupported, "a collating element [[." + name + ".]]");
                return false;
            }
            if (kind == '=') {
                fail(Outcome::Unsupported, "an equivalence class [[=" + name + "=]]");
                return false;
            }
            bool known = false;
            for (const char* cls : kClasses)
                known = known || name == cls;
            if (!known) {
                fail(Outcome::Invalid, "Invalid character class name");
                return false;
            }
            if (!start) {
                fail(Outcome::Invalid, "Invalid range end");
                return false;
            }
            body += "[:" + name + ":]";
            isClass = true;
            j = k + 2;
            return true;
        }
        if (p[j] == '-' && !hyphenOk && !(j + 1 < p.size() && p[j + 1] == ']')) {
            fail(Outcome::Invalid, "Invalid range end");
            return false;
        }
        c = p[j];
        ++j;
        return true;
    }

    const std::vector<uint32_t>& p;
    const bool latin1;
    std::string out;
    Translation result;
};

}  // namespace

Translation translate(const std::string& posix)
{
    std::vector<uint32_t> cps;
    const bool latin1 = !decodeUtf8(posix, cps);
    return Translator(cps, latin1).run();
}

}  // namespace PosixToRe2
