// The variant object, its core operations, the 0x53 hooks and the variant
// entries of the callback table (qvvariant.h).
#include "qvsource/data/qvvariant.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstring.h"
#include "mgsource/numkind.h"
#include "mgsource/outputs.h"
#include "qvsource/data/arrayresize.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/coerce.h"
#include "qvsource/data/datacompare.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariantiface.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"

namespace {

// Holds a value of any type as a private copy of its type descriptor, a data block laid out by
// that descriptor and an optional attribute list. Values enter through SetData and leave through
// GetData, which copies, coerces or looks into a nested variant. The hook functions give the
// generic data operations the same object through a pointer slot, where null stands for the empty
// variant. InitQvVariants puts them into gDataHooks and ExitQvVariants puts the defaults back. The
// flat handle functions at the end carry a type and its value in two separate handles.
constexpr char kSrc[] = "QvVariant";

// {i16 size 28, Array, 1 dim of -1, {i16 18, Cluster, 2, String(-1), variant}}
alignas(4) constexpr uint8_t kAttributeListTDBytes[28] = {
    28, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF,  //
    18, 0, 0x50, 0, 2, 0,                          //
    8,  0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF,        //
    4,  0, 0x53, 0};

const TD* VoidTD() { return BuiltinTDs[0]; }

void Check(bool ok, int32_t line, const char* msg) {
    if (!ok) DBAssert(kSrc, line, msg, kEmptyCtx);
}

// A TD without data is allowed: the form reader leaves data null when the type has size 0. Only
// the reverse breaks the rule, since nothing could then dispose the block.
void CheckInvariants(const QvVariant* v, int32_t line) {
    Check(!v->data || v->td, line, "data without a TD");
    Check(!v->attributes || *v->attributes, line, "attribute list without a master pointer");
}

// Frees a value block and the TD copy it was made with.
void FreeValue(TD* td, uint8_t* data) {
    // The data goes first because DisposeData walks it with the TD, which must still be there.
    if (data) {
        DisposeData(td, data, data + DataSize(td));
        DSDisposePtr(data);
    }
    if (td) DSDisposePtr(td);
}

// When the held type, names skipped, is itself a variant, the data block holds a pointer to it.
// The result stays owned by the outer variant and is null for an empty inner one.
QvVariant* InnerVariant(const QvVariant& v) {
    if (!v.td || TDCode(TDSkipNamed(v.td).Get()) != tc::QvVariant) return nullptr;
    QvVariant* inner;
    memcpy(&inner, v.data, sizeof inner);
    return inner;
}

// Slots are read and written with memcpy, so a slot inside packed data need not be aligned for a
// pointer.
QvVariant* ReadPtr(QvVariant* const* at) {
    QvVariant* v;
    memcpy(&v, at, sizeof v);
    return v;
}
void WritePtr(QvVariant** at, QvVariant* v) { memcpy(at, &v, sizeof v); }

// ---- the entries of the hook table ----
int32_t HookDestroy(QvVariant** at) {
    // The size is taken before the object is destroyed, as it is computed from its TD, data and
    // attributes.
    int32_t freed = QvVariantMemSize(ReadPtr(at));
    DisposeQvVariantAt(at);
    return freed;
}
// Unlike HookDestroy this keeps the object in its slot, so the result is only the difference
// between the sizes before and after.
int32_t HookClear(QvVariant** at) {
    QvVariant* v = ReadPtr(at);
    if (!v) return 0;
    int32_t before = QvVariantMemSize(v);
    v->Clear();
    return before - QvVariantMemSize(v);
}

// A null source empties the slot instead of making an empty object there. A new object is written
// to the slot before the copy, so when AssignFrom fails the slot still owns it, emptied.
MgErr CopyHook(const QvVariant* src, QvVariant** dst) {
    if (!dst) return mgArgErr;
    if (!src) return DisposeQvVariantAt(dst);
    QvVariant* d = ReadPtr(dst);
    if (!d) {
        d = NewQvVariant();
        if (!d) return mFullErr;
        WritePtr(dst, d);
    }
    return d->AssignFrom(*src);
}

MgErr SetFromDataHook(const void* data, const TD* const* tdBlock, int32_t tdOffset, QvVariant** dst) {
    if (!dst) return mgArgErr;
    QvVariant* d = ReadPtr(dst);
    if (!d) {
        d = NewQvVariant();
        if (!d) return mFullErr;
        WritePtr(dst, d);
    }
    MgErr err = d->SetData(data, TDFromRef(tdBlock, tdOffset), false);
    // Runs after a failure too, so that an object made just above and never filled does not stay
    // in the slot.
    QvVariantNullIfEmpty(dst);
    return err;
}

// With dst null this only answers whether the value could be delivered as that type. Otherwise a
// failure resets dst to its default value, so no half-written data is left.
MgErr GetDataHook(const QvVariant* v, void* dst, const TD* const* tdBlock, int32_t tdOffset) {
    const TD* td = TDFromRef(tdBlock, tdOffset);
    MgErr err = QvVariantOrEmpty(v).GetData(dst, td);
    if (!dst) return err;
    if (err != noErr) {
        ResetData(td, dst);
    } else if (TDCode(TDSkipNamed(td).Get()) == tc::QvVariant) {
        QvVariantNullIfEmpty(static_cast<QvVariant**>(dst));
    }
    return err;
}

// Stands in for a null pointer in the functions that only read. It is shared, so nothing may write
// to it.
const QvVariant kEmptyVariant;

// Swaps the two bytes of each 16-bit word, so a second call restores the first state.
void SwapWords(TD* td, int32_t size) {
    for (int32_t i = 0; i + 1 < size; i += 2) std::swap(td[i], td[i + 1]);
}

// The TD of a flat-TD handle ({i32 word count; the TD in flat form}) in a
// new block in native form, or null. The TD is checked whole before any
// walker sees it.
MgErr TDFromFlatHandle(UHandle h, TD** out) {
    *out = nullptr;
    if (!h || !*h) return mgArgErr;
    int64_t have = DSGetHandleSize(h);
    int32_t words;
    memcpy(&words, *h, 4);
    if (have < 8) return mgArgErr;
    int32_t size = TDGetU16(*h + 4, 0);
    // The word count, the TD's own size word and the handle must agree: 14 words need a size word
    // of 28 and a handle of at least 32 bytes. The 64-bit arithmetic keeps a huge count from
    // wrapping into a match.
    if (size != 2 * static_cast<int64_t>(words) || size < 4 || 4 + static_cast<int64_t>(size) > have) return mgArgErr;
    TD* td = DSNewPClr(size);
    if (!td) return mFullErr;
    memcpy(td, *h + 4, static_cast<size_t>(size));
    // TDValidate is asked to check standard order, so the words are swapped for the check and
    // swapped back before the conversion from flat form.
    SwapWords(td, size);
    MgErr err = TDValidate(td, size, kTDStandardOrder, gQVRTVersion, 1);
    SwapWords(td, size);
    if (err == noErr) {
        TDToFlatForm(td, 0);
        // This test walks the TD, so it comes only after validation and conversion to native form.
        if (QvVariantTDRefused(td)) err = mgArgErr;
    }
    if (err != noErr) {
        DSDisposePtr(td);
        return err == mFullErr ? mFullErr : mgArgErr;
    }
    *out = td;
    return noErr;
}

// The value of the flat-data handle read with the TD into a new block:
// the block, or null with the error (1 when the bytes are too few).
MgErr ValueFromFlatHandle(UHandle h, const TD* td, uint8_t** out) {
    *out = nullptr;
    int32_t size = DataSize(td);
    const uint8_t* base = h && *h ? *h + 4 : nullptr;
    // A type of size 0 needs no bytes, so a missing data handle is an error only for the others.
    if (!base && size > 0) return mgArgErr;
    int32_t available = 0;
    if (base) {
        memcpy(&available, *h, 4);
        // The stored length is not taken at its word: a handle of 12 bytes that claims 100 gives
        // 8, and a negative claim gives 0.
        available = std::clamp<int32_t>(available, 0, std::max(DSGetHandleSize(h) - 4, 0));
    }
    // At least one byte is allocated, so a non-null block means success even for a type of size 0.
    uint8_t* block = DSNewPClr(std::max(size, 1));
    if (!block) return mFullErr;
    int32_t used = base ? UnFlattenChecked(base, 0, td, block, available, 0) : 0;
    if (used < 0 || used > available) {
        // A failed read may already have made handles inside the block, so its contents are freed
        // before the block.
        FreeData(td, block);
        DSDisposePtr(block);
        return mgArgErr;
    }
    *out = block;
    return noErr;
}

}  // namespace

