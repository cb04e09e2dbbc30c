// The token scanner (see tokenscan.h).
#include "qvsource/exec/tokenscan.h"

#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numtext.h"
#include "mgsource/sort.h"
#include "qvsource/data/dataopsint.h"

using dataops::Get;
using dataops::Put;

namespace {

// Cuts one token out of a byte string per call. ScanStringForTokens bounds both lists with ListOf,
// lets PrepareCache keep or rebuild the optional index, and hands them to a Scanner, which skips
// leading delimiters and then walks forward until an operator or a delimiter ends the token.
// Scanning reads raw pointers into handle blocks, so the token's handle is resized only once the
// scan is over. A table entry outside its list sets a flag in the shared view, and the scan then
// runs a second time on a rebuilt cache.
bool IsWhite(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }
bool IsIdentStart(uint8_t c) { return IsAlpha(c) || c == '_'; }
bool IsIdentByte(uint8_t c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }

// One list: the elements of an array handle of LStrHandle, bounded by its
// block.
struct TokenList {
    const LStrHandle* items = nullptr;
    int32_t count = 0;     // elements
    int32_t nonEmpty = 0;  // elements with bytes

    // A list whose elements are all null or empty counts as absent, so the scanner falls back to
    // white space as if no handle had been passed.
    bool Given() const { return nonEmpty > 0; }
    // The bytes of element i; 0 for a null or empty one.
    int32_t Text(int32_t i, const uint8_t** text) const {
        LStrHandle h = Get<LStrHandle>(items + i);
        if (!h || !*h || (*h)->cnt <= 0) return 0;
        *text = (*h)->str;
        return (*h)->cnt;
    }
};

// The result borrows the array's block and owns nothing, so it is valid only while that block
// stays where it is.
TokenList ListOf(ArrayHandle h) {
    TokenList l;
    if (!h || !*h) return l;
    int32_t n = (*h)->dimSize[0];
    // The stored element count is capped by what the block can hold: 4 bytes of count, then 4 per
    // handle. A 16-byte block has room for (16 - 4) / 4 = 3 elements, even if its count says 10.
    int32_t room = (DSGetHandleSize(reinterpret_cast<UHandle>(h)) - 4) / 4;
    if (n > room) n = room;
    if (n <= 0) return l;
    l.items = reinterpret_cast<const LStrHandle*>(reinterpret_cast<const uint8_t*>(*h) + 4);
    l.count = n;
    for (int32_t i = 0; i < n; ++i) {
        LStrHandle e = Get<LStrHandle>(l.items + i);
        const LStr* s = e ? *e : nullptr;
        l.nonEmpty += s && s->cnt > 0;
    }
    return l;
}

bool HasPercent(const uint8_t* t, int32_t len) { return std::memchr(t, '%', static_cast<size_t>(len)) != nullptr; }

// The operator match that wins: the furthest end, then the longer text,
// then the earlier in the list.
struct OpMatch {
    int32_t end = -1;
    int32_t len = 0;
    int32_t index = kTokenOrdinary;
    void Consider(int32_t e, int32_t l, int32_t i) {
        if (e > end || (e == end && (l > len || (l == len && i < index)))) {
            end = e;
            len = l;
            index = i;
        }
    }
};

// The cache's parts, checked to lie inside the lists; a table entry is
// checked where it is read, and one outside sets bad.
struct CacheView {
    const int32_t* delimPos = nullptr;  // sorted list positions
    int32_t nDelims = 0;
    const int32_t* opPos = nullptr;
    int32_t nOps = 0;
    int32_t pct = 0;
    const int32_t* opTable = nullptr;  // 256 entries
    const int32_t* delimTable = nullptr;
    mutable bool bad = false;

