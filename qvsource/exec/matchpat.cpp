// Match Pattern (see matchpat.h).
#include "qvsource/exec/matchpat.h"

#include <cstring>
#include <initializer_list>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/printf.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/exec/strgprims.h"
#include "qvsource/exec/strgsupp.h"

using dataops::Get;
using dataops::Put;

namespace {

// Element codes; the quantifier bits are added to the first byte.
constexpr uint8_t kElemEnd = 0;
constexpr uint8_t kElemEndAnchor = 32;
constexpr uint8_t kElemAny = 40;
constexpr uint8_t kElemClass = 48;
constexpr uint8_t kElemBegin = 88;
constexpr uint8_t kElemLiteral = 96;
constexpr uint8_t kQuantStar = 1, kQuantPlus = 2, kQuantOpt = 4;
// The length byte L counts the members plus one.
constexpr int32_t kMaxClassMembers = 254;

struct ByteSet {
    uint32_t w[8];
    bool Has(uint8_t c) const { return (w[c >> 5] >> (c & 31)) & 1; }
    void Add(uint8_t lo, uint8_t hi) {
        for (int32_t c = lo; c <= hi; ++c) w[c >> 5] |= 1u << (c & 31);
    }
    void Remove(uint8_t lo, uint8_t hi) {
        for (int32_t c = lo; c <= hi; ++c) w[c >> 5] &= ~(1u << (c & 31));
    }
    void Invert() {
        for (uint32_t& x : w) x = ~x;
    }
    bool operator==(const ByteSet& o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
};

// The class a range's ends must share: digit, upper or lower case, else 0.
int32_t RangeClass(uint8_t c) {
    int32_t k = CharClassOf(c);
    return k == kCharDigit || k == kCharUpper || k == kCharLower ? k : 0;
}
bool FormsRange(uint8_t x, uint8_t y) { return x <= y && RangeClass(x) != 0 && RangeClass(x) == RangeClass(y); }

bool IsNegation(uint8_t c) { return c == '^' || c == '~'; }

// Applies a leading negation byte (0: none) to the members.
void Negate(ByteSet* s, uint8_t neg) {
    if (!neg) return;
    s->Invert();
    if (neg == '^') s->Remove(0, 31);
}

// The set the member bytes [p, end) of a compiled class stand for.
ByteSet ClassSet(const uint8_t* p, const uint8_t* end) {
    ByteSet s{};
    uint8_t neg = p < end && IsNegation(*p) ? *p++ : 0;
    while (p < end) {
        if (end - p >= 3 && p[1] == '-' && FormsRange(p[0], p[2])) {
            s.Add(p[0], p[2]);
            p += 3;
        } else {
            s.Add(p[0], p[0]);
            ++p;
        }
    }
    Negate(&s, neg);
    return s;
}

// ---- compiling ----

struct Member {
    uint8_t byte;
    bool escaped;
};

Member ReadMember(const char** p, const char* end) {
    bool escaped = **p == '\\';
    return Member{ParseEscChar(p, end), escaped};
}

// The first unescaped ']' of a class text, or the end.
const char* ClassTextEnd(const char* p, const char* end) {
    while (p < end && *p != ']') {
        if (*p == '\\')
            ParseEscChar(&p, end);
        else
            ++p;
    }
    return p;
}

// The set a class text means: an escaped '^' or '~' does not negate and an
// escaped '-' makes no range.
ByteSet WrittenSet(const char* p, const char* end) {
    Member win[3];
    int32_t have = 0;
    auto fill = [&] {
        while (have < 3 && p < end) win[have++] = ReadMember(&p, end);
    };
    auto drop = [&](int32_t k) {
        for (int32_t i = k; i < have; ++i) win[i - k] = win[i];
        have -= k;
    };
    fill();
    ByteSet s{};
    uint8_t neg = 0;
    if (have > 0 && !win[0].escaped && IsNegation(win[0].byte)) {
        neg = win[0].byte;
        drop(1);
        fill();
    }
    while (have > 0) {
        if (have == 3 && !win[1].escaped && win[1].byte == '-' && FormsRange(win[0].byte, win[2].byte)) {
            s.Add(win[0].byte, win[2].byte);
            drop(3);
        } else {
            s.Add(win[0].byte, win[0].byte);
            drop(1);
        }
        fill();
    }
    Negate(&s, neg);
    return s;
}

// Member bytes without a negation byte that say exactly s: '-' first (it
// can then start no range), whole runs of three or more digits or letters
// as ranges, then single bytes with '^' and '~' last. The count.
int32_t EncodeMembers(const ByteSet& s, uint8_t* out) {
    int32_t n = 0;
    if (s.Has('-')) out[n++] = '-';
    bool inRun[256] = {};
    for (int32_t c = 0; c < 256;) {
        int32_t k = RangeClass(static_cast<uint8_t>(c));
        if (!k || !s.Has(static_cast<uint8_t>(c))) {
            ++c;
            continue;
        }
        int32_t last = c;
        while (last + 1 < 256 && RangeClass(static_cast<uint8_t>(last + 1)) == k &&
               s.Has(static_cast<uint8_t>(last + 1)))
            ++last;
        if (last - c >= 2) {
            out[n++] = static_cast<uint8_t>(c);
            out[n++] = '-';
            out[n++] = static_cast<uint8_t>(last);
            for (int32_t i = c; i <= last; ++i) inRun[i] = true;
        }
        c = last + 1;
    }
    for (int32_t c = 0; c < 256; ++c)
        if (s.Has(static_cast<uint8_t>(c)) && !inRun[c] && c != '-' && !IsNegation(static_cast<uint8_t>(c)))
            out[n++] = static_cast<uint8_t>(c);
    for (uint8_t c : {static_cast<uint8_t>('^'), static_cast<uint8_t>('~')})
        if (s.Has(c)) out[n++] = c;
    return n;
}

// The shorter of the plain members and '~' with the complement's (the plain
// form cannot begin with '^' or '~', which would negate). The count, at
// most 1 + 203.
int32_t EncodeSet(const ByteSet& s, uint8_t* out) {
    uint8_t plain[256], negated[257];
    int32_t np = EncodeMembers(s, plain);
    ByteSet c = s;
    c.Invert();
    negated[0] = '~';
    int32_t nc = 1 + EncodeMembers(c, negated + 1);
    bool usePlain = (np == 0 || !IsNegation(plain[0])) && np <= nc;
    int32_t n = usePlain ? np : nc;
    std::memcpy(out, usePlain ? plain : negated, static_cast<size_t>(n));
    return n;
}

// The class element for the text [p, end) (after '[', before its ']'):
// the code byte, L and the members, written at out unless it is null. Its
// length.
int32_t CompileClass(const char* p, const char* end, uint8_t* out) {
    uint8_t members[256];
    int32_t count = 0;
    for (const char* q = p; q < end; ++count) {
        uint8_t b = ParseEscChar(&q, end);
        if (count <= kMaxClassMembers) members[count] = b;
    }
    ByteSet meant = WrittenSet(p, end);
    if (count > kMaxClassMembers || !(ClassSet(members, members + count) == meant)) count = EncodeSet(meant, members);
    if (out) {
        out[0] = kElemClass;
        out[1] = static_cast<uint8_t>(count + 1);
        std::memcpy(out + 2, members, static_cast<size_t>(count));
    }
    return 2 + count;
}

// Translates the pattern into out (null: only counts); the element bytes
// with the closing 0. At most 2n + 1 unless a class had to be re-encoded
// longer than it was written (a set such as '^' and '~' alone).
int32_t CompileInto(const uint8_t* pattern, int32_t n, uint8_t* out) {
    const char* text = reinterpret_cast<const char*>(pattern);
    const char* end = text + n;
    int32_t o = 0, last = -1;  // last: the element a quantifier would apply to
    auto put = [&](uint8_t b) {
        if (out) out[o] = b;
        ++o;
    };
    int32_t i = 0;
    if (n > 0 && pattern[0] == '^') {
        put(kElemBegin);
        i = 1;
    }
    while (i < n) {
        uint8_t c = pattern[i];
        if (c == '$' && i == n - 1) {
            put(kElemEndAnchor);
            last = -1;
            ++i;
        } else if ((c == '*' || c == '+' || c == '?') && last >= 0) {
            uint8_t flag = c == '*' ? kQuantStar : c == '+' ? kQuantPlus : kQuantOpt;
            if (out) out[last] = static_cast<uint8_t>(out[last] + flag);
            last = -1;
            ++i;
        } else if (c == '.') {
            last = o;
            put(kElemAny);
            ++i;
        } else if (c == '[') {
            const char* from = text + i + 1;
            const char* to = ClassTextEnd(from, end);
            last = o;
            o += CompileClass(from, to, out ? out + o : nullptr);
            i = static_cast<int32_t>(to - text) + (to < end ? 1 : 0);
        } else if (c == '\\') {
            const char* p = text + i;
            uint8_t b = ParseEscChar(&p, end);
            last = o;
            put(kElemLiteral);
            put(b);
            i = static_cast<int32_t>(p - text);
        } else {
            // A two-byte character: its bytes, each a literal.
            int32_t next = NextCharOffset(pattern, i, 0);
            if (next <= i || next > n) next = i + 1;
            for (; i < next; ++i) {
                last = o;
                put(kElemLiteral);
                put(pattern[i]);
            }
        }
    }
    put(kElemEnd);
    return o;
}

// ---- matching ----

// One element of a checked compiled form.
struct Elem {
    uint8_t kind;   // kElem... without the quantifier bits
    uint8_t quant;  // 0 or one kQuant bit
    uint8_t byte;   // a literal's byte
    int32_t set;    // a class's set
    int32_t q;      // a quantified element's state
};

// A quantified element: its frame while it is on the stack, and what the
// whole match has learnt about it. Whether the rest of the pattern matches
// from an end depends on nothing but that end, so an end once shown to fail
// fails for good; a start inside a run already scanned ends where it ends.
struct QState {
    int32_t lo, hi, cur;       // the frame: least and longest end, the one tried
    int32_t failLo, failHi;    // ends the rest is known to fail from (none when failLo > failHi)
    int32_t runStart, runEnd;  // fitting bytes from runStart up to runEnd (none when runStart < 0)
};

// Counts of a compiled form that holds together.
struct FormCounts {
    int32_t elems, classes, quants;
};

// Checks the element bytes [p, p + limit): every element inside, 'X' only
// first, a known code everywhere and a closing 0.
bool CheckForm(const uint8_t* p, int32_t limit, FormCounts* counts) {
    *counts = FormCounts{0, 0, 0};
    for (int32_t i = 0; i < limit;) {
        uint8_t b = p[i];
        ++counts->elems;
        if (b == kElemEnd) return true;
        if (b == kElemEndAnchor || (b == kElemBegin && i == 0)) {
            ++i;
            continue;
        }
        uint8_t base = b & ~7, quant = b & 7;
        if (quant != 0 && quant != kQuantStar && quant != kQuantPlus && quant != kQuantOpt) return false;
        if (quant) ++counts->quants;
        if (base == kElemAny) {
            ++i;
        } else if (base == kElemLiteral) {
            if (limit - i < 2) return false;
            i += 2;
        } else if (base == kElemClass) {
            if (limit - i < 2 || p[i + 1] == 0 || limit - i < 1 + p[i + 1]) return false;
            ++counts->classes;
            i += 1 + p[i + 1];
        } else {
            return false;
        }
    }
    return false;
}

class Matcher {
  public:
    Matcher(const Elem* el, const ByteSet* sets, QState* q, int32_t* stack, const uint8_t* in, int32_t n)
        : el_(el), sets_(sets), q_(q), stack_(stack), in_(in), n_(n) {}

