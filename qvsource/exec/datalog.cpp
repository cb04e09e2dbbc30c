// Datalog files (datalog.h): the header, the index walk and the count.
#include "qvsource/exec/datalog.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"

namespace {

constexpr int32_t kHeadSize = static_cast<int32_t>(sizeof(DatalogHeader));

template <class T>
void PutOut(T* out, T v) {
    if (out) *out = v;
}

uint32_t GetBE32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// Reads exactly count bytes at offset: fEOF when the file has fewer.
MgErr ReadAt(FileRefnum fd, int32_t offset, int32_t count, void* buffer) {
    MgErr err = FMSeek(fd, offset, fStart);
    if (err) return err;
    int32_t got = 0;
    err = FMRead(fd, count, &got, buffer);
    if (err == noErr && got != count) err = fEOF;
    return err;
}

}  // namespace

uint32_t DatalogTypeVersion(uint32_t formatVersion) {
    if (formatVersion <= 2) return 0x04008000;
    if (formatVersion == 3) return 0x05008000;
    return formatVersion;
}

MgErr ReadDatalogHeader(FileRefnum fd, DatalogHeader* header, int32_t* typeSize) {
    uint8_t raw[kHeadSize + 2];
    MgErr err = ReadAt(fd, 0, kHeadSize, raw);
    if (err) return err;
    memcpy(header->magic, raw, 4);
    header->version = GetBE32(raw + 4);
    header->count = GetBE32(raw + 8);
    header->root = GetBE32(raw + 12);
    if (memcmp(header->magic, "DTLG", 4) != 0 || header->version < 2 || header->version > kDatalogEngineVersion)
        return kDatalogNotOfType;
    if (!typeSize) return noErr;
    err = ReadAt(fd, kHeadSize, 2, raw + kHeadSize);
    if (err) return err == fEOF ? fIOErr : err;
    *typeSize = (raw[kHeadSize] << 8) | raw[kHeadSize + 1];
    return *typeSize < 4 ? fIOErr : noErr;
}

MgErr WriteDatalogHeader(FileRefnum fd, const DatalogHeader& header) {
    uint8_t raw[kHeadSize];
    memcpy(raw, header.magic, 4);
    PutBE32(raw + 4, header.version);
    PutBE32(raw + 8, header.count);
    PutBE32(raw + 12, header.root);
    MgErr err = FMSeek(fd, 0, fStart);
    if (err) return err;
    int32_t put = 0;
    err = FMWrite(fd, kHeadSize, &put, raw);
    return err ? err : (put == kHeadSize ? noErr : fIOErr);
}

MgErr WriteDatalogHead(FileRefnum fd, const TD* recordType) {
    // The caller's type stays as it is: a copy goes to standard order.
    const int32_t n = TDSize(recordType);
    UHandle copy = AZNewHandle(kHeadSize + n);
    if (!copy) return mFullErr;
    uint8_t* head = *copy;
    memcpy(head, "DTLG", 4);
    PutBE32(head + 4, kDatalogEngineVersion);
    PutBE32(head + 8, 0);
    PutBE32(head + 12, 0);
    memcpy(head + kHeadSize, recordType, static_cast<size_t>(n));
    TDStandardize(head + kHeadSize, 1);
    MgErr err = FMSeek(fd, 0, fStart);
    int32_t put = 0;
    if (!err) err = FMWrite(fd, kHeadSize + n, &put, head);
    if (!err && put != kHeadSize + n) err = fIOErr;
    AZDisposeHandle(copy);
    return err;
}

