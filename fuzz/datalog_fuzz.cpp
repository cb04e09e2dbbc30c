// A datalog file from outside, opened and walked: the input is the file.
// The header check must answer 0, 71 or a read error and keep the file's
// position; the index walk of the first, the last and a few other records
// the header counts must answer 0 with an offset past the head and inside
// the file, or 4 or 6, never follow an offset outside it, and stay within
// the depth the count gives.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "mgsource/filemgr.h"
#include "mgsource/pathmgr.h"
#include "platform/drive.h"
#include "qvsource/exec/datalog.h"

const char* const kFuzzModel = "datalog";

namespace {

std::string gFile;
Path gPath = nullptr;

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
    if (FMOpen(&fd, gPath, openReadOnly, denyNeither)) Fail("the file does not open");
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
    FMClose(fd);
    return 0;
}
