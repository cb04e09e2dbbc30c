// The VI loader and the VI records: a VI of a 16 KB data space and 4 KB of
// code loaded from its file and closed, against reading the file's bytes
// with a plain parse (the resource map walked, each resource copied with
// malloc, the type maps' 16-bit words swapped); a purge of 500 VIs that
// nothing uses, against closing them one by one in an order known
// beforehand; and the installed-tag query from four threads, against a
// std::mutex-guarded strncasecmp loop over the same names.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/drive.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/tag.h"

namespace {

// ---- a VI file on a board folder ----

class Board {
  public:
    // Writes a C chunk and a JSON description, lets the Python tool build big.vi from them, then
    // starts the managers that the loader needs. ok_ becomes true only when LinkerInit succeeds,
    // so each earlier return makes the benchmarks skip.
    Board() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rtcore-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !DriveSetRoot(tmpl.c_str())) return;
        dir_ = tmpl;
        // The chunk keeps a 4 KB table in its block.
        std::ofstream c(dir_ + "/big.c");
        c << "#include \"qvcb.h\"\nstatic const qv_u32 table[1024] = {";
        for (int i = 0; i < 1024; ++i) c << (i * 2654435761u) << "u,";
        // The mask keeps the index within the 1,024 entries: 1025 reads entry 1. As the index
        // comes from the data space, the table can't be folded away.
        c << "};\nqv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds) {\n"
             "  (void)qe; (void)one; (void)zero;\n"
             "  qv_u32 *u = (qv_u32 *)((char *)ds + 0x200);\n"
             "  u[1] = table[u[0] & 1023];\n  return 0;\n}\n";
        // Closing flushes the text to disk; the tool opens this file by name below.
        c.close();
        std::ofstream d(dir_ + "/big.json");
        // The chunk reaches i and o as u[0] and u[1], so these two elements must stay first and in
        // this order.
        d << R"({"type": "QVIN", "creator": "QUEN", "vis": [{"name": "big.vi", "code": {"c": "big.c"},
          "dataspace": {"elements": [{"name": "i", "td": "U32"}, {"name": "o", "td": "U32"},
                                     {"name": "buf", "td": {"code": "FixedBlock", "count": 15600}}]},
          "links": {"vi": {"entries": []}, "ds": {"entries": []}}}]})";
        d.close();
        std::string cmd = "python3 '" RTCORE_SOURCE_DIR "/tools/vifile' vi '" + dir_ + "/big.json' '" + dir_ +
                          "/big.vi' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return;
        FMInit();
        RInit();
        InitQvVariants();
        // Has to come before LinkerInit; the destructor undoes the two in the opposite order.
        LinkerPreAlloc(1);
        ok_ = LinkerInit() == noErr;
    }
    ~Board() {
        if (ok_) LinkerExit();
        LinkerPreAlloc(0);
        ExitQvVariants();
        RExit();
        FMExit();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    // The host path of the file that VIPath() names as C:\big.vi, for the benchmark that reads it
    // with stdio.
    std::string host() const { return dir_ + "/big.vi"; }

  private:
    std::string dir_;
    bool ok_ = false;
};

Board& TheBoard() {
    static Board b;
    return b;
}

Path VIPath() {
    static const char kText[] = "C:\\big.vi";
    Path p = nullptr;
    FTextToPath(reinterpret_cast<const uint8_t*>(kText), sizeof kText - 1, &p);
    return p;
}

void BM_LoadCloseVI(benchmark::State& state) {
    if (!TheBoard().ok()) {
        state.SkipWithError("no VI file");
        return;
    }
    // The length byte is a literal of its own because b is a hexadecimal digit: written together,
    // the escape would run on into the name.
    static const uint8_t kName[] = "\x06" "big.vi";
    for (auto _ : state) {
        Path p = VIPath();
        RsrcRefnum r = 0;
        ResType t, c;
        if (ROpenFile(p, kRsrcReadOnly, &r, &t, &c) != noErr) {
            state.SkipWithError("open");
            return;
        }
        VIHandle vi = nullptr;
        // Success is reported as kFileFoundAtPath, not as noErr.
        if (LoadInstrument(p, 0, kName, r, &vi, 0) != kFileFoundAtPath) {
            state.SkipWithError("load");
            return;
        }
        benchmark::DoNotOptimize(vi);
        // Closing is inside the timed loop, so each iteration covers the whole cycle of open, load
        // and close.
        CloseInstrument(vi, 0);
    }
}
BENCHMARK(BM_LoadCloseVI);

