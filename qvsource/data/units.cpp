// Units of measure: the table, start-up and shut-down of the parsed
// records, the unit-text parser with its readers, and the printers (see
// units.h).
//
// The parser reads a NUL-ended text it has not measured: every reader looks
// only as far as its own token can reach, so a long text costs time in
// proportion to its length, not to its length times its number of terms.
#include "qvsource/data/units.h"

#include <cmath>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numtext.h"
#include "mgsource/printf.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/units_seam.h"

namespace {
const char kSource[] = "units";
constexpr int32_t kDBLSlot = 10;  // the built-in DBL TD, which aligns the records
constexpr int16_t kKilogramRow = 4;
constexpr int16_t kGramRow = 9;
constexpr int32_t kLowestPlaceholder = -1022;
}  // namespace

// A row: no names, a symbol, a definition (null for a base unit), not parsed.
#define U(sym, def) {nullptr, nullptr, sym, def, nullptr}

UnitTableEntry UnitTable[kUnitRows + 1] = {
    U("rad", nullptr), U("sr", nullptr), U("s", nullptr), U("m", nullptr), U("kg", nullptr),
    U("A", nullptr), U("K", nullptr), U("mol", nullptr), U("cd", nullptr),
    U("g", "/ 1000 kg"), U("Hz", "s^-1"), U("N", "kg m/s^2"), U("Pa", "N/m^2"), U("J", "N m"),
    U("W", "J/s"), U("C", "A s"), U("V", "W/A"), U("F", "C/V"), U("Ohm", "V/A"),
    U("S", "A/V"), U("Wb", "V s"), U("T", "Wb/m^2"), U("H", "Wb/A"), U("lm", "cd sr"),
    U("lx", "lm/m^2"), U("degC", "+ 273.15 K"), U("Bq", "s^-1"), U("Gy", "J/kg"), U("Sv", "J/kg"),
    U("min", "* 60 s"), U("h", "* 60 min"), U("d", "* 24 h"), U("deg", "/ 180 * pi rad"),
    U("'", "/ 60 deg"), U("\"", "/ 60 '"), U("l", "/ 1000 m^3"), U("t", "* 1000 kg"),
    U("ha", "* 10000 m^2"), U("eV", "* 1.602e-19 J"), U("u", "* 1.66057e-27 kg"),
    U("b", "* 1e-24 cm^2"), U("dyn", "g cm s^-2"), U("erg", "dyn cm"), U("bar", "* 1e6 dyn cm^-2"),
    U("Mx", "/ 1e8 Wb"), U("Gs", "/ 1e4 T"), U("Oe", "/4 / pi kA m^-1"), U("emu", "/ 1000 A m^2"),
    U("Rad", "* 1e-2 J/kg"), U("degF", "- 32 * 5 / 9 degC"), U("Cdeg", "K"), U("Fdeg", "* 5 / 9 Cdeg"),
    U("a", "* 365.2531897 d"), U("lb", "* .45359237 kg"), U("oz", "/ 16 lb"), U("dr", "/ 16 oz"),
    U("slug", "* 32.174 lb"), U("stone", "* 14 lb"), U("ton", "* 2000 lb"), U("Ton", "* 2240 lb"),
    U("gr", "/ 7000 lb"), U("CM", "* 200 mg"), U("fermi", "fm"), U("Angstrom", "/ 1e10 m"),
    U("ft", "* 0.3048 m"), U("in", "/ 12 ft"), U("line", "/ 12 in"), U("cubit", "* 20.6 in"),
    U("rod", "* 16.5 ft"), U("mi", "* 5280 ft"), U("yd", "* 3 ft"), U("chain", "* 22 yd"),
    U("furlong", "* 10 chain"), U("fathom", "* 2 yd"), U("AU", "* 149498845000 m"),
    U("ly", "* 9.4605 Pm"), U("hubble", "Gly"), U("acre", "* 43560 ft^2"), U("UKgal", "* 4.54596 l"),
    U("gal", "* 3.7854118 l"), U("quart", "/ 4 gal"), U("pint", "/ 2 quart"), U("gill", "/ 4 pint"),
    U("fl.oz", "/ 4 gill"), U("fl.dr", "/ 32 gill"), U("minim", "/ 1920 gill"), U("barrel", "* 42 gal"),
    U("bushel", "* 8 gal"), U("peck", "/ 4 bushel"), U("kn", "* 1852 m h^-1"), U("lbf", "* 4.448 N"),
    U("atm", "* 1.01325 bar"), U("torr", "/ 760 atm"), U("m.Hg", "ktorr"), U("psi", "lbf in^-2"),
    U("cal", "* 4.184 J"), U("Btu", "* 1055.79 J"), U("hp", "* 745.7 W"), U("P", "g cm^-1 s^-1"),
    U("fc", "* 10.764 lx"), U("r", "* 2.58e-4 C/kg"), U("rem", "Rad"), U("Ci", "* 3.7e10 s^-1"),
    U("dpt", "m^-1"),
    U(nullptr, nullptr),
};
#undef U

