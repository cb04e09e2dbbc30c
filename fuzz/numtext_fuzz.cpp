// Text-to-number parsing of outside text (configuration values, VI inputs):
// the first two bytes pick the kind and display code, the rest is the text.
// Every kind's value is written into a guarded buffer that must stay intact
// beyond the kind's size, and a parsed value printed again stays within its buffer.
#include <cstring>

#include "fuzz/fuzzsupport.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/numkind.h"
#include "mgsource/numtext.h"
#include "mgsource/threads.h"

const char* const kFuzzModel = "number text";

namespace {
const int32_t kCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, -1, -6, 64, 65, 66, 67, 68};
}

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
