// Opening a resource file of 1,000 resources and reading each by id, mapped
// (the default) and read through the file, against opening the same file
// and reading the same blocks with plain pread(); and writing such a file
// back with one resource changed (a new file beside it, flushed, renamed
// over it, the folder flushed), against saving the same bytes so with
// plain POSIX calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/config.h"
#include "qvsource/loader/apprecord.h"
#include "platform/drive.h"

namespace fs = std::filesystem;

namespace {

constexpr int kResources = 1000;
constexpr ResType kTypes[] = {MemTag("AAAA"), MemTag("BBBB"), MemTag("CCCC"), MemTag("DDDD")};

uint32_t BE(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

struct Fixture {
    std::string root, host;
    Path path = nullptr;
    std::vector<uint32_t> offsets;  // of each block's length word, in the order read
    Fixture() {
        char tmpl[] = "/tmp/resource_bench.XXXXXX";
        root = mkdtemp(tmpl);
        host = root + "/many.rsc";
        DriveSetRoot(root.c_str());
        const char text[] = "C:\\many.rsc";
        FTextToPath(reinterpret_cast<const uint8_t*>(text), sizeof text - 1, &path);
        RInit();
        RCreateFile(path, 1, MemTag("QUEN"), MemTag("QVRS"), 0);
        RsrcRefnum r = 0;
        ROpenFile(path, kRsrcReadWrite, &r, nullptr, nullptr);
        srand(7);
        for (int i = 0; i < kResources; ++i) {
            int32_t size = 64 + rand() % 960;
            UHandle h = AZNewHandle(size);
            memset(*h, 'a' + i % 26, static_cast<size_t>(size));
            RAdd(h, r, kTypes[i % 4], i, nullptr);
        }
        RCloseFile(r);
        // The blocks' places, read from the map once, for the baseline.
        int fd = open(host.c_str(), O_RDONLY);
        std::vector<uint8_t> b(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
        pread(fd, b.data(), b.size(), 0);
        close(fd);
        uint32_t map = BE(&b[16]), dataAt = BE(&b[24]);
        uint32_t tl = map + BE(&b[map + 44]);
        uint32_t types = BE(&b[tl]) + 1;
        for (uint32_t t = 0; t < types; ++t) {
            const uint8_t* e = &b[tl + 4 + 12 * t];
            uint32_t refs = BE(e + 4) + 1, list = tl + BE(e + 8);
            for (uint32_t k = 0; k < refs; ++k) offsets.push_back(dataAt + BE(&b[list + 20 * k + 12]));
        }
    }
    ~Fixture() {
        RExit();
        FDisposePath(path);
        fs::remove_all(root);
    }
};

// The mapping switch, through the preference file as start-up reads it.
void SetMapping(const Fixture& f, bool on) {
    FILE* ini = fopen((f.root + "/tb-rt.ini").c_str(), "w");
    fprintf(ini, "[qvrt]\nresMemMapping=%s\n", on ? "true" : "false");
    fclose(ini);
    if (!gAppRecord.name) AppSetup(&gAppRecord, "rtcore");
    CfgSetupPrefFile();
}

Fixture& Fix() {
    static Fixture f;
    return f;
}

void ReadEveryResource(benchmark::State& state, bool mapping) {
    Fixture& f = Fix();
    RExit();
    SetMapping(f, mapping);
    RInit();
    for (auto _ : state) {
        RsrcRefnum r = 0;
        if (ROpenFile(f.path, kRsrcReadOnly, &r, nullptr, nullptr) != noErr) state.SkipWithError("open failed");
        for (int i = 0; i < kResources; ++i) {
            UHandle h = nullptr;
            if (RGet(r, kTypes[i % 4], i, &h) != noErr) state.SkipWithError("RGet failed");
            benchmark::DoNotOptimize(h);
        }
        RCloseFile(r);
    }
    state.SetItemsProcessed(state.iterations() * kResources);
}

void BM_ResourceOpenReadAllMapped(benchmark::State& state) { ReadEveryResource(state, true); }
void BM_ResourceOpenReadAllFile(benchmark::State& state) { ReadEveryResource(state, false); }

void BM_PlainOpenPreadAll(benchmark::State& state) {
    Fixture& f = Fix();
    std::vector<void*> blocks(f.offsets.size());
    for (auto _ : state) {
        int fd = open(f.host.c_str(), O_RDONLY);
        uint8_t hdr[32];
        if (read(fd, hdr, sizeof hdr) != 32) state.SkipWithError("read failed");
        for (size_t i = 0; i < f.offsets.size(); ++i) {
            uint8_t word[4];
            pread(fd, word, 4, f.offsets[i]);
            uint32_t len = BE(word);
            blocks[i] = malloc(len);
            pread(fd, blocks[i], len, f.offsets[i] + 4);
        }
        for (void* p : blocks) free(p);
        close(fd);
    }
    state.SetItemsProcessed(state.iterations() * kResources);
}

// A copy of the fixture, open for writing; each write-back changes one
// resource.
void BM_ResourceWriteBackOneChanged(benchmark::State& state) {
    Fixture& f = Fix();
    fs::copy_file(f.host, f.root + "/save.rsc", fs::copy_options::overwrite_existing);
    const char text[] = "C:\\save.rsc";
    Path path = nullptr;
    FTextToPath(reinterpret_cast<const uint8_t*>(text), sizeof text - 1, &path);
    RsrcRefnum r = 0;
    if (ROpenFile(path, kRsrcReadWrite, &r, nullptr, nullptr) != noErr) state.SkipWithError("open failed");
    uint8_t mark = 0;
    for (auto _ : state) {
        UHandle h = nullptr;
        if (RGet(r, kTypes[1], 501, &h) != noErr) state.SkipWithError("RGet failed");
        (*h)[0] = ++mark;
        RChanged(h);
        if (RUpdateFile(r) != noErr) state.SkipWithError("write-back failed");
    }
    RCloseFile(r);
    FDisposePath(path);
}

// The same bytes saved the same way: a new file, written, flushed, renamed
// over the old one, and the folder flushed.
void BM_PosixWriteFlushRename(benchmark::State& state) {
    Fixture& f = Fix();
    int in = open(f.host.c_str(), O_RDONLY);
    std::vector<uint8_t> bytes(static_cast<size_t>(lseek(in, 0, SEEK_END)));
    pread(in, bytes.data(), bytes.size(), 0);
    close(in);
    std::string target = f.root + "/posix.rsc", temp = target + "~new";
    int folder = open(f.root.c_str(), O_RDONLY | O_DIRECTORY);
    for (auto _ : state) {
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  fsync(fd) == 0;
        if (fd >= 0) close(fd);
        ok = ok && rename(temp.c_str(), target.c_str()) == 0 && fsync(folder) == 0;
        if (!ok) state.SkipWithError("save failed");
    }
    close(folder);
}

BENCHMARK(BM_ResourceOpenReadAllMapped);
BENCHMARK(BM_ResourceOpenReadAllFile);
BENCHMARK(BM_PlainOpenPreadAll);
// A save waits for the disk: both are timed in real time.
BENCHMARK(BM_ResourceWriteBackOneChanged)->UseRealTime();
BENCHMARK(BM_PosixWriteFlushRename)->UseRealTime();

}  // namespace
