// Formatted printing. One engine reads the format left to right and writes
// through a sink that either fills a bounded buffer or only counts; every
// front end is a thin wrapper that measures first where it must allocate.
// All state lives on the caller's stack, so any thread may print.
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/printf_seam.h"

#include <cmath>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numtext.h"
#include "mgsource/support.h"

namespace {

constexpr char kSrc[] = "support";
// Largest length a call can report. Widths, precisions and counts saturate here, so casting them
// to int32_t cannot give a negative number, and a precision of -1 stays free to mean "absent".
constexpr uint32_t kCountMax = 0x7FFFFFFF;
constexpr int32_t kScratchSize = 256;  // numbers, points, rectangles and paths render here first
// RenderPath puts a 4-byte count in front of this text, so the two together fill 256 bytes.
constexpr int32_t kPathTextMax = kScratchSize - 4;
constexpr int kPosArgCount = 10;

// ---- the output target ----

// Writes into [pos, pos + room) or, with a null pos, only counts (without
// limit, saturating at the largest i32).
struct Sink {
    // The target as the caller gave it, kept apart from pos and room so that Reset can rewind for
    // the second positional pass.
    char* start;
    uint32_t size;
    // Null selects counting; a room of 0 does not. A real buffer with no room left drops bytes and
    // leaves count alone.
    char* pos;
    uint32_t room;
    // Bytes written when there is a buffer, so a cut text reports its cut length; bytes the text
    // would need when counting.
    uint32_t count;

