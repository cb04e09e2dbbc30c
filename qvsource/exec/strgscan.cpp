// Format and scan, the scanning side (strgsupp.h, reports "strgsupp"): the
// token readers, the scanning engine ScanFromStream, the checked scan
// ScanWithFormat, the remainder outputs, and the slots Scan From String
// (564), Scan From File (403) and the single-value scan (572).
#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numkind.h"
#include "mgsource/numtext.h"
#include "mgsource/pathmgr.h"
#include "mgsource/support.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/strgsupp.h"
#include "qvsource/exec/strgsupp_int.h"

using namespace strgsupp;

namespace {

constexpr int64_t kMaxCount = 0x7FFFFFFF;
// Set in a remainder destination when the rest is wanted as a StrSlice, clear when it is wanted in
// a long-string handle. The bit is stripped before the word is used as an address.
constexpr uint32_t kSliceDestBit = 0x80000000u;

// Only A to Z are folded, by setting bit 0x20: 'A' (0x41) becomes 'a' (0x61). Other bytes, such as
// '[', come back unchanged.
inline uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c | 0x20) : c; }
// What ends a token and what SkipBlanks passes.
inline bool IsBlankByte(uint8_t c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n'; }
// The format bytes that skip blanks.
inline bool IsFormatBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\f'; }

inline int32_t Left(ByteStream* s) { return s->ByteStreamRemaining(); }

// Zeros, or the default's bytes, into an output of size bytes.
void StoreDefault(void* out, const void* def, int32_t size) {
    // The default may be the output itself; its value is then already in place.
    if (!out || out == def || size <= 0) return;
    if (def) memmove(out, def, static_cast<size_t>(size));
    else memset(out, 0, static_cast<size_t>(size));
}

}  // namespace

// ---- the token readers ----

namespace {

// Passes the bytes for which take() holds, up to limit of them, reading
// them a block at a time (a call of the stream for each byte would cost
// more than the test); the count passed.
template <class Take>
int32_t PassWhile(ByteStream* s, int32_t limit, Take take) {
    int32_t n = 0;
    uint8_t first = 0;
    if (limit <= 0 || s->Peek(&first) != noErr || !take(first)) return 0;  // most runs are empty
    uint8_t buf[64];
    while (n < limit) {
        int32_t want = limit - n < static_cast<int32_t>(sizeof buf) ? limit - n : static_cast<int32_t>(sizeof buf);
        // Asking for no more than the stream has left lets a shorter read than asked for mean that
        // it cannot go on, which ends the loop below.
        if (want > Left(s)) want = Left(s);
        if (want <= 0) break;
        int32_t got = 0;
        s->ReadBytes(want, &got, buf);
        int32_t i = 0;
        while (i < got && take(buf[i])) ++i;
        n += i;
        if (i < got) {
            // Seeks are relative. If 64 bytes were read and the first 10 accepted, this moves back
            // 54, so the stream stands on the first byte refused.
            s->Seek(i - got);
            break;
        }
        if (got < want) break;
    }
    return n;
}

}  // namespace

void SkipBlanks(ByteStream* s, int32_t* count) {
    int32_t n = PassWhile(s, INT32_MAX, IsBlankByte);
    if (count) *count = n;
}

// Leaves the stream behind the token. A caller that wants the bytes themselves must seek back by
// the count, as ScanToken does.
void CountTokenChars(ByteStream* s, int32_t width, int32_t* count) {
    *count = PassWhile(s, width, [](uint8_t b) { return !IsBlankByte(b); });
}

// Only the set decides where the run ends: a blank that the set accepts is part of it.
void CountSetChars(ByteStream* s, const ScanCharSet* set, int32_t width, int32_t* count) {
    *count = PassWhile(s, width, [set](uint8_t b) { return set->accepts[b]; });
}

int32_t MatchItemName(ByteStream* s, ConstPStr name, int32_t width, const ScanCharSet* set, Bool32* matched) {
    *matched = 0;
    // The return value reports only a negative width; whether the name was found is told by
    // *matched.
    if (width < 0) return 1;
    int32_t len = name[0];
    if (len > width || len > Left(s)) return 0;
    uint8_t buf[256];
    int32_t got = 0;
    s->ReadBytes(len, &got, buf);
    // This is a look ahead: the position is restored whether or not the name matches, so ScanEnum
    // can try one item after another at the same place and consume the winner itself.
    if (got) s->Seek(-got);
    if (got != len || memcmp(buf, name + 1, static_cast<size_t>(len)) != 0) return 0;
    // With a set, a name counts only if the set accepts each of its bytes.
    if (set)
        for (int32_t i = 0; i < len; ++i)
            if (!set->accepts[buf[i]]) return 0;
    *matched = 1;
    return 0;
}

MgErr ReadIntoLStr(ByteStream* s, int32_t count, LStrHandle* out, Bool32 lineEnds) {
    if (count < 0) return mgArgErr;
    // Without an output the bytes are still passed, so that the scan goes on at the right place.
    if (!out) return s->Seek(count);
    LStrHandle h = LoadWord<LStrHandle>(out);
    if (count == 0 && !h) return noErr;
    MgErr err = DSSetHSzOrNew(reinterpret_cast<UHandle*>(&h), count + 4);
    // The handle is written back before the error is looked at, since the call above works on a
    // local copy and may have put a new handle there.
    StoreWord(out, h);
    if (err) return err;
    int32_t got = 0;
    err = s->ReadBytes(count, &got, (*h)->str);
    (*h)->cnt = got;
    if (lineEnds && got > 0) {
        UHandle block = reinterpret_cast<UHandle>(h);
        // The line-end conversion runs to the end of the block, so after a short read the block is
        // first cut to the bytes that arrived; otherwise stale bytes would be converted as text.
        MgErr e = got == count ? noErr : DSSetHandleSize(block, got + 4);
        if (!e) e = HLineEndsToLF(block, 4, 0, 0);  // the text is the block from 4 to its end
        // Turning CR LF into LF shortens the text, so the count is taken again from the block:
        // "a\r\nb" goes from 4 to 3.
        if (!e) (*h)->cnt = DSGetHandleSize(block) - 4;
        // An error of the read takes precedence over one of the conversion.
        if (!err) err = e;
    }
    return err;
}