const TD* const kQvAttributeListTD = kAttributeListTDBytes;

// ---- the object ----
QvVariant::QvVariant()
    : iface(&kQvVariantIface), td(nullptr), data(nullptr), attributes(nullptr), refCount(1), lockCount(0) {}

// Delegating to the default constructor makes the object complete first, so the destructor runs if
// the body throws.
QvVariant::QvVariant(const QvVariant& src) : QvVariant() {
    MgErr err = AssignFrom(src);
    if (err != noErr) throw QVExcept(err, "copying a variant", kSrc, __LINE__);
}

QvVariant& QvVariant::operator=(const QvVariant& src) {
    MgErr err = AssignFrom(src);
    if (err != noErr) throw QVExcept(err, "assigning a variant", kSrc, __LINE__);
    return *this;
}

QvVariant::~QvVariant() {
    CheckInvariants(this, __LINE__);
    FreeAttributes();
    FreeValue(td, data);
    td = nullptr;
    data = nullptr;
}

// The Void path of SetData frees the value and attributes and allocates nothing, so clearing
// cannot run out of memory.
MgErr QvVariant::Clear() { return SetData(nullptr, VoidTD(), false); }

const TD* QvVariant::GetTD() const { return td ? td : VoidTD(); }

// The new TD and data are built completely before the old ones are freed. An error while building
// therefore leaves the old value in place, and value may point into the variant's own data. The
// attributes are the exception: unless kept, they go before anything is allocated.
MgErr QvVariant::SetData(const void* value, const TD* valueTD, Bool32 keepAttributes) {
    CheckInvariants(this, __LINE__);
    if (!valueTD) {
        Check(false, __LINE__, "SetData: no TD");
        return mgArgErr;
    }
    if (!keepAttributes) FreeAttributes();
    const TD* inner = TDSkipNamed(valueTD).Get();
    // Void is stored as null td and data, never as a copy of the Void TD; GetTD supplies the TD
    // again.
    if (TDCode(inner) == tc::Void) {
        FreeValue(td, data);
        td = nullptr;
        data = nullptr;
        return noErr;
    }
    int32_t tdSize = TDSize(valueTD);
    TD* newTD = DSNewPtr(tdSize);
    if (!newTD) return mFullErr;
    memcpy(newTD, valueTD, static_cast<size_t>(tdSize));
    // A variant never holds a slice: it stores the string it describes.
    int32_t innerAt = static_cast<int32_t>(inner - valueTD);
    bool strSlice = TDCode(inner) == tc::StrSlice;
    // Only the code word after the size word changes, in the copy. It must change before DataSize,
    // so that the block is sized for a string handle and not for a slice.
    if (strSlice) TDPutU16(newTD, innerAt + 2, 0x0030);
    int32_t size = DataSize(newTD);
    uint8_t* newData = DSNewPClr(std::max(size, 1));
    if (!newData) {
        DSDisposePtr(newTD);
        return mFullErr;
    }
    MgErr err;
    if (strSlice) {
        LStrHandle s = nullptr;
        err = CopyStrSliceToLStr(static_cast<const StrSlice*>(value), &s);
        // The handle is stored even after an error, so that FreeValue disposes whatever was made.
        memcpy(newData, &s, sizeof s);
    } else if (TDCode(inner) == tc::ArraySlice) {
        err = mgNotSupported;
    } else {
        // Fixed strings and arrays are copied into blocks of their capacity,
        // which the default value makes.
        err = TDHasPrealloc(newTD) ? InitData(newTD, newData) : noErr;
        if (err == noErr) err = CopyData(valueTD, value, newData);
    }
    if (err != noErr) {
        FreeValue(newTD, newData);
        return err;
    }
    // Nothing can fail from here on, so the old value may go.
    FreeValue(td, data);
    td = newTD;
    data = newData;
    CheckInvariants(this, __LINE__);
    return noErr;
}

