// Formats from outside over arguments of a fixed set of TDs (numbers of
// every kind with any bits, EXT extremes, empty and other enums, units,
// Booleans, strings, slices, channels, paths, null handles, an unknown code
// and a cluster), each value in a heap block of exactly its size. Byte 0
// gives the argument count (low 3 bits); each argument is a kind byte, a
// length byte and its value's bytes; the rest is the format. The checker
// and the estimate run on it, and the engine writes into a buffer of
// exactly the estimate: nothing may be read past an input, nothing written
// past the estimate, and the buffer never runs out (no 4). Where the
// checker takes the format, slot 565 writes the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/bytestream.h"
#include "mgsource/pathmgr.h"
#include "qvsource/data/units.h"
#include "qvsource/exec/strgsupp.h"

const char* const kFuzzModel = "format";

namespace {

// A TD of the fixed set, as native bytes.
struct Kind {
    std::vector<uint8_t> td;
    int32_t size;  // data bytes; -1 string handle, -2 slice, -3 path, -4 null handle
};

std::vector<uint8_t> Leaf(uint8_t code) { return {4, 0, code, 0}; }

std::vector<uint8_t> EnumTD(uint8_t code, const std::vector<const char*>& items) {
    std::vector<uint8_t> td = {0, 0, code, 0, static_cast<uint8_t>(items.size()), 0};
    for (const char* s : items) {
        td.push_back(static_cast<uint8_t>(strlen(s)));
        td.insert(td.end(), s, s + strlen(s));
    }
    if (td.size() % 2) td.push_back(0);
    td[0] = static_cast<uint8_t>(td.size());
    return td;
}

std::vector<uint8_t> UnitTD(uint8_t code, const std::vector<std::pair<int16_t, int16_t>>& entries) {
    std::vector<uint8_t> td = {0, 0, code, 0, static_cast<uint8_t>(entries.size()), 0};
    for (auto [c, e] : entries) {
        td.insert(td.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(e),
                             static_cast<uint8_t>(e >> 8)});
    }
    td[0] = static_cast<uint8_t>(td.size());
    return td;
}

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = [] {
        const std::vector<std::pair<int16_t, int16_t>> volt = {{2, -3}, {3, 2}, {4, 1}, {5, -1}};
        std::vector<Kind> k;
        const int32_t sizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20};
        for (int i = 0; i < 14; ++i) k.push_back({Leaf(static_cast<uint8_t>(i + 1)), sizes[i]});
        k.push_back({EnumTD(0x15, {}), 1});
        k.push_back({EnumTD(0x16, {"a", "bc", "def"}), 2});
        k.push_back({EnumTD(0x17, {"x"}), 4});
        k.push_back({UnitTD(0x1A, volt), 8});
        k.push_back({UnitTD(0x1D, {{2, 1}}), 16});
        k.push_back({UnitTD(0x1B, volt), 10});
        k.push_back({Leaf(0x21), 1});
        k.push_back({{8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF}, -1});
        k.push_back({{10, 0, 0x37, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, -1});
        k.push_back({Leaf(0x3F), -2});
        k.push_back({Leaf(0x32), -3});
        k.push_back({Leaf(0x32), -4});
        k.push_back({{8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF}, -4});
        k.push_back({Leaf(0x10), 0});
        k.push_back({{10, 0, 0x50, 0, 1, 0, 4, 0, 3, 0}, 4});
        k.push_back({{16, 0, 0xF1, 0, 0, 0, 0, 0, 1, 'n', 4, 0, 3, 0, 0, 0}, 4});
        return k;
    }();
    return kinds;
}

// EXT values at the ends of the range.
const long double kExtremes[] = {1e4000L, -1e4000L, 1e-4950L, -1e-4950L, 1.18e4932L, 1.5e308L, -1.23e308L,
                                 __builtin_infl(), -__builtin_infl(), __builtin_nanl("")};

struct Arg {
    const TD* td;
    void* data;
};

// The values, each in its own exactly sized block, and what to free.
struct Values {
    std::vector<Arg> args;
    std::vector<void*> blocks;
    std::vector<UHandle> handles;
    std::vector<Path> paths;
    ~Values() {
        for (void* b : blocks) free(b);
        for (UHandle h : handles) DSDisposeHandle(h);
        for (Path p : paths) FDisposePath(p);
    }
    void* Block(const void* bytes, size_t n) {
        void* b = malloc(n ? n : 1);
        if (n) memcpy(b, bytes, n);
        blocks.push_back(b);
        return b;
    }
};