    bool Fits(const Elem& e, uint8_t c) const {
        return e.kind == kElemAny || (e.kind == kElemLiteral ? c == e.byte : sets_[e.set].Has(c));
    }
    // The end of the match of the elements from i on when it starts at pos,
    // or -1.
    int32_t MatchPatternAt(int32_t i, int32_t pos);

  private:
    int32_t RunEnd(const Elem& e, QState& s, int32_t pos);
    static int32_t NextEnd(const QState& s, int32_t e) { return e >= s.failLo && e <= s.failHi ? s.failLo - 1 : e; }
    static void NoteFailed(QState& s);

    const Elem* el_;
    const ByteSet* sets_;
    QState* q_;
    int32_t* stack_;  // the quantified elements being tried, innermost last
    const uint8_t* in_;
    int32_t n_;
};

int32_t Matcher::RunEnd(const Elem& e, QState& s, int32_t pos) {
    if (e.quant == kQuantOpt) return pos < n_ && Fits(e, in_[pos]) ? pos + 1 : pos;
    if (s.runStart >= 0 && pos >= s.runStart && pos <= s.runEnd) return s.runEnd;
    // Up to a run already scanned, which then goes on where it went.
    int32_t limit = s.runStart > pos ? s.runStart : n_;
    int32_t p = pos;
    if (e.kind == kElemAny) {
        p = limit;
    } else if (e.kind == kElemLiteral) {
        while (p < limit && in_[p] == e.byte) ++p;
    } else {
        const ByteSet& set = sets_[e.set];
        while (p < limit && set.Has(in_[p])) ++p;
    }
    if (p == limit && limit == s.runStart) p = s.runEnd;
    s.runStart = pos;
    s.runEnd = p;
    return p;
}

// Every end from lo to hi failed: joined to the known failures when they
// touch, else in their place.
void Matcher::NoteFailed(QState& s) {
    if (s.failLo > s.failHi || s.lo > s.failHi + 1 || s.hi < s.failLo - 1) {
        s.failLo = s.lo;
        s.failHi = s.hi;
    } else {
        if (s.lo < s.failLo) s.failLo = s.lo;
        if (s.hi > s.failHi) s.failHi = s.hi;
    }
}

// A quantifier's last end is taken without a frame: should the rest fail
// from it too, every end has failed, which is noted at once (and should it
// match, the search is over and nothing noted is read again).
int32_t Matcher::MatchPatternAt(int32_t i, int32_t pos) {
    int32_t depth = 0;
    for (;;) {
        const Elem& e = el_[i];
        bool ok;
        if (e.kind == kElemEnd) return pos;
        if (e.kind == kElemEndAnchor) {
            ok = pos == n_;
        } else if (!e.quant) {
            ok = pos < n_ && Fits(e, in_[pos]);
            if (ok) ++pos;
        } else {
            QState& s = q_[e.q];
            s.hi = RunEnd(e, s, pos);
            s.lo = e.quant == kQuantPlus ? pos + 1 : pos;
            s.cur = NextEnd(s, s.hi);
            ok = s.cur >= s.lo;
            if (ok) {
                pos = s.cur;
                if (NextEnd(s, s.cur - 1) >= s.lo)
                    stack_[depth++] = i;
                else
                    NoteFailed(s);
            } else if (s.hi >= s.lo) {
                NoteFailed(s);
            }
        }
        if (ok) {
            ++i;
            continue;
        }
        // Back to the innermost quantifier with a shorter end left.
        if (depth == 0) return -1;
        int32_t k = stack_[depth - 1];
        QState& s = q_[el_[k].q];
        pos = s.cur = NextEnd(s, s.cur - 1);
        if (NextEnd(s, s.cur - 1) < s.lo) {
            NoteFailed(s);
            --depth;
        }
        i = k + 1;
    }
}

// A remainder destination with this bit addresses a StrSlice.
constexpr uint32_t kSliceDest = 0x80000000u;

// Room for small patterns without an allocation.
constexpr int32_t kLocalRoom = 2048;

}  // namespace

int32_t ClassHasChar(uint8_t c, const uint8_t* start, const uint8_t* end) {
    if (!start || end <= start) return 0;
    return ClassSet(start, end).Has(c) ? 1 : 0;
}

extern "C" MgErr CompileMatchPattern(int32_t patLen, const uint8_t* pattern, LStrHandle* compiled) {
    if (!compiled) return mgArgErr;
    int32_t n = pattern && patLen > 0 ? patLen : 0;
    int64_t size = 2 * static_cast<int64_t>(n) + 10;
    if (size > 0x7FFFFFFF - 4) return mFullErr;
    int64_t needed = 4 + static_cast<int64_t>(CompileInto(pattern, n, nullptr));
    if (needed > size) size = needed;
    UHandle h = Get<UHandle>(compiled);
    SafeSource src(h, h ? DSGetHandleSize(h) : 0, pattern, n);
    if (src.Failed()) return mFullErr;
    MgErr err = DSSetHSzOrNew(&h, static_cast<int32_t>(size));
    if (err != noErr) return err;
    Put(compiled, h);
    LStr* s = reinterpret_cast<LStr*>(*h);
    s->cnt = CompileInto(src.Bytes(), n, s->str);
    return noErr;
}

MgErr FindMatchPattern(LStrHandle compiled, const uint8_t* input, int32_t n, int32_t offset, int32_t* start,
                       int32_t* end) {
    *start = *end = -1;
    if (!input || n < 0) n = 0;
    if (offset < 0) offset = 0;
    if (offset > n) offset = n;
    if (!compiled || !*compiled) return noErr;
    int32_t limit = DSGetHandleSize(reinterpret_cast<UHandle>(compiled)) - 4;
    if ((*compiled)->cnt < limit) limit = (*compiled)->cnt;
    FormCounts counts;
    if (limit <= 0 || !CheckForm((*compiled)->str, limit, &counts)) return noErr;

    int64_t room = static_cast<int64_t>(counts.elems) * sizeof(Elem) +
                   static_cast<int64_t>(counts.classes) * sizeof(ByteSet) +
                   static_cast<int64_t>(counts.quants) * (sizeof(QState) + sizeof(int32_t));
    alignas(8) uint8_t local[kLocalRoom];
    uint8_t* block = local;
    if (room > kLocalRoom) {
        if (room > 0x7FFFFFFF) return mFullErr;
        block = DSNewPtr(static_cast<int32_t>(room));
        if (!block) return mFullErr;
    }
    Elem* el = reinterpret_cast<Elem*>(block);
    ByteSet* sets = reinterpret_cast<ByteSet*>(el + counts.elems);
    QState* q = reinterpret_cast<QState*>(sets + counts.classes);
    int32_t* stack = reinterpret_cast<int32_t*>(q + counts.quants);

    const uint8_t* p = (*compiled)->str;
    int32_t ns = 0, nq = 0;
    for (int32_t k = 0; k < counts.elems; ++k) {
        uint8_t b = *p;
        Elem& e = el[k];
        e = Elem{b, 0, 0, -1, -1};
        if (b == kElemEnd || b == kElemEndAnchor || b == kElemBegin) {
            ++p;
            continue;
        }
        e.kind = b & ~7;
        e.quant = b & 7;
        if (e.quant) {
            e.q = nq;
            q[nq++] = QState{0, 0, 0, 1, 0, -1, -1};
        }
        if (e.kind == kElemAny) {
            ++p;
        } else if (e.kind == kElemLiteral) {
            e.byte = p[1];
            p += 2;
        } else {
            e.set = ns;
            sets[ns++] = ClassSet(p + 2, p + 1 + p[1]);
            p += 1 + p[1];
        }
    }

    Matcher m(el, sets, q, stack, input, n);
    if (el[0].kind == kElemBegin) {
        int32_t r = m.MatchPatternAt(1, offset);
        if (r >= 0) {
            *start = offset;
            *end = r;
        }
    } else {
        // A first element that needs a fitting byte cannot match elsewhere.
        const Elem& first = el[0];
        bool needsByte = first.kind != kElemEnd && first.kind != kElemEndAnchor &&
                         (first.quant == 0 || first.quant == kQuantPlus);
        for (int32_t at = offset; at < n; ++at) {
            if (needsByte) {
                if (first.kind == kElemLiteral) {
                    const void* hit = std::memchr(input + at, first.byte, static_cast<size_t>(n - at));
                    if (!hit) break;
                    at = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - input);
                } else if (!m.Fits(first, input[at])) {
                    continue;
                }
            }
            int32_t r = m.MatchPatternAt(0, at);
            if (r >= 0) {
                *start = at;
                *end = r;
                break;
            }
        }
    }
    if (block != local) DSDisposePtr(block);
    return noErr;
}

