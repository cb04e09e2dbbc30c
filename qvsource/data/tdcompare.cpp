// Operations on whole TDs (see tdcompare.h). The comparison and the copy
// trust their TDs, as the walkers do; the older-form detection reads only
// inside the length it is given.
#include "qvsource/data/tdcompare.h"

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numkind.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/exec/ctlrecords.h"
#include "qvsource/loader/objmgr.h"
#include "qvsource/net/vsclasstable.h"

namespace {

// Compares type descriptors, answering a mask of difference bits in which 0 means no difference,
// and also copies, measures, converts and searches them. TDCompareEx drives the comparison: it
// peels named wrappers, hands waveforms to TDCompareWDT and refnums to CompareRefnum, and recurses
// into inner TDs, joining the bits that come back. The copy and the string conversion work
// recursively too, finishing the inner TDs before they write the outer size word. For the string
// conversion, the length words are counted first, so that the handle can be grown before any bytes
// move.
constexpr char kSrc[] = "datatype";

// The deepest nesting the older-form detection follows (as TDValidate).
constexpr int32_t kFormMaxDepth = 128;

const TD* SkipNamed(const TD* td) { return TDSkipNamed(td).Get(); }
const TD* NamedInner(const TD* td) { return TDNamedInner(td).Get(); }
// The dimension count at 4 is followed by 4 bytes for each dimension, so the element of a
// two-dimensional array begins at 6 + 8 = 14.
const TD* ArrayElem(const TD* td) { return td + 6 + 4 * TDGetU16(td, 4); }
uint32_t Word4(const TD* td) { return TDGetU16(td, 4); }
bool IsStringOrSlice(uint32_t c) { return c == tc::String || c == tc::StrSlice; }
bool IsArrayOrSlice(uint32_t c) { return c == tc::Array || c == tc::ArraySlice; }
// Words from 0x80000000 to 0xFFFFFFFE are negative and below -1, hence bounded; -1 itself and
// non-negative words are not.
bool Bounded(int32_t lengthWord) { return lengthWord < -1; }

// The label of a flagged TD, empty labels included; null when none is found.
ConstPStr LabelOf(const TD* td) {
    if (!TDLabelled(td)) return nullptr;
    int32_t off = TDLabelOffset(td);
    // An offset outside the TD counts as no label, so callers never get a pointer that starts
    // beyond it.
    return off >= 0 && off < TDSize(td) ? td + off : nullptr;
}

// The size rank of a numeric kind: 0 for I8, U8, SGL, CSG; 1 for I16, U16,
// DBL, CDB; 2 for I32, U32, EXT, CXT; 3 for I64, U64.
int32_t SizeRank(uint32_t code) {
    static constexpr int8_t kRank[16] = {0, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 0, 1, 2, 0};
    // The mask drops bit 0x10 and keeps the index inside the table.
    return kRank[code & 15];
}

int32_t CompareNumeric(const TD* a, const TD* b, uint32_t c1, uint32_t c2) {
    int32_t m = 0;
    bool u1 = TDIsUnitCode(c1), u2 = TDIsUnitCode(c2);
    if (u1 != u2) {
        // A unit type against a plain one differs only if its unit list has entries; a count of 0
        // is as good as no units.
        if (TDGetU16(u1 ? a : b, 4) != 0) m |= kTDDiffUnits;
    } else if (u1) {
        int32_t n = TDGetU16(a, 4);
        // Entries of 4 bytes are compared in stored order, so the same units in another order
        // count as different.
        if (n != TDGetU16(b, 4) || memcmp(a + 6, b + 6, static_cast<size_t>(4 * n)) != 0) m |= kTDDiffUnits;
    }
    bool e1 = TDIsEnumCode(c1), e2 = TDIsEnumCode(c2);
    if (e1 && e2) {
        int32_t n1 = TDGetU16(a, 4), n2 = TDGetU16(b, 4);
        const uint8_t* p = a + 6;
        const uint8_t* q = b + 6;
        bool differ = false;
        // The names are Pascal strings back to back, compared only as far as both lists go. Items
        // a, b against a, b, c give kTDDiffCoercible for the count, while a, x against a, b, c
        // give kTDDiffEnumNames.
        for (int32_t i = 0; i < n1 && i < n2 && !differ; ++i, p += p[0] + 1, q += q[0] + 1) differ = PStrCmp(p, q) != 0;
        if (differ)
            m |= kTDDiffEnumNames;
        else if (n1 != n2)
            m |= kTDDiffCoercible;
    } else if (e1 != e2) {
        m |= kTDDiffCoercible;
    }
    // Equal item names are not enough: enums stored in different number sizes still need coercion.
    if ((e1 || e2) && NumKindSize(static_cast<NumKind>(c1)) != NumKindSize(static_cast<NumKind>(c2)))
        m |= kTDDiffCoercible;
    // Codes that differ only in bit 0x10 become equal here and return with just the unit and enum
    // bits gathered above.
    uint32_t m1 = c1 & ~0x10u, m2 = c2 & ~0x10u;
    if (m1 == m2) return m;
    int32_t k1 = NumKindClass(static_cast<NumKind>(m1)), k2 = NumKindClass(static_cast<NumKind>(m2));
    // I16 against U16 has rank 1 on both sides and is a minor difference; I16 against I32 has
    // ranks 1 and 2 and is coercible. A float or complex on either side is coercible whatever the
    // ranks.
    if (k1 >= kNumClassFloat || k2 >= kNumClassFloat || SizeRank(m1) != SizeRank(m2))
        m |= kTDDiffCoercible;
    else
        m |= kTDDiffMinor;
    return m;
}

// Element TDs compared pairwise, stopping once the mask says counts,
// incompatibility or dimensions differ.
int32_t CompareElements(const TD* p, const TD* q, int32_t n, int32_t options) {
    int32_t m = 0;
    // Both lists must hold n elements, which the callers check first, as the walk over q has no
    // bound of its own. Differences behind the stopping point are missing from the mask.
    for (int32_t i = 0; i < n && !(m & 0x1300); ++i, p += TDSize(p), q += TDSize(q)) m |= TDCompareEx(p, q, options);
    return m;
}

int32_t CompareRefnum(const TD* a, const TD* b, uint32_t c2, int32_t options, int32_t lm) {
    if ((options & kTDCmpRefnumU32) && c2 == tc::U32) return lm;
    int32_t m = lm;
    uint32_t k1 = Word4(a);
    // Kinds 14 and 15 match a string in either order. Kinds 17 and 18 take one only under
    // kTDCmpRefnumU32 and with the refnum as a; with the string as a, the String case of
    // TDCompareEx answers incompatible.
    if ((k1 == 14 || k1 == 15) && IsStringOrSlice(c2)) {
        m |= kTDDiffCoercible;
    } else if (IsStringOrSlice(c2) && (options & kTDCmpRefnumU32) && (k1 == 17 || k1 == 18)) {
        // a String stands for the refnum
    } else if (c2 != tc::Refnum) {
        m |= kTDDiffIncompatible;
    } else if (uint32_t k2 = Word4(b); k1 == k2) {
        if (RefnumKindHasInner(k1)) {
            // Whatever differs inside is reported as the single bit kTDDiffRefnum.
            // kTDCmpNamedIncompat has to be cleared as well, because it wins over
            // kTDCmpIgnoreNamed where TDCompareEx weighs type names.
            if (TDCompareEx(a + 6, b + 6, (options & ~kTDCmpNamedIncompat) | kTDCmpIgnoreNamed)) m |= kTDDiffRefnum;
        } else if (k1 == 7) {
            if (OMIdCmpExact(a + 4, b + 4)) m |= (a[7] & 15) || (b[7] & 15) ? kTDDiffStringDAQ : kTDDiffClass7;
        } else if (k1 == 8 || k1 == 11 || k1 == 14 || k1 == 15) {
            m |= OMIdCmpCompat(a + 4, b + 4, options & kTDCmpVariantOK);
        }
    } else if (k1 == 14 || k1 == 15 || k2 == 14 || k2 == 15 || (k1 != 0 && k2 != 0)) {
        m |= kTDDiffRefnum;
    } else {
        // Exactly one of the kinds is 0 here, since equal kinds and two non-zero kinds were dealt
        // with above; r is the TD with the other kind.
        const TD* r = k1 != 0 ? a : b;
        m |= Word4(r) == 1 && !TDIsWellFormed(r + 6) ? kTDDiffRefnum : kTDDiffMinor;
    }
    // Two kind 15 refnums become coercible when either is the flagged parent of the other. Only
    // the class bit is exchanged; a label difference stays in the mask.
    if ((m & kTDDiffClass7) && c2 == tc::Refnum && k1 == 15 && Word4(b) == 15 &&
        (OMIsFlaggedParentOf(a, b) || OMIsFlaggedParentOf(b, a)))
        m = (m & ~kTDDiffClass7) | kTDDiffCoercible;
    return m;
}

}  // namespace

