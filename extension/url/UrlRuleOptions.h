#pragma once

#include <re2/re2.h>

#include <cstdint>

// How a URL rule, as PosixToRe2 writes it, is compiled: POSIX syntax,
// leftmost-longest, "." matching a newline, without regard to case; a
// pattern matched byte by byte (`latin1`) spells out its letters' two cases
// itself and is compiled with regard to case, as RE2 would also pair Latin-1
// letters, which the C library does not. RE2 is held to `maxMem`.
RE2::Options urlRuleOptions(bool latin1, int64_t maxMem);
