// Compiled code blocks as they arrive from a file: whatever the bytes, the
// relocation walk and the binding read and write only inside the block,
// report bad input without a fatal check, and only ever add the relocation
// error to the VI's flags. The blocks lie where the sanitizer sees every
// byte past their end: an exact heap copy for PatchCodeBlock, a FakeHandle
// from DSNewPClr (its slack poisoned) for BindCodeBlock.
//
// Input: a flag byte (bit 0: the VI is not executable), then the block.
#include <sanitizer/asan_interface.h>

#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "qvsource/exec/allocsup.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/execlayout.h"

const char* const kFuzzModel = "codeblock";

namespace {

uint32_t Word(const uint8_t* p, size_t n, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= n) memcpy(&v, p + at, 4);
    return v;
}

void Patch(const uint8_t* data, size_t n) {
    std::vector<uint8_t> block(data, data + n);
    size_t table = Word(block.data(), n, offsetof(CodeEntry, relocOffset));
    if (table > n) table = n;
    int32_t result = PatchCodeBlock(block.data() + table, block.data(), static_cast<int32_t>(n));
    Expect(result == 0 || result == 1, "PatchCodeBlock result");
}

void Bind(const uint8_t* data, size_t n, bool executable) {
    FakeHandle f;
    Expect(f.Alloc(1, static_cast<int32_t>(n)) == noErr, "FakeHandle::Alloc");
    if (n) memcpy(f.data, data, n);
    uint8_t* slack = f.data + n;
    size_t slackBytes = static_cast<size_t>((f.raw + f.capacity) - slack);
    ASAN_POISON_MEMORY_REGION(slack, slackBytes);
    Instrument vi = {};
    vi.flags = executable ? 0 : kVINotExecutable;
    Instrument* viPtr = &vi;
    VIDataSpace ds = {};
    ds.vi = &viPtr;
    uint32_t before = vi.flags;
    BindCodeBlock(f.AsHandle(), &ds);
    Expect((vi.flags & ~kVIRelocationError) == (before & ~kVIRelocationError), "VI flags");
    BindCodeBlock(f.AsHandle(), &ds);  // bound again where it lies
    UnbindCodeBlock(f.AsHandle());
    ASAN_UNPOISON_MEMORY_REGION(slack, slackBytes);
    f.Free();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    DBSetAlertSwitch(0);  // bad input is reported by alerts: quietly here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool executable = (data[0] & 1) == 0;
    Patch(data + 1, size - 1);
    Bind(data + 1, size - 1, executable);
    return 0;
}