int32_t TDLabelCmp(const TD* a, const TD* b) {
    ConstPStr la = LabelOf(a), lb = LabelOf(b);
    if (!la && !lb) return 0;
    // A flagged but empty label still counts as a label, so against an unlabelled TD it answers 1.
    if (!la || !lb) return 1;
    return PStrCmp(la, lb) ? 2 : 0;
}

int32_t TDCompareEx(const TD* a, const TD* b, int32_t options) {
    if (a == b) return 0;
    int32_t lm = (options & kTDCmpLabels) && TDLabelCmp(a, b) ? kTDDiffLabel : 0;
    // Set after lm was worked out, so kTDCmpNestedLabels alone compares the labels of the inner
    // TDs but not those of the outermost pair. kTDCmpLabels covers every level the recursion
    // reaches.
    if (options & kTDCmpNestedLabels) options |= kTDCmpLabels;
    // The cost of a difference in type names: kTDDiffIncompatible, bit 1, or nothing. When both
    // options are set, kTDCmpNamedIncompat decides.
    int32_t w = (options & kTDCmpNamedIncompat) ? kTDDiffIncompatible : !(options & kTDCmpIgnoreNamed) ? 1 : 0;
    bool na = TDCode(a) == tc::Named, nb = TDCode(b) == tc::Named;
    if (na && nb) {
        int32_t m = lm;
        if (!(options & kTDCmpIgnoreNamedWord) && TDGetI32(a, 4) != TDGetI32(b, 4)) m |= w;
        if (PStrCmp(a + 8, b + 8)) m |= w;
        return m | TDCompareEx(NamedInner(a), NamedInner(b), options);
    }
    // A name on one side only costs w, and just that side is peeled; a wrapper inside a wrapper
    // comes through here again.
    if (na) return lm | w | TDCompareEx(NamedInner(a), b, options);
    if (nb) return lm | w | TDCompareEx(a, NamedInner(b), options);
    // Tested before the switch on a's code because a may be of another type altogether, such as an
    // array that coerces to the waveform.
    if (TDCode(b) == tc::WDT) return lm | TDCompareWDT(a, b, options);
    if (TDCode(b) == tc::OleVariant && Word4(b) == 1)
        return (options & kTDCmpVariantOK) ? lm | kTDDiffCoercible : kTDDiffIncompatible;
    uint32_t c1 = TDCode(a), c2 = TDCode(b);
    if (options & kTDCmpBooleanU8) {
        // Only the local codes change, which sends a Boolean to the numeric comparison: against U8
        // it then shows no difference, against I16 it is coercible.
        if (c1 == tc::Boolean) c1 = tc::U8;
        if (c2 == tc::Boolean) c2 = tc::U8;
    }
    const int32_t bad = lm | kTDDiffIncompatible;
    switch (c1) {
        case tc::OldBoolean:
            DBAssert(kSrc, __LINE__, "TDCompareEx: OldBoolean", kEmptyCtx);
            return c1 == c2 ? lm : bad;
        case tc::Void:
        case tc::Boolean: return c1 == c2 ? lm : bad;
        case tc::String:
        case tc::StrSlice: {
            int32_t m = lm;
            if (IsStringOrSlice(c2)) {
                if (c1 != c2 && !(options & kTDCmpIgnoreLength)) m |= kTDDiffLength;
            } else if (c2 == tc::DAQChannel) {
                m |= kTDDiffStringDAQ;
            } else if (c2 == tc::Refnum && (Word4(b) == 14 || Word4(b) == 15)) {
                m |= kTDDiffCoercible;
            } else {
                return bad;
            }
            int32_t l1 = TDGetI32(a, 4), l2 = TDGetI32(b, 4);
            // kTDCmpIgnoreLength forgives a difference only if at least one side is unbounded.
            // With the option, -1 against 0x8000000A passes, but 0x8000000A against 0x80000014 is
            // still reported.
            if (l1 != l2 && ((Bounded(l1) && Bounded(l2)) || !(options & kTDCmpIgnoreLength))) m |= kTDDiffLength;
            return m;
        }
        case tc::DAQChannel: {
            int32_t m = lm;
            if (c2 == tc::String)
                m |= kTDDiffStringDAQ;
            else if (c2 == tc::StrSlice)
                m |= kTDDiffStringDAQ | kTDDiffLength;
            else if (c2 != tc::DAQChannel)
                return bad;
            if (TDGetI32(a, 4) != TDGetI32(b, 4)) m |= kTDDiffLength;
            return m;
        }
        case tc::AZHandle: return c1 == c2 && TDGetU16(a, 4) == TDGetU16(b, 4) ? lm : bad;
        case tc::Path:
        case tc::String33:
            if (c1 != c2) return bad;
            return TDGetI32(a, 4) == TDGetI32(b, 4) ? lm : lm | kTDDiffLength;
        case tc::Array:
        case tc::ArraySlice: {
            if (!IsArrayOrSlice(c2)) return bad;
            int32_t m = lm;
            if (c1 != c2 && !(options & kTDCmpIgnoreLength)) m |= kTDDiffLength;
            int32_t n1 = TDGetU16(a, 4), n2 = TDGetU16(b, 4);
            if (n1 != n2) m |= kTDDiffDims;
            // With different dimension counts only the shared dimensions are compared, and
            // kTDDiffDims stands for the rest; the elements are compared in either case.
            for (int32_t i = 0; i < n1 && i < n2; ++i) {
                int32_t d1 = TDGetI32(a, 6 + 4 * i), d2 = TDGetI32(b, 6 + 4 * i);
                if (d1 != d2 && ((Bounded(d1) && Bounded(d2)) || !(options & kTDCmpIgnoreLength))) m |= kTDDiffLength;
            }
            return m | TDCompareEx(ArrayElem(a), ArrayElem(b), options);
        }
        case tc::Cluster:
        case tc::Union: {
            if (c1 != c2) return bad;
            int32_t n = TDGetU16(a, 4);
            if (n != TDGetU16(b, 4)) return lm | kTDDiffCount;
            return lm | CompareElements(a + 6, b + 6, n, options);
        }
        case tc::WDT: return lm | TDCompareWDT(a, b, options);
        case tc::FixedBlock: return c1 == c2 && TDGetI32(a, 4) == TDGetI32(b, 4) ? lm : bad;
        case tc::OpaqueBlock:
            return c1 == c2 && TDGetI32(a, 4) == TDGetI32(b, 4) && TDGetU16(a, 8) == TDGetU16(b, 8) ? lm : bad;
        case tc::Wrap61:
        case tc::Wrap62: return c1 == c2 ? lm | TDCompareEx(a + 4, b + 4, options) : bad;
        case tc::Refnum: return CompareRefnum(a, b, c2, options, lm);
        case tc::OleVariant:
            if (c1 != c2) return bad;
            if (Word4(a) != 1) {
                DBAssert(kSrc, __LINE__, "TDCompareEx: OleVariant of a kind other than 1", kEmptyCtx);
                return lm;
            }
            return Word4(a) == Word4(b) ? lm : bad;
        case tc::ConPane: {
            if (c1 != c2) return bad;
            // The count at 4 and a word at 6 are followed by one flag word per element from 8 and
            // then the element TDs, which for 3 elements begin at 8 + 6 = 14.
            int32_t n = TDGetU16(a, 4);
            if (n != TDGetU16(b, 4)) return lm | kTDDiffCount;
            int32_t m = lm;
            bool loose = options & kTDCmpLoosePanes;
            // The word at 2 includes the TD's flag byte and with it the label flag, so without
            // kTDCmpLoosePanes a labelled pane differs from the same pane unlabelled.
            if (!loose && TDGetU16(a, 2) != TDGetU16(b, 2)) m |= kTDDiffPane;
            if (TDGetU16(a, 6) != TDGetU16(b, 6)) m |= kTDDiffPane;
            // A loose comparison looks at only two bits of each element's flag word, 0x1000 and
            // 0x0100.
            uint32_t flagMask = loose ? 0x1100 : 0xFFFF;
            for (int32_t i = 0; i < n; ++i)
                if ((TDGetU16(a, 8 + 2 * i) ^ TDGetU16(b, 8 + 2 * i)) & flagMask) m |= kTDDiffPane;
            return m | CompareElements(a + 8 + 2 * n, b + 8 + 2 * n, n, options);
        }
        case tc::Named: DBAssert(kSrc, __LINE__, "TDCompareEx: named wrapper", kEmptyCtx); return lm;
        case tc::CodeF2:
            if (c1 != c2) return bad;
            return TDGetI32(a, 4) == TDGetI32(b, 4) ? lm : lm | kTDDiffMinor;
        default:
            if (TDIsNumericCode(c1) && TDIsNumericCode(c2)) return lm | CompareNumeric(a, b, c1, c2);
            if (c1 == tc::QvVariant) {
                if (c2 == tc::QvVariant) return lm;
                return (options & kTDCmpVariantOK) ? lm | kTDDiffCoercible : bad;
            }
            if (c1 == c2) return lm;
            // The same pair in the other order is accepted at the top of CompareRefnum.
            if ((options & kTDCmpRefnumU32) && c1 == tc::U32 && c2 == tc::Refnum) return lm;
            return bad;
    }
}