// Tries three ways in turn: a plain copy when the types agree closely enough, a coercion when the
// comparison permits one, then the same request to a nested variant. A null dst runs the same
// tests without writing.
MgErr QvVariant::GetData(void* dst, const TD* dstTD) const {
    CheckInvariants(this, __LINE__);
    if (!dstTD) {
        Check(false, __LINE__, "GetData: no TD");
        return mgArgErr;
    }
    const TD* mine = GetTD();
    int32_t d = TDCompareVariantOK(dstTD, mine);
    // A difference of 0, 1, 0x800 or 0x801 passes this mask. A value such as 0x12 does not, but
    // has bit 0x02 and so is coerced on the next line.
    if ((d & ~0x801) == 0) return dst ? CopyData(dstTD, data, dst) : noErr;
    if (d == 0x10 || d == 0x11 || (d & 0x02)) return dst ? CoerceData(mine, dstTD, data, dst) : noErr;
    // Recursion unwraps one level at a time until a level fits or there is no inner variant.
    if (const QvVariant* inner = InnerVariant(*this)) return inner->GetData(dst, dstTD);
    return vaBadType;
}

MgErr QvVariant::AssignFrom(const QvVariant& src) {
    // Without this test SetData would free the attributes before they could be copied from the
    // same object.
    if (&src == this) return noErr;
    MgErr err = SetData(src.data, src.GetTD(), false);
    // SetData has just dropped the old list, so the copy starts from a null handle.
    if (err == noErr && src.attributes) err = CopyData(kQvAttributeListTD, &src.attributes, &attributes);
    // A value without its attributes would be a partial copy, so any failure leaves the variant
    // empty.
    if (err != noErr) Clear();
    return err;
}

