#include "extension/url/UrlRuleSet.h"

#include "extension/url/PosixToRe2.h"
#include "extension/url/UrlRuleOptions.h"

#include <re2/re2.h>

#include <algorithm>

namespace {

std::string overBudget(std::size_t length)
{
    return "Matching a path of " + std::to_string(length) + " bytes against the URL rules could take more than "
           + std::to_string(UrlRuleSet::MATCH_BUDGET_NS / 1000000) + " ms; no rule is applied to it";
}

std::string tooLong()
{
    return "It is too long: written for RE2, a rule may take " + std::to_string(UrlRuleSet::RULE_BYTES) + " bytes";
}

// RE2 holds a rule's program to about one instruction per 12 bytes of its
// memory bound (two thirds of it, less its own header, at 8 bytes an
// instruction while compiling): the bound that lets it compile `instructions`.
int64_t memoryFor(std::size_t instructions)
{
    return std::min<int64_t>(UrlRuleSet::RULE_MEMORY, static_cast<int64_t>(instructions) * 12 + 1024);
}

// The instructions RE2 may build under `memory`.
std::size_t instructionsIn(int64_t memory)
{
    return static_cast<std::size_t>((memory - 1024) / 12);
}

// "\x{HEX}" at `i` (as PosixToRe2 writes a character): its value, and `i`
// past it.
uint32_t hexAt(const std::string& p, std::size_t& i)
{
    uint32_t value = 0;
    for (i += 3; i < p.size() && p[i] != '}'; ++i) {
        const char c = p[i];
        const uint32_t digit = c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0')
                               : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                                      : 0;
        value = std::min<uint32_t>(0x10FFFF, value * 16 + digit);
    }
    ++i;
    return value;
}

} // namespace

RE2::Options urlRuleOptions(bool latin1, int64_t maxMem)
{
    RE2::Options options;
    options.set_posix_syntax(true);
    options.set_longest_match(true);
    options.set_case_sensitive(latin1);
    options.set_dot_nl(true);  // "." matches a newline, as without REG_NEWLINE
    options.set_log_errors(false);
    options.set_encoding(latin1 ? RE2::Options::EncodingLatin1 : RE2::Options::EncodingUTF8);
    options.set_max_mem(maxMem);
    return options;
}

int64_t UrlRuleSet::runCost(std::size_t pathLength, std::size_t size)
{
    const auto length = static_cast<int64_t>(pathLength);
    const auto units = static_cast<int64_t>(size);
    return RUN_NS + length * (BYTE_NS + BYTE_INSTRUCTION_NS * units);
}

UrlRuleSet::Shape UrlRuleSet::shapeOf(const std::string& p)
{
    Shape shape;
    shape.bytes = p.size();
    // The depth of the chain of optional pieces at each open group: pieces
    // side by side in one group may be folded into one nest by RE2, which
    // counting all of them (alternatives included) bounds.
    std::vector<std::size_t> chain(1, 0);
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '[') {
            ++i;
            if (i < p.size() && p[i] == '^')
                ++i;
            while (i < p.size() && p[i] != ']') {
                if (p[i] == '[') {  // "[:name:]": ASCII characters
                    const std::size_t close = p.find(":]", i);
                    i = close == std::string::npos ? p.size() : close + 2;
                    shape.foldSpan += 128;
                } else if (p[i] == '\\') {
                    const uint32_t low = hexAt(p, i);
                    uint32_t high = low;
                    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] == '\\')
                        high = hexAt(p, ++i);
                    shape.foldSpan += std::min<std::size_t>(FOLD_SPAN, high >= low ? high - low + 1 : 1);
                } else {
                    ++i;
                    ++shape.foldSpan;
                }
            }
            ++i;
        } else if (c == '\\') {
            hexAt(p, i);
            ++shape.foldSpan;
        } else if (c == '(') {
            chain.push_back(0);
            ++i;
        } else if (c == ')') {
            shape.depth = std::max(shape.depth, chain.back());
            if (chain.size() > 1)
                chain.pop_back();
            ++i;
        } else if (c == '|') {
            ++shape.alternatives;
            ++i;
        } else if (c == '?') {
            ++chain.back();
            ++i;
        } else if (c == '{') {
            // "{m}", "{m,}" or "{m,n}": n - m optional copies.
            std::size_t low = 0;
            std::size_t high = 0;
            bool bounded = false;
            for (++i; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i)
                low = std::min<std::size_t>(100000, low * 10 + static_cast<std::size_t>(p[i] - '0'));
            if (i < p.size() && p[i] == ',') {
                for (++i; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i) {
                    high = std::min<std::size_t>(100000, high * 10 + static_cast<std::size_t>(p[i] - '0'));
                    bounded = true;
                }
            }
            if (bounded && high > low)
                chain.back() += high - low;
            i = std::min(p.size(), i + 1);
        } else {
            ++i;
        }
    }
    for (std::size_t depth : chain)
        shape.depth = std::max(shape.depth, depth);
    return shape;
}