int32_t TDCompare(const TD* a, const TD* b) { return TDCompareEx(a, b, 0); }
int32_t TDCompareVariantOK(const TD* a, const TD* b) { return TDCompareEx(a, b, kTDCmpVariantOK); }
int32_t TDCompareNoNames(const TD* a, const TD* b) { return TDCompareEx(a, b, kTDCmpIgnoreNamed); }
int32_t TDCompareNoNamesLoose(const TD* a, const TD* b) {
    return TDCompareEx(a, b, kTDCmpIgnoreNamed | kTDCmpLoosePanes);
}

namespace {
// A one- or two-dimensional array (or array slice) whose element is not a
// waveform: its element, else null.
const TD* WaveformLikeArrayElem(const TD* td, int32_t dims) {
    if (!IsArrayOrSlice(TDCode(td)) || TDGetU16(td, 4) != dims) return nullptr;
    const TD* e = ArrayElem(td);
    // Names are looked through only for the waveform test; the element is returned with its
    // wrapper, so the later comparison still weighs the name.
    return TDCode(SkipNamed(e)) == tc::WDT ? nullptr : e;
}
// The samples' element TD of a waveform kind (DBL, I16, U8, DBL).
const TD* WaveformSampleTD(uint32_t kind) {
    switch (kind) {
        case 1:
        case 4: return BuiltinTDs[10];
        case 2: return BuiltinTDs[2];
        case 3: return BuiltinTDs[5];
        default: return nullptr;
    }
}
}  // namespace