namespace {

// One number of a complex text at p: digits with a decimal point and
// digits, an exponent with its sign; the end, or p when there is none.
const uint8_t* ComplexNumberEnd(const uint8_t* p, const uint8_t* end, uint8_t dp) {
    const uint8_t* q = p;
    int32_t digits = 0;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) ++digits;
    if (q < end && *q == dp)
        for (++q; q < end && *q >= '0' && *q <= '9'; ++q) ++digits;
    // Digits on either side of the point are enough, so "5." and ".5" are numbers while a lone "."
    // is not.
    if (digits == 0) return p;
    if (q < end && (*q == 'e' || *q == 'E')) {
        const uint8_t* r = q + 1;
        if (r < end && (*r == '+' || *r == '-')) ++r;
        // An exponent is taken only when a digit follows it: "2e+" ends after the 2, and the "e+"
        // stays for whatever reads next.
        if (r < end && *r >= '0' && *r <= '9') {
            while (r < end && *r >= '0' && *r <= '9') ++r;
            q = r;
        }
    }
    return q;
}

// Unlike SkipBlanks, this stops at a line end, so the parts of a complex number must stand on one
// line.
const uint8_t* SkipNumberBlanks(const uint8_t* p, const uint8_t* end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p;
}

}  // namespace

int32_t ComplexTextLength(ByteStream* s, int32_t width, uint8_t decPt, MgErr* error) {
    if (error) *error = noErr;
    uint8_t buf[kStreamNumMax];
    int32_t n = width < kStreamNumMax ? width : kStreamNumMax;
    if (n > Left(s)) n = Left(s);
    if (n <= 0) return 0;
    int32_t got = 0;
    MgErr err = s->ReadBytes(n, &got, buf);
    // The text is only measured: the stream goes back to where it was, and the caller consumes the
    // length returned.
    if (got) s->Seek(-got);
    if (err && error) *error = err;
    const uint8_t *p = buf, *end = buf + got;
    p = SkipNumberBlanks(p, end);
    if (p < end && (*p == '+' || *p == '-')) p = SkipNumberBlanks(p + 1, end);
    const uint8_t* first = ComplexNumberEnd(p, end, decPt);
    if (first == p) return 0;
    const uint8_t* q = SkipNumberBlanks(first, end);
    // A number followed directly by 'i' is a purely imaginary value. Lengths count from buf, so
    // leading blanks and the sign are included.
    if (q < end && *q == 'i') return static_cast<int32_t>(q + 1 - buf);
    if (q < end && (*q == '+' || *q == '-')) {
        const uint8_t* r = SkipNumberBlanks(q + 1, end);
        const uint8_t* second = ComplexNumberEnd(r, end, decPt);
        // The second part counts only when it is a number and ends in 'i'. "1 + 2i" measures 6,
        // but "1 + 2" measures 1 and leaves " + 2" unread.
        if (second != r) {
            r = SkipNumberBlanks(second, end);
            if (r < end && *r == 'i') return static_cast<int32_t>(r + 1 - buf);
        }
    }
    return static_cast<int32_t>(first - buf);
}

namespace {

MgErr ScanEnum(ByteStream* s, const ScanCharSet* set, int32_t width, const ArgRef& a, const void* def, void* out) {
    int32_t count = EnumCount(a);
    NumKind kind = static_cast<NumKind>(a.code & 0x0F);
    int32_t best = -1, bestLen = -1;
    // The item names start at byte 6 of the type descriptor, one after another, each a length byte
    // followed by its characters.
    ConstPStr name = a.td + 6;
    for (int32_t i = 0; i < count; ++i, name += name[0] + 1) {
        Bool32 matched = 0;
        MatchItemName(s, name, width, set, &matched);
        // The longest name wins, so "only" is not taken as the item "on". Among equal names the
        // first stays, and an empty name, with length 0 against -1, matches when no other does.
        if (matched && name[0] > bestLen) {
            best = i;
            bestLen = name[0];
        }
    }
    if (best < 0) {
        StoreDefault(out, def, NumKindSize(kind));
        return scanNoMatch;
    }
    // The trials left the position alone, so the chosen name is consumed here.
    s->Seek(bestLen);
    uint32_t index = static_cast<uint32_t>(best);
    if (out) ConvertNum(kNumU32, &index, kind, out);
    return noErr;
}

bool WordIs(const uint8_t* text, int32_t len, const char* word) {
    // The lengths must agree, so a word does not match as a mere beginning. Only the text is
    // folded, so word must be given in lower case.
    if (static_cast<int32_t>(strlen(word)) != len) return false;
    for (int32_t i = 0; i < len; ++i)
        if (Lower(text[i]) != static_cast<uint8_t>(word[i])) return false;
    return true;
}

// A token of count bytes read as a Boolean word.
MgErr ScanBooleanWord(ByteStream* s, int32_t count, const void* def, void* out) {
    uint8_t dflt = def && LoadWord<uint8_t>(def) ? 1 : 0;
    uint8_t v = dflt;
    MgErr err = noErr;
    if (count == 0) {
        err = scanNoMatch;
    } else if (count == 1) {
        uint8_t b = 0;
        s->ReadByte(&b);
        if (b == 't' || b == 'T' || b == 'y' || b == 'Y') v = 1;
        else if (b == 'f' || b == 'F') v = 0;
    } else {
        uint8_t w[5];
        // Five bytes hold the longest word, "false"; bytes of the token past the fifth are not
        // read here.
        int32_t n = count < 5 ? count : 5, got = 0;
        s->ReadBytes(n, &got, w);
        if (WordIs(w, got, "true") || WordIs(w, got, "on") || WordIs(w, got, "yes")) {
            v = 1;
        } else if (WordIs(w, got, "false") || WordIs(w, got, "off") || WordIs(w, got, "no")) {
            v = 0;
        } else {
            // An unknown word is given back to the stream, and the default, or 0 without one, is
            // stored along with the error.
            s->Seek(-got);
            err = scanNoMatch;
        }
    }
    if (out) StoreWord<uint8_t>(out, v);
    return err;
}

MgErr ScanPathToken(ByteStream* s, int32_t count, const void* def, void* out) {
    MgErr err = count ? noErr : scanNoMatch;
    // An empty token without a default still goes through the conversion, giving the output a path
    // made from empty text, and scanNoMatch is returned all the same.
    if (count || !def) {
        const uint8_t* text = s->Skip(count);
        if (!text && count) return mFullErr;
        if (out) {
            Path p = LoadWord<Path>(out);
            MgErr e = FTextToPath(text, count, &p);
            StoreWord(out, p);
            if (!err) err = e;
        }
        s->ReleaseSkipped();
    }
    // After an empty token the default is copied, unless it is the output itself. An error of the
    // copy replaces scanNoMatch.
    if (err == scanNoMatch && def && out && def != out) {
        MgErr e = CopyPathHandle(LoadWord<Path>(def), static_cast<Path*>(out));
        if (e) err = e;
    }
    return err;
}

}  // namespace

