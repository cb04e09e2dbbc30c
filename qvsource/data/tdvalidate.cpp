// The check of a TD from outside (see tdvalidate.h). The structure is
// checked first, in the TD's own byte order, reading nothing outside the
// buffer; the waveform and data-size checks then walk the TD in native
// order (a converted copy for a standard-order TD), which is safe once the
// structure holds.
#include "qvsource/data/tdvalidate.h"

#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/standard.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/loader/objmgr.h"

namespace {

constexpr int64_t kDataSizeLimit = int64_t{1} << 31;

struct Reader {
    bool big;
    bool lengthWords;   // string TDs carry a length word
    bool channelClass;  // DAQChannel TDs carry a channel class
    uint32_t U16(const uint8_t* p, int64_t off) const {
        return big ? (p[off] << 8 | p[off + 1]) : (p[off] | p[off + 1] << 8);
    }
    int32_t I32(const uint8_t* p, int64_t off) const {
        uint32_t v = big ? (static_cast<uint32_t>(p[off]) << 24 | p[off + 1] << 16 | p[off + 2] << 8 | p[off + 3])
                         : (p[off] | p[off + 1] << 8 | p[off + 2] << 16 | static_cast<uint32_t>(p[off + 3]) << 24);
        return static_cast<int32_t>(v);
    }
    uint32_t Code(const uint8_t* p) const { return big ? p[3] : p[2]; }
    bool Labelled(const uint8_t* p) const { return ((big ? p[2] : p[3]) & kTDLabelFlag) != 0; }
};

// Checks the TD at p, which has room bytes before its parent or the buffer
// ends; value says that it describes a value (for the data flag). *out gets
// its size.
MgErr Check(const Reader& r, const uint8_t* p, int64_t room, int32_t depth, bool value, bool data, bool top,
            int64_t* out);

MgErr Inner(const Reader& r, const uint8_t* p, int64_t size, int64_t off, int32_t depth, bool value, bool data,
            int64_t* innerSize) {
    return Check(r, p + off, size - off, depth + 1, value, data, false, innerSize);
}

MgErr Elements(const Reader& r, const uint8_t* p, int64_t extent, int64_t off, uint32_t n, int32_t depth,
               bool value, bool data, int64_t* end) {
    for (uint32_t i = 0; i < n; ++i) {
        int64_t s = 0;
        MgErr err = Inner(r, p, extent, off, depth, value, data, &s);
        if (err) return err;
        off += s;
    }
    *end = off;
    return noErr;
}

MgErr Check(const Reader& r, const uint8_t* p, int64_t room, int32_t depth, bool value, bool data, bool top,
            int64_t* out) {
    if (depth > kTDMaxDepth || room < 4) return mgArgErr;
    uint32_t code = r.Code(p);
    if (!TDIsKnownCode(code)) return mgArgErr;
    int64_t size = r.U16(p, 0);
    bool wide = top && size == 0xFFFF && code == tc::Cluster;
    if (wide)
        size = room;  // the elements decide; checked below
    else if (size < 4 || (size & 1) || size > room)
        return mgArgErr;
    bool dataHere = data && value;
    int64_t pos = -1;  // where a label would start; -1: this code places none
    int64_t s = 0;
    MgErr err = noErr;
    switch (code) {
        case tc::EB:
        case tc::EW:
        case tc::EL: {
            if (size < 6) return mgArgErr;
            pos = 6;
            for (uint32_t i = 0, n = r.U16(p, 4); i < n; ++i) {
                if (pos >= size) return mgArgErr;
                pos += 1 + p[pos];
            }
            if (pos > size) return mgArgErr;
            pos = (pos + 1) & ~int64_t{1};
            break;
        }
        case tc::SGLUnit:
        case tc::DBLUnit:
        case tc::EXTUnit:
        case tc::CSGUnit:
        case tc::CDBUnit:
        case tc::CXTUnit:
            if (size < 6) return mgArgErr;
            pos = 6 + 4 * static_cast<int64_t>(r.U16(p, 4));
            break;
        case tc::String:
        case tc::Path:
        case tc::String33:
        case tc::StrSlice: pos = r.lengthWords ? 8 : 4; break;
        case tc::DAQChannel: pos = 4 + (r.lengthWords ? 4 : 0) + (r.channelClass ? 2 : 0); break;
        case tc::AZHandle: pos = 6; break;
        case tc::FixedBlock:
            if (size < 8 || r.I32(p, 4) < 0) return mgArgErr;
            pos = 8;
            break;
        case tc::OpaqueBlock:
            if (size < 10 || r.I32(p, 4) < 0 || static_cast<int16_t>(r.U16(p, 8)) < 1) return mgArgErr;
            pos = 10;
            break;
        case tc::CodeF2:
            if (size < 8 || dataHere) return mgArgErr;
            break;
        case tc::Code71:
        case tc::Code72:
        case tc::Code81: break;
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice: {
            if (size < 6) return mgArgErr;
            int64_t elem = 6 + 4 * static_cast<int64_t>(r.U16(p, 4));
            if (elem > size) return mgArgErr;
            err = Inner(r, p, size, elem, depth, value && code != tc::Array41, data, &s);
            pos = elem + s;
            break;
        }
        case tc::Cluster:
        case tc::Union:
            if (size < 6) return mgArgErr;
            err = Elements(r, p, size, 6, r.U16(p, 4), depth, value, data, &pos);
            if (wide) size = pos;
            break;
        case tc::WDT: {
            if (size < 6) return mgArgErr;
            uint32_t kind = r.U16(p, 4);
            if (kind < 1 || kind > 4 || size < 10 || r.Code(p + 6) != tc::Cluster) return mgArgErr;
            err = Inner(r, p, size, 6, depth, value, data, &s);
            pos = 6 + s;
            break;
        }
        case tc::Wrap61:
        case tc::Wrap62:
        case tc::Wrap83:
            err = Inner(r, p, size, 4, depth, value && code == tc::Wrap61, data, &s);
            pos = 4 + s;
            break;
        case tc::Refnum: {
            if (size < 6) return mgArgErr;
            uint32_t kind = r.U16(p, 4);
            if (kind >= static_cast<uint32_t>(kRefnumKindLimit)) return mgArgErr;
            if (RefnumKindHasInner(kind)) {
                err = Inner(r, p, size, 6, depth, value, data, &s);
                pos = 6 + s;
            } else if (RefnumKindHasString(kind)) {
                if (size < 7) return mgArgErr;
                pos = 6 + ((p[6] + 2) & ~1);
            } else if (kind == 8) {
                if (size < 8) return mgArgErr;
                pos = 8;
                if (r.U16(p, 6) != 1) {
                    // The class block: at least 4 bytes (its size word and
                    // what the walkers read at 10), a TD when it is one.
                    if (size < 12) return mgArgErr;
                    int64_t block = r.U16(p, 8);
                    if (block < 4 || 8 + block > size) return mgArgErr;
                    if (OMIdBlockIsTD(p + 8, r.big))
                        err = Inner(r, p, 8 + block, 8, depth, false, data, &s);
                    else if (TDIsKnownCode(p[10]) || TDIsKnownCode(p[11]))
                        return mgArgErr;  // bytes that the other byte order would take for a TD's code
                    pos = 8 + block;
                }
            } else {
                pos = 6;
            }
            break;
        }
        case tc::OleVariant: {
            if (size < 6) return mgArgErr;
            uint32_t kind = r.U16(p, 4);
            if (kind < 1 || kind > 3 || (dataHere && kind != 1)) return mgArgErr;
            pos = 6;
            break;
        }
        case tc::ConPane: {
            if (size < 8 || dataHere) return mgArgErr;
            uint32_t n = r.U16(p, 4);
            if (8 + 2 * static_cast<int64_t>(n) > size) return mgArgErr;
            err = Elements(r, p, size, 8 + 2 * n, n, depth, false, data, &pos);
            break;
        }
        case tc::Named: {
            if (size < 9) return mgArgErr;
            int64_t inner = 8 + ((p[8] + 2) & ~1);
            if (inner > size) return mgArgErr;
            err = Inner(r, p, size, inner, depth, value, data, &s);
            pos = inner + s;
            break;
        }
        default: pos = 4; break;  // header-only codes
    }
    if (err) return err;
    if (pos > size) return mgArgErr;
    if (r.Labelled(p)) {
        if (pos < 0 || pos >= size || pos + 1 + p[pos] > size) return mgArgErr;
    }
    *out = size;
    return noErr;
}

// The last checks, in native order on a TD whose structure holds: every
// waveform's inner cluster is its kind's built-in one (labels aside), and
// the data of the TD and of every array element and refnum inner TD (each
// of which the data operations size on its own) is below 2^31 bytes.
bool CheckNative(const TD* td, const TD* end, bool top) {
    // Standardising may have reshaped the copy: a TD reached inside it must
    // still start within it, with the fields read here.
    if (end - td < 4) return false;
    if (top && DataSize64(td) >= kDataSizeLimit) return false;
    auto sized = [end](const TD* e) {
        return end - e >= 4 && DataSize64(e) < kDataSizeLimit && CheckNative(e, end, false);
    };
    auto each = [end](const TD* p, int32_t n) {
        for (int32_t i = 0; i < n; ++i, p += TDSize(p))
            if (!CheckNative(p, end, false)) return false;
        return true;
    };
    uint8_t code = TDCode(td);
    bool counted = code == tc::Array || code == tc::Array41 || code == tc::ArraySlice || code == tc::Cluster ||
                   code == tc::Union || code == tc::ConPane || code == tc::WDT || code == tc::Refnum;
    if (counted && end - td < 6) return false;
    switch (code) {
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice: return sized(td + 6 + 4 * TDGetU16(td, 4));
        case tc::Cluster:
        case tc::Union: return each(td + 6, TDGetU16(td, 4));
        case tc::ConPane: return each(td + 8 + 2 * TDGetU16(td, 4), TDGetU16(td, 4));
        case tc::WDT: {
            const TD* builtin = BuiltinWaveformArrayTDs[TDGetU16(td, 4) - 1] + 10;
            return TDCompare(builtin + 6, td + 6) == 0;
        }
        case tc::Wrap61:
        case tc::Wrap62:
        case tc::Wrap83: return CheckNative(td + 4, end, false);
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            if (RefnumKindHasInner(kind)) return sized(td + 6);
            if (kind == 8 && end - td >= 12 && TDGetU16(td, 6) != 1 && OMIdBlockIsTD(td + 8, false))
                return CheckNative(td + 8, end, false);
            return true;
        }
        case tc::Named: return CheckNative(TDNamedInner(td).Get(), end, false);
        default: return true;
    }
}

}  // namespace

