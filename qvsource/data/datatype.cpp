// Type descriptors: walkers, size and alignment of data, content tests and
// labels (see datatype.h). Every operation trusts its TD and reports a
// malformed one through DBAssert with source "datatype".
#include "qvsource/data/datatype.h"

#include "mgsource/cbslots.h"
#include "mgsource/diag.h"
#include "mgsource/mgstring.h"
#include "mgsource/numkind.h"
#include "qvsource/data/olevariant.h"
#include "qvsource/loader/objmgr.h"

// Measures, walks and tests type descriptors, and finds and tidies the labels inside them. Most
// public entries take a TDPtr and pass it to a recursive helper in the unnamed namespace, which
// peels wrappers, switches on the type code and steps through elements by TDSize. Size and Align
// call each other's results together to lay out a cluster, and both depend on gDataAlignment and
// gClusterAlignSwitch, so a change to either global changes every offset computed afterwards.
// Apart from the Boolean code setter and the pad-byte pass, which write in place, the TD functions
// leave the TD untouched.
int16_t gDataAlignment = 1;
// Align reads this after its gDataAlignment test, so it has no effect while data is packed.
int32_t gClusterAlignSwitch = 0;

namespace {

constexpr char kSrc[] = "datatype";

void Report(int32_t line, const char* msg) { DBAssert(kSrc, line, msg, kEmptyCtx); }

// The loop peels nested wrappers. The inner TD follows the 8-byte head and a padded name: a
// 3-character name takes (3 + 2) & ~1 = 4 bytes and puts it at 12, a 4-character name takes 6 and
// puts it at 14.
const TD* SkipNamed(const TD* td) {
    while (TDCode(td) == tc::Named) td += 8 + ((td[8] + 2) & ~1);
    return td;
}

const TD* SkipNamedAndWDT(const TD* td) {
    td = SkipNamed(td);
    // One WDT is entered after the outer names are gone; the TD found at byte 6 is returned as it
    // stands, without another round of peeling.
    return TDCode(td) == tc::WDT ? td + 6 : td;
}

const TD* ArrayElem(const TD* td) { return td + 6 + 4 * TDGetU16(td, 4); }

// The element TDs of a Cluster, Union or ConPane, in order.
struct Elems {
    const TD* first;
    int32_t count;
};
// td must already be free of named wrappers. A ConPane keeps one extra word per terminal before
// its TDs, so with 3 terminals the first TD is at 8 + 6 = 14, where a cluster's is at 6. With a
// count of 0, first is the position after the fields and must not be read as a TD.
Elems ElemsOf(const TD* td) {
    int32_t n = TDGetU16(td, 4);
    return {TDCode(td) == tc::ConPane ? td + 8 + 2 * n : td + 6, n};
}

// Whether pred holds for some element of a Cluster, Union or ConPane.
template <class Pred>
bool AnyElement(const TD* td, Pred pred) {
    Elems e = ElemsOf(td);
    const TD* p = e.first;
    for (int32_t i = 0; i < e.count; ++i, p += TDSize(p))
        if (pred(p)) return true;
    return false;
}

// The numeric-kind size of a code's low four bits, and the alignment that
// its lowest set bit gives (1 for size 0).
int32_t KindSize(uint32_t code) { return NumKindSize(static_cast<NumKind>(code & 15)); }
// s & -s isolates the lowest set bit, so a size of 8 aligns to 8 but a size of 12 aligns to 4.
// Answering 1 for size 0 keeps RoundUp from dividing by zero.
int64_t KindAlign(uint32_t code) {
    int32_t s = KindSize(code);
    return s ? (s & -s) : 1;
}

// Division rather than masking, so a need not be a power of two: offset 5 with a = 4 gives 8 / 4 *
// 4 = 8, and an offset that is already a multiple stays put.
int64_t RoundUp(int64_t offset, int64_t a) { return (offset + a - 1) / a * a; }

// Returns the first offset at or after the given one where a datum of this type may start. The
// arithmetic is the same with report off; that flag silences the messages and must be handed down
// in each recursive call.
int64_t Align(const TD* td, int64_t offset, bool report) {
    int64_t A = gDataAlignment;
    // Packed data leaves here before the type code is looked at, so a code without data is not
    // reported by Align in that mode.
    if (A <= 1) return offset;
    td = SkipNamedAndWDT(td);
    uint32_t code = TDCode(td);
    int64_t a;
    switch (code) {
        case tc::Void:
        case tc::Boolean:
        case tc::FixedBlock:
        case tc::Wrap62: a = 1; break;
        case tc::OldBoolean: a = 2; break;
        case tc::CSG:
        case tc::CDB:
        case tc::CXT:
        case tc::CSGUnit:
        case tc::CDBUnit:
        // Taking 3 off maps a complex code to its component's: CSG 0x0C becomes SGL 0x09, and
        // CSGUnit 0x1C becomes 0x19, whose low four bits are again 9.
        case tc::CXTUnit: a = KindAlign(code - 3); break;  // one component's
        case tc::String:
        case tc::AZHandle:
        case tc::Path:
        case tc::String33:
        case tc::Code34:
        case tc::Code35:
        case tc::DAQChannel:
        case tc::StrSlice:
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice:
        case tc::QvVariant:
        case tc::Refnum:
        case tc::Wrap83: a = 4; break;
        case tc::Cluster:
        case tc::Union: {
            // L is the full alignment, the point where the search below can stop. With A = 8,
            // offset 2 and elements aligned to 2 and 4, L is 8 and the tries give 2, then 4, so
            // the cluster starts at 4.
            int64_t L = RoundUp(offset, A);
            if (gClusterAlignSwitch) return L;
            Elems e = ElemsOf(td);
            int64_t best = offset;
            const TD* p = e.first;
            for (int32_t i = 0; i < e.count && best < L; ++i, p += TDSize(p)) {
                // Each element is tried from the same starting offset, not from the end of the one
                // before it, because the strictest alignment is wanted here and not a layout. A
                // cluster without elements leaves the offset unchanged.
                int64_t r = Align(p, offset, report);
                if (r > best) best = r;
            }
            return best;
        }
        case tc::Wrap61: return Align(td + 4, offset, report);
        case tc::OpaqueBlock: a = TDGetI16(td, 8); break;
        case tc::OleVariant:
            if (TDGetU16(td, 4) != 1 && report) Report(__LINE__, "AlignDatum: OleVariant of a kind other than 1");
            // An OLE variant takes the full data alignment, whatever its kind.
            return RoundUp(offset, A);
        case tc::ConPane:
        case tc::CodeF2:
            if (report) Report(__LINE__, "AlignDatum: a connector pane or CodeF2 has no data");
            a = 4;
            break;
        default:
            if (!TDIsNumericCode(code) && report) Report(__LINE__, "AlignDatum: not a type code");
            a = KindAlign(code);
            break;
    }
    // gDataAlignment is a ceiling: with A = 4, a kind that would align to 8 is placed on a
    // multiple of 4.
    if (a > A) a = A;
    return RoundUp(offset, a);
}

// Gives the bytes a datum takes in place. A type whose data is a handle counts 4, whatever the
// handle refers to. The sum is kept in 64 bits so that DataSize64 can show a total that would not
// fit in 32.
int64_t Size(const TD* td, bool report) {
    td = SkipNamedAndWDT(td);
    uint32_t code = TDCode(td);
    switch (code) {
        case tc::Void:
        case tc::Wrap62: return 0;
        case tc::OldBoolean: return 2;
        case tc::Boolean: return 1;
        case tc::String:
        case tc::AZHandle:
        case tc::Path:
        case tc::String33:
        case tc::Code34:
        case tc::Code35:
        case tc::DAQChannel:
        case tc::Array:
        case tc::Array41:
        case tc::QvVariant:
        case tc::Refnum:
        case tc::Code71:
        case tc::Code72:
        case tc::Code80:
        case tc::Code81:
        case tc::Wrap83: return 4;
        case tc::StrSlice: return 12;
        // One pointer, then a size and a stride per dimension: 2 dimensions take 4 + 16 = 20
        // bytes, the same as ArraySliceSize.
        case tc::ArraySlice: return 4 + 8 * static_cast<int64_t>(TDGetU16(td, 4));
        case tc::Cluster: {
            Elems e = ElemsOf(td);
            int64_t offset = 0;
            const TD* p = e.first;
            // Must place elements exactly as ForEachElement does, aligning first and then adding
            // the size, or the walk and the measured size disagree. With A = 4, elements of 1, 4
            // and 1 bytes land at 0, 4 and 8 and end at 9; packed, they end at 6.
            for (int32_t i = 0; i < e.count; ++i, p += TDSize(p)) offset = Align(p, offset, report) + Size(p, report);
            // Tail padding makes the size usable as the step between array elements: the 9 bytes
            // of that example become 12, so the next element's 4-byte field is aligned too.
            return Align(td, offset, report);
        }
        case tc::Union: {
            Elems e = ElemsOf(td);
            int64_t largest = 0;
            const TD* p = e.first;
            for (int32_t i = 0; i < e.count; ++i, p += TDSize(p)) {
                int64_t s = Size(p, report);
                if (s > largest) largest = s;
            }
            // The elements share one place, so the largest decides. No tail padding is added, and
            // a union without elements takes 0 bytes.
            return largest;
        }
        case tc::FixedBlock:
        case tc::OpaqueBlock: return TDGetI32(td, 4);
        case tc::Wrap61: return Size(td + 4, report);
        case tc::OleVariant:
            if (TDGetU16(td, 4) == 1) return OleVarDataSize(td);
            if (report) Report(__LINE__, "DataSize: OleVariant of a kind other than 1");
            return 0;
        case tc::ConPane:
        case tc::CodeF2:
            if (report) Report(__LINE__, "DataSize: a connector pane or CodeF2 has no data");
            return 4;
        default:
            if (!TDIsNumericCode(code) && report) Report(__LINE__, "DataSize: not a type code");
            // The low four bits pick the size, which folds the enum codes onto the unsigned
            // integers (EB 0x15 onto U8 0x05) and the unit codes onto the plain floats (SGLUnit
            // 0x19 onto SGL 0x09).
            return KindSize(code);
    }
}

// Handle class: dataOnly gives every refnum 0 (TDHasDataHandles).
int32_t Handles(const TD* td, bool dataOnly) {
    td = SkipNamedAndWDT(td);
    switch (TDCode(td)) {
        case tc::String:
        case tc::AZHandle:
        case tc::Path:
        case tc::String33:
        case tc::Code34:
        case tc::Code35:
        case tc::DAQChannel:
        case tc::StrSlice: return 2;
        case tc::Array:
        case tc::ArraySlice:
        case tc::QvVariant: return 1;  // a waveform answers for its inner cluster
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            // Kinds 14 and 15 are the refnums that count as handles, and just for TDHasHandles;
            // TDHasDataHandles passes dataOnly and gets 0 for them.
            return !dataOnly && (kind == 14 || kind == 15) ? 2 : 0;
        }
        case tc::Cluster:
        // An element's 2 becomes 1 here, since the handle lies below the cluster and is not the
        // datum itself.
        case tc::Union: return AnyElement(td, [&](const TD* p) { return Handles(p, dataOnly) != 0; }) ? 1 : 0;
        case tc::OleVariant:
            if (TDGetU16(td, 4) == 1) return OleVarHasHandles(td) ? 1 : 0;
            Report(__LINE__, "TDHasHandles: OleVariant of a kind other than 1");
            return 0;
        default: return 0;
    }
}

