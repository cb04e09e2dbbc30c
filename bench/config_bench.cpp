// One preference read from a 200-line configuration file (the file is read
// anew on every call) against the C library's fopen, fread and a line scan
// for the same key in the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "mgsource/config.h"
#include "platform/drive.h"
#include "qvsource/loader/apprecord.h"

namespace {

// Times one keyed read two ways over the same bytes on disk. The constructor writes the file into
// a fresh temporary directory and makes that directory the drive root before it sets up the
// preference file, while the baseline opens the host path directly. Fix builds this once, on first
// use, and both benchmarks check the value they get, so a failed read cannot pass as a fast one.
struct Fixture {
    std::string root;
    std::string host;
    Fixture() {
        char tmpl[] = "/tmp/config_bench.XXXXXX";
        root = mkdtemp(tmpl);
        host = root + "/tb-rt.ini";
        std::ofstream out(host, std::ios::binary);
        out << "\n[qvrt]\n";
        // With the empty line and the section line these 198 make 200; pref150 gets 150 * 37 =
        // 5550.
        for (int i = 0; i < 198; ++i) out << "pref" << i << "=" << i * 37 << "\n";
        DriveSetRoot(root.c_str());
        if (!gAppRecord.name) AppSetup(&gAppRecord, "rtcore");
        CfgSetupPrefFile();
    }
    ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture& Fix() {
    static Fixture f;
    return f;
}

const uint8_t kKey[] = "\x07pref150";

void BM_CfgGetDefault(benchmark::State& state) {
    Fix();
    for (auto _ : state) {
        int32_t v = 0;
        if (CfgGetDefault(kCfgLong, kKey, &v) != noErr || v != 150 * 37) {
            state.SkipWithError("CfgGetDefault failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_CfgGetDefault);

void BM_FopenFreadScan(benchmark::State& state) {
    Fixture& f = Fix();
    for (auto _ : state) {
        FILE* file = fopen(f.host.c_str(), "rb");
        // The file is under 3 KB, so one fread takes it whole, and the spare byte holds the
        // terminator. A failed open leaves n at 0 and v at -1.
        char buf[8192];
        size_t n = file ? fread(buf, 1, sizeof buf - 1, file) : 0;
        if (file) fclose(file);
        buf[n] = 0;
        long v = -1;
        for (char* line = buf; line && *line;) {
            char* next = strchr(line, '\n');
            if (!strncmp(line, "pref150=", 8)) {
                v = strtol(line + 8, nullptr, 10);
                break;
            }
            line = next ? next + 1 : nullptr;
        }
        if (v != 150 * 37) {
            state.SkipWithError("scan failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_FopenFreadScan);

}  // namespace