extern "C" MgErr MatchPattern(const LStrHandle* compiled, int32_t inputLen, const uint8_t* input, int32_t offset,
                              uint32_t before, uint32_t match, uint32_t after, int32_t* offsetOut) {
    int32_t n = input && inputLen > 0 ? inputLen : 0;
    int32_t start, end;
    MgErr err = FindMatchPattern(compiled ? Get<LStrHandle>(compiled) : nullptr, input, n, offset, &start, &end);
    if (offsetOut) Put(offsetOut, err == noErr ? end : -1);
    if (err != noErr) return err;
    if (start < 0) start = end = n;
    // Writing one output must not change the input the others still read;
    // slices address the input itself.
    UHandle holder = nullptr;
    for (uint32_t dest : {before, match, after}) {
        if (dest == 0 || (dest & kSliceDest)) continue;
        UHandle h = Get<UHandle>(reinterpret_cast<const void*>(static_cast<uintptr_t>(dest)));
        if (n > 0 && h && *h && input >= *h && input < *h + DSGetHandleSize(h)) holder = h;
    }
    SafeSource src(holder, holder ? DSGetHandleSize(holder) : 0, input, n);
    if (src.Failed()) return mFullErr;
    auto store = [&](int32_t from, int32_t to, uint32_t dest) {
        return StoreScanRemainder(to - from, ((dest & kSliceDest) ? input : src.Bytes()) + from, dest);
    };
    MgErr e1 = store(0, start, before);
    MgErr e2 = store(start, end, match);
    MgErr e3 = store(end, n, after);
    return e1 != noErr ? e1 : e2 != noErr ? e2 : e3;
}