int32_t TDCompareWDT(const TD* a, const TD* b, int32_t options) {
    a = SkipNamed(a);
    b = SkipNamed(b);
    uint32_t k1 = TDCode(a) == tc::WDT ? TDGetU16(a, 4) : 0;
    uint32_t k2 = TDCode(b) == tc::WDT ? TDGetU16(b, 4) : 0;
    // Waveforms of one kind are equal by their kind word alone, and their inner TDs are not
    // compared. Testing k2 keeps two TDs that are no waveforms, both 0, from passing as equal.
    if (k2 != 0 && k1 == k2) return 0;
    bool variantOK = options & kTDCmpVariantOK;
    if (!variantOK && (k1 == 0 || k2 == 0)) return kTDDiffIncompatible;
    if (k2 != 0) {
        if (TDCode(a) == tc::QvVariant && variantOK) return kTDDiffCoercible;
        switch (k2) {
            case 1:
            case 2: {
                // Kinds 1 and 2 coerce to each other, whatever their inner TDs hold.
                if (k1 == (k2 == 1 ? 2u : 1u)) return kTDDiffCoercible;
                const TD* y = WaveformSampleTD(k2);
                const TD* e = WaveformLikeArrayElem(a, 1);
                // Without a fitting array, a itself is compared with the sample type, so a single
                // number is accepted too. The coercible bit is added even to a perfect match: a
                // DBL array against kind 1 never answers 0.
                return TDCompareEx(y, e ? e : a, options) | kTDDiffCoercible;
            }
            case 3:
            case 4: {
                // Kind 3 needs a two-dimensional array and kind 4 a one-dimensional one; unlike
                // kinds 1 and 2, neither accepts a single number.
                const TD* e = WaveformLikeArrayElem(a, k2 == 3 ? 2 : 1);
                return e ? TDCompareEx(WaveformSampleTD(k2), e, options) | kTDDiffCoercible : kTDDiffIncompatible;
            }
            default: return kTDDiffIncompatible;
        }
    }
    // Here b is no waveform. If a is none either, k1 is 0, y comes back null and the answer is
    // incompatible.
    const TD* e = WaveformLikeArrayElem(b, k1 == 3 ? 2 : 1);
    const TD* y = WaveformSampleTD(k1);
    return e && y ? TDCompareEx(y, e, options) | kTDDiffCoercible : kTDDiffIncompatible;
}