// Orders by type and value first and by attributes only on a tie. A variant with a value sorts
// before an empty one.
int32_t QvVariant::Compare(const QvVariant& a, const QvVariant& b) {
    int32_t r = 0;
    if (a.td && b.td) {
        if (TDCompare(a.td, b.td) == 0) {
            r = CompareData(a.td, a.data, b.data);
        } else {
            int32_t sa = TDSize(a.td), sb = TDSize(b.td);
            // Types that differ are ordered by the bytes of their TDs; if the common part is
            // equal, the shorter comes first.
            r = BlockCmp(a.td, b.td, std::min(sa, sb));
            if (r == 0) r = sa - sb;
        }
    } else if (a.td) {
        r = -1;
    } else if (b.td) {
        r = 1;
    }
    if (r == 0) r = CompareData(kQvAttributeListTD, &a.attributes, &b.attributes);
    return r;
}

QvVariant* NewQvVariant() {
    // The object is built in memory from the DS allocator, so it must be released through
    // DestroyQvVariant and not with delete.
    void* block = DSNewPClr(sizeof(QvVariant));
    return block ? new (block) QvVariant() : nullptr;
}

// The count sits in the 4 bytes before the first element, where DestroyQvVariant looks for it. The
// returned pointer is therefore not the start of the block and must not be passed to DSDisposePtr.
QvVariant* NewQvVariantArray(int32_t n) {
    // The limit keeps 4 + n * sizeof(QvVariant) within 32 bits.
    if (n < 0 || n > (INT32_MAX - 4) / static_cast<int32_t>(sizeof(QvVariant))) return nullptr;
    uint8_t* block = DSNewPClr(4 + n * static_cast<int32_t>(sizeof(QvVariant)));
    if (!block) return nullptr;
    memcpy(block, &n, 4);
    QvVariant* first = reinterpret_cast<QvVariant*>(block + 4);
    for (int32_t i = 0; i < n; ++i) new (first + i) QvVariant();
    return first;
}

void DestroyQvVariant(QvVariant* v, int32_t flags) {
    if ((flags & (kQvVariantFreeFlag | kQvVariantArrayFlag)) == (kQvVariantFreeFlag | kQvVariantArrayFlag)) {
        uint8_t* block = reinterpret_cast<uint8_t*>(v) - 4;
        int32_t n;
        memcpy(&n, block, 4);
        for (int32_t i = n; i-- > 0;) v[i].~QvVariant();
        DSDisposePtr(block);
        return;
    }
    v->~QvVariant();
    // Without the free flag only the destructor runs, and the storage stays with the caller.
    if (flags & kQvVariantFreeFlag) DSDisposePtr(v);
}

