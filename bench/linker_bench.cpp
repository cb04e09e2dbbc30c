// The linker: N VIs linked through their data spaces (each VI's "LIds"
// stream names four callees, callers before their callees, so most links
// wait and are bound when the callee's public comes) against the same graph
// in a std::unordered_map of case-folded names, each slot written once; and
// a clone of a reentrant VI's 4 KB data space with three links against
// flattening the data space and building a new one from that.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linksup.h"
#include "tests/linkvi.h"

namespace {

constexpr int32_t kLinks = 4;

// ---- fixtures ----

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    // High byte first, so 0x0138 goes out as 01 38. The casts drop whatever lies above the low 16
    // bits.
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// High half first, which makes the whole word big-endian: 320 goes out as 00 00 01 40.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}
// A length byte, the characters, then a zero byte if the total would be odd. "reentrant.vi" takes
// 1 + 12 = 13 bytes and is padded to 14; a 21-character name takes 22 and gets no pad. One length
// byte limits a name to 255 characters.
void PutName(std::vector<uint8_t>& b, const std::string& s) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    if ((s.size() + 1) % 2) b.push_back(0);
}
struct VI {
    VIHandle vi;
    // Reads the data-space handle through the VI on each call, so nothing is cached here.
    DSHandle ds() const { return (*vi)->dataSpace; }
};

std::string NameOf(int i) {
    std::string s = "Hierarchy Member ";
    s += std::to_string(i);
    s += ".vi";
    return s;
}
// The next four VIs in the ring. With n = 500, VI 0 calls 1 to 4, while VI 499 wraps round to 0 to
// 3. Only the last four VIs have callees that came earlier, 1 + 2 + 3 + 4 = 10 links in all. For n
// of 4 or less a VI would name itself.
int CalleeOf(int i, int k, int n) { return (i + 1 + k) % n; }

// The data-space link stream of VI i: owner "VIDS", four entries of one
// place each, null paths, the identity words.
std::vector<uint8_t> StreamOf(int i, int n) {
    std::vector<uint8_t> b;
    Put16(b, 1);
    b.insert(b.end(), {'V', 'I', 'D', 'S'});
    PutName(b, NameOf(i));
    Put16(b, 0);
    // This count has to equal the number of entries the loop below writes.
    Put32(b, kLinks);
    for (int k = 0; k < kLinks; ++k) {
        // A 2 stands before each entry, and the 3 after the loop ends the list.
        Put16(b, 2);
        b.insert(b.end(), {'V', 'I', 'D', 'S'});
        PutName(b, NameOf(CalleeOf(i, k, n)));
        // One place, so exactly one offset follows. Link k lives in the k-th 4-byte slot after the
        // data-space header, the same address the map benchmark computes for itself.
        Put32(b, 1);
        Put32(b, static_cast<uint32_t>(kDataSpaceHeaderSize + 4 * k));
        Put16(b, 0);
        b.insert(b.end(), {'P', 'T', 'H', '0', 0, 0, 0, 0, 0, 0, 0, 0});
        for (int w = 0; w < 12; ++w) b.push_back(0);
    }
    Put16(b, 3);
    Put16(b, 0);
    return b;
}

// The VIs and their encoded streams, built ahead so that neither is part of the timed work.
struct Hierarchy {
    std::vector<VI> vis;
    std::vector<UHandle> streams;
    explicit Hierarchy(int n) {
        for (int i = 0; i < n; ++i) {
            vis.push_back({linkvi::MakeVI(nullptr, kLinks, 0, false)});
            std::vector<uint8_t> s = StreamOf(i, n);
            // Sized to exactly the stream's bytes; the vector s is gone after this turn of the
            // loop, so the handle keeps its own copy.
            UHandle h = AZNewHandle(static_cast<int32_t>(s.size()));
            memcpy(*h, s.data(), s.size());
            streams.push_back(h);
        }
    }
};
// Builds each size once and keeps it until the process ends. The library may call a benchmark
// function several times while it settles the iteration count, and both hierarchy benchmarks share
// the same VIs.
Hierarchy& HierarchyOf(int n) {
    static std::unordered_map<int, Hierarchy*> made;
    Hierarchy*& h = made[n];
    if (!h) h = new Hierarchy(n);
    return *h;
}