// ---- copy without the label ----

namespace {
// The inner TDs that the copy normalises: the offset of the first and how
// many follow back to back.
struct Inner {
    int32_t first;
    int32_t count;
};
Inner InnerTDs(const TD* td) {
    switch (TDCode(td)) {
        case tc::Array:
        case tc::Array41:
        case tc::ArraySlice: return {6 + 4 * TDGetU16(td, 4), 1};
        case tc::Cluster:
        case tc::Union: return {6, TDGetU16(td, 4)};
        case tc::WDT: return {6, 1};
        case tc::ConPane: return {8 + 2 * TDGetU16(td, 4), TDGetU16(td, 4)};
        case tc::Refnum: {
            uint32_t kind = Word4(td);
            if (kind == 1 && TDIsWellFormed(td + 6)) return {6, 1};
            if (kind == 8) {
                uint32_t cls = TDGetU16(td, 6);
                const TD* block = td + 8;
                if ((cls == 2 && TDCode(block) == tc::ConPane) || (cls != 1 && OMClassFlag(cls) && TDGetU16(block, 2)))
                    return {8, 1};
            }
            return {0, 0};
        }
        // A named wrapper also ends up without an inner TD here, which is why CopyStrip finds that
        // one itself.
        default: return {0, 0};
    }
}

// Copies (dest non-null) or measures the copy; the source is read ahead of
// every write, and no part is written beyond where its source began.
int32_t CopyStrip(const TD* td, TD* dest, bool strip) {
    int32_t size = TDSize(td);
    int32_t end = size;
    if (strip) {
        ConstPStr label = LabelOf(td);
        // A stripped copy ends where the label starts, so nothing from the label onwards is taken
        // over.
        if (label) end = static_cast<int32_t>(label - td);
    }
    bool named = TDCode(td) == tc::Named;
    Inner in = named ? Inner{static_cast<int32_t>(NamedInner(td) - td), 1} : InnerTDs(td);
    int32_t out;
    int32_t tail;  // offset of the bytes after the inner TDs
    if (in.count == 0 && !named) {
        out = end;
        tail = end;
        if (dest) memmove(dest, td, static_cast<size_t>(end));
    } else {
        if (dest) memmove(dest, td, static_cast<size_t>(in.first));
        out = in.first;
        const TD* p = td + in.first;
        for (int32_t i = 0; i < in.count; ++i) {
            // Worked out before the recursive copy, which may overwrite p's size word when dest
            // lies in the same buffer.
            const TD* next = p + TDSize(p);
            // The caller's strip is not handed down: only the TD directly inside a named wrapper
            // loses its label, while cluster elements keep theirs.
            out += CopyStrip(p, dest ? dest + out : nullptr, named);
            p = next;
        }
        tail = static_cast<int32_t>(p - td);
    }
    // The bytes behind the last inner TD, such as the label. If the inner TDs end at 30 in a TD of
    // 40 bytes with its label at 30, a plain copy adds 10 bytes and a stripped one none.
    int32_t rest = end > tail ? end - tail : 0;
    if (dest && rest) memmove(dest + out, td + tail, static_cast<size_t>(rest));
    out += rest;
    if (dest) {
        TDPutU16(dest, 0, static_cast<uint16_t>(out));
        // Bytes left behind a named wrapper's inner TD are marked as a label. This has to come
        // before the strip line, which clears the flag again.
        if (named && rest) dest[3] |= kTDLabelFlag;
        if (strip) dest[3] &= static_cast<uint8_t>(~kTDLabelFlag);
    }
    return out;
}
}  // namespace

