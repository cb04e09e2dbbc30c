// Datalog files (datalog.h): the header, the index walk and the count.
#include "qvsource/exec/datalog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/files.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/exec/fileio_int.h"
#include "qvsource/exec/fileiorw.h"
#include "qvsource/loader/path.h"

namespace {

constexpr int32_t kHeadSize = static_cast<int32_t>(sizeof(DatalogHeader));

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
    int32_t got = 0;
    MgErr err = FMReadAt(fd, offset, count, &got, buffer);
    if (err == noErr && got != count) err = fEOF;
    return err;
}

// Writes all count bytes at offset, or fails.
MgErr WriteAt(FileRefnum fd, int64_t offset, const void* bytes, int32_t count) {
    int32_t put = 0;
    MgErr err = FMWriteAt(fd, static_cast<int32_t>(offset), count, &put, bytes);
    return err ? err : put == count ? noErr : fIOErr;
}

}  // namespace

uint32_t DatalogTypeVersion(uint32_t formatVersion) {
    if (formatVersion <= 2) return 0x04008000;
    if (formatVersion == 3) return 0x05008000;
    return formatVersion;
}

MgErr ReadDatalogHeader(FileRefnum fd, DatalogHeader* header, int32_t* typeSize) {
    // The header and the stored type's size word in one read.
    uint8_t raw[kHeadSize + 2];
    int32_t got = 0;
    MgErr err = FMReadAt(fd, 0, typeSize ? kHeadSize + 2 : kHeadSize, &got, raw);
    if (err == fEOF) err = got < kHeadSize ? fEOF : noErr;
    if (err) return err;
    memcpy(header->magic, raw, 4);
    header->version = GetBE32(raw + 4);
    header->count = GetBE32(raw + 8);
    header->root = GetBE32(raw + 12);
    if (memcmp(header->magic, "DTLG", 4) != 0 || header->version < 2 || header->version > kDatalogEngineVersion)
        return kDatalogNotOfType;
    if (!typeSize) return noErr;
    if (got < kHeadSize + 2) return fIOErr;
    *typeSize = (raw[kHeadSize] << 8) | raw[kHeadSize + 1];
    return *typeSize < 4 ? fIOErr : noErr;
}