    // 1 + the sorted position of the first entry for byte c, 0 for none.
    int32_t First(const int32_t* table, int32_t count, uint8_t c) const {
        int32_t e = table[c];
        // The unsigned comparison rejects negative entries together with those above count.
        // Returning 0 lets the current scan finish without an out-of-range read; its result is
        // dropped once the caller sees bad.
        if (static_cast<uint32_t>(e) > static_cast<uint32_t>(count)) {
            bad = true;
            return 0;
        }
        return e;
    }
};

// Holds references to both lists and a pointer to the view, so all of them must outlive it. The
// sign flags are worked out once in the constructor, which is why a rebuilt cache needs a new
// Scanner.
class Scanner {
  public:
    Scanner(const uint8_t* s, int32_t n, const TokenList& delims, const TokenList& ops, const CacheView* cache)
        : s_(s), n_(n), delims_(delims), ops_(ops), cache_(cache) {
        // A number may carry a sign only when that sign is no operator.
        const uint8_t* t;
        if (cache) {  // one byte sorts first among the operators it begins
            allowPlus_ = !IsOneByteOperator('+');
            allowMinus_ = !IsOneByteOperator('-');
            return;
        }
        // Without an index every operator has to be looked at. Only a text of exactly one byte
        // counts here: "+=" alone leaves signed numbers allowed.
        for (int32_t i = 0; i < ops.count; ++i)
            if (ops.Text(i, &t) == 1) {
                if (t[0] == '+') allowPlus_ = false;
                if (t[0] == '-') allowMinus_ = false;
            }
    }

    int32_t SkipTokenDelimiters(int32_t pos, bool once) const;
    // The index of the token from p (an operator's, or kTokenOrdinary);
    // *tokenEnd its end, *next the position after it and a delimiter that
    // ends it.
    int32_t ScanTokenText(int32_t p, int32_t* tokenEnd, int32_t* next) const;

  private:
    bool IsOneByteOperator(uint8_t c) const {
        const uint8_t* t;
        int32_t first = cache_->First(cache_->opTable, cache_->nOps, c);
        return first && ops_.Text(cache_->opPos[first - 1], &t) == 1 && t[0] == c;
    }
    int32_t DelimiterEnd(int32_t q) const;
    void TryOperator(int32_t i, int32_t q, OpMatch* best) const;
    void TryOperatorText(int32_t i, const uint8_t* t, int32_t len, int32_t q, OpMatch* best) const;
    void BestOperator(int32_t q, OpMatch* best) const;
    int32_t PassDelimiter(int32_t q) const;

