// Scans from outside: a format and a text, read into outputs of a fixed set
// of kinds (numbers of every kind, enums, Booleans, strings, paths, a unit
// number, an unknown code) through slot 564 and the single-value scan 572.
// Byte 0 gives the output count (1 to 6), byte 1 which outputs have a
// default, then one kind byte per output, a 16-bit format length, the
// format and the text. Input, format and single-value text lie in blocks
// of exactly their size: nothing may be read past them; the index word
// stays within 0..n + 1; every output disposes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "fuzz/fuzzsupport.h"
#include "mgsource/pathmgr.h"
#include "qvsource/exec/strgsupp.h"

const char* const kFuzzModel = "scan";

namespace {
uint8_t* gLowPage = nullptr;
}  // namespace

namespace {

struct Kind {
    std::vector<uint8_t> td;
    int32_t size;  // data bytes; -1 a string handle, -3 a path
};

std::vector<uint8_t> Leaf(uint8_t code) { return {4, 0, code, 0}; }

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = [] {
        std::vector<Kind> k;
        const int32_t sizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20};
        for (int i = 0; i < 14; ++i) k.push_back({Leaf(static_cast<uint8_t>(i + 1)), sizes[i]});
        k.push_back({{8, 0, 0x15, 0, 0, 0, 0, 0}, 1});                                // no items
        k.push_back({{12, 0, 0x16, 0, 3, 0, 1, 'a', 2, 'a', 'b', 0}, 2});             // a, ab, and an empty name
        k.push_back({{10, 0, 0x17, 0, 2, 0, 1, 'x', 1, 'y'}, 4});
        k.push_back({Leaf(0x21), 1});
        k.push_back({{8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF}, -1});
        k.push_back({Leaf(0x32), -3});
        k.push_back({{10, 0, 0x1A, 0, 1, 0, 2, 0, 1, 0}, 8});
        k.push_back({Leaf(0x10), 0});
        return k;
    }();
    return kinds;
}

// The outputs and their defaults, and what they hold afterwards.
struct Outputs {
    std::vector<std::vector<uint8_t>> tds;
    std::vector<void*> out, def;
    std::vector<int32_t> size;
    ~Outputs() {
        for (size_t i = 0; i < out.size(); ++i) {
            Dispose(i, out[i]);
            Dispose(i, def[i]);
        }
    }
    void Dispose(size_t i, void* p) {
        if (!p) return;
        void* h = nullptr;
        if (size[i] < 0) memcpy(&h, p, sizeof h);
        if (size[i] == -1) DSDisposeHandle(static_cast<UHandle>(h));
        if (size[i] == -3) FDisposePath(static_cast<Path>(h));
        free(p);
    }
};

// The input's bytes in order, 0 past the end; at counts what was taken.
struct Reader {
    const uint8_t* d;
    size_t n;
    size_t at = 0;
    uint8_t Byte() { return at < n ? d[at++] : (at++, 0); }
};