MgErr DatalogIndexedOffset(FileRefnum fd, const DatalogHeader& header, int32_t typeSize, int32_t k,
                           int32_t* offset) {
    if (k < 0 || static_cast<uint32_t>(k) >= header.count) return fEOF;
    int32_t size = 0;
    MgErr err = FGetEOF(fd, &size);
    if (err) return err;
    const int64_t headEnd = kHeadSize + static_cast<int64_t>(typeSize);
    uint32_t at = header.root;
    for (int32_t level = IndexDepth(header.count - 1); level >= 0; --level) {
        // A node must lie wholly past the head and inside the file.
        if (at < headEnd || at + static_cast<int64_t>(sizeof(DatalogIndexNode)) > size) return fIOErr;
        uint8_t word[4];
        int32_t slot = (static_cast<uint32_t>(k) >> (7 * level)) % kDatalogFanOut;
        err = ReadAt(fd, static_cast<int32_t>(at) + 4 * slot, 4, word);
        if (err) return err == fEOF ? fIOErr : err;
        at = GetBE32(word);
    }
    // A record starts past the head and inside the file.
    if (at < headEnd || at >= static_cast<uint32_t>(size)) return fIOErr;
    *offset = static_cast<int32_t>(at);
    return noErr;
}

namespace {

// Steps 2-5 of the check: reads the stored record type and converts it to
// the current layout. *valid set only when the file holds a usable type;
// an error only for a failed read other than a short one.
MgErr ReadStoredType(FileRefnum fd, UHandle* stored, uint32_t* version, int32_t* valid, int32_t* changed) {
    DatalogHeader h;
    int32_t typeSize = 0;
    MgErr err = ReadDatalogHeader(fd, &h, &typeSize);
    if (err == fEOF || err == fIOErr || err == kDatalogNotOfType) return noErr;
    if (err) return err;
    UHandle t = AZNewHandle(typeSize);
    if (!t) return mFullErr;
    *stored = t;
    err = ReadAt(fd, kHeadSize, typeSize, *t);
    if (err) return err == fEOF ? noErr : err;
    // The stored type is input: it must hold together in the layout of its
    // writer, and a refnum type around it must still fit its 16-bit size.
    const uint32_t layout = DatalogTypeVersion(h.version);
    if (typeSize + 6 > 0xFFFF || TDValidate(*t, typeSize, kTDStandardOrder, layout, 1) != noErr) return noErr;
    TDStandardizeEx(*t, 0, layout);
    Bool32 mutated = 0;
    if (MutateTypeMapEx(t, 0, 1, layout, &mutated) != noErr) return noErr;
    if (changed) *changed = mutated ? 1 : 0;
    // What the conversion made is checked again, as the current layout,
    // before the type walkers see it; the records are read through it, so
    // it must be a type a reader may be driven by (no code that only names
    // a header, among others).
    if (TDValidate(*t, AZGetHandleSize(t), kTDNativeOrder, kDatalogEngineVersion, 1) != noErr || FlatTDRefused(*t))
        return noErr;
    if (TDIsWellFormed(*t)) *valid = 1;
    *version = h.version;
    return noErr;
}

}  // namespace

MgErr CheckDatalogHeader(FileRefnum fd, int32_t* mismatch, const TD* expected, uint32_t* version,
                         int32_t* changed) {
    PutOut(mismatch, 1);
    PutOut(changed, 0);
    int32_t position = 0;
    MgErr err = FMTell(fd, &position);
    if (err) return err;
    UHandle stored = nullptr;
    uint32_t storedVersion = 0;
    int32_t valid = 0;
    err = ReadStoredType(fd, &stored, &storedVersion, &valid, changed);
    if (err == noErr) {
        if (expected)
            err = valid && TDCompareNoNamesLoose(*stored, expected) == 0 ? noErr : kDatalogNotOfType;
        else
            err = valid ? kDatalogNotOfType : noErr;
    }
    if (stored) AZDisposeHandle(stored);
    MgErr back = FMSeek(fd, position, fStart);
    if (err == noErr) err = back;
    PutOut(mismatch, valid ? 0 : 1);
    PutOut(version, valid ? storedVersion : 0u);
    return err;
}

