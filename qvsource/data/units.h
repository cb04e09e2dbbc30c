// Units of measure: the table of known units and SI prefixes, the parser
// that turns unit text ('km/s^2', "- 32 * 5 / 9 degC") into an offset, a
// scale and a list of base units, and the printers that turn such a list
// back into text. A numeric with a unit (type codes 0x19-0x1E) carries the
// list in its TD; a value v in a parsed unit is (v + offset) x scale in the
// base units of the list.
//
// InitUnits parses every definition of the table once, in row order (each
// refers only to base units and earlier rows); afterwards the table and the
// parsed records are read-only, so the parser and printers need no lock.
// Failed internal checks go through DBAssert with source "units".
#pragma once
#include "mgsource/bytestream.h"
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

#pragma pack(push, 1)
struct UnitCodeEntry {
    // -1022 to -1: placeholder $n (n = -code). Otherwise bits 0-9 a row of
    // UnitTable and bits 10-14 a prefix index; bit 15 is not read.
    int16_t code;
    int16_t exponent;
};
// count entries follow the count word; the same bytes as in a unit TD (at
// offset 4) and in a ParsedUnit.
struct UnitCodeList {
    uint16_t count;
    UnitCodeEntry entries[1];
};
#pragma pack(pop)
static_assert(sizeof(UnitCodeEntry) == 4);
static_assert(offsetof(UnitCodeList, count) == 0 && offsetof(UnitCodeList, entries) == 2);

// The base units: as many entries as a parsed list can hold.
constexpr int32_t kUnitBaseUnits = 9;

#pragma pack(push, 1)
struct ParsedUnit {
    double offset;
    double scale;
    // A UnitCodeList with room for kUnitBaseUnits entries (ParsedUnitList):
    // sorted by code as signed numbers, no prefix bits, no exponent 0.
    uint16_t count;
    UnitCodeEntry entries[kUnitBaseUnits];
};
#pragma pack(pop)
static_assert(sizeof(ParsedUnit) == 54);
static_assert(offsetof(ParsedUnit, offset) == 0 && offsetof(ParsedUnit, scale) == 8 &&
              offsetof(ParsedUnit, count) == 16 && offsetof(ParsedUnit, entries) == 18);

inline UnitCodeList* ParsedUnitList(ParsedUnit* r) { return reinterpret_cast<UnitCodeList*>(&r->count); }
inline const UnitCodeList* ParsedUnitList(const ParsedUnit* r) {
    return reinterpret_cast<const UnitCodeList*>(&r->count);
}

struct UnitTableEntry {
    ConstCStr quantityName;  // null in every row
    ConstCStr secondName;    // null in every row
    ConstCStr symbol;        // null ends the table
    ConstCStr definition;    // null for a base unit
    ParsedUnit* parsed;      // null until InitUnits and after ExitUnits
};
static_assert(sizeof(UnitTableEntry) == 20);
static_assert(offsetof(UnitTableEntry, quantityName) == 0 && offsetof(UnitTableEntry, secondName) == 4 &&
              offsetof(UnitTableEntry, symbol) == 8 && offsetof(UnitTableEntry, definition) == 12 &&
              offsetof(UnitTableEntry, parsed) == 16);

// The rows (104 and a row without a symbol that ends them) and the SI
// prefixes, index 0 being no prefix.
constexpr int32_t kUnitRows = 104;
constexpr int32_t kUnitPrefixCount = 21;
extern UnitTableEntry UnitTable[kUnitRows + 1];
extern const ConstCStr UnitPrefixNames[kUnitPrefixCount];
extern const int16_t UnitPrefixExponents[kUnitPrefixCount];

// Set by InitUnits (0 before it and after ExitUnits).
extern int16_t gUnitCount;
extern int16_t gUnitBaseCount;
extern ParsedUnit* gParsedUnits;  // the block of parsed records; its first is not used

// Parser results.
enum : int16_t {
    kUnitOK = 0,
    kUnitErrOffsetUse = 1,  // a unit with an offset under an exponent other than 1 or after '/'
    kUnitErrNumber = 2,     // a number was expected
    kUnitErrNoName = 3,     // the text ended where a unit name was expected
    kUnitErrExponent = 4,   // '^' with no exponent after it
    kUnitErrName = 5,       // unknown name, misplaced prefix, a second '/'
    kUnitErrPlaceholder = 6,  // "$" with a number outside 1-9
    kUnitErrNumberUse = 7,  // a number where numbers are not allowed, or after a pending '/'
    kUnitErrTooLarge = 8,   // more distinct entries than a record holds, or an exponent beyond 16 bits
};

// The prefix exponent output's "no prefix exponent".
constexpr int32_t kUnitNoPrefixExponent = 100;

extern "C" {

void InitUnits(void);
void ExitUnits(void);

// *text is advanced past what was read (it shows where an error stopped).
// prefixExponent (may be null) gets the first unit term's prefix exponent
// when that term stands alone (no '/', no exponent, numbers not allowed),
// else kUnitNoPrefixExponent.
int16_t ParseUnitText(ConstCStr* text, ParsedUnit* record, int32_t allowNumbers, int32_t* prefixExponent);
// True when the text parses (numbers not allowed) to exactly the unit list
// of the TD (a unit numeric, named wrappers skipped). offset and scale (may
// be null) get the parsed ones, or 0 when the result is false.
Bool32 MatchUnitText(ConstCStr text, double* offset, double* scale, const TD* td, int32_t* prefixExponent);

// The readers of the parser: blanks (space, tab) first; *text is moved past
// what was read.
int16_t ReadUnitNumber(ConstCStr* text, double* number);
int16_t ReadUnitPrefix(ConstCStr* text, uint16_t* prefix);
int16_t ReadUnitName(ConstCStr* text, int16_t* code);
int16_t ReadUnitExponent(ConstCStr* text, int16_t* exponent);
// NUL, space, tab, '^' or '/': what may follow a unit name.
Bool32 IsUnitDelimiter(uint8_t c);

// The list's text: a defined row of exactly that list (offset 0, scale 1)
// by its symbol, the first such row winning, else the entry-by-entry text.
// A null buffer only measures; the length is without the NUL.
int32_t UnitCodesToCStr(const UnitCodeList* list, CStr buffer);
// The same written to the stream: the bytes written, or 0 with *error
// (may be null) set.
int32_t UnitCodesToStream(const UnitCodeList* list, ByteStream* stream, MgErr* error);
// The entry-by-entry text ("$3 s^-2 m"), with no row lookup.
int32_t FormatUnitCodes(const UnitCodeList* list, CStr buffer);
int32_t FormatUnitCodesToStream(const UnitCodeList* list, ByteStream* stream, MgErr* error);

}  // extern "C"