    void Reset() {
        pos = start;
        room = size;
        count = 0;
    }
    void Put(char c) {
        if (pos) {
            if (room) {
                *pos++ = c;
                --room;
                ++count;
            }
        } else if (count < kCountMax) {
            ++count;
        }
    }
    void PutN(const char* p, uint32_t n) {
        if (pos) {
            if (n > room) n = room;
            memcpy(pos, p, n);
            pos += n;
            room -= n;
            count += n;
        } else {
            // Compares against the remaining distance because count + n could wrap. With count
            // 0x7FFFFFF0 and n 0x20 only 0x0F is left, so the count sticks at the maximum.
            count = n > kCountMax - count ? kCountMax : count + n;
        }
    }
    void Fill(char c, uint32_t n) {
        if (pos) {
            if (n > room) n = room;
            memset(pos, c, n);
            pos += n;
            room -= n;
            count += n;
        } else {
            count = n > kCountMax - count ? kCountMax : count + n;
        }
    }
};

// ---- positional parameters ----

enum : int32_t {
    // Has to stay 0: DoDirective clears the table with memset, and a cleared entry must read as
    // unused.
    kPosUnused = 0,
    kPosI32 = -1,
    kPosPtr = -2,
    kPosPoint = -3,
    kPosOther = 2,  // accepted by the binder, recorded by no directive
    kPosLong = 3,
    kPosDouble = 10,
};

// One entry per parameter number; binding stores the argument's value.
struct PosArg {
    int32_t kind;
    union {
        uint32_t word;
        const void* ptr;
        Point pt;
        double dbl;
    } v;
};
struct PosArgTable {
    PosArg e[kPosArgCount];
};

// ---- per call and per directive ----

struct Ctx {
    Sink out;
    // A copy made by Format, so consuming it leaves the caller's list where it was. Sequential
    // directives take from it as they are read; in a positional format PosArgBind takes everything
    // in one walk.
    va_list ap;
    uint8_t globalDp;  // gDecimalPoint, read once per call
    // The decimal point now in force, handed to the number conversion. Directives such as "%,;"
    // change it midway through the format.
    uint8_t dp;
    bool sequential;  // a directive without a parameter number was seen
    // Set by the first numbered directive, which also clears tab; before that tab holds no
    // meaningful data.
    bool positional;
    bool bound;  // second pass: values come from the table
    PosArgTable tab;
};

struct Directive {
    bool left;
    // A kind prefix was given: the argument is the address of a value of that kind, not the value
    // itself.
    bool brace;
    // An 'l' was seen. It makes "%lp" a long string and records a different positional kind for
    // integers, but an integer argument is still fetched as 32 bits.
    bool longFlag;
    char pad;
    char conv;
    int32_t arg;  // zero-based parameter index, -1 for the next argument
    uint32_t width;
    int32_t prec;  // -1 when absent
    NumKind kind;  // 0 when none
};

// Returns false so that a parser can report and stop in a single return statement.
bool FormatError(int32_t line, const char* what) {
    DBAssert(kSrc, line, what, kEmptyCtx);
    return false;
}

inline bool IsDec(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexUpper(char c) { return IsDec(c) || (c >= 'A' && c <= 'F'); }
// Appends a decimal digit, saturating instead of wrapping. For n = 214748364 the digit 7 still
// fits and gives 2147483647; with 8 the limit drops to 214748363, so the result is pinned to
// kCountMax.
inline uint32_t AddDigit(uint32_t n, char c) {
    uint32_t d = static_cast<uint32_t>(c - '0');
    return n > (kCountMax - d) / 10 ? kCountMax : n * 10 + d;
}

// The kind prefixes: signed and unsigned integers of 8, 16, 32, 64 bits,
// then single, double and extended floats and their complex forms.
NumKind KindOfPair(char a, char b) {
    switch (a) {
        case 'i':
        case 'u': {
            NumKind base = a == 'i' ? kNumI8 : kNumU8;
            switch (b) {
                case 'B': return base;
                case 'W': return base + 1;
                case 'L': return base + 2;
                case 'Q': return base + 3;
            }
            return kNumNone;
        }
        case 'f':
        case 'c': {
            NumKind base = a == 'f' ? kNumSgl : kNumCSgl;
            switch (b) {
                case 'S': return base;
                case 'D': return base + 1;
                case 'X': return base + 2;
            }
            return kNumNone;
        }
    }
    return kNumNone;
}

// ---- argument fetch: the next argument, or the bound value ----

uint32_t ArgWord(Ctx& c, const Directive& d) {
    return d.arg >= 0 ? c.tab.e[d.arg].v.word : va_arg(c.ap, uint32_t);
}
const void* ArgPtr(Ctx& c, const Directive& d) {
    return d.arg >= 0 ? c.tab.e[d.arg].v.ptr : va_arg(c.ap, const void*);
}
Point ArgPoint(Ctx& c, const Directive& d) { return d.arg >= 0 ? c.tab.e[d.arg].v.pt : va_arg(c.ap, Point); }
double ArgDouble(Ctx& c, const Directive& d) { return d.arg >= 0 ? c.tab.e[d.arg].v.dbl : va_arg(c.ap, double); }

// A number may be used repeatedly if the kinds agree: "%1$d %1$x" passes because both record
// kPosI32, while "%1$d %1$s" is refused, since one argument cannot be taken from the list as two
// types.
bool PosArgSetKind(PosArgTable& t, int32_t index, int32_t kind) {
    if (index < 0 || index >= kPosArgCount) {
        DBPrintf("Positional parameter %ld out of range", static_cast<long>(index));
        return FormatError(__LINE__, "SPrintf: positional parameter out of range");
    }
    PosArg& e = t.e[index];
    if (e.kind != kPosUnused && e.kind != kind) {
        DBPrintf("Parameter %ld type info [%ld] redefined (was [%ld])", static_cast<long>(index),
                 static_cast<long>(kind), static_cast<long>(e.kind));
        return FormatError(__LINE__, "SPrintf: positional parameter redefined");
    }
    e.kind = kind;
    return true;
}

// Walks the parameters in order, each taking the next argument of its kind.
bool PosArgBind(Ctx& c) {
    int32_t firstUnused = -1;
    for (int32_t i = 0; i < kPosArgCount; ++i) {
        PosArg& e = c.tab.e[i];
        if (e.kind == kPosUnused) {
            if (firstUnused < 0) firstUnused = i;
            continue;
        }
        if (firstUnused >= 0) {
            DBPrintf("Not all parameters between 1 and %ld specified", static_cast<long>(i));
            return false;
        }
        switch (e.kind) {
            // These three kinds are kept apart for the redefinition check but are taken from the
            // list alike, as one 32-bit word.
            case kPosI32:
            case kPosOther:
            case kPosLong: e.v.word = va_arg(c.ap, uint32_t); break;
            case kPosPtr: e.v.ptr = va_arg(c.ap, const void*); break;
            case kPosPoint: e.v.pt = va_arg(c.ap, Point); break;
            case kPosDouble: e.v.dbl = va_arg(c.ap, double); break;
            default: return FormatError(__LINE__, "SPrintf: unknown positional parameter kind");
        }
    }
    return true;
}

// The kind of argument a directive reads, as the first positional pass
// records it.
int32_t PosKindOf(const Directive& d) {
    if (d.brace) return kPosPtr;
    switch (d.conv) {
        case 'd':
        case 'u':
        case 'x':
        case 'o':
        case 'b': return d.longFlag ? kPosLong : kPosI32;
        case 'c': return d.width == 4 ? kPosLong : kPosI32;
        case 'q':
        case 'Q': return kPosPoint;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': return kPosDouble;
        default: return kPosPtr;  // s H P p z r R
    }
}

// ---- justification ----

// Numbers: zero padding goes after a leading '-'.
void PutNumber(Sink& out, const Directive& d, const char* t, uint32_t len) {
    if (len >= d.width) {
        out.PutN(t, len);
    } else if (d.left) {
        out.PutN(t, len);
        // Left-justified numbers are filled with blanks even if the width began with 0, because
        // zeros after the digits would change the value.
        out.Fill(' ', d.width - len);
    } else if (d.pad == '0' && len > 0 && t[0] == '-') {
        // The sign goes first so the zeros land between it and the digits: "-42" in "%06d" writes
        // '-', three zeros, then "42", giving "-00042".
        out.Put('-');
        out.Fill('0', d.width - len);
        out.PutN(t + 1, len - 1);
    } else {
        out.Fill(d.pad, d.width - len);
        out.PutN(t, len);
    }
}

// Texts: the precision is a budget for the whole field, padding included.
void PutText(Sink& out, const Directive& d, const char* t, uint32_t len) {
    uint32_t budget = d.prec >= 0 ? static_cast<uint32_t>(d.prec) : 0xFFFFFFFFu;
    uint32_t pad = d.width > len ? d.width - len : 0;
    // Grants at most what is left of the budget and deducts it, so the order of the calls below
    // decides what gets cut.
    auto take = [&budget](uint32_t n) {
        if (n > budget) n = budget;
        budget -= n;
        return n;
    };
    if (!d.left) {
        out.Fill(d.pad, take(pad));
        out.PutN(t, take(len));
    } else {
        out.PutN(t, take(len));
        out.Fill(' ', take(pad));
    }
}

// A null or empty string still goes through PutText, so its field keeps its width: "%5P" of null
// gives five blanks.
void PutLStr(Sink& out, const Directive& d, const LStr* s) {
    if (!s || s->cnt <= 0) {
        PutText(out, d, "", 0);
        return;
    }
    PutText(out, d, reinterpret_cast<const char*>(s->str), static_cast<uint32_t>(s->cnt));
}

// ---- conversions ----

uint32_t Clip(int32_t len) { return len < 0 ? 0 : len >= kScratchSize ? kScratchSize - 1 : static_cast<uint32_t>(len); }

// The codes 64 to 68 select signed decimal, unsigned decimal, hexadecimal, octal and binary. With
// a kind prefix the value is read through its address by the general converter; otherwise it is a
// 32-bit word.
void RenderInt(Ctx& c, const Directive& d, int32_t code) {
    char text[kScratchSize];
    int32_t len;
    if (d.brace) {
        len = NumToTextDecPt(ArgPtr(c, d), d.kind, code, text, kScratchSize, c.dp, nullptr);
    } else {
        // A plain 32-bit argument: the radix converters give what the
        // general formatter gives for an i32, without its dispatch.
        uint32_t v = ArgWord(c, d);
        switch (code) {
            case 64: len = I32ToDecCStr(static_cast<int32_t>(v), text); break;
            case 65: len = U32ToDecCStr(v, text); break;
            case 66: len = U32ToHexCStr(v, text); break;
            case 67: len = U32ToOctCStr(v, text); break;
            default: len = U32ToBinCStr(v, text); break;
        }
    }
    PutNumber(c.out, d, text, Clip(len));
}

void RenderFloat(Ctx& c, const Directive& d) {
    double value = 0;
    const void* addr;
    NumKind kind;
    if (d.brace) {
        addr = ArgPtr(c, d);
        kind = d.kind;
    } else {
        value = ArgDouble(c, d);
        // The plain double is passed by address too, so both forms share the code below.
        addr = &value;
        kind = kNumDbl;
    }
    int32_t w = static_cast<int32_t>(d.width > 0x7FFF ? 0x7FFF : d.width);
    int32_t p = d.prec;
    // Significant digits: the precision plus one, else the width less 5, else 7, with 17 as the
    // ceiling. "%.3e" gives 4, "%12g" gives 7 and "%8g" gives 3.
    int32_t sig = p >= 0 ? (p >= 16 ? 17 : p + 1) : w > 6 ? (w - 5 < 17 ? w - 5 : 17) : 7;
    int32_t code = sig;
    if (d.conv == 'f' || d.conv == 'F') {
        int32_t decimals = p < 0 ? 6 : p > 63 ? 63 : p;
        // A fixed-point request is passed on as minus the number of decimals, so "%.2f" becomes
        // -2. If the value does not fit in width - 1 characters (18 without a width), the positive
        // digit count from above stays, here 3, and the number is not sent as fixed point.
        if (FixedFormatFits(kind, addr, w ? w - 1 : 18)) code = -decimals;
    }
    char text[kScratchSize];
    int32_t len = NumToTextDecPt(addr, kind, code, text, kScratchSize, c.dp, nullptr);
    PutNumber(c.out, d, text, Clip(len));
}

void PutDec(Sink& out, int32_t v) {
    // The longest text, "-2147483648", has 11 characters, so 16 bytes also leave room for a NUL.
    char t[16];
    out.PutN(t, Clip(I32ToDecCStr(v, t)));
}

// Works on the stack without allocating. The path is written as it is: width, precision and
// justification do not reach this method.
void RenderPath(Ctx& c, Path p) {
    // Laid out like an LStr, a 32-bit count followed directly by the bytes, because it is passed
    // as one below.
    struct {
        int32_t cnt;
        char bytes[kPathTextMax];
    } text;
    // The first call goes in with a count of -1 and its result is just checked against the room in
    // bytes; the second goes in with 0 and produces the text that is printed.
    text.cnt = -1;
    FPathToText(p, reinterpret_cast<LStr*>(&text));
    if (text.cnt <= 0 || text.cnt > kPathTextMax) return;  // too long: printed as nothing
    text.cnt = 0;
    FPathToText(p, reinterpret_cast<LStr*>(&text));
    if (text.cnt > 0) c.out.PutN(text.bytes, static_cast<uint32_t>(text.cnt > kPathTextMax ? kPathTextMax : text.cnt));
}

// Fetches the directive's argument and writes it to the sink. DoDirective calls this in a
// sequential pass or in the bound positional pass, not while kinds are being collected.
void Render(Ctx& c, const Directive& d) {
    Sink& out = c.out;
    switch (d.conv) {
        case 'd': RenderInt(c, d, 64); break;
        case 'u': RenderInt(c, d, 65); break;
        case 'x': RenderInt(c, d, 66); break;
        case 'o': RenderInt(c, d, 67); break;
        case 'b': RenderInt(c, d, 68); break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': RenderFloat(c, d); break;
        case 's': {
            const char* s = static_cast<const char*>(ArgPtr(c, d));
            uint32_t len = 0;
            if (s) {
                // With a budget only the first max(width, budget) bytes can
                // matter, so a text without a NUL is not read past them.
                if (d.prec >= 0) {
                    // The width counts because the padding is worked out from the length found
                    // here. For "abcdefghij" in "%8.3s" the scan stops at 8, the padding is 0 and
                    // "abc" prints; stopping at 3 would give 5 pad characters, and blanks would
                    // use up the budget.
                    size_t cap = d.width > static_cast<uint32_t>(d.prec) ? d.width : static_cast<uint32_t>(d.prec);
                    len = static_cast<uint32_t>(strnlen(s, cap));
                } else {
                    size_t n = strlen(s);
                    len = n > kCountMax ? kCountMax : static_cast<uint32_t>(n);
                }
            }
            PutText(out, d, s ? s : "", len);
            break;
        }
        case 'H': {
            LStrHandle h = static_cast<LStrHandle>(const_cast<void*>(ArgPtr(c, d)));
            // A handle points to the string's pointer, so both levels may be null; either one
            // prints as an empty field.
            PutLStr(out, d, h ? *h : nullptr);
            break;
        }
        case 'P': PutLStr(out, d, static_cast<const LStr*>(ArgPtr(c, d))); break;
        case 'p': {
            const void* ptr = ArgPtr(c, d);
            if (d.longFlag || d.brace) {
                PutLStr(out, d, static_cast<const LStr*>(ptr));
            } else {
                // A short string starts with its length byte, so its text begins one byte further
                // on and holds at most 255 characters.
                const uint8_t* ps = static_cast<const uint8_t*>(ptr);
                PutText(out, d, ps ? reinterpret_cast<const char*>(ps + 1) : "", ps ? ps[0] : 0);
            }
            break;
        }
        case 'c': {
            uint32_t v = ArgWord(c, d);
            // A width of 2 or 4 means that many characters packed into the word, lowest byte
            // first: 0x44434241 in "%4c" prints "ABCD". Other widths are ignored and the low byte
            // alone is written.
            if (d.width == 2 || d.width == 4) {
                char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                             static_cast<char>(v >> 24)};
                PutText(out, d, b, d.width);
            } else {
                out.Put(static_cast<char>(v));
            }
            break;
        }
        case 'q':
        case 'Q': {
            Point pt = ArgPoint(c, d);
            // Horizontal comes first: h = 3, v = 7 prints "(3,7)" with 'q' and "hv(3,7)" with 'Q'.
            if (d.conv == 'Q') out.PutN("hv", 2);
            out.Put('(');
            PutDec(out, pt.h);
            out.Put(',');
            PutDec(out, pt.v);
            out.Put(')');
            break;
        }
        case 'r':
        case 'R': {
            const Rect* r = static_cast<const Rect*>(ArgPtr(c, d));
            // A null rectangle prints nothing, but its argument has already been taken, so later
            // directives stay in step.
            if (!r) break;
            if (d.conv == 'R') out.PutN("tlbr", 4);
            out.Put('(');
            PutDec(out, r->top);
            out.PutN(", ", 2);
            PutDec(out, r->left);
            out.PutN(", ", 2);
            PutDec(out, r->bottom);
            out.PutN(", ", 2);
            PutDec(out, r->right);
            out.Put(')');
            break;
        }
        case 'z': RenderPath(c, static_cast<Path>(const_cast<void*>(ArgPtr(c, d)))); break;
    }
}

// Must list the same letters as the cases in Render. A letter listed here alone would be accepted,
// print nothing and leave its argument in the list, shifting those of the directives that follow.
bool KnownConversion(char ch) {
    switch (ch) {
        case 'd': case 'u': case 'x': case 'o': case 'b':
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        case 's': case 'H': case 'P': case 'p': case 'c':
        case 'q': case 'Q': case 'r': case 'R': case 'z': return true;
    }
    return false;
}

// Reads one directive after its '%' and carries it out; false stops the
// call (a format error, already reported).
bool DoDirective(Ctx& c, const char** pp, const char* end) {
    const char* p = *pp;
    Directive d;
    d.left = d.brace = d.longFlag = false;
    d.pad = ' ';
    d.conv = 0;
    d.arg = -1;
    d.width = 0;
    d.prec = -1;
    d.kind = kNumNone;

    // A parameter number is recognised only while no sequential directive
    // has been seen; after one its digits read as a width.
    if (!c.sequential && IsDec(*p)) {
        // Looks ahead with q and moves p only if a '$' follows, so the digits of "%5d" are still
        // there to be read as a width.
        const char* q = p;
        uint32_t n = 0;
        while (q < end && IsDec(*q)) n = AddDigit(n, *q++);
        if (q < end && *q == '$') {
            if (n < 1 || n > kPosArgCount) return FormatError(__LINE__, "SPrintf: parameter number out of range");
            // Happens once per call. In the second pass the flag is already set, so the values
            // bound in between are not wiped.
            if (!c.positional) {
                c.positional = true;
                memset(&c.tab, 0, sizeof c.tab);
            }
            d.arg = static_cast<int32_t>(n) - 1;
            p = q + 1;
        }
    }
    if (d.arg < 0) {
        // A sequential fetch would advance the list that PosArgBind must later read from its first
        // argument, so the two styles cannot share a format.
        if (c.positional) {
            DBPrintf("Can't mix ANSI and %%n$ specifiers");
            return FormatError(__LINE__, "SPrintf: positional and sequential directives mixed");
        }
        c.sequential = true;
    }

    if (p == end) return FormatError(__LINE__, "SPrintf: format ends inside a directive");
    if (*p == '-') {
        // A format ending right after "%-" is no error: a '-' is written and the pass ends
        // normally.
        if (p + 1 == end) {
            c.out.Put('-');
            *pp = end;
            return true;
        }
        d.left = true;
        ++p;
    }
    // The '0' is not consumed; the width loop reads it as a leading digit, so "%05d" gives pad '0'
    // and width 5.
    if (p < end && *p == '0') d.pad = '0';
    while (p < end && IsDec(*p)) d.width = AddDigit(d.width, *p++);
    if (p < end && *p == '.') {
        ++p;
        uint32_t prec = 0;
        while (p < end && IsDec(*p)) prec = AddDigit(prec, *p++);
        // A '.' without digits means a precision of 0, not an absent one, so "%.s" prints nothing.
        d.prec = static_cast<int32_t>(prec);
    }
    if (p == end) return FormatError(__LINE__, "SPrintf: format ends inside a directive");
    if (*p == '{') {
        ++p;
        if (p == end) return FormatError(__LINE__, "SPrintf: format ends inside a directive");
        if (*p == '*') {
            ++p;
            // The kind would have to be fetched during the first pass, before any parameter is
            // bound.
            if (c.positional) return FormatError(__LINE__, "SPrintf: kind argument in a positional format");
            // The kind stands in the argument list ahead of the value's address, which Render
            // fetches afterwards. Its low four bits are what counts.
            NumKind k = static_cast<NumKind>(va_arg(c.ap, uint32_t) & 0xFFFF) & 15;
            if (k < kNumI8 || k > kNumCExt) return FormatError(__LINE__, "SPrintf: bad numeric kind argument");
            d.kind = k;
        } else {
            if (end - p < 2) return FormatError(__LINE__, "SPrintf: format ends inside a directive");
            d.kind = KindOfPair(p[0], p[1]);
            if (d.kind == kNumNone) return FormatError(__LINE__, "SPrintf: unknown kind prefix");
            p += 2;
        }
        // The closing brace is optional: "%{uBd" reads the same as "%{uB}d".
        if (p < end && *p == '}') ++p;
        d.brace = true;
    } else if (*p == 'l') {
        d.longFlag = true;
        ++p;
    }
    if (p == end) return FormatError(__LINE__, "SPrintf: format ends inside a directive");
    d.conv = *p++;
    if (!KnownConversion(d.conv)) return FormatError(__LINE__, "SPrintf: unknown conversion");
    *pp = p;

    // The first positional pass records kinds and neither fetches nor prints; values are available
    // once PosArgBind has run.
    if (c.positional && !c.bound) return PosArgSetKind(c.tab, d.arg, PosKindOf(d));
    Render(c, d);
    return true;
}

// One pass over the format; false when a format error stopped it.
bool Pass(Ctx& c, const char* fmt, int32_t fmtLen) {
    const char* p = fmt;
    const char* end = fmt + fmtLen;
    Sink& out = c.out;
    while (p < end) {
        // Characters are one byte on the board (NextCharOffset always
        // advances by one), so a run of plain text is copied as it is.
        const char* run = p;
        while (p < end && *p != '%' && *p != '\\') ++p;
        if (p > run) out.PutN(run, static_cast<uint32_t>(p - run));
        if (p == end) break;
        if (*p == '\\') {
            uint8_t ch = ParseEscChar(&p, end);
            // An escape that yields 10, written as backslash-n or backslash-0A, becomes CR LF. A
            // raw newline byte in the format is copied as plain text and gets no CR.
            if (ch == 10) out.Put(13);
            out.Put(static_cast<char>(ch));
            continue;
        }
        ++p;  // the '%'
        // A lone '%' at the very end stands for itself, so "100%" prints unchanged.
        if (p == end) {
            out.Put('%');
            break;
        }
        if (*p == '%') {
            out.Put('%');
            ++p;
            continue;
        }
        const char* q = p;
        uint8_t dp;
        // Handled before ParseDecPtSpec, which would read gDecimalPoint again. Using the value
        // saved for the call keeps both positional passes alike even if the global changes in
        // between.
        if (*q == ';') {
            c.dp = c.globalDp;
            p = q + 1;
            continue;
        }
        // Tried before DoDirective because punctuation can start either form: "%.;" sets the
        // point, while "%.2f" has no ';' after the '.' and falls through with p unmoved.
        if (ParseDecPtSpec(&q, end, &dp)) {
            c.dp = dp;
            p = q;
            continue;
        }
        if (!DoDirective(c, &p, end)) return false;
    }
    return true;
}

// Returns the bytes written or, with a null buf, the bytes needed. A format error ends the output
// at that point and the bytes so far are returned; a failed binding returns 0 even if the first
// pass wrote plain text.
int32_t Format(char* buf, uint32_t size, const char* fmt, int32_t fmtLen, va_list args) {
    Ctx c;
    c.out.start = buf;
    c.out.size = buf ? size : 0;
    c.out.Reset();
    c.globalDp = gDecimalPoint;
    c.dp = c.globalDp;
    c.sequential = c.positional = c.bound = false;
    if (!fmt || fmtLen <= 0) return 0;
    va_copy(c.ap, args);
    // A format error in the first pass skips binding, since the recorded kinds would be
    // incomplete.
    if (Pass(c, fmt, fmtLen) && c.positional) {
        if (!PosArgBind(c)) {
            va_end(c.ap);
            return 0;
        }
        // The second pass writes over what the first one wrote, starting
        // again from the call's global decimal point.
        c.bound = true;
        c.out.Reset();
        c.dp = c.globalDp;
        Pass(c, fmt, fmtLen);
    }
    va_end(c.ap);
    return static_cast<int32_t>(c.out.count);
}

// A null format has length 0, which Format turns into an empty result.
int32_t FmtLen(ConstCStr fmt) {
    if (!fmt) return 0;
    size_t n = strlen(fmt);
    return n > kCountMax ? static_cast<int32_t>(kCountMax) : static_cast<int32_t>(n);
}

// A handle's text must have come out as long as it measured.
void CheckLength(int32_t measured, int32_t written, int32_t line) {
    if (measured != written) DBAssert(kSrc, line, "SPrintf: text length differs from its measure", kEmptyCtx);
}

}  // namespace

