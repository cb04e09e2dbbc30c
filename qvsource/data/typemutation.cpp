// Mutation of older types (see typemutation.h). One walker serves both
// passes: the size pass (write 0) only counts what each change would move,
// the write pass does it, so the two cannot disagree on a TD whose parts
// hold together; the walker checks that they do (fields inside their TD,
// elements inside their parent) before it counts or moves anything, so a TD
// that does not stops the size pass and is left untouched.
#include "qvsource/data/typemutation.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/net/vsclasstable.h"

namespace {

constexpr char kSrc[] = "typemutation";
constexpr int32_t kMaxTDSize = 0xFFFE;

uint32_t gMutationVersion = 0x06108004;

// The state of one pass over a TD tree.
struct Walk {
    int32_t dir;       // 0 towards the current layout
    bool write;        // the write pass
    uint32_t version;  // the writer's (or the older peer's) version
    uint8_t** end;     // the end of the bytes in the buffer; moves in the write pass
    uint8_t* cap;      // the end of the room the write pass may grow into (null: the caller's word)
    bool changed = false;
    int32_t running = 0;  // size change so far
    int32_t largest = 0;  // largest running growth
};

// Inserts n bytes at p (zeroed) or removes n bytes at p, moving the rest of
// the buffer; the size pass only counts.
MgErr Grow(Walk& w, uint8_t* p, int32_t n) {
    w.changed = true;
    w.running += n;
    if (w.running > w.largest) w.largest = w.running;
    if (!w.write) return noErr;
    uint8_t* end = *w.end;
    if (w.cap && end + n > w.cap) {
        DBAssert(kSrc, __LINE__, "MutateTD: the write pass grows past what the size pass measured", kEmptyCtx);
        return mgArgErr;
    }
    memmove(p + n, p, static_cast<size_t>(end - p));
    memset(p, 0, static_cast<size_t>(n));
    *w.end = end + n;
    return noErr;
}

void Shrink(Walk& w, uint8_t* p, int32_t n) {
    w.changed = true;
    w.running -= n;
    if (!w.write) return;
    uint8_t* end = *w.end;
    memmove(p, p + n, static_cast<size_t>(end - p - n));
    *w.end = end - n;
}

void SetByte(Walk& w, uint8_t* p, uint8_t v) {
    if (*p == v) return;
    w.changed = true;
    if (w.write) *p = v;
}
void SetWord(Walk& w, TD* td, int32_t off, uint16_t v) {
    if (TDGetU16(td, off) == v) return;
    w.changed = true;
    if (w.write) TDPutU16(td, off, v);
}
void SetLong(Walk& w, TD* td, int32_t off, int32_t v) {
    if (TDGetI32(td, off) == v) return;
    w.changed = true;
    if (w.write) TDPutI32(td, off, v);
}

// The padded size of the TD's own label (0 without one), or -1 when the
// label cannot be found inside size bytes.
int32_t OwnLabelSize(const TD* td, int32_t size) {
    if (!TDLabelled(td)) return 0;
    int32_t off = TDLabelOffset(td);
    if (off < 0 || off >= size) return -1;
    int32_t n = PStrPaddedSize(td + off);
    return off + n <= size ? n : -1;
}

// The size a top-level cluster whose size word is 0xFFFF spans.
int32_t TopSize(const TD* td, uint8_t* end) {
    int32_t s = TDSize(td);
    int64_t room = end - td;
    if (s != 0xFFFF || TDCode(td) != tc::Cluster || room < 6) return s;
    int64_t total = 6;
    for (int32_t i = 0, n = TDGetU16(td, 4); i < n; ++i) {
        if (total + 4 > room) return 0x7FFFFFFF;
        total += TDGetU16(td + total, 0);
    }
    return total > room ? 0x7FFFFFFF : static_cast<int32_t>(total);
}

MgErr Mutate(Walk& w, TD* td, bool top);

// Towards the current layout: the pad byte after the TD's own label is
// cleared when the label ends the TD (size bytes, as the TD is now).
void ClearLabelPad(Walk& w, TD* td, int32_t size) {
    if (!TDLabelled(td)) return;
    int32_t off = TDLabelOffset(td);
    if (off < 0) return;
    int32_t len = off < size ? td[off] : -1;
    if (len < 0 || off + ((len + 2) & ~1) != size) {
        if (w.write) DBPrintf("SetPadBytesToNULL: tdSize = %d, strStart = %d, strSize = %d", size, off, len + 1);
        return;
    }
    if ((len & 1) == 0) SetByte(w, td + off + 1 + len, 0);
}

// Where the elements of a compound TD may end: its own extent, which moves
// with the changes made inside it in the write pass.
struct Extent {
    TD* td;
    int32_t size;   // before any change
    int32_t start;  // w.running when the TD's walk began
    uint8_t* Limit(const Walk& w) const { return td + size + (w.write ? w.running - start : 0); }
};

// Mutates n element TDs back to back from p, each inside the extent.
MgErr Elements(Walk& w, const Extent& x, TD* p, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (p + 4 > x.Limit(w) || p + TDSize(p) > x.Limit(w)) return mgArgErr;
        MgErr err = Mutate(w, p, false);
        if (err) return err;
        p += TDSize(p);
    }
    return noErr;
}