// The length word is -1 for variable, 0 or more for preallocated, and has bit 31 set for bounded.
// 0x80000010, bounded at 16, is negative and below -1, so it passes; a preallocated 16 does not.
bool LengthBounded(const TD* td) { return TDGetI32(td, 4) < -1; }

// Answers whether the type puts a limit on its data, which is not the same as taking no handle: a
// bounded string passes although its data is a handle.
bool FixedSize(const TD* td) {
    td = SkipNamedAndWDT(td);
    uint32_t code = TDCode(td);
    switch (code) {
        case tc::Void:
        case tc::OldBoolean:
        case tc::Boolean:
        case tc::Refnum: return true;
        case tc::String:
        case tc::Path:
        case tc::String33:
        case tc::DAQChannel:
        case tc::StrSlice: return LengthBounded(td);
        case tc::AZHandle:
        case tc::QvVariant: return false;
        case tc::Array:
        // Both the dimensions and the element type must be bounded. The -1 that TDArrayFixedElems
        // gives for a product too large to hold still counts as bounded.
        case tc::ArraySlice: return TDArrayFixedElems(td) != 0 && FixedSize(ArrayElem(td));
        case tc::Cluster:
        // Written as "no element fails", so a cluster without elements counts as fixed.
        case tc::Union: return !AnyElement(td, [](const TD* p) { return !FixedSize(p); });
        case tc::OleVariant:
            if (TDGetU16(td, 4) == 1) return true;
            Report(__LINE__, "TDIsFixedSize: OleVariant of a kind other than 1");
            return false;
        default:
            if (!TDIsNumericCode(code)) Report(__LINE__, "TDIsFixedSize: no fixed-size rule for this code");
            return true;
    }
}