// ---- the engine and its front ends ----

extern "C" int32_t SPrintfv(CStr buf, int32_t size, ConstCStr fmt, int32_t fmtLen, va_list args) {
    // Checked before the cast below, which would turn a negative size into a huge unsigned one.
    if (buf && size <= 0) return 0;
    return Format(buf, buf ? static_cast<uint32_t>(size) : 0, fmt, fmtLen, args);
}

extern "C" int32_t SPrintf(CStr buf, ConstCStr fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = Format(buf, kCountMax, fmt, FmtLen(fmt), ap);
    va_end(ap);
    // After a format error n is the length written so far, so the buffer still ends in a NUL at
    // the right place.
    if (buf) buf[n] = 0;
    return n;
}

extern "C" int32_t SNPrintf(CStr buf, int32_t size, ConstCStr fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = SPrintfv(buf, size, fmt, FmtLen(fmt), ap);
    va_end(ap);
    return n;
}

extern "C" int32_t SPrintfp(CStr buf, ConstPStr fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The format's first byte is its length and the text follows it, so it may itself contain NUL
    // bytes.
    int32_t n = Format(buf, kCountMax, reinterpret_cast<const char*>(fmt ? fmt + 1 : nullptr), fmt ? fmt[0] : 0, ap);
    va_end(ap);
    if (buf) buf[n] = 0;
    return n;
}

