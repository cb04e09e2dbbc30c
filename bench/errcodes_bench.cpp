// GetErrorCodes over one error-code file of 2,000 codes (the walk over the
// eight folders, the read, the parse and both lists) against the C
// library's fgets and sscanf over the same file, keeping codes and texts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "platform/drive.h"
#include "qvsource/errcodes.h"
#include "platform/env.h"
#include "bench/quietstdout.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/qvinit_seam.h"

namespace {

// A generated error-code file in a temporary folder serves both timed loops. The shared fixture
// makes that folder the engine's drive root and runs the folder start-up steps, so GetErrorCodes
// can find the file by its own walk, while the C loop opens it by host path. Both benchmarks call
// Fix() before timing, which keeps the set-up out of the results. A code count other than kCodes
// ends either run with an error.
constexpr int32_t kCodes = 2000;

struct Fixture {
    std::string root;
    std::string host;
    Fixture() {
        char tmpl[] = "/tmp/errcodes_bench.XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/tb-rt/system/errors");
        host = root + "/tb-rt/system/errors/codes.err";
        std::ofstream out(host, std::ios::binary);
        out << "<?XML Version=\"1.0\">\r\n<tbdocument>\r\n<tbcomment>\r\nCodes of the benchmark.\r\n</tbcomment>\r\n";
        // Codes rise by 3 from -1000 (i = 0) to 4997 (i = 1999), so they are distinct and of both
        // signs; each has two lines of text.
        for (int32_t i = 0; i < kCodes; ++i)
            out << "<tberror code=\"" << (i * 3 - 1000) << "\">\r\nThe operation " << i
                << " could not be completed.\r\nCheck its inputs and try again.\r\n</tberror>\r\n";
        out << "</tbdocument>\r\n";
        std::filesystem::create_directories(root + "/temp");
        DriveSetRoot(root.c_str());
        // The system's temporary folder, as the engine's entry makes it, and
        // the standard folders as start-up builds them (their lines kept out
        // of the results).
        QuietStdout quiet;
        SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        QVInitFolderSteps();
    }
    // The fixture is a function-local static, so this runs at normal program exit; the folder
    // structures go before the tree on disk.
    ~Fixture() {
        DisposeFolderCaches();
        DisposeStandardFolders();
        std::filesystem::remove_all(root);
    }
};

Fixture& Fix() {
    static Fixture f;
    return f;
}

void BM_GetErrorCodes(benchmark::State& state) {
    Fix();
    for (auto _ : state) {
        ErrorCodeListHandle codes = nullptr;
        ErrorTextListHandle texts = nullptr;
        // The count is read only after noErr, since codes may still be null on failure.
        if (GetErrorCodes(&codes, &texts) != noErr || (*codes)->count != kCodes) {
            state.SkipWithError("GetErrorCodes failed");
            break;
        }
        // Each text is a handle of its own, so the texts go first, while the list that holds them
        // can still be read.
        for (int32_t i = 0; i < (*texts)->count; ++i) DSDisposeHandle(reinterpret_cast<UHandle>((*texts)->texts[i]));
        DSDisposeHandle(reinterpret_cast<UHandle>(texts));
        DSDisposeHandle(reinterpret_cast<UHandle>(codes));
    }
}
BENCHMARK(BM_GetErrorCodes);

void BM_FgetsSscanf(benchmark::State& state) {
    Fixture& f = Fix();
    for (auto _ : state) {
        std::vector<int> codes;
        std::vector<std::string> texts;
        // Room for 2500 exceeds the 2000 entries, so neither vector regrows during the scan.
        codes.reserve(2500);
        texts.reserve(2500);
        FILE* file = fopen(f.host.c_str(), "rb");
        char line[2700];
        bool inError = false;
        while (file && fgets(line, sizeof line, file)) {
            int code;
            // inError is set between an opening and a closing tag; there, each line joins the
            // newest text with its CR LF cut and a single newline added.
            if (inError) {
                if (!strncmp(line, "</tberror>", 10))
                    inError = false;
                else
                    texts.back().append(line, strcspn(line, "\r\n")).push_back('\n');
            } else if (sscanf(line, "<tberror code=\"%d", &code) == 1) {
                codes.push_back(code);
                texts.emplace_back();
                inError = true;
            }
        }
        if (file) fclose(file);
        // A file that did not open skips the loop and is caught here as zero codes.
        if (codes.size() != kCodes) {
            state.SkipWithError("scan failed");
            break;
        }
        benchmark::DoNotOptimize(texts.data());
    }
}
BENCHMARK(BM_FgetsSscanf);

}  // namespace
