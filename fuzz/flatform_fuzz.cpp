// ConvertFlatDataForm over a peer's TD words and data: the first byte gives
// the direction, the next two the TD's word count, then the words, then the
// data. The conversion must not fail a check or read past either handle, and
// what converts to one form converts back to the bytes it came from.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/flatform.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdvalidate.h"

const char* const kFuzzModel = "flatform";

namespace {

UHandle Words(const uint8_t* p, int32_t words) {
    UHandle h = DSNewHandle(4 + 2 * words);
    if (!h) return nullptr;
    memcpy(*h, &words, 4);
    memcpy(*h + 4, p, 2 * static_cast<size_t>(words));
    return h;
}
LStrHandle Text(const uint8_t* p, int32_t n) {
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(4 + n));
    if (!s) return nullptr;
    (*s)->cnt = n;
    memcpy((*s)->str, p, static_cast<size_t>(n));
    return s;
}
// TDs whose fixed capacities or size alone ask for much memory are the TD's
// choice, not the data's: they are left out.
bool Modest(const uint8_t* words, int32_t n) {
    std::vector<uint8_t> td(words, words + 2 * n);
    for (size_t i = 0; i + 1 < td.size(); i += 2) std::swap(td[i], td[i + 1]);
    for (uint32_t v : {0x04002000u, 0x06108004u}) {
        std::vector<uint8_t> t = td;
        if (TDValidate(t.data(), static_cast<int64_t>(t.size()), kTDStandardOrder, v, 1)) continue;
        TDStandardizeEx(t.data(), 0, v);
        if (DataSize64(t.data()) > (1 << 20)) return false;
        if (v != 0x04002000u && TDHasPrealloc(t.data())) return false;  // older strings have no length word
    }
    return true;
}

// An older Boolean in a TD of the current form goes to the older form as
// its two bytes lie, and comes back as the bit 15 that is its value: bytes
// beside that bit are not kept (the Part's form), so such a conversion is
// not held to give its bytes again.
bool CurrentHoldsOldBoolean(const uint8_t* words, int32_t n) {
    std::vector<uint8_t> td(words, words + 2 * n);
    for (size_t i = 0; i + 1 < td.size(); i += 2) std::swap(td[i], td[i + 1]);
    if (TDValidate(td.data(), static_cast<int64_t>(td.size()), kTDStandardOrder, 0x06108004u, 1)) return false;
    TDStandardizeEx(td.data(), 0, 0x06108004u);
    return TDContainsMatch(td.data(), [](const TD* t) { return TDCode(t) == tc::OldBoolean; });
}

void Free(void* h) {
    if (h) DSDisposeHandle(static_cast<UHandle>(h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        return true;
    }();
    (void)started;
    if (size < 3 || size > (1 << 16)) return 0;
    int32_t toOlder = data[0] & 1;
    int32_t words = data[1] | data[2] << 8;
    if (3 + 2 * static_cast<size_t>(words) > size) return 0;
    if (!Modest(data + 3, words)) return 0;
    UHandle td = Words(data + 3, words);
    LStrHandle in = Text(data + 3 + 2 * words, static_cast<int32_t>(size - 3 - 2 * words));
    UHandle outTD = nullptr, backTD = nullptr;
    LStrHandle out = nullptr, back = nullptr;
    if (td && in && ConvertFlatDataForm(td, &outTD, &in, &out, toOlder) == noErr && out &&
        ConvertFlatDataForm(outTD, &backTD, &out, &back, !toOlder) == noErr && back) {
        // The second conversion starts from the writer's own bytes: a third
        // round gives them again.
        UHandle thirdTD = nullptr;
        LStrHandle third = nullptr;
        bool exact = !(toOlder && CurrentHoldsOldBoolean(data + 3, words));
        if (ConvertFlatDataForm(backTD, &thirdTD, &back, &third, toOlder) == noErr && exact) {
            Expect(third && (*third)->cnt == (*out)->cnt && memcmp((*third)->str, (*out)->str, (*out)->cnt) == 0,
                   "converted there and back and there again");
        }
        Free(thirdTD);
        Free(third);
    }
    for (void* h : {static_cast<void*>(td), static_cast<void*>(in), static_cast<void*>(outTD),
                    static_cast<void*>(backTD), static_cast<void*>(out), static_cast<void*>(back)})
        Free(h);
    return 0;
}
