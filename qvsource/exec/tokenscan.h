// The token scanner (568): one call at a time, the tokens of a string:
// runs of bytes between delimiters (white space when none are given), with
// operators that are tokens of their own even without delimiters around
// them. Operators may hold '%' patterns that match whole numbers or
// identifiers. Compiled code calls it in a loop, feeding back the offset,
// and may hand in a TokenCache that indexes the lists once.
//
// The lists are array handles of LStrHandle (null: no list); null and
// empty elements are ignored, and a list with no other element counts as
// none given.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

// Kept by compiled code with its node; DS handles. An index handle is
// {i32 count, i32 list positions}: the delimiters in LStrCmp order, the
// operators with those holding '%' first, each group in LStrCmp order. The
// tables are {i32 512, 256 operator entries, 256 delimiter entries}, each
// entry 1 + the sorted position of the first entry that begins with the
// entry's byte (0: none; operators with '%' are not entered).
struct TokenCache {
    UHandle delimIndex;
    UHandle opIndex;
    UHandle tables;
    int32_t pctCount;  // operators holding '%'
};
static_assert(sizeof(TokenCache) == 16);
static_assert(offsetof(TokenCache, delimIndex) == 0 && offsetof(TokenCache, opIndex) == 4 &&
              offsetof(TokenCache, tables) == 8 && offsetof(TokenCache, pctCount) == 12);

constexpr int32_t kTokenTableEntries = 512;

// Token indices beside an operator's.
enum : int32_t { kTokenOrdinary = -1, kTokenNone = -2 };

extern "C" {

// 568: *offset in: where to start; out: past the token and a delimiter
// that ends it, or -1 when the token ran to the end or there was none.
// *token (may be the string's handle) gets the token's bytes; *index the
// operator's index, kTokenOrdinary or kTokenNone. 0, or the error of
// building the cache or of sizing the token.
MgErr ScanStringForTokens(LStrHandle string, ArrayHandle delimiters, ArrayHandle operators, int32_t* offset,
                          Bool32 emptyTokens, LStrHandle* token, int32_t* index, TokenCache* cache);

}  // extern "C"

// 1 with *position past the match of one operator text at it ('%'
// patterns included), else 0.
int32_t MatchOperatorPattern(const uint8_t** position, const uint8_t* end, const uint8_t* op, int32_t len,
                             bool allowPlus, bool allowMinus);
// Makes the cache fit the lists: kept when its counts are the lists'
// (non-empty entries) and every index and table entry lies inside them,
// else freed and built again. 0 or 2 (all three handles null then).
MgErr BuildTokenCache(ArrayHandle delimiters, ArrayHandle operators, TokenCache* cache);
