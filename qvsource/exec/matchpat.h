// Match Pattern: the small regular-expression language in which compiled
// code searches strings. CompileMatchPattern (570) turns a pattern into the
// element form kept in a long-string handle of the caller; MatchPattern
// (569) finds the first match at or after an offset and hands back the
// text before it, the match and the text after it.
//
// The element form, after the handle's count word (the count includes the
// closing 0): '`' c a literal byte, '(' any byte, '0' L members a class (L
// = member bytes + 1), each with 1 ('*'), 2 ('+') or 4 ('?') added for a
// quantifier; 'X' the begin anchor (first only), ' ' the end anchor, 0 the
// end. A class's members are bytes as written, a leading '^' or '~'
// negating it; a written set that these bytes would not say (more than 254
// members, or an escaped '^', '~' or '-' that would read as negation or a
// range) is stored re-encoded with the same members.
//
// The handle is the caller's: a form that runs past its count or its
// block, lacks its 0 or holds an unknown element matches nothing.
// Quantifiers are greedy and backtrack on an explicit stack that remembers
// the ends known to fail, so no pattern takes exponential time.
#pragma once
#include "mgsource/mgtypes.h"

extern "C" {

// 570: *compiled (allocated when null) gets the element form. 0; 2 when
// the handle cannot be had or the pattern is too long to size it for.
MgErr CompileMatchPattern(int32_t patLen, const uint8_t* pattern, LStrHandle* compiled);
// 569: before, match and after are remainder destinations (StrSlice with
// bit 31 set, LStrHandle otherwise, 0 none); *offsetOut gets the offset
// past the match, -1 for none. 0, 2 when the matcher's room cannot be had,
// or the first error of storing the outputs.
MgErr MatchPattern(const LStrHandle* compiled, int32_t inputLen, const uint8_t* input, int32_t offset,
                   uint32_t before, uint32_t match, uint32_t after, int32_t* offsetOut);

}  // extern "C"

// The search of MatchPattern: *start and *end of the first match at or
// after offset (clamped to 0..n), both -1 for none. 0, or 2 when the
// matcher's room cannot be had.
MgErr FindMatchPattern(LStrHandle compiled, const uint8_t* input, int32_t n, int32_t offset, int32_t* start,
                       int32_t* end);

// 1 when c is a member of the class whose member bytes run from start to
// end, else 0.
int32_t ClassHasChar(uint8_t c, const uint8_t* start, const uint8_t* end);
