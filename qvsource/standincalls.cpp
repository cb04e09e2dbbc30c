// The stand-ins' call record (see standincalls.h). Names are the stand-ins'
// own literals, so an entry is a pointer and seven words.
#include "qvsource/standincalls.h"
#include "qvsource/standincalls_seam.h"

#include <mutex>

namespace {
struct Entry {
    const char* name;
    uint32_t args[7];
};
std::mutex gLock;
Entry gRing[kStandInKept];
uint64_t gTotal = 0;
uint64_t gFirst = 0;  // the oldest entry still kept
}  // namespace

void StandInCall(const char* name, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                 uint32_t a7) {
    std::lock_guard<std::mutex> g(gLock);
    gRing[gTotal % kStandInKept] = Entry{name, {a1, a2, a3, a4, a5, a6, a7}};
    ++gTotal;
    if (gTotal - gFirst > static_cast<uint64_t>(kStandInKept)) gFirst = gTotal - kStandInKept;
}

std::vector<StandInRecord> StandInCalls() {
    std::lock_guard<std::mutex> g(gLock);
    std::vector<StandInRecord> out;
    for (uint64_t i = gFirst; i < gTotal; ++i) {
        const Entry& e = gRing[i % kStandInKept];
        StandInRecord r{e.name, {}};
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

void StandInClear() {
    std::lock_guard<std::mutex> g(gLock);
    gFirst = gTotal;
}
