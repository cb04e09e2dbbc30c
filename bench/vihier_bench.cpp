// Opening a hierarchy of 200 VIs (no code; VI k calls 2k+1 and 2k+2) by its
// top VI's path from a VI library of compressed entries, against the same
// files in a folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mgsource/eventq.h"
#include "mgsource/filemgr.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/drive.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/loader/archive.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/openvi.h"

namespace {

// Measures how long a tree of linked VIs takes to load and close, once from inside a library and
// once from loose files. The board writes JSON descriptions, has the Python tool turn them into
// two libraries, and extracts the second into a folder, so both sources hold the same VIs and
// differ in the paths of their links. LoadHierarchy then opens the top VI by path, checks that the
// whole tree came in through the links, and closes it again in each iteration. The loader's list
// of VIs is shared state, so it has to be emptied before the next load.
constexpr int kVIs = 200;

std::string Name(int k) {
    char b[16];
    snprintf(b, sizeof b, "v%d.vi", k);
    return b;
}

// The library's description: each VI's links name its subVIs' files in
// `folder` ("lib" or "lib.qvar").
std::string LibraryDesc(const std::string& folder, bool stored) {
    std::ostringstream o;
    o << R"({"entries": [)";
    // Ids start at 1, and only VI 0 is marked as top level.
    for (int k = 0; k < kVIs; ++k) {
        o << (k ? ", " : "") << R"({"name": ")" << Name(k) << R"(", "id": )" << k + 1
          << (stored ? R"(, "stored": true)" : "") << (k ? "" : R"(, "top_level": true)")
          << R"(, "vi": {"type": "QVIN", "creator": "QUEN", "vis": [{"name": ")" << Name(k)
          << R"(", "kind": 2, "links": {"vi": {"entries": [)";
        // n counts the links written, to place the commas. VI 99 would call 199 and 200, but 200
        // is out of range, so it gets one link; VIs from 100 on get none.
        for (int s = 2 * k + 1, n = 0; s <= 2 * k + 2 && s < kVIs; ++s, ++n)
            o << (n ? ", " : "") << R"({"class": "QVIN", "name": ")" << Name(s)
              << R"(", "places": [312], "td": {"code": "ConPane"}, "path": {"type": 0, "names": ["C", ")" << folder
              << R"(", ")" << Name(s) << R"("]}})";
        o << R"(]}, "ds": {"entries": []}}}]}})";
    }
    o << "]}";
    return o.str();
}

// The caller owns the returned path and must dispose of it.
Path BoardPath(const std::string& text) {
    Path p = nullptr;
    FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p);
    return p;
}

class Board {
  public:
    Board() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rtcore-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !DriveSetRoot(tmpl.c_str())) return;
        dir_ = tmpl;
        // The links in lib.qvar point back into that library. Those in stored.qvar point to the
        // folder lib, where its entries are extracted below, so each set finds its subVIs in its
        // own place.
        if (!Write("lib.qvar", LibraryDesc("lib.qvar", false)) || !Write("stored.qvar", LibraryDesc("lib", true)))
            return;
        FMInit();
        RInit();
        InitQvVariants();
        LinkerPreAlloc(1);
        if (LinkerInit() != noErr || WEventQInit(1) != noErr) return;
        // Set apart from ok_, because an extraction can still fail after this point and the
        // destructor must then shut the subsystems down all the same.
        inited_ = true;
        // The folder's files are the stored entries, as they are.
        std::filesystem::create_directories(dir_ + "/lib");
        Path stored = BoardPath("C:\\stored.qvar");
        RsrcRefnum a = 0;
        if (OpenArchive(stored, &a, kRsrcReadOnly, nullptr, nullptr) != noErr) return;
        bool all = true;
        for (int k = 0; k < kVIs && all; ++k) {
            uint8_t n[256];
            std::string name = Name(k);
            // The entry name needs its length in front: "v199.vi" is stored as 7 and then seven
            // characters.
            n[0] = static_cast<uint8_t>(name.size());
            memcpy(n + 1, name.data(), name.size());
            Path to = BoardPath("C:\\lib\\" + name);
            // The first failure ends the loop, yet the path, the archive and its own path are
            // still released, and ok_ stays false.
            all = ExtractArchiveEntry(a, n, to, nullptr, MemTag("QVIN")) == noErr;
            FDisposePath(to);
        }
        CloseArchive(a);
        FDisposePath(stored);
        ok_ = all;
    }
    ~Board() {
        if (inited_) {
            // Shutdown runs in the reverse order of the setup in the constructor.
            CleanUpArchive();
            WEventQInit(0);
            LinkerExit();
            LinkerPreAlloc(0);
            ExitQvVariants();
            RExit();
            FMExit();
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }

  private:
    bool Write(const std::string& rel, const std::string& desc) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool reads it.
        std::ofstream(dir_ + "/" + rel + ".json") << desc;
        std::string cmd = "python3 '" RTCORE_SOURCE_DIR "/tools/vifile' archive '" + dir_ + "/" + rel + ".json' '" +
                          dir_ + "/" + rel + "' >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    }
    std::string dir_;
    bool inited_ = false, ok_ = false;
};

Board& TheBoard() {
    static Board b;
    return b;
}

void CloseAll() {
    // One round may leave VIs in the list, so it repeats until the list is empty, with 50 rounds
    // as a limit against looping for ever.
    for (int rounds = 0; rounds < 50 && LoadedVIListHead(); ++rounds) {
        // Replaces the low four bits of the state with 1 and keeps the rest: 0x23 becomes 0x21.
        // This is done for each listed VI before CloseAllVIs runs.
        for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded) (*v)->execState = ((*v)->execState & ~15u) | 1;
        CloseAllVIs();
        PurgeUnusedVIs(0);
    }
    WEventQFlushCode(kEvDeferredRequest);
}

void LoadHierarchy(benchmark::State& state, const char* top) {
    if (!TheBoard().ok()) {
        state.SkipWithError("no board");
        return;
    }
    Path p = BoardPath(top);
    static const uint8_t kTop[] = "\x05" "v0.vi";
    for (auto _ : state) {
        VIHandle vi = nullptr;
        if (!LoadVIByPath(kTop, p, &vi, 0, nullptr)) {
            state.SkipWithError("not loaded");
            break;
        }
        // Exactly 200 VIs must be listed. Fewer would mean that a link wasn't followed, and the
        // time would cover less work. The count and the closing are part of the timed loop.
        int n = 0;
        for (VIHandle v = LoadedVIListHead(); v; v = (*v)->nextLoaded) ++n;
        if (n != kVIs) {
            state.SkipWithError("not the whole hierarchy");
            break;
        }
        CloseAll();
    }
    // Also reached after a break, when VIs may still be loaded. Left in the list, they would spoil
    // the count of the benchmark that runs next.
    CloseAll();
    FDisposePath(p);
}

void BM_LoadVIByPath200FromLibrary(benchmark::State& state) { LoadHierarchy(state, "C:\\lib.qvar\\v0.vi"); }
BENCHMARK(BM_LoadVIByPath200FromLibrary)->Unit(benchmark::kMillisecond);

void BM_LoadVIByPath200FromFolder(benchmark::State& state) { LoadHierarchy(state, "C:\\lib\\v0.vi"); }
BENCHMARK(BM_LoadVIByPath200FromFolder)->Unit(benchmark::kMillisecond);

}  // namespace