MgErr OneInner(Walk& w, const Extent& x, TD* p) { return Elements(w, x, p, 1); }

// ---- the refnum class rewrites, on the walk ----

MgErr IviRewrite(Walk& w, TD* td, int32_t size) {
    int32_t label = OwnLabelSize(td, size);
    if (size < 8) label = -1;
    int32_t outer = td[6];
    if (w.dir) {
        int32_t n = td[7];
        if (label < 0 || outer < 2 || n + 2 != outer || size != 6 + PStrPaddedSize(td + 6) + label) {
            DBPrintf("MutateIVICOMRefNum error: corrupted TD");
            return mgArgErr;
        }
        if (w.write) {
            DBPrintf("Mutating IVI COM refnum (to previous)");
            memmove(td + 6, td + 7, static_cast<size_t>(n) + 1);
            if ((n & 1) == 0) td[7 + n] = 0;
        }
        Shrink(w, td + 6 + ((n + 2) & ~1), 2);
        return noErr;
    }
    int32_t n = outer;
    if (label < 0 || n + 2 > 255 || size != 6 + PStrPaddedSize(td + 6) + label) {
        DBPrintf("MutateIviComRefNum error: corrupt TD");
        return mgArgErr;
    }
    if (w.write) DBPrintf("Mutating IVI Com refnum (from previous)");
    SetWord(w, td, 4, 15);
    MgErr err = Grow(w, td + 6 + ((n + 2) & ~1), 2);
    if (err || !w.write) return err;
    memmove(td + 8, td + 7, static_cast<size_t>(n));
    td[6] = static_cast<uint8_t>(n + 2);
    td[7] = static_cast<uint8_t>(n);
    td[8 + n] = 0;
    if ((n & 1) == 0) td[9 + n] = 0;
    return noErr;
}

// The current form of a kind-7 class refnum's class data is 12 bytes longer
// than the previous one; until the automation code defines those bytes they
// are zero, placed after the class string and before the label.
constexpr int32_t kAutomationGrowth = 12;

MgErr AutomationRewrite(Walk& w, TD* td, int32_t size) {
    const char* corrupt = w.dir ? "MutateAutomationRefNum error: corrupted TD" : "MutateAutomationRefNum error: corrupt TD";
    if (size < 8) {
        DBPrintf(corrupt);
        return mgArgErr;
    }
    int32_t fields = 6 + PStrPaddedSize(td + 6);
    int32_t labelOff = fields + (w.dir ? kAutomationGrowth : 0);
    int32_t label = 0;
    if (TDLabelled(td)) label = labelOff < size ? PStrPaddedSize(td + labelOff) : -1;
    if (label < 0 || size != labelOff + label) {
        DBPrintf(corrupt);
        return mgArgErr;
    }
    if (w.dir) {
        if (w.write) DBPrintf("Mutating automation refnum (to previous)");
        Shrink(w, td + fields, kAutomationGrowth);
        return noErr;
    }
    if (w.write) DBPrintf("Mutating automation refnum (from previous)");
    return Grow(w, td + fields, kAutomationGrowth);
}

// ---- the rows, by code ----

MgErr MutateStringLike(Walk& w, TD* td, int32_t size) {
    uint32_t v = w.version;
    bool daq = TDCode(td) == tc::DAQChannel;
    if (TDCode(td) == tc::StrSlice && VersionBefore6002000(v) && w.dir) SetByte(w, td + 2, tc::String);
    bool length = VersionBefore4502005(v), channel = daq && VersionBefore6006012(v);
    if (w.dir) {
        // Towards the older layout the channel class (at 8) goes before the
        // length word (at 4) that it follows.
        if ((channel && size < 10) || (length && size < 8)) return mgArgErr;
        if (channel) Shrink(w, td + 8, 2);
        if (length) Shrink(w, td + 4, 4);
        return noErr;
    }
    if (length) {
        MgErr err = Grow(w, td + 4, 4);
        if (err) return err;
        if (w.write) TDPutI32(td, 4, -1);
    }
    if (channel) {
        if (!length && size < 8) return mgArgErr;
        MgErr err = Grow(w, td + 8, 2);
        if (err) return err;
        if (w.write) TDPutU16(td, 8, 1);
    }
    return noErr;
}