MgErr ScanToken(ByteStream* s, const ScanCharSet* set, int32_t width, uint32_t code, const TD* td,
                Bool32 booleanFlag, const void* defaultValue, void* output, Bool32 lineEnds) {
    // Used-up input is tested before the width, because callers cap the width at what is left; a
    // zero width there means no match, not a bad argument.
    if (Left(s) <= 0) return scanNoMatch;
    if (width < 1) return mgArgErr;
    ArgRef a = ReadArg(td, output);
    a.code = code;
    a.cls = booleanFlag ? ArgClass::boolean : ClassOfCode(code);
    // Enums are matched by name rather than by token, so an item name may contain blanks. Leading
    // blanks are not skipped for them.
    if (a.cls == ArgClass::enumeration) return ScanEnum(s, set, width, a, defaultValue, output);
    if (a.cls != ArgClass::string && a.cls != ArgClass::path && a.cls != ArgClass::boolean) return noErr;
    int32_t count = 0;
    if (set) {
        CountSetChars(s, set, width, &count);
    } else {
        // Blanks are skipped only for a plain word. With a set the run starts right here, and a
        // blank the set refuses gives a count of zero.
        SkipBlanks(s, nullptr);
        CountTokenChars(s, width, &count);
    }
    // Goes back to the start of the token, so the readers below get its bytes; blanks skipped
    // before it stay consumed.
    s->Seek(-count);
    switch (a.cls) {
        case ArgClass::string:
            if (count == 0) return scanNoMatch;
            return ReadIntoLStr(s, count, static_cast<LStrHandle*>(output), lineEnds);
        case ArgClass::path: return ScanPathToken(s, count, defaultValue, output);
        default: return ScanBooleanWord(s, count, defaultValue, output);
    }
}

// ---- the scanning engine ----

namespace {

// The outputs of one scan: one (single) or the pairs of a block with their
// defaults.
struct ScanTargets {
    bool single = false;
    const TD* td = nullptr;
    const void* def = nullptr;
    void* out = nullptr;
    FormatArgBlock* args = nullptr;
    void* const* defaults = nullptr;
    int32_t n = 0;