const ConstCStr UnitPrefixNames[kUnitPrefixCount] = {"",  "y", "z", "a",  "f", "p", "n", "u", "m", "c", "d",
                                                     "da", "h", "k", "M", "G", "T", "P", "E", "Z", "Y"};
const int16_t UnitPrefixExponents[kUnitPrefixCount] = {0,  -24, -21, -18, -15, -12, -9, -6, -3, -2, -1,
                                                       1,  2,   3,   6,   9,   12,  15, 18, 21, 24};

int16_t gUnitCount = 0;
int16_t gUnitBaseCount = 0;
ParsedUnit* gParsedUnits = nullptr;

namespace {

// The rows the parser and printers read: UnitTable but while a test's own
// table is in use.
UnitTableEntry* gRows = UnitTable;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsSign(char c) { return c == '+' || c == '-'; }

ConstCStr SkipBlanks(ConstCStr p) {
    while (IsBlank(*p)) ++p;
    return p;
}

// How far a number of ScanFloatText's form at p can reach: blanks, a sign,
// blanks, then digits, points and the letters of "inf" and "nan", with a
// sign and blanks only after an exponent letter. ScanFloatText never looks
// past this, so it may be given this length instead of the whole text's.
int32_t FloatTextReach(ConstCStr p) {
    ConstCStr q = SkipBlanks(p);
    if (IsSign(*q)) q = SkipBlanks(q + 1);
    for (;;) {
        char c = *q, l = static_cast<char>(c | 0x20);
        if (c == 'e' || c == 'E') {
            q = SkipBlanks(q + 1);
            if (IsSign(*q)) q = SkipBlanks(q + 1);
        } else if (IsDigit(c) || c == '.' || (IsLetter(c) && (l == 'i' || l == 'n' || l == 'f' || l == 'a'))) {
            ++q;
        } else {
            return static_cast<int32_t>(q - p);
        }
    }
}

// The same for DecStrToNum and UDecStrToNum: blanks, a sign, digits.
int32_t IntTextReach(ConstCStr p) {
    ConstCStr q = SkipBlanks(p);
    if (IsSign(*q)) ++q;
    while (IsDigit(*q)) ++q;
    return static_cast<int32_t>(q - p);
}

int32_t ReadInt(ConstCStr* p, NumKind kind, bool isUnsigned, bool* read) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(*p);
    const uint8_t* start = t;
    int32_t len = IntTextReach(*p);
    int32_t v = isUnsigned ? UDecStrToNum(&t, len, kind) : DecStrToNum(&t, len, kind);
    *read = t != start;
    *p = reinterpret_cast<ConstCStr>(t);
    return v;
}

bool IsPlaceholder(int16_t code) { return code < 0 && code >= kLowestPlaceholder; }

int32_t RecordSize() { return TDAlign(BuiltinTDs[kDBLSlot], 18 + 4 * gUnitBaseCount); }

void ResetRecord(ParsedUnit* r) {
    r->offset = 0.0;
    r->scale = 1.0;
    r->count = 0;
}

// ---- the list arithmetic of the parser ----

// out = a + b x k, both sorted, with entries whose exponents sum to 0
// removed: 0, or kUnitErrTooLarge when the result does not fit the record
// or an exponent leaves 16 bits (out is then unchanged).
int16_t MergeList(ParsedUnit* out, const UnitCodeEntry* b, int32_t bCount, int32_t k) {
    UnitCodeEntry merged[2 * kUnitBaseUnits];
    const UnitCodeEntry* a = out->entries;
    int32_t aCount = out->count, i = 0, j = 0, n = 0;
    while (i < aCount || j < bCount) {
        int16_t code;
        int32_t e;
        if (j == bCount || (i < aCount && a[i].code < b[j].code)) {
            code = a[i].code;
            e = a[i++].exponent;
        } else if (i == aCount || b[j].code < a[i].code) {
            code = b[j].code;
            e = b[j++].exponent * k;
        } else {
            code = a[i].code;
            e = a[i++].exponent + b[j++].exponent * k;
        }
        if (e == 0) continue;
        if (e < INT16_MIN || e > INT16_MAX || n == kUnitBaseUnits) return kUnitErrTooLarge;
        merged[n++] = UnitCodeEntry{code, static_cast<int16_t>(e)};
    }
    memcpy(out->entries, merged, sizeof merged[0] * static_cast<size_t>(n));
    out->count = static_cast<uint16_t>(n);
    return kUnitOK;
}