MgErr MutateArray(Walk& w, const Extent& x) {
    TD* td = x.td;
    uint32_t v = w.version;
    if (x.size < 6) return mgArgErr;
    int32_t n = TDGetU16(td, 4);
    if (6 + 4 * n + 4 > x.size) return mgArgErr;
    if (TDCode(td) != tc::Array && VersionBefore6002000(v) && w.dir) SetByte(w, td + 2, tc::Array);
    if (VersionBefore4502008(v)) {
        for (int32_t i = 0; i < n; ++i) {
            int32_t d = TDGetI32(td, 6 + 4 * i);
            SetLong(w, td, 6 + 4 * i, w.dir ? -1 : static_cast<int32_t>(static_cast<uint32_t>(d) | 0x80000000u));
        }
    }
    return OneInner(w, x, td + 6 + 4 * n);
}

MgErr MutateRefnum(Walk& w, const Extent& x, bool* replaced) {
    TD* td = x.td;
    uint32_t v = w.version;
    if (x.size < 6) return mgArgErr;
    uint32_t kind = TDGetU16(td, 4);
    if (kind >= static_cast<uint32_t>(kRefnumKindLimit)) return mgArgErr;
    if (VersionBefore6002000(v) && (kind == 6 || kind == 10)) {
        kind = kind == 6 ? 14 : 15;
        SetWord(w, td, 4, static_cast<uint16_t>(kind));
    }
    if ((kind == 10 || kind == 15) && VersionBefore6102025(v)) return IviRewrite(w, td, x.size);
    if (kind == 7 && x.size >= 8 && (td[7] & 0xF0) && VersionNeedsTDFixup(v)) return AutomationRewrite(w, td, x.size);
    if (kind == 1) return OneInner(w, x, td + 6);
    if (kind != 8) return noErr;
    if (x.size < 8) return mgArgErr;
    uint32_t cls = TDGetU16(td, 6);
    if (cls == 1) return noErr;
    if (x.size < 12) return mgArgErr;
    if (w.dir && cls != 2 && VersionBefore6002000(v)) {
        // Replaced by the built-in kind-8 refnum of class word 1, keeping
        // its label (which must end the TD) and its flags.
        int32_t label = OwnLabelSize(td, x.size);
        if (label < 0 || (label && TDLabelOffset(td) + label != x.size)) return mgArgErr;
        const TD* slot91 = BuiltinTDs[91];
        int32_t keep = TDSize(slot91);
        if (w.write) {
            memmove(td + keep, td + x.size - label, static_cast<size_t>(label));
            memcpy(td + 4, slot91 + 4, static_cast<size_t>(keep - 4));
            TDPutU16(td, 0, static_cast<uint16_t>(keep + label));
        }
        Shrink(w, td + keep + label, x.size - keep - label);
        *replaced = true;
        return noErr;
    }
    TD* block = td + 8;
    if ((cls == 2 && TDCode(block) == tc::ConPane) || (OMClassFlag(cls) && TDGetU16(block, 2) != 0)) {
        MgErr err = OneInner(w, x, block);
        if (err) return err;
    }
    if (!w.dir && cls == 0x2D) SetWord(w, td, 6, 0x29);
    return noErr;
}

MgErr MutateConPane(Walk& w, const Extent& x) {
    TD* td = x.td;
    uint32_t v = w.version;
    if (x.size < 8) return mgArgErr;
    int32_t n = TDGetU16(td, 4);
    if (8 + 2 * n > x.size) return mgArgErr;
    if (w.dir && VersionBefore6004023(v))
        for (int32_t i = 0; i < n; ++i) SetWord(w, td, 8 + 2 * i, TDGetU16(td, 8 + 2 * i) & 0x9F1F);
    MgErr err = Elements(w, x, td + 8 + 2 * n, n);
    if (err) return err;
    if (!w.dir && v >= 0x06102005u && v < 0x06102008u) {
        // The last 4 bytes go; they must lie after the terminals and label.
        int32_t size = x.size + (w.write ? w.running - x.start : 0);
        int32_t fieldsEnd = TDLabelOffset(td);
        int32_t label = TDLabelled(td) ? (fieldsEnd < size ? PStrPaddedSize(td + fieldsEnd) : size) : 0;
        if (fieldsEnd + label + 4 > size) return mgArgErr;
        Shrink(w, td + size - 4, 4);
    }
    return noErr;
}