    // A single value is filled by the first specifier only; a block has room until all n pairs are
    // used.
    bool ValueLeft(int32_t begun) const { return single ? begun == 0 : begun < n; }
    // The i-th output: its TD, output pointer (as data) and default.
    // A null output is read all the same, and dropped.
    ArgRef Output(int32_t i, const void** defOut) const {
        ArgRef o;
        if (single) {
            *defOut = def;
            o = ReadArg(td, out);
        } else {
            FormatArgPair p;
            memcpy(&p, &args->args[i], sizeof p);
            *defOut = defaults ? LoadWord<const void*>(defaults + i) : nullptr;
            o = ReadArg(p.td, p.data);
        }
        // An output without a type descriptor gets the class none, for which ScanSpec neither
        // reads input nor writes.
        o.cls = o.td ? ClassOfCode(o.code) : ArgClass::none;
        return o;
    }
};

// The kind an output stores a number in.
NumKind OutputKind(const ArgRef& o) {
    // The low four bits of the type code are the number kind. A Boolean is handled as one unsigned
    // byte instead.
    return o.cls == ArgClass::boolean ? kNumU8 : static_cast<NumKind>(o.code & 0x0F);
}
int32_t OutputSize(const ArgRef& o) { return NumKindSize(OutputKind(o)); }

// Matches n literal bytes; a mismatch consumes nothing.
MgErr MatchBytes(ByteStream* s, const uint8_t* bytes, int32_t n) {
    if (n == 1) {
        uint8_t b = 0;
        if (s->Peek(&b) != noErr || b != bytes[0]) return scanNoMatch;
        return s->Seek(1);
    }
    uint8_t buf[8];
    if (n > static_cast<int32_t>(sizeof buf)) return scanNoMatch;
    int32_t got = 0;
    s->ReadBytes(n, &got, buf);
    if (got == n && memcmp(buf, bytes, static_cast<size_t>(n)) == 0) return noErr;
    // A partial or different match is given back in full, so the caller's position is that of the
    // mismatch.
    if (got) s->Seek(-got);
    return scanNoMatch;
}

// The 64-bit integer at the position, within the width: its digits are
// measured and read whole, so a value printed from a 64-bit kind reads back.
bool Read64(ByteStream* s, int32_t width, uint8_t conv, NumKind kind, uint64_t* v) {
    uint8_t buf[kStreamNumMax];
    int32_t n = width < kStreamNumMax ? width : kStreamNumMax;
    if (n > Left(s)) n = Left(s);
    int32_t got = 0;
    if (n > 0) s->ReadBytes(n, &got, buf);
    // The bytes are only looked at: until the digits are known to be there the stream stays put,
    // so returning false consumes nothing.
    if (got) s->Seek(-got);
    int32_t radix = conv == 'x' ? 16 : conv == 'o' ? 8 : conv == 'b' ? 2 : 10;
    const uint8_t *p = buf, *end = buf + got;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // Every conversion but 'u' takes a sign, and a sign without a digit after it is no number.
    if (conv != 'u' && p < end && (*p == '+' || *p == '-')) ++p;
    const uint8_t* digits = p;
    for (; p < end; ++p) {
        uint8_t c = Lower(*p);
        // A byte that is no digit counts as 99, above any radix, and ends the number; '8' does the
        // same in octal.
        int32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
        if (d >= radix) break;
    }
    if (p == digits) return false;
    int32_t code = conv == 'x' ? kDispHex : conv == 'o' ? kDispOct : conv == 'b' ? kDispBin : conv == 'u' ? kDispUDec : kDispDec;
    // The length runs from buf, so it covers the blanks and the sign as well as the digits.
    int32_t len = static_cast<int32_t>(p - buf);
    // Unsigned conversions read every 64 bits, as the 32-bit ones read 32.
    IntTextToNum(buf, len, conv == 'd' ? kind : kNumU64, v, code);
    s->Seek(len);
    return true;
}

int32_t Read32(ByteStream* s, int32_t width, uint8_t conv, NumKind kind, Bool32* ok) {
    switch (conv) {
        case 'd': return StreamDecToNum(s, width, kind, ok);
        case 'u': return StreamUDecToNum(s, width, kind, ok);
        case 'x': return StreamHexToNum(s, width, kind, ok);
        case 'o': return StreamOctToNum(s, width, kind, ok);
        // Only 'b' gets here: ScanNumber lets nothing but the five integer letters through while
        // input is left.
        default: return StreamBinToNum(s, width, kind, ok);
    }
}

// After a value was read: a Boolean is 0 or 1, an enum index within its items.
void SettleOutput(const ArgRef& o, void* out) {
    if (!out) return;
    if (o.cls == ArgClass::boolean) {
        StoreWord<uint8_t>(out, LoadWord<uint8_t>(out) ? 1 : 0);
    } else if (o.cls == ArgClass::enumeration) {
        uint32_t v = 0;
        NumKind kind = OutputKind(o);
        ConvertNum(kind, out, kNumU32, &v);
        uint32_t count = static_cast<uint32_t>(EnumCount(o));
        // An index past the end becomes the last item: with 4 items, 9 becomes 3. An enum without
        // items gets 0.
        v = count == 0 ? 0 : v < count ? v : count - 1;
        ConvertNum(kNumU32, &v, kind, out);
    }
}

// An integer conversion: a 32-bit value (64-bit for the 64-bit kinds)
// converted to the output's kind; enums first clamp it to their items.
bool ScanInteger(ByteStream* s, int32_t width, uint8_t conv, const ArgRef& o, void* out) {
    NumKind kind = OutputKind(o);
    if (kind == kNumI64 || kind == kNumU64) {
        // The value is kept in 64 bits and stored as it is, without a conversion that would pass
        // through 32 bits.
        uint64_t v = 0;
        if (!Read64(s, width, conv, kind, &v)) return false;
        if (out) StoreWord(out, v);
        return true;
    }
    bool integerOut = NumKindClass(kind) == kNumClassSigned || NumKindClass(kind) == kNumClassUnsigned;
    // '%d' reads within the output's own range; the other radixes read
    // 32 bits, as printed.
    NumKind reader = conv != 'd' ? kNumU32
                     : o.cls == ArgClass::enumeration || !integerOut ? kNumI32
                                                                     : kind;
    Bool32 ok = 0;
    int32_t v = Read32(s, width, conv, reader, &ok);
    if (!ok) return false;
    if (o.cls == ArgClass::enumeration) {
        int64_t count = EnumCount(o);
        // Only '%d' gives a signed index, so "-1" clamps to the first item, whereas FFFFFFFF read
        // by '%x' is 4294967295 and clamps to the last.
        int64_t x = conv == 'd' ? static_cast<int64_t>(v) : static_cast<int64_t>(static_cast<uint32_t>(v));
        x = x < 0 || count == 0 ? 0 : x >= count ? count - 1 : x;
        uint32_t index = static_cast<uint32_t>(x);
        if (out) ConvertNum(kNumU32, &index, kind, out);
        return true;
    }
    // The source kind decides how the 32 bits are understood: FFFFFFFF read by '%x' into a
    // floating output gives 4294967295, not -1.
    if (out) ConvertNum(conv == 'd' ? kNumI32 : kNumU32, &v, kind, out);
    return true;
}

// A floating-point conversion; *consumed: whether input was taken.
MgErr ScanFloat(ByteStream* s, int32_t width, uint8_t conv, const ArgRef& o, const void* def, void* out, bool single,
                uint8_t dp, bool* consumed) {
    NumKind kind = OutputKind(o);
    *consumed = false;
    if (NumKindClass(kind) == kNumClassComplex && !single) {
        MgErr e = noErr;
        int32_t len = ComplexTextLength(s, width, dp, &e);
        // No number is not an error here: *consumed stays false, and ScanNumber decides what that
        // means for the output.
        if (len == 0) return noErr;
        if (!out) {
            *consumed = true;
            return s->Seek(len);
        }
        const uint8_t* text = s->Skip(len);
        if (!text) return mFullErr;
        // The text is converted into a local value and copied on success only, so a failed
        // conversion leaves the output as it was.
        uint8_t value[20];
        Bool32 ok = TextToNumDecPt(text, len, kind, value, 0, nullptr, 0, dp);
        s->ReleaseSkipped();
        if (!ok) {
            s->Seek(-len);
            return noErr;
        }
        memcpy(out, value, static_cast<size_t>(NumKindSize(kind)));
        *consumed = true;
        return noErr;
    }
    if (!out) {
        *consumed = StreamFloatTextLen(s, width, dp) > 0;  // passes the text it measures
        return noErr;
    }
    uint8_t scratch[20];
    // When the output is also its own default, the number is read into scratch first; a failed
    // read then cannot spoil the default.
    void* dst = out == def ? scratch : out;
    int32_t kindWord = kind | (conv == 'p' ? kScanSIFlag : 0);
    if (!StreamToNum(s, width, kindWord, dst, dp)) return noErr;
    if (dst == scratch) memcpy(out, scratch, static_cast<size_t>(NumKindSize(kind)));
    *consumed = true;
    return noErr;
}

// A numeric, enum or Boolean output read as a number.
MgErr ScanNumber(ByteStream* s, const FmtSpec& sp, const ArgRef& o, const void* def, void* out, bool single,
                 uint8_t dp) {
    uint8_t conv = Lower(sp.conv);
    bool integer = conv == 'd' || conv == 'u' || conv == 'x' || conv == 'o' || conv == 'b';
    if (o.cls == ArgClass::number || o.cls == ArgClass::unitNumber) {
        int32_t skipped = 0;
        SkipBlanks(s, &skipped);
        // This makes input of nothing but blanks fail with scanNoMatch, also for a single floating
        // value, which would otherwise take its default without an error.
        if (skipped && Left(s) <= 0) integer = true;  // the blanks were the last input
    }
    int32_t left = Left(s);
    // Measured after the blanks, which therefore do not use up the width. A width of 0 means all
    // that is left.
    int32_t width = sp.width == 0 || sp.width > left ? left : sp.width;
    int32_t size = OutputSize(o);
    if (integer) {
        if (left > 0 && ScanInteger(s, width, conv, o, out)) {
            SettleOutput(o, out);
            return noErr;
        }
        StoreDefault(out, def, size);
        return scanNoMatch;
    }
    bool consumed = false;
    MgErr err = left > 0 ? ScanFloat(s, width, conv, o, def, out, single, dp, &consumed) : noErr;
    if (err) return err;
    if (consumed) {
        SettleOutput(o, out);
        return noErr;
    }
    // A single floating value that finds no number takes its default and reports success; in a
    // block the same case is a mismatch.
    if (single) {
        StoreDefault(out, def, size);
        return noErr;
    }
    // Without a default the output is zeroed; with one it is left alone here.
    if (out && !def) memset(out, 0, static_cast<size_t>(size));
    return scanNoMatch;
}

// One specifier against the input.
MgErr ScanSpec(ByteStream* s, const FmtSpec& sp, const ArgRef& o, const void* def, bool single, uint8_t dp,
               bool lineEnds) {
    void* out = const_cast<void*>(o.data);
    int32_t left = Left(s);
    int32_t width = sp.width == 0 || sp.width > left ? left : sp.width;
    bool setConv = sp.conv == '[';
    bool word = setConv || Lower(sp.conv) == 's';
    ScanCharSet set;
    // The set is built and passed on for '[' only; a null set makes ScanToken read a word ended by
    // a blank.
    if (setConv) BuildScanCharSet(sp, &set);
    switch (o.cls) {
        case ArgClass::none: return noErr;  // never read or written
        case ArgClass::string:
            // The single value takes all the input left.
            if (!setConv && single) return ReadIntoLStr(s, left, static_cast<LStrHandle*>(out), lineEnds);
            return ScanToken(s, setConv ? &set : nullptr, width, o.code, o.td, 0, def, out, lineEnds);
        case ArgClass::path:
            return ScanToken(s, setConv ? &set : nullptr, width, o.code, o.td, 0, def, out, lineEnds);
        case ArgClass::enumeration:
        case ArgClass::boolean:
            // With '%s' or a set, an enum is read by item name and a Boolean as a word. With other
            // conversions both go on to ScanNumber and are read as numbers, then forced into
            // range.
            if (word)
                return ScanToken(s, setConv ? &set : nullptr, width, o.code, o.td, o.cls == ArgClass::boolean, def,
                                 out, lineEnds);
            break;
        default: break;
    }
    // A numeric output ends up here whatever the letter; with '%s' it is read in the floating way,
    // as 's' is none of the integer conversions.
    return ScanNumber(s, sp, o, def, out, single, dp);
}

// An output after a failure: cleared unless it has a default.
void ClearOutput(const ArgRef& o) {
    void* out = const_cast<void*>(o.data);
    if (!out) return;
    switch (o.cls) {
        case ArgClass::none: return;
        case ArgClass::string: CopyLStrHandle(nullptr, static_cast<LStrHandle*>(out)); return;
        case ArgClass::path: CopyPathHandle(nullptr, static_cast<Path*>(out)); return;
        default: memset(out, 0, static_cast<size_t>(OutputSize(o))); return;
    }
}

// The single value's fallback: its default, or an empty value.
void SingleFallback(const ArgRef& o, const void* def) {
    void* out = const_cast<void*>(o.data);
    if (!out || out == def) return;
    switch (o.cls) {
        case ArgClass::none: return;
        case ArgClass::string:
            CopyLStrHandle(def ? LoadWord<LStrHandle>(def) : nullptr, static_cast<LStrHandle*>(out));
            return;
        case ArgClass::path: CopyPathHandle(def ? LoadWord<Path>(def) : nullptr, static_cast<Path*>(out)); return;
        default: StoreDefault(out, def, OutputSize(o)); return;
    }
}

int32_t RunScan(const ScanTargets& t, const uint8_t* fmt, int32_t fmtLen, ByteStream* s, MgErr* error,
                bool lineEnds) {
    // Kept because a failed single scan reports all of the input as unread, whatever was consumed
    // on the way.
    int32_t l0 = Left(s);
    MgErr err = noErr;
    // A directive in the format changes only this local decimal point, so it acts on the items
    // after it and ends with the scan.
    uint8_t dp = gDecimalPoint;
    int32_t begun = 0;
    const uint8_t* p = fmt;
    const uint8_t* end = fmt ? fmt + (fmtLen > 0 ? fmtLen : 0) : nullptr;
    // Input running out also ends the loop, with format possibly left over; the check after the
    // loop judges that rest.
    while (p < end && !err && Left(s) > 0) {
        FmtItem it;
        NextFmtItem(p, end, FmtGrammar::scan, t.ValueLeft(begun), &it);
        p = it.next;
        switch (it.kind) {
            case kFmtLiteral:
                // A plain blank in the format matches any run of blanks, even none, while an
                // escaped one must match exactly. With lineEnds set, a line feed in the format
                // stands for CR LF in the input.
                if (!it.escaped && it.count == 1 && IsFormatBlank(it.byte)) SkipBlanks(s, nullptr);
                else if (lineEnds && it.count == 1 && it.byte == 10) err = MatchBytes(s, reinterpret_cast<const uint8_t*>("\r\n"), 2);
                else err = MatchBytes(s, it.bytes, it.count);
                break;
            case kFmtPercent: err = MatchBytes(s, reinterpret_cast<const uint8_t*>("%"), 1); break;
            case kFmtDirective: dp = it.byte; break;
            case kFmtSpec: {
                const void* def = nullptr;
                // Counted before the specifier is tried, so afterwards begun is the one-based
                // number of the last specifier tried, failed or not.
                ArgRef o = t.Output(begun++, &def);
                err = ScanSpec(s, it.specifier, o, def, t.single, dp, lineEnds);
                break;
            }
        }
    }
    bool failed = err != noErr;
    // Blanks left in the format do no harm. Format "%d %d" on input "5" leaves " %d", whose '%'
    // makes the scan fail even though no item reported an error.
    for (const uint8_t* q = p; !failed && q < end; ++q) failed = !IsBlankByte(*q);
    if (t.single) {
        // A format that reached no specifier also leaves the single value to its default; the
        // error may then still be noErr.
        if (failed || begun == 0) {
            const void* def = nullptr;
            ArgRef o = t.Output(0, &def);
            SingleFallback(o, def);
            if (error) *error = err;
            return l0;
        }
        if (error) *error = noErr;
        return Left(s);
    }
    if (!failed) {
        if (error) *error = noErr;
        return Left(s);
    }
    if (t.defaults) {
        // Outputs whose specifiers were tried keep what they got. Only the later ones are cleared,
        // and those with a default of their own are passed over.
        for (int32_t i = begun; i < t.n; ++i) {
            const void* def = nullptr;
            ArgRef o = t.Output(i, &def);
            if (!def) ClearOutput(o);
        }
    }
    // The one-based number of the output at fault. For "%d %d", input "5" runs out after one
    // specifier and gives 1 + 1 = 2; input "5 x" fails in the second with input left and also
    // gives 2.
    int32_t index = begun + (Left(s) <= 0 || begun == 0 ? 1 : 0);
    StoreWord(&t.args->index, index);
    if (error) *error = err ? err : scanNoMatch;
    return Left(s);
}

ScanTargets ListTargets(FormatArgBlock* args, void* const* defaults, int32_t n) {
    ScanTargets t;
    t.args = args;
    t.defaults = defaults;
    t.n = args ? n : 0;
    return t;
}

}  // namespace

