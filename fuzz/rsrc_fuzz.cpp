// Resource files as they arrive from disks and hosts. The first byte picks
// how the rest is opened: as an image in memory (read-only), or as a file
// opened for writing, which is then edited (one resource added, or one
// changed, perhaps written at once) and written back. Every resource is
// read; whatever opens must answer consistently, and nothing may fault.
// The write-back oracle: after it, the file reopens and every resource
// that was not changed reads the same bytes, name and attributes as
// before; a write-back refused before writing leaves the file as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// One resource as the getters give it, in type-list and reference order.
struct Seen {
    ResType type;
    int32_t id;
    std::string name;
    uint32_t attrs;
    std::string bytes;
    UHandle h;  // while the file that gave it is open
};

bool operator==(const Seen& a, const Seen& b) {
    return a.type == b.type && a.id == b.id && a.name == b.name && a.attrs == b.attrs && a.bytes == b.bytes;
}

// Every resource that loads; false when one does not.
bool Snapshot(RsrcRefnum r, std::vector<Seen>* out) {
    out->clear();
    int32_t types = 0;
    RCountTypes(r, &types);
    for (int32_t t = 1; t <= types; ++t) {
        ResType type = 0;
        int32_t n = 0;
        RGetIndType(r, &type, t);
        RCount(r, type, &n);
        for (int32_t i = 1; i <= n; ++i) {
            UHandle h = nullptr;
            if (RGetInd(r, type, i, &h) != noErr) return false;
            Seen s{type, 0, "", 0, std::string(reinterpret_cast<const char*>(*h), AZGetHandleSize(h)), h};
            uint8_t name[256];
            Expect(RGetInfo(h, &s.id, nullptr, name) == noErr, "RGetInfo in a snapshot");
            s.name.assign(reinterpret_cast<const char*>(name + 1), name[0]);
            Expect(RGetAttrs(h, &s.attrs) == noErr, "RGetAttrs in a snapshot");
            s.attrs &= ~kResChanged;
            out->push_back(s);
        }
    }
    return true;
}

std::string HostFile() {
    std::string text;
    FILE* f = fopen(gFile.c_str(), "rb");
    if (!f) abort();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    static char folder[] = "/tmp/rsrc_fuzz.XXXXXX";
    if (!mkdtemp(folder) || !DriveSetRoot(folder)) abort();
    // The folder goes with the run: the fuzzer ends by exit().
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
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
    std::vector<Seen> before;
    bool complete = Snapshot(r, &before);
    std::vector<Seen> expect = before;
    bool wroteAtOnce = false;
    // Change the first resource with bytes, or add one.
    size_t changed = before.size();
    if (mode & 2)
        for (size_t i = 0; i < before.size() && changed == before.size(); ++i)
            if (!before[i].bytes.empty()) changed = i;
    if (complete && changed < before.size()) {
        UHandle h = before[changed].h;
        (*h)[0] ^= 0xFF;
        // A type listed twice shows its first list twice: the same handle.
        for (size_t i = 0; i < before.size(); ++i)
            if (before[i].h == h) expect[i].bytes[0] = static_cast<char>(expect[i].bytes[0] ^ 0xFF);
        Expect(RChanged(h) == noErr, "RChanged");
        if (mode & 4) {
            MgErr err = RWrite(h);
            // A data section that ends past the file cannot be written to.
            Expect(err == noErr || err == fEOF || err == mFullErr, "RWrite error");
            wroteAtOnce = true;
        }
    } else {
        changed = before.size();
        UHandle h = AZNewHandle(3);
        memcpy(*h, "new", 3);
        int32_t id = RUniqueID(r, MemTag("NEW "));
        if (RAdd(h, r, MemTag("NEW "), id, reinterpret_cast<ConstPStr>("\3new")) == noErr)
            expect.push_back({MemTag("NEW "), id, "new", 0, "new", nullptr});
        else
            AZDisposeHandle(h);
    }
    // Unless asked to keep them, the unchanged ones go, so that the
    // write-back reads their blocks from the file.
    if (complete && !(mode & 8)) {
        UHandle keep = changed < before.size() ? before[changed].h : nullptr;
        for (size_t i = 0; i < before.size(); ++i) {
            UHandle h = before[i].h;
            bool first = true;
            for (size_t j = 0; j < i && first; ++j) first = before[j].h != h;
            if (h != keep && first) Expect(RRelease(h) == noErr, "RRelease of an unchanged resource");
        }
    }
    std::string image(reinterpret_cast<const char*>(data + 1), size - 1);
    MgErr err = RUpdateFile(r);
    Expect(err == noErr || err == fEOF || err == fIOErr || err == mFullErr, "RUpdateFile error");
    // A block that cannot be read or moved is found before anything is written.
    if ((err == fEOF || err == fIOErr) && !wroteAtOnce) Expect(HostFile() == image, "a refused write-back wrote");
    if (err == noErr) ReadAll(r);
    if (RCloseFile(r) != noErr) RDiscardFile(r);
    // What the engine wrote opens again and holds what it held.
    if (err == noErr) {
        Expect(ROpenFile(gPath, kRsrcReadOnly, &r, nullptr, nullptr) == noErr, "reopening the written file");
        std::vector<Seen> after;
        Expect(Snapshot(r, &after), "a written resource does not load");
        if (complete) {
            // The added resource takes its sorted place in its type's list
            // (shown twice when the type is listed twice): compare the rest.
            if (expect.size() > before.size()) {
                Seen added = expect.back();
                expect.pop_back();
                auto drop = [&](std::vector<Seen>& v) {
                    for (size_t i = v.size(); i-- > 0;)
                        if (v[i] == added) v.erase(v.begin() + static_cast<long>(i));
                };
                drop(after);
                drop(expect);
            }
            Expect(after == expect, "a write-back changed a resource it was not asked to change");
        }
        ReadAll(r);
        RCloseFile(r);
    }
    return 0;
}
