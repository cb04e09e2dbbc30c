// ConvertFlatDataForm: a TD in flat form and its flattened data between the
// current form and the older one. One function per step, and a driver that
// runs them in order and frees what it made on every path.
//
// The TD conversion reads each TD in the layout it has at that moment: the
// input's layout before the string and Boolean changes, the target's after
// them (a current TD is never read as if its strings had no length word).
#include "qvsource/data/flatform.h"

#include <algorithm>
#include <cstring>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"

namespace {

constexpr int32_t kWordsHeader = 4;  // the i32 word count of the TD's array handle

struct Conversion {
    UHandle td = nullptr;       // the TD's words being converted (tdOut or a temporary)
    bool tdTemporary = false;
    bool convert = false;
    uint32_t inVersion = 0;     // the layout of the input
    uint32_t outVersion = 0;    // the layout of the output
};

int32_t WordCount(UHandle h) {
    if (!h || !*h || DSGetHandleSize(h) < kWordsHeader) return 0;
    int32_t n;
    memcpy(&n, *h, 4);
    int64_t room = (static_cast<int64_t>(DSGetHandleSize(h)) - kWordsHeader) / 2;
    return n < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(n, room));
}
TD* TDOf(UHandle h) { return *h + kWordsHeader; }
bool Empty(LStrHandle s) { return !s || !*s || (*s)->cnt <= 0; }

// Step 2: whether the TD's form needs the conversion; 1 when it is refused.
MgErr DecideForm(UHandle tdIn, int32_t toOlder, Conversion& c) {
    int32_t n = WordCount(tdIn);
    if (n == 0) return noErr;
    int32_t form = TDStringFormOf(TDOf(tdIn), 2 * n);
    if (form == kTDFormMalformed) return mgArgErr;
    if (toOlder) {
        if (form == kTDFormOlder) return mgArgErr;
        c.convert = form == kTDFormCurrent || form == kTDFormUndecided;
        c.inVersion = gQVRTVersion;
        c.outVersion = kOlderFlatFormVersion;
    } else {
        if (form == kTDFormCurrent) return mgArgErr;
        c.convert = form == kTDFormOlder || form == kTDFormUndecided;
        c.inVersion = kOlderFlatFormVersion;
        c.outVersion = gQVRTVersion;
    }
    return noErr;
}

// Step 4: the copy from flat form to native form, checked first in the
// standard form it has once its words are swapped back.
MgErr TDToNative(Conversion& c, int32_t toOlder) {
    int32_t n = WordCount(c.td);
    TD* td = TDOf(c.td);
    for (int32_t i = 0; i + 1 < 2 * n; i += 2) std::swap(td[i], td[i + 1]);
    if (TDValidate(td, 2 * static_cast<int64_t>(n), kTDStandardOrder, c.inVersion, 1)) return mgArgErr;
    for (int32_t i = 0; i + 1 < 2 * n; i += 2) std::swap(td[i], td[i + 1]);
    TDToFlatFormVersion(td, 0, c.inVersion);
    if (FlatTDRefused(td)) return mgArgErr;
    if (toOlder) return noErr;
    TDSetBooleanCode(td, tc::Boolean);
    if (MgErr err = TDConvertStringForm(c.td, 0)) return err;
    // The reader is driven by the TD as it is now: a union of an older
    // Boolean has become too small for its selector.
    return FlatTDRefused(TDOf(c.td)) ? mgArgErr : noErr;
}

// Step 5: the data read with one TD form's Booleans and written with the
// other's.
MgErr ConvertData(const TD* td, LStrHandle dataIn, LStrHandle* dataOut, int32_t toOlder) {
    // Data shorter than the TD's least form cannot read: nothing is made for it.
    int32_t len = Empty(dataIn) ? 0 : (*dataIn)->cnt;
    if (TDLeastFlatSize(td, toOlder ? 0 : kFlatOldBoolean, false) > len) return mgArgErr;
    int32_t size = DataSize(td);
    uint8_t* buf = DSNewPClr(size > 0 ? size : 1);
    if (!buf) return mFullErr;
    MgErr err = InitData(td, buf);
    if (!err) {
        const uint8_t* bytes = Empty(dataIn) ? nullptr : (*dataIn)->str;
        static const uint8_t kNone[1] = {0};
        int32_t r = UnFlatten(bytes ? bytes : kNone, 0, td, buf, len, toOlder ? 0 : kFlatOldBoolean);
        if (r > len) err = mgArgErr;
        else err = FlattenToLStrHandle(dataOut, td, buf, toOlder ? kFlatOldBoolean : 0);
    }
    DisposeData(td, buf, buf + size);
    DSDisposePtr(buf);
    return err;
}

// Step 6: the older form's codes and layout, then back to flat form.
MgErr TDToFlat(Conversion& c, int32_t toOlder) {
    if (toOlder) {
        TDSetBooleanCode(TDOf(c.td), tc::OldBoolean);
        if (MgErr err = TDConvertStringForm(c.td, 1)) return err;
    }
    TDToFlatFormVersion(TDOf(c.td), 1, c.outVersion);
    return noErr;
}

MgErr CopyFlatBytes(LStrHandle dataIn, LStrHandle* dataOut) {
    if (!dataOut) return noErr;
    if (Empty(dataIn)) {
        if (*dataOut) (**dataOut)->cnt = 0;
        return noErr;
    }
    UHandle out = reinterpret_cast<UHandle>(*dataOut);
    MgErr err = DSCopyHandle(&out, reinterpret_cast<UHandle>(dataIn));
    *dataOut = reinterpret_cast<LStrHandle>(out);
    return err;
}

MgErr Run(UHandle tdIn, UHandle* tdOut, LStrHandle* dataIn, LStrHandle* dataOut, int32_t toOlder, Conversion& c) {
    LStrHandle in = dataIn ? *dataIn : nullptr;
    // Step 1.
    if (dataOut && !Empty(in) && WordCount(tdIn) == 0) return mgArgErr;
    if (!tdOut && !dataOut) return noErr;
    // Step 2.
    if (MgErr err = DecideForm(tdIn, toOlder, c)) return err;
    // Step 3.
    if (tdOut) c.td = *tdOut;
    else c.tdTemporary = true;
    if (tdIn) {
        if (MgErr err = DSCopyHandle(&c.td, tdIn)) return err;
    }
    if (tdOut) *tdOut = c.td;
    if (!c.convert || !c.td) return dataOut ? CopyFlatBytes(in, dataOut) : noErr;
    // Step 4.
    if (MgErr err = TDToNative(c, toOlder)) return err;
    // Step 5.
    if (dataOut) {
        if (MgErr err = ConvertData(TDOf(c.td), in, dataOut, toOlder)) return err;
    }
    // Step 6.
    return TDToFlat(c, toOlder);
}

}  // namespace

extern "C" MgErr ConvertFlatDataForm(UHandle tdIn, UHandle* tdOut, LStrHandle* dataIn, LStrHandle* dataOut,
                                     int32_t toOlder) {
    Conversion c;
    MgErr err = Run(tdIn, tdOut, dataIn, dataOut, toOlder, c);
    // Step 7.
    if (c.tdTemporary && c.td) DSDisposeHandle(c.td);
    return err;
}
