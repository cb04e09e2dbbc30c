// VI libraries as they arrive: the input is an archive's resource file,
// opened as an image in memory. Its directory is listed in every mode and
// option, each listed entry found by name, its data expanded into memory
// and into a file, and extracted as the loader takes it (opened as a
// resource file, in memory and under a small limit through a file); then,
// as a file, listed,
// its first entry's information read and the entry copied out by the
// library operations VIs call. The oracle: a ten-line
// expander of the format agrees with every expansion, byte for byte, and on
// which data is malformed; the directory's walk agrees with the listing;
// nothing is left behind (files, open resource files, the cache's hold).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/drive.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/archive_seam.h"
#include "qvsource/loader/archivedir.h"
#include "qvsource/loader/libraryn.h"

const char* const kFuzzModel = "archive";

namespace {

Path gOut = nullptr;  // "C:\x.out"
std::string gOutHost;
Path gLib = nullptr;  // "C:\f.qvar", the input as a file
std::string gLibHost;

Path Board(const char* text) {
    Path p = nullptr;
    Expect(FTextToPath(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(strlen(text)), &p) == noErr,
           "path");
    return p;
}

// The library operations on the input as a file: the list, then the first
// entry's information and a copy of it; the list's strings are freed by the
// next call, and a failed copy leaves no file.
void LibraryOperations(const uint8_t* data, size_t size, ConstPStr first) {
    FILE* f = fopen(gLibHost.c_str(), "wb");
    if (!f) return;
    fwrite(data, 1, size, f);
    fclose(f);
    UHandle list = DSNewHClr(4);
    if (!list) return;
    int32_t error = -1;
    Libraryn(kLibList, gLib, nullptr, nullptr, list, nullptr, &error, nullptr);
    int32_t n = -1;
    memcpy(&n, *list, 4);
    Expect(error ? n == 0 : n >= 0, "a list's count");
    if (first) {
        std::string path = "C:\\f.qvar\\" + std::string(reinterpret_cast<const char*>(first + 1), first[0]);
        Path entry = nullptr;
        if (FTextToPath(reinterpret_cast<const uint8_t*>(path.data()), static_cast<int32_t>(path.size()), &entry) ==
            noErr) {
            LibEntryInfo info = {};
            Libraryn(kLibGetInfo, entry, nullptr, &info, list, nullptr, &error, nullptr);
            DSDisposeHandle(reinterpret_cast<UHandle>(info.type));
            DSDisposeHandle(reinterpret_cast<UHandle>(info.creator));
            Libraryn(kLibCopy, entry, gOut, nullptr, list, nullptr, &error, nullptr);
            Expect(error == noErr || !std::filesystem::exists(gOutHost), "a file left by a failed copy");
            std::filesystem::remove(gOutHost);
            FDisposePath(entry);
        }
    }
    Libraryn(kLibList, nullptr, nullptr, nullptr, list, nullptr, nullptr, nullptr);
    DSDisposeHandle(list);
}

// The format's expansion, as plainly as it reads; false for malformed data.
bool Reference(const uint8_t* c, size_t n, std::string* out) {
    if (n < 4) return false;
    uint32_t len = uint32_t{c[0]} << 24 | uint32_t{c[1]} << 16 | uint32_t{c[2]} << 8 | c[3];
    size_t lit = 4 + (static_cast<size_t>(len) + 7) / 8;
    if (len == 0 || len > INT32_MAX || lit > n) return false;
    out->assign(len, '\0');
    for (uint32_t i = 0; i < len; ++i)
        if (c[4 + i / 8] >> (i % 8) & 1) {
            if (lit >= n) return false;
            (*out)[i] = static_cast<char>(c[lit++]);
        }
    return true;
}

std::string HostFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    fclose(f);
    return s;
}

int32_t CountEntry(void* context, const ArchiveEntryHead*, ConstPStr) {
    ++*static_cast<int32_t*>(context);
    return 0;
}

