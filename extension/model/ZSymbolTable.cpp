/*
 * Maps texts to 32-bit tokens, where the twelve fixed texts always hold tokens 0 to 11, each at
 * its position in kFixedTexts. The constructor and reset bring a table back to just those fixed
 * entries. add stores a missing text under the given token, or under one drawn from nextValue.
 * Compile-time checks tie the named token constants to their texts.
 */
#include "extension/model/ZSymbolTable.h"

ZSymbolTable::ZSymbolTable()
{
    reset();
}

namespace {

constexpr const char* kFixedTexts[] = {
    "", "GET", "POST", "Web Tier", "{main}", "\\", "REQUEST_STARTUP",
    "REQUEST_SHUTDOWN", "method", "Remote-Class", "Remote Method()", "CrossVM",
};
constexpr int32_t kFixedCount = static_cast<int32_t>(sizeof(kFixedTexts) / sizeof(kFixedTexts[0]));
static_assert(kFixedCount == static_cast<int32_t>(ZSymbolTable::FIXED_COUNT), "fixed entries");

constexpr bool sameText(const char* a, const char* b)
{
    // Compares at compile time, byte by byte, until the shared terminator or the first differing
    // byte.
    return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}
static_assert(sameText(kFixedTexts[ZSymbolTable::EMPTY_TOKEN], ""), "token of the empty text");
static_assert(sameText(kFixedTexts[ZSymbolTable::WEB_TIER_TOKEN], "Web Tier"), "token of the layer");
static_assert(sameText(kFixedTexts[ZSymbolTable::METHOD_LAYER_TOKEN], "method"), "token of the layer type");

} // namespace

int32_t ZSymbolTable::fixedTokenOf(const std::string& text)
{
    // A linear scan in list order, so "POST" gives 2 and any unlisted text gives -1.
    for (int32_t token = 0; token < kFixedCount; ++token)
        if (text == kFixedTexts[token])
            return token;
    return -1;
}

void ZSymbolTable::reset()
{
    // Tables are reset on every request: the fixed entries already present
    // are kept rather than freed and built again, only the others go.
    for (auto it = symbols.begin(); it != symbols.end();) {
        const int32_t token = it->second;
        // An entry stays only when its text is the one listed at its fixed token, so a fixed text
        // stored under another token is erased.
        if (token >= 0 && token < kFixedCount && it->first == kFixedTexts[token])
            ++it;
        else
            it = symbols.erase(it);
    }
    // Only correct fixed entries survive the loop, so twelve means all are present; emplace never
    // overwrites the entries kept.
    if (static_cast<int32_t>(symbols.size()) != kFixedCount) {
        int32_t token = 0;
        for (const char* text : kFixedTexts) {
            symbols.emplace(text, token++);
        }
    }
}

int32_t ZSymbolTable::add(const std::string& text, int32_t token)
{
    auto found = symbols.find(text);
    if (found != symbols.end()) {
        return found->second;
    }
    if (token == -1) {
        token = nextValue();
    }
    symbols.emplace(text, token);
    return token;
}

int32_t ZSymbolTable::value(const std::string& text) const
{
    auto found = symbols.find(text);
    return found == symbols.end() ? -1 : found->second;
}

bool ZSymbolTable::contains(const std::string& text) const
{
    return symbols.count(text) != 0;
}

void ZSymbolTable::merge(const ZSymbolTable& other)
{
    for (const auto& entry : other.symbols) {
        // insert keeps the token of a text already present.
        symbols.insert(entry);
    }
}

std::size_t ZSymbolTable::size() const
{
    return symbols.size();
}

int32_t ZSymbolTable::nextValue()
{
    static int32_t ZSymbolTableID = 1000;
    // Pre-increment makes 1001 the first value, and every table shares this counter.
    return ++ZSymbolTableID;
}
