// Number-text conversion: any numeric kind to text under a display code
// (integer radix, floating digits, SI and engineering notation, the time
// codes) and text back into any kind. Floating values travel through the
// decimal record, whose digits are the value's exact digits rounded to
// nearest with ties to even.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/numkind.h"

// ---- display codes ----
// Any code outside the named ranges is a digit count d: d >= 1 gives d
// significant digits (at most 17) in exponent form, -63 <= d <= 0 the fixed
// form with -d decimals; for a complex kind d < -64 is the polar form with
// d + 100 digits.
enum : int32_t {
    kDispDec = 64,   // signed decimal (unsigned for unsigned kinds)
    kDispUDec = 65,  // unsigned decimal
    kDispHex = 66,   // upper-case hexadecimal, no prefix
    kDispOct = 67,
    kDispBin = 68,
    kDispSIFirst = 100,  // SI notation with code - 100 decimals
    kDispSILast = 130,
    kDispEngFirst = 131,  // engineering notation with code - 131 decimals
    kDispEngLast = 162,
    kDispRelTimeFirst = 200,  // relative time, code - 200 decimals of seconds
    kDispRelTimeLast = 299,
    kDispAbsTimeFirst = 512,  // absolute time and date, code - 512 option bits
    kDispAbsTimeLast = 4607,
};
constexpr int32_t kDispMaxDigits = 17;   // significant digits of the exponent form
constexpr int32_t kDispMinFixed = -63;   // most decimals of the fixed form
constexpr int32_t kNoExponent = 100;     // the exponent argument's "none"
constexpr int32_t kScanSIFlag = 0x10000; // kind word of ScanTextToNum: SI letters accepted

// Buffer sizes that the fixed-size integer writers fill at most.
constexpr int32_t kIntCStrSize = 13;
constexpr int32_t kBinCStrSize = 33;

// ---- decimal record ----
// The value is the digit integer times ten to the exponent. Digit 0 is the
// least significant; byte i holds digit 2i in its low half and 2i + 1 in its
// high half.
struct DecRec {
    uint8_t digits[9];
    uint8_t sign;        // 0x80 negative, 0 positive
    int16_t exponent;    // kDecRecInf or kDecRecNaN mark the special values
    int16_t digitIndex;  // ExtToDecRec: the position of the leading digit;
                         // DecTextToDecRec: the digit count
};
static_assert(sizeof(DecRec) == 14);
static_assert(offsetof(DecRec, digits) == 0 && offsetof(DecRec, sign) == 9 && offsetof(DecRec, exponent) == 10 &&
              offsetof(DecRec, digitIndex) == 12);
constexpr int16_t kDecRecInf = 0x7FFF;
constexpr int16_t kDecRecNaN = 0x7FFE;
constexpr uint8_t kDecRecNegative = 0x80;
constexpr int32_t kDecRecDigits = 18;