// Reads a big-endian word whatever the byte order of the host: 00 00 01 2C gives 300. Each byte is
// widened to unsigned first, so the shift by 24 can't run into a sign bit.
uint32_t BE(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void BM_ReadParseVIFile(benchmark::State& state) {
    if (!TheBoard().ok()) {
        state.SkipWithError("no VI file");
        return;
    }
    std::string host = TheBoard().host();
    for (auto _ : state) {
        FILE* f = fopen(host.c_str(), "rb");
        if (!f) {
            state.SkipWithError("open");
            return;
        }
        // A single read into 65,536 bytes has to take in the whole file; resize then cuts the
        // buffer to what was read.
        std::vector<uint8_t> b(1 << 16);
        size_t n = fread(b.data(), 1, b.size(), f);
        fclose(f);
        b.resize(n);
        // The header gives the start of the resource map at byte 16 and that of the data at byte
        // 24, both counted from the start of the file.
        uint32_t map = BE(&b[16]), data = BE(&b[24]);
        const uint8_t* m = &b[map];
        // The word at 44 in the map is the offset of the type list, counted from the map itself.
        const uint8_t* types = m + BE(m + 44);
        // The list stores its count less one, so a stored 0 means one type. The reference count of
        // each type below is kept the same way.
        uint32_t nt = BE(types) + 1;
        std::vector<void*> copies;
        for (uint32_t i = 0; i < nt; ++i) {
            // Type entries are 12 bytes each and follow the 4-byte count. They hold the type, the
            // reference count and the offset of the references from the start of the type list.
            const uint8_t* te = types + 4 + 12 * i;
            uint32_t type = BE(te), refs = BE(te + 4) + 1;
            const uint8_t* ref = types + BE(te + 8);
            for (uint32_t k = 0; k < refs; ++k, ref += 20) {
                // A reference takes 20 bytes, and its word at 12 is the block's offset from the
                // start of the data. The block begins with its own 4-byte length.
                const uint8_t* block = &b[data + BE(ref + 12)];
                uint32_t len = BE(block);
                // An empty resource still asks for one byte, since malloc(0) may return null.
                uint8_t* copy = static_cast<uint8_t*>(malloc(len ? len : 1));
                memcpy(copy, block + 4, len);
                // Swaps the bytes of each 16-bit word in these two types. An odd last byte stays
                // as it is: a length of 5 swaps bytes 0 with 1 and 2 with 3.
                if (type == 0x4454534D || type == 0x4350544D)  // "DSTM", "CPTM"
                    for (uint32_t w = 0; w + 1 < len; w += 2) std::swap(copy[w], copy[w + 1]);
                copies.push_back(copy);
            }
        }
        benchmark::DoNotOptimize(copies.data());
        for (void* p : copies) free(p);
    }
}
BENCHMARK(BM_ReadParseVIFile);

// ---- purging ----

UHandle ListOf(const std::vector<VIHandle>& v) {
    // The block holds a 4-byte count and then the 4-byte handles. An empty list still gets a
    // block, with a count of 0.
    UHandle h = AZNewHClr(static_cast<int32_t>(4 + 4 * v.size()));
    int32_t n = static_cast<int32_t>(v.size());
    memcpy(*h, &n, 4);
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!v.empty()) memcpy(*h + 4, v.data(), 4 * v.size());
    return h;
}