// Towards the older layout the wrapper goes: its inner TD takes its place
// and its flag bits 0x80, 0x20 and 0x10, and the wrapper's label moves onto
// an unlabelled inner TD (else it goes too); the inner TD is then mutated
// in turn. Removing the outer wrapper first gives what removing a chain from
// the inside out gives, and lets both passes see the same bytes.
MgErr RemoveNamed(Walk& w, const Extent& x, int32_t innerOff) {
    TD* td = x.td;
    TD* inner = td + innerOff;
    int32_t innerSize = TDSize(inner);
    int32_t labelOff = innerOff + innerSize;
    int32_t label = 0;
    if (TDLabelled(td)) label = labelOff < x.size ? PStrPaddedSize(td + labelOff) : -1;
    if (label < 0 || labelOff + label > x.size) return mgArgErr;
    bool move = label && !TDLabelled(inner);
    int32_t newSize = innerSize + (move ? label : 0);
    if (w.write) {
        uint8_t flags = static_cast<uint8_t>(TDFlags(td) & 0xB0);
        memmove(td, inner, static_cast<size_t>(innerSize));
        if (move) memmove(td + innerSize, td + labelOff, static_cast<size_t>(label));
        td[3] = static_cast<uint8_t>((td[3] & ~0xB0) | flags | (move ? kTDLabelFlag : 0));
        TDPutU16(td, 0, static_cast<uint16_t>(newSize));
    }
    Shrink(w, td + newSize, x.size - newSize);
    return Mutate(w, w.write ? td : inner, false);
}

MgErr Mutate(Walk& w, TD* td, bool top) {
    uint8_t* end = *w.end;
    if (end - td < 4) return mgArgErr;
    int32_t size = top ? TopSize(td, end) : TDSize(td);
    if (size < 4 || size > end - td) return mgArgErr;
    Extent x{td, size, w.running};
    uint32_t v = w.version;
    MgErr err = noErr;
    bool replaced = false;  // the walk wrote the TD's size word itself
    switch (TDCode(td)) {
        case tc::OldBoolean:
        case tc::Boolean:
            if (VersionBefore4502004(v)) SetByte(w, td + 2, w.dir ? tc::OldBoolean : tc::Boolean);
            break;
        case tc::String:
        case tc::Path:
        case tc::String33:
        case tc::DAQChannel:
        case tc::StrSlice: err = MutateStringLike(w, td, size); break;
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice: err = MutateArray(w, x); break;
        case tc::Cluster:
        case tc::Union:
            if (size < 6) return mgArgErr;
            err = Elements(w, x, td + 6, TDGetU16(td, 4));
            break;
        case tc::OleVariant:
            if (VersionBefore6002055(v) && !w.dir) {
                if (size < 6) return mgArgErr;
                SetByte(w, td + 2, tc::QvVariant);
                Shrink(w, td + 4, 2);
            }
            break;
        case tc::QvVariant:
            if (VersionBefore6002055(v) && w.dir) {
                SetByte(w, td + 2, tc::OleVariant);
                err = Grow(w, td + 4, 2);
                if (!err && w.write) TDPutU16(td, 4, 1);
            }
            break;
        case tc::Wrap61:
        case tc::Wrap62:
        case tc::Wrap83: err = OneInner(w, x, td + 4); break;
        case tc::Refnum: err = MutateRefnum(w, x, &replaced); break;
        case tc::ConPane: err = MutateConPane(w, x); break;
        case tc::Named: {
            if (size < 10) return mgArgErr;
            int32_t innerOff = 8 + PStrPaddedSize(td + 8);
            if (innerOff + 4 > size) return mgArgErr;
            if (w.dir && VersionBefore6102001(v)) {
                err = RemoveNamed(w, x, innerOff);
                replaced = true;
            } else {
                // The inner TD was written in the same version's layout.
                err = OneInner(w, x, td + innerOff);
            }
            break;
        }
        default: break;
    }
    if (err) return err;
    int32_t change = w.running - x.start;
    int32_t newSize = size + change;
    if (!replaced) {
        if (newSize > kMaxTDSize && !top) return mFullErr;
        if (w.write && change) TDPutU16(td, 0, static_cast<uint16_t>(newSize > kMaxTDSize ? 0xFFFF : newSize));
    }
    if (!w.dir && VersionBefore6002069(v)) ClearLabelPad(w, td, w.write ? newSize : size);
    return noErr;
}