    const uint8_t* s_;
    int32_t n_;
    const TokenList& delims_;
    const TokenList& ops_;
    const CacheView* cache_;
    bool allowPlus_ = true, allowMinus_ = true;
};

// The furthest end of a delimiter at q; q when none is there.
int32_t Scanner::DelimiterEnd(int32_t q) const {
    int32_t best = q;
    if (q >= n_) return best;
    const uint8_t* t;
    // Returns whether entry i begins with the byte at q, not whether it matched. The indexed walk
    // goes on while this holds, because sorting puts entries with the same first byte next to each
    // other.
    auto consider = [&](int32_t i) {
        int32_t len = delims_.Text(i, &t);
        // The length is compared with the bytes left before memcmp runs, so a delimiter longer
        // than the rest of the string is never read past the end.
        if (len > 0 && len <= n_ - q && q + len > best && std::memcmp(t, s_ + q, static_cast<size_t>(len)) == 0)
            best = q + len;
        return len > 0 && t[0] == s_[q];
    };
    if (!cache_) {
        for (int32_t i = 0; i < delims_.count; ++i) consider(i);
    } else if (int32_t first = cache_->First(cache_->delimTable, cache_->nDelims, s_[q])) {
        for (int32_t k = first - 1; k < cache_->nDelims && consider(cache_->delimPos[k]); ++k) {
        }
    }
    return best;
}

void Scanner::TryOperator(int32_t i, int32_t q, OpMatch* best) const {
    const uint8_t* t;
    int32_t len = ops_.Text(i, &t);
    if (len > 0) TryOperatorText(i, t, len, q, best);
}

void Scanner::TryOperatorText(int32_t i, const uint8_t* t, int32_t len, int32_t q, OpMatch* best) const {
    // A cheap first-byte test that spares most calls of the matcher. Texts starting with '%' skip
    // it, since a pattern can begin with many different bytes.
    if (t[0] != '%' && (q >= n_ || t[0] != s_[q])) return;
    const uint8_t* p = s_ + q;
    if (MatchOperatorPattern(&p, s_ + n_, t, len, allowPlus_, allowMinus_))
        best->Consider(static_cast<int32_t>(p - s_), len, i);
}

void Scanner::BestOperator(int32_t q, OpMatch* best) const {
    if (!cache_) {
        for (int32_t i = 0; i < ops_.count; ++i) TryOperator(i, q, best);
        return;
    }
    // Operators holding '%' come first in the index and are tried at each position, because the
    // byte table has no entries for them. The plain ones follow through the table, and their walk
    // stops at the first text with another first byte.
    for (int32_t k = 0; k < cache_->pct; ++k) TryOperator(cache_->opPos[k], q, best);
    if (q >= n_) return;
    const uint8_t* t;
    if (int32_t first = cache_->First(cache_->opTable, cache_->nOps, s_[q])) {
        for (int32_t k = first - 1; k < cache_->nOps; ++k) {
            int32_t i = cache_->opPos[k];
            int32_t len = ops_.Text(i, &t);
            if (len <= 0 || t[0] != s_[q]) break;
            TryOperatorText(i, t, len, q, best);
        }
    }
}

// Passes at most one delimiter and returns q itself when there is none. Once a delimiter list is
// given, white space has no special role unless the list names it.
int32_t Scanner::PassDelimiter(int32_t q) const {
    if (delims_.Given()) return DelimiterEnd(q);
    return q < n_ && IsWhite(s_[q]) ? q + 1 : q;
}

// With once set, a single delimiter is passed, so that two in a row can yield an empty token
// between them. Otherwise the whole run goes, and the loop ends because each round either advances
// or returns.
int32_t Scanner::SkipTokenDelimiters(int32_t pos, bool once) const {
    if (!delims_.Given()) {
        while (pos < n_ && IsWhite(s_[pos])) {
            ++pos;
            if (once) break;
        }
        return pos;
    }
    for (;;) {
        int32_t e = DelimiterEnd(pos);
        if (e == pos) return pos;
        pos = e;
        if (once) return pos;
    }
}

int32_t Scanner::ScanTokenText(int32_t p, int32_t* tokenEnd, int32_t* next) const {
    // With neither list given, tokens are simply runs without white space. For "ab cd" from 0 the
    // token ends at 2 and the next scan starts at 3.
    if (!ops_.Given() && !delims_.Given()) {
        int32_t q = p;
        while (q < n_ && !IsWhite(s_[q])) ++q;
        *tokenEnd = q;
        *next = q < n_ ? q + 1 : q;
        return kTokenOrdinary;
    }
    // Operators are tested before delimiters at each position, so a text in both lists acts as an
    // operator. With "+" as operator, "a+b" gives "a" with next at 1, then "+" with next at 2,
    // then "b".
    for (int32_t q = p;; ++q) {
        if (q >= n_) {
            *tokenEnd = *next = n_;
            return kTokenOrdinary;
        }
        if (ops_.Given()) {
            OpMatch m;
            BestOperator(q, &m);
            if (m.end >= 0) {
                if (q > p) {  // the operator is the next call's token
                    *tokenEnd = *next = q;
                    return kTokenOrdinary;
                }
                *tokenEnd = m.end;
                *next = PassDelimiter(m.end);
                return m.index;
            }
        }
        int32_t e = PassDelimiter(q);
        if (e > q) {
            *tokenEnd = q;
            *next = e;
            return kTokenOrdinary;
        }
    }
}

// A '%' conversion at p: the number or identifier it takes.
bool MatchConversion(uint8_t conv, const uint8_t** position, const uint8_t* end, bool allowPlus, bool allowMinus) {
    const uint8_t* p = *position;
    // A blank is refused here, and so is a sign followed by a blank below, so a number can't be
    // matched across leading blanks.
    if (p >= end || IsBlank(*p)) return false;
    if (*p == '+' || *p == '-') {
        if (end - p >= 2 && IsBlank(p[1])) return false;
        // When "-" is itself an operator, "%d" doesn't match at "-1", which leaves the sign to be
        // found as that operator.
        if ((*p == '+' && !allowPlus) || (*p == '-' && !allowMinus)) return false;
    }
    // The byte a number starts with after its sign: most positions are
    // ruled out by it before a reader runs.
    uint8_t c = (*p == '+' || *p == '-') && end - p >= 2 ? p[1] : *p;
    bool start;
    switch (conv) {
        case 'd': start = IsDigit(c); break;
        case 'x': start = IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); break;
        case 'o': start = c >= '0' && c <= '7'; break;
        case 'b': start = c == '0' || c == '1'; break;
        case 's': start = true; break;
        default: start = IsDigit(c) || c == '.' || (c | 0x20) == 'i' || (c | 0x20) == 'n'; break;
    }
    if (!start) return false;
    const uint8_t* q = p;
    int32_t len = static_cast<int32_t>(end - p);
    switch (conv) {
        case 'd': DecStrToNum(&q, len, kNumI32); break;
        case 'x': HexStrToNum(&q, len, kNumI32); break;
        case 'o': OctStrToNum(&q, len, kNumI32); break;
        case 'b': BinStrToNum(&q, len, kNumI32); break;
        case 'e':
        case 'f':
        case 'g':
            q = ScanFloatText(p, len, '.');
            // The suffix is looked for only after a number was read, so a suffix alone doesn't
            // match. Just its length matters here; the exponent is discarded.
            if (conv == 'g' && q > p) {
                int32_t exponent;
                q += SISuffixEnd(q, static_cast<int32_t>(end - q), &exponent);
            }
            break;
        case 's':
            if (IsIdentStart(*q))
                for (++q; q < end && IsIdentByte(*q); ++q) {
                }
            break;
        default: return false;
    }
    // The start test only rules positions out. A reader that did not advance still means no match,
    // and *position is left as it was.
    if (q <= p) return false;
    *position = q;
    return true;
}

