// The spreadsheet reader on outside text: byte 0 picks the dimensions
// (1-4) and the element kind, byte 1 the delimiter and byte 2 the format;
// the rest is the text. The array read holds as many elements as its sizes
// say; the writer writes it again in the format, and I32 elements written
// in '%d' read back to the same array.
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/sprdsheet.h"

// Reads the input as delimited text into an array, checks that array against its handle, and
// drives the writer through a slice laid over the same data. ArrayTD builds the type descriptor
// that both calls share, Elements gives the count for the size check, and SliceOf turns the handle
// into the writer's form. The slice borrows the array's storage, so the array is freed last.
const char* const kFuzzModel = "spreadsheet";

namespace {

// An array TD of n dimensions of variable size over one element code.
std::vector<uint8_t> ArrayTD(int32_t n, uint8_t code) {
    // Byte 0 is a placeholder for the total length, known only at the end. Two dimensions of code
    // 0x03 give 6 + 8 + 4 = 18; the longest case, four dimensions of code 0x30, gives 30, so one
    // byte is enough.
    std::vector<uint8_t> td = {0, 0, 0x40, 0, static_cast<uint8_t>(n), 0};
    for (int32_t i = 0; i < n; ++i) td.insert(td.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    std::vector<uint8_t> elem = {code == 0x30 ? uint8_t(8) : uint8_t(4), 0, code, 0};
    if (code == 0x30) elem.insert(elem.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    td.insert(td.end(), elem.begin(), elem.end());
    td[0] = static_cast<uint8_t>(td.size());
    return td;
}

const TD* T(const std::vector<uint8_t>& b) { return reinterpret_cast<const TD*>(b.data()); }

// The product is taken in 64 bits, and one zero dimension makes it 0.
int64_t Elements(ArrayHandle h, int32_t n) {
    int64_t c = 1;
    for (int32_t i = 0; i < n; ++i) c *= (*h)->dimSize[i];
    return c;
}

// The array handle as a slice: its first element, then {size, stride}.
std::vector<uint8_t> SliceOf(ArrayHandle h, const TD* elemTD, int32_t n) {
    std::vector<uint8_t> rec(4 + 8 * static_cast<size_t>(n));
    // Element data starts after n four-byte sizes, rounded up to the element's alignment. The
    // record keeps only four bytes of this address.
    uint8_t* first = reinterpret_cast<uint8_t*>(*h) + AlignDatum(elemTD, 4 * n);
    std::memcpy(rec.data(), &first, 4);
    int32_t stride = DataSize(elemTD);
    // Runs from the innermost dimension outwards, since each stride is the byte length of
    // everything inside it. Sizes {2, 3} of four-byte elements give {3, 4}, then {2, 12}.
    for (int32_t i = n; i-- > 0;) {
        ArraySliceDim d{(*h)->dimSize[i], stride};
        std::memcpy(rec.data() + 4 + 8 * i, &d, 8);
        // An empty dimension counts as 1, so the strides outside it do not collapse to 0.
        stride *= (*h)->dimSize[i] > 0 ? (*h)->dimSize[i] : 1;
    }
    return rec;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine([](const char*) {});
    MemSetAllocator(&kBoardAllocator);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096) return 0;
    static const uint8_t kCodes[] = {0x03, 0x0A, 0x30, 0x05, 0x0B};
    static const char* kDelims[] = {"\t", ",", "::", " ", ";"};
    static const char* kFormats[] = {nullptr, "%d", "%g", "%s", "%.3f", "%x", "%5.2e"};
    // The low two bits choose the dimensions and the rest the element: 9 gives n = 2 and, from 9
    // >> 2 = 2, code 0x30.
    int32_t n = 1 + data[0] % 4;
    uint8_t code = kCodes[(data[0] >> 2) % 5];
    const char* delim = kDelims[data[1] % 5];
    const char* fmt = kFormats[data[2] % 7];
    if (code == 0x03 && data[2] % 7 == 0) fmt = "%d";
    std::vector<uint8_t> td = ArrayTD(n, code);
    const TD* elemTD = TDArrayElemTD(T(td)).Get();
    int32_t fmtLen = fmt ? static_cast<int32_t>(strlen(fmt)) : 0;
    int32_t delimLen = static_cast<int32_t>(strlen(delim));

    ArrayHandle a = nullptr;
    MgErr err = SpreadsheetStringToArray(static_cast<int32_t>(size - 3), data + 3, fmtLen,
                                         reinterpret_cast<const uint8_t*>(fmt ? fmt : ""), T(td), &a, delimLen,
                                         reinterpret_cast<const uint8_t*>(delim));
    Expect(err == noErr || err == mFullErr, "reader error other than out of memory");
    // A failed read may still leave an array, which is freed here.
    if (err != noErr || !a) {
        if (a) FreeData(T(td), &a);
        return 0;
    }
    int64_t count = Elements(a, n);
    Expect(count >= 0, "negative size");
    // A 2 by 3 array of four-byte elements needs 8 + 6 * 4 = 32 bytes.
    int64_t need = AlignDatum(elemTD, 4 * n) + count * DataSize(elemTD);
    Expect(DSGetHandleSize(reinterpret_cast<UHandle>(a)) >= need, "sizes beyond the handle");

    std::vector<uint8_t> slice = SliceOf(a, elemTD, n);
    LStrHandle text = nullptr;
    err = ArrayToSpreadsheetString(reinterpret_cast<const ArraySlice*>(slice.data()), T(td), fmtLen,
                                   reinterpret_cast<const uint8_t*>(fmt ? fmt : ""), &text, delimLen,
                                   reinterpret_cast<const uint8_t*>(delim));
    Expect(err == noErr || err == mFullErr, "writer error other than out of memory");
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    // Cleared so that the next write does not start from the disposed handle.
    text = nullptr;
    // I32 elements in '%d' read back to the same array.
    const uint8_t* dfmt = reinterpret_cast<const uint8_t*>("%d");
    if (code == 0x03 && count > 0 &&
        ArrayToSpreadsheetString(reinterpret_cast<const ArraySlice*>(slice.data()), T(td), 2, dfmt, &text, delimLen,
                                 reinterpret_cast<const uint8_t*>(delim)) == noErr &&
        text) {
        ArrayHandle b = nullptr;
        if (SpreadsheetStringToArray((*text)->cnt, (*text)->str, 2, dfmt, T(td), &b, delimLen,
                                     reinterpret_cast<const uint8_t*>(delim)) == noErr &&
            b) {
            // Sizes come first because the comparison below uses a's count for both blocks.
            for (int32_t i = 0; i < n; ++i) Expect((*b)->dimSize[i] == (*a)->dimSize[i], "sizes read back differ");
            int32_t off = AlignDatum(elemTD, 4 * n);
            Expect(std::memcmp(reinterpret_cast<uint8_t*>(*a) + off, reinterpret_cast<uint8_t*>(*b) + off,
                               static_cast<size_t>(4 * count)) == 0,
                   "elements read back differ");
        }
        // Outside the success branch, so an array left by a failed read is released too.
        if (b) FreeData(T(td), &b);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    FreeData(T(td), &a);
    return 0;
}
