// Match Pattern on outside patterns and on raw bytes taken as a compiled
// handle: byte 0 picks the mode (bit 0: raw form) and the offset, byte 1
// where the pattern ends; then the pattern (at most 64 bytes) and the input
// (at most 64). A compiled pattern must be a whole form; the engine's
// search must agree with the plain recursive reading of the same form
// (given a budget of steps, past which only the engine answers), and never
// read outside the handle.
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/exec/matchpat.h"
#include "tests/matchnaive.h"

const char* const kFuzzModel = "match pattern";

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine([](const char*) {});
    MemSetAllocator(&kBoardAllocator);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 256) return 0;
    bool raw = data[0] & 1;
    int32_t offset = static_cast<int32_t>(data[0] >> 1) % 70 - 2;
    const uint8_t* rest = data + 2;
    int32_t left = static_cast<int32_t>(size - 2);
    int32_t patLen = data[1] % 65;
    if (patLen > left) patLen = left;
    const uint8_t* input = rest + patLen;
    int32_t inLen = left - patLen > 64 ? 64 : left - patLen;

    LStrHandle h = nullptr;
    if (raw) {
        // The element bytes as they are, the count word from the first two.
        int32_t count = patLen >= 2 ? (rest[0] | rest[1] << 8) % 80 - 8 : patLen;
        h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + patLen));
        if (!h) return 0;
        std::memcpy((*h)->str, rest, static_cast<size_t>(patLen));
        (*h)->cnt = count;
    } else if (CompileMatchPattern(patLen, rest, &h) != noErr) {
        return 0;
    }
    int32_t block = DSGetHandleSize(reinterpret_cast<UHandle>(h)) - 4;
    int32_t limit = (*h)->cnt < block ? (*h)->cnt : block;
    std::vector<uint8_t> form;
    if (limit > 0) form.assign((*h)->str, (*h)->str + limit);
    if (!raw) {
        Expect((*h)->cnt >= 1 && (*h)->cnt <= block, "count outside the handle");
        Expect(matchnaive::FormOk(form.data(), form.data() + form.size()), "compiled form does not hold together");
    }

    int32_t start, end;
    MgErr err = FindMatchPattern(h, input, inLen, offset, &start, &end);
    if (err == noErr) {
        int s, e;
        long budget = 200000;
        if (matchnaive::Find(form, input, inLen, offset, &s, &e, &budget)) {
            Expect(start == s, "match start differs from the plain reading");
            Expect(end == e, "match end differs from the plain reading");
        }
        if (start >= 0) Expect(start <= end && end <= inLen, "match outside the input");
    } else {
        Expect(err == mFullErr, "an error other than out of memory");
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return 0;
}