// A null dest only measures, by the same walk as the copy, so the answer is the size that the copy
// will have.
uint16_t TDCopyStripName(const TD* td, TD* dest, int32_t strip) {
    return static_cast<uint16_t>(CopyStrip(td, dest, strip != 0));
}

// ---- type map size ----

MgErr TDMapSize(UHandle h, int32_t* size) {
    *size = 0;
    if (!h || !*h) return mgArgErr;
    const TD* td = *h;
    int32_t s = TDSize(td);
    // 0xFFFF stands for a TD too large for its 16-bit size word; its real size has to be summed
    // from its elements.
    if (s != 0xFFFF) {
        *size = s;
        return noErr;
    }
    if (TDCode(td) != tc::Cluster) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "TDMap Handle doesn't appear to be a cluster!");
        return mgArgErr;
    }
    // The walk stays inside the handle.
    int64_t limit = AZGetHandleSize(h), total = 6;
    for (int32_t i = 0, n = TDGetU16(td, 4); i < n; ++i) {
        if (total + 4 > limit) return mgArgErr;
        total += TDSize(td + total);
    }
    // The loop checks only that each size word can be read, so the last element may still run past
    // the handle.
    if (total > limit) return mgArgErr;
    *size = static_cast<int32_t>(total);
    return noErr;
}

// ---- the older string form ----

