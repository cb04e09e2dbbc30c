// The small string primitives (see strgprims.h).
#include "qvsource/exec/strgprims.h"

#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numtext.h"
#include "mgsource/support.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataopsint.h"
#include "qvsource/exec/strgsupp.h"

using dataops::Field;
using dataops::Get;
using dataops::Put;

// 0-8 control, 9-13 blank, 14-31 control, 32 blank, then digits, letters
// and punctuation as mgstring's IsDigit, IsUpper, IsLower and IsPunct
// judge them; 127 control.
const uint8_t kCharClassTable[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1,  // 0-15
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 16-31
    2, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,  // ' ' to '/'
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 6, 6, 6,  // '0' to '?'
    6, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  // '@' to 'O'
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 6, 6,  // 'P' to '_'
    6, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,  // '`' to 'o'
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 1,  // 'p' to DEL
};

namespace {

// The number-text buffer of the floating forms.
constexpr int32_t kNumTextSize = 256;

// *result becomes the text right-aligned after fill bytes to the width.
MgErr StoreNumText(LStrHandle* result, int32_t width, const char* text, int32_t len, char fill) {
    if (!result) return mgArgErr;
    // Only the low 16 bits of the width count, read as signed: 0x10005 pads to 5, and a negative
    // width gives just the text.
    int32_t w = static_cast<int16_t>(width);
    int32_t total = w > len ? w : len;
    Field<UHandle> field(result);
    MgErr err = DSSetHSzOrNew(field.addr(), total + 4);
    if (err != noErr) return err;
    LStr* s = reinterpret_cast<LStr*>(**field);
    // For width 6 and the text "-42", three fill bytes come first and the text starts at offset 3.
    // A text wider than the width gets no fill and is stored whole.
    std::memset(s->str, fill, static_cast<size_t>(total - len));
    if (len) std::memcpy(s->str + total - len, text, static_cast<size_t>(len));
    s->cnt = total;
    return noErr;
}

uint32_t KeepValueSize(uint32_t value, int32_t valueSize) {
    // A narrow negative value may arrive sign-extended: -1 as 0xFFFFFFFF keeps FF for size 1 and
    // FFFF for size 2. Any other size keeps all 32 bits.
    return valueSize == 1 ? value & 0xFF : valueSize == 2 ? value & 0xFFFF : value;
}

// No prefix exponent is passed for the engineering form: given one, the
// number text leaves its exponent out for a unit prefix to stand in for,
// and there is none here.
MgErr StoreFloatText(int32_t width, Bool32 sysDecPt, LStrHandle* result, NumKind kind, const void* value,
                     int32_t code) {
    char buf[kNumTextSize];
    int32_t len = NumToTextDecPt(value, kind, code, buf, kNumTextSize, sysDecPt ? gDecimalPoint : '.', nullptr);
    return StoreNumText(result, width, buf, len, ' ');
}

bool IsLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

}  // namespace

extern "C" MgErr NumToDecString(int32_t width, int32_t value, LStrHandle* result) {
    char buf[kIntCStrSize];
    return StoreNumText(result, width, buf, I32ToDecCStr(value, buf), ' ');
}

extern "C" MgErr NumToUDecString(int32_t width, uint32_t value, LStrHandle* result) {
    char buf[kIntCStrSize];
    return StoreNumText(result, width, buf, U32ToDecCStr(value, buf), ' ');
}

extern "C" MgErr NumToHexString(int32_t width, uint32_t value, LStrHandle* result, int32_t valueSize) {
    char buf[kIntCStrSize];
    // The mask comes before the conversion, so value 0x1A2 with size 1 and width 4 gives "00A2".
    return StoreNumText(result, width, buf, U32ToHexCStr(KeepValueSize(value, valueSize), buf), '0');
}

extern "C" MgErr NumToOctString(int32_t width, uint32_t value, LStrHandle* result, int32_t valueSize) {
    char buf[kIntCStrSize];
    return StoreNumText(result, width, buf, U32ToOctCStr(KeepValueSize(value, valueSize), buf), '0');
}

extern "C" MgErr NumToExpString(int32_t width, int32_t precision, Bool32 sysDecPt, LStrHandle* result, NumKind kind,
                                const void* value) {
    int32_t p = static_cast<int16_t>(precision);
    // The exponent form is asked for by a positive code, one more than the precision: 3 gives 4. A
    // negative precision gives 1, and anything above 62 stops at 63.
    int32_t code = p < 0 ? 1 : p + 1 > 63 ? 63 : p + 1;
    return StoreFloatText(width, sysDecPt, result, kind, value, code);
}