// strchr also finds the string's terminating zero, so a zero byte has to be excluded separately.
bool IsConversion(uint8_t c) { return std::strchr("dxobefgs", c) != nullptr && c != 0; }

// ---- the cache ----

struct SortEntry {
    LStrHandle text;
    int32_t position;
};

int32_t CompareEntries(const void* a, const void* b) {
    const SortEntry* x = static_cast<const SortEntry*>(a);
    const SortEntry* y = static_cast<const SortEntry*>(b);
    int32_t d = LStrCmp(*x->text, *y->text);
    // Equal texts are ordered by list position, which makes the order total: duplicates keep their
    // list order whether or not the sort is stable.
    return d ? d : x->position - y->position;
}

// Clearing the fields matters as much as freeing: ViewOf rejects null handles, so the next
// PrepareCache builds anew instead of using freed blocks.
void FreeCache(TokenCache* c) {
    DSDisposeHandle(c->delimIndex);
    DSDisposeHandle(c->opIndex);
    DSDisposeHandle(c->tables);
    *c = TokenCache{nullptr, nullptr, nullptr, 0};
}

// The positions of an index handle when it holds count positions below
// limit; null otherwise.
const int32_t* IndexInside(UHandle h, int32_t count, int32_t limit) {
    if (!h || !*h) return nullptr;
    int32_t size = DSGetHandleSize(h);
    if (size < 4) return nullptr;
    const int32_t* w = reinterpret_cast<const int32_t*>(*h);
    // The needed size is computed in 64 bits so a large count can't overflow; 3 positions need 4 +
    // 12 = 16 bytes. A count of 0 still gives a non-null result, which keeps an empty list apart
    // from a failed check.
    if (w[0] != count || size < 4 + 4 * static_cast<int64_t>(count)) return nullptr;
    uint32_t bad = 0;
    for (int32_t i = 0; i < count; ++i) bad |= static_cast<uint32_t>(w[1 + i]) >= static_cast<uint32_t>(limit);
    return bad ? nullptr : w + 1;
}

// The cache's view when it fits the lists; false otherwise.
bool ViewOf(const TokenCache& c, const TokenList& delims, const TokenList& ops, CacheView* v) {
    v->bad = false;
    v->delimPos = IndexInside(c.delimIndex, delims.nonEmpty, delims.count);
    v->opPos = IndexInside(c.opIndex, ops.nonEmpty, ops.count);
    if (!v->delimPos || !v->opPos || !c.tables || !*c.tables) return false;
    if (c.pctCount < 0 || c.pctCount > ops.nonEmpty) return false;
    // The tables take 4 * (1 + 512) = 2052 bytes: the count word, operator entries at words 1 to
    // 256 and delimiter entries from word 257.
    if (DSGetHandleSize(c.tables) < 4 * (1 + kTokenTableEntries)) return false;
    const int32_t* w = reinterpret_cast<const int32_t*>(*c.tables);
    if (w[0] != kTokenTableEntries) return false;
    v->nDelims = delims.nonEmpty;
    v->nOps = ops.nonEmpty;
    v->pct = c.pctCount;
    v->opTable = w + 1;
    v->delimTable = w + 257;
    return true;
}