Bool32 IsDatalogOfType(Path path, const TD* recordType) {
    FileRefnum fd = nullptr;
    if (!recordType || FMOpen(&fd, path, openReadOnly, denyNeither) != noErr) return 0;
    int32_t mismatch = 1;
    MgErr err = CheckDatalogHeader(fd, &mismatch, recordType, nullptr, nullptr);
    FMClose(fd);
    return err == noErr && mismatch == 0 ? 1 : 0;
}

namespace {

// The record type inside a datalog refnum's type.
const TD* RecordTypeOf(const TD* refType) { return TDSkipNamed(refType).Get() + 6; }

// Moves the file to record k (at most the count: the end of the file).
MgErr PositionAt(FileRefnum fd, const DatalogHeader& h, int32_t typeSize, const TD* record, int32_t k,
                 int32_t flags) {
    if (static_cast<uint32_t>(k) == h.count) return FMSeek(fd, 0, fEnd);
    if (TDHasHandles(TDPtr(record)) == 0) {
        // Records of fixed size are found by arithmetic.
        std::vector<uint8_t> zero(static_cast<size_t>(std::max<int32_t>(DataSize(record), 1)) + 8, 0);
        int64_t at = kHeadSize + static_cast<int64_t>(typeSize) +
                     static_cast<int64_t>(k) * FlatSizeEx(record, zero.data(), flags);
        if (at > 0x7FFFFFFF) return fIOErr;
        return FMSeek(fd, static_cast<int32_t>(at), fStart);
    }
    int32_t at = 0;
    MgErr err = DatalogIndexedOffset(fd, h, typeSize, k, &at);
    return err ? err : FMSeek(fd, at, fStart);
}

MgErr ReadHeaderForUse(FileRefnum fd, DatalogHeader* h, int32_t* typeSize) {
    MgErr err = ReadDatalogHeader(fd, h, typeSize);
    if (err == kDatalogNotOfType || err == fEOF) return fIOErr;
    if (!err && h->count > 0x7FFFFFFFu) err = fIOErr;
    return err;
}

}  // namespace

MgErr DatalogSeek(FileRefRec* rec, const TD* refType, int32_t mode, int32_t offset, int32_t flags,
                  int32_t* position) {
    PutOut(position, rec->currentRecord);
    DatalogHeader h;
    int32_t typeSize = 0;
    MgErr err = ReadHeaderForUse(rec->file, &h, &typeSize);
    if (err) return err;
    const int64_t count = h.count;
    int64_t base = 0;
    switch (mode) {
        case fStart: base = 0; break;
        case fEnd: base = count; break;
        case fCurrent: base = rec->currentRecord; break;
        default: return mgArgErr;
    }
    int64_t target = base + offset;
    MgErr result = noErr;
    if (target < 0) target = 0, result = fEOF;
    if (target > count) target = count, result = fEOF;
    err = PositionAt(rec->file, h, typeSize, RecordTypeOf(refType), static_cast<int32_t>(target), flags);
    if (err) return err;
    rec->currentRecord = static_cast<int32_t>(target);
    PutOut(position, rec->currentRecord);
    return result;
}

MgErr DatalogSeekRecord(FileRefRec* rec, const TD* refType, int32_t record, int32_t flags) {
    DatalogHeader h;
    int32_t typeSize = 0;
    MgErr err = ReadHeaderForUse(rec->file, &h, &typeSize);
    if (err) return err;
    if (record < 0 || static_cast<uint32_t>(record) > h.count) return fEOF;
    return PositionAt(rec->file, h, typeSize, RecordTypeOf(refType), record, flags);
}

MgErr DatalogRecordCount(FileRefRec* rec, int32_t* count) {
    *count = 0;
    DatalogHeader h;
    MgErr err = ReadDatalogHeader(rec->file, &h, nullptr);
    if (err == kDatalogNotOfType) err = fIOErr;
    if (err) return err;
    // A count past 2^31 - 1 names records no file of this engine can hold.
    if (h.count > 0x7FFFFFFFu) return fIOErr;
    *count = static_cast<int32_t>(h.count);
    return noErr;
}
