// The stand-ins' call record (see standincalls.h). Names are the stand-ins'
// own literals, so an entry is a pointer and seven words. A call takes its
// slot with one atomic increment and fills it; the idle step calls some
// stand-ins on every pass of the main loop, so no lock is taken. A reader
// (a test) reads the record while the engine is quiet.
#include "qvsource/standincalls.h"
#include "qvsource/standincalls_seam.h"

namespace {
struct Entry {
    const char* name;
    uint32_t args[7];
};
Entry gRing[kStandInKept];
uint32_t gTotal = 0;  // calls so far (wraps after 2^32; the ring is what counts)
uint32_t gFirst = 0;  // the first call a reader still wants
}  // namespace

void StandInCall(const char* name, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                 uint32_t a7) {
    uint32_t at = __atomic_fetch_add(&gTotal, 1, __ATOMIC_RELAXED);
    gRing[at % kStandInKept] = Entry{name, {a1, a2, a3, a4, a5, a6, a7}};
}

std::vector<StandInRecord> StandInCalls() {
    uint32_t total = __atomic_load_n(&gTotal, __ATOMIC_ACQUIRE);
    uint32_t first = gFirst;
    if (total - first > static_cast<uint32_t>(kStandInKept)) first = total - kStandInKept;
    std::vector<StandInRecord> out;
    for (uint32_t i = first; i != total; ++i) {
        const Entry& e = gRing[i % kStandInKept];
        StandInRecord r{e.name ? e.name : "", {}};
        for (int k = 0; k < 7; ++k) r.args[k] = e.args[k];
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> StandInNames() {
    std::vector<std::string> names;
    for (const StandInRecord& r : StandInCalls()) names.push_back(r.name);
    return names;
}

void StandInClear() { gFirst = __atomic_load_n(&gTotal, __ATOMIC_ACQUIRE); }
