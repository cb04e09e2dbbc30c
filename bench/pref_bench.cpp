// The engine's configuration read (ReadConfiguration: its 80 rows, each a
// key of the same INI file) against the C library doing the same reads by
// hand: 80 rounds of fopen, fread and a line scan for the row's key.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mgsource/config.h"
#include "mgsource/resource.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "bench/quietstdout.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/qvinit.h"

namespace {

constexpr int kRows = 80;

std::string GetCfgKeyNameText(int32_t n) {
    ConstPStr k = GetCfgKeyName(n);
    return std::string(reinterpret_cast<const char*>(k + 1), k[0]);
}

// A board with the engine resource file and an INI that sets every other
// row's key among other lines.
struct Fixture {
    std::string root;
    std::string host;
    std::vector<std::string> keys;
    Fixture() {
        char tmpl[] = "/tmp/pref_bench.XXXXXX";
        root = mkdtemp(tmpl);
        host = root + "/tb-rt.ini";
        std::filesystem::create_directories(root + "/tb-rt/system");
        std::filesystem::copy_file(RTCORE_QVAPP, root + "/tb-rt/system/qvapp.rsc");
        DriveSetRoot(root.c_str());
        std::filesystem::create_directories(root + "/temp");
        // The engine's lines are kept out of the results.
        QuietStdout quiet;
        RInit();
        SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        if (!gAppRecord.name) AppSetup(&gAppRecord, "rtcore");
        RsrcRefnum file = 0;
        int32_t opened = 0;
        OpenEngineResourceFile(&file, &opened);
        for (int n = 1; n < 300 && static_cast<int>(keys.size()) < kRows; ++n) {
            ConstPStr k = GetCfgKeyName(n);
            if (k[0]) keys.emplace_back(reinterpret_cast<const char*>(k + 1), k[0]);
        }
        std::ofstream out(host, std::ios::binary);
        out << "\n[qvrt]\n";
        for (size_t i = 0; i < keys.size(); i += 2) out << keys[i] << "=1\n";
        // A host list of its own (one that admits every host is warned of).
        out << GetCfgKeyNameText(240) << "=+10.0.0.1\n";
        for (int i = 0; i < 40; ++i) out << "other" << i << "=" << i << "\n";
        out.close();
        CfgSetupPrefFile();
        CopyDefaultSettings();
    }
    ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture& Fix() {
    static Fixture f;
    return f;
}

void BM_ReadConfiguration(benchmark::State& state) {
    Fix();
    for (auto _ : state) {
        ReadConfiguration();
        DisposeConfigValues();
    }
}
BENCHMARK(BM_ReadConfiguration);

void BM_FopenFreadScan80(benchmark::State& state) {
    Fixture& f = Fix();
    for (auto _ : state) {
        long found = 0;
        for (int r = 0; r < kRows; ++r) {
            const std::string& key = f.keys[static_cast<size_t>(r) % f.keys.size()];
            FILE* file = fopen(f.host.c_str(), "rb");
            char buf[8192];
            size_t n = file ? fread(buf, 1, sizeof buf - 1, file) : 0;
            if (file) fclose(file);
            buf[n] = 0;
            for (char* line = buf; line && *line;) {
                char* next = strchr(line, '\n');
                if (!strncmp(line, key.c_str(), key.size()) && line[key.size()] == '=') {
                    found += strtol(line + key.size() + 1, nullptr, 10);
                    break;
                }
                line = next ? next + 1 : nullptr;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FopenFreadScan80);

}  // namespace
