// TDs from outside: the input picks the byte order, the writer's version and
// the data flag, then gives the TD's bytes. What TDValidate accepts must be
// safe for every operation that trusts its TD: standardisation both ways
// gives the bytes back, the data size of a data TD is measured without a
// report, mutation in both directions, the comparison of two copies under
// several options, the copy without labels (in place and measured agree),
// the older string form and its conversion there and back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"

const char* const kFuzzModel = "tdvalidate";

namespace {

int gReports = 0;
void CountReport(const char*) { ++gReports; }

std::vector<uint8_t> Standardized(const uint8_t* td, size_t n, int32_t direction, uint32_t version) {
    std::vector<uint8_t> b(td, td + n);
    TDStandardizeEx(b.data(), direction, version);
    return b;
}

// The type map mutated in an AZ handle; the result's bytes.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& td, int32_t direction, uint32_t version) {
    UHandle h = AZNewHandle(static_cast<int32_t>(td.size()));
    if (!h) return {};
    memcpy(*h, td.data(), td.size());
    Bool32 changed = 0;
    std::vector<uint8_t> out;
    if (MutateTypeMapEx(h, direction, 1, version, &changed) == noErr) out.assign(*h, *h + AZGetHandleSize(h));
    AZDisposeHandle(h);
    return out;
}

void StringForms(const std::vector<uint8_t>& td) {
    TDStringFormOf(td.data(), static_cast<int32_t>(td.size()));
    if (td.size() % 2) return;
    UHandle h = DSNewHandle(static_cast<int32_t>(4 + td.size()));
    if (!h) return;
    TDPutI32(*h, 0, static_cast<int32_t>(td.size() / 2));
    memcpy(*h + 4, td.data(), td.size());
    // There and back twice: the second round gives what the first gave.
    std::vector<uint8_t> first;
    for (int round = 0; round < 2; ++round) {
        if (TDConvertStringForm(h, 1) || TDConvertStringForm(h, 0)) break;
        int32_t words = TDGetI32(*h, 0);
        Expect(words == static_cast<int32_t>(td.size() / 2), "TDConvertStringForm changed the word count");
        std::vector<uint8_t> now(*h + 4, *h + 4 + 2 * words);
        if (round == 1) Expect(now == first, "TDConvertStringForm round trips differ");
        first = now;
    }
    DSDisposeHandle(h);
}

// Every walker over a TD that holds together in the current layout.
void Walk(std::vector<uint8_t> td, Bool32 isData) {
    if (TDValidate(td.data(), static_cast<int64_t>(td.size()), kTDNativeOrder, gQVRTVersion, isData) != noErr) return;
    int32_t stored = TDSize(td.data());
    if (stored != 0xFFFF) td.resize(static_cast<size_t>(stored));

    int reports = gReports;
    int64_t measured = DataSize64(td.data());
    if (isData) {
        Expect(DataSize(td.data()) == measured, "DataSize and its 64-bit measure differ");
        Expect(gReports == reports, "a report on the data size of an accepted data TD");
    }
    Expect(measured >= 0 && measured < (int64_t{1} << 31), "data size past 2^31");
    TDHasHandles(td.data());
    TDIsFixedSize(td.data());
    TDIsWellFormed(td.data());
    TDHasPrealloc(td.data());
    TDContainsEXT(td.data());
    TDContainsClassRefnum(td.data(), 0);

    // Equal copies may still differ (two OleVariant TDs are incompatible
    // unless a variant accepts anything); the comparison must only run.
    std::vector<uint8_t> copy = td;
    for (int32_t options : {0, 0x0003, 0x0028, 0x1010, 0x2104, 0x4008}) TDCompareEx(td.data(), copy.data(), options);
    if (stored != 0xFFFF) {
        uint16_t measuredCopy = TDCopyStripName(copy.data(), nullptr, 1);
        uint16_t written = TDCopyStripName(copy.data(), copy.data(), 1);
        Expect(measuredCopy == written && written <= td.size(), "TDCopyStripName measure");
    }
    std::vector<uint8_t> padded = td;
    SetPadBytesToNULL(padded.data());
    StringForms(td);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(CountReport);
        return true;
    }();
    (void)started;
    if (size < 2) return 0;
    uint8_t mode = data[0];
    uint8_t pick = data[1];
    data += 2;
    size -= 2;
    uint32_t version = kFuzzVersions[pick % kFuzzVersionCount];
    if (pick >= 0xF0 && size >= 4) {
        memcpy(&version, data, 4);
        data += 4;
        size -= 4;
    }
    int32_t order = mode & 1 ? kTDStandardOrder : kTDNativeOrder;
    Bool32 isData = (mode >> 1) & 1;
    if (TDValidate(data, static_cast<int64_t>(size), order, version, isData) != noErr) return 0;

    // Standardisation gives the bytes back in both directions.
    std::vector<uint8_t> native(data, data + size);
    if (order == kTDStandardOrder) {
        std::vector<uint8_t> back = Standardized(data, size, 0, version);
        Expect(Standardized(back.data(), back.size(), 1, version) == native, "standard order round trip");
        native = back;
    } else {
        std::vector<uint8_t> big = Standardized(data, size, 1, version);
        Expect(Standardized(big.data(), big.size(), 0, version) == native, "native order round trip");
    }
    Mutate(native, 1, version);
    // The walkers read the current layout: they run on what holds together
    // in it, as it came or as mutation made it.
    Walk(native, isData);
    std::vector<uint8_t> current = Mutate(native, 0, version);
    if (!current.empty() && current != native) Walk(current, isData);
    return 0;
}