// ---- the parser ----

struct ParseState {
    ConstCStr p;
    ParsedUnit* r;
    bool allowNumbers;
    bool divisionPending = false;
    int32_t* prefixOut;
    bool prefixSet = false;
};

// After optional spaces a single '-' and only spaces: the empty unit.
bool IsEmptyUnit(ConstCStr p) {
    while (*p == ' ') ++p;
    if (*p != '-') return false;
    for (++p; *p == ' '; ++p) {
    }
    return *p == 0;
}

// '*', '+' or '-' at the position, and the number after it.
int16_t ParseScaleOrOffset(ParseState* s) {
    char op = *s->p++;
    if (s->divisionPending || !s->allowNumbers) return kUnitErrNumberUse;
    double n;
    if (int16_t err = ReadUnitNumber(&s->p, &n)) return err;
    ParsedUnit* r = s->r;
    if (op == '*')
        r->scale *= n;
    else if (op == '+')
        r->offset += n / r->scale;
    else
        r->offset -= n / r->scale;
    return kUnitOK;
}

// '/' at the position: a divisor, or a division of the next unit term.
int16_t ParseDivision(ParseState* s) {
    ConstCStr after = ++s->p;
    ConstCStr q = after;
    double n;
    if (ReadUnitNumber(&q, &n) == kUnitOK) {
        if (!s->allowNumbers) return kUnitErrNumberUse;
        s->r->scale /= n;
        s->p = q;
        return kUnitOK;
    }
    if (s->divisionPending) return kUnitErrName;
    s->divisionPending = true;
    return kUnitOK;
}

// The unit name (whole, or after a prefix) at the position.
int16_t ReadTermName(ParseState* s, int16_t* code, uint16_t* prefix) {
    *prefix = 0;
    int16_t err = ReadUnitName(&s->p, code);
    if (err == kUnitOK || err == kUnitErrPlaceholder) return err;
    if ((err = ReadUnitPrefix(&s->p, prefix)) != kUnitOK) return err;
    ConstCStr afterPrefix = s->p;
    if ((err = ReadUnitName(&s->p, code)) != kUnitOK) {
        s->p = afterPrefix;
        return err;
    }
    if (*prefix != 0 && !IsPlaceholder(*code)) {
        bool noBase = *code >= gUnitBaseCount && gRows[*code].parsed->count == 0;
        if (*code == kKilogramRow || noBase) {
            s->p = afterPrefix;
            return kUnitErrName;
        }
    }
    return kUnitOK;
}

int16_t ParseUnitTerm(ParseState* s) {
    int16_t code;
    uint16_t prefix;
    if (int16_t err = ReadTermName(s, &code, &prefix)) return err;
    int16_t exponent;
    if (int16_t err = ReadUnitExponent(&s->p, &exponent)) return err;
    int32_t k = exponent;
    if (s->prefixOut && !s->prefixSet) {
        bool alone = !s->divisionPending && !s->allowNumbers && k == 1;
        *s->prefixOut = alone ? UnitPrefixExponents[prefix] : kUnitNoPrefixExponent;
        s->prefixSet = true;
    }
    if (s->divisionPending) {
        k = -k;
        s->divisionPending = false;
    }
    ParsedUnit* r = s->r;
    if (prefix != 0) r->scale *= pow(10.0, static_cast<double>(UnitPrefixExponents[prefix] * k));
    if (IsPlaceholder(code) || code < gUnitBaseCount) {
        UnitCodeEntry e{code, 1};
        return MergeList(r, &e, 1, k);
    }
    const ParsedUnit* d = gRows[code].parsed;
    if (d->offset != 0.0 && k != 1) return kUnitErrOffsetUse;
    // Both must hold or neither: a list that does not fit leaves the record
    // as it was before this term.
    double offset = r->offset + d->offset / r->scale;
    if (int16_t err = MergeList(r, d->entries, d->count, k)) return err;
    r->offset = offset;
    r->scale *= pow(d->scale, static_cast<double>(k));
    return kUnitOK;
}