int64_t UrlRuleSet::compileCost(const Shape& shape, std::size_t instructions)
{
    return COMPILE_NS + COMPILE_BYTE_NS * static_cast<int64_t>(shape.bytes)
           + COMPILE_FOLD_NS * static_cast<int64_t>(shape.foldSpan)
           + COMPILE_ALTERNATIVE_NS * static_cast<int64_t>(shape.alternatives)
           + static_cast<int64_t>(instructions)
                 * (COMPILE_INSTRUCTION_NS + COMPILE_DEPTH_NS * static_cast<int64_t>(shape.depth + shape.alternatives));
}

UrlRuleSet::UrlRuleSet() = default;
UrlRuleSet::~UrlRuleSet() = default;

void UrlRuleSet::clear()
{
    rules.clear();
    totalInstructions = 0;
    loadCharged = 0;
    keptMemory = 0;
    filter.clear();
}

std::size_t UrlRuleSet::keptCount() const
{
    return static_cast<std::size_t>(
        std::count_if(rules.begin(), rules.end(), [](const Rule& rule) { return rule.kept != nullptr; }));
}

UrlRuleSet::Added UrlRuleSet::add(const std::string& posixPattern, bool groupsUsed)
{
    Added added;
    added.verdict = Verdict::OverBudget;
    if (rules.size() >= FILE_RULES) {
        added.reason = "The file holds more than the " + std::to_string(FILE_RULES) + " rules it may";
        return added;
    }
    // Written for RE2 a pattern takes at least half its bytes (an escaped
    // character takes one), zeros that pad a count aside: one more than
    // twice as long is refused without being rewritten.
    if (posixPattern.size() > 2 * RULE_BYTES) {
        added.verdict = Verdict::Unsupported;
        added.reason = tooLong();
        return added;
    }
    const PosixToRe2::Translation t = PosixToRe2::translate(posixPattern);
    if (t.outcome != PosixToRe2::Outcome::Translated) {
        added.verdict = t.outcome == PosixToRe2::Outcome::Invalid ? Verdict::Invalid : Verdict::Unsupported;
        added.reason = t.outcome == PosixToRe2::Outcome::Invalid ? t.reason : "It holds " + t.reason + ", which is not supported";
        return added;
    }
    if (t.pattern.size() > RULE_BYTES) {
        added.verdict = Verdict::Unsupported;
        added.reason = tooLong();
        return added;
    }
    // RE2 is held to a bound on the program it builds: first the small one
    // most rules fit (both programs: the one that finds where a match starts
    // takes up to half as many instructions), then the largest that one
    // rule's memory, the file's instructions and the load's budget leave.
    // RE2 stops compiling past it, so an attempt costs at most its
    // compileCost, which is charged before the next one.
    const Shape shape = shapeOf(t.pattern);
    const int64_t perInstruction = compileCost(shape, 1) - compileCost(shape, 0);
    auto refusedForBudget = [&](bool byLoad) {
        added.verdict = Verdict::OverBudget;
        added.reason = "The rules before it take "
                       + (byLoad ? std::to_string(loadCharged / 1000000) + " ms of the "
                                       + std::to_string(LOAD_BUDGET_NS / 1000000)
                                       + " ms loading all rules may be charged"
                                 : std::to_string(totalInstructions) + " of the " + std::to_string(FILE_INSTRUCTIONS)
                                       + " compiled instructions all rules may hold");
        return added;
    };
    std::unique_ptr<RE2> re;
    int64_t memory = 0;
    for (const int64_t bound : {KEPT_RULE_MEMORY, RULE_MEMORY}) {
        const int64_t affordable =
            std::max<int64_t>(0, (LOAD_BUDGET_NS - loadCharged - compileCost(shape, 0)) / perInstruction);
        const std::size_t most = instructionsIn(bound);
        const std::size_t cap = std::min({most, FILE_INSTRUCTIONS - totalInstructions, static_cast<std::size_t>(affordable)});
        if (cap < MIN_CAP)
            return refusedForBudget(affordable < static_cast<int64_t>(MIN_CAP));
        memory = memoryFor(cap);
        re = std::make_unique<RE2>(t.pattern, urlRuleOptions(t.latin1, memory));
        if (re->ok() && (bound == RULE_MEMORY || static_cast<std::size_t>(re->ProgramSize()) <= cap / 2))
            break;
        loadCharged += compileCost(shape, cap);
        if (re->ok())
            continue;
        if (re->error_code() != RE2::ErrorPatternTooLarge || bound == RULE_MEMORY) {
            if (re->error_code() == RE2::ErrorPatternTooLarge && cap < most)
                return refusedForBudget(static_cast<int64_t>(cap) == affordable);
            added.verdict = Verdict::Unsupported;
            added.reason = "It cannot be matched in bounded time and memory: " + re->error();
            return added;
        }
    }
    const auto size = static_cast<std::size_t>(re->ProgramSize());
    loadCharged += compileCost(shape, size);
    if (totalInstructions + size > FILE_INSTRUCTIONS) {
        refusedForBudget(false);
        added.reason += "; it takes " + std::to_string(size);
        return added;
    }
    filter.add(static_cast<int>(rules.size()), UrlRuleFilter::requiredLiterals(t.pattern));
    totalInstructions += size;
    Rule rule;
    rule.latin1 = t.latin1;
    rule.groupsUsed = groupsUsed;
    // Compiling and running take time with the program and with the pattern
    // (RE2 reads every piece of it, even those it then folds together).
    rule.size = std::max(size, posixPattern.size());
    rule.memory = memory;
    rule.compileCharge = compileCost(shape, size);
    // The first rules that fit KEPT_MEMORY stay compiled; the others keep
    // their text and are compiled again, under the same bound (the same
    // program), for each run.
    const int64_t footprint = memory + PROGRAM_MEMORY_PER_INSTRUCTION * static_cast<int64_t>(size)
                              + PATTERN_MEMORY_PER_BYTE * static_cast<int64_t>(t.pattern.size());
    if (keptMemory + footprint <= KEPT_MEMORY) {
        keptMemory += footprint;
        rule.kept = std::move(re);
    } else {
        rule.source = posixPattern;
    }
    rules.push_back(std::move(rule));
    added.verdict = Verdict::Accepted;
    return added;
}