const QvVariant& QvVariantOrEmpty(const QvVariant* v) { return v ? *v : kEmptyVariant; }

// Destroys the object as well as nulling the slot, so other copies of the pointer must not be used
// afterwards.
void QvVariantNullIfEmpty(QvVariant** at) {
    QvVariant* v = ReadPtr(at);
    if (v && v->IsEmpty()) DisposeQvVariantAt(at);
}

extern "C" {

// An entry set here needs its counterpart in ExitQvVariants, or it stays installed after exit.
void InitQvVariants(void) {
    gDataHooks.variantInit = InitQvVariantData;
    gDataHooks.variantDestroy = HookDestroy;
    gDataHooks.variantClear = HookClear;
    gDataHooks.variantIsEmpty = QvVariantIsDefault;
    gDataHooks.variantMemSize = QvVariantMemSize;
    gDataHooks.copyQvVariant = CopyHook;
    gDataHooks.setQvVariantFromData = SetFromDataHook;
    gDataHooks.getQvVariantData = GetDataHook;
    gDataHooks.variantFlatten = FlattenQvVariant;
    gDataHooks.variantUnflatten = UnflattenQvVariant;
    gDataHooks.variantRead = UnflattenQvVariantRead;
}

// Restores entry by entry, so the other fields of gDataHooks keep their values.
void ExitQvVariants(void) {
    gDataHooks.variantInit = kDefaultDataHooks.variantInit;
    gDataHooks.variantDestroy = kDefaultDataHooks.variantDestroy;
    gDataHooks.variantClear = kDefaultDataHooks.variantClear;
    gDataHooks.variantIsEmpty = kDefaultDataHooks.variantIsEmpty;
    gDataHooks.variantMemSize = kDefaultDataHooks.variantMemSize;
    gDataHooks.copyQvVariant = kDefaultDataHooks.copyQvVariant;
    gDataHooks.setQvVariantFromData = kDefaultDataHooks.setQvVariantFromData;
    gDataHooks.getQvVariantData = kDefaultDataHooks.getQvVariantData;
    gDataHooks.variantFlatten = kDefaultDataHooks.variantFlatten;
    gDataHooks.variantUnflatten = kDefaultDataHooks.variantUnflatten;
    gDataHooks.variantRead = kDefaultDataHooks.variantRead;
}

// Overwrites the slot without freeing what it held, so it is for raw storage; DisposeQvVariantAt
// is for a slot in use.
MgErr InitQvVariantData(QvVariant** v) {
    WritePtr(v, nullptr);
    return noErr;
}

MgErr DisposeQvVariant(QvVariant* v) {
    if (v) DestroyQvVariant(v, kQvVariantFreeFlag);
    return noErr;
}

MgErr DisposeQvVariantAt(QvVariant** v) {
    DisposeQvVariant(ReadPtr(v));
    WritePtr(v, nullptr);
    return noErr;
}

int32_t QvVariantIsDefault(const QvVariant* v) { return v ? v->IsEmpty() : 1; }

// Counts the value and attributes by their flattened sizes, so the result is a measure and not the
// exact memory in use.
int32_t QvVariantMemSize(const QvVariant* v) {
    if (!v) return 0;
    int32_t n = static_cast<int32_t>(sizeof(QvVariant)) + FlatSize(kQvAttributeListTD, &v->attributes);
    if (v->td) n += TDSize(v->td) + FlatSize(v->td, v->data);
    return n;
}

int32_t CompareQvVariants(const QvVariant* a, const QvVariant* b) {
    return QvVariant::Compare(QvVariantOrEmpty(a), QvVariantOrEmpty(b));
}

// Each variant is read into its element as the first one's type; a
// variant that cannot be stops the fill, the elements after it keeping
// their empty values.
MgErr QvVariantsToArray(const QvVariant* first, int32_t n, UHandle* array) {
    if (n < 1) return noErr;
    if (!array) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "garray is null");
        return mgArgErr;
    }
    const TD* elemTD = first->GetTD();
    ArrayHandle* h = reinterpret_cast<ArrayHandle*>(array);
    MgErr err = SetVectorLength(elemTD, h, n);
    if (err != noErr) return err;
    int32_t header = TDAlign(elemTD, 4);
    int32_t size = DataSize(elemTD);
    // Every element is reset before the first is filled, so that a failure midway leaves the later
    // ones empty and not with old contents.
    for (int32_t i = 0; i < n; i++) ResetData(elemTD, **array + header + i * size);
    for (int32_t i = 0; i < n; i++) {
        // The address is taken from the handle again for each element, so no pointer into the
        // array is kept across GetData. With a header of 4 and elements of 8 bytes, element 2
        // starts at byte 20.
        uint8_t* elem = **array + header + i * size;
        err = first[i].GetData(elem, elemTD);
        if (err != noErr) {
            ResetData(elemTD, elem);
            return err;
        }
    }
    return noErr;
}

