// Format and scan against the C library in the same run: Format Into
// String of "%d %.6f %s" against snprintf and a copy into a new long string;
// Scan From String of "%d %f %s" against sscanf, and of '%f' on a 17-digit
// text against strtod; Format Into File of 100,000 lines against fprintf
// to a FILE*.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "platform/drive.h"
#include "qvsource/exec/fileio.h"
#include "qvsource/exec/strgsupp.h"

namespace {

// Formats and scans the same values through the engine and through the C library. The engine takes
// its text as handles, made here and disposed of by the caller, and its arguments as a Block of
// descriptor and address pairs that point back at the benchmark's own variables. Those variables
// must therefore live as long as the block is used. The two file benchmarks share one FileFixture,
// built on first use, which holds the folder, the format and the numbers to write.
LStrHandle NewLStr(const char* text) {
    int32_t n = static_cast<int32_t>(strlen(text));
    // Four bytes for the count come before the characters, and no terminator is stored.
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
    (*h)->cnt = n;
    memcpy((*h)->str, text, static_cast<size_t>(n));
    return h;
}

// A descriptor must match the variable paired with it: int32_t for kI32TD, double for kDblTD, and
// an LStrHandle variable for kStrTD. The void pointer in the pair hides any mismatch from the
// compiler.
const uint8_t kI32TD[] = {4, 0, 0x03, 0}, kDblTD[] = {4, 0, 0x0A, 0},
              kStrTD[] = {8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};

// An argument block of {TD, data} pairs.
struct Block {
    std::vector<uint8_t> bytes;
    // Four leading bytes, left zero, then 8 per pair, which is two 4-byte pointers. Three pairs
    // take 28 bytes and start at 4, 12 and 20.
    explicit Block(const std::vector<std::pair<const uint8_t*, void*>>& pairs) : bytes(4 + 8 * pairs.size()) {
        for (size_t i = 0; i < pairs.size(); ++i) {
            FormatArgPair p{pairs[i].first, pairs[i].second};
            memcpy(bytes.data() + 4 + 8 * i, &p, sizeof p);
        }
    }
    FormatArgBlock* Get() { return reinterpret_cast<FormatArgBlock*>(bytes.data()); }
};

const char kSixteen[] = "abcdefghijklmnop";

void BM_FormatIntoString_d_f_s(benchmark::State& st) {
    int32_t i = 123456;
    double d = 3.14159265;
    LStrHandle s = NewLStr(kSixteen);
    LStrHandle fmt = NewLStr("%d %.6f %s");
    // The string's pair holds the address of the handle variable, not the handle itself, so s must
    // stay in place until the last call.
    Block b({{kI32TD, &i}, {kDblTD, &d}, {kStrTD, &s}});
    for (auto _ : st) {
        LStrHandle result = nullptr;
        benchmark::DoNotOptimize(FormatIntoString(0, fmt, nullptr, &result, 3, b.Get()));
        DSDisposeHandle(reinterpret_cast<UHandle>(result));
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    DSDisposeHandle(reinterpret_cast<UHandle>(fmt));
}
BENCHMARK(BM_FormatIntoString_d_f_s);

void BM_snprintf_d_f_s_new_string(benchmark::State& st) {
    int32_t i = 123456;
    double d = 3.14159265;
    // Reading the pointer through volatile hides the text from the compiler, so the format is
    // really parsed at run time.
    const char* volatile fmt = "%d %.6f %s";
    for (auto _ : st) {
        char buf[128];
        int n = snprintf(buf, sizeof buf, fmt, i, d, kSixteen);
        // Gives the C side the same kind of result to allocate: the text is 32 characters, so the
        // handle takes 36 bytes.
        LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
        (*h)->cnt = n;
        memcpy((*h)->str, buf, static_cast<size_t>(n));
        benchmark::DoNotOptimize(h);
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
}
BENCHMARK(BM_snprintf_d_f_s_new_string);

void BM_ScanFromString_d_f_s(benchmark::State& st) {
    int32_t i = 0;
    double d = 0;
    // Starts null and receives its string through the address in the block; it is disposed of
    // once, after the last scan.
    LStrHandle s = nullptr;
    LStrHandle fmt = NewLStr("%d %f %s");
    LStrHandle in = NewLStr("12 3.5 abcdefgh");
    Block b({{kI32TD, &i}, {kDblTD, &d}, {kStrTD, &s}});
    for (auto _ : st) {
        benchmark::DoNotOptimize(ScanFromString(0, fmt, in, nullptr, 0, nullptr, 3, nullptr, b.Get()));
        benchmark::DoNotOptimize(i);
    }
    // Checked once after the loop, so a scan that fails quickly isn't reported as a fast one. 3.5
    // is exact in binary, so the comparison is exact too.
    if (i != 12 || d != 3.5) st.SkipWithError("scan failed");
    for (LStrHandle h : {s, fmt, in}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}
BENCHMARK(BM_ScanFromString_d_f_s);

void BM_sscanf_d_f_s(benchmark::State& st) {
    const char* volatile text = "12 3.5 abcdefgh";
    int i = 0;
    double d = 0;
    char s[16];
    for (auto _ : st) {
        // A double needs %lf here, as %f would store a float. The width 15 leaves room for the
        // terminator in s.
        benchmark::DoNotOptimize(sscanf(text, "%d %lf %15s", &i, &d, s));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_sscanf_d_f_s);

// Seventeen significant digits are enough to identify any double uniquely.
const char kSeventeen[] = "3.1415926535897931";

void BM_ScanFromString_f17(benchmark::State& st) {
    double d = 0;
    LStrHandle fmt = NewLStr("%f");
    LStrHandle in = NewLStr(kSeventeen);
    Block b({{kDblTD, &d}});
    for (auto _ : st) {
        benchmark::DoNotOptimize(ScanFromString(0, fmt, in, nullptr, 0, nullptr, 1, nullptr, b.Get()));
        benchmark::DoNotOptimize(d);
    }
    // The literal has the same digits as the input, so a scan that lands on a neighbouring double
    // fails the benchmark.
    if (d != 3.1415926535897931) st.SkipWithError("scan failed");
    for (LStrHandle h : {fmt, in}) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}
BENCHMARK(BM_ScanFromString_f17);

void BM_strtod17(benchmark::State& st) {
    const char* volatile text = kSeventeen;
    for (auto _ : st) benchmark::DoNotOptimize(strtod(text, nullptr));
}
BENCHMARK(BM_strtod17);

// 100,000 lines of an I32 and a DBL: the engine writes them with one call
// through a path on the board folder.
constexpr int kLines = 100000;

// The block points into ints and dbls, so neither vector may be resized once the block is filled.
struct FileFixture {
    std::string root;
    Path path = nullptr;
    LStrHandle fmt = nullptr;
    std::vector<int32_t> ints;
    std::vector<double> dbls;
    std::vector<uint8_t> block;
    FileFixture() {
        char tmpl[] = "/tmp/strgsupp_bench.XXXXXX";
        // mkdtemp replaces the X's in tmpl itself, which is why it is a writable array.
        root = mkdtemp(tmpl);
        DriveSetRoot(root.c_str());
        InitFileIO();  // files opened by path become file refnums
        // 12 is the length of C:\lines.txt without its terminator; the escaped backslash counts
        // once.
        FTextToPath(reinterpret_cast<const uint8_t*>("C:\\lines.txt"), 12, &path);
        std::string f;
        // One format covers the whole file: 100,000 copies of 8 characters, with 200,000
        // conversions in a single call.
        for (int i = 0; i < kLines; ++i) f += "%d\t%.3f\n";
        fmt = NewLStr(f.c_str());
        ints.resize(kLines);
        dbls.resize(kLines);
        // Two pairs of 8 bytes per line after the 4 leading bytes, 1,600,004 bytes in all.
        block.resize(4 + 16 * static_cast<size_t>(kLines));
        for (int i = 0; i < kLines; ++i) {
            ints[i] = i * 37 - 5000;
            // Multiples of 0.125 end within three decimals, so the added 0.0005 puts each value
            // close to a tie for %.3f, and its rounding depends on the exact stored value.
            dbls[i] = i * 0.125 + 0.0005;
            FormatArgPair p[2] = {{kI32TD, &ints[i]}, {kDblTD, &dbls[i]}};
            memcpy(block.data() + 4 + 16 * i, p, sizeof p);
        }
    }
    ~FileFixture() {
        // File handling is shut down first, while the path and the folder still exist.
        ExitFileIO();
        FDisposePath(path);
        DSDisposeHandle(reinterpret_cast<UHandle>(fmt));
        std::filesystem::remove_all(root);
    }
};

// Built by whichever file benchmark runs first, before its timed loop; a run without them never
// creates the folder.
FileFixture& Files() {
    static FileFixture f;
    return f;
}

void BM_FormatIntoFile_100k_lines(benchmark::State& st) {
    FileFixture& f = Files();
    for (auto _ : st) {
        // The path travels as a 32-bit number, which needs pointers of that size. The argument
        // count is two per line, not the number of lines.
        int32_t r = FormatIntoFile(0, f.fmt, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f.path)), 1, nullptr,
                                   2 * kLines, reinterpret_cast<FormatArgBlock*>(f.block.data()));
        if (r != 0) {
            st.SkipWithError("Format Into File failed");
            break;
        }
    }
}
BENCHMARK(BM_FormatIntoFile_100k_lines)->Unit(benchmark::kMillisecond);

void BM_fprintf_100k_lines(benchmark::State& st) {
    FileFixture& f = Files();
    std::string host = f.root + "/lines_c.txt";
    const char* volatile fmt = "%d\t%.3f\n";
    for (auto _ : st) {
        // r+ opens without truncating, so after the first pass has created the file, later ones
        // overwrite the same bytes in place.
        FILE* out = fopen(host.c_str(), "r+");
        if (!out) out = fopen(host.c_str(), "w");
        for (int i = 0; i < kLines; ++i) fprintf(out, fmt, f.ints[i], f.dbls[i]);
        // Closing inside the loop puts the flush of the buffered text into the measured time.
        fclose(out);
    }
}
BENCHMARK(BM_fprintf_100k_lines)->Unit(benchmark::kMillisecond);

}  // namespace