extern "C" {

// ---- formatting ----
// Every formatter writes at most size - 1 bytes and a NUL and answers the
// length without the NUL. A floating value's fixed form gives way to the
// exponent form, and that form gives up digits, until the text fits (a sign
// is always allowed for); a text that does not fit even so is cut and
// reported.
int32_t NumToText(const void* value, NumKind kind, int32_t code, CStr buf, int32_t size);
// Codes 64 to 68 show the 64-bit kinds at their full width, every other
// kind through NumKindToI32 or NumKindToU32.
// exponent (may be null): for the SI and engineering codes, in: an exponent
// already taken out of the value (kNoExponent for none); out: the exponent
// shown, whose text is then left out (0 when it had to be written).
int32_t NumToTextDecPt(const void* value, NumKind kind, int32_t code, CStr buf, int32_t size, uint8_t decPt,
                       int32_t* exponent);
// No prefix, no leading zeros, '-' for negative signed values; buf holds
// kIntCStrSize bytes (kBinCStrSize for binary).
int32_t I32ToDecCStr(int32_t value, CStr buf);
int32_t U32ToDecCStr(uint32_t value, CStr buf);
int32_t U32ToHexCStr(uint32_t value, CStr buf);
int32_t U32ToOctCStr(uint32_t value, CStr buf);
int32_t U32ToBinCStr(uint32_t value, CStr buf);
// 8- and 16-bit kinds extended by their sign, 32- and 64-bit ones their low
// 32 bits, floating kinds rounded and saturated; 0 for a null address.
int32_t NumKindToI32(NumKind kind, const void* value);
uint32_t NumKindToU32(NumKind kind, const void* value);
// code: 131 + f (engineering), 100 + f (SI); f decimals. exponent as above.
int32_t NumToEngText(long double value, int32_t code, CStr buf, int32_t size, uint8_t decPt, int32_t* exponent);
int32_t NumToSIText(long double value, int32_t code, CStr buf, int32_t size, uint8_t decPt, int32_t* exponent);
int32_t DecRecToText(const DecRec* rec, int32_t digits, CStr buf, int32_t size, uint8_t decPt);

// ---- the decimal record ----
// digits as the display code's digit count (d >= 1 significant digits,
// d <= 0 decimals).
void ExtToDecRec(long double value, int32_t digits, DecRec* rec);
// Correctly rounded (ties to even) into the extended format.
long double DecRecToExt(const DecRec* rec);

// ---- parsing ----
// Texts are length-counted bytes. Blanks are spaces and tabs. refValue and
// refKind (the reference time stamp, or null) go to the absolute-time parser.
// A floating text read into a single or double (or a complex part of one)
// is rounded once from every digit it has, as strtod and strtof do; an
// extended value is the decimal record's (18 digits at most) rounded once.
Bool32 TextToNum(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code, const void* refValue,
                 NumKind refKind);
Bool32 TextToNumDecPt(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code,
                      const void* refValue, NumKind refKind, uint8_t decPt);
// *text is moved past the digits when any were read.
int32_t DecStrToNum(const uint8_t** text, int32_t len, NumKind kind);
int32_t UDecStrToNum(const uint8_t** text, int32_t len, NumKind kind);
int32_t HexStrToNum(const uint8_t** text, int32_t len, NumKind kind);
int32_t OctStrToNum(const uint8_t** text, int32_t len, NumKind kind);
int32_t BinStrToNum(const uint8_t** text, int32_t len, NumKind kind);
// The 64-bit and floating kinds are read over 64 bits, the other kinds by
// the 32-bit parsers above; 1 when only blanks follow the digits.
Bool32 IntTextToNum(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code);
// The end of the number text at text, or text itself when there is none.
const uint8_t* ScanFloatText(const uint8_t* text, int32_t len, uint8_t decPt);
Bool32 DecTextToDecRec(const uint8_t* text, int32_t len, DecRec* rec, uint8_t decPt);
// The rewritten text's length, or 0 when the text is no SI-suffixed number
// or out holds fewer than len + 4 bytes. No NUL is written.
int32_t SISuffixToExp(const uint8_t* text, int32_t len, uint8_t* out, int32_t outSize, uint8_t decPt);
int32_t SISuffixToExpCplx(const uint8_t* text, int32_t len, uint8_t* out, int32_t outSize, uint8_t decPt);
// One floating number at *text (the ScanFloatText form): 1 with *value set
// and *text moved past it, else 0 with *text unchanged.
Bool32 TextFloatToExt(const uint8_t** text, int32_t len, uint8_t decPt, long double* value);
// An SI letter at text, not followed by a letter or digit (it would start a
// word): the bytes it takes (1) with *exponent set, or 0.
int32_t SISuffixEnd(const uint8_t* text, int32_t len, int32_t* exponent);
// One number at *text stored with the rounding and saturation of the
// numeric kinds (low 16 bits of kindWord; kScanSIFlag allows SI letters):
// 1 with *text moved past it, else 0 with *text unchanged.
Bool32 ScanTextToNum(const uint8_t** text, int32_t len, int32_t kindWord, void* out, uint8_t decPt);

}  // extern "C"

// For the parser: the decimal value of the digits ('0' to '9', n of them,
// the first not 0) times 10^exp10, and when more is set a little more (a
// digit other than 0 follows them), rounded once, to nearest with ties to
// even, into a single (kind kNumSgl) or a double (any other kind) at out:
// the value strtof and strtod give. More digits than kExactDigits never
// change the result beyond what more tells.
constexpr int32_t kExactDigits = 800;
void DecDigitsToFloat(const char* digits, int32_t n, bool more, int64_t exp10, bool neg, NumKind kind, void* out);
// Its short way: n digits (at most 19) of value d and an exponent within
// 27, in one operation of the extended format, which rounds the exact value
// once for the target unless it lies on a midpoint of the target (false:
// the caller takes DecDigitsToFloat).
bool ShortDecimalToFloat(uint64_t d, int32_t n, int64_t exp10, bool neg, NumKind kind, void* out);