MgErr TDValidate(const uint8_t* bytes, int64_t length, int32_t order, uint32_t version, Bool32 data) {
    if (!bytes || length < 4) return mgArgErr;
    Reader r{order == kTDStandardOrder, !VersionBefore4502005(version), !VersionBefore6006012(version)};
    int64_t size = 0;
    MgErr err = Check(r, bytes, length, 1, true, data != 0, true, &size);
    if (err) return err;
    if (size > 0x7FFFFFFF) return mgArgErr;
    if (!r.big) return CheckNative(bytes, bytes + size, true) ? noErr : mgArgErr;
    UPtr copy = DSNewPtr(static_cast<int32_t>(size));
    if (!copy) return mFullErr;
    memcpy(copy, bytes, static_cast<size_t>(size));
    TDStandardizeEx(copy, 0, version);
    bool ok = CheckNative(copy, copy + size, true);
    DSDisposePtr(copy);
    return ok ? noErr : mgArgErr;
}

namespace {

bool NotReadableFromVersion3(const TD* td) {
    uint8_t code = TDCode(td);
    return code == tc::QvVariant || code == tc::OleVariant || code == tc::Refnum;
}

}  // namespace

int32_t TDVersion3Check(const TD* td, Bool32 deep) {
    if (!td) return 1;
    if (deep) return TDContainsMatch(TDPtr(td), NotReadableFromVersion3) ? 1 : 0;
    return NotReadableFromVersion3(TDSkipNamed(TDPtr(td)).Get()) ? 1 : 0;
}
