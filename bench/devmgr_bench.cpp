// A synchronous device request round trip on the tests' driver (the request
// answers "in progress", one prod finishes it, the reap takes it off the
// chain), and one that the driver finishes at once, against the nearest
// plain baseline: a call through a function pointer plus one uncontended
// pthread mutex lock and unlock.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "mgsource/devmgr.h"
#include "mgsource/filemgr.h"
#include "mgsource/resource.h"
#include "platform/drive.h"
#include "tests/drvfile.h"

namespace {

struct DrvBlock {
    DevParamBlock pb;
    uint16_t prods;
    uint16_t final;
    uint32_t flags;
};


// A board folder with the driver installed and one device open on it.
class Device {
  public:
    Device() {
#ifdef TESTDRV_DIR
        std::string tmpl = (std::filesystem::temp_directory_path() / "rtcore-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !DriveSetRoot(tmpl.c_str())) return;
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/tb-rt/system");
        std::ifstream in(std::string(TESTDRV_DIR) + "/testdrv0.so", std::ios::binary);
        FMInit();
        RInit();
        WriteDriverFile("C:\\tb-rt\\system\\benchdrv", "QVSB", "benchdrv",
                        std::string(std::istreambuf_iterator<char>(in), {}));
        DevInit();
        dev_ = DevOpen(reinterpret_cast<ConstPStr>("\x08" "benchdrv"), 1, nullptr);
#endif
    }
    ~Device() {
        if (dev_) DevClose(dev_);
        DevShutdown();
        RExit();
        FMExit();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    DevHandle dev() const { return dev_; }

  private:
    std::string dir_;
    DevHandle dev_ = nullptr;
};

void Requests(benchmark::State& state, uint16_t prods) {
    Device device;
    if (!device.dev()) {
        state.SkipWithError("the test driver is not there");
        return;
    }
    DrvBlock b;
    memset(&b, 0, sizeof b);
    b.final = 5;
    for (auto _ : state) {
        b.prods = prods;
        benchmark::DoNotOptimize(DevReadWrite(device.dev(), &b.pb, 0, 0, 0));
    }
}

void BM_DevRequestProdReap(benchmark::State& state) { Requests(state, 1); }
void BM_DevRequestAtOnce(benchmark::State& state) { Requests(state, 0); }

__attribute__((noinline)) int32_t PlainRoutine(uint16_t unit) {
    benchmark::ClobberMemory();
    return unit;
}

void BM_CallAndMutex(benchmark::State& state) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    int32_t (*volatile routine)(uint16_t) = PlainRoutine;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        benchmark::DoNotOptimize(routine(1));
        pthread_mutex_unlock(&m);
    }
}

BENCHMARK(BM_CallAndMutex);
BENCHMARK(BM_DevRequestAtOnce);
BENCHMARK(BM_DevRequestProdReap);

}  // namespace