MgErr Run(Walk& w, TD* td, int32_t topLevel, Bool32* changed, int32_t* sizeChange, int32_t* largestGrowth) {
    MgErr err = Mutate(w, td, topLevel != 0);
    if (changed) *changed = w.changed;
    if (sizeChange) *sizeChange = w.running;
    if (largestGrowth) *largestGrowth = w.largest;
    return err;
}

uint32_t Resolve(uint32_t version) { return version ? version : gMutationVersion; }

}  // namespace

uint32_t SetMutationVersion(uint32_t version) {
    uint32_t old = gMutationVersion;
    gMutationVersion = version;
    return old;
}
void ResetMutationVersion() { gMutationVersion = gQVRTVersion; }
uint32_t GetMutationVersion() { return gMutationVersion; }

MgErr MutateTD(TD* td, uint8_t** end, int32_t direction, int32_t write, int32_t topLevel, uint32_t version,
               Bool32* changed, int32_t* sizeChange, int32_t* largestGrowth) {
    if (changed) *changed = 0;
    if (sizeChange) *sizeChange = 0;
    if (largestGrowth) *largestGrowth = 0;
    if (!td || !end || !*end) return mgArgErr;
    uint32_t v = Resolve(version);
    if (v == gQVRTVersion) return noErr;
    Walk w{direction, write != 0, v, end, nullptr};
    return Run(w, td, topLevel, changed, sizeChange, largestGrowth);
}

MgErr MutateTypeMapEx(UHandle h, int32_t direction, int32_t topLevel, uint32_t version, Bool32* changed) {
    if (changed) *changed = 0;
    if (!h) return mgArgErr;
    int32_t hsize = AZGetHandleSize(h);
    if (version < gQVRTVersion) {
        int32_t mapSize = 0;
        MgErr err = TDMapSize(h, &mapSize);
        if (err) return err;
        // A map longer than its handle would have cleared bytes walked as TDs.
        if (mapSize > hsize) return mgArgErr;
        if (mapSize < hsize) {
            err = AZSetHandleSize(h, mapSize);
            if (err) return err;
            DBPrintf("WARNING:  Type Map Size on Disk is inconsistent with the Type Map Information. Fixed");
            hsize = mapSize;
        }
    }
    uint32_t v = Resolve(version);
    if (v == gQVRTVersion) return noErr;
    uint8_t* end = *h + hsize;
    Walk size{direction, false, v, &end, nullptr};
    Bool32 any = 0;
    int32_t change = 0, largest = 0;
    MgErr err = Run(size, *h, topLevel, &any, &change, &largest);
    if (err || !any) return err;
    if (largest > 0) {
        err = AZSetHandleSize(h, hsize + largest);
        if (err) return err;
    }
    end = *h + hsize;
    Walk write{direction, true, v, &end, *h + hsize + (largest > 0 ? largest : 0)};
    err = Run(write, *h, topLevel, nullptr, nullptr, nullptr);
    if (err) return err;
    int32_t final = hsize + change;
    if (final != AZGetHandleSize(h)) {
        err = AZSetHandleSize(h, final);
        if (err) return err;
    }
    TDPutU16(*h, 0, static_cast<uint16_t>(final > kMaxTDSize ? 0xFFFF : final));
    if (changed) *changed = 1;
    return noErr;
}

MgErr MutateTypeMap(UHandle h, int32_t direction, int32_t topLevel) {
    return MutateTypeMapEx(h, direction, topLevel, 0, nullptr);
}

namespace {
// The two class rewrites on their own: one write walk over the TD, then its
// size word.
template <class Rewrite>
MgErr RewriteAlone(TD* td, uint8_t** end, int32_t direction, Rewrite rewrite, int32_t* change) {
    if (!td || !end || !*end || td + 8 > *end) return mgArgErr;
    int32_t size = TDSize(td);
    if (td + size > *end) return mgArgErr;
    Walk w{direction, true, gMutationVersion, end, nullptr};
    MgErr err = rewrite(w, td, size);
    if (err) return err;
    TDPutU16(td, 0, static_cast<uint16_t>(size + w.running));
    if (change) *change = w.running;
    return noErr;
}
}  // namespace

MgErr MutateAutomationRefNum(TD* td, uint8_t** end, int32_t direction) {
    return RewriteAlone(td, end, direction, AutomationRewrite, nullptr);
}

MgErr MutateIviComRefNum(TD* td, uint8_t** end, int32_t direction, int32_t sizeChange) {
    int32_t change = 0;
    MgErr err = RewriteAlone(td, end, direction, IviRewrite, &change);
    if (!err && change != sizeChange)
        DBAssert(kSrc, __LINE__, "MutateIviComRefNum: size change differs from the size pass", kEmptyCtx);
    return err;
}