// A defined row that is not parsed yet (during start-up or after shut-down)
// is no unit the parser can use.
bool RowUsable(int32_t row) { return row < gUnitBaseCount || gRows[row].parsed != nullptr; }

// ---- the printers ----

// Where an entry's text goes: a C buffer (or only a count), or a stream.
struct UnitTextSink {
    CStr buffer = nullptr;
    ByteStream* stream = nullptr;
    int32_t length = 0;
    MgErr error = noErr;

    void Text(ConstCStr t) {
        if (error) return;
        if (stream) {
            int32_t n = stream->Printf("%s", t);
            if (n < 0)
                error = fIOErr;
            else
                length += n;
            return;
        }
        int32_t n = StrLen(t);
        if (buffer) memcpy(buffer + length, t, static_cast<size_t>(n));
        length += n;
    }
    void Space() {
        if (error) return;
        if (stream && (error = stream->WriteByte(' ')) != noErr) return;
        if (buffer && !stream) buffer[length] = ' ';
        ++length;
    }
};

// The prefix index of a kilogram entry printed as the gram, or -1 when no
// prefix has that exponent.
int32_t GramPrefix(int32_t kgPrefix) {
    int32_t want = UnitPrefixExponents[kgPrefix] + 3;
    for (int32_t i = 0; i < kUnitPrefixCount; ++i)
        if (UnitPrefixExponents[i] == want) return i;
    return -1;
}

// One entry's name (no exponent) into out (at least 16 bytes).
void EntryName(int16_t code, char* out) {
    if (IsPlaceholder(code)) {
        SPrintfSized(out, 16, "$%d", -code);
        return;
    }
    uint16_t bits = static_cast<uint16_t>(code);
    int32_t unit = bits & 0x3FF, prefix = (bits >> 10) & 0x1F;
    if (prefix >= kUnitPrefixCount) DBAssert(kSource, __LINE__, "FormatUnitCodes: bad prefix", kEmptyCtx);
    if (unit > gUnitBaseCount + 1) DBAssert(kSource, __LINE__, "FormatUnitCodes: bad unit", kEmptyCtx);
    if (unit >= gUnitBaseCount || prefix >= kUnitPrefixCount) {
        StrCpy(out, "??");
        return;
    }
    if (unit == kKilogramRow && prefix != 0) {
        int32_t g = GramPrefix(prefix);
        if (g >= 0) {
            unit = kGramRow;
            prefix = g;
        }
    }
    ConstCStr symbol = gRows[unit].symbol ? gRows[unit].symbol : "?";
    SPrintfSized(out, 16, "%s%s", UnitPrefixNames[prefix], symbol);
}

void FormatEntries(const UnitCodeList* list, UnitTextSink* sink) {
    int32_t count = list ? list->count : 0;
    const UnitCodeEntry* e = count ? list->entries : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        char piece[16];
        EntryName(e[i].code, piece);
        sink->Text(piece);
        if (e[i].exponent != 1) {
            SPrintfSized(piece, sizeof piece, "^%d", e[i].exponent);
            sink->Text(piece);
        }
        sink->Space();
    }
}

bool ListsEqual(const UnitCodeList* a, const UnitCodeList* b) {
    return a->count == b->count && memcmp(a->entries, b->entries, 4u * a->count) == 0;
}

// The first defined row of exactly this list with offset 0 and scale 1:
// its text, or null.
ConstCStr RowTextOf(const UnitCodeList* list) {
    if (!list) return nullptr;
    for (int32_t row = gUnitBaseCount; row < gUnitCount; ++row) {
        const UnitTableEntry& t = gRows[row];
        if (!t.definition || !t.parsed) continue;
        if (t.parsed->offset == 0.0 && t.parsed->scale == 1.0 && ListsEqual(ParsedUnitList(t.parsed), list))
            return t.symbol ? t.symbol : t.definition;
    }
    return nullptr;
}

int32_t FinishStream(const UnitTextSink& sink, ByteStream* stream, MgErr* error) {
    MgErr err = sink.error;
    int32_t n = sink.length;
    if (!err && n > 0) {
        err = stream->Seek(-1);
        --n;
    }
    if (error) *error = err;
    return err ? 0 : n;
}

// ---- start-up ----