MgErr WriteDatalogHeader(FileRefnum fd, const DatalogHeader& header) {
    uint8_t raw[kHeadSize];
    memcpy(raw, header.magic, 4);
    PutBE32(raw + 4, header.version);
    PutBE32(raw + 8, header.count);
    PutBE32(raw + 12, header.root);
    return WriteAt(fd, 0, raw, kHeadSize);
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

namespace {

// DatalogIndexedOffset in a file of size bytes.
MgErr IndexedOffsetIn(FileRefnum fd, const DatalogHeader& header, int32_t typeSize, int32_t k, int32_t size,
                      int32_t* offset) {
    if (k < 0 || static_cast<uint32_t>(k) >= header.count) return fEOF;
    MgErr err = noErr;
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

}  // namespace

MgErr DatalogIndexedOffset(FileRefnum fd, const DatalogHeader& header, int32_t typeSize, int32_t k,
                           int32_t* offset) {
    if (k < 0 || static_cast<uint32_t>(k) >= header.count) return fEOF;
    int32_t size = 0;
    MgErr err = FGetEOF(fd, &size);
    return err ? err : IndexedOffsetIn(fd, header, typeSize, k, size, offset);
}

namespace {

// The older Boolean becomes the current one when an older layout is
// converted: in the current layout it is no type of a value.
bool IsOlderBoolean(const TD* td) { return TDCode(td) == tc::OldBoolean; }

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
    if (TDValidate(*t, AZGetHandleSize(t), kTDNativeOrder, kDatalogEngineVersion, 1) != noErr || FlatTDRefused(*t) ||
        TDContainsMatch(TDPtr(*t), IsOlderBoolean))
        return noErr;
    // Version 3 wrote variants and refnums that cannot be read back.
    if (h.version == 3 && TDVersion3Check(*t, 1)) return fIOErr;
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

MgErr ReadDatalogRecordType(FileRefnum fd, UHandle* type) {
    *type = nullptr;
    UHandle stored = nullptr;
    uint32_t version = 0;
    int32_t valid = 0, changed = 0;
    MgErr err = ReadStoredType(fd, &stored, &version, &valid, &changed);
    if (!err && valid) {
        *type = stored;
        return noErr;
    }
    if (stored) AZDisposeHandle(stored);
    return err ? err : kDatalogNotOfType;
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

// The offset of record k (below the count) and the file's size, for a
// read at the offset: fEOF when the file ends before a record of fixed
// size starts.
MgErr RecordAt(FileRefnum fd, const DatalogHeader& h, int32_t typeSize, const TD* record, int32_t k, int32_t flags,
               int32_t* offset, int32_t* size) {
    MgErr err = FGetEOF(fd, size);
    if (err) return err;
    if (TDHasHandles(TDPtr(record)) != 0) return IndexedOffsetIn(fd, h, typeSize, k, *size, offset);
    std::vector<uint8_t> zero(static_cast<size_t>(std::max<int32_t>(DataSize(record), 1)) + 8, 0);
    int64_t at = kHeadSize + static_cast<int64_t>(typeSize) +
                 static_cast<int64_t>(k) * FlatSizeEx(record, zero.data(), flags);
    if (at > 0x7FFFFFFF) return fIOErr;
    if (at > *size) return fEOF;
    *offset = static_cast<int32_t>(at);
    return noErr;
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

int32_t DatalogOpenAccess(int32_t access) {
    if (access == openWriteOnly) return openReadWrite;
    if (access == openWriteOnlyTruncate) return openReadOnly;
    return access;
}

// ---- appending ----

namespace {

constexpr int64_t kFileLimit = int64_t(1) << 31;
constexpr int32_t kNodeSize = static_cast<int32_t>(sizeof(DatalogIndexNode));

// Appends to one file are serialised by its identity: two refnums of one
// file must not interleave the index. Stripes keep the table small; two
// files sharing one merely wait for each other.
constexpr uint32_t kIdentityStripes = 64;
std::mutex gIdentityLocks[kIdentityStripes];

std::mutex& IdentityLockOf(FileRefnum fd) {
    uint64_t volume = 0, index = 0;
    uint32_t key = 0;
    if (FilesIdentityOf(static_cast<HANDLE>(fd), &volume, &index))
        key = static_cast<uint32_t>(index) ^ (static_cast<uint32_t>(index >> 32) * 0x9E3779B1u) ^
              (static_cast<uint32_t>(volume ^ (volume >> 32)) * 0x85EBCA6Bu);
    key ^= key >> 16;
    return gIdentityLocks[key % kIdentityStripes];
}

int64_t Pow128(int32_t l) { return int64_t(1) << (7 * l); }

// Whether the index node at level l for record k is made by k's write.
bool NewNodeAt(int32_t l, int64_t k) {
    if (l == 0) return k % kDatalogFanOut == 0;
    return k == Pow128(l) || k % Pow128(l + 1) == 0;
}

// The nodes a batch starting at record k makes, all levels.
int32_t NewNodes(int64_t k) {
    int32_t n = 0;
    for (int32_t l = IndexDepth(static_cast<uint32_t>(k)); l >= 0; --l)
        if (NewNodeAt(l, k)) ++n;
    return n;
}

// The writes of an indexed append, at the end of the file as it grows.
struct IndexWriter {
    FileRefnum fd;
    int64_t headEnd;  // 16 + the stored type's size
    int64_t end;      // the file's end, as the writes move it
    uint32_t root;    // the header's root field (the virtual node's entry)

    MgErr WriteAt(int64_t at, const void* bytes, int32_t n) { return ::WriteAt(fd, at, bytes, n); }
    MgErr Append(const void* bytes, int32_t n, int64_t* at) {
        *at = end;
        MgErr err = WriteAt(end, bytes, n);
        if (!err) end += n;
        return err;
    }
    // Entry slot of the node at node (0: the virtual node, whose only
    // entry is the root): a node's offset, inside the file past the head.
    MgErr ReadNodeEntry(uint32_t node, int32_t slot, uint32_t* out) {
        uint32_t v = root;
        if (node != 0) {
            uint8_t word[4];
            MgErr err = ReadAt(fd, static_cast<int32_t>(node) + 4 * slot, 4, word);
            if (err) return err == fEOF ? fIOErr : err;
            v = GetBE32(word);
        }
        if (v < headEnd || v + int64_t(kNodeSize) > end) return fIOErr;
        *out = v;
        return noErr;
    }
};

// The batch of b records from record k, all in one group of 128.
struct Batch {
    int64_t k;
    int32_t b;
    const uint8_t* bytes;
    const int32_t* sizes;
    int32_t total;
};

MgErr InsertIndexEntry(IndexWriter& w, int32_t level, const Batch& batch, uint32_t parent, uint32_t* node,
                       bool* madeNew) {
    const int64_t k = batch.k;
    MgErr err;
    if (NewNodeAt(level, k)) {
        static const uint8_t kZero[kNodeSize] = {};
        int64_t at = 0;
        if ((err = w.Append(kZero, kNodeSize, &at)) != noErr) return err;
        *node = static_cast<uint32_t>(at);
        *madeNew = true;
    } else {
        *madeNew = false;
        int32_t slot = static_cast<int32_t>((k >> (7 * (level + 1))) % kDatalogFanOut);
        if ((err = w.ReadNodeEntry(parent, slot, node)) != noErr) return err;
    }
    const int32_t slot = static_cast<int32_t>((k >> (7 * level)) % kDatalogFanOut);
    uint8_t entries[4 * kDatalogFanOut];
    int32_t n = 0;
    if (level == 0) {
        int64_t r = 0;
        if ((err = w.Append(batch.bytes, batch.total, &r)) != noErr) return err;
        for (int32_t i = 0; i < batch.b; ++i) {
            PutBE32(entries + 4 * i, static_cast<uint32_t>(r));
            r += batch.sizes[i];
        }
        n = batch.b;
    } else {
        uint32_t child = 0;
        bool childNew = false;
        if ((err = InsertIndexEntry(w, level - 1, batch, *node, &child, &childNew)) != noErr) return err;
        if (!childNew) return noErr;
        PutBE32(entries, child);
        n = 1;
    }
    return w.WriteAt(int64_t(*node) + 4 * slot, entries, 4 * n);
}

MgErr WriteIndexedBatch(IndexWriter& w, DatalogHeader* h, const Batch& batch) {
    uint32_t node = 0;
    bool made = false;
    MgErr err = InsertIndexEntry(w, IndexDepth(static_cast<uint32_t>(batch.k)), batch, 0, &node, &made);
    if (err) return err;
    if (made) {
        if (h->count > 0) {
            uint8_t word[4];
            PutBE32(word, h->root);
            if ((err = w.WriteAt(node, word, 4)) != noErr) return err;
        }
        h->root = w.root = node;
    }
    h->count += static_cast<uint32_t>(batch.b);
    return noErr;
}

}  // namespace

MgErr WriteDatalogRecords(FileRefnum fd, DatalogHeader* h, int32_t typeSize, bool fixedSize, int32_t c,
                          const uint8_t* bytes, int32_t total, const int32_t* sizes) {
    const uint32_t before = h->count;
    if (int64_t(before) + c > 0x7FFFFFFF) return fIOErr;
    int32_t size = 0;
    MgErr err = FGetEOF(fd, &size);
    if (err) return err;
    const int64_t headEnd = kHeadSize + int64_t(typeSize);
    if (fixedSize) {
        // Record k lies at 16 + n + k x s whatever a cut write left past
        // the last one; a file too short for its count is not written to.
        int64_t s = c > 0 ? total / c : 0;
        int64_t at = headEnd + int64_t(before) * s;
        if (at > size || at + total >= kFileLimit) return fIOErr;
        if (total > 0 && (err = WriteAt(fd, at, bytes, total)) != noErr) return err;
        h->count += static_cast<uint32_t>(c);
    } else {
        // Batches never cross a multiple of 128: each fills one leaf.
        std::vector<Batch> batches;
        int64_t nodes = 0, k = before;
        for (int32_t i = 0, offset = 0; i < c;) {
            int32_t b = static_cast<int32_t>(std::min<int64_t>(c - i, kDatalogFanOut - k % kDatalogFanOut));
            int32_t bytesOf = 0;
            for (int32_t j = 0; j < b; ++j) bytesOf += sizes[i + j];
            batches.push_back(Batch{k, b, bytes + offset, sizes + i, bytesOf});
            nodes += NewNodes(k);
            i += b, k += b, offset += bytesOf;
        }
        if (size + int64_t(total) + nodes * kNodeSize >= kFileLimit) return fIOErr;
        IndexWriter w{fd, headEnd, size, h->root};
        for (const Batch& batch : batches)
            if ((err = WriteIndexedBatch(w, h, batch)) != noErr) return err;
    }
    if ((err = WriteDatalogHeader(fd, *h)) != noErr) return err;
    // Once every 128 records.
    if (before == 0 || (before - 1) / kDatalogFanOut != (h->count - 1) / kDatalogFanOut) return FFlush(fd);
    return noErr;
}

namespace {

// Data of the record type, or differing from it only in minor ways.
bool SameRecordType(const TD* a, const TD* b) { return (TDCompare(a, b) & ~(kTDDiffMinor | kTDDiffCoercible)) == 0; }

}  // namespace

MgErr AppendDatalogRecords(FileRefRec* rec, const TD* refType, const void* data, const TD* dataType,
                           int32_t* position) {
    PutOut(position, rec->currentRecord);
    if (!refType || !data || !dataType) return mgArgErr;
    const TD* record = RecordTypeOf(refType);
    const TD* dt = TDSkipNamed(dataType).Get();
    int32_t c = 1, ndims = 0;
    if (!SameRecordType(dataType, record)) {
        if (TDCode(dt) != tc::Array || !SameRecordType(TDArrayElemTD(dt).Get(), record)) return kDatalogNotOfType;
        ndims = *TDWord4(dt);
        ArrayHandle ah = GetIn(static_cast<const ArrayHandle*>(data));
        int64_t product = 1;
        for (int32_t i = 0; i < ndims; ++i) product *= ah && *ah ? std::max<int32_t>((*ah)->dimSize[i], 0) : 0;
        if (product > 0x7FFFFFFF) return mFullErr;
        c = static_cast<int32_t>(product);
    }
    std::lock_guard<std::mutex> g(IdentityLockOf(rec->file));
    DatalogHeader h;
    int32_t typeSize = 0;
    MgErr err = ReadHeaderForUse(rec->file, &h, &typeSize);
    if (err) return err;
    const uint32_t before = h.count;
    if (c == 0) {
        rec->currentRecord = static_cast<int32_t>(h.count);
        PutOut(position, rec->currentRecord);
        return noErr;
    }
    UHandle flat = FlattenToNewHandle(nullptr, dataType, data, 0);
    if (!flat) return mFullErr;
    const int32_t skip = ndims ? 4 * ndims : 0;
    const int32_t total = AZGetHandleSize(flat) - skip;
    const bool fixedSize = TDHasHandles(TDPtr(record)) == 0;
    UHandle sizes = nullptr;
    if (!fixedSize) {
        sizes = AZNewHandle(4 * c);
        if (!sizes) err = mFullErr;
        int32_t* each = sizes ? reinterpret_cast<int32_t*>(*sizes) : nullptr;
        if (each && ndims == 0) {
            each[0] = total;
        } else if (each) {
            // Each element's own flat size: its offset in the index.
            const TD* elem = TDArrayElemTD(dt).Get();
            ArrayHandle ah = GetIn(static_cast<const ArrayHandle*>(data));
            const uint8_t* base = reinterpret_cast<const uint8_t*>(*ah) + AlignDatum(elem, 4 * ndims);
            int64_t sum = 0;
            for (int32_t i = 0; i < c; ++i) sum += each[i] = FlatSizeEx(elem, base + int64_t(i) * DataSize(elem), 0);
            if (sum != total) err = mgArgErr;
        }
    }
    if (!err)
        err = WriteDatalogRecords(rec->file, &h, typeSize, fixedSize, c, *flat + skip, total,
                                  sizes ? reinterpret_cast<const int32_t*>(*sizes) : nullptr);
    if (sizes) AZDisposeHandle(sizes);
    AZDisposeHandle(flat);
    if (err) {
        // A flush failing after the header names the new records leaves
        // them appended: the current record moves to them all the same.
        DatalogHeader now;
        if (ReadDatalogHeader(rec->file, &now, nullptr) == noErr && now.count == h.count && h.count != before)
            rec->currentRecord = static_cast<int32_t>(h.count);
        PutOut(position, rec->currentRecord);
        return err;
    }
    rec->currentRecord = static_cast<int32_t>(h.count);
    PutOut(position, rec->currentRecord);
    return noErr;
}

// ---- reading ----

namespace {

void EmptyValue(const TD* td, void* data) {
    if (td && data) EmptyData(td, data, static_cast<uint8_t*>(data) + DataSize(td));
}

constexpr int32_t kMaxDims = 64;
constexpr int32_t kArrayStart = 1024;

// An array type records are read into: of 1 to 64 dimensions, of
// elements that are no arrays (records that are arrays make no array).
bool RecordArrayType(const TD* arrayType) {
    const TD* arr = arrayType ? TDSkipNamed(arrayType).Get() : nullptr;
    if (!arr || TDCode(arr) != tc::Array) return false;
    const int32_t ndims = *TDWord4(arr);
    return ndims >= 1 && ndims <= kMaxDims && TDCode(TDSkipNamed(TDArrayElemTD(arr)).Get()) != tc::Array;
}

// Records from record first into the array, at most want of them, the
// current record advanced after each.
MgErr ReadRecordArray(FileRefRec* rec, const DatalogHeader& h, int32_t typeSize, const TD* record,
                      const TD* arrayType, const int32_t* count, void* data, int32_t first, int32_t flags) {
    const TD* arr = TDSkipNamed(arrayType).Get();
    if (TDCode(arr) != tc::Array || !data) return mgArgErr;
    const int32_t ndims = *TDWord4(arr);
    if (ndims < 1 || ndims > kMaxDims) return mgArgErr;
    int32_t dims[kMaxDims];
    int64_t asked = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        dims[i] = GetIn(count + i);
        if (dims[i] < 0) return mgArgErr;
        asked = std::min<int64_t>(asked * dims[i], int64_t(INT32_MAX) + 1);
    }
    const TD* elem = TDArrayElemTD(arr).Get();
    ArrayHandle* ah = static_cast<ArrayHandle*>(data);
    const bool fixedSize = TDHasHandles(TDPtr(record)) == 0;
    const int64_t want = std::min<int64_t>(asked, int64_t(h.count) - first);
    const int32_t size = DataSize(elem), at0 = AlignDatum(elem, 4 * ndims);
    // Never more elements than the bytes left could hold.
    int64_t least = std::max<int64_t>(TDLeastFlatSize(elem, flags, true), 1);
    int64_t fileSize = 0;
    {
        int32_t s = 0;
        if (FGetEOF(rec->file, &s) == noErr) fileSize = s;
    }
    int64_t cap = std::min<int64_t>({want, kArrayStart, fileSize / least + 1});
    MgErr err = ArrayHandleResize(elem, ndims, ah, static_cast<int32_t>(cap));
    if (err) return err;
    int64_t n = 0;
    for (; n < want; ++n) {
        if (n == cap) {
            cap = std::min<int64_t>(cap * 2, want);
            if ((err = ArrayHandleResize(elem, ndims, ah, static_cast<int32_t>(cap))) != noErr) return err;
        }
        const int32_t k = first + static_cast<int32_t>(n);
        // Records of one group of 128 lie back to back; the next group is
        // found through the index.
        if (n == 0 || (!fixedSize && k % kDatalogFanOut == 0)) {
            if ((err = PositionAt(rec->file, h, typeSize, record, k, flags)) != noErr) break;
        }
        uint8_t* at = reinterpret_cast<uint8_t*>(**ah) + at0 + n * size;
        if ((err = ReadFlatValue(rec->file, elem, at, flags)) != noErr) break;
        ++rec->currentRecord;
    }
    if (err && err != fEOF) {
        ArrayHandleResize(elem, ndims, ah, static_cast<int32_t>(n));
        return err;
    }
    MgErr r = ArrayHandleResize(elem, ndims, ah, static_cast<int32_t>(n));
    if (r) return r;
    if (n < asked) {
        if (*ah) (**ah)->dimSize[0] = static_cast<int32_t>(n);
        for (int32_t i = 1; i < ndims && *ah; ++i) (**ah)->dimSize[i] = 1;
        MgErr t = TrimReadArray(ah, arrayType, static_cast<int32_t>(n), false, dims);
        return t ? t : fEOF;
    }
    if (*ah)
        for (int32_t i = 0; i < ndims; ++i) (**ah)->dimSize[i] = dims[i];
    return noErr;
}

}  // namespace

MgErr ReadDatalog(FileRefRec* rec, const TD* refType, int32_t mode, int32_t offset, const int32_t* count,
                  int32_t* position, void* data, const TD* arrayType, int32_t flags) {
    PutOut(position, rec->currentRecord);
    if (!refType || (count && (!RecordArrayType(arrayType) || !data))) return mgArgErr;
    const TD* record = RecordTypeOf(refType);
    DatalogHeader h;
    int32_t typeSize = 0;
    MgErr err = ReadHeaderForUse(rec->file, &h, &typeSize);
    if (err) return err;
    int64_t base = 0;
    switch (mode) {
        case fStart: base = 0; break;
        case fEnd: base = h.count; break;
        case fCurrent: base = rec->currentRecord; break;
        default: return mgArgErr;
    }
    int64_t target = base + offset;
    bool outside = target < 0 || target >= int64_t(h.count);
    target = std::clamp<int64_t>(target, 0, h.count);
    if (outside) {
        // Nothing to read there: the end of the file, no data.
        if ((err = PositionAt(rec->file, h, typeSize, record, static_cast<int32_t>(target), flags)) != noErr)
            return err;
        rec->currentRecord = static_cast<int32_t>(target);
        PutOut(position, rec->currentRecord);
        if (count) {
            int32_t dims[kMaxDims] = {};
            const int32_t ndims = *TDWord4(TDSkipNamed(arrayType));
            for (int32_t i = 0; i < ndims; ++i) dims[i] = GetIn(count + i);
            if ((err = TrimReadArray(static_cast<ArrayHandle*>(data), arrayType, 0, false, dims)) != noErr) return err;
        } else {
            EmptyValue(record, data);
        }
        return fEOF;
    }
    rec->currentRecord = static_cast<int32_t>(target);
    if (count) {
        err = ReadRecordArray(rec, h, typeSize, record, arrayType, count, data, static_cast<int32_t>(target), flags);
    } else {
        // One record: read at its offset, a small one in a single read.
        int32_t at = 0, size = 0;
        if ((err = RecordAt(rec->file, h, typeSize, record, static_cast<int32_t>(target), flags, &at, &size)) ==
                noErr &&
            (err = ReadFlatValueAt(rec->file, at, size, record, data, flags)) == noErr)
            ++rec->currentRecord;
    }
    PutOut(position, rec->currentRecord);
    return err;
}

// ---- conversion ----

namespace {

constexpr int32_t kConvertVersionLine = 997;
constexpr int32_t kTempNameTries = 100;

// A new file of the temporary folder, never one that is there already:
// "tmp<process id>.log", then with a running number.
MgErr CreateTempFile(Path* path, FileRefnum* fd) {
    *path = nullptr;
    *fd = nullptr;
    for (int32_t i = 0; i < kTempNameTries; ++i) {
        char format[32];
        if (i == 0) snprintf(format, sizeof format, "tmp%%ld.log");
        else snprintf(format, sizeof format, "tmp%%ld-%d.log", static_cast<int>(i));
        Path p = MakeTempFilePath(format, nullptr);
        if (!p) return mFullErr;
        MgErr err = FCreate(fd, p, static_cast<int32_t>(FGetDefPerm(0666)), openReadWrite, denyNeither, nullptr);
        if (err == noErr) {
            *path = p;
            return noErr;
        }
        FDisposePath(p);
        if (err != fDupPath) return err;
    }
    return fDupPath;
}

// The datalog refnum type around a record type.
UHandle RefTypeAround(const TD* record) {
    const int32_t n = TDSize(record);
    if (n + 6 > 0xFFFF) return nullptr;
    UHandle h = AZNewHandle(n + 6);
    if (!h) return nullptr;
    TD* t = *h;
    TDPutU16(t, 0, static_cast<uint16_t>(n + 6));
    t[2] = tc::Refnum;
    t[3] = 0;
    TDPutU16(t, 4, kRefKindDatalog);
    memcpy(t + 6, record, static_cast<size_t>(n));
    return h;
}

// Copies every record of the old file into the new one.
MgErr CopyRecords(FileRefRec* from, FileRefRec* to, const TD* refType, uint32_t count, int32_t readFlags) {
    const TD* record = refType + 6;
    const int32_t size = DataSize(record);
    UPtr buffer = DSNewPClr(std::max<int32_t>(size, 1));
    if (!buffer) return mFullErr;
    MgErr err = InitData(record, buffer);
    for (uint32_t k = 0; !err && k < count; ++k) {
        err = ReadDatalog(from, refType, fStart, static_cast<int32_t>(k), nullptr, nullptr, buffer, nullptr, readFlags);
        if (!err) err = AppendDatalogRecords(to, refType, buffer, record, nullptr);
    }
    DisposeData(record, buffer, buffer + size);
    DSDisposePtr(buffer);
    return err;
}

}  // namespace

MgErr ConvertDatalogFile(FileRefRec* rec, int32_t access, int32_t deny) {
    DatalogHeader h;
    int32_t typeSize = 0;
    MgErr err = ReadHeaderForUse(rec->file, &h, &typeSize);
    if (err) return err;
    if (h.version < 2 || h.version >= kDatalogEngineVersion) {
        DevAssertSite site("fileio", kConvertVersionLine, kEmptyCtx, 0);
        DevAssert(&site, "ConvertDatalogFile: version %lx is no older one", static_cast<unsigned long>(h.version));
        return kDatalogNotOfType;
    }
    UHandle stored = nullptr;
    if ((err = ReadDatalogRecordType(rec->file, &stored)) != noErr) return err;
    UHandle refType = RefTypeAround(*stored);
    AZDisposeHandle(stored);
    if (!refType) return mFullErr;
    Path temp = nullptr;
    FileRefnum fd = nullptr;
    err = CreateTempFile(&temp, &fd);
    if (!err) {
        FileRefRec to{temp, fd, 0, 0, 0, nullptr};
        err = WriteDatalogHead(fd, *refType + 6);
        if (!err) err = CopyRecords(rec, &to, *refType, h.count, h.version <= 2 ? kReadOlderForm : 0);
        if (!err) err = FFlush(fd);
        MgErr closed = FMClose(fd);
        if (!err) err = closed;
    }
    AZDisposeHandle(refType);
    if (!err) {
        // The old file is closed for the rename, which no open that
        // denies writing may stand in the way of; then the new one holds
        // the name.
        FMClose(rec->file);
        rec->file = nullptr;
        err = FMoveReplace(temp, rec->path);
        FileRefnum reopened = nullptr;
        MgErr opened = FMOpen(&reopened, rec->path, DatalogOpenAccess(access), deny);
        if (!opened) rec->file = reopened;
        if (!err) err = opened;
        rec->currentRecord = 0;
    }
    if (temp) {
        if (err) FRemove(temp);
        FDisposePath(temp);
    }
    return err;
}
