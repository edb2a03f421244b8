#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extension/url/UrlRuleFilter.h"

namespace re2 {
class RE2;
}

// The URL rules' patterns, matched with RE2 (POSIX syntax, leftmost-longest,
// without regard to case, UTF-8), one rule at a time in file order, among
// the rules that can match the path (UrlRuleFilter finds those in one pass).
// What is accepted, what is kept compiled and what a path is charged depend
// on the rules' text alone, never on a time measured or on what earlier
// requests did.
//
// Loading is bounded by construction, whatever the file holds: before a rule
// is compiled, the most its compiling can cost is known from its rewritten
// text (compileCost) and RE2 is held to a program that fits what is left of
// LOAD_BUDGET_NS; a rule past it is refused without being compiled. The
// rules' memory is bounded by their text: one rule takes at most RULE_BYTES
// once rewritten, RE2 holds it to at most RULE_MEMORY, and the rules kept
// compiled from the load on take at most KEPT_MEMORY in all (their programs,
// text and parse counted); the others keep their pattern and are compiled
// for each run, and freed after it.
//
// What one path may cost is bounded by construction, whatever the rules and
// the path: RE2 matches one rule in time at most linear in the path's length
// times the rule's program, so before a rule is run on a path the most that
// run can cost is charged (runCost, and compileCost as if the rule were
// compiled for it) against MATCH_BUDGET_NS, and a path that would need more
// is not collapsed. The charge depends on the path and the rule file alone: the
// same path gets the same answer in every worker, fresh or warm, however
// busy the machine.
class UrlRuleSet {
public:
    // RE2's bound on one rule's memory, compiled and while matching (it also
    // bounds the rule's program, to about a twelfth of this in instructions,
    // and the program that finds where a match starts to half that).
    static constexpr int64_t RULE_MEMORY = int64_t{1} << 20;
    // A rule's pattern, rewritten into RE2's syntax, may take this many
    // bytes; RE2 keeps its text and its parse, which take at most
    // PATTERN_MEMORY_PER_BYTE per byte.
    static constexpr std::size_t RULE_BYTES = 16384;
    static constexpr int64_t PATTERN_MEMORY_PER_BYTE = 128;
    // Compiled instructions the whole file may hold, summed over its rules,
    // and the rules it may hold.
    static constexpr std::size_t FILE_INSTRUCTIONS = 450000;
    static constexpr std::size_t FILE_RULES = 25000;
    // What the rules kept compiled from the load on may take, each counted
    // as its RE2 bound (the states RE2 builds while matching stay within
    // it), its programs (PROGRAM_MEMORY_PER_INSTRUCTION per instruction: RE2
    // holds them beside its bound, not within it) and its text (the first
    // rules in file order that fit). A rule is held to KEPT_RULE_MEMORY when
    // its programs fit it (up to about 2,700 instructions), else to what the
    // budgets leave, up to RULE_MEMORY.
    static constexpr int64_t KEPT_MEMORY = int64_t{24} << 20;
    static constexpr int64_t KEPT_RULE_MEMORY = int64_t{64} << 10;
    static constexpr int64_t PROGRAM_MEMORY_PER_INSTRUCTION = 64;

    // What compiling one rule may cost, in nanoseconds: COMPILE_NS, then
    // COMPILE_BYTE_NS per byte of its rewritten pattern, COMPILE_FOLD_NS per
    // character its classes span (up to FOLD_SPAN a range: RE2 looks up
    // each one's other cases), COMPILE_ALTERNATIVE_NS per "|" (RE2 sorts and
    // factors alternatives), and per instruction of its program
    // COMPILE_INSTRUCTION_NS plus COMPILE_DEPTH_NS per alternative and per
    // level of its deepest chain of optional pieces (RE2 nests "x{0,n}", and
    // "x?x?", n deep; its work on such a nest, or on many alternatives that
    // may match nothing, grows with their number times the program's size).
    // It covers both programs RE2 compiles for a rule. Loading all rules may
    // be charged LOAD_BUDGET_NS. The figures are upper bounds found by a
    // search for the costliest patterns (bench/url_rule_match), with a
    // margin.
    static constexpr int64_t COMPILE_NS = 10000;
    static constexpr int64_t COMPILE_BYTE_NS = 60;
    static constexpr int64_t COMPILE_FOLD_NS = 60;
    static constexpr std::size_t FOLD_SPAN = 1024;
    static constexpr int64_t COMPILE_ALTERNATIVE_NS = 2000;
    static constexpr int64_t COMPILE_INSTRUCTION_NS = 1000;
    static constexpr int64_t COMPILE_DEPTH_NS = 4;
    static constexpr int64_t LOAD_BUDGET_NS = 700000000;
    // A rule is compiled only when what is left of the budget lets RE2 build
    // a program of at least this many instructions.
    static constexpr std::size_t MIN_CAP = 1024;

