// Unit text from outside (labels of unit numerics, format specifiers): the
// first byte picks whether numbers are allowed, the rest is the text. The
// parser must stay within its record and the text, and whatever it accepts
// is a sorted list of base units and placeholders without zero exponents,
// whose printed texts (row symbol or entry by entry, into a buffer and a
// stream) read back as the same list with scale 1, and which MatchUnitText
// finds in a TD of that list.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/bytestream.h"
#include "qvsource/data/units.h"

const char* const kFuzzModel = "unit text";

namespace {

bool SameList(const ParsedUnit& a, const ParsedUnit& b) {
    return a.count == b.count && memcmp(a.entries, b.entries, 4u * a.count) == 0;
}

void CheckReadsBack(const std::string& printed, const ParsedUnit& want) {
    ParsedUnit back;
    ConstCStr p = printed.c_str();
    Expect(ParseUnitText(&p, &back, 0, nullptr) == kUnitOK, "printed text does not parse");
    Expect(SameList(back, want), "printed text reads back as another list");
    Expect(back.scale == 1.0 && back.offset == 0.0, "printed text reads back with a scale");
}

void CheckPrinters(const ParsedUnit& r) {
    const UnitCodeList* list = ParsedUnitList(&r);
    for (auto print : {UnitCodesToCStr, FormatUnitCodes}) {
        int32_t n = print(list, nullptr);
        std::vector<char> buf(static_cast<size_t>(n) + 8, '#');
        Expect(print(list, buf.data()) == n && buf[static_cast<size_t>(n)] == 0, "measure and text differ");
        Expect(buf[static_cast<size_t>(n) + 1] == '#', "wrote past the text");
        std::string text(buf.data(), static_cast<size_t>(n));
        CheckReadsBack(text, r);

        auto stream = print == UnitCodesToCStr ? UnitCodesToStream : FormatUnitCodesToStream;
        std::vector<char> sb(static_cast<size_t>(n) + 1);
        MemByteStream s(sb.data(), static_cast<int32_t>(sb.size()));
        MgErr err = -1;
        Expect(stream(list, &s, &err) == n && err == noErr, "stream length differs");
        Expect(std::string(sb.data(), static_cast<size_t>(n)) == text, "stream text differs");
    }
    std::vector<uint8_t> td(6 + 4u * r.count);
    uint16_t size = static_cast<uint16_t>(td.size());
    memcpy(td.data(), &size, 2);
    td[2] = 0x1A;  // DBL with units
    memcpy(td.data() + 4, &r.count, td.size() - 4);
    std::vector<char> text(static_cast<size_t>(UnitCodesToCStr(list, nullptr)) + 1);
    UnitCodesToCStr(list, text.data());
    Expect(MatchUnitText(text.data(), nullptr, nullptr, td.data(), nullptr) != 0, "printed text does not match");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    InitUnits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    FuzzInput in(data, size);
    int32_t numbers = in.Byte() & 1;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    text = text.c_str();  // up to its first NUL, as a C string ends

    struct {
        ParsedUnit r;
        uint8_t guard[32];
    } g;
    memset(&g, 0xA5, sizeof g);
    ConstCStr p = text.c_str();
    int32_t prefix = -1;
    int16_t err = ParseUnitText(&p, &g.r, numbers, &prefix);
    for (uint8_t b : g.guard) Expect(b == 0xA5, "wrote past the record");
    Expect(p >= text.c_str() && p <= text.c_str() + text.size(), "text pointer left the text");
    Expect(err >= kUnitOK && err <= kUnitErrTooLarge, "unknown result");
    Expect(g.r.count <= kUnitBaseUnits, "more entries than the record holds");
    if (err != kUnitOK) return 0;
    Expect(*p == 0, "success before the end of the text");
    for (int32_t i = 0; i < g.r.count; ++i) {
        int16_t c = g.r.entries[i].code;
        Expect(c >= -9 && c < kUnitBaseUnits, "not a base unit or placeholder");
        Expect(g.r.entries[i].exponent != 0, "an entry with exponent 0");
        Expect(i == 0 || g.r.entries[i - 1].code < c, "entries out of order");
    }
    Expect(prefix == kUnitNoPrefixExponent || (prefix >= -24 && prefix <= 24), "prefix exponent out of range");
    CheckPrinters(g.r);
    return 0;
}