bool UrlRuleSet::compile(std::string& /*error*/)
{
    filter.build();
    return true;
}

bool UrlRuleSet::match(const std::string& subject, Match& result, std::string& error)
{
    result.rule = -1;
    result.groupCount = 0;
    result.charged = 0;
    const re2::StringPiece text(subject.data(), std::min(subject.find('\0'), subject.size()));
    // A path so long that no rule could be run on it within the budget is
    // not even read (which bounds the filter's pass as well).
    if (FILTER_NS + runCost(text.size(), 1) > MATCH_BUDGET_NS) {
        error = overBudget(text.size());
        return false;
    }
    // Finding the candidates is charged too, once it is done: its steps are
    // bounded whatever the path.
    result.charged = FILTER_NS + FILTER_STEP_NS * static_cast<int64_t>(filter.candidates(text.data(), text.size(), candidates));
    for (int index : candidates) {
        const Rule& rule = rules[static_cast<std::size_t>(index)];
        // Every run is charged as if its rule were compiled for it: a rule
        // not kept is, and a kept one builds the program that finds where a
        // match starts at its first match in a worker.
        const int64_t cost = runCost(text.size(), rule.size) + rule.compileCharge;
        if (result.charged + cost > MATCH_BUDGET_NS) {
            error = overBudget(text.size());
            return false;
        }
        result.charged += cost;
        // A rule not kept is written for RE2 and compiled as at the load
        // (the same program) for this run alone, and freed with what the run
        // built.
        std::unique_ptr<RE2> alone;
        if (!rule.kept)
            alone = std::make_unique<RE2>(PosixToRe2::translate(rule.source).pattern,
                                          urlRuleOptions(rule.latin1, rule.memory));
        const RE2& re = rule.kept ? *rule.kept : *alone;
        if (!re.ok())
            continue;
        if (!rule.groupsUsed) {
            if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0))
                continue;
            result.rule = index;
            return true;
        }
        const int slots = std::min(SLOTS, re.NumberOfCapturingGroups() + 1);
        re2::StringPiece groups[SLOTS];
        if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups, slots))
            continue;
        result.rule = index;
        // $N stands for a group up to the first that took no part.
        for (; result.groupCount < slots && groups[result.groupCount].data() != nullptr; ++result.groupCount)
            result.groups[result.groupCount].assign(groups[result.groupCount].data(), groups[result.groupCount].size());
        return true;
    }
    return true;
}