// Stricter than the other tests, because one unfit inner TD rejects the whole type: a cluster
// holding a Void element fails. A WDT is accepted without a look at its inner cluster, since named
// wrappers alone are peeled here.
bool WellFormed(const TD* td) {
    td = SkipNamed(td);
    uint32_t code = TDCode(td);
    switch (code) {
        case tc::Void: return false;
        case tc::OldBoolean:
        case tc::Boolean:
        case tc::String:
        case tc::AZHandle:
        case tc::Path:
        case tc::String33:
        case tc::DAQChannel:
        case tc::StrSlice:
        case tc::QvVariant:
        case tc::WDT:
        case tc::FixedBlock:
        case tc::Wrap61:
        case tc::Wrap62:
        case tc::OpaqueBlock:
        case tc::CodeF2: return true;
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice: return WellFormed(ArrayElem(td));
        case tc::Cluster:
        case tc::Union:
        case tc::ConPane:
            // A cluster or union must have at least one element, while a connector pane may have
            // no terminals.
            if (TDGetU16(td, 4) == 0 && code != tc::ConPane) return false;
            return !AnyElement(td, [](const TD* p) { return !WellFormed(p); });
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            if (kind >= static_cast<uint32_t>(kRefnumKindLimit)) return false;
            // Kinds 1, 17 and 18 carry a TD at byte 6, which must pass as well; the other kinds
            // below the limit are accepted on the kind alone.
            return RefnumKindHasInner(kind) ? WellFormed(td + 6) : true;
        }
        // Codes that only name a header make no value: a type read from a
        // peer or a file may hold them, and no reader takes it.
        case tc::Code34:
        case tc::Code35:
        case tc::Code71:
        case tc::Code72:
        case tc::Code80:
        case tc::Code81:
        case tc::Wrap83: return false;
        case tc::OleVariant:
            if (TDGetU16(td, 4) == 1) return true;
            Report(__LINE__, "TDIsWellFormed: OleVariant of a kind other than 1");
            return false;
        default:
            if (!TDIsNumericCode(code)) Report(__LINE__, "TDIsWellFormed: no rule for this code");
            return true;
    }
}

