// Reading a file from outside through slot 405, as compiled code reads one:
// the file's bytes are the input's rest. Byte 0 picks what is read: text by
// count or by line, one value, or an array by count; byte 1 the element (a
// built-in TD, or one that follows: its length and bytes, passing
// TDValidate and FlatTDRefused as a file's TD must); bytes 2-5 the count
// (big-endian, at most two dimensions). A read must stay inside the file,
// report 0, 1 or 4 (2 only when the board has no room), leave a value that
// disposes, and make memory in proportion to the file, never to what its
// counts claim (element types of fixed capacity, whose values take their
// capacity whatever the file says, are not read here).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/drive.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/fileiorw.h"

const char* const kFuzzModel = "fileread";

namespace {

std::string gFile;
Path gPath = nullptr;

// A TD in a block of its own, with an array of it in one or two dimensions.
struct Types {
    std::vector<uint8_t> elem, array;
    const TD* e = nullptr;
    const TD* a = nullptr;
};

bool MakeArray(Types& t, int32_t ndims) {
    int32_t head = 6 + 4 * ndims;
    int32_t size = head + static_cast<int32_t>(t.elem.size());
    if (size > 0xFFFF) return false;
    t.array.assign(static_cast<size_t>(head), 0);
    uint16_t s16 = static_cast<uint16_t>(size);
    memcpy(t.array.data(), &s16, 2);
    t.array[2] = tc::Array;
    uint16_t nd = static_cast<uint16_t>(ndims);
    memcpy(t.array.data() + 4, &nd, 2);
    for (int32_t i = 0; i < ndims; ++i) {
        int32_t minus1 = -1;
        memcpy(t.array.data() + 6 + 4 * i, &minus1, 4);
    }
    t.array.insert(t.array.end(), t.elem.begin(), t.elem.end());
    t.e = t.elem.data();
    t.a = t.array.data();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        char dir[] = "/tmp/fileread_fuzz.XXXXXX";
        if (!mkdtemp(dir) || !DriveSetRoot(dir)) Fail("no board folder");
        gFile = std::string(dir) + "/in";
        FMInit();
        InitFileIO();
        FTextToPath(reinterpret_cast<const uint8_t*>("C:\\in"), 5, &gPath);
        MemSetAllocator(&kBoardAllocator);
        return true;
    }();
    (void)started;
    if (size < 6 || size > (1 << 20)) return 0;
    uint8_t what = data[0] % 5;
    uint32_t pick = data[1];
    int32_t count = static_cast<int32_t>(uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | data[4] << 8 | data[5]);
    const uint8_t* rest = data + 6;
    size_t n = size - 6;
    Types t;
    if (what >= 3) {
        if (pick < 0xF0) {
            const TD* td = BuiltinTDs[pick % kBuiltinTDCount];
            if (!td || FlatTDRefused(td)) return 0;
            t.elem.assign(td, td + TDSize(td));
        } else {
            if (n < 2) return 0;
            size_t len = rest[0] | rest[1] << 8;
            if (len > n - 2) return 0;
            t.elem.assign(rest + 2, rest + 2 + len);
            rest += 2 + len;
            n -= 2 + len;
            if (TDValidate(t.elem.data(), static_cast<int64_t>(t.elem.size()), kTDNativeOrder, 0x06108004, 1) ||
                FlatTDRefused(t.elem.data()))
                return 0;
        }
        if (TDCode(TDSkipNamed(t.elem.data()).Get()) == tc::Array || HoldsCapacity(t.elem.data())) return 0;
        if (DataSize(t.elem.data()) > (1 << 20)) return 0;
        if (!MakeArray(t, what == 4 && (count & 0x80000000) ? 2 : 1)) return 0;
    }
    FILE* f = fopen(gFile.c_str(), "wb");
    if (!f) Fail("cannot write the file");
    if (n) fwrite(rest, 1, n, f);
    fclose(f);
    uint32_t refnum = 0;
    if (OpenCreateReplaceNode(gPath, kFileOpOpen, openReadOnly, &refnum)) Fail("the file does not open");
    std::vector<uint8_t> ref = {8, 0, tc::Refnum, 0, 2, 0, 0, 0};
    const TD* refTD = ref.data();
    const TD* elemTD = t.e;
    FileReadBlock b{refnum, &refTD, 0, 0, 0, 0, elemTD ? &elemTD : nullptr, 0, what == 1};
    int32_t counts[2] = {count & 0x7FFF, (count >> 16) & 0x7FFF};
    int32_t one = count & 0xFFFFF;
    size_t start = BoardMark();
    MgErr err;
    if (what <= 2) {
        LStrHandle s = nullptr;
        int32_t c = count & 0x7FFFFFFF;
        err = ReadFileNode(&b, what == 2 ? nullptr : &c, what >= 1, nullptr, &s, nullptr, 0, 0);
        if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    } else {
        const TD* arrTD = t.a;
        int32_t dsize = DataSize(what == 3 ? t.e : t.a);
        std::vector<uint8_t> value(static_cast<size_t>(dsize > 0 ? dsize : 1) + 8, 0);
        if (InitData(what == 3 ? t.e : t.a, value.data())) {
            CloseFileNode(refnum);
            return 0;
        }
        const int32_t* c = what == 3 ? nullptr : (t.a && TDGetU16(t.a, 4) == 2 ? counts : &one);
        err = ReadFileNode(&b, c, 0, nullptr, value.data(), &arrTD, 0, (count & 1) ? kOlderFormBit : 0);
        DisposeData(what == 3 ? t.e : t.a, value.data(), value.data() + dsize);
    }
    Expect(err == noErr || err == mgArgErr || err == fEOF || err == mFullErr, "a read answers 0, 1, 2 or 4");
    // What a read makes is bounded by the file (each element at least one
    // byte of it) and the default values of its type, never by its counts.
    if (t.e) {
        // Each element read takes at least its least flattened size of the
        // file (packed Booleans 16 to a word); the array may hold twice that
        // while it grows.
        int64_t least = std::max<int64_t>(1, TDLeastFlatSize(t.e, 0, true));
        int64_t elems = 8 * static_cast<int64_t>(n) / least + 2;
        int64_t bound = 2 * elems * std::max(1, DataSize(t.e)) + 16 * static_cast<int64_t>(n) + (int64_t(8) << 20);
        Expect(static_cast<int64_t>(gBoardPeak - start) <= bound, "a read made more memory than its file can fill");
    } else {
        Expect(gBoardPeak - start <= 4 * n + (size_t(4) << 20), "a text read made more memory than its file");
    }
    if (CloseFileNode(refnum)) Fail("the file does not close");
    return 0;
}
