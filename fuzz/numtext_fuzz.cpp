// Text-to-number parsing of outside text (configuration values, VI inputs):
// the first two bytes pick the kind and display code, the rest is the text.
// Every kind's value is written into a guarded buffer that must stay intact
// beyond the kind's size, and a parsed value printed again stays within its buffer.
// A plain decimal text read as a single or double is the value strtof or
// strtod gives in the C locale, to the last bit.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/numkind.h"
#include "mgsource/numtext.h"
#include "mgsource/threads.h"

const char* const kFuzzModel = "number text";

namespace {
const int32_t kCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, -1, -6, 64, 65, 66, 67, 68};

bool Digit(uint8_t c) { return c >= '0' && c <= '9'; }

// A sign, digits with a point among or before them, and an exponent of one
// to four digits: the texts both readers take the same way.
bool PlainDecimal(const uint8_t* t, int32_t n) {
    int32_t i = 0, digits = 0;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    for (; i < n && Digit(t[i]); ++i) ++digits;
    if (i < n && t[i] == '.')
        for (++i; i < n && Digit(t[i]); ++i) ++digits;
    if (digits == 0) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        int32_t e = 0;
        for (; i < n && Digit(t[i]); ++i) ++e;
        if (e < 1 || e > 4) return false;
    }
    return i == n;
}

void CheckAgainstStrtod(const uint8_t* text, int32_t len) {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string t(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    double d = 0, wantD = strtod_l(t.c_str(), nullptr, c);
    float f = 0, wantF = strtof_l(t.c_str(), nullptr, c);
    Expect(TextToNumDecPt(text, len, kNumDbl, &d, 0, nullptr, 0, '.') != 0, "plain decimal not read");
    Expect(std::memcmp(&d, &wantD, sizeof d) == 0, "double differs from strtod");
    Expect(TextToNumDecPt(text, len, kNumSgl, &f, 0, nullptr, 0, '.') != 0, "plain decimal not read");
    Expect(std::memcmp(&f, &wantF, sizeof f) == 0, "single differs from strtof");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine([](const char*) {});  // a report on bad text is an answer, not a finding
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    FuzzInput in(data, size);
    NumKind kind = static_cast<NumKind>(1 + in.Byte() % 14);
    int32_t code = kCodes[in.Byte() % (sizeof kCodes / sizeof kCodes[0])];
    const uint8_t* text = data + 2;
    int32_t len = static_cast<int32_t>(size - 2);
    if (PlainDecimal(text, len)) CheckAgainstStrtod(text, len);

    uint8_t out[64];
    memset(out, 0xA5, sizeof out);
    Bool32 ok = TextToNum(text, len, kind, out, code, nullptr, 0);
    int32_t n = NumKindSize(kind);
    for (int32_t i = n; i < static_cast<int32_t>(sizeof out); ++i) Expect(out[i] == 0xA5, "wrote past the value");
    if (!ok) return 0;

    char buf[400];
    memset(buf, 0x5A, sizeof buf);
    NumToTextDecPt(out, kind, code, buf, 300, '.', nullptr);
    Expect(memchr(buf, 0, 300) != nullptr, "text not NUL-ended within its size");
    for (size_t i = 300; i < sizeof buf; ++i) Expect(buf[i] == 0x5A, "wrote past the text buffer");
    return 0;
}