bool Prealloc(const TD* td) {
    td = SkipNamed(td);
    switch (TDCode(td)) {
        case tc::String:
        case tc::String33:
        case tc::DAQChannel:
        // Unlike FixedSize, this takes preallocated and bounded lengths alike; -1, the variable
        // length, is the one value that fails.
        case tc::StrSlice: return TDGetI32(td, 4) != -1;
        case tc::Array:
        // The dimensions alone decide for an array; its element type is not searched.
        case tc::ArraySlice: return TDArrayPreallocElems(td) != -1;
        case tc::Cluster:
        case tc::Union: return AnyElement(td, Prealloc);
        case tc::Wrap61: return Prealloc(td + 4);
        default: return false;
    }
}

// The walk of the Boolean and EXT searches: the inner TDs to visit of td
// (array elements, cluster and union elements, Wrap61 and Wrap62, refnum
// kind 1, ConPane terminals), calling visit(inner) until it says stop.
// exts selects the EXT search's walk (Array41 too, no unions, no refnums).
template <class Visit>
bool VisitInner(const TD* td, bool exts, Visit visit) {
    // Visits one level and leaves depth to the visitor, which calls back in through its own
    // search. True means the visitor asked to stop; false means the level was exhausted or has
    // nothing to visit. Named is a case of its own, so callers pass TDs without peeling them.
    switch (TDCode(td)) {
        case tc::Array:
        case tc::ArraySlice: return visit(ArrayElem(td));
        case tc::Array41: return exts ? visit(ArrayElem(td)) : false;
        case tc::Union:
            if (exts) return false;
            [[fallthrough]];
        case tc::Cluster:
        case tc::ConPane: {
            Elems e = ElemsOf(td);
            const TD* p = e.first;
            for (int32_t i = 0; i < e.count; ++i, p += TDSize(p))
                if (visit(p)) return true;
            return false;
        }
        case tc::Wrap61:
        case tc::Wrap62: return visit(td + 4);
        case tc::Refnum: return !exts && TDGetU16(td, 4) == 1 ? visit(td + 6) : false;
        // Peels one wrapper; the visitor meets a nested one as a TD in its own right and comes
        // back here for the next.
        case tc::Named: return visit(TDNamedInner(td).Get());
        default: return false;
    }
}

// The function is its own visitor, which makes the search depth first and ends it at the first
// hit. OldBoolean does not count as a Boolean here.
bool ContainsBoolean(const TD* td) {
    if (TDCode(td) == tc::Boolean) return true;
    return VisitInner(td, false, ContainsBoolean);
}

bool ContainsMatch(const TD* td, bool (*match)(const TD*)) {
    // The test sees td before any peeling, so match is also called with Named wrappers and must
    // cope with them.
    if (match(td)) return true;
    return VisitInner(td, false, [match](const TD* inner) { return ContainsMatch(inner, match); });
}

bool ContainsEXT(const TD* td) {
    uint32_t c = TDCode(td);
    if (c == tc::EXT || c == tc::CXT || c == tc::EXTUnit || c == tc::CXTUnit) return true;
    return VisitInner(td, true, ContainsEXT);
}

// The code byte changes in place and the TD keeps its size, but the data layout does not: a
// Boolean takes 1 byte and an OldBoolean 2, so data laid out under the old code no longer fits the
// type.
bool SetBooleanCode(TD* td, uint8_t code) {
    bool found = false;
    if (TDCode(td) == tc::Boolean || TDCode(td) == tc::OldBoolean) {
        td[2] = code;
        found = true;
    }
    VisitInner(td, false, [&](const TD* inner) {
        found |= SetBooleanCode(const_cast<TD*>(inner), code);
        // Answering false keeps the walk going after a hit, so that every Boolean within reach is
        // changed and not just the first.
        return false;
    });
    return found;
}

