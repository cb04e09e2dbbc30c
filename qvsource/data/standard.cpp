// Type standardisation (see standard.h). Going from standard order the
// header is converted first, so that the rest can be read; going to
// standard order the fields and inner TDs come first and the header last.
#include "qvsource/data/standard.h"

#include <array>

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/loader/objmgr.h"

namespace {

constexpr char kSrc[] = "standard";

inline void Swap16(uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    v = __builtin_bswap16(v);
    memcpy(p, &v, 2);
}
inline void Swap32(uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
// The size word and the code word, each swapped as one field.
inline void SwapHeader(uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    v = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    memcpy(p, &v, 4);
}
// Converts the u16 at p and answers its native value.
inline uint32_t Word(uint8_t* p, int32_t dir) {
    if (!dir) Swap16(p);
    uint32_t v = TDGetU16(p, 0);
    if (dir) Swap16(p);
    return v;
}

void Standardize(TD* td, int32_t dir, uint32_t version);

// The TDs whose fields are one word or none, converted without a walk
// (most elements of a type map are).
enum : uint8_t { kWalk, kHeaderOnly, kWord16, kWord32, kLengthWord };
constexpr auto kShape = [] {
    std::array<uint8_t, 256> t{};
    for (uint32_t c = 0; c <= tc::CXT; ++c) t[c] = kHeaderOnly;
    for (uint32_t c : {tc::OldBoolean, tc::Boolean, tc::Code34, tc::Code35, tc::QvVariant, tc::Code71, tc::Code72,
                       tc::Code80, tc::Code81})
        t[c] = kHeaderOnly;
    for (uint32_t c : {tc::EB, tc::EW, tc::EL, tc::AZHandle}) t[c] = kWord16;
    for (uint32_t c : {tc::FixedBlock, tc::CodeF2}) t[c] = kWord32;
    for (uint32_t c : {tc::String, tc::Path, tc::String33, tc::DAQChannel, tc::StrSlice}) t[c] = kLengthWord;
    return t;
}();

// Converts a TD of one of those shapes; false for the others.
inline bool Flat(TD* p, uint32_t code, bool lengthWords) {
    switch (kShape[code]) {
        case kHeaderOnly: break;
        case kWord16: Swap16(p + 4); break;
        case kWord32: Swap32(p + 4); break;
        case kLengthWord:
            if (lengthWords) Swap32(p + 4);
            break;
        default: return false;
    }
    SwapHeader(p);
    return true;
}

// Element TDs back to back: each next position is taken before the
// current TD is converted (and so without waiting for its conversion).
void Elements(TD* p, uint32_t n, int32_t dir, uint32_t version) {
    bool lengthWords = !VersionBefore4502005(version);
    for (uint32_t i = 0; i < n; ++i) {
        TD* next = p + (dir ? TDGetU16(p, 0) : (p[0] << 8 | p[1]));
        if (!Flat(p, dir ? p[2] : p[3], lengthWords)) Standardize(p, dir, version);
        p = next;
    }
}

// Converts the fields after the header; false for a code whose layout is
// unknown (its header is then left as it is going to standard order).
bool Fields(TD* td, uint32_t code, int32_t dir, uint32_t version) {
    switch (code) {
        case tc::EB:
        case tc::EW:
        case tc::EL:
        case tc::AZHandle: Swap16(td + 4); return true;
        case tc::SGLUnit:
        case tc::DBLUnit:
        case tc::EXTUnit:
        case tc::CSGUnit:
        case tc::CDBUnit:
        case tc::CXTUnit: {
            uint32_t n = Word(td + 4, dir);
            for (uint32_t i = 0; i < 2 * n; ++i) Swap16(td + 6 + 2 * i);
            return true;
        }
        case tc::String:
        case tc::Path:
        case tc::String33:
        case tc::DAQChannel:
        case tc::StrSlice:
            if (!VersionBefore4502005(version)) Swap32(td + 4);  // the channel class stays as it is
            return true;
        case tc::FixedBlock:
        case tc::CodeF2: Swap32(td + 4); return true;
        case tc::OpaqueBlock:
            Swap32(td + 4);
            Swap16(td + 8);
            return true;
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice: {
            uint32_t n = Word(td + 4, dir);
            for (uint32_t i = 0; i < n; ++i) Swap32(td + 6 + 4 * i);
            Standardize(td + 6 + 4 * n, dir, version);
            return true;
        }
        case tc::Cluster:
        case tc::Union: Elements(td + 6, Word(td + 4, dir), dir, version); return true;
        case tc::WDT:
            Swap16(td + 4);
            Standardize(td + 6, dir, version);
            return true;
        case tc::Wrap61:
        case tc::Wrap62:
        case tc::Wrap83: Standardize(td + 4, dir, version); return true;
        case tc::Refnum: {
            uint32_t kind = dir ? TDGetU16(td, 4) : (td[4] << 8 | td[5]);
            if (kind == 8) {
                OMIdStandardize(td + 4, dir, version);  // the class record holds the kind word
                return true;
            }
            Swap16(td + 4);
            if (RefnumKindHasInner(kind)) Standardize(td + 6, dir, version);
            return true;  // kind 7: its class data are bytes
        }
        case tc::OleVariant: {
            uint32_t kind = Word(td + 4, dir);
            if (kind < 1 || kind > 3) DBAssert(kSrc, __LINE__, "TDStandardizeEx: OleVariant of an invalid kind", kEmptyCtx);
            return true;
        }
        case tc::ConPane: {
            uint32_t n = Word(td + 4, dir);
            Elements(td + 8 + 2 * n, n, dir, version);
            Swap16(td + 6);
            for (uint32_t i = 0; i < n; ++i) Swap16(td + 8 + 2 * i);
            return true;
        }
        case tc::Named:
            Swap32(td + 4);
            Standardize(td + 8 + ((td[8] + 2) & ~1), dir, version);
            return true;
        default:
            // The header-only codes; 0x71, 0x72 and 0x81 have no fields
            // either, so that every type code comes back as it was.
            return TDIsKnownCode(code);
    }
}

void Standardize(TD* td, int32_t dir, uint32_t version) {
    if (Flat(td, dir ? td[2] : td[3], !VersionBefore4502005(version))) return;
    if (dir) {
        if (Fields(td, td[2], dir, version)) SwapHeader(td);
    } else {
        SwapHeader(td);
        Fields(td, td[2], dir, version);
    }
}

}  // namespace

void TDStandardizeEx(TD* td, int32_t direction, uint32_t version) { Standardize(td, direction, version); }

extern "C" void TDStandardize(TD* td, int32_t direction) { Standardize(td, direction, gQVRTVersion); }

void TDStandardizeMutate(TD* td, int32_t direction, int32_t olderStrings, int32_t needsFixup) {
    uint32_t v = GetMutationVersion();
    if (VersionBefore4502005(v) != (olderStrings != 0) || VersionNeedsTDFixup(v) != (needsFixup != 0))
        DBPrintf("error calculating mutation in TDStandardizeMutate");
    Standardize(td, direction, v);
}

namespace {
const ExportEntry kEntries[] = {
    {"TDStandardize", RoutineOf(TDStandardize)},
};
}  // namespace

const ExportSection kStandardExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
