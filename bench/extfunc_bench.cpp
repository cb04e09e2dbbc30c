// Linking a VI's 200 external-function calls into two libraries (their
// libraries loaded, each function looked up and patched into its slot,
// then all unlinked and the libraries unloaded), against dlopen of the two
// library files, 200 dlsym and dlclose.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mgsource/pathmgr.h"
#include "mgsource/sort.h"
#include "platform/drive.h"
#include "qvsource/loader/extfunc.h"
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/linkvi.h"

namespace {

// Both benchmarks resolve 200 functions from two libraries copied once into a temporary board
// folder. The engine's side registers a VI, links each name into its own slot of the VI's data
// space, then removes the VI's entry so that the next iteration links afresh. The baseline loads
// the same files by host path and looks up the names directly. Link names are built before timing,
// but the dlsym names inside the loop.
constexpr int kFunctions = 100;  // in each library

// The board folder with the two libraries in the engine's folder.
struct Board {
    std::string root;
    // The error_code overload keeps a failed removal from throwing out of a destructor; an empty
    // root means no folder was made.
    ~Board() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
};

// A non-empty root marks the folder as made, so later calls return it without copying again.
std::string BoardWithLibraries() {
    static Board board;
    std::string& root = board.root;
    if (!root.empty()) return root;
    char tmpl[] = "/tmp/extfunc_bench.XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/tb-rt/system");
    for (const char* lib : {"xfa.dll", "xfb.dll"})
        std::filesystem::copy_file(std::string(RTCORE_BENCH_LIBS) + "/" + lib, root + "/tb-rt/system/" + lib);
    return root;
}

// Name(1, 7) gives xfb.dll:f70E, where the dlsym side asks for plain f7.
std::string Name(int lib, int fn) {
    return std::string(lib ? "xfb.dll" : "xfa.dll") + ":f" + std::to_string(fn) + "0E";
}

void BM_Link200ExternalFunctions(benchmark::State& state) {
    if (!DriveSetRoot(BoardWithLibraries().c_str())) {
        state.SkipWithError("no board folder");
        return;
    }
    LinkerPreAlloc(1);
    if (LinkerInit() != noErr) {
        state.SkipWithError("no linker");
        return;
    }
    // The size is 400, two for each of the 200 functions, whose slots lie 8 bytes apart.
    VIHandle vi = linkvi::MakeVI("bench.vi", 2 * 2 * kFunctions, 0, false, true);
    DSHandle ds = (*vi)->dataSpace;
    // A length byte of 8, then the name. The literal is split because b is a hex digit and would
    // otherwise be read as part of the escape.
    uint8_t viName[] = "\x08" "bench.vi";
    std::vector<std::vector<uint8_t>> names;
    for (int lib = 0; lib < 2; ++lib)
        for (int fn = 0; fn < kFunctions; ++fn) {
            std::string n = Name(lib, fn);
            // The same form, a length byte and then the characters; the longest name, such as
            // xfa.dll:f990E, has 13.
            std::vector<uint8_t> p(n.size() + 1);
            p[0] = static_cast<uint8_t>(n.size());
            memcpy(p.data() + 1, n.data(), n.size());
            names.push_back(p);
        }
    for (auto _ : state) {
        LinkAddRef(reinterpret_cast<uint32_t>(ds), viName, nullptr, MemTag("VIDS"), 0);
        for (size_t i = 0; i < names.size(); ++i) {
            // A list of one offset: function i has its slot 8 * i bytes past the header, so the
            // last is at 1592.
            ObjListHead one{1, {static_cast<uint32_t>(kDataSpaceHeaderSize + 8 * i)}};
            LinkRuntimeRef(reinterpret_cast<uint32_t>(ds), &one, viName, MemTag("VIDS"), names[i].data(), nullptr,
                           MemTag("XFun"), nullptr, nullptr);
        }
        // The first slot stands for all: it must be non-zero once linked.
        uint32_t first;
        memcpy(&first, reinterpret_cast<uint8_t*>(*ds) + kDataSpaceHeaderSize, 4);
        if (first == 0) state.SkipWithError("not linked");
        LinkRemovePublic(viName, MemTag("VIDS"));
    }
    linkvi::DisposeVI(vi);
    LinkerExit();
    LinkerPreAlloc(0);
}
BENCHMARK(BM_Link200ExternalFunctions);

void BM_Dlopen2Dlsym200(benchmark::State& state) {
    std::string root = BoardWithLibraries() + "/tb-rt/system/";
    for (auto _ : state) {
        // Both libraries export the same names; lookups through separate handles keep them apart.
        void* a = dlopen((root + "xfa.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        void* b = dlopen((root + "xfb.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!a || !b) {
            state.SkipWithError("dlopen");
            break;
        }
        for (int fn = 0; fn < kFunctions; ++fn) {
            std::string n = "f" + std::to_string(fn);
            benchmark::DoNotOptimize(dlsym(a, n.c_str()));
            benchmark::DoNotOptimize(dlsym(b, n.c_str()));
        }
        dlclose(b);
        dlclose(a);
    }
}
BENCHMARK(BM_Dlopen2Dlsym200);

}  // namespace