// Bits needed for a non-negative value (0 for 0).
int32_t SignificantBits(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// The caller passes its own line number so that the report points at the entry that was misused.
// Array41 is not accepted, although other walks treat it like an array.
bool CheckArray(const TD* td, int32_t line) {
    uint32_t c = TDCode(td);
    if (c == tc::Array || c == tc::ArraySlice) return true;
    Report(line, "not an array TD");
    return false;
}

}  // namespace

bool TDIsKnownCode(uint32_t code) {
    // Codes 0x00 to 0x0E have no gaps. Above them the gaps matter: 0x0F to 0x14 and 0x18 pass
    // TDIsNumericCode's range test but are not known codes.
    if (code <= tc::CXT) return true;
    switch (code) {
        case tc::EB:
        case tc::EW:
        case tc::EL:
        case tc::SGLUnit:
        case tc::DBLUnit:
        case tc::EXTUnit:
        case tc::CSGUnit:
        case tc::CDBUnit:
        case tc::CXTUnit:
        case tc::OldBoolean:
        case tc::Boolean:
        case tc::String:
        case tc::AZHandle:
        case tc::Path:
        case tc::String33:
        case tc::Code34:
        case tc::Code35:
        case tc::DAQChannel:
        case tc::StrSlice:
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice:
        case tc::Cluster:
        case tc::Union:
        case tc::QvVariant:
        case tc::WDT:
        case tc::FixedBlock:
        case tc::Wrap61:
        case tc::Wrap62:
        case tc::OpaqueBlock:
        case tc::Refnum:
        case tc::Code71:
        case tc::Code72:
        case tc::Code80:
        case tc::Code81:
        case tc::Wrap83:
        case tc::OleVariant:
        case tc::ConPane:
        case tc::Named:
        case tc::CodeF2: return true;
        default: return false;
    }
}

// ---- walking ----

TDPtr TDSkipNamed(TDPtr td) { return SkipNamed(td.Get()); }
TDPtr TDSkipNamedAndWDT(TDPtr td) { return SkipNamedAndWDT(td.Get()); }
TDPtr TDNext(TDPtr td) { return td.Get() + TDSize(td.Get()); }

extern "C" const TD* NthTDPtr(const TD* td, int32_t index) {
    td = SkipNamed(td);
    uint32_t c = TDCode(td);
    if (c != tc::Cluster && c != tc::Union && c != tc::ConPane) {
        Report(__LINE__, "NthTDPtr: the TD has no elements");
        return nullptr;
    }
    Elems e = ElemsOf(td);
    // index == count is allowed and gives the position just past the last element, which can serve
    // as an end mark but must not be read as an element.
    if (index < 0 || index > e.count) {
        Report(__LINE__, "NthTDPtr: index out of range");
        return nullptr;
    }
    const TD* p = e.first;
    // Elements differ in size, so the n-th is reached by stepping over those before it. A loop
    // over all elements should step by TDSize itself instead of calling this for each index.
    for (int32_t i = 0; i < index; ++i) p += TDSize(p);
    return p;
}

int32_t TDElemOffset(const TD* const* block, int32_t offset, int32_t index) {
    if (index < 0) {
        Report(__LINE__, "TDElemOffset: negative index");
        return offset;
    }
    const TD* base = *block;
    const TD* p = NthTDPtr(base + offset, index);
    // Both positions are measured from the start of the block, so bytes of a named wrapper that
    // NthTDPtr skipped are counted. A failed lookup gives back the offset passed in.
    return p ? static_cast<int32_t>(p - base) : offset;
}

// Reads the word at byte 4 without testing the code, so the caller must know that the TD is of a
// kind that keeps a count there.
int32_t TDNumElts(TDPtr td) { return TDGetU16(SkipNamed(td.Get()), 4); }
const uint16_t* TDWord4(TDPtr td) { return reinterpret_cast<const uint16_t*>(SkipNamed(td.Get()) + 4); }
TDPtr TDFirstElem(TDPtr td) { return SkipNamed(td.Get()) + 6; }
TDPtr TDInnerAt4(TDPtr td) { return SkipNamed(td.Get()) + 4; }
const uint8_t* TDAt8(TDPtr td) { return SkipNamed(td.Get()) + 8; }
TDPtr TDConPaneFirstTD(TDPtr td) {
    const TD* p = SkipNamed(td.Get());
    return p + 8 + 2 * TDGetU16(p, 4);
}
TDPtr TDArrayElemTD(TDPtr td) { return ArrayElem(SkipNamed(td.Get())); }
TDPtr TDNamedInner(TDPtr named) {
    const TD* p = named.Get();
    return p + 8 + ((p[8] + 2) & ~1);
}
const uint16_t* TDCodeWordPtr(TDPtr td) { return reinterpret_cast<const uint16_t*>(td.Get() + 2); }

// ---- size and alignment ----