extern "C" MgErr NumToFracString(int32_t width, int32_t precision, Bool32 sysDecPt, LStrHandle* result, NumKind kind,
                                 const void* value) {
    int32_t p = static_cast<int16_t>(precision);
    // The fixed form is asked for by zero or a negative code: precision 2 gives -2, a negative
    // precision gives 0, and kDispMinFixed is the lower bound. The sign therefore keeps these
    // codes apart from those of NumToExpString.
    int32_t code = p < 0 ? 0 : -p < kDispMinFixed ? kDispMinFixed : -p;
    return StoreFloatText(width, sysDecPt, result, kind, value, code);
}

extern "C" MgErr NumToEngString(int32_t width, int32_t precision, Bool32 sysDecPt, LStrHandle* result, NumKind kind,
                                const void* value) {
    int32_t code = kDispEngFirst + static_cast<int16_t>(precision);
    // The engineering codes form one run from kDispEngFirst to kDispEngLast. Clamping at both ends
    // keeps an odd precision from selecting a code outside that run.
    code = code < kDispEngFirst ? kDispEngFirst : code > kDispEngLast ? kDispEngLast : code;
    return StoreFloatText(width, sysDecPt, result, kind, value, code);
}

extern "C" MgErr PickLine(int32_t prefixLen, const uint8_t* prefix, int32_t n, int32_t textLen, const uint8_t* text,
                          LStrHandle* result) {
    if (!result) return mgArgErr;
    if (!prefix || prefixLen < 0) prefixLen = 0;
    if (!text || textLen < 0) textLen = 0;
    // These starting values stand for the empty line at the end of the text, which is what a
    // negative n picks.
    int32_t start = textLen, end = textLen;
    if (n >= 0) {
        int32_t p = 0;
        // Each round passes one line and its end. For "a\r\nb" and n = 1, p stops at the CR at 1,
        // moves on by two and picks "b" at 3. When n exceeds the lines there are, p stops at
        // textLen and the line is empty.
        for (int32_t k = 0; k < n && p < textLen; ++k) {
            while (p < textLen && !IsLineEnd(text[p])) ++p;
            // The test of p + 1 keeps a CR in the last byte from reading past the text; it then
            // counts as an end by itself.
            if (p < textLen) p += text[p] == '\r' && p + 1 < textLen && text[p + 1] == '\n' ? 2 : 1;
        }
        start = end = p;
        while (end < textLen && !IsLineEnd(text[end])) ++end;
    }
    int32_t lineLen = end - start;
    // The four bytes held back are those of the count in front of the text; the sum is taken in 64
    // bits because two large lengths could overflow 32.
    if (static_cast<int64_t>(prefixLen) + lineLen > 0x7FFFFFFF - 4) return mFullErr;
    UHandle h = Get<UHandle>(result);
    int32_t block = h ? DSGetHandleSize(h) : 0;
    // The prefix or the text may lie in the result's own block, which the resize below can move or
    // cut. Both sources are therefore set up before it, and their bytes are asked for only after
    // it.
    SafeSource pre(h, block, prefix, prefixLen), line(h, block, text + start, lineLen);
    if (pre.Failed() || line.Failed()) return mFullErr;
    MgErr err = SetLStrLength(result, prefixLen + lineLen);
    // An empty result has nothing to copy, so the handle is not dereferenced.
    if (err != noErr || prefixLen + lineLen == 0) return err;
    LStr* s = *Get<LStrHandle>(result);
    if (prefixLen) std::memmove(s->str, pre.Bytes(), static_cast<size_t>(prefixLen));
    if (lineLen) std::memmove(s->str + prefixLen, line.Bytes(), static_cast<size_t>(lineLen));
    return noErr;
}

extern "C" int32_t StrSliceCompare(const StrSlice* a, const StrSlice* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    // A negative length counts as zero, so the difference returned below cannot overflow. "abc"
    // against "abcde" agrees over 3 bytes and gives 3 - 5 = -2.
    int32_t na = a->length > 0 ? a->length : 0, nb = b->length > 0 ? b->length : 0;
    int32_t m = na < nb ? na : nb;
    int32_t d = m > 0 ? BlockCmp(a->bytes, b->bytes, m) : 0;
    return d ? d : na - nb;
}