void ExpandEntry(RsrcRefnum a, ConstPStr name) {
    UHandle h = nullptr;
    if (RGetNamed(a, MemTag("CPRF"), name, &h) != noErr) return;
    std::string want;
    bool sound = Reference(*h, static_cast<size_t>(AZGetHandleSize(h)), &want);
    // Into memory (the limit is above every input's entry).
    ArchiveSetMemoryLimit(kArchiveMemoryLimitDefault);
    UHandle image = nullptr;
    FileRefnum fd = nullptr;
    MgErr err = ExpandArchiveEntry(h, gOut, &fd, &image);
    Expect(sound ? err == noErr || err == mFullErr : err == rFNotFound, "memory expansion's verdict");
    if (image) {
        Expect(std::string(reinterpret_cast<char*>(*image), AZGetHandleSize(image)) == want, "memory expansion");
        AZDisposeHandle(image);
    }
    if (fd) FMClose(fd);
    // Into the file.
    err = ExpandArchiveEntry(h, gOut, &fd, nullptr);
    Expect(sound ? err == noErr || err == mFullErr : err == rFNotFound, "file expansion's verdict");
    if (err == noErr) {
        Expect(fd != nullptr, "the written file");
        FMClose(fd);
        Expect(HostFile(gOutHost) == want, "file expansion");
    } else {
        Expect(!std::filesystem::exists(gOutHost), "a file left by a failed expansion");
    }
    std::filesystem::remove(gOutHost);
    ReleaseArchiveResource(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        MemSetAllocator(&kBoardAllocator);
        Expect(RInit() == noErr, "RInit");
        char folder[] = "/tmp/archive_fuzz.XXXXXX";
        if (!mkdtemp(folder) || !DriveSetRoot(folder)) abort();
        static std::string root = folder;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        gOutHost = root + "/x.out";
        gOut = Board("C:\\x.out");
        gLibHost = root + "/f.qvar";
        gLib = Board("C:\\f.qvar");
        return true;
    }();
    (void)started;
    if (size < 32 || size > 1 << 20) return 0;
    UHandle image = AZNewHandle(static_cast<int32_t>(size));
    if (!image) return 0;
    memcpy(*image, data, size);
    RsrcRefnum a = 0;
    if (ROpenFileEx(nullptr, kRsrcReadOnly, &a, nullptr, nullptr, image, kRsrcImageExpanded) != noErr) {
        AZDisposeHandle(image);
        return 0;
    }
    uint8_t first[256] = {0};
    bool haveFirst = false;
    int32_t walked = 0;
    MgErr walk = WalkArchive(a, CountEntry, &walked);
    for (int32_t mode = 0; mode <= 4; ++mode)
        for (int32_t options = 0; options <= 1; ++options) {
            UHandle names = nullptr, info = nullptr, types = nullptr;
            MgErr err = ListArchive(a, &names, &info, &types, mode, options);
            Expect(err == walk || err == mFullErr, "listing and walk agree on the directory");
            if (err) {
                Expect(!names && !info && !types, "outputs of a failed listing");
                continue;
            }
            int32_t n = 0;
            memcpy(&n, *names, 4);
            Expect(n == walked && AZGetHandleSize(info) == 12 * n && AZGetHandleSize(types) == 8 * n,
                   "listing sizes");
            if (mode == 0 && options == 0) {
                CPStrHandle cp = reinterpret_cast<CPStrHandle>(names);
                for (int32_t i = 0; i < n && i < 16; ++i) {
                    uint8_t name[256];
                    memcpy(name, CPStrIndex(cp, i), 1 + CPStrIndex(cp, i)[0]);
                    if (!haveFirst) {
                        memcpy(first, name, 1 + name[0]);
                        haveFirst = true;
                    }
                    ResType type = 0;
                    int32_t id = 0;
                    Expect(FindArchiveEntry(a, name, &type, &id, nullptr) == noErr, "a listed entry is found");
                    ExpandEntry(a, name);
                    // As the loader takes it: in memory, and under a small
                    // limit through the file.
                    for (int32_t limit : {kArchiveMemoryLimitDefault, 64}) {
                        ArchiveSetMemoryLimit(limit);
                        RsrcRefnum file = 0;
                        if (ExtractArchiveEntry(a, name, gOut, &file, type) == noErr) RCloseFile(file);
                        std::filesystem::remove(gOutHost);
                    }
                }
            }
            AZDisposeHandle(names);
            AZDisposeHandle(info);
            AZDisposeHandle(types);
        }
    RCloseFile(a);
    LibraryOperations(data, size, haveFirst ? first : nullptr);
    int32_t holds = -1;
    ArchiveCacheState(&holds, nullptr);
    Expect(holds == 0, "a hold left");
    Expect(ArchiveTempFileCount() == 0, "a temporary path made for an extraction with a destination");
    Expect(!std::filesystem::exists(gOutHost), "a file left");
    return 0;
}