namespace {
int32_t PPrintfCore(PStr out, const char* fmt, int32_t fmtLen, va_list ap) {
    // The text goes after the length byte, so out needs up to 256 bytes in total.
    int32_t n = Format(out ? reinterpret_cast<char*>(out + 1) : nullptr, 255, fmt, fmtLen, ap);
    // Matters when out is null: counting has no limit, and the result must match what a real short
    // string could hold.
    if (n > 255) n = 255;
    if (out) out[0] = static_cast<uint8_t>(n);
    return n;
}
}  // namespace

extern "C" int32_t PPrintf(PStr out, ConstCStr fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = PPrintfCore(out, fmt, FmtLen(fmt), ap);
    va_end(ap);
    return n;
}

extern "C" int32_t PPrintfp(PStr out, ConstPStr fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = PPrintfCore(out, reinterpret_cast<const char*>(fmt ? fmt + 1 : nullptr), fmt ? fmt[0] : 0, ap);
    va_end(ap);
    return n;
}

extern "C" int32_t PPrintfv(PStr out, ConstCStr fmt, va_list args) {
    return PPrintfCore(out, fmt, FmtLen(fmt), args);
}

extern "C" MgErr LStrPrintf(LStrHandle h, ConstCStr fmt, ...) {
    // Refused before anything is measured, since there is nothing to resize.
    if (!h) return mgArgErr;
    int32_t fmtLen = FmtLen(fmt);
    va_list ap;
    va_start(ap, fmt);  // Format works on its own copy, so ap serves both passes
    int32_t len = Format(nullptr, 0, fmt, fmtLen, ap);
    // The extra 4 bytes hold the count. The limit keeps len + 4 from overflowing and also rejects
    // a measure that saturated.
    MgErr err = len > static_cast<int32_t>(kCountMax) - 4 ? mFullErr
                                                          : DSSetHandleSize(reinterpret_cast<UHandle>(h), len + 4);
    if (err == noErr) {
        // The string pointer is read from the handle after the resize, because resizing may move
        // the block.
        int32_t n = Format(reinterpret_cast<char*>((*h)->str), static_cast<uint32_t>(len), fmt, fmtLen, ap);
        CheckLength(len, n, __LINE__);
        (*h)->cnt = n;
    }
    va_end(ap);
    return err;
}

