// Flattened paths (both forms) and path text as they arrive from files and
// peers. The first byte picks the reader and the byte order; the rest is the
// input. Whatever is accepted must be a well-formed record, exactly as large
// as its handle, that flattens and reads back to the same record; whatever is
// refused must leave the variable as it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/threads.h"

const char* const kFuzzModel = "pathmgr";

namespace {

// The record walked here on its own: every name inside the handle, which
// ends exactly after the last one.
void CheckRecord(Path p) {
    int32_t size = AZGetHandleSize(p);
    Expect(size >= 4, "record shorter than its head");
    const uint8_t* b = *p;
    int16_t type, count;
    memcpy(&type, b, 2);
    memcpy(&count, b + 2, 2);
    Expect(type >= 0 && type <= 3 && count >= 0, "invalid head accepted");
    int64_t off = 4;
    for (int32_t i = 0; i < count; ++i) {
        Expect(off < size, "name past the handle");
        off += 1 + b[off];
    }
    Expect(off == size, "handle not the size of its record");
}

void CheckFlatRoundTrip(Path p) {
    int32_t n = FFlattenPath(p, nullptr);
    std::vector<uint8_t> flat(static_cast<size_t>(n));
    Expect(FFlattenPath(p, flat.data()) == n, "flattened size differs");
    Path back = nullptr;
    Expect(FUnFlattenPathEx(flat.data(), &back, n, 1) == n, "own flattened form refused");
    Expect(back && AZGetHandleSize(back) == AZGetHandleSize(p) &&
               memcmp(*back, *p, static_cast<size_t>(AZGetHandleSize(p))) == 0,
           "flattened form reads back differently");
    FDisposePath(back);
}

void CheckText(Path p) {
    LStr probe{-1, {0}};
    FPathToText(p, &probe);
    Expect(probe.cnt >= 0, "negative text size");
    std::vector<uint8_t> buf(4 + static_cast<size_t>(probe.cnt));
    LStr* s = reinterpret_cast<LStr*>(buf.data());
    s->cnt = 0;
    FPathToText(p, s);
    Expect(s->cnt == probe.cnt, "text size query and text disagree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    uint8_t mode = data[0];
    // A copy of exactly the input's length, so reads past it are caught.
    std::vector<uint8_t> in(data + 1, data + size);
    const uint8_t* bytes = in.empty() ? nullptr : in.data();
    int32_t n = static_cast<int32_t>(in.size());
    bool swap = mode & 1;
    bool held = mode & 2;
    Path var = held ? FMakePath(nullptr, 0, "\x01" "C", "\x04" "keep", nullptr) : nullptr;
    Path before = var;
    switch ((mode >> 2) % 3) {
        case 0:
        case 1: {
            if (!bytes) break;
            bool old = (mode >> 2) % 3 == 1;
            int32_t r = old ? FUnFlattenOldPath(bytes, &var, n, swap) : FUnFlattenPathEx(bytes, &var, n, swap);
            Expect(r >= 0 && r <= n + 1, "result outside 0..length+1");
            if (r == n + 1) {
                Expect(var == before, "refused input replaced the variable");
                if (var) Expect(AZGetHandleSize(var) == 11 && memcmp(*var + 4, "\x01" "C\x04" "keep", 7) == 0,
                                "refused input changed the held path");
            }
            break;
        }
        default:
            Expect(FTextToPath(bytes, n, &var) == noErr, "text refused");
            break;
    }
    if (var && FIsAPathOrNotAPath(var)) {
        CheckRecord(var);
        CheckFlatRoundTrip(var);
        CheckText(var);
    }
    if (var) FDisposePath(var);
    return 0;
}