int32_t ScanFromStream(const TD* td, const uint8_t* fmt, int32_t fmtLen, ByteStream* stream, const void* defaults,
                       void* outputs, int32_t n, MgErr* error, Bool32 lineEnds) {
    ScanTargets t;
    // A positive n makes outputs an argument block and defaults an array of pointers, with td
    // unused. Otherwise outputs is the one value that td describes and defaults points to its
    // default.
    if (n > 0) {
        t = ListTargets(static_cast<FormatArgBlock*>(outputs), static_cast<void* const*>(defaults), n);
    } else {
        t.single = true;
        t.td = td;
        t.def = defaults;
        t.out = outputs;
    }
    return RunScan(t, fmt, fmtLen, stream, error, lineEnds != 0);
}

MgErr ScanWithFormat(int32_t ignored, LStrHandle fmt, ByteStream* stream, int32_t n, void* const* defaults,
                     FormatArgBlock* args, Bool32 lineEnds) {
    (void)ignored;
    if (n < 0 || (n > 0 && !args)) return mgArgErr;
    TextView f = HandleText(fmt);
    DefaultFormat def;
    if (f.len > 0) {
        // A format that does not fit the arguments is refused before any input is read, with the
        // check's result negated.
        if (MgErr err = FormatCheckSpecText(f.bytes, f.len, n, args)) return -err;
    } else {
        if (!def.Make(n > 0 ? args->args : nullptr, n)) return mFullErr;
        // The view points into def, which is why def is declared outside this branch and lives
        // until the scan is done.
        f = TextView{def.bytes, def.len};
    }
    // RunScan writes the index only on failure, so zero after the scan means that all went well.
    if (args) StoreWord<int32_t>(&args->index, 0);
    MgErr err = noErr;
    RunScan(ListTargets(args, defaults, n), f.bytes, f.len, stream, &err, lineEnds != 0);
    // For these errors the index speaks for the result: a mismatch at the second output returns
    // -2. Other errors, such as mFullErr, come back as they are.
    if (err == noErr || err == scanNoMatch || err == mgArgErr || err == fEOF) {
        int32_t index = args ? LoadWord<int32_t>(&args->index) : 0;
        return index == 0 ? noErr : -err;
    }
    return err;
}

