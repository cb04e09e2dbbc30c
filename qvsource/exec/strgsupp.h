// Format and scan: the format language in which compiled VI code turns
// values into text and reads them back, with its one specifier parser (so
// that the checker, the size estimate and both engines always agree on
// where a specifier, directive, escape, label or set ends); the format
// checker and the size estimate; the formatting engine FormatToStream and
// the scanning engine ScanFromStream over byte streams; and the operations
// compiled code calls: Format Into String (565), Format Into File (404),
// the single-value formatter (571), Scan From String (564), Scan From File
// (403) and the single-value scan (572). Reports name "strgsupp".
// strgsupp.cpp holds the grammar and the formatting side, strgscan.cpp the
// scanning side.
#pragma once
#include "mgsource/bytestream.h"
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

// ---- the argument block that compiled code builds ----
// One {TD, data} pair per argument in the order of the specifiers; for a
// scan the data pointer is the output (null: the value is read and
// dropped). The index word receives the 1-based number of the specifier at
// which the check or the scan failed.
struct FormatArgPair {
    const TD* td;
    void* data;
};
static_assert(sizeof(FormatArgPair) == 8);
static_assert(offsetof(FormatArgPair, td) == 0 && offsetof(FormatArgPair, data) == 4);
struct FormatArgBlock {
    int32_t index;
    FormatArgPair args[1];
};
static_assert(offsetof(FormatArgBlock, index) == 0 && offsetof(FormatArgBlock, args) == 4);

// ---- the grammar ----
// Formatting reads flags, width, precision, a unit label and a length
// letter; scanning an optional '-', width, precision and length letter.
enum class FmtGrammar : uint8_t { format, scan };

// One specifier, read from the byte after its '%'.
struct FmtSpec {
    const uint8_t* end;  // just past the specifier
    int32_t width;       // 0 when none; saturated at 0x7FFFFFFF
    int32_t precision;   // -1 when none; saturated
    bool minus, plus, zero, caret;
    bool label;                  // a '{' label was given (maybe empty)
    const uint8_t* labelText;    // its bytes, up to '}' or the end
    int32_t labelLen;
    uint8_t length;              // 'l', 'L', 'h' or 0
    uint8_t conv;                // the conversion byte ('[' for a set); 0 when the end cut it off
    const uint8_t* setText;      // a set: the bytes after '[', up to its closing ']' (or the end)
    const uint8_t* setEnd;
};
void ParseFmtSpec(const uint8_t* p, const uint8_t* end, FmtGrammar grammar, FmtSpec* specifier);

// What comes next in a format text.
enum FmtItemKind : uint8_t {
    kFmtLiteral,    // one character: a byte, an escape or a two-byte character
    kFmtPercent,    // '%%', a '%' that ends the text, or a '%' with no value left: one '%'
    kFmtDirective,  // '%,;' or '%;': a new decimal point
    kFmtSpec,       // a specifier that takes a value
};
struct FmtItem {
    FmtItemKind kind;
    bool escaped;          // a literal written as an escape
    uint8_t byte;          // a literal's byte (its first byte when longer); a directive's decimal point
    int32_t count;         // a literal's bytes: 1, or 2 and more for a two-byte character
    const uint8_t* bytes;  // those bytes (an escape's byte is `byte`)
    FmtSpec specifier;
    const uint8_t* next;
};
// valueLeft: whether a specifier would still get a value; without one its
// '%' is a literal percent sign and the bytes after it ordinary text.
void NextFmtItem(const uint8_t* p, const uint8_t* end, FmtGrammar grammar, bool valueLeft, FmtItem* item);

// The 256 flags of a '[' set: true for the bytes it accepts.
struct ScanCharSet {
    bool accepts[256];
};
void BuildScanCharSet(const FmtSpec& specifier, ScanCharSet* set);

// ---- formatting ----
// n = 0: td and data are one value and only the first specifier takes it;
// n > 0: data points at n pairs and td is not read. Answers the bytes
// written, or -1 with the first stream error in *error. lineEnds: a line
// end written or printed from a string becomes CR LF (file output).
int32_t FormatToStream(const TD* td, const void* data, const uint8_t* fmt, int32_t fmtLen, ByteStream* stream,
                       int32_t n, MgErr* error, Bool32 lineEnds);
// 1 when %g prints the value in exponent form at precision p (-1: 6).
Bool32 FormatWantsExponent(NumKind kind, const void* data, int32_t precision);
// The decimal exponent estimate of a value (read as a DBL).
int32_t DecimalExponentEstimate(NumKind kind, const void* data);