// Sorts the non-empty entries of the list (those with '%' or those
// without, or all) into the index handle at out: positions from `at`.
void SortInto(const TokenList& l, int32_t pick, SortEntry* scratch, int32_t* out, int32_t* at) {
    int32_t k = 0;
    const uint8_t* t;
    for (int32_t i = 0; i < l.count; ++i) {
        int32_t len = l.Text(i, &t);
        if (len <= 0 || (pick >= 0 && HasPercent(t, len) != (pick == 1))) continue;
        scratch[k++] = SortEntry{Get<LStrHandle>(l.items + i), i};
    }
    QSort(scratch, k, sizeof(SortEntry), CompareEntries);
    for (int32_t i = 0; i < k; ++i) out[(*at)++] = scratch[i].position;
}

// The table entries of the sorted positions [from, count) by first byte.
void FillTable(const TokenList& l, const int32_t* pos, int32_t from, int32_t count, int32_t* table) {
    const uint8_t* t;
    for (int32_t k = from; k < count; ++k)
        if (l.Text(pos[k], &t) > 0 && table[t[0]] == 0) table[t[0]] = k + 1;
}

}  // namespace

int32_t MatchOperatorPattern(const uint8_t** position, const uint8_t* end, const uint8_t* op, int32_t len,
                             bool allowPlus, bool allowMinus) {
    const uint8_t* p = *position;
    for (int32_t i = 0; i < len;) {
        uint8_t c = op[i];
        // A '%' that ends the operator has no conversion byte after it and is compared as a plain
        // byte.
        if (c != '%' || i + 1 >= len) {
            if (p >= end || *p != c) return 0;
            ++p;
            ++i;
            continue;
        }
        uint8_t conv = op[i + 1];
        i += 2;
        if (IsConversion(conv)) {
            if (!MatchConversion(conv, &p, end, allowPlus, allowMinus)) return 0;
        } else if (conv == '%') {
            if (p >= end || *p != '%') return 0;
            ++p;
        } else {
            // An unknown conversion is matched literally, both bytes of it; "%%" above matches a
            // single '%'.
            if (end - p < 2 || p[0] != '%' || p[1] != conv) return 0;
            p += 2;
        }
    }
    *position = p;
    return 1;
}

namespace {

// The cache kept, or built again, for the lists, and its view.
MgErr PrepareCache(const TokenList& delims, const TokenList& ops, TokenCache* cache, CacheView* v) {
    if (ViewOf(*cache, delims, ops, v)) return noErr;
    FreeCache(cache);
    // One scratch array serves all three sorts, so it is sized for the longer list.
    int32_t most = delims.nonEmpty > ops.nonEmpty ? delims.nonEmpty : ops.nonEmpty;
    UPtr scratch = DSNewPtr(most > 0 ? most * static_cast<int32_t>(sizeof(SortEntry)) : 1);
    UHandle d = DSNewHandle(4 + 4 * delims.nonEmpty);
    UHandle o = DSNewHandle(4 + 4 * ops.nonEmpty);
    UHandle t = DSNewHClr(4 * (1 + kTokenTableEntries));
    // All four blocks are requested before any is used, so one failure path releases them
    // together. The cache was already cleared and stays empty.
    if (!scratch || !d || !o || !t) {
        DSDisposePtr(scratch);
        DSDisposeHandle(d);
        DSDisposeHandle(o);
        DSDisposeHandle(t);
        return mFullErr;
    }
    SortEntry* s = reinterpret_cast<SortEntry*>(scratch);
    int32_t* dw = reinterpret_cast<int32_t*>(*d);
    int32_t* ow = reinterpret_cast<int32_t*>(*o);
    int32_t* tw = reinterpret_cast<int32_t*>(*t);
    int32_t at = 0;
    SortInto(delims, -1, s, dw + 1, &at);
    dw[0] = at;
    at = 0;
    // The '%' group has to be sorted in first: its size becomes pctCount, and the plain operators
    // must start right after it for the table entries to be right.
    SortInto(ops, 1, s, ow + 1, &at);
    int32_t pct = at;
    SortInto(ops, 0, s, ow + 1, &at);
    ow[0] = at;
    tw[0] = kTokenTableEntries;
    FillTable(ops, ow + 1, pct, at, tw + 1);
    FillTable(delims, dw + 1, 0, dw[0], tw + 257);
    DSDisposePtr(scratch);
    *cache = TokenCache{d, o, t, pct};
    ViewOf(*cache, delims, ops, v);
    return noErr;
}

}  // namespace