int32_t ScanFromBuffer(const TD* td, const uint8_t* fmt, int32_t fmtLen, const uint8_t* buffer, int32_t length,
                       const void* defaultValue, void* output, int32_t n) {
    MemByteStream s(const_cast<uint8_t*>(buffer), length);
    // The result is the number of bytes left unread. No error is handed back, and line ends are
    // taken as they stand.
    return ScanFromStream(td, fmt, fmtLen, &s, defaultValue, output, n, nullptr, 0);
}

// ---- remainders ----

MgErr LStrSetTwoPieces(int32_t len1, const uint8_t* bytes1, int32_t len2, const uint8_t* bytes2, LStrHandle* h) {
    if (!h || len1 < 0 || len2 < 0 || (len1 && !bytes1) || (len2 && !bytes2)) return mgArgErr;
    int64_t total = static_cast<int64_t>(len1) + len2;
    // The text and its four-byte count must together fit a signed 32-bit size.
    if (total > kMaxCount - 4) return mFullErr;
    LStrHandle cur = LoadWord<LStrHandle>(h);
    if (!cur) {
        if (total == 0) return noErr;
        cur = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(total) + 4));
        if (!cur) return mFullErr;
        // A new block cannot overlap the pieces, so they are copied directly, and the caller's
        // handle is set only once the string is complete.
        if (len1) memcpy((*cur)->str, bytes1, static_cast<size_t>(len1));
        if (len2) memcpy((*cur)->str + len1, bytes2, static_cast<size_t>(len2));
        (*cur)->cnt = static_cast<int32_t>(total);
        StoreWord(h, cur);
        return noErr;
    }
    UHandle block = reinterpret_cast<UHandle>(cur);
    int32_t size = DSGetHandleSize(block);
    // A piece may lie in the handle's own block, as when the rest of a string replaces that
    // string. The sources are set up before the resize, which may move or cut the block.
    SafeSource one(block, size, bytes1, len1), two(block, size, bytes2, len2);
    if (one.Failed() || two.Failed()) return mFullErr;
    if ((*cur)->cnt != total) {
        if (MgErr err = DSSetHandleSize(block, static_cast<int32_t>(total) + 4)) return err;
    }
    if (len1) memmove((*cur)->str, one.Bytes(), static_cast<size_t>(len1));
    if (len2) memmove((*cur)->str + len1, two.Bytes(), static_cast<size_t>(len2));
    (*cur)->cnt = static_cast<int32_t>(total);
    return noErr;
}