// n VIs, each calling up to three of the later ones, in the list; the
// callers-first order to close them in.
std::vector<VIHandle> MakeTree(int n) {
    // The fixed seed makes every call with the same n build the same links, so both purge
    // benchmarks work on equal trees.
    std::mt19937 rng(500);
    std::vector<VIHandle> vis;
    std::vector<std::vector<VIHandle>> subs(n), callers(n);
    for (int i = 0; i < n; ++i) {
        VIHandle vi = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
        (*vi)->kind = 2;
        vis.push_back(vi);
    }
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            int j = static_cast<int>(rng() % n);
            // Only links to a higher index are kept, so there can be no cycle and the last VI
            // calls nothing. A VI drawn twice is entered twice in both lists, which keeps subVIs
            // and callers matched.
            if (j <= i) continue;
            subs[i].push_back(vis[j]);
            callers[j].push_back(vis[i]);
        }
    for (int i = 0; i < n; ++i) {
        (*vis[i])->subVIs = ListOf(subs[i]);
        (*vis[i])->callers = ListOf(callers[i]);
    }
    // The list is filled from the last VI to the first, while the returned vector stays in
    // ascending order, where each caller stands before the VIs it calls.
    for (int i = n - 1; i >= 0; --i) AddToLoadedVIList(vis[i]);
    return vis;
}

void BM_PurgeTree(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // The returned order isn't needed: the purge gets no handles and works from the loaded
        // list. Building the tree is kept out of the timing.
        MakeTree(static_cast<int>(state.range(0)));
        state.ResumeTiming();
        PurgeUnusedVIs(0);
    }
}
BENCHMARK(BM_PurgeTree)->Arg(500);

void BM_CloseInOrder(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<VIHandle> order = MakeTree(static_cast<int>(state.range(0)));
        state.ResumeTiming();
        // Ascending order closes the callers of a VI before the VI itself.
        for (VIHandle vi : order) CloseInstrument(vi, 0);
    }
}
BENCHMARK(BM_CloseInOrder)->Arg(500);

// ---- the installed tags ----

std::vector<std::string> TagNames() {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) out.push_back("Installed Tag Number " + std::to_string(i));
    return out;
}

// Makes an engine string: a 4-byte length and the bytes, with no terminator. The caller owns the
// handle.
LStrHandle LStrOf(const std::string& s) {
    UHandle h = DSNewHandle(static_cast<int32_t>(4 + s.size()));
    int32_t n = static_cast<int32_t>(s.size());
    memcpy(*h, &n, 4);
    memcpy(*h + 4, s.data(), s.size());
    return reinterpret_cast<LStrHandle>(h);
}

void InstallTags() {
    // The initialiser of a static runs once, and other threads wait until it is done, so the four
    // benchmark threads install the list a single time.
    static bool done = [] {
        std::vector<std::string> names = TagNames();
        // A 12-byte header and 18 bytes per entry: 100 names take 1,812 bytes.
        UHandle src = AZNewHClr(static_cast<int32_t>(12 + 18 * names.size()));
        reinterpret_cast<KpzTagListHeader*>(*src)->count = static_cast<uint32_t>(names.size());
        for (size_t i = 0; i < names.size(); ++i)
            reinterpret_cast<KpzTagEntry*>(*src + 12 + 18 * i)->name = LStrOf(names[i]);
        InstallKpzTagList(src);
        return true;
    }();
    (void)done;
}

void BM_IsKpzTag(benchmark::State& state) {
    InstallTags();
    // Written in lower case, unlike the installed name, so a match has to ignore case. The threads
    // share this one handle.
    static LStrHandle probe = LStrOf("installed tag number 99");
    for (auto _ : state) benchmark::DoNotOptimize(IsKpzTag(probe));
}
BENCHMARK(BM_IsKpzTag)->Threads(4);

void BM_MutexCaseCmp(benchmark::State& state) {
    // Static, so all four threads contend for the same mutex.
    static std::mutex m;
    static const std::vector<std::string> names = TagNames();
    const std::string probe = "installed tag number 99";
    for (auto _ : state) {
        int found = 0;
        {
            // The inner block ends the guard before the result is handed over, so the lock covers
            // only the search.
            std::lock_guard<std::mutex> g(m);
            // The match is the last of 100 names, so the loop passes over all the others first.
            // The length test drops the ten names with one digit; the rest differ from the probe
            // only in the final two characters.
            for (const std::string& n : names)
                if (n.size() == probe.size() && strncasecmp(n.c_str(), probe.c_str(), n.size()) == 0) {
                    found = 1;
                    break;
                }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_MutexCaseCmp)->Threads(4);

}  // namespace