// The row count and base count of the table; false (reported) when the
// base count is not the one a record has room for.
bool CountRows(const UnitTableEntry* rows) {
    int32_t count = 0, base = 0;
    for (; rows[count].symbol; ++count)
        if (!rows[count].definition) ++base;
    gUnitCount = static_cast<int16_t>(count);
    gUnitBaseCount = static_cast<int16_t>(base);
    if (base == kUnitBaseUnits) return true;
    DBAssert(kSource, __LINE__, "InitUnits: wrong base unit count", kEmptyCtx);
    return false;
}

void ParseDefinitions(UnitTableEntry* rows, int32_t recordSize) {
    UPtr next = reinterpret_cast<UPtr>(gParsedUnits) + recordSize;
    for (int32_t row = 0; row < gUnitCount; ++row) {
        if (!rows[row].definition) continue;
        ParsedUnit* record = reinterpret_cast<ParsedUnit*>(next);
        next += recordSize;
        ConstCStr p = rows[row].definition;
        int16_t err = ParseUnitText(&p, record, 1, nullptr);
        if (err) {
            DBPrintf("error %ld on unit conversion:%s at #%s", static_cast<int32_t>(err), rows[row].definition, p);
            DBAssert(kSource, __LINE__, "InitUnits: a definition does not parse", kEmptyCtx);
        }
        rows[row].parsed = record;
    }
}

}  // namespace

void InitUnitsFromTable(UnitTableEntry* rows) {
    ExitUnits();
    gRows = rows;
    if (!CountRows(rows)) {
        gUnitCount = gUnitBaseCount = 0;
        return;
    }
    int32_t recordSize = RecordSize();
    int32_t records = gUnitCount - gUnitBaseCount + 1;
    gParsedUnits = reinterpret_cast<ParsedUnit*>(DSNewPClr(records * recordSize));
    if (!gParsedUnits) {
        DBAssert(kSource, __LINE__, "InitUnits: no memory for the parsed units", kEmptyCtx);
        gUnitCount = gUnitBaseCount = 0;
        return;
    }
    ParseDefinitions(rows, recordSize);
}