extern "C" UHandle HPrintf(UHandle h, ConstCStr fmt, ...) {
    int32_t fmtLen = FmtLen(fmt);
    va_list ap;
    va_start(ap, fmt);  // Format works on its own copy, so ap serves both passes
    int32_t len = Format(nullptr, 0, fmt, fmtLen, ap);
    UHandle out = h;
    // A saturated measure is refused, which also keeps len + 1 from overflowing. The result is
    // then h as it came in, null included.
    bool ok = len < static_cast<int32_t>(kCountMax);
    if (ok && !h) {
        out = AZNewHandle(len + 1);
        ok = out != nullptr;
    } else if (ok) {
        ok = AZSetHandleSize(h, len + 1) == noErr;
    }
    if (ok) {
        // Read from the handle after the allocation or resize, which may have moved the block. The
        // byte beyond len is kept for the NUL.
        char* text = reinterpret_cast<char*>(*out);
        int32_t n = Format(text, static_cast<uint32_t>(len), fmt, fmtLen, ap);
        CheckLength(len, n, __LINE__);
        text[n] = 0;
    }
    va_end(ap);
    return out;
}

namespace {
// Null means that FPrintf writes through FMWrite.
PrintfFileWriter gFileWriter = nullptr;

MgErr PrintfFMWrite(FileRefnum f, int32_t count, int32_t* written, const void* buf) {
    if (gFileWriter) return gFileWriter(f, count, written, buf);
    return FMWrite(f, count, written, buf);
}
}  // namespace