void* Value(int32_t size, Reader& in) {
    size_t n = size < 0 ? sizeof(void*) : static_cast<size_t>(size);
    void* p = calloc(1, n ? n : 1);
    if (size >= 0) {
        for (size_t j = 0; j < n; ++j) static_cast<uint8_t*>(p)[j] = in.Byte();
    } else if (size == -1) {
        LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 4));
        (*h)->cnt = 4;
        memcpy((*h)->str, "dflt", 4);
        memcpy(p, &h, sizeof h);
    } else {
        Path path = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>("C:\\d"), 4, &path);
        memcpy(p, &path, sizeof path);
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    MemSetAllocator(&kBoardAllocator);
    // A page below 0x80000000 for the remainder's variable: the fuzzer's
    // own image may lie where the engine's low region would.
    for (uintptr_t at = 0x40000000u; at < 0x80000000u && !gLowPage; at += 0x01000000u) {
        void* p = mmap(reinterpret_cast<void*>(at), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == reinterpret_cast<void*>(at)) gLowPage = static_cast<uint8_t*>(p);
        else if (p != MAP_FAILED) munmap(p, 4096);
    }
    if (!gLowPage) Fail("no page below 0x80000000");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 16384) return 0;
    Reader in{data, size};
    int32_t n = 1 + in.Byte() % 6;
    uint8_t withDefault = in.Byte();
    const std::vector<Kind>& kinds = Kinds();
    Outputs o;
    for (int32_t i = 0; i < n; ++i) {
        const Kind& k = kinds[in.Byte() % kinds.size()];
        o.tds.push_back(k.td);
        o.size.push_back(k.size);
        o.out.push_back(Value(k.size, in));
        o.def.push_back(withDefault >> i & 1 ? Value(k.size, in) : nullptr);
        if (k.size == -1) {  // the output starts empty
            LStrHandle none = nullptr;
            LStrHandle h;
            memcpy(&h, o.out.back(), sizeof h);
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
            memcpy(o.out.back(), &none, sizeof none);
        }
    }
    int32_t fmtLen = in.Byte();
    fmtLen |= in.Byte() << 8;
    size_t at = in.at;
    if (at > size) return 0;
    if (fmtLen > static_cast<int32_t>(size - at)) fmtLen = static_cast<int32_t>(size - at);
    const uint8_t* fmtBytes = data + at;
    const uint8_t* text = fmtBytes + fmtLen;
    int32_t textLen = static_cast<int32_t>(size - at - static_cast<size_t>(fmtLen));

    std::vector<uint8_t> blockBytes(4 + 8 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        FormatArgPair p{o.tds[i].data(), o.out[i]};
        memcpy(blockBytes.data() + 4 + 8 * i, &p, 8);
    }
    auto* block = static_cast<FormatArgBlock*>(malloc(blockBytes.size()));
    memcpy(block, blockBytes.data(), blockBytes.size());
    void** defaults = static_cast<void**>(malloc(sizeof(void*) * static_cast<size_t>(n)));
    for (int32_t i = 0; i < n; ++i) defaults[i] = o.def[i];

    UHandle f = DSNewHandle(4 + fmtLen);
    memcpy(*f, &fmtLen, 4);
    if (fmtLen) memcpy(*f + 4, fmtBytes, static_cast<size_t>(fmtLen));
    UHandle input = DSNewHandle(4 + textLen);
    memcpy(*input, &textLen, 4);
    if (textLen) memcpy(*input + 4, text, static_cast<size_t>(textLen));
    LStrHandle rest = nullptr;
    int32_t offset = -1;
    int32_t r = ScanFromString(0, reinterpret_cast<LStrHandle>(f), reinterpret_cast<LStrHandle>(input), &rest, 0, &offset,
                               n, defaults, block);
    Expect(r <= 0 || r == mFullErr || r == fIOErr, "unexpected result");
    Expect(block->index >= 0 && block->index <= n + 1, "index out of range");
    Expect(offset >= 0 && offset <= textLen, "offset past the text");
    Expect((rest ? (*rest)->cnt : 0) == textLen - offset, "remainder and offset disagree");
    DSDisposeHandle(reinterpret_cast<UHandle>(rest));

    // The single-value scan of the first output's kind over a copy of
    // exactly the text.
    uint8_t* copy = static_cast<uint8_t*>(malloc(textLen ? static_cast<size_t>(textLen) : 1));
    if (textLen) memcpy(copy, text, static_cast<size_t>(textLen));
    // The remainder goes to a handle whose variable lies in the low region
    // (an address with bit 31 set would name a slice), or to a slice there.
    uint8_t* dest = gLowPage;
    memset(dest, 0, 16);
    bool toSlice = fmtLen & 1;
    uint32_t where = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dest)) | (toSlice ? 0x80000000u : 0);
    MgErr e = ScanValueFromString(textLen, copy, o.tds[0].data(), o.def[0], o.out[0], fmtLen, *f + 4, where);
    Expect(e == noErr || e == mFullErr, "572 failed");
    if (toSlice) {
        StrSlice slice;
        memcpy(&slice, dest, sizeof slice);
        Expect(slice.length >= 0 && slice.length <= textLen && slice.bytes + slice.length == copy + textLen,
               "the slice is no tail of the text");
    } else {
        LStrHandle rest2;
        memcpy(&rest2, dest, sizeof rest2);
        Expect((rest2 ? (*rest2)->cnt : 0) <= textLen, "remainder longer than the text");
        DSDisposeHandle(reinterpret_cast<UHandle>(rest2));
    }

    free(copy);
    DSDisposeHandle(f);
    DSDisposeHandle(input);
    free(defaults);
    free(block);
    return 0;
}