extern "C" int32_t DataSize(const TD* td) { return static_cast<int32_t>(Size(td, true)); }
extern "C" int32_t AlignDatum(const TD* td, int32_t offset) { return static_cast<int32_t>(Align(td, offset, true)); }
// Silent, and without the narrowing to 32 bits that DataSize does, so a cluster whose sizes add up
// past 2^31 shows its true total.
int64_t DataSize64(const TD* td) { return Size(td, false); }
int64_t AlignDatum64(const TD* td, int64_t offset) { return Align(td, offset, false); }

// ---- content tests ----

int32_t TDHasHandles(TDPtr td) { return Handles(td.Get(), false); }
int32_t TDHasDataHandles(TDPtr td) { return Handles(td.Get(), true); }

bool TDIsSlice(TDPtr td) {
    uint32_t c = TDCode(SkipNamed(td.Get()));
    return c == tc::StrSlice || c == tc::ArraySlice;
}
bool TDIsArray(TDPtr td) {
    uint32_t c = TDCode(SkipNamed(td.Get()));
    return c == tc::Array || c == tc::ArraySlice;
}
bool TDIsStringOrSlice(TDPtr td) {
    uint32_t c = TDCode(SkipNamed(td.Get()));
    return c == tc::String || c == tc::StrSlice;
}
bool TDIsFixedSize(TDPtr td) { return FixedSize(td.Get()); }
bool TDIsWellFormed(TDPtr td) { return WellFormed(td.Get()); }
bool TDHasPrealloc(TDPtr td) { return Prealloc(td.Get()); }
bool TDContainsBoolean(TDPtr td) { return ContainsBoolean(td.Get()); }
bool TDContainsEXT(TDPtr td) { return ContainsEXT(td.Get()); }
bool TDContainsMatch(TDPtr td, bool (*match)(const TD*)) { return ContainsMatch(td.Get(), match); }
bool TDSetBooleanCode(TD* td, uint8_t code) { return SetBooleanCode(td, code); }

// Gives the product of the bounded dimensions, 0 when one is variable or preallocated, and -1 when
// the product might not fit.
int32_t TDArrayFixedElems(TDPtr t) {
    const TD* td = SkipNamed(t.Get());
    if (!CheckArray(td, __LINE__)) return 0;
    int32_t n = TDGetU16(td, 4);
    uint32_t product = 1;
    for (int32_t i = 0; i < n; ++i) {
        int32_t d = TDGetI32(td, 6 + 4 * i);
        if (d >= -1) return 0;  // variable or preallocated: not bounded
        uint32_t m = static_cast<uint32_t>(d) & 0x7FFFFFFF;
        // Checked before multiplying: factors of p and q bits give a product below 2^(p + q), so a
        // sum of at most 30 cannot overflow. 1000 x 1000 has 10 + 10 bits and passes; 65536 x
        // 16384 has 17 + 15 = 32 and gives -1. The test is cautious and also turns away some
        // products that would fit.
        if (SignificantBits(m) + SignificantBits(product) >= 31) return -1;
        product *= m;
    }
    return static_cast<int32_t>(product);
}

// Answers in the form of a string's length word: -1 for variable, otherwise a count, with bit 31
// set when all dimensions are bounded.
int32_t TDArrayPreallocElems(TDPtr t) {
    const TD* td = SkipNamed(t.Get());
    if (!CheckArray(td, __LINE__)) return -1;
    int32_t n = TDGetU16(td, 4);
    uint32_t bits = 0x80000000u, product = 1;
    for (int32_t i = 0; i < n; ++i) {
        int32_t d = TDGetI32(td, 6 + 4 * i);
        if (d == -1) return -1;
        // bits starts as bit 31 alone, so the mask can keep or lose just that bit, and one
        // preallocated dimension clears it. Bounded 3 and bounded 4 give 0x8000000C; preallocated
        // 3 and bounded 4 give plain 12.
        bits &= static_cast<uint32_t>(d);
        uint32_t m = static_cast<uint32_t>(d) & 0x7FFFFFFF;
        // The same bit count as in TDArrayFixedElems with a limit one lower, so products stay
        // below 2^29. Too large a product answers bit 31 with a count of 0.
        if (SignificantBits(m) + SignificantBits(product) >= 30) return static_cast<int32_t>(0x80000000u);
        product *= m;
    }
    // Without this, bounded dimensions with a zero among them would give 0x80000000, the same
    // answer as a product that is too large.
    if (product == 0) return 0;
    return static_cast<int32_t>(product | bits);
}

bool TDEnumItemsDiffer(TDPtr a, TDPtr b) {
    const TD* x = SkipNamed(a.Get());
    const TD* y = SkipNamed(b.Get());
    int32_t n = TDGetU16(x, 4), m = TDGetU16(y, 4);
    const uint8_t* p = x + 6;
    const uint8_t* q = y + 6;
    // Compares just the names both enums have: 3 items against 5 that begin with the same 3 do not
    // differ here, so a caller to whom the count matters must compare it too. Items are packed
    // without padding, hence the step of length + 1.
    for (int32_t i = 0; i < n && i < m; ++i, p += p[0] + 1, q += q[0] + 1)
        if (PStrCmp(p, q) != 0) return true;
    return false;
}