    // The CPU time matching one path may take, in nanoseconds, and what one
    // rule's run is charged: RUN_NS, then per byte of the path BYTE_NS (a new
    // state of RE2's automaton, the most a byte costs a small rule) and
    // BYTE_INSTRUCTION_NS per unit of the rule's size (its compiled
    // instructions or its text's bytes, whichever is more). Every run is also
    // charged its rule's compileCost, as if compiled for it (a rule not kept
    // is; a kept one builds a second program at its first match).
    // The figures are upper bounds found by a search for the costliest rules
    // and paths (bench/url_rule_match), with a margin.
    static constexpr int64_t MATCH_BUDGET_NS = 18000000;
    static constexpr int64_t RUN_NS = 5000;
    static constexpr int64_t BYTE_NS = 1000;
    static constexpr int64_t BYTE_INSTRUCTION_NS = 50;
    // The filter's pass (UrlRuleFilter::candidates) is charged FILTER_NS
    // and FILTER_STEP_NS per step: at most about 3 x 8 KiB + MAX_LITERALS +
    // FILE_RULES steps for an 8 KiB path.
    static constexpr int64_t FILTER_NS = 20000;
    static constexpr int64_t FILTER_STEP_NS = 40;
    static int64_t runCost(std::size_t pathLength, std::size_t size);

    // What the compiling depends on, read from a pattern in RE2's syntax (as
    // PosixToRe2 writes it): its bytes, the characters its classes span
    // (FOLD_SPAN at most a range), the depth of its deepest chain of
    // optional pieces, and its alternatives.
    struct Shape {
        std::size_t bytes = 0;
        std::size_t foldSpan = 0;
        std::size_t depth = 0;
        std::size_t alternatives = 0;
    };
    static Shape shapeOf(const std::string& re2Pattern);
    static int64_t compileCost(const Shape& shape, std::size_t instructions);

    enum class Verdict {
        Accepted,
        Invalid,      // the C library refuses it too
        Unsupported,  // RE2 cannot say what it means, or refuses it
        OverBudget,   // past FILE_INSTRUCTIONS, FILE_RULES or LOAD_BUDGET_NS with the rules before it
    };
    struct Added {
        Verdict verdict = Verdict::Invalid;
        std::string reason;
    };

    // The groups of one match: $0 to $9 as the C library gives them, up to
    // the first group that took no part in it.
    static constexpr int SLOTS = 10;
    struct Match {
        int rule = -1;  // index among the accepted rules; -1: none matched
        int groupCount = 0;
        std::string groups[SLOTS];
        int64_t charged = 0;  // the runs' costs charged, in nanoseconds
    };

    UrlRuleSet();
    ~UrlRuleSet();
    UrlRuleSet(const UrlRuleSet&) = delete;
    UrlRuleSet& operator=(const UrlRuleSet&) = delete;

    // Adds the next rule of the file, in order; an accepted rule gets the
    // next index. A rule whose groups are not used (its replacement names
    // none) is only asked whether it matches.
    Added add(const std::string& posixPattern, bool groupsUsed = true);
    // Readies the filter after the last add(). False when it cannot
    // (`error` says why); it always can today.
    bool compile(std::string& error);
    // The first accepted rule (in file order) that matches anywhere in
    // `subject`, which is read up to its first NUL as the C library reads
    // it, with its groups when they are used. False with `error` set when
    // the rules left to run on it would cost more than MATCH_BUDGET_NS:
    // then no rule is applied to it.
    bool match(const std::string& subject, Match& result, std::string& error);

    std::size_t size() const { return rules.size(); }
    std::size_t instructions() const { return totalInstructions; }
    // What loading the rules was charged, and how many are kept compiled.
    int64_t loadCost() const { return loadCharged; }
    std::size_t keptCount() const;
    void clear();

private:
    struct Rule {
        std::string source;  // the pattern as written, when not kept compiled
        bool latin1 = false;
        bool groupsUsed = true;
        std::size_t size = 0;  // what its runs are charged by
        int64_t memory = 0;    // the RE2 bound it is compiled under
        int64_t compileCharge = 0;  // what compiling it is charged
        std::unique_ptr<re2::RE2> kept;  // compiled from the load on
    };

    std::vector<Rule> rules;
    std::size_t totalInstructions = 0;
    int64_t loadCharged = 0;
    int64_t keptMemory = 0;
    UrlRuleFilter filter;
    std::vector<int> candidates;
};