extern "C" {

void InitUnits(void) { InitUnitsFromTable(UnitTable); }

void ExitUnits(void) {
    for (int32_t row = 0; gRows[row].symbol; ++row) gRows[row].parsed = nullptr;
    if (gParsedUnits) DSDisposePtr(gParsedUnits);
    gParsedUnits = nullptr;
    gUnitCount = gUnitBaseCount = 0;
    gRows = UnitTable;
}

Bool32 IsUnitDelimiter(uint8_t c) { return c == 0 || c == ' ' || c == '\t' || c == '^' || c == '/'; }

int16_t ReadUnitNumber(ConstCStr* text, double* number) {
    ConstCStr p = SkipBlanks(*text);
    if (!*p) return kUnitErrNumber;
    // "pi" followed by a letter starts a unit name ("/pint").
    if (p[0] == 'p' && p[1] == 'i' && !IsLetter(p[2])) {
        *number = M_PI;
        *text = p + 2;
        return kUnitOK;
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(p);
    const uint8_t* end = ScanFloatText(t, FloatTextReach(p), '.');
    // So does a number spelt in letters ("nan", "inf") followed by one
    // ("/nAngstrom").
    if (end != t && IsLetter(static_cast<char>(end[-1])) && IsLetter(static_cast<char>(*end))) return kUnitErrNumber;
    double v = 0;
    if (end == t || !TextToNumDecPt(t, static_cast<int32_t>(end - t), kNumDbl, &v, 0, nullptr, 0, '.'))
        return kUnitErrNumber;
    *number = v;
    *text = reinterpret_cast<ConstCStr>(end);
    return kUnitOK;
}

int16_t ReadUnitPrefix(ConstCStr* text, uint16_t* prefix) {
    ConstCStr p = SkipBlanks(*text);
    *text = p;
    if (!*p) return kUnitErrNoName;
    *prefix = 0;
    for (int32_t i = kUnitPrefixCount - 1; i >= 1; --i) {
        ConstCStr name = UnitPrefixNames[i];
        bool two = name[1] != 0;
        if (p[0] != name[0] || (two && p[1] != name[1])) continue;
        p += two ? 2 : 1;
        if (*p == '-') ++p;
        *prefix = static_cast<uint16_t>(i);
        *text = p;
        break;
    }
    return kUnitOK;
}

int16_t ReadUnitName(ConstCStr* text, int16_t* code) {
    ConstCStr p = SkipBlanks(*text);
    if (!*p) return kUnitErrNoName;
    if (*p == '$') {
        ConstCStr q = p + 1;
        if (!*q) return kUnitErrNoName;
        bool read;
        uint32_t n = static_cast<uint32_t>(ReadInt(&q, kNumU32, true, &read));
        if (!read || n < 1 || n > 9) return kUnitErrPlaceholder;
        *code = static_cast<int16_t>(-static_cast<int32_t>(n));
        *text = q;
        return kUnitOK;
    }
    int32_t best = -1;
    size_t bestLen = 0;
    for (int32_t row = 0; row < gUnitCount; ++row) {
        ConstCStr sym = gRows[row].symbol;
        if (sym[0] != p[0]) continue;
        size_t len = strlen(sym);
        if (len > bestLen && strncmp(p, sym, len) == 0 && IsUnitDelimiter(static_cast<uint8_t>(p[len]))) {
            best = row;
            bestLen = len;
        }
    }
    if (best < 0 || !RowUsable(best)) return kUnitErrName;
    *code = static_cast<int16_t>(best);
    *text = p + bestLen;
    return kUnitOK;
}

int16_t ReadUnitExponent(ConstCStr* text, int16_t* exponent) {
    ConstCStr p = SkipBlanks(*text);
    *text = p;
    if (*p != '^') {
        *exponent = 1;
        return kUnitOK;
    }
    ++p;
    bool read;
    int32_t k = ReadInt(&p, kNumI16, false, &read);
    // '^' with no number after it has nothing to raise to.
    if (!read) return kUnitErrExponent;
    *exponent = static_cast<int16_t>(k);
    *text = p;
    return kUnitOK;
}

int16_t ParseUnitText(ConstCStr* text, ParsedUnit* record, int32_t allowNumbers, int32_t* prefixExponent) {
    if (prefixExponent) *prefixExponent = kUnitNoPrefixExponent;
    if (!record || !text) return kUnitErrNoName;
    ResetRecord(record);
    if (!*text) return kUnitOK;  // a missing text is the empty one
    if (IsEmptyUnit(*text)) {
        *text += strlen(*text);
        return kUnitOK;
    }
    ParseState s{*text, record, allowNumbers != 0, false, prefixExponent, false};
    int16_t err = kUnitOK;
    while (*s.p && err == kUnitOK) {
        char c = *s.p;
        if (IsBlank(c))
            ++s.p;
        else if (c == '*' || c == '+' || c == '-')
            err = ParseScaleOrOffset(&s);
        else if (c == '/')
            err = ParseDivision(&s);
        else
            err = ParseUnitTerm(&s);
    }
    *text = s.p;
    return err;
}

Bool32 MatchUnitText(ConstCStr text, double* offset, double* scale, const TD* td, int32_t* prefixExponent) {
    ParsedUnit record;
    ConstCStr p = text;
    int16_t err = ParseUnitText(&p, &record, 0, prefixExponent);
    td = td ? TDSkipNamed(td).Get() : nullptr;
    bool match = err == kUnitOK && td && TDIsUnitCode(TDCode(td)) &&
                 ListsEqual(ParsedUnitList(&record), reinterpret_cast<const UnitCodeList*>(td + 4));
    if (offset) *offset = match ? record.offset : 0.0;
    if (scale) *scale = match ? record.scale : 0.0;
    return match;
}

int32_t FormatUnitCodes(const UnitCodeList* list, CStr buffer) {
    UnitTextSink sink;
    sink.buffer = buffer;
    FormatEntries(list, &sink);
    if (sink.length > 0) --sink.length;  // the last entry's space
    if (buffer) buffer[sink.length] = 0;
    return sink.length;
}

int32_t FormatUnitCodesToStream(const UnitCodeList* list, ByteStream* stream, MgErr* error) {
    if (!stream) {
        if (error) *error = mgArgErr;
        return 0;
    }
    UnitTextSink sink;
    sink.stream = stream;
    FormatEntries(list, &sink);
    return FinishStream(sink, stream, error);
}

int32_t UnitCodesToCStr(const UnitCodeList* list, CStr buffer) {
    ConstCStr row = RowTextOf(list);
    if (!row) return FormatUnitCodes(list, buffer);
    if (buffer) StrCpy(buffer, row);
    return StrLen(row);
}

int32_t UnitCodesToStream(const UnitCodeList* list, ByteStream* stream, MgErr* error) {
    ConstCStr row = RowTextOf(list);
    if (!row || !stream) return FormatUnitCodesToStream(list, stream, error);
    int32_t n = StrLen(row);
    MgErr err = stream->WriteBytes(row, n);
    if (error) *error = err;
    return err ? 0 : n;
}

}  // extern "C"