ConstPStr TDEnumItem(const TD* td, int32_t i) {
    const uint8_t* p = td + 6;
    for (; i > 0; --i) p += p[0] + 1;
    return p;
}

// Gives the index of the first match, so a repeated name finds its earliest item, or -1 when no
// item matches.
int16_t TDEnumFindItem(ConstPStr name, TDPtr t) {
    const TD* td = SkipNamed(t.Get());
    int32_t n = TDGetU16(td, 4);
    const uint8_t* p = td + 6;
    for (int32_t i = 0; i < n; ++i, p += p[0] + 1)
        if (PStrCmp(name, p) == 0) return static_cast<int16_t>(i);
    return -1;
}

// ---- refnums ----

namespace {
// Returns the TD with its wrappers peeled, not just a yes or no, so that callers can read the
// class fields at their fixed offsets from the result.
const TD* RefnumOfKind(TDPtr t, uint32_t kind) {
    const TD* td = SkipNamed(t.Get());
    return TDCode(td) == tc::Refnum && TDGetU16(td, 4) == kind ? td : nullptr;
}
}  // namespace

bool TDIsRefnumKind7(TDPtr td) { return RefnumOfKind(td, 7) != nullptr; }
bool TDIsKind7ClassRefnum(TDPtr t) {
    const TD* td = RefnumOfKind(t, 7);
    // Byte 6 is the length of the class string, so byte 7 is the first byte of its text.
    return td && td[7] >= 16;
}
bool TDIsRefnumKind8(TDPtr td) { return RefnumOfKind(td, 8) != nullptr; }
bool TDIsAutoRefnumWithConPane(TDPtr t) {
    const TD* td = RefnumOfKind(t, 8);
    // The order of the tests matters: bytes 8 and on are read as a TD only once class word 2 is
    // established.
    return td && TDGetU16(td, 6) == 2 && TDCode(td + 8) == tc::ConPane;
}
bool TDIsKind15Type1Refnum(TDPtr t) {
    const TD* td = RefnumOfKind(t, 15);
    // The class record starts at the kind word, 4 bytes in; the length passed is the rest of the
    // TD, with any label included.
    return td && OMIdHasClass1Member(td + 4, TDSize(td) - 4) != 0;
}
const uint8_t* TDGetOMId(TDPtr td) { return SkipNamed(td.Get()) + 4; }
int32_t IsAutoRefnumTD(TDPtr t) {
    const TD* td = RefnumOfKind(t, 8);
    return td && TDGetU16(td, 6) == 2 ? 1 : 0;
}
const uint8_t* AutoRefnumTDClassInfo(TDPtr td) { return SkipNamed(td.Get()) + 8; }

// ---- labels ----

int32_t TDLabelOffset(const TD* td) {
    // The label follows the fields and inner TDs, so its offset is found by measuring those. The
    // label flag is not looked at, and named wrappers are not skipped, because each TD has a label
    // position of its own.
    uint32_t code = TDCode(td);
    if (code <= tc::CXT) return 4;
    switch (code) {
        case tc::OldBoolean:
        case tc::Boolean:
        case tc::Code34:
        case tc::Code35:
        case tc::QvVariant:
        case tc::Code80: return 4;
        case tc::EB:
        case tc::EW:
        case tc::EL: {
            int32_t n = TDGetU16(td, 4), off = 6;
            for (int32_t i = 0; i < n; ++i) off += td[off] + 1;
            // The names are packed and the label starts on an even byte: names of 3 and 4
            // characters run 6 + 4 + 5 = 15, so the label is at 16.
            return (off + 1) & ~1;
        }
        case tc::SGLUnit:
        case tc::DBLUnit:
        case tc::EXTUnit:
        case tc::CSGUnit:
        case tc::CDBUnit:
        case tc::CXTUnit: return 6 + 4 * TDGetU16(td, 4);
        case tc::String:
        case tc::Path:
        case tc::String33:
        case tc::StrSlice:
        case tc::FixedBlock: return 8;
        case tc::AZHandle: return 6;
        case tc::DAQChannel:
        case tc::OpaqueBlock: return 10;
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice: {
            const TD* e = ArrayElem(td);
            return static_cast<int32_t>(e - td) + TDSize(e);
        }
        case tc::Cluster:
        case tc::Union:
        case tc::ConPane: {
            Elems e = ElemsOf(td);
            const TD* p = e.first;
            for (int32_t i = 0; i < e.count; ++i) p += TDSize(p);
            return static_cast<int32_t>(p - td);
        }
        case tc::WDT: return 6 + TDSize(td + 6);
        case tc::Wrap61:
        case tc::Wrap62:
        case tc::Wrap83: return 4 + TDSize(td + 4);
        case tc::Refnum: {
            uint32_t kind = TDGetU16(td, 4);
            if (RefnumKindHasInner(kind)) return 6 + TDSize(td + 6);
            if (RefnumKindHasString(kind)) return 6 + PStrPaddedSize(td + 6);
            // With class word 1 the fields end at 8. Otherwise a block starts at 8 whose first
            // word is its own size; for a connector pane there, that word is the pane's TD size.
            if (kind == 8) return TDGetU16(td, 6) == 1 ? 8 : 8 + TDGetU16(td, 8);
            return 6;
        }
        case tc::OleVariant: {
            uint32_t kind = TDGetU16(td, 4);
            return kind >= 1 && kind <= 3 ? 6 : -1;
        }
        case tc::Named: {
            const TD* inner = TDNamedInner(td).Get();
            return static_cast<int32_t>(inner - td) + TDSize(inner);
        }
        default: return -1;
    }
}

