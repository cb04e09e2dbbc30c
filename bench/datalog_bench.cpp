// Datalog files against the plain system calls they stand on: 20,000
// string records of 16 to 111 bytes appended one at a time through 399
// against a write(2) of each record's flattened bytes and one write of an
// offset table; a random record of those 20,000 read by number through 405
// against a pread(2) at its known offset and the same UnFlatten.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/drive.h"
#include "qvsource/data/flatten.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/fileiorw.h"

namespace {

// Compares datalog appends and random reads with bare system calls on the same data. One shared
// Fixture makes the records, keeps each both as a string handle and as flattened bytes, and fills
// one complete log. The append benchmarks write all the records in every pass, the log from the
// handles and the baseline from the flattened bytes. The read benchmarks draw record numbers from
// equal seeds, one asking the log and the other its own plain file with a table of offsets.
constexpr int kRecords = 20000;

struct Fixture {
    std::string root;
    std::vector<uint8_t> strTD = {8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> refTD = {14, 0, 0x70, 0, 1, 0, 8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // Points into strTD, as ref does into refTD, so neither vector may be resized once the
    // constructor has set them.
    const TD* str = nullptr;
    const TD* ref = nullptr;
    std::vector<LStrHandle> values;
    std::vector<std::string> flat;  // each record's flattened bytes
    uint32_t full = 0;              // a file of all the records
    Fixture() {
        char tmpl[] = "/tmp/datalog_bench.XXXXXX";
        root = mkdtemp(tmpl);
        DriveSetRoot(root.c_str());
        FMInit();
        InitFileIO();
        str = strTD.data();
        ref = refTD.data();
        // The fixed seed gives the same lengths and letters in every run, so results can be
        // compared between runs.
        std::mt19937 rng(1);
        for (int i = 0; i < kRecords; ++i) {
            int n = 16 + static_cast<int>(rng() % 96);
            LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(4 + n));
            (*s)->cnt = n;
            for (int j = 0; j < n; ++j) (*s)->str[j] = static_cast<uint8_t>('a' + rng() % 26);
            values.push_back(s);
            // Room for the four-byte count and the text: a string of 16 characters takes 20 bytes,
            // the longest, of 111, takes 115.
            std::string f(4 + n, '\0');
            FlattenData(f.data(), str, &s);
            flat.push_back(f);
        }
        full = Create("C:\\full.log");
        // Written in the order of values and flat, so one index means the same record in the log
        // and in the baseline's data.
        for (LStrHandle& s : values) WriteFileNode(full, ref, 0, 0, str, &s, nullptr, 0);
    }
    ~Fixture() {
        ExitFileIO();
        std::filesystem::remove_all(root);
    }
    // Makes a log whose records have the type str and hands back its refnum. The path serves only
    // this call and is disposed here, so the caller has just the refnum to close.
    uint32_t Create(const char* dos) {
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>(dos), static_cast<int32_t>(strlen(dos)), &p);
        uint32_t r = 0;
        NewFileNode(p, denyNeither, nullptr, nullptr, &str, 0, &r, 1);
        FDisposePath(p);
        return r;
    }
    std::string Host(const char* name) { return root + "/" + name; }
};

// Built by whichever benchmark runs first and then kept until the process ends, so the refnum of
// the full log and the string handles stay valid for the later ones.
Fixture& F() {
    static Fixture* f = new Fixture;
    return *f;
}

void BM_DatalogAppend_20000(benchmark::State& st) {
    Fixture& f = F();
    for (auto _ : st) {
        // Making and closing the log stay outside the measured time, as open and close do in the
        // baseline.
        st.PauseTiming();
        uint32_t r = f.Create("C:\\append.log");
        st.ResumeTiming();
        MgErr err = noErr;
        // Stops at the first error and keeps it in err, which is looked at only after the log is
        // closed.
        for (int i = 0; i < kRecords && !err; ++i) err = WriteFileNode(r, f.ref, 0, 0, f.str, &f.values[i], nullptr, 0);
        st.PauseTiming();
        CloseFileNode(r);
        st.ResumeTiming();
        if (err) {
            st.SkipWithError("append failed");
            break;
        }
    }
}
BENCHMARK(BM_DatalogAppend_20000)->Unit(benchmark::kMillisecond);

void BM_write_20000_and_table(benchmark::State& st) {
    Fixture& f = F();
    std::vector<uint32_t> table(kRecords);
    for (auto _ : st) {
        st.PauseTiming();
        int fd = open(f.Host("append_c").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        st.ResumeTiming();
        uint32_t at = 0;
        for (int i = 0; i < kRecords; ++i) {
            // Stored before at moves on, so it is the record's start: sizes of 20, 50 and 30 give
            // 0, 20 and 70.
            table[i] = at;
            benchmark::DoNotOptimize(write(fd, f.flat[i].data(), f.flat[i].size()));
            at += static_cast<uint32_t>(f.flat[i].size());
        }
        benchmark::DoNotOptimize(write(fd, table.data(), table.size() * 4));
        st.PauseTiming();
        close(fd);
        st.ResumeTiming();
    }
}
BENCHMARK(BM_write_20000_and_table)->Unit(benchmark::kMillisecond);

void BM_DatalogReadRandom(benchmark::State& st) {
    Fixture& f = F();
    // Filled once; only the record number in offset changes from pass to pass.
    FileReadBlock b{f.full, &f.ref, 0, 0, 0, 0, &f.str, 0, 0};
    LStrHandle s = nullptr;
    // The same seed as in BM_pread_UnFlatten, so both start on the same sequence of records.
    std::mt19937 rng(2);
    for (auto _ : st) {
        b.offset = static_cast<int32_t>(rng() % kRecords);
        if (ReadFileNode(&b, nullptr, 0, nullptr, &s, nullptr, 0, 0) != noErr) {
            st.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize((*s)->cnt);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}
BENCHMARK(BM_DatalogReadRandom);

void BM_pread_UnFlatten(benchmark::State& st) {
    Fixture& f = F();
    // The same records at known offsets of a plain file.
    std::vector<uint32_t> offsets(kRecords);
    {
        // The file is written once, before the measured loop, which then only reads.
        int fd = open(f.Host("plain_c").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        uint32_t at = 0;
        for (int i = 0; i < kRecords; ++i) {
            offsets[i] = at;
            benchmark::DoNotOptimize(write(fd, f.flat[i].data(), f.flat[i].size()));
            at += static_cast<uint32_t>(f.flat[i].size());
        }
        close(fd);
    }
    int fd = open(f.Host("plain_c").c_str(), O_RDONLY);
    LStrHandle s = nullptr;
    std::mt19937 rng(2);
    // 132 bytes, enough for the largest flattened record of 115.
    std::vector<uint8_t> buf(4 + 128);
    for (auto _ : st) {
        int k = static_cast<int>(rng() % kRecords);
        ssize_t got = pread(fd, buf.data(), f.flat[k].size(), offsets[k]);
        benchmark::DoNotOptimize(UnFlatten(buf.data(), 0, f.str, &s, static_cast<int32_t>(got), 0));
        benchmark::DoNotOptimize((*s)->cnt);
    }
    close(fd);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}
BENCHMARK(BM_pread_UnFlatten);

}  // namespace