namespace {
int32_t FormOf(const uint8_t* p, int64_t length, int32_t depth);

// An inner TD at off, read no further than its parent's end.
int32_t InnerForm(const uint8_t* p, int64_t length, int32_t size, int64_t off, int32_t depth) {
    // An off beyond the end gives a negative room, which FormOf refuses before reading: size 20,
    // length 12 and off 14 give -2.
    int64_t room = (size < length ? size : length) - off;
    return FormOf(p + off, room, depth + 1);
}

int32_t FormOf(const uint8_t* p, int64_t length, int32_t depth) {
    if (length < 4) return kTDFormMalformed;
    int32_t size = TDGetU16(p, 0);
    if (length < size || size < 4 || depth > kFormMaxDepth) return kTDFormMalformed;
    uint32_t code = p[2];
    bool labelled = p[3] & kTDLabelFlag;
    switch (code) {
        // One OldBoolean settles the older form, and one Boolean or Named the current one, without
        // a look at any string.
        case tc::OldBoolean: return kTDFormOlder;
        case tc::Boolean:
        case tc::Named: return kTDFormCurrent;
        case tc::String:
        case tc::Path:
        case tc::String33:
        case tc::DAQChannel: {
            // Without a label only the length word can follow the 4-byte header, so the size alone
            // decides.
            if (!labelled) return size == 4 ? kTDFormOlder : size == 8 ? kTDFormCurrent : kTDFormMalformed;
            // A labelled string in the current form needs 4 bytes of header, 4 of length word and
            // at least 2 of label, so anything shorter is older.
            if (size < 10) return kTDFormOlder;
            // Bytes of the label are swapped in pairs: its length byte is at
            // 4 or 5 in the older form, at 9 in the current one.
            bool older = size == 4 + ((p[4] + 2) & ~1) || size == 4 + ((p[5] + 2) & ~1);
            // A label of n characters takes (n + 2) & ~1 bytes with its length byte, so 3
            // characters make a current TD of 8 + 4 = 12. A length word of -1 puts 0xFF at 4 and
            // 5, which fits the older form only at size 260.
            bool newer = size == 8 + ((p[9] + 2) & ~1);
            if (older && newer) return kTDFormMalformed;
            return older ? kTDFormOlder : newer ? kTDFormCurrent : kTDFormUndecided;
        }
        case tc::Array:
            if (size < 6) return kTDFormMalformed;
            return InnerForm(p, length, size, 6 + 4 * TDGetU16(p, 4), depth);
        case tc::Wrap61:
        case tc::Wrap62: return InnerForm(p, length, size, 4, depth);
        case tc::Cluster:
        case tc::Union:
        case tc::ConPane: {
            if (size < (code == tc::ConPane ? 8 : 6)) return kTDFormMalformed;
            int32_t n = TDGetU16(p, 4);
            int64_t off = code == tc::ConPane ? 8 + 2 * n : 6;
            int32_t result = 0;
            for (int32_t i = 0; i < n; ++i) {
                int32_t r = InnerForm(p, length, size, off, depth);
                // The first clear answer ends the walk, malformed included; an undecided element
                // counts only if no clearer one follows.
                if (r != 0 && r != kTDFormUndecided) return r;
                if (r == kTDFormUndecided) result = kTDFormUndecided;
                // FormOf has just accepted this element, so its size word is readable and at least
                // 4, and the walk moves on.
                off += TDGetU16(p + off, 0);
            }
            return result;
        }
        case tc::Refnum: {
            if (size < 6) return kTDFormMalformed;
            uint32_t kind = TDGetU16(p, 4);
            if (kind == 1) return InnerForm(p, length, size, 6, depth);
            return kind == 7 || kind == 8 || kind == 9 || kind == 13 || kind == 15 ? kTDFormCurrent : 0;
        }
        // 0 means that this type looks the same in both forms and leaves the decision to its
        // neighbours.
        default: return 0;
    }
}

bool TakesLengthWord(uint32_t code) {
    return code == tc::String || code == tc::Path || code == tc::String33 || code == tc::DAQChannel;
}

// The string TDs below td that take a length word, as the conversion walks.
template <class Visit>
void ForInner(TD* td, Visit visit) {
    // Hands visit the first inner TD and how many lie back to back. Counting and converting share
    // this walk, so a container added here is covered by both.
    switch (TDCode(td)) {
        case tc::Array: visit(const_cast<TD*>(ArrayElem(td)), 1); break;
        case tc::Cluster:
        case tc::Union: visit(td + 6, TDGetU16(td, 4)); break;
        case tc::ConPane: visit(td + 8 + 2 * TDGetU16(td, 4), TDGetU16(td, 4)); break;
        case tc::Wrap61:
        case tc::Wrap62: visit(td + 4, 1); break;
        case tc::Refnum:
            if (Word4(td) == 1) visit(td + 6, 1);
            break;
        case tc::Named: visit(const_cast<TD*>(NamedInner(td)), 1); break;
        default: break;
    }
}

int32_t CountLengthWords(TD* td) {
    int32_t n = TakesLengthWord(TDCode(td)) ? 1 : 0;
    ForInner(td, [&](TD* p, int32_t count) {
        for (int32_t i = 0; i < count; ++i, p += TDSize(p)) n += CountLengthWords(p);
    });
    return n;
}

// Adds (grow) or removes the length words below td, moving the rest of the
// buffer up to *end; answers how many.
int32_t ConvertStrings(TD* td, uint8_t** end, bool grow, bool top) {
    int32_t n = 0;
    if (TakesLengthWord(TDCode(td))) {
        if (grow) {
            // Moves this string's label and every TD behind it up by 4 to open a gap at 4. *end
            // has to move along, or the next string would leave the last bytes behind.
            memmove(td + 8, td + 4, static_cast<size_t>(*end - (td + 4)));
            TDPutI32(td, 4, -1);
            *end += 4;
        } else {
            // The old length word is lost here: a bounded string that is later grown again comes
            // back with -1.
            memmove(td + 4, td + 8, static_cast<size_t>(*end - (td + 8)));
            *end -= 4;
        }
        n = 1;
    }
    // The size word of such a cluster is only a mark, so its new size is summed from the 6-byte
    // header and the converted elements.
    bool wide = top && TDSize(td) == 0xFFFF && TDCode(td) == tc::Cluster;
    int32_t walked = 6;
    ForInner(td, [&](TD* p, int32_t count) {
        for (int32_t i = 0; i < count; ++i, p += TDSize(p)) {
            // Must come before p's size is read, both for the sum and for the step to the next
            // element, because it rewrites that size.
            n += ConvertStrings(p, end, grow, false);
            walked += TDSize(p);
        }
    });
    // Each added or removed word changes every enclosing size by 4: a cluster of two unlabelled
    // strings grows from 6 + 8 = 14 to 22 bytes.
    int32_t size = wide ? walked : TDSize(td) + (grow ? 4 : -4) * n;
    // An outermost TD above 0xFFFE gets the mark 0xFFFF that TDMapSize resolves, and one that
    // shrinks below it gets a plain size again.
    if (n || wide) TDPutU16(td, 0, static_cast<uint16_t>(top && size > 0xFFFE ? 0xFFFF : size));
    return n;
}
}  // namespace

int32_t TDStringFormOf(const uint8_t* bytes, int32_t length) { return FormOf(bytes, length, 1); }