extern "C" int32_t FPrintf(FileRefnum f, ConstCStr fmt, ...) {
    int32_t fmtLen = FmtLen(fmt);
    va_list ap;
    va_start(ap, fmt);  // Format works on its own copy, so ap serves both passes
    int32_t len = Format(nullptr, 0, fmt, fmtLen, ap);
    int32_t result = -1;
    // An empty text still asks for one byte, so a null block means that the allocation failed.
    UPtr block = DSNewPtr(len > 0 ? len : 1);
    if (block) {
        int32_t n = Format(reinterpret_cast<char*>(block), static_cast<uint32_t>(len), fmt, fmtLen, ap);
        CheckLength(len, n, __LINE__);
        int32_t written = 0;
        // An empty text makes no write call and returns 0.
        MgErr err = n > 0 ? PrintfFMWrite(f, n, &written, block) : noErr;
        // A short write counts as failure even if the writer reports no error, so a result other
        // than -1 means the whole text was taken.
        if (err == noErr && written >= n) result = n;
        DSDisposePtr(block);
    }
    va_end(ap);
    return result;
}

extern "C" int32_t SPrintfvSized(CStr buf, int32_t size, ConstCStr fmt, va_list args) {
    if (!buf) return Format(nullptr, 0, fmt, FmtLen(fmt), args);
    if (size <= 0) return 0;
    // One byte is held back for the NUL. A size of 1 leaves no room at all, yet the buffer is not
    // null, so nothing is counted and an empty string results.
    int32_t n = Format(buf, static_cast<uint32_t>(size - 1), fmt, FmtLen(fmt), args);
    buf[n] = 0;
    return n;
}

