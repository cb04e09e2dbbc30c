// The file primitives against the plain system calls they stand on: 405
// reading 1 MiB into a string against one read(2) of it; line reads of 4 MB
// of 80-byte lines against a C loop that reads 1024 bytes and seeks back
// after each line; 399 writing 10,000 64-byte strings with their headers
// against one write(2) of the 68 bytes each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/drive.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/fileiorw.h"

namespace {

// Each file node runs beside a loop of plain system calls doing the same work in one temporary
// folder. F() builds the fixture on first use: it sets the drive root, starts the file manager and
// file I/O, writes the inputs with host calls and opens them through the engine. The refnums stay
// open across benchmarks, so every iteration goes back to the start itself, the nodes with mode 0
// and offset 0, the C loops with lseek.
constexpr int32_t kMiB = 1 << 20;
constexpr int kLineBytes = 80;
constexpr int kLineFile = 4000000;
constexpr int kWrites = 10000;
constexpr int kStringBytes = 64;

struct Fixture {
    std::string root;
    uint32_t big = 0, lines = 0, out = 0;
    std::vector<uint8_t> refTD = {6, 0, 0x70, 0, 2, 0};
    std::vector<uint8_t> strTD = {8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // Points into refTD, so it is valid only while that vector is neither resized nor destroyed;
    // the read blocks take the address of this pointer.
    const TD* ref = nullptr;
    Fixture() {
        char tmpl[] = "/tmp/fileio_bench.XXXXXX";
        root = mkdtemp(tmpl);
        DriveSetRoot(root.c_str());
        FMInit();
        InitFileIO();
        ref = refTD.data();
        std::string a(kMiB, 'a');
        // Each step adds 78 letters and CR LF, 80 bytes, so the file is exactly 50,000 lines.
        std::string l;
        while (static_cast<int>(l.size()) < kLineFile) l += std::string(kLineBytes - 2, 'x') + "\r\n";
        Write("big", a);
        Write("lines", l);
        big = Open("C:\\big");
        lines = Open("C:\\lines");
        // No such file exists yet; the open-or-create operation in Open makes it.
        out = Open("C:\\out");
    }
    ~Fixture() {
        ExitFileIO();
        std::filesystem::remove_all(root);
    }
    void Write(const char* name, const std::string& text) {
        FILE* f = fopen((root + "/" + name).c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Turns the DOS text into a Path and opens it for reading and writing; the Path serves only
    // the opening and is disposed before the refnum is returned.
    uint32_t Open(const char* dos) {
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>(dos), static_cast<int32_t>(strlen(dos)), &p);
        uint32_t r = 0;
        OpenCreateReplaceNode(p, kFileOpOpenOrCreate, openReadWrite, &r);
        FDisposePath(p);
        return r;
    }
    std::string Host(const char* name) { return root + "/" + name; }
};

Fixture& F() {
    static Fixture* f = new Fixture;
    return *f;
}

void BM_ReadFileNode_1MiB(benchmark::State& st) {
    Fixture& f = F();
    // Starts null and is filled by the node; later iterations pass the same handle again, so one
    // disposal after the loop is enough.
    LStrHandle s = nullptr;
    int32_t count = kMiB;
    FileReadBlock b{f.big, &f.ref, 0, 0, 0, 0, nullptr, 0, 0};
    for (auto _ : st) {
        if (ReadFileNode(&b, &count, 0, nullptr, &s, nullptr, 0, 0) != noErr) {
            st.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize((*s)->cnt);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}
BENCHMARK(BM_ReadFileNode_1MiB);

void BM_read_1MiB(benchmark::State& st) {
    int fd = open(F().Host("big").c_str(), O_RDONLY);
    std::vector<char> buf(kMiB);
    for (auto _ : st) {
        lseek(fd, 0, SEEK_SET);
        benchmark::DoNotOptimize(read(fd, buf.data(), buf.size()));
    }
    close(fd);
}
BENCHMARK(BM_read_1MiB);

void BM_ReadLines_4MB(benchmark::State& st) {
    Fixture& f = F();
    LStrHandle s = nullptr;
    for (auto _ : st) {
        // A new block for each pass puts mode back to 0, so the first line is read from the start
        // of the file.
        FileReadBlock b{f.lines, &f.ref, 0, 0, 0, 0, nullptr, 0, 0};
        MgErr err = ReadFileNode(&b, nullptr, 1, nullptr, &s, nullptr, 0, 0);
        // From here on, reads continue from where the last one ended; the loop stops on an error
        // or an empty string.
        b.mode = 2;
        while (err == noErr && (*s)->cnt > 0) err = ReadFileNode(&b, nullptr, 1, nullptr, &s, nullptr, 0, 0);
        benchmark::DoNotOptimize(err);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}
BENCHMARK(BM_ReadLines_4MB)->Unit(benchmark::kMillisecond);

void BM_CLineLoop_4MB(benchmark::State& st) {
    int fd = open(F().Host("lines").c_str(), O_RDONLY);
    char buf[1024];
    std::string line;
    for (auto _ : st) {
        lseek(fd, 0, SEEK_SET);
        for (;;) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) break;
            char* nl = static_cast<char*>(memchr(buf, '\n', static_cast<size_t>(got)));
            // In the first read the newline is at index 79, so keep is 80 and the seek goes back
            // 944 of the 1024 bytes. Without a newline the whole piece is kept. At the last line
            // got equals keep, no seek is made, and the next read returns 0.
            ssize_t keep = nl ? nl - buf + 1 : got;
            line.assign(buf, static_cast<size_t>(keep));
            if (keep < got) lseek(fd, keep - got, SEEK_CUR);
            benchmark::DoNotOptimize(line.data());
        }
    }
    close(fd);
}
BENCHMARK(BM_CLineLoop_4MB)->Unit(benchmark::kMillisecond);

void BM_WriteFileNode_10000x64(benchmark::State& st) {
    Fixture& f = F();
    // Four bytes of count and then 64 characters, 68 in all.
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(4 + kStringBytes));
    (*s)->cnt = kStringBytes;
    memset((*s)->str, 'w', kStringBytes);
    const TD* str = f.strTD.data();
    for (auto _ : st) {
        int32_t pos = 0;
        // The first write of a pass goes to offset 0 and the other 9,999 follow on in mode 2, so
        // each pass overwrites the same 680,000 bytes instead of growing the file.
        MgErr err = WriteFileNode(f.out, f.ref, 0, 0, str, &s, &pos, kWriteHeader);
        for (int i = 1; i < kWrites && !err; ++i) err = WriteFileNode(f.out, f.ref, 2, 0, str, &s, &pos, kWriteHeader);
        if (err) {
            st.SkipWithError("write failed");
            break;
        }
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}
BENCHMARK(BM_WriteFileNode_10000x64)->Unit(benchmark::kMillisecond);

void BM_write_10000x68(benchmark::State& st) {
    int fd = open(F().Host("out_c").c_str(), O_RDWR | O_CREAT, 0666);
    char rec[4 + kStringBytes];
    memset(rec, 'w', sizeof rec);
    // A big-endian count of 64 in the first four bytes; the rest stays w.
    rec[0] = rec[1] = rec[2] = 0;
    rec[3] = kStringBytes;
    for (auto _ : st) {
        lseek(fd, 0, SEEK_SET);
        for (int i = 0; i < kWrites; ++i) benchmark::DoNotOptimize(write(fd, rec, sizeof rec));
    }
    close(fd);
}
BENCHMARK(BM_write_10000x68)->Unit(benchmark::kMillisecond);

}  // namespace
