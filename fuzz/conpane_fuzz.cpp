// A VI file's connector-pane types read without loading it: the input is
// the file, put on the board's drive and read by its path. Its header record
// ("QVSR", else "QVIN") and "CPTM" come from outside: a map that comes back
// must lie within its handle TD by TD, and nothing may stay open or made
// beyond the map.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/drive.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/loader/openvi.h"

const char* const kFuzzModel = "conpane";

namespace {

std::string gFile;
Path gPath = nullptr;

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

void CheckMap(UHandle map) {
    int64_t len = AZGetHandleSize(map);
    Expect(len >= 4, "a map shorter than a TD");
    // A map mutated as a whole keeps the first TD's size word; the others follow it.
    int64_t at = 0;
    while (at + 4 <= len) {
        uint16_t size;
        memcpy(&size, *map + at, 2);
        if (size == 0xFFFF) break;
        Expect(size >= 4 && at + size <= len, "a TD past the map");
        at += size;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        FuzzStartEngine(OnFatal);
        char dir[] = "/tmp/conpane_fuzz.XXXXXX";
        if (!mkdtemp(dir) || !DriveSetRoot(dir)) Fail("no board folder");
        gFile = std::string(dir) + "/in.vi";
        FMInit();
        Expect(RInit() == noErr, "RInit");
        InitQvVariants();
        FTextToPath(reinterpret_cast<const uint8_t*>("C:\\in.vi"), 8, &gPath);
        MemSetAllocator(&kBoardAllocator);
        return true;
    }();
    (void)started;
    if (size > (1 << 20)) return 0;
    FILE* f = fopen(gFile.c_str(), "wb");
    if (!f) Fail("cannot write the file");
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    int descriptors = OpenDescriptors();
    size_t start = BoardMark();
    UHandle map = ReadVIConPaneTypes(gPath);
    if (map) {
        CheckMap(map);
        AZDisposeHandle(map);
    }
    Expect(OpenDescriptors() == descriptors, "a file left open");
    // What the read made is the file's map and the type map, each bounded
    // by the file; it all goes again.
    Expect(gBoardPeak - start <= 8 * size + (1 << 20), "memory beyond the file's");
    Expect(gBoardLive <= start, "memory left");
    return 0;
}