MgErr StoreScanRemainder(int32_t count, const uint8_t* bytes, uint32_t dest) {
    if (dest == 0) return noErr;
    if (dest & kSliceDestBit) {
        // The slice refers to the bytes without copying them, so they must outlive its use.
        StrSlice slice{bytes, count, 1};
        StoreWord(reinterpret_cast<void*>(static_cast<uintptr_t>(dest & ~kSliceDestBit)), slice);
        return noErr;
    }
    return LStrSetTwoPieces(count, bytes, 0, nullptr, reinterpret_cast<LStrHandle*>(static_cast<uintptr_t>(dest)));
}

// ---- the slots ----

namespace {

// Whether a string output of the block holds the handle h, or its block
// holds the bytes at p: writing it would change what is being read.
bool OutputHolds(const ScanTargets& t, LStrHandle h, const uint8_t* p) {
    int32_t count = t.single ? 1 : t.n;
    for (int32_t i = 0; i < count; ++i) {
        FormatArgPair pair = t.single ? FormatArgPair{t.td, t.out} : LoadWord<FormatArgPair>(&t.args->args[i]);
        ArgRef o = ReadArg(pair.td, pair.data);
        if (o.cls != ArgClass::string) continue;
        LStrHandle out = LoadWord<LStrHandle>(o.data);
        if (!out || !*out) continue;
        // The handle itself is compared as well as the address range, since h is passed without a
        // byte pointer when whole strings are checked.
        if (h && out == h) return true;
        UHandle block = reinterpret_cast<UHandle>(out);
        if (p && p >= *block && p < *block + DSGetHandleSize(block)) return true;
    }
    return false;
}

// A private copy of bytes that an output may overwrite.
class PrivateCopy {
  public:
    ~PrivateCopy() {
        if (copy_) DSDisposePtr(copy_);
    }
    // false: out of memory.
    bool Take(const uint8_t** bytes, int32_t len) {
        // With nothing to copy the caller's pointer stays as it is. Otherwise it is redirected to
        // the copy, so this object must live as long as the bytes are read.
        if (len <= 0) return true;
        copy_ = DSNewPtr(len);
        if (!copy_) return false;
        memcpy(copy_, *bytes, static_cast<size_t>(len));
        *bytes = copy_;
        return true;
    }