void Build(FuzzInput& in, const uint8_t* data, size_t size, size_t* at, Values* v, int32_t n) {
    const std::vector<Kind>& kinds = Kinds();
    for (int32_t i = 0; i < n; ++i) {
        uint8_t sel = in.Byte();
        uint8_t len = in.Byte();
        *at += 2;
        const Kind& k = kinds[sel % kinds.size()];
        std::vector<uint8_t> bytes;
        int32_t want = k.size >= 0 ? k.size : len;
        for (int32_t j = 0; j < want; ++j) bytes.push_back(in.Byte());
        *at += static_cast<size_t>(want);
        if (k.size == 10 && (sel & 0x80)) {  // an extreme EXT
            long double x = kExtremes[len % (sizeof kExtremes / sizeof kExtremes[0])];
            memcpy(bytes.data(), &x, 10);
        }
        void* td = v->Block(k.td.data(), k.td.size());
        void* value;
        if (k.size >= 0) {
            value = v->Block(bytes.data(), bytes.size());
        } else if (k.size == -1) {
            UHandle h = DSNewHandle(4 + len);
            int32_t cnt = len;
            memcpy(*h, &cnt, 4);
            if (len) memcpy(*h + 4, bytes.data(), len);
            v->handles.push_back(h);
            value = v->Block(&h, sizeof h);
        } else if (k.size == -2) {
            StrSlice s{static_cast<const uint8_t*>(v->Block(bytes.data(), bytes.size())), len, 1};
            value = v->Block(&s, sizeof s);
        } else if (k.size == -3) {
            Path p = nullptr;
            FTextToPath(bytes.data(), len, &p);
            if (p) v->paths.push_back(p);
            value = v->Block(&p, sizeof p);
        } else {
            void* null = nullptr;
            value = v->Block(&null, sizeof null);
        }
        v->args.push_back({static_cast<const TD*>(td), value});
    }
    (void)data;
    (void)size;
}

constexpr int64_t kMaxBuffer = 1 << 20;

// The engine into a buffer of exactly the estimate: within it, never out of room.
std::vector<uint8_t> Engine(const TD* td, const void* data, const uint8_t* fmt, int32_t len, int32_t n, bool* ran) {
    *ran = false;
    int64_t est = FormatSizeEstimate(td, data, fmt, len, n);
    Expect(est >= 0, "negative estimate");
    if (est > kMaxBuffer) return {};
    uint8_t* buf = static_cast<uint8_t*>(malloc(static_cast<size_t>(est) + 1));
    MemByteStream s(buf, static_cast<int32_t>(est));
    MgErr err = -1;
    int32_t written = FormatToStream(td, data, fmt, len, &s, n, &err, 0);
    Expect(err != fEOF, "the text outgrew its estimate");
    Expect(written <= est, "wrote past the estimate");
    std::vector<uint8_t> out;
    if (written >= 0) out.assign(buf, buf + written);
    free(buf);
    *ran = written >= 0;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    MemSetAllocator(&kBoardAllocator);
    InitUnits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    FuzzInput in(data, size);
    int32_t n = in.Byte() & 7;
    size_t at = 1;
    Values v;
    Build(in, data, size, &at, &v, n);
    if (at > size) at = size;
    int32_t len = static_cast<int32_t>(size - at);
    uint8_t* fmt = static_cast<uint8_t*>(malloc(len ? static_cast<size_t>(len) : 1));
    if (len) memcpy(fmt, data + at, static_cast<size_t>(len));

    // The argument block, exactly 4 + 8n bytes.
    std::vector<uint8_t> blockBytes(4 + 8 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) memcpy(blockBytes.data() + 4 + 8 * i, &v.args[i], 8);
    auto* block = static_cast<FormatArgBlock*>(v.Block(blockBytes.data(), blockBytes.size()));

    MgErr check = FormatCheckSpecText(fmt, len, n, n ? block : nullptr);
    Expect(check == 0 || (check >= fmtTypeMismatch && check <= fmtTooManySpecs), "unknown check result");
    int32_t index = block ? block->index : 0;
    Expect(index >= 0 && index <= n, "index past the arguments");

    bool ran = false;
    std::vector<uint8_t> text = Engine(nullptr, n ? block->args : nullptr, fmt, len, n, &ran);
    if (n > 0) {
        bool single = false;
        Engine(v.args[0].td, v.args[0].data, fmt, len, 0, &single);
    }
    if (check == 0 && len > 0 && n > 0) {
        UHandle f = DSNewHandle(4 + len);
        memcpy(*f, &len, 4);
        memcpy(*f + 4, fmt, static_cast<size_t>(len));
        LStrHandle result = nullptr;
        int32_t r = FormatIntoString(0, reinterpret_cast<LStrHandle>(f), nullptr, &result, n, block);
        Expect(r == 0 || r == mFullErr, "565 failed after the check");
        if (r == 0 && ran) {
            Expect(result && (*result)->cnt == static_cast<int32_t>(text.size()) &&
                       memcmp((*result)->str, text.data(), text.size()) == 0,
                   "565 wrote other bytes");
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(result));
        DSDisposeHandle(f);
    }
    free(fmt);
    return 0;
}