// The caller must know which form the handle holds, as TDStringFormOf can tell: words are added or
// removed by type code alone, so growing the same TD twice would add a second word to each string.
MgErr TDConvertStringForm(UHandle h, int32_t toOlder) {
    if (!h || !*h) return mgArgErr;
    int32_t hsize = DSGetHandleSize(h);
    int32_t words = TDGetI32(*h, 0);
    // The count is in 16-bit words after a 4-byte prefix, so 10 words need 24 bytes. The product
    // is taken in 64 bits so that a huge count cannot wrap and pass.
    if (words < 2 || 4 + 2 * static_cast<int64_t>(words) > hsize) return mgArgErr;
    TD* td = *h + 4;
    int32_t count = CountLengthWords(td);
    if (count == 0) return noErr;
    if (!toOlder) {
        // Room is made before any byte moves, so a failure here leaves the TD as it was.
        MgErr err = DSSetHandleSize(h, hsize + 4 * count);
        if (err) return err;
        // The resize may have moved the block, so the pointer is taken anew.
        td = *h + 4;
        uint8_t* end = td + 2 * words;
        ConvertStrings(td, &end, true, true);
        // Each 4-byte length word counts as two 16-bit words.
        TDPutI32(*h, 0, words + 2 * count);
        return noErr;
    }
    uint8_t* end = td + 2 * words;
    ConvertStrings(td, &end, false, true);
    TDPutI32(*h, 0, words - 2 * count);
    // The handle shrinks only after the bytes have moved down; an error from this call still
    // leaves the TD converted.
    return DSSetHandleSize(h, hsize - 4 * count);
}

// ---- charts and class refnums ----

namespace {
const TD* ChartHistoryArray(const TD* chart) {
    const TD* e0 = NthTDPtr(chart, 0);
    return e0 ? NthTDPtr(e0, 3) : nullptr;
}
}  // namespace

MgErr ChartDataPtr(UHandle dataSpace, int32_t recordOffset, int32_t* out, const TD* block, int32_t tdOffset) {
    if (!out) {
        DBAssert(kSrc, __LINE__, "ChartDataPtr: no place for the offset", kEmptyCtx);
        return mgArgErr;
    }
    // With a data space, the lookup supplies block and tdOffset in place of the caller's values;
    // the offset answered below is relative to that block.
    if (dataSpace && DSControlTDRef(dataSpace, recordOffset, &block, &tdOffset)) return mgArgErr;
    const TD* history = ChartHistoryArray(block + tdOffset);
    if (!history) return mgArgErr;
    *out = static_cast<int32_t>(ArrayElem(history) - block);
    return noErr;
}

int32_t ChartHistoryLength(const TD* chart) {
    const TD* history = ChartHistoryArray(chart);
    // The mask drops the top bit of the first dimension's word, so 0x80000400 gives a length of
    // 1024.
    return history ? TDGetI32(history, 6) & 0x7FFFFFFF : 0;
}

namespace {
uint32_t Word(const TD* p, int32_t off, bool big) { return big ? (p[off] << 8 | p[off + 1]) : TDGetU16(p, off); }

int32_t ContainsClassRefnum(const TD* td, bool big) {
    // Code and flags share one 16-bit word, so the code byte sits at 2 in native order and at 3 in
    // big-endian order.
    uint32_t code = big ? td[3] : td[2];
    auto each = [&](const TD* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, p += Word(p, 0, big))
            if (ContainsClassRefnum(p, big)) return 1;
        return 0;
    };
    switch (code) {
        case tc::Array:
        case tc::ArraySlice: return ContainsClassRefnum(td + 6 + 4 * Word(td, 4, big), big);
        case tc::Cluster:
        case tc::Union: return each(td + 6, Word(td, 4, big));
        case tc::Wrap61:
        case tc::Wrap62:
        case tc::Wrap83: return ContainsClassRefnum(td + 4, big);
        // The name is plain bytes in either order, padded to an even size: 5 characters take 6
        // bytes and put the inner TD at 14.
        case tc::Named: return ContainsClassRefnum(td + 8 + ((td[8] + 2) & ~1), big);
        case tc::ConPane: return each(td + 8 + 2 * Word(td, 4, big), Word(td, 4, big));
        case tc::Refnum: {
            uint32_t kind = Word(td, 4, big);
            // Bytes 6 and 7 are read singly at fixed places, so this test does not depend on the
            // byte order.
            if (kind == 7 && td[7] >= 16) return td[6] == 0x31 || td[6] == 0x45 ? 0 : 1;
            if (kind == 1) return ContainsClassRefnum(td + 6, big);
            // The inner TD begins at 8, which puts its code byte at 10 or 11 by the same rule as
            // above.
            if (kind == 8 && Word(td, 6, big) == 2 && (big ? td[11] : td[10]) == tc::ConPane)
                return ContainsClassRefnum(td + 8, big);
            return 0;
        }
        default: return 0;
    }
}
}  // namespace

int32_t TDContainsClassRefnum(const TD* td, int32_t bigEndian) { return ContainsClassRefnum(td, bigEndian != 0); }