// 0, or 81 .. 84 with the failing specifier's number in the block's index
// word for 81 and 82. continueFlag is not read.
MgErr FormatCheckSpecs(int32_t ignored, LStrHandle fmt, int32_t n, FormatArgBlock* args, int32_t continueFlag);
MgErr FormatCheckSpecText(const uint8_t* fmt, int32_t fmtLen, int32_t n, FormatArgBlock* args);
// An upper bound of what FormatToStream writes for the same arguments
// without line-end translation (n as FormatToStream's).
int64_t FormatSizeEstimate(const TD* td, const void* data, const uint8_t* fmt, int32_t fmtLen, int32_t n);
// The default format of n argument pairs ("%s " for texts, Booleans and
// enums, "%d " for integers, "%f " for the other numbers, without the last
// blank; "%s" after a report for any other type, so that later arguments
// keep their conversions), into out, which holds 3n bytes; its length.
int32_t FormatDefaultSpecs(uint8_t* out, const FormatArgPair* pairs, int32_t n);
// Formats into a buffer of capacity bytes (n as FormatToStream's): just
// past the text, or the buffer itself when the text did not fit.
uint8_t* FormatIntoBuffer(const TD* td, const void* data, const uint8_t* fmt, int32_t fmtLen, uint8_t* buffer,
                          int32_t capacity, int32_t n);

// ---- scanning ----
// Input bytes left. n = 0: td, one default pointer (defaults) and one
// output (outputs) are the single value; n > 0: defaults is an array of n
// default pointers (or null) and outputs a FormatArgBlock. error may be null.
int32_t ScanFromStream(const TD* td, const uint8_t* fmt, int32_t fmtLen, ByteStream* stream, const void* defaults,
                       void* outputs, int32_t n, MgErr* error, Bool32 lineEnds);
// The checked scan of the argument-list form: 0, minus a check code, minus
// the scan's error when the index word is set, or another error as it is.
MgErr ScanWithFormat(int32_t ignored, LStrHandle fmt, ByteStream* stream, int32_t n, void* const* defaults,
                     FormatArgBlock* args, Bool32 lineEnds);
// The single-value scan of a buffer (n = 0) or the argument-list one; the
// bytes left. Errors are not reported.
int32_t ScanFromBuffer(const TD* td, const uint8_t* fmt, int32_t fmtLen, const uint8_t* buffer, int32_t length,
                       const void* defaultValue, void* output, int32_t n);
// dest with bit 31 set addresses (bit 31 cleared) a StrSlice that gets
// {bytes, count, 1}; another non-zero dest an LStrHandle set to the bytes;
// 0 nothing.
MgErr StoreScanRemainder(int32_t count, const uint8_t* bytes, uint32_t dest);
// *h becomes the two pieces one after the other; either may lie inside *h.
MgErr LStrSetTwoPieces(int32_t len1, const uint8_t* bytes1, int32_t len2, const uint8_t* bytes2, LStrHandle* h);

// The token readers. The counters pass the bytes they count (the caller
// moves back over them).
MgErr ScanToken(ByteStream* s, const ScanCharSet* set, int32_t width, uint32_t code, const TD* td,
                Bool32 booleanFlag, const void* defaultValue, void* output, Bool32 lineEnds);
void SkipBlanks(ByteStream* s, int32_t* count);
void CountTokenChars(ByteStream* s, int32_t width, int32_t* count);
void CountSetChars(ByteStream* s, const ScanCharSet* set, int32_t width, int32_t* count);
// 1 when width < 0, else 0; *matched: whether the name's bytes (all in the
// set, when there is one) are next, within the width. The position stays.
int32_t MatchItemName(ByteStream* s, ConstPStr name, int32_t width, const ScanCharSet* set, Bool32* matched);
MgErr ReadIntoLStr(ByteStream* s, int32_t count, LStrHandle* out, Bool32 lineEnds);
int32_t ComplexTextLength(ByteStream* s, int32_t width, uint8_t decPt, MgErr* error);

// ---- the callback slots ----
extern "C" {
// 565
int32_t FormatIntoString(int32_t context, LStrHandle fmt, LStrHandle initial, LStrHandle* result, int32_t n,
                         FormatArgBlock* args);
// 404: refnumOrPath is a Path when pathFlag is non-zero.
int32_t FormatIntoFile(int32_t context, LStrHandle fmt, uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut,
                       int32_t n, FormatArgBlock* args);
// 571
MgErr FormatValueIntoString(int32_t prefixLen, const uint8_t* prefix, const TD* td, const void* data,
                            const uint8_t* fmt, int32_t fmtLen, LStrHandle* result);
// 564
int32_t ScanFromString(int32_t context, LStrHandle fmt, LStrHandle input, LStrHandle* remaining, int32_t offset,
                       int32_t* offsetOut, int32_t n, void* const* defaults, FormatArgBlock* args);
// 403
int32_t ScanFromFile(int32_t context, LStrHandle fmt, uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut,
                     int32_t n, void* const* defaults, FormatArgBlock* args);
// 572
MgErr ScanValueFromString(int32_t inputLen, const uint8_t* input, const TD* td, const void* defaultValue, void* output,
                          int32_t fmtLen, const uint8_t* fmt, uint32_t remainder);
}