MgErr BuildTokenCache(ArrayHandle delimiters, ArrayHandle operators, TokenCache* cache) {
    if (!cache) return mgArgErr;
    CacheView v;
    return PrepareCache(ListOf(delimiters), ListOf(operators), cache, &v);
}

extern "C" MgErr ScanStringForTokens(LStrHandle string, ArrayHandle delimiters, ArrayHandle operators,
                                     int32_t* offset, Bool32 emptyTokens, LStrHandle* token, int32_t* index,
                                     TokenCache* cache) {
    const uint8_t* s = string && *string && (*string)->cnt > 0 ? (*string)->str : nullptr;
    int32_t n = s ? (*string)->cnt : 0;
    int32_t off = offset ? Get<int32_t>(offset) : 0;
    // A negative offset, such as the -1 of a finished loop, or one past the end is moved to the
    // end, where no scanning takes place.
    int32_t start = off < 0 || off > n ? n : off;
    TokenList delims = ListOf(delimiters), ops = ListOf(operators);

    int32_t idx, from = start, to = start, next = start;
    if (start == n) {
        // For "a," with "," as delimiter and empty tokens wanted, the first call returns offset 2,
        // the string's length. The second call lands here and reports the empty token after the
        // comma, then offset -1.
        idx = emptyTokens && off >= 0 ? kTokenOrdinary : kTokenNone;
    } else {
        CacheView view;
        const CacheView* cv = nullptr;
        for (int32_t attempt = 0;; ++attempt) {
            if (cache && (delims.Given() || ops.Given())) {
                // A table entry found outside the lists: built again, and
                // the token scanned again with the new cache.
                if (attempt) FreeCache(cache);
                MgErr err = PrepareCache(delims, ops, cache, &view);
                if (err != noErr) {
                    // Index and offset are set to end a calling loop, while the token handle keeps
                    // its old contents.
                    if (index) Put(index, kTokenNone);
                    if (offset) Put(offset, -1);
                    return err;
                }
                cv = &view;
            }
            Scanner scan(s, n, delims, ops, cv);
            from = to = next = start;
            int32_t p = scan.SkipTokenDelimiters(start, emptyTokens != 0);
            if (emptyTokens && p != start) {
                idx = kTokenOrdinary;  // an empty token between two delimiters
                next = p;
            } else if (p == n) {
                idx = kTokenNone;
                from = to = next = n;
            } else {
                from = p;
                idx = scan.ScanTokenText(p, &to, &next);
                if (to == from && !emptyTokens) idx = kTokenNone;
            }
            // Without a cache one pass is enough. With one, a bad entry allows a single retry, so
            // the loop can't run more than twice.
            if (!cv || !view.bad || attempt) break;
        }
    }

    MgErr err = noErr;
    if (token) {
        UHandle h = Get<UHandle>(token);
        int32_t len = to - from;
        // The token handle may be the string's own. A block that holds the
        // token and is not much larger is kept as it is: a loop of calls
        // would otherwise resize it at every token.
        int32_t block = h ? DSGetHandleSize(h) : 0;
        SafeSource src(h, block, s + from, len);
        // The 4 extra bytes hold the count. For a token of 10 bytes, a block from 14 to 2 * 14 +
        // 64 = 92 bytes is kept.
        bool fits = h && *h && block >= len + 4 && block <= 2 * (len + 4) + 64;
        err = src.Failed() ? mFullErr : fits ? noErr : DSSetHSzOrNew(&h, len + 4);
        if (err == noErr) {
            Put(token, h);
            if (len > 0) std::memmove((*h) + 4, src.Bytes(), static_cast<size_t>(len));
            reinterpret_cast<LStr*>(*h)->cnt = len;
        } else if (h && *h) {
            // If the token can't be stored, an existing handle is emptied so that old text isn't
            // taken for the new token. Index and offset are still written below.
            reinterpret_cast<LStr*>(*h)->cnt = 0;
        }
    }
    if (index) Put(index, idx);
    // next > to means a delimiter closed the token, so the offset is reported even when it equals
    // the string's length; only a token that ran into the end gives -1.
    if (offset) Put(offset, idx != kTokenNone && (next < n || next > to) ? next : -1);
    return err;
}