  private:
    UPtr copy_ = nullptr;
};

// A format handle that an output holds is read from a copy.
struct ScanFormat {
    LStrHandle fmt;
    LStrHandle copy = nullptr;
    ~ScanFormat() {
        if (copy) DSDisposeHandle(reinterpret_cast<UHandle>(copy));
    }
    bool Protect(const ScanTargets& t) {
        if (!fmt || !OutputHolds(t, fmt, nullptr)) return true;
        TextView f = HandleText(fmt);
        // The format is switched to the copy only when the copy was made; the comma then yields
        // true. The destructor frees the copy, so the struct must outlive the scan.
        return LStrSetTwoPieces(f.len, f.bytes, 0, nullptr, &copy) == noErr && (fmt = copy, true);
    }
};

}  // namespace

int32_t ScanFromString(int32_t context, LStrHandle fmt, LStrHandle input, LStrHandle* remaining, int32_t offset,
                       int32_t* offsetOut, int32_t n, void* const* defaults, FormatArgBlock* args) {
    (void)context;
    TextView in = HandleText(input);
    // An offset equal to the length is allowed and leaves an empty rest to scan.
    if (offset < 0 || offset > in.len || n < 1 || !args) return -1;
    ScanTargets t = ListTargets(args, defaults, n);
    ScanFormat f{fmt};
    PrivateCopy copy;
    const uint8_t* base = in.bytes;
    // Both the format and the input may also be string outputs, so each is copied if needed before
    // the scan writes anything.
    if (!f.Protect(t) || (OutputHolds(t, input, nullptr) && !copy.Take(&base, in.len))) return mFullErr;
    MemByteStream s(const_cast<uint8_t*>(base), in.len);
    s.Seek(offset);
    int32_t result = ScanWithFormat(0, f.fmt, &s, n, defaults, args, 0);
    int32_t pos = s.Position();
    if (remaining) {
        // The rest is taken from base, not from the input handle, which an output may have
        // overwritten by now. The position counts from the start of the input, offset included. A
        // failure here replaces the scan's result.
        if (MgErr err = LStrSetTwoPieces(in.len - pos, base ? base + pos : nullptr, 0, nullptr, remaining))
            result = err;
    }
    if (offsetOut) StoreWord(offsetOut, pos);
    return result;
}

int32_t ScanFromFile(int32_t context, LStrHandle fmt, uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut,
                     int32_t n, void* const* defaults, FormatArgBlock* args) {
    (void)context;
    FileRefnum fd = nullptr;
    uint32_t opened = 0;
    MgErr err = OpenSlotFile(refnumOrPath, pathFlag, refnumOut, kFileOpOpen, openReadOnly, &fd, &opened);
    if (!err) {
        ScanFormat f{fmt};
        // Without usable arguments there is no output to guard against; ScanWithFormat then judges
        // n and args itself.
        if (n > 0 && args && !f.Protect(ListTargets(args, defaults, n))) {
            err = mFullErr;
        } else {
            FileByteStream s;  // released before the close: the file stays after the bytes consumed
            err = s.AttachFile(fd);
            if (!err) err = ScanWithFormat(0, f.fmt, &s, n, defaults, args, 1);
        }
    }
    if (opened) {
        MgErr closed = CloseFileRefNum(opened);
        // An error or a negative index from the scan is kept; a failing close is reported only
        // when there was neither.
        if (!err) err = closed;
    }
    return err;
}

MgErr ScanValueFromString(int32_t inputLen, const uint8_t* input, const TD* td, const void* defaultValue, void* output,
                          int32_t fmtLen, const uint8_t* fmt, uint32_t remainder) {
    if (inputLen < 0 || (inputLen > 0 && !input)) return mgArgErr;
    if (!fmt || fmtLen <= 0) {
        // A named type is looked through first, so a named string also gets "%s". Everything else,
        // a missing descriptor included, gets "%g".
        uint32_t code = td ? TDCode(TDSkipNamed(td).Get()) : 0;
        fmt = reinterpret_cast<const uint8_t*>(code == tc::String ? "%s" : "%g");
        fmtLen = 2;
    }
    ScanTargets t;
    t.single = true;
    t.td = td;
    t.def = defaultValue;
    t.out = output;
    PrivateCopy inCopy, fmtCopy;
    const uint8_t* base = input;
    // The input and the format are plain byte pointers here, so only the address ranges of the
    // output's block are checked, with no handle to compare.
    if ((OutputHolds(t, nullptr, input) && !inCopy.Take(&base, inputLen)) ||
        (OutputHolds(t, nullptr, fmt) && !fmtCopy.Take(&fmt, fmtLen)))
        return mFullErr;
    MemByteStream s(const_cast<uint8_t*>(base), inputLen);
    int32_t left = RunScan(t, fmt, fmtLen, &s, nullptr, false);
    // A slice points into the caller's input; a string takes the bytes now.
    const uint8_t* from = remainder & kSliceDestBit ? input : base;
    // Eight bytes of input with 3 left unread give the remainder from offset 5. After a failed
    // scan left is the whole length, so the remainder is the entire input.
    return StoreScanRemainder(left, from ? from + (inputLen - left) : nullptr, remainder);
}
