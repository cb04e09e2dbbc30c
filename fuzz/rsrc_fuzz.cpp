// Resource files as they arrive from disks and hosts. The first byte picks
// how the rest is opened: as an image in memory (read-only), or as a file
// opened for writing, which is then edited and written back. Every resource
// is read; whatever opens must answer consistently, and nothing may fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/drive.h"

const char* const kFuzzModel = "rsrc";

namespace {

constexpr ResType kStrList = MemTag("STR#");
std::string gFile;  // the host file behind "C:\f.rsc"
Path gPath = nullptr;

// Reads every resource, checking what the map says against what loads.
void ReadAll(RsrcRefnum r) {
    int32_t types = 0;
    Expect(RCountTypes(r, &types) == noErr, "RCountTypes");
    for (int32_t t = 1; t <= types; ++t) {
        ResType type = 0;
        Expect(RGetIndType(r, &type, t) == noErr, "RGetIndType");
        int32_t n = 0;
        Expect(RCount(r, type, &n) == noErr && n >= 0, "RCount");
        for (int32_t i = 1; i <= n; ++i) {
            UHandle h = nullptr;
            MgErr err = RGetInd(r, type, i, &h);
            Expect(err == noErr || err == fEOF || err == mFullErr, "RGetInd error");
            if (err) continue;
            int32_t id = 0;
            ResType got = 0;
            uint8_t name[256];
            Expect(RGetInfo(h, &id, &got, name) == noErr, "RGetInfo of a loaded resource");
            // A map from elsewhere may hold an id twice or out of order:
            // the search may then find another reference, or none.
            UHandle again = nullptr;
            err = RGet(r, got, id, &again);
            Expect(err == noErr || err == fEOF || err == rNotFound || err == mFullErr, "RGet error");
            Expect(got == type, "RGetInfo type");
            if (name[0]) {
                UHandle named = nullptr;
                err = RGetNamed(r, got, name, &named);
                Expect(err == noErr || err == fEOF || err == mFullErr, "RGetNamed error");
            }
            int32_t size = 0;
            Expect(RSize(h, &size) == noErr && size == AZGetHandleSize(h), "RSize");
            if (type == kStrList) {
                uint8_t s[256];
                for (int32_t k = 0; k < 4; ++k) RGetIndString(r, s, id, k);
            }
            // Releasing a changed one is a programming error: a file from
            // elsewhere may carry the bit.
            uint32_t attrs = 0;
            Expect(RGetAttrs(h, &attrs) == noErr, "RGetAttrs");
            if (i % 2 && !(attrs & kResChanged)) Expect(RRelease(h) == noErr, "RRelease");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    char folder[] = "/tmp/rsrc_fuzz.XXXXXX";
    if (!mkdtemp(folder) || !DriveSetRoot(folder)) abort();
    gFile = std::string(folder) + "/f.rsc";
    const char text[] = "C:\\f.rsc";
    if (FTextToPath(reinterpret_cast<const uint8_t*>(text), 8, &gPath) != noErr) abort();
    if (RInit() != noErr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    uint8_t mode = data[0];
    RsrcRefnum r = 0;
    if (!(mode & 1)) {
        UHandle image = AZNewHandle(static_cast<int32_t>(size - 1));
        if (!image) return 0;
        if (size > 1) memcpy(*image, data + 1, size - 1);
        if (ROpenFileEx(nullptr, kRsrcReadOnly, &r, nullptr, nullptr, image, kRsrcImageExpanded) != noErr) {
            AZDisposeHandle(image);
            return 0;
        }
        ReadAll(r);
        Expect(RCloseFile(r) == noErr, "RCloseFile of an image");
        return 0;
    }
    FILE* f = fopen(gFile.c_str(), "wb");
    if (!f) abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    if (ROpenFile(gPath, kRsrcReadWrite, &r, nullptr, nullptr) != noErr) return 0;
    ReadAll(r);
    UHandle h = AZNewHandle(3);
    memcpy(*h, "new", 3);
    int32_t id = RUniqueID(r, MemTag("NEW "));
    if (RAdd(h, r, MemTag("NEW "), id, reinterpret_cast<ConstPStr>("\3new")) != noErr) AZDisposeHandle(h);
    MgErr err = RUpdateFile(r);
    Expect(err == noErr || err == fEOF || err == mFullErr, "RUpdateFile error");
    if (err == noErr) ReadAll(r);
    if (RCloseFile(r) != noErr) RDiscardFile(r);
    // What the engine wrote opens again.
    if (err == noErr) {
        Expect(ROpenFile(gPath, kRsrcReadOnly, &r, nullptr, nullptr) == noErr, "reopening the written file");
        ReadAll(r);
        RCloseFile(r);
    }
    return 0;
}
