/*
 * Tests the correlation token's text form and its fragment ids. toString writes a magic character
 * followed by base64 of the version, a bitmask it computes, and length-prefixed strings.
 * fromString parses that text back, tolerating some malformed input and rejecting the rest. Every
 * string is bounded so the text stays small. Fragment ids are built from request facts as escaped,
 * '&'-ended fields and are cut field by field. The helpers in the anonymous namespace build raw
 * bytes, split an id into unescaped fields and check UTF-8 independently of the class, and each
 * test builds its own objects.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/VornLog.h"
#include "common/VornUtils.h"
#include "common/zException.h"
#include "extension/crossvm/CorrelationToken.h"
#include "tests/support/MemoryLog.h"

namespace {

// Lets tests spell payload bytes in hex; each value is narrowed to char, so only 0 to 255 are
// meaningful.
std::string bytesOf(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The fields of a fragment id, unescaped; false when it is not seven
// '&'-ended fields or ends inside an escape.
bool fragmentFields(const std::string& id, std::vector<std::string>& fields)
{
    // Starts with one empty field so the first characters have somewhere to go; each unescaped '&'
    // opens the next field.
    fields.assign(1, std::string());
    for (std::size_t at = 0; at < id.size(); ++at) {
        if (id[at] == '\\') {
            // A backslash takes the following byte literally, so "\\&" adds '&' to the field; a
            // backslash as the last byte means the id ends inside an escape.
            if (++at == id.size()) return false;
            fields.back().push_back(id[at]);
        } else if (id[at] == '&') {
            fields.emplace_back();
        } else {
            fields.back().push_back(id[at]);
        }
    }
    // A well-formed id ends in '&', which leaves an empty last field: "a&b&" splits into "a", "b"
    // and "", and the pop leaves two fields. Text after the final '&' makes the id fail.
    const bool ended = fields.back().empty();
    fields.pop_back();
    return ended && fields.size() == 7;
}

// Checks only the length pattern of each lead byte and that continuation bytes look like 10xxxxxx,
// which is enough to tell whether a cut split a character.
bool isUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Lead byte 0xxxxxxx means 1 byte, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4; anything else,
        // such as a stray continuation byte, gives 0. For example, 0xE2 >> 4 is 14, so the
        // character takes 3 bytes.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence that runs past the end counts as invalid, which catches a character cut in
        // half at the end of a field.
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

} // namespace

TEST(CorrelationToken, DefaultsAndWorkedExamples)
{
    CorrelationToken token;
    EXPECT_EQ(token.magic, '!');
    EXPECT_EQ(token.version, 15);
    EXPECT_EQ(token.bitmask, 16);

    token.magic = '@';
    token.url = "x";
    token.fragmentId = "f";
    EXPECT_EQ(token.toString(), "@DxQAAXgAAWYg");

    std::string payload = bytesOf({0x0F, 0x14});
    token.appendString(payload, "x");
    token.appendString(payload, "f");
    // Each string is written as a two-byte big-endian length followed by its bytes, so "x" becomes
    // 00 01 78.
    EXPECT_EQ(payload, bytesOf({0x0F, 0x14, 0x00, 0x01, 0x78, 0x00, 0x01, 0x66}));

    token.magic = '!';
    token.correlationId = "1-2";
    EXPECT_EQ(token.toString(), "!DxYAAzEtMgABeAABZiAg");
}

TEST(CorrelationToken, WriterComputesTheBitmask)
{
    CorrelationToken token;
    // The stored bitmask is ignored by the writer: with only origFragmentId set, it writes 0x10 |
    // 0x08.
    token.bitmask = 0;
    token.origFragmentId = "o";
    CorrelationToken read;
    read.fromString(token.toString());
    EXPECT_EQ(read.bitmask, 0x10 | 0x08);
    EXPECT_EQ(read.origFragmentId, "o");
    // The fragment id has no bit of its own and is always written, so an empty one still takes its
    // two length bytes.
    EXPECT_EQ(read.fragmentId, "");  // written as the prefix 00 00
}

TEST(CorrelationToken, ReaderRoundTripsTheExamples)
{
    CorrelationToken token;
    token.fromString("!DxYAAzEtMgABeAABZiAg");
    EXPECT_EQ(token.magic, '!');
    EXPECT_EQ(token.version, 15);
    EXPECT_EQ(token.bitmask, 0x16);
    EXPECT_EQ(token.correlationId, "1-2");
    EXPECT_EQ(token.url, "x");
    EXPECT_EQ(token.origFragmentId, "");
    EXPECT_EQ(token.fragmentId, "f");
}

TEST(CorrelationToken, ReaderQuirks)
{
    // Only the magic: version and bitmask read as 0, strings unchanged.
    CorrelationToken token;
    token.url = "kept";
    token.fromString("@");
    EXPECT_EQ(token.magic, '@');
    EXPECT_EQ(token.version, 0);
    EXPECT_EQ(token.bitmask, 0);
    EXPECT_EQ(token.url, "kept");

    // '=' reads as six zero bits; no magic or bit 0x10 check.
    CorrelationToken padded;
    padded.fromString("xDwA=");  // 0F 00 00 -> version 15, bitmask 0
    EXPECT_EQ(padded.magic, 'x');
    EXPECT_EQ(padded.version, 15);
    EXPECT_EQ(padded.bitmask, 0);
    CorrelationToken twoPad;
    // Two padding characters are accepted too.
    EXPECT_NO_THROW(twoPad.fromString("!Dw=="));
    EXPECT_EQ(twoPad.version, 15);
}

TEST(CorrelationToken, LengthPrefixThatDoesNotFitIsSkipped)
{
    // bitmask 0x14 (url), url prefix 9C 40 (40000), then 00 01 'f'.
    std::string payload = bytesOf({0x0F, 0x14, 0x9C, 0x40, 0x00, 0x01, 0x66, 0x20, 0x20});
    // The text is encoded by hand because toString sets every length prefix itself and could not
    // write one that overruns. The nine payload bytes are a multiple of three, so no padding is
    // needed.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "!";
    for (size_t i = 0; i < payload.size(); i += 3) {
        const uint32_t n = (static_cast<unsigned char>(payload[i]) << 16) |
                           (static_cast<unsigned char>(payload[i + 1]) << 8) |
                           static_cast<unsigned char>(payload[i + 2]);
        // Each group of three bytes becomes four six-bit digits, high bits first.
        for (int shift = 18; shift >= 0; shift -= 6) text.push_back(alphabet[(n >> shift) & 63]);
    }
    CorrelationToken token;
    token.url = "old";
    token.fromString(text);
    // The 40000-byte url prefix runs past the payload, so the url keeps its old value. Only the
    // two prefix bytes are skipped, since the following 00 01 still yields "f".
    EXPECT_EQ(token.url, "old");
    EXPECT_EQ(token.fragmentId, "f");
}

TEST(CorrelationToken, BadTextsRaiseAndChangeNothing)
{
    // The bad texts are: empty, a single digit, a character outside the alphabet, non-ASCII bytes,
    // and a digit count that is not a multiple of four.
    for (const std::string& bad : {std::string(), std::string("!A"), std::string("!DxQA*"),
                                  std::string("!DxQ\xC3\xA9"), std::string("!DxQAA")}) {
        CorrelationToken token;
        token.url = "u";
        EXPECT_THROW(token.fromString(bad), zException) << bad;
        // A failed parse leaves every field as it was, so parsing must finish before any field is
        // assigned.
        EXPECT_EQ(token.magic, '!');
        EXPECT_EQ(token.version, 15);
        EXPECT_EQ(token.url, "u");
    }
}

TEST(CorrelationToken, EveryStringIsCutSoTheTextStaysSmall)
{
    CorrelationToken token;
    token.correlationId.assign(40000, 'c');
    token.url.assign(40000, 'u');
    token.origFragmentId.assign(40000, 'o');
    // The fragment id is assigned directly, so its '&'s are not escaped, and the read-back shows
    // the cut is by raw bytes.
    token.fragmentId.assign(40000, '&');
    const std::string text = token.toString();
    EXPECT_EQ(CorrelationToken::MAX_TEXT_LENGTH, text.size());
    // The text, plus that header name and CRLF, has to fit in 1024 bytes.
    EXPECT_LE(text.size() + std::strlen("X-Kolvane-Diag-HTTP-Color: \r\n"), 1024u);
    CorrelationToken read;
    read.fromString(text);
    EXPECT_EQ(std::string(CorrelationToken::MAX_CORRELATION_ID_LENGTH, 'c'), read.correlationId);
    EXPECT_EQ(std::string(CorrelationToken::MAX_URL_LENGTH, 'u'), read.url);
    EXPECT_EQ(std::string(CorrelationToken::MAX_FRAGMENT_ID_LENGTH, 'o'), read.origFragmentId);
    EXPECT_EQ(std::string(CorrelationToken::MAX_FRAGMENT_ID_LENGTH, '&'), read.fragmentId);

    // A URL is cut between characters.
    token.url = "http://h/" + std::string(CorrelationToken::MAX_URL_LENGTH, 'x');
    // The three-byte character covers indices MAX_URL_LENGTH - 2 through MAX_URL_LENGTH, so its
    // last byte is past the limit. The whole character is dropped, leaving MAX_URL_LENGTH - 2
    // bytes.
    token.url.replace(CorrelationToken::MAX_URL_LENGTH - 2, 3, "\xE2\x82\xAC");  // across the limit
    read.fromString(token.toString());
    EXPECT_EQ(token.url.substr(0, CorrelationToken::MAX_URL_LENGTH - 2), read.url);
}

TEST(CorrelationToken, FragmentIdIsCutOnItsFields)
{
    VornLog log;
    CorrelationToken::RequestInfo info;
    info.startMs = 1700000000123;
    info.agentId = "QuilletProbe.1700000000";
    info.method = "GET";
    // The units cover a byte that needs escaping, an escape after a plain byte, multibyte
    // characters, a trailing backslash and a four-byte character. Three thousand repeats push path
    // and query far past their bounds.
    for (const std::wstring& unit : {std::wstring(L"&"), std::wstring(L"x&"), std::wstring(L"\u00e9"),
                                     std::wstring(L"\u20ac\\"), std::wstring(L"\U0001F600y")}) {
        info.uri.path = L"/";
        info.uri.query = L"?";
        for (int i = 0; i < 3000; ++i) {
            info.uri.path += unit;
            info.uri.query += unit;
        }
        const std::string id = CorrelationToken::generateFragmentID(log, info);
        std::vector<std::string> fields;
        ASSERT_TRUE(fragmentFields(id, fields)) << id;
        EXPECT_LE(id.size(), CorrelationToken::MAX_FRAGMENT_ID_LENGTH);
        // A cut may stop up to four bytes short so that it never splits a character or an escape.
        EXPECT_GE(id.size(), CorrelationToken::MAX_FRAGMENT_ID_LENGTH - 4);
        EXPECT_EQ((std::vector<std::string>{"1700000000123", "QuilletProbe.1700000000", "GET"}),
                  std::vector<std::string>(fields.begin(), fields.begin() + 3));
        // fragmentFields unescapes each field, so the field must be a prefix of the converted
        // path.
        EXPECT_EQ(0u, vorn::fromUtf(info.uri.path).find(fields[3]));
        EXPECT_EQ(0u, vorn::fromUtf(info.uri.query).find(fields[4]));
        EXPECT_GT(fields[4].size(), 30u);  // what the other fields leave: at least 70 escaped bytes here
        EXPECT_TRUE(isUtf8(fields[3]) && isUtf8(fields[4]));
        EXPECT_EQ("0", fields[5]);  // the placeholders, each a backslash and the digit zero
        EXPECT_EQ("0", fields[6]);
        // Cut again (carried on as an originating id): unchanged.
        EXPECT_EQ(id, CorrelationToken::boundFragmentId(id));
        // The facts a request keeps for its calls give the same id.
        CorrelationToken::RequestInfo kept = info;
        // A 3000-byte method is trimmed as well. The id built from the trimmed facts has to equal
        // the one built from the full facts, so trimming to MAX_FACT_LENGTH loses nothing the id
        // uses.
        kept.method = std::string(3000, 'M');
        const std::string longMethod = CorrelationToken::generateFragmentID(log, kept);
        CorrelationToken::keepWhatFragmentIdsUse(kept);
        EXPECT_EQ(CorrelationToken::MAX_FACT_LENGTH, kept.uri.query.size());
        EXPECT_EQ(CorrelationToken::MAX_FACT_LENGTH, kept.method.size());
        EXPECT_EQ(longMethod, CorrelationToken::generateFragmentID(log, kept));
    }
    // A short id is kept whole.
    info.uri.path = L"/a&b";
    info.uri.query = L"?x=1&y=2";
    const std::string shortId = CorrelationToken::generateFragmentID(log, info);
    // An embedded '&' in path or query is escaped, and the last two fields are each a backslash
    // and a zero.
    EXPECT_EQ("1700000000123&QuilletProbe.1700000000&GET&/a\\&b&?x=1\\&y=2&\\0&\\0&", shortId);
}

TEST(CorrelationToken, CarriedIdsOfAnyShapeAreCut)
{
    // Seven fields, each too long: each cut to its bound.
    const std::string big(5000, 'z');
    // There are seven fields, each over its bound; fields five and six start with the "\\0"
    // placeholder.
    const std::string id = CorrelationToken::boundFragmentId(big + "&" + big + "&" + big + "&/" + big + "&?" + big +
                                                             "&\\0" + big + "&\\0&");
    std::vector<std::string> fields;
    ASSERT_TRUE(fragmentFields(id, fields)) << id;
    EXPECT_EQ(CorrelationToken::MAX_FRAGMENT_ID_LENGTH, id.size());
    EXPECT_EQ(CorrelationToken::MAX_START_FIELD, fields[0].size());
    EXPECT_EQ(CorrelationToken::MAX_PATH_FIELD, fields[3].size());
    // Any other shape: cut as a whole, never inside an escape.
    for (const std::string& other : {std::string(5000, '&'), "a&b&" + std::string(5000, '\\'),
                                     "1&2&3&4&5&6&7&8&" + big}) {
        const std::string cut = CorrelationToken::boundFragmentId(other);
        EXPECT_LE(cut.size(), CorrelationToken::MAX_FRAGMENT_ID_LENGTH);
        EXPECT_GE(cut.size(), CorrelationToken::MAX_FRAGMENT_ID_LENGTH - 1);
        EXPECT_EQ(0u, other.find(cut));
        std::size_t trailing = 0;
        while (trailing < cut.size() && cut[cut.size() - 1 - trailing] == '\\') ++trailing;
        EXPECT_EQ(0u, trailing % 2) << other.substr(0, 8);
    }
    // Bytes that are no UTF-8 are cut at the limit, not dropped.
    const std::string noText(5000, '\x80');
    EXPECT_EQ(CorrelationToken::MAX_FRAGMENT_ID_LENGTH, CorrelationToken::boundFragmentId(noText).size());
}

TEST(CorrelationToken, EscapeAndIdentifiers)
{
    // A backslash is placed before each '&' and each backslash, so a field can always be split
    // back apart.
    EXPECT_EQ(CorrelationToken::escape("a&b\\c"), "a\\&b\\\\c");
    EXPECT_EQ(CorrelationToken::escape("plain"), "plain");

    VornLog log;
    CorrelationToken::RequestInfo info;
    info.startMs = 987;
    info.agentId = "p.12";
    info.method = "GET";
    info.uri.path = L"/a&b";
    info.uri.query = L"?x=1&y=2";
    EXPECT_EQ(CorrelationToken::generateFragmentID(log, info), "987&p.12&GET&/a\\&b&?x=1\\&y=2&\\0&\\0&");
    // A method the client made up cannot shift the fields after it.
    info.method = "G&T\\";
    EXPECT_EQ(CorrelationToken::generateFragmentID(log, info), "987&p.12&G\\&T\\\\&/a\\&b&?x=1\\&y=2&\\0&\\0&");

    // The id is a number below one million, a dash, then the process id.
    const std::string id = CorrelationToken::generateId(log);
    const auto dash = id.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_LT(std::stol(id.substr(0, dash)), 1000000);
    EXPECT_EQ(std::stol(id.substr(dash + 1)), static_cast<long>(getpid()));
}

TEST(CorrelationToken, PrintWritesOneDebugLine)
{
    CorrelationToken token;
    token.correlationId = "1-2";
    token.url = "x";
    token.fragmentId = "f";
    {
        // The level decides the output: the DBG2 line appears at level 4 and not at level 3. Magic
        // 33 is '!' printed as a number, and bitmask 22 is 0x16 in decimal.
        MemoryLog mem(4);
        CorrelationToken::print(mem.log, token.toString());
        const std::string text = mem.text();
        EXPECT_NE(text.find("[DBG2] Magic: 33 , Version: 15 , Bitmask: 22 CorrelationID: 1-2 , URL: x , "
                            "OrigFragmentID:  FragmentID: f\n"),
                  std::string::npos)
            << text;
    }
    {
        MemoryLog mem(3);
        CorrelationToken::print(mem.log, token.toString());
        EXPECT_EQ(mem.text(), "");
        // The text is decoded whatever the level.
        EXPECT_THROW(CorrelationToken::print(mem.log, "!*"), zException);
    }
}
