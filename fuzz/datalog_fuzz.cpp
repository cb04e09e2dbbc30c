// A datalog file from outside, opened and walked: the input is the file.
// The header check must answer 0, 71 or a read error and keep the file's
// position; the index walk of the first, the last and a few other records
// the header counts must answer 0 with an offset past the head and inside
// the file, or 4 or 6, never follow an offset outside it, and stay within
// the depth the count gives. A file whose record type holds together is
// then positioned in, read (one record, a counted array) and appended to:
// the current record stays within the count, and a failed append leaves
// the header as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "mgsource/filemgr.h"
#include "mgsource/pathmgr.h"
#include "mgsource/memory.h"
#include "platform/drive.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/exec/datalog.h"

const char* const kFuzzModel = "datalog";

namespace {

std::string gFile;
Path gPath = nullptr;

// Seeks, reads and an append through a record of the file's own type.
void UseRecords(FileRefnum fd, const TD* record, uint8_t pick) {
    const int32_t n = TDSize(record);
    std::string refType(6, '\0');
    uint16_t size = static_cast<uint16_t>(n + 6), kind = 1;
    memcpy(&refType[0], &size, 2);
    refType[2] = static_cast<char>(tc::Refnum);
    memcpy(&refType[4], &kind, 2);
    refType.append(reinterpret_cast<const char*>(record), static_cast<size_t>(n));
    const TD* rt = reinterpret_cast<const TD*>(refType.data());
    DatalogHeader h;
    if (ReadDatalogHeader(fd, &h, nullptr) != noErr || h.count > 0x7FFFFFFFu) return;
    const int32_t count = static_cast<int32_t>(h.count);
    FileRefRec rec{gPath, fd, 0, 0, 0, nullptr};
    for (int32_t k : {0, count - 1, count, static_cast<int32_t>(pick) * 3}) {
        int32_t pos = -1;
        MgErr err = DatalogSeek(&rec, rt, 1, k, 0, &pos);
        Expect(pos >= 0 && pos <= count && pos == rec.currentRecord, "a seek leaves the record within the count");
        (void)err;
    }
    const int32_t dataSize = DataSize(record);
    UPtr one = DSNewPClr(dataSize > 0 ? dataSize : 1);
    if (!one) return;
    bool have = false;
    if (InitData(record, one) == noErr) {
        for (int32_t k : {0, static_cast<int32_t>(pick) % 200}) {
            int32_t pos = -1;
            MgErr err = ReadDatalog(&rec, rt, 1, k, nullptr, &pos, one, nullptr, 0);
            Expect(pos >= 0 && pos <= count && pos == rec.currentRecord, "a read leaves the record within the count");
            have = have || err == noErr;
        }
        std::string arr;
        {
            // An array of the record type, one dimension.
            uint16_t as = static_cast<uint16_t>(n + 10), nd = 1;
            int32_t dim = -1;
            arr.assign(reinterpret_cast<const char*>(&as), 2);
            arr += static_cast<char>(tc::Array);
            arr += '\0';
            arr.append(reinterpret_cast<const char*>(&nd), 2);
            arr.append(reinterpret_cast<const char*>(&dim), 4);
            arr.append(reinterpret_cast<const char*>(record), static_cast<size_t>(n));
        }
        if (n + 10 <= 0xFFFF) {
            const TD* at = reinterpret_cast<const TD*>(arr.data());
            ArrayHandle ah = nullptr;
            int32_t want = pick % 300, pos = -1;
            ReadDatalog(&rec, rt, 1, pick % 7, &want, &pos, &ah, at, 0);
            Expect(pos >= 0 && pos <= count && pos == rec.currentRecord, "an array read leaves the record within the count");
            Expect(!ah || (*ah)->dimSize[0] <= want, "no more records than asked");
            DisposeData(at, &ah, &ah + 1);
        }
        if (have) {
            int32_t pos = -1;
            MgErr err = AppendDatalogRecords(&rec, rt, one, record, &pos);
            DatalogHeader after;
            Expect(ReadDatalogHeader(fd, &after, nullptr) == noErr, "the header stays readable");
            if (err == noErr) Expect(after.count == h.count + 1 && pos == count + 1, "an append adds one record");
            else Expect(after.count == h.count && after.root == h.root, "a failed append leaves the header");
        }
        DisposeData(record, one, one + dataSize);
    }
    DSDisposePtr(one);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        char dir[] = "/tmp/datalog_fuzz.XXXXXX";
        if (!mkdtemp(dir) || !DriveSetRoot(dir)) Fail("no board folder");
        gFile = std::string(dir) + "/in";
        FMInit();
        FTextToPath(reinterpret_cast<const uint8_t*>("C:\\in"), 5, &gPath);
        MemSetAllocator(&kBoardAllocator);
        return true;
    }();
    (void)started;
    if (size > (1 << 20)) return 0;
    FILE* f = fopen(gFile.c_str(), "wb");
    if (!f) Fail("cannot write the file");
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    FileRefnum fd = nullptr;
    if (FMOpen(&fd, gPath, openReadWrite, denyNeither)) Fail("the file does not open");
    const int32_t end = static_cast<int32_t>(size);

    const int32_t kept = end / 2;
    Expect(FMSeek(fd, kept, fStart) == noErr, "seek");
    int32_t mismatch = -1, changed = -1;
    uint32_t version = 1;
    MgErr err = CheckDatalogHeader(fd, &mismatch, nullptr, &version, &changed);
    Expect(err == noErr || err == kDatalogNotOfType || err == mFullErr || err == fIOErr, "the check answers 0, 2, 6 or 71");
    Expect(mismatch == 0 || mismatch == 1, "the mismatch flag is 0 or 1");
    Expect((err == kDatalogNotOfType) == (mismatch == 0), "71 exactly for a valid file without a type");
    Expect(mismatch == 0 ? version >= 2 && version <= kDatalogEngineVersion : version == 0, "the version out");
    int32_t at = -1;
    Expect(FMTell(fd, &at) == noErr && at == kept, "the check keeps the position");

    DatalogHeader h;
    int32_t typeSize = 0;
    if (ReadDatalogHeader(fd, &h, &typeSize) == noErr && h.root != 0 && h.count > 0 &&
        h.count <= 0x7FFFFFFFu) {
        const int32_t last = static_cast<int32_t>(h.count - 1);
        const int32_t picks[] = {0, last, last / 2, 127, 128, 16384, static_cast<int32_t>(data[size - 1]) * 131};
        for (int32_t k : picks) {
            int32_t offset = -1;
            err = DatalogIndexedOffset(fd, h, typeSize, k, &offset);
            Expect(err == noErr || err == fEOF || err == fIOErr, "the walk answers 0, 4 or 6");
            if (k > last) Expect(err == fEOF, "past the count: 4");
            if (err == noErr)
                Expect(offset >= 16 + typeSize && offset < end, "an offset past the head and inside the file");
            else
                Expect(offset == -1, "no offset on failure");
        }
    }
    UHandle type = nullptr;
    if (ReadDatalogRecordType(fd, &type) == noErr) {
        UseRecords(fd, *type, data[size - 1]);
        AZDisposeHandle(type);
    }
    FMClose(fd);
    return 0;
}