extern "C" int32_t SPrintfSized(CStr buf, int32_t size, ConstCStr fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = SPrintfvSized(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// ---- shared parsers ----

extern "C" uint8_t ParseEscChar(ConstCStr* text, ConstCStr end) {
    const char* p = *text;
    if (p >= end) return 0;
    uint8_t ch = static_cast<uint8_t>(*p++);
    // A backslash with nothing after it stands for itself.
    if (ch != '\\' || p == end) {
        *text = p;
        return ch;
    }
    char e = *p++;
    // Valid only for characters that IsHexUpper accepts.
    auto hex = [](char x) { return static_cast<uint8_t>(IsDec(x) ? x - '0' : x - 'A' + 10); };
    // One or two upper-case digits form a byte: "41" gives 4 << 4 | 1 = 65, and "4g" gives 4 with
    // the 'g' left unread. Lower-case letters are not digits here, which leaves 'b' and 'f' free
    // for the switch below.
    if (IsHexUpper(e)) {
        uint8_t v = hex(e);
        if (p < end && IsHexUpper(*p)) v = static_cast<uint8_t>(v << 4 | hex(*p++));
        *text = p;
        return v;
    }
    *text = p;
    switch (e) {
        case 'b': return 8;
        case 'f': return 12;
        case 'n': return 10;
        case 'r': return 13;
        case 's': return ' ';
        case 't': return 9;
    }
    // Other characters stand for themselves, which is how a doubled backslash yields one.
    return static_cast<uint8_t>(e);
}

// Works on a local pointer and stores it back on success, so a caller can try this first and then
// read the same text as something else.
extern "C" int32_t ParseDecPtSpec(ConstCStr* text, ConstCStr end, uint8_t* out) {
    const char* p = *text;
    if (p >= end || *p == '[' || *p == '%') return 0;
    if (*p == ';') {
        if (out) *out = gDecimalPoint;
        *text = p + 1;
        return 1;
    }
    // The character may be written as an escape: backslash-2C followed by ';' names the comma.
    uint8_t ch = ParseEscChar(&p, end);
    if (p >= end || *p != ';' || !IsPunct(ch)) return 0;
    if (out) *out = ch;
    *text = p + 1;
    return 1;
}

namespace {

// 10^i and 10^-i for i = 0..300, near enough to tell on which side of a
// power of ten a value lies; values close to one are left to log10 itself,
// so the answer is the one log10 gives.
constexpr int kPow10Max = 300;
struct Pow10Doubles {
    double pos[kPow10Max + 1];
    double neg[kPow10Max + 1];
};
// Builds the table at compile time. Repeated multiplying and dividing gathers small rounding
// errors, which is why DigitsWithin does not trust an entry close to its limit. The last step
// reaches 1e301, still within a double's range.
constexpr Pow10Doubles MakePow10() {
    Pow10Doubles t{};
    double p = 1, n = 1;
    for (int i = 0; i <= kPow10Max; ++i) {
        t.pos[i] = p;
        t.neg[i] = n;
        p *= 10;
        n /= 10;
    }
    return t;
}
constexpr Pow10Doubles kPow10 = MakePow10();

// |trunc(log10 a)| <= m, for a finite a > 0.
bool DigitsWithin(double a, int32_t m) {
    if (m < 0) return false;
    if (a >= 1e-300 && a <= 1e300) {
        // No value in this range has an exponent beyond 300, and returning here keeps m + 1 inside
        // the table.
        if (m >= kPow10Max) return true;
        constexpr double kBand = 1e-9;
        if (a >= 1) {
            double lim = kPow10.pos[m + 1];
            if (a < lim * (1 - kBand)) return true;
            if (a > lim * (1 + kBand)) return false;
        } else {
            double lim = kPow10.neg[m + 1];
            if (a > lim * (1 + kBand)) return true;
            if (a < lim * (1 - kBand)) return false;
        }
    }
    // Reached for values outside the table's range and for those within one part in 1e9 of the
    // limit.
    return std::fabs(std::trunc(std::log10(a))) <= m;
}

}  // namespace

// Estimates the characters from the signs, the size of the exponent and, for complex kinds, the
// imaginary part; the number of decimals is not counted. For the double -1234.5 and a maximum of
// 3, the sign leaves 2, the exponent is 3, and the answer is no.
extern "C" Bool32 FixedFormatFits(NumKind kind, const void* value, int32_t maximum) {
    if (!value) return 1;
    int32_t k = kind & 15;
    bool ext = k == kNumExt || k == kNumCExt;
    double x;
    int32_t count = 0;
    if (k == kNumDbl) {
        // Copied bytewise, so the address need not be aligned for a double.
        memcpy(&x, value, sizeof x);
    } else {
        long double re = 0, im = 0;
        NumKindLoadExt(kind, value, &re, &im);
        if (NumKindClass(kind) == kNumClassComplex) {
            double y = static_cast<double>(im);
            if (std::isinf(y)) return ext ? 0 : maximum >= 3;
            if (y == 0) {
                // A zero imaginary part is charged 5 characters; otherwise it is 4, one more for a
                // minus sign, plus the size of its exponent.
                count = 5;
            } else {
                count = 4 + (y < 0 ? 1 : 0);
                if (!std::isnan(y)) count += static_cast<int32_t>(std::fabs(std::trunc(std::log10(std::fabs(y)))));
            }
        }
        x = static_cast<double>(re);
    }
    if (x < 0) ++count;
    if (x == 0) return count + 1 <= maximum;
    // An infinity needs 3 characters, but in the extended kinds it is reported as not fitting
    // whatever the maximum.
    if (std::isinf(x)) return ext ? 0 : maximum >= 3;
    if (std::isnan(x)) return maximum >= 3;
    return DigitsWithin(std::fabs(x), maximum - count);
}

// ---- File output: through the file manager, or a writer a test installs ----
void PrintfSetFileWriter(PrintfFileWriter w) { gFileWriter = w; }