// A bad TD returns early and leaves the held variant as it was. A bad value empties it, and
// running out of memory while reading the value leaves it alone.
MgErr FlatGDataToQvVariant(UHandle* flatData, UHandle* flatTD, QvVariant** v) {
    if (DBDebugPrinting())
        DBPrintf("QvVar 0x%06lx, pData 0x%06lx, tdp 0x%06lx", reinterpret_cast<unsigned long>(v),
                 reinterpret_cast<unsigned long>(flatData), reinterpret_cast<unsigned long>(flatTD));
    if (!flatTD) return mgArgErr;
    TD* td;
    MgErr err = TDFromFlatHandle(*flatTD, &td);
    if (err != noErr) return err;
    QvVariant* held = ReadPtr(v);
    uint8_t* block = nullptr;
    // Void has no value to read: block stays null, and a held variant is only cleared.
    if (TDCode(TDSkipNamed(td).Get()) != tc::Void) {
        err = ValueFromFlatHandle(flatData ? *flatData : nullptr, td, &block);
    } else if (held) {
        held->Clear();
    }
    if (err == mgArgErr && held) held->Clear();
    if (err == noErr && block) {
        if (!held) {
            held = NewQvVariant();
            if (held) WritePtr(v, held);
        }
        if (!held) {
            err = mFullErr;
        } else {
            held->FreeAttributes();
            err = held->SetData(block, td, false);
        }
    }
    if (block) {
        // SetData made its own copy, so the temporary value is freed on success and failure alike.
        FreeData(td, block);
        DSDisposePtr(block);
    }
    DSDisposePtr(td);
    QvVariantNullIfEmpty(v);
    return err;
}

// Either output may be null and is then skipped. The data is written first, so an error there
// leaves the type handle untouched.
MgErr QvVariantToFlatGData(const QvVariant* v, UHandle* flatData, UHandle* flatTD) {
    if (DBDebugPrinting())
        DBPrintf("QvVariantToFlatGData: fdt 0x%06lx, pData 0x%06lx, pTd 0x%06lx", reinterpret_cast<unsigned long>(v),
                 reinterpret_cast<unsigned long>(flatData), reinterpret_cast<unsigned long>(flatTD));
    const QvVariant& var = QvVariantOrEmpty(v);
    if (flatData) {
        MgErr err = FlattenToLStrHandle(reinterpret_cast<LStrHandle*>(flatData), var.GetTD(), var.data, 0);
        if (err != noErr) return err;
    }
    if (!flatTD) return noErr;
    // The first call only measures. The pointer for the second is taken after the handle is sized,
    // because sizing may move the block.
    int32_t size = TDCopyStripName(var.GetTD(), nullptr, 1);
    MgErr err = DSSetHSzOrNew(flatTD, 4 + size);
    if (err != noErr) return err;
    TD* copy = **flatTD + 4;
    TDCopyStripName(var.GetTD(), copy, 1);
    // The count is in 16-bit words, as TDFromFlatHandle expects: a TD of 28 bytes gives 14.
    int32_t words = size / 2;
    memcpy(**flatTD, &words, 4);
    // Converts the copy in the handle, leaving the variant's own TD in native form.
    TDToFlatForm(copy, 1);
    return noErr;
}

MgErr UnsupportedVariantCallback(void) { return mgNotSupported; }

}  // extern "C"
