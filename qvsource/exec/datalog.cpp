// Datalog files (datalog.h): the header, the index walk and the count.
#include "qvsource/exec/datalog.h"

#include <cstring>

#include "mgsource/filemgr.h"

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