ConstPStr TDGetName(const TD* td) {
    if (!TDLabelled(td)) return nullptr;
    // Looks at the class string's length before the label is searched for: a kind-7 refnum with an
    // empty class gives no name, even when a label follows.
    if (TDCode(td) == tc::Refnum && TDGetU16(td, 4) == 7 && td[6] == 0) {
        Report(__LINE__, "TDGetName: kind-7 refnum without a class");
        return nullptr;
    }
    int32_t off = TDLabelOffset(td);
    if (off < 0) {
        Report(__LINE__, "TDGetName: no label position for this code");
        return nullptr;
    }
    // The offset is tested first, so the length byte is read only when it lies inside the TD. The
    // pointer returned points into the TD and lasts no longer than it does.
    if (off >= TDSize(td) || td[off] == 0) {
        Report(__LINE__, "TDGetName: label flag without a label");
        return nullptr;
    }
    return td + off;
}

namespace {
// Clears the pad byte of the TD's own label when the label ends the TD.
bool ClearOwnPadByte(TD* td) {
    if (!TDLabelled(td)) return false;
    int32_t off = TDLabelOffset(td);
    if (off < 0) return false;
    int32_t size = TDSize(td);
    int32_t len = td[off];
    // The padded label must end exactly where the TD does, or the pad byte's place is in doubt and
    // nothing is written. A 4-character label at offset 4 takes 6 bytes, so the TD must be 10
    // long.
    if (off + ((len + 2) & ~1) != size) {
        DBPrintf("SetPadBytesToNULL: tdSize = %d, strStart = %d, strSize = %d", size, off, len + 1);
        return false;
    }
    // An even length leaves length byte plus text odd, so there is a pad byte: at 4 + 1 + 4 = 9 in
    // that example. An odd length has none. A byte that is already 0 is not rewritten, so true
    // means the TD really changed.
    if ((len & 1) == 0 && td[off + 1 + len] != 0) {
        td[off + 1 + len] = 0;
        return true;
    }
    return false;
}

bool PadBytes(TD* td) {
    bool changed = ClearOwnPadByte(td);
    switch (TDCode(td)) {
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice: changed |= PadBytes(td + 6 + 4 * TDGetU16(td, 4)); break;
        case tc::Cluster:
        case tc::Union:
        case tc::ConPane: {
            Elems e = ElemsOf(td);
            TD* p = const_cast<TD*>(e.first);
            // |= evaluates its right side even when changed is already true, which || would not,
            // so later elements are still cleaned. No size changes, so stepping by TDSize stays
            // valid during the pass.
            for (int32_t i = 0; i < e.count; ++i, p += TDSize(p)) changed |= PadBytes(p);
            break;
        }
        case tc::Wrap61:
        case tc::Wrap62: changed |= PadBytes(td + 4); break;
        case tc::Refnum:
            if (TDGetU16(td, 4) == 1) changed |= PadBytes(td + 6);
            break;
        case tc::Named: changed |= PadBytes(const_cast<TD*>(TDNamedInner(td).Get())); break;
        default: break;
    }
    return changed;
}
}  // namespace

bool SetPadBytesToNULL(TD* td) { return PadBytes(td); }

void PStrCopyPadded(PStr dst, ConstPStr src) {
    // The length is read before the move because dst and src may overlap, and the move could then
    // overwrite src's length byte.
    int32_t n = src[0];
    memmove(dst, src, static_cast<size_t>(n) + 1);
    // dst needs room for the padded size, not just the text: a length of 4 writes 6 bytes, a
    // length of 3 writes 4.
    if ((n & 1) == 0) dst[n + 1] = 0;
}

namespace {
const ExportEntry kEntries[] = {
    {"DataSize", RoutineOf(DataSize)},
    {"AlignDatum", RoutineOf(AlignDatum)},
    {"NthTDPtr", RoutineOf(NthTDPtr)},
};
}  // namespace

// The count is computed from the table, so a new entry in kEntries is exported without a second
// edit.
const ExportSection kTypeDescExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
