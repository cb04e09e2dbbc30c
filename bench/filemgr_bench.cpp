// Open, read 4 KB and close a file three folders deep, named in a case that
// differs from the disk's, through the file manager against the same three
// calls on the host file directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "platform/drive.h"

namespace fs = std::filesystem;

namespace {

// Opens, reads and closes one 4096-byte file, by the file manager with a Path whose names differ
// in case from the folders on disk, and by system calls with the exact host path. The fixture
// makes the file, sets the drive root and builds the Path by hand, all before timing, so neither
// loop pays for it. Both treat a short read as a failure.
struct Fixture {
    std::string root;
    std::string host;  // the file's real host path
    Path path = nullptr;
    Fixture() {
        char tmpl[] = "/tmp/filemgr_bench.XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root + "/Alpha/beta/Gamma");
        host = root + "/Alpha/beta/Gamma/data.bin";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anything opens it.
        std::ofstream(host, std::ios::binary) << std::string(4096, 'd');
        DriveSetRoot(root.c_str());
        const char* names[] = {"C", "ALPHA", "BETA", "gamma", "DATA.BIN"};
        std::string body;
        for (const char* n : names) {
            // Each name is a length byte and then its characters: ALPHA becomes 5 and five
            // letters.
            body += static_cast<char>(strlen(n));
            body += n;
        }
        // The names take 2 + 6 + 5 + 6 + 9 = 28 bytes, so the handle has 32.
        path = AZNewHandle(static_cast<int32_t>(4 + body.size()));
        // The second number is the count of names, the drive letter included, and must match the
        // list above.
        int16_t head[2] = {0, 5};
        memcpy(*path, head, 4);
        memcpy(*path + 4, body.data(), body.size());
    }
    ~Fixture() {
        AZDisposeHandle(path);
        fs::remove_all(root);
    }
};

Fixture& Fix() {
    static Fixture f;
    return f;
}

void BM_FileMgrOpenReadClose(benchmark::State& state) {
    Fixture& f = Fix();
    char buf[4096];
    for (auto _ : state) {
        FileRefnum fd = nullptr;
        int32_t n = 0;
        if (FMOpen(&fd, f.path, 1, 2) != noErr || FMRead(fd, sizeof buf, &n, buf) != noErr || n != 4096) {
            state.SkipWithError("file manager failed");
            break;
        }
        FMClose(fd);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_FileMgrOpenReadClose);

void BM_PosixOpenReadClose(benchmark::State& state) {
    Fixture& f = Fix();
    char buf[4096];
    for (auto _ : state) {
        int fd = open(f.host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, buf, sizeof buf) != 4096) {
            state.SkipWithError("host open failed");
            break;
        }
        close(fd);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_PosixOpenReadClose);

}  // namespace
