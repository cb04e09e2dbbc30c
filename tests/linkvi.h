// VI records with a data space built from a real type map, for the
// linker's tests, fuzz target and benchmark: the map is a cluster of the
// 312-byte header, `slots` U32 slots (where data-space links go) and
// `values` I32 elements with saved defaults, then a String and an I32 with
// saved defaults; the data space is made from it as the loader makes it.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/LinkerName.h"
// GCC 12 at -O3 sees reads and writes past the small vectors inside tdbuild's
// Make and the short strings built with it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "tests/tdbuild.h"

namespace linkvi {

inline tdb::B TypeMap(int32_t slots, int32_t values = 0) {
    using namespace tdb;
    std::vector<B> elems{Opaque(kDataSpaceHeaderSize, 4)};
    for (int32_t k = 0; k < slots; ++k) elems.push_back(U32());
    // Saved defaults that are their empty values to begin with (not stored).
    for (int32_t k = 0; k < values; ++k) {
        B e = I32();
        e[3] |= kTDDefaultFlag | kTDEmptyDefaultFlag;
        elems.push_back(e);
    }
    for (B e : {Str(), I32()}) {
        e[3] |= kTDDefaultFlag | kTDEmptyDefaultFlag;
        elems.push_back(e);
    }
    return Clu(elems);
}

// A VI of kind 2 with code, its first data space from the map; with a name,
// the VI holds that link name (the linker must run).
inline VIHandle MakeVI(const char* name, int32_t slots, int32_t values, bool reentrant, bool code = true) {
    tdb::B bytes = TypeMap(slots, values);
    UHandle map = DSNewHandle(static_cast<int32_t>(bytes.size()));
    if (!map) return nullptr;
    memcpy(*map, bytes.data(), bytes.size());
    DSHandle ds = reinterpret_cast<DSHandle>(NewDataSpaceFromFlat(&map, nullptr, 0));
    VIHandle vi = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
    if (!ds || !vi) return nullptr;
    (*vi)->dataSpace = ds;
    (*vi)->dsTypeMap = map;
    (*vi)->flags = reentrant ? kVIReentrant : 0;
    (*vi)->kind = 2;
    (*vi)->code = code ? AZNewHandle(4) : nullptr;
    (*ds)->vi = vi;
    InitVIDataSpace(ds);
    if (name) {
        std::vector<uint8_t> n{static_cast<uint8_t>(strlen(name))};
        n.insert(n.end(), name, name + strlen(name));
        LinkName* ln = nullptr;
        LinkNameLookup(n.data(), &ln);
        if (ln) LinkNameHold(ln);
        (*vi)->linkName = ln;
    }
    return vi;
}

// Frees the VI, its first data space and map, and drops its name.
inline void DisposeVI(VIHandle vi) {
    UHandle map = (*vi)->dsTypeMap;
    DisposeVIDataSpace((*vi)->dataSpace, 0);
    if ((*vi)->linkName) LinkNameDrop(static_cast<LinkName*>((*vi)->linkName));
    if ((*vi)->code) AZDisposeHandle((*vi)->code);
    AZDisposeHandle(reinterpret_cast<UHandle>(vi));
    DSDisposeHandle(map);
}

}  // namespace linkvi