void BM_LinkHierarchy(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    Hierarchy& h = HierarchyOf(n);
    LinkerPreAlloc(1);
    for (auto _ : state) {
        // LinkerInit and LinkerExit bracket each pass, inside the timing, so every pass links the
        // whole graph again and the figure includes setting up and tearing down the linker.
        LinkerInit();
        for (int i = 0; i < n; ++i) {
            int32_t why;
            // The owner is passed as a 32-bit number, so this builds only where pointers are 32
            // bits wide.
            LinkLoadInfo(reinterpret_cast<uint32_t>(h.vis[i].ds()), h.streams[i], nullptr, &why);
        }
        benchmark::DoNotOptimize(LinkRecordTable());
        LinkerExit();
    }
    LinkerPreAlloc(0);
    // Items are VIs, not links: at 500 VIs one pass handles 2,000 links.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LinkHierarchy)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The same graph: names case-folded into a map of the VIs' data spaces,
// waiting slots kept per missing name.
void BM_MapLinkHierarchy(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    Hierarchy& h = HierarchyOf(n);
    // The names are spelled out before the timing starts, but folding their case is timed, since
    // it happens in the loop for each lookup.
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(NameOf(i));
    for (auto _ : state) {
        std::unordered_map<std::string, DSHandle> publics;
        // Holds addresses inside the data spaces, so those must not move or be freed during a
        // pass.
        std::unordered_map<std::string, std::vector<DSHandle*>> waiting;
        for (int i = 0; i < n; ++i) {
            DSHandle ds = h.vis[i].ds();
            for (int k = 0; k < kLinks; ++k) {
                // A copy, because the folding below overwrites it and names must keep its spelling
                // for the next pass.
                std::string key = names[CalleeOf(i, k, n)];
                for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                DSHandle* slot = reinterpret_cast<DSHandle*>(reinterpret_cast<uint8_t*>(*ds) + kDataSpaceHeaderSize + 4 * k);
                auto it = publics.find(key);
                if (it != publics.end())
                    *slot = it->second;
                else
                    waiting[key].push_back(slot);
            }
            std::string own = names[i];
            for (char& c : own) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            // Publish first, then bind the slots that waited. When VI 4 comes, one slot each of
            // VIs 0 to 3 is waiting for it; all four are written and the entry is dropped, so no
            // slot is written twice.
            publics.emplace(own, ds);
            auto w = waiting.find(own);
            if (w != waiting.end()) {
                for (DSHandle* slot : w->second) *slot = ds;
                waiting.erase(w);
            }
        }
        benchmark::DoNotOptimize(publics.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MapLinkHierarchy)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

// ---- clones ----

constexpr int32_t kCloneValues = 940;  // 312 + 3 slots + 940 values: about 4 KB

// A reentrant VI whose data space holds non-zero values and links three
// shared callees, and its data-space public made as the loader makes it,
// in a linker of its own for the benchmark's run.
struct Reentrant {
    VI vi;
    int32_t pub = 0;
    std::vector<VI> callees;

    // The linker has to be up before any public is added, and the callees are added before the
    // VI's own stream is loaded, so that their names are already known when its links are read.
    Reentrant() {
        LinkerPreAlloc(1);
        LinkerInit();
        vi = {linkvi::MakeVI(nullptr, 3, kCloneValues, true)};
        // The values begin after the header and the three 4-byte link slots, hence 12. They run
        // from 1 to 940, so none is zero.
        int32_t* values = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(*vi.ds()) + kDataSpaceHeaderSize + 12);
        for (int32_t k = 0; k < kCloneValues; ++k) values[k] = k + 1;
        std::vector<uint8_t> s;
        Put16(s, 1);
        s.insert(s.end(), {'V', 'I', 'D', 'S'});
        PutName(s, "reentrant.vi");
        Put16(s, 0);
        Put32(s, 3);
        for (int k = 0; k < 3; ++k) {
            std::string callee = "s";
            callee += std::to_string(k);
            // The same name in the form LinkAddRef takes, a length byte and the characters without
            // padding: "s0" is 02 's' '0'.
            std::vector<uint8_t> name{static_cast<uint8_t>(callee.size())};
            name.insert(name.end(), callee.begin(), callee.end());
            callees.push_back({linkvi::MakeVI(nullptr, 0, 0, false)});
            LinkAddRef(reinterpret_cast<uint32_t>(callees.back().ds()), name.data(), nullptr, MemTag("VIDS"), 0);
            Put16(s, 2);
            s.insert(s.end(), {'V', 'I', 'D', 'S'});
            PutName(s, callee);
            Put32(s, 1);
            Put32(s, static_cast<uint32_t>(kDataSpaceHeaderSize + 4 * k));
            Put16(s, 0);
            s.insert(s.end(), {'P', 'T', 'H', '0', 0, 0, 0, 0, 0, 0, 0, 0});
            for (int w = 0; w < 12; ++w) s.push_back(0);
        }
        Put16(s, 3);
        UHandle h = AZNewHandle(static_cast<int32_t>(s.size()));
        memcpy(*h, s.data(), s.size());
        int32_t why;
        LinkLoadInfo(reinterpret_cast<uint32_t>(vi.ds()), h, nullptr, &why);
        // The stream serves this one load only, unlike those of Hierarchy, which are loaded again
        // on every pass.
        AZDisposeHandle(h);
        // The length byte 0x0C is the 12 characters of the name. The escape ends at 'r' only
        // because that is no hex digit; a name starting with a to f would need the literal split.
        LinkFindPublic(reinterpret_cast<const uint8_t*>("\x0Creentrant.vi"), MemTag("VIDS"), &pub);
    }
    // The linker goes first, while the data spaces its records were given still exist; only then
    // are the VIs disposed.
    ~Reentrant() {
        LinkerExit();
        LinkerPreAlloc(0);
        linkvi::DisposeVI(vi.vi);
        for (VI& c : callees) linkvi::DisposeVI(c.vi);
    }
};

void BM_CloneDataSpace(benchmark::State& state) {
    Reentrant r;
    for (auto _ : state) {
        // Disposing of the clone is timed too, as the rebuild below also times its clean-up.
        DSHandle clone = CloneVIDataSpace(r.vi.vi, r.pub);
        benchmark::DoNotOptimize(clone);
        DisposeClonedDataSpace(clone, r.pub);
    }
    // Counts the size of the original data space once for each pass, in both clone benchmarks, so
    // their byte rates compare directly.
    state.SetBytesProcessed(state.iterations() * DSHGetHandleSize(reinterpret_cast<UHandle>(r.vi.ds())));
}
BENCHMARK(BM_CloneDataSpace);

void BM_FlattenRebuildDataSpace(benchmark::State& state) {
    Reentrant r;
    UHandle map = (*r.vi.vi)->dsTypeMap;
    for (auto _ : state) {
        UHandle flat = nullptr;
        FlattenDataSpaceDefaults(*r.vi.ds(), &map, 0, &flat);
        UHandle ds = NewDataSpaceFromFlat(&map, flat, 0);
        benchmark::DoNotOptimize(ds);
        AZDisposeHandle(flat);
        // What the values hold is released while the block is still there, over the range from its
        // first byte to its end; the block itself goes after. The flat copy came from another
        // allocator and has its own dispose call.
        DisposeData(reinterpret_cast<const TD*>(*map), *ds, *ds + DSHGetHandleSize(ds));
        DSHDisposeHandle(ds);
    }
    state.SetBytesProcessed(state.iterations() * DSHGetHandleSize(reinterpret_cast<UHandle>(r.vi.ds())));
}
BENCHMARK(BM_FlattenRebuildDataSpace);

}  // namespace