extern "C" MgErr MatchFirstString(int32_t inputLen, const uint8_t* input, const ArraySlice* strings, int32_t* index,
                                  uint32_t remainder) {
    int32_t n = input && inputLen > 0 ? inputLen : 0;
    int32_t found = -1, used = 0;
    const uint8_t* first = strings ? Get<const uint8_t*>(&strings->first) : nullptr;
    int32_t count = first ? Get<int32_t>(&strings->dims[0].size) : 0;
    int32_t stride = first ? Get<int32_t>(&strings->dims[0].stride) : 0;
    for (int32_t i = 0; i < count; ++i) {
        LStrHandle h = Get<LStrHandle>(first + static_cast<int64_t>(i) * stride);
        int32_t len = h && *h && (*h)->cnt > 0 ? (*h)->cnt : 0;
        // The first match wins, not the longest: with "ab" before "abc", the input "abcd" gives
        // index 0 and the remainder "cd". An empty element matches whatever the input is and
        // consumes nothing, so elements after it are not reached.
        if (len == 0 || StrHasPrefix(input, n, (*h)->str, len)) {
            found = i;
            used = len;
            break;
        }
    }
    if (index) Put(index, found);
    return StoreScanRemainder(n - used, input ? input + used : nullptr, remainder);
}

extern "C" MgErr MatchTrueFalseString(int32_t inputLen, const uint8_t* input, int32_t trueLen,
                                      const uint8_t* trueBytes, int32_t falseLen, const uint8_t* falseBytes,
                                      uint8_t* result, uint32_t remainder) {
    int32_t n = input && inputLen > 0 ? inputLen : 0;
    int32_t t = trueBytes && trueLen > 0 ? trueLen : 0, f = falseBytes && falseLen > 0 ? falseLen : 0;
    uint8_t value = 0;
    int32_t used = 0;
    // The true string is tried first, and an empty one matches any input, consuming nothing. When
    // neither string matches, the result is 0 with the whole input as remainder.
    if (StrHasPrefix(input, n, trueBytes, t)) {
        value = 1;
        used = t;
    } else if (f > 0 && StrHasPrefix(input, n, falseBytes, f)) {
        used = f;
    }
    if (result) *result = value;
    return StoreScanRemainder(n - used, input ? input + used : nullptr, remainder);
}

extern "C" int32_t CharClassOf(int32_t c) {
    // The mask turns a sign-extended character into its code, -1 into 255, and keeps the table
    // index from being negative.
    c &= 0xFF;
    return c < 128 ? static_cast<int32_t>(kCharClassTable[c]) : static_cast<int32_t>(kCharOther);
}

extern "C" MgErr SetLStrFromStr(const void* source, LStrHandle* dest, int32_t flags) {
    if (!dest) return mgArgErr;
    const uint8_t* p = static_cast<const uint8_t*>(source);
    // Without the direct flag the source is the address of a pointer. That pointer may itself be
    // null, so the null test follows this load.
    if (p && !(flags & kStrFlagDirect)) p = Get<const uint8_t*>(p);
    Field<LStrHandle> field(dest);
    if (!p) return LStrHSet(field.addr(), 0, nullptr);
    if (flags & kStrFlagPStr) return LStrHSet(field.addr(), p[0], p + 1);
    return LStrHSet(field.addr(), static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(p))), p);
}

extern "C" MgErr SetStrFromLStr(LStrHandle source, void* dest, int32_t flags) {
    if (!dest) return mgArgErr;
    int32_t n = source && *source && (*source)->cnt > 0 ? (*source)->cnt : 0;
    bool pstr = flags & kStrFlagPStr;
    // The length of a short string is one byte, so longer text is cut at 255.
    if (pstr && n > 255) n = 255;
    uint8_t* out;
    if (flags & kStrFlagDirect) {
        out = static_cast<uint8_t*>(dest);
    } else {
        Field<UHandle> field(dest);
        if (*field) {
            // The extra byte holds the length in front of a short string or the zero that ends a C
            // string.
            if (MgErr err = AZSetHandleSize(*field, n + 1)) return err;
        } else if (!(*field = AZNewHandle(n + 1))) {
            return mFullErr;
        }
        out = **field;
    }
    // A buffer may overlap the source.
    if (pstr) {
        if (n) std::memmove(out + 1, (*source)->str, static_cast<size_t>(n));
        // The length byte is written after the move: with the buffer at the source's own text,
        // writing it first would destroy the first character. The zero of a C string waits for the
        // same reason.
        out[0] = static_cast<uint8_t>(n);
    } else {
        if (n) std::memmove(out, (*source)->str, static_cast<size_t>(n));
        out[n] = 0;
    }
    return noErr;
}

bool StrHasPrefix(const uint8_t* text, int32_t n, const uint8_t* prefix, int32_t m) {
    // An empty prefix is accepted before either pointer is read, so both may be null here.
    if (m <= 0) return true;
    return n >= m && BlockCmp(text, prefix, m) == 0;
}
