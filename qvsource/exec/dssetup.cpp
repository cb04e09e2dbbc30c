// The set-up and tear-down of a data space (see dssetup.h). Each set-up
// checks everything first (Check...), then writes (Write...) from what the
// checks placed (the plan), so that nothing is checked twice.
#include "qvsource/exec/dssetup.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/data/typemutation.h"
#include "qvsource/exec/allocsup.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dsdebug.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/host/panelhooks.h"
#include "qvsource/loader/loaderhooks.h"

namespace {

// Inside refuses every offset below this, so no table, record or slot that set-up places can lie
// over the data space's own fixed fields.
constexpr int64_t kHeader = kDataSpaceHeaderSize;
constexpr int32_t kWordAlign = 4;
constexpr int64_t kQESize = sizeof(QElement);
constexpr int32_t kRecordHeader = sizeof(DCOTransferRecord);
constexpr uint16_t kTerm100 = 0x100;
constexpr uint16_t kTerm200 = 0x200;
// PlaceDCO refuses a larger value, which keeps the 32-bit sums over copies small: twice the limit
// is 0x20000000, still well inside an int32_t.
constexpr int64_t kMaxValueSize = 0x10000000;

// What both set-ups read of the data space, its VI and its type.
struct Space {
    VIDataSpace* ds;
    Instrument* vi;
    int64_t size;      // of the data space's handle
    const TD* td;      // the data space's type (null without one)
    int64_t tdSize;    // of its handle
    ConPaneView pane;  // the VI's connector pane
    bool havePane;
};

// Fills ds and vi before the first return, because Refuse reads both when this answers false. A
// data space without a type passes here; CheckProxySpace turns it down itself.
bool ReadSpace(VIDataSpace* ds, Space* s) {
    s->ds = ds;
    s->vi = ds->vi ? *ds->vi : nullptr;
    // 0 when ds does not head its own handle, which then fails the size test at the end.
    s->size = DSHandleBytes(ds);
    s->td = ds->typeDesc && *ds->typeDesc ? *ds->typeDesc : nullptr;
    s->tdSize = s->td ? AnyHandleBytes(ds->typeDesc) : 0;
    UHandle pane = s->vi ? s->vi->conPaneTypes : nullptr;
    s->havePane = pane && *pane && ReadConPane(*pane, AnyHandleBytes(pane), &s->pane);
    // The type's first element places the procedure header: the whole type
    // is checked before anything is read through it.
    if (s->td && (s->tdSize < 4 || TDValidate(s->td, s->tdSize, kTDNativeOrder, gQVRTVersion, 1) != noErr))
        return false;
    return s->vi && s->size >= kHeader;
}

// Sums in 64 bits, so a large count cannot wrap. With a handle of 1000 bytes, 12 bytes at 988 fit
// and 12 bytes at 992 do not. Zero bytes may start right at the end. The alignment tested is that
// of the offset, not of the address.
bool Inside(const Space& s, int64_t offset, int64_t bytes, int32_t align) {
    return offset >= kHeader && bytes >= 0 && offset + bytes <= s.size && offset % align == 0;
}

int32_t Convert(const Space& s, int32_t tdOffset) { return TDOffsetToDataOffset(s.ds->typeDesc, tdOffset, 0); }

// A table of count entries of the given size at a TD offset: its data
// offset, or -1 when it does not lie in the handle.
int64_t TableAt(const Space& s, int64_t count, int32_t tdOffset, int64_t entry, int32_t align) {
    // A negative count is refused here, so callers need not test it first. A count of 0 still
    // converts the offset and wants the place to lie in the handle.
    if (count < 0) return -1;
    int64_t d = Convert(s, tdOffset);
    return Inside(s, d, count * entry, align) ? d : -1;
}

// The types a set-up has found whole. Transfer records of dcos of one type
// and terminals of one type have the same type bytes, and the check of a
// type depends on its bytes alone, so each distinct one is checked once.
class CheckedTypes {
  public:
    // TDValidate of the type with room bytes to the end of its buffer (at
    // least 4).
    bool Whole(const TD* t, int64_t room) {
        // Reads the size word before anything is known of the type, hence the 4 bytes asked of the
        // caller. The size is held against room first, so that the comparison in Seen stays within
        // the buffer.
        int32_t size = TDSize(t);
        if (size <= room && Seen(t, size)) return true;
        if (TDValidate(t, room, kTDNativeOrder, gQVRTVersion, 1) != noErr) return false;
        // Its size word is its size, unless it is the 0xFFFF of a cluster
        // too large for it: not kept.
        if (TDSize(t) != 0xFFFF && n_ < kMax) seen_[n_++] = t;
        return true;
    }

  private:
    static constexpr int32_t kMax = 16;
    bool Seen(const TD* t, int32_t size) const {
        for (int32_t i = 0; i < n_; ++i)
            if (TDSize(seen_[i]) == size && memcmp(seen_[i], t, static_cast<size_t>(size)) == 0) return true;
        return false;
    }
    // Pointers into the type and pane handles, not copies: both handles must stay where they are
    // while the checks run. Once 16 types are kept, further ones are simply validated each time
    // they turn up.
    const TD* seen_[kMax];
    int32_t n_ = 0;
};

// A type descriptor inside the data space's type, checked whole.
const TD* TypeAt(const Space& s, int64_t offset, CheckedTypes* checked) {
    // Four bytes must remain because Whole reads the size word at once. Null stands for an offset
    // outside the type as well as for a type that fails its check.
    if (!s.td || offset < 0 || offset + 4 > s.tdSize) return nullptr;
    const TD* td = s.td + offset;
    return checked->Whole(td, s.tdSize - offset) ? TDSkipNamed(td).Get() : nullptr;
}

// False means a type that fails its check and ends the set-up. A connector beyond the pane, or a
// data space without a pane, is no failure: it gives true and a null type, which ParamSize turns
// into size 0.
bool CheckedTerminal(const Space& s, int32_t i, CheckedTypes* checked, const TD** out) {
    *out = nullptr;
    if (!s.havePane || i >= s.pane.n) return true;
    const TD* t = ConPaneTerminal(s.pane, i);
    if (!checked->Whole(t, TDSize(t))) return false;
    *out = t;
    return true;
}

// The size shares its word with flag bits such as kParamUnaliasedIn, so a size above the mask is
// replaced by the marker and never cut off.
uint32_t ParamSize(const TD* terminal) {
    if (!terminal) return 0;
    int64_t n = DataSize64(terminal);
    return n > kParamSizeMask ? kParamSizeTooLarge : static_cast<uint32_t>(n);
}

// For data that fails a check: it also marks the VI as not executable. A failed lock or value copy
// does not come through here and leaves the VI's flags alone.
MgErr Refuse(const Space& s) {
    s.ds->setUp = 0;
    if (s.vi) s.vi->flags |= kVINotExecutable;
    return kDSRefused;
}

// These two QEs lie inside the data space and not in the clump array, so WriteClumps does not
// reach them. Each needs its way back to the data space: LevelOf in dsrights.cpp takes a QE
// without one to be at level 0.
void SetEmbeddedQEs(VIDataSpace* ds) {
    QElement* entry = &ds->rights.calleeQE;
    entry->dataSpace = ds;
    entry->inputCount = 1;
    entry->index = kCalleeQEIndex;
    ds->topQE.dataSpace = ds;
    ds->topQE.index = kTopLevelQEIndex;
}

uint8_t* At(VIDataSpace* ds, int64_t offset) { return DSBytes(ds) + offset; }

// Places the parameter table at the offset and writes its node-record
// header: it heads the data space's clump records.
ParamTable* StartParamTable(VIDataSpace* ds, int64_t offset) {
    ParamTable* t = reinterpret_cast<ParamTable*>(At(ds, offset));
    ds->paramTable = t;
    ds->firstClumpRecord = t;
    t->profTimes = nullptr;
    t->vi = ds->vi;
    t->firstCall = nullptr;
    t->runWord = 0;
    t->refKey = 0;
    t->tag = kParamTableTag;
    t->byReference = 0;
    return t;
}

// ---- the compiled set-up ----

// Where set-up puts the dco's record and value copies.
struct DcoPlace {
    int32_t record;
    int32_t copy0;
    // The distance from one copy to the next, padding included; DCOCopyAt multiplies it by the
    // copy's number.
    int32_t size;
};

// The copies follow the record header, the first at the next offset that suits the value's type.
// The size is rounded up the same way so that each later copy is aligned too: a value of 12 bytes
// with an alignment of 8 takes 16 bytes a copy, which puts copy 4 at copy0 + 64. All copies
// together must lie in the handle.
bool PlaceDCO(const Space& s, const DCO* d, DcoPlace* p, CheckedTypes* checked) {
    int64_t r = Convert(s, d->recordTD);
    if (!Inside(s, r, kRecordHeader, 1)) return false;
    const TD* rec = TypeAt(s, d->recordTD, checked);
    if (!rec || TDCode(rec) != tc::Cluster || TDNumElts(rec) < 2) return false;
    const TD* value = NthTDPtr(rec, 1);
    int64_t copy0 = AlignDatum64(value, r + kRecordHeader);
    int64_t size = AlignDatum64(value, DataSize64(value));
    if (size < 0 || size > kMaxValueSize || !Inside(s, copy0, kDCOCopies * size, 1)) return false;
    p->record = static_cast<int32_t>(r);
    p->copy0 = static_cast<int32_t>(copy0);
    p->size = static_cast<int32_t>(size);
    return true;
}

// The header's tables as set-up places them.
struct Plan {
    // A copy, so that the write steps still read the original counts and type offsets while they
    // store data offsets into the header itself.
    DSProcHeader h;  // the header's words as read
    int64_t nodeTable = 0, signalTable = 0, dcoTable = 0, clumpArray = 0, paramTable = 0;
    int64_t tableD = 0, tableE = 0, byteTable = 0;
    // An empty list keeps 0 here. WriteLists stores that 0 in the header, and DSList answers null
    // for it.
    int64_t list[8] = {};  // data offsets of lists 1 to 7
    bool buildParams = false;
    int64_t codeSize = 0;
    std::vector<DcoPlace> place;  // per dco, as checked
    std::vector<const TD*> terminal;  // per connector, checked (null: none)
    CheckedTypes types;               // of transfer records and terminals
};

int32_t ListCount(const DSProcHeader& h, int32_t n) {
    const int32_t counts[8] = {0, h.list1Count, h.list2Count, h.list3Count, h.list4Count, h.list5Count, h.list6Count,
                               h.list7Count};
    return counts[n];
}

// Offset 0 means no procedure and passes unless one is required. Any other offset must leave room
// for a CodeEntry before it and lie below the code's end. When the code's size is unknown,
// codeSize is 0 and every offset but 0 is refused.
bool CodeOffsetOK(const Plan& p, int32_t offset, bool required) {
    if (!offset) return !required;
    return offset >= static_cast<int32_t>(sizeof(CodeEntry)) && offset < p.codeSize;
}

// Appends one place per dco in index order; MakeLocks and WriteDCOs later index the places by dco
// number.
bool CheckDCOs(const Space& s, Plan& p) {
    const DCO* dcos = reinterpret_cast<const DCO*>(At(s.ds, p.dcoTable));
    bool remote = s.vi->flags2 & kVI2RemotePanel;
    p.place.reserve(static_cast<size_t>(p.h.dcoCount));
    for (int32_t i = 0; i < p.h.dcoCount; ++i) {
        const DCO* d = &dcos[i];
        DcoPlace place;
        if (d->copyKind >= kDCOCopyKinds || !PlaceDCO(s, d, &place, &p.types)) return false;
        p.place.push_back(place);
        if (d->slot && !Inside(s, d->slot, sizeof(void*), 1)) return false;
        if (!CodeOffsetOK(p, d->beforePanel, false) || !CodeOffsetOK(p, d->afterPanel, false)) return false;
        // The last copy kind calls the dco's own procedure, so it must have one. A remote panel is
        // let off because WriteDCOs changes that kind to 0 there.
        if (d->copyKind == kDCOCopyKinds - 1 && !remote && !CodeOffsetOK(p, d->ownCopyProc, true)) return false;
    }
    return true;
}

// The lists lie one after another in a single block of 4-byte entries, and only the counts tell
// where each begins. With counts 2, 0, 3 and then zeros, list 1 is at the block's start, list 3 at
// +8, and the block is 20 bytes long. Negative counts are refused before the sum is used, as one
// could hide in it.
bool CheckLists(const Space& s, Plan& p) {
    int64_t total = 0;
    for (int32_t n = 1; n <= 7; ++n) {
        if (ListCount(p.h, n) < 0) return false;
        total += ListCount(p.h, n);
    }
    if (p.h.list4Refreshed < 0 || p.h.list4Refreshed > p.h.list4Count) return false;
    if (total == 0) return true;
    int64_t block = TableAt(s, total, p.h.listsTD, 4, 1);
    if (block < 0) return false;
    for (int32_t n = 1; n <= 7; ++n) {
        int32_t c = ListCount(p.h, n);
        if (!c) continue;
        p.list[n] = block;
        const uint32_t* e = reinterpret_cast<const uint32_t*>(At(s.ds, block));
        for (int32_t i = 0; i < c; ++i) {
            uint32_t v = ListEntry(e, i);
            // Only lists 3 and 4 may carry the flag in bit 31. In another list a flagged entry
            // stays a huge unsigned number and fails the bound below.
            if (n == 3 || n == 4) v &= ~kListEntryFlag;
            // List 6 names connectors, the other lists name dcos.
            int64_t bound = n == 6 ? p.h.connectorCount : p.h.dcoCount;
            if (int64_t{v} >= bound) return false;
        }
        block += 4 * int64_t{c};
    }
    return true;
}

// True with buildParams still false means that the data space goes without a parameter table;
// WriteParams then clears the pointers to it.
bool CheckParams(const Space& s, Plan& p) {
    if (!p.h.paramTable) return true;
    int16_t kind = s.vi->kind;
    bool counted = kind == kVIKindProxyCaller || (kind == kVIKindPlain && !(s.vi->flags2 & kVI2ConnectorsNotCounted));
    // A connector count that differs from the pane's is not refused. With 4 in the header and 5 in
    // the pane, set-up goes on and just builds no table.
    if (counted && p.h.connectorCount != (s.havePane ? s.pane.n : 0)) return true;
    p.buildParams = true;
    p.paramTable = TableAt(s, 1, p.h.paramTableTD, kParamTableHeader + 8 * int64_t{p.h.connectorCount}, kWordAlign);
    if (p.paramTable < 0) return false;
    p.terminal.resize(static_cast<size_t>(p.h.connectorCount));
    for (int32_t i = 0; i < p.h.connectorCount; ++i)
        if (!CheckedTerminal(s, i, &p.types, &p.terminal[static_cast<size_t>(i)])) return false;
    return true;
}

// The regions set-up writes must not overlap: a write into one would
// change what was checked of another before it is used. Every region was
// checked to lie in the handle, so start and end fit one word each, and a
// region sorts as one 64-bit number. The tables, the transfer records and
// the slots are sorted each (the records and slots usually are, in dco
// order) and merged.
bool Disjoint(const Space& s, const Plan& p, int64_t header) {
    // The signal table, the lists and tables D and E are not entered: set-up only notes where they
    // lie and writes nothing into them.
    std::vector<uint64_t> r;
    r.reserve(6 + 2 * static_cast<size_t>(p.h.dcoCount));
    auto add = [&](int64_t at, int64_t bytes) {
        // The start goes in the upper half and the end in the lower: 0x40 bytes at 0x200 become
        // 0x0000020000000240, so comparing the numbers compares the starts first. Empty regions
        // are left out.
        if (bytes > 0) r.push_back(static_cast<uint64_t>(at) << 32 | static_cast<uint32_t>(at + bytes));
    };
    // Sorts what was added since from and merges it into what is already sorted, so it must be
    // called after each group and before the next one is added.
    auto sortRun = [&](size_t from) {
        auto first = r.begin() + static_cast<std::ptrdiff_t>(from);
        if (!std::is_sorted(first, r.end())) std::sort(first, r.end());
        if (from) std::inplace_merge(r.begin(), first, r.end());
    };
    add(header, sizeof(DSProcHeader));
    add(p.nodeTable, int64_t{p.h.nodeCount} * kNodeEntrySize);
    add(p.byteTable, p.h.byteCount);
    add(p.dcoTable, int64_t{p.h.dcoCount} * int64_t{sizeof(DCO)});
    add(p.clumpArray, int64_t{p.h.clumpCount} * kQESize);
    if (p.buildParams) add(p.paramTable, kParamTableHeader + 8 * int64_t{p.h.connectorCount});
    sortRun(0);
    size_t records = r.size();
    for (const DcoPlace& place : p.place)
        add(place.record, int64_t{place.copy0} - place.record + kDCOCopies * int64_t{place.size});
    sortRun(records);
    size_t slots = r.size();
    const DCO* dcos = reinterpret_cast<const DCO*>(At(s.ds, p.dcoTable));
    for (int32_t i = 0; i < p.h.dcoCount; ++i)
        if (dcos[i].slot) add(dcos[i].slot, sizeof(void*));
    sortRun(slots);
    // Comparing neighbours is enough: as long as each region starts at or after the end of the one
    // before, the ends rise as well. A region that starts exactly where the last one ended passes.
    for (size_t i = 1; i < r.size(); ++i)
        if ((r[i] >> 32) < static_cast<uint32_t>(r[i - 1])) return false;
    return true;
}

bool CheckCodeSpace(const Space& s, Plan& p) {
    int64_t at = DSProcHeaderOffset(s.ds);
    if (!Inside(s, at, sizeof(DSProcHeader), kWordAlign)) return false;
    memcpy(&p.h, At(s.ds, at), sizeof p.h);
    const DSProcHeader& h = p.h;
    // Must be known before CheckDCOs, which holds the dcos' code offsets against it.
    p.codeSize = DSCodeBytes(s.ds);
    if (h.nodeCount < 0 || h.dcoCount < 0 || h.clumpCount < 0 || h.connectorCount < 0) return false;
    if (h.nodeCount && (p.nodeTable = TableAt(s, h.nodeCount, h.nodeTableTD, kNodeEntrySize, 1)) < 0) return false;
    if (h.byteCount && (p.byteTable = TableAt(s, h.byteCount, h.byteTableTD, 1, 1)) < 0) return false;
    if (h.signalTable && (p.signalTable = TableAt(s, h.signalCount, h.signalTableTD, 8, 1)) < 0)
        return false;
    if ((h.dcoCount || h.dcoTableTD) && (p.dcoTable = TableAt(s, h.dcoCount, h.dcoTableTD, sizeof(DCO), 1)) < 0)
        return false;
    if ((h.clumpCount || h.clumpArrayTD) &&
        (p.clumpArray = TableAt(s, h.clumpCount, h.clumpArrayTD, kQESize, kWordAlign)) < 0)
        return false;
    // The header gives no length for tables D and E here, so only their starting place is checked.
    if (h.tableD && (p.tableD = TableAt(s, 0, h.tableDTD, 0, 1)) < 0) return false;
    if (h.tableETD > 0 && (p.tableE = TableAt(s, 0, h.tableETD, 0, 1)) < 0) return false;
    // Disjoint comes last because it uses buildParams from CheckParams and the places from
    // CheckDCOs. Without dcos CheckDCOs is skipped, since the dco table may then have no place at
    // all.
    return CheckLists(s, p) && CheckParams(s, p) && (h.dcoCount == 0 || CheckDCOs(s, p)) && Disjoint(s, p, at);
}

// Every record's lock, or none: 0, or the error of the lock that failed.
MgErr MakeLocks(VIDataSpace* ds, const Plan& p) {
    for (int32_t i = 0; i < p.h.dcoCount; ++i) {
        MgErr err = FPDCOLockInit(reinterpret_cast<DCOTransferRecord*>(At(ds, p.place[static_cast<size_t>(i)].record)), 1);
        if (err == noErr) continue;
        // Undoes only the locks that were made: a failure at dco 3 releases those of 2, 1 and 0,
        // not its own.
        while (--i >= 0)
            FPDCOLockInit(reinterpret_cast<DCOTransferRecord*>(At(ds, p.place[static_cast<size_t>(i)].record)), 0);
        return err;
    }
    return noErr;
}

// Finds the records through the data space's own dco count and offset, so it works only after
// WriteDCOs. It does not depend on setUp, which is why tear-down can clear that first.
void FreeLocks(VIDataSpace* ds) {
    for (int32_t i = 0; i < ds->dcoCount; ++i)
        if (DCO* d = DSGetDCO(ds, i)) FPDCOLockInit(DCORecord(ds, d), 0);
}

// Counts and pointers of absent tables are set to 0 and null, so nothing from before remains. Node
// entries start as zeros, while the byte table starts with 1 in each byte.
void WriteTables(VIDataSpace* ds, const Plan& p, DSProcHeader* hdr) {
    const DSProcHeader& h = p.h;
    ds->nodeCount = h.nodeCount ? h.nodeCount : 0;
    ds->nodeTable = h.nodeCount ? At(ds, p.nodeTable) : nullptr;
    if (h.nodeCount) {
        hdr->nodeTable = static_cast<int32_t>(p.nodeTable);
        memset(ds->nodeTable, 0, static_cast<size_t>(h.nodeCount) * kNodeEntrySize);
    }
    ds->byteTableCount = h.byteCount;
    ds->byteTable = h.byteCount ? At(ds, p.byteTable) : nullptr;
    if (h.byteCount) {
        hdr->byteTable = static_cast<int32_t>(p.byteTable);
        memset(ds->byteTable, 1, static_cast<size_t>(h.byteCount));
    }
    ds->signalCount = h.signalTable ? h.signalCount : 0;
    ds->signalTable = h.signalTable ? At(ds, p.signalTable) : nullptr;
    if (h.signalTable) hdr->signalTable = static_cast<int32_t>(p.signalTable);
}

void WriteDCOs(VIDataSpace* ds, const Plan& p, const Space& s) {
    // The count and the offset go first: DSGetDCO in the loop answers null until both are in
    // place.
    ds->dcoCount = p.h.dcoCount;
    ds->dcoOffset = static_cast<int32_t>(p.dcoTable);
    bool remote = s.vi->flags2 & kVI2RemotePanel;
    bool multi = ExecMultithreaded();
    for (int32_t i = 0; i < p.h.dcoCount; ++i) {
        DCO* d = DSGetDCO(ds, i);
        const DcoPlace& place = p.place[static_cast<size_t>(i)];
        // Must be stored before the next line, since DCORecord adds this very field to the data
        // space's address.
        d->record = place.record;
        DCOTransferRecord* r = DCORecord(ds, d);
        if (remote) {
            // Dropping the slot as well keeps the test at the end of the loop from pointing
            // anything at copy 4 on a remote panel.
            if (d->copyKind == kDCOCopyKinds - 1) d->copyKind = 0;
            d->slot = 0;
            r->remotePanel = 1;
        }
        d->copy0 = place.copy0;
        d->valueSize = place.size;
        // With several threads, transfers go through copy 2, else through copy 0. For copy0 at
        // 1000 and a size of 16 that is 1032 or 1000.
        d->transferCopy = multi ? place.copy0 + 2 * place.size : place.copy0;
        r->marked = d->markRecord ? 1 : 0;
        // Comes last because copy 4 is found from copy0 and valueSize. A dco with refreshAtAlt
        // whose slot already holds an address keeps that address.
        if (s.vi->kind == kVIKindPlain && !(d->terminal & kDCOAliases) && d->slot &&
            !(d->refreshAtAlt && DCOSlotValue(ds, d)))
            DCOPointSlotAtCopy4(ds, d);
    }
}

// Copy 1 into copy 4 of every kind-2 dco that points there, for a VI at
// subroutine priority.
MgErr FollowCopy1(VIDataSpace* ds, const Space& s) {
    // Stops at the first copy that fails; the caller then undoes the set-up. Aliasing dcos and
    // those without a slot are passed over, as WriteDCOs did not point them at copy 4.
    if (s.vi->kind != kVIKindPlain || !ds->subroutine) return noErr;
    for (int32_t i = 0; i < ds->dcoCount; ++i) {
        DCO* d = DSGetDCO(ds, i);
        if ((d->terminal & kDCOAliases) || !d->slot) continue;
        if (MgErr err = CopyDCOData(ds, d, DCOCopyAt(ds, d, 1), DCOCopyAt(ds, d, 4)); err != noErr) return err;
    }
    return noErr;
}

// The dco that stands for connector i (0 when none).
const DCO* DCOOfConnector(VIDataSpace* ds, int32_t i) {
    // If several dcos name the same connector, the one with the lowest index is taken.
    for (int32_t k = 0; k < ds->dcoCount; ++k)
        if (const DCO* d = DSGetDCO(ds, k); d->conNum == i) return d;
    return nullptr;
}

void WriteParams(VIDataSpace* ds, const Plan& p, DSProcHeader* hdr) {
    if (!p.buildParams) {
        hdr->paramTable = 0;
        ds->paramTable = nullptr;
        return;
    }
    ParamTable* t = StartParamTable(ds, p.paramTable);
    hdr->paramTable = static_cast<int32_t>(p.paramTable);
    for (int32_t i = 0; i < p.h.connectorCount; ++i) {
        const DCO* d = DCOOfConnector(ds, i);
        // An aliasing connector gets the address of the other connector's value: if connector 5
        // aliases 3, entry 5 points at copy 0 of connector 3's dco. Just one step is followed.
        // Entry 5 still takes its size from its own terminal type, and its address is null when no
        // dco stands for connector 3.
        if (d && (d->terminal & kDCOAliases)) {
            int32_t aliased = d->terminal & kDCOAliasMask;
            d = DCOOfConnector(ds, aliased);
            if (!d) DBPrintf("WHY no dco with conNum #%d??", static_cast<int>(aliased));
        }
        t->entries[i].address = d ? DSBytes(ds) + d->copy0 : nullptr;
        t->entries[i].size = ParamSize(p.terminal[static_cast<size_t>(i)]);
    }
}

void WriteLists(VIDataSpace* ds, const Plan& p, DSProcHeader* hdr) {
    ds->list1Used = p.h.list1Count != 0;
    ds->list3Used = p.h.list3Count != 0;
    int32_t* offsets[8] = {nullptr, &hdr->list1, &hdr->list2, &hdr->list3, &hdr->list4, &hdr->list5, &hdr->list6,
                           &hdr->list7};
    // Writes all seven, so that an empty list has 0 in the header and not its former word.
    for (int32_t n = 1; n <= 7; ++n) *offsets[n] = static_cast<int32_t>(p.list[n]);
    if (p.h.tableD) hdr->tableD = static_cast<int32_t>(p.tableD);
    if (p.h.tableETD > 0) hdr->tableE = static_cast<int32_t>(p.tableE);
}

void WriteClumps(VIDataSpace* ds, const Plan& p, DSProcHeader* hdr) {
    ds->clumpCount = p.h.clumpCount;
    hdr->clumpArray = static_cast<int32_t>(p.clumpArray);
    ds->clumps = p.clumpArray ? reinterpret_cast<QElement*>(At(ds, p.clumpArray)) : nullptr;
    for (int32_t i = 0; i < p.h.clumpCount; ++i) {
        QElement* qe = &ds->clumps[i];
        qe->dataSpace = ds;
        qe->inputCount = 1;
        // The indexes must run on without a gap: ReleaseDSRights walks the clump QEs upward from
        // kFirstClumpQEIndex and stops at the first one missing.
        qe->index = kFirstClumpQEIndex + static_cast<uint32_t>(i);
    }
}

// ---- the proxy caller's set-up ----

struct ProxyPlan {
    int64_t params = 0;  // data offset of the parameter table
    int64_t values = 0;  // of the connector values
    const TD* valuesTD = nullptr;
    int32_t n = 0;  // connectors
};

// The fields of a cluster in order, each at its data offset from `at`.
struct FieldWalk {
    const TD* f;
    int64_t at;
    FieldWalk(const TD* cluster, int64_t base) : f(TDFirstElem(cluster).Get()), at(base) {}
    // Place must come before Next for each field, because it adds the padding that Next counts on
    // from. For a 2-byte field and a 4-byte field aligned to 4, from 0: Place gives 0, Next moves
    // to 2, Place gives 4, Next moves to 8. A second Place changes nothing.
    int64_t Place() { return at = AlignDatum64(f, at); }
    void Next() {
        at += DataSize64(f);
        f += TDSize(f);
    }
};

// The type has to be a cluster of exactly three: the header's bytes, the parameter table and a
// cluster with at least one value for each connector of the pane.
bool CheckProxySpace(const Space& s, ProxyPlan& p) {
    if (!s.td || TDValidate(s.td, s.tdSize, kTDNativeOrder, gQVRTVersion, 1) != noErr || !s.havePane) return false;
    const TD* td = TDSkipNamed(s.td).Get();
    if (TDCode(td) != tc::Cluster || TDNumElts(td) != 3) return false;
    FieldWalk w(td, 0);
    if (DataSize64(w.f) < kHeader) return false;
    w.Next();
    p.params = w.Place();
    w.Next();
    p.values = w.Place();
    p.valuesTD = TDSkipNamed(w.f).Get();
    p.n = s.pane.n;
    if (!Inside(s, p.params, kParamTableHeader + 8 * int64_t{p.n}, kWordAlign)) return false;
    if (TDCode(p.valuesTD) != tc::Cluster || TDNumElts(p.valuesTD) < p.n) return false;
    FieldWalk v(p.valuesTD, p.values);
    for (int32_t i = 0; i < p.n; ++i, v.Next()) {
        if (!Inside(s, v.Place(), DataSize64(v.f), 1)) return false;
        uint16_t f = ConPaneFlags(s.pane, i);
        // WriteProxyParams uses the aliased number as an index into the table, so it must name an
        // existing connector: with 4 connectors, 3 passes and 4 does not.
        if ((f & kDCOAliases) && (f & kDCOAliasMask) >= p.n) return false;
    }
    VIDataSpace* ds = s.ds;
    if (ds->byteTableCount > 0) {
        // The byte table is held as an address here, so it is turned back into an offset and
        // checked against the handle before set-up fills it.
        int64_t at = reinterpret_cast<uint8_t*>(ds->byteTable) - DSBytes(ds);
        if (!ds->byteTable || !Inside(s, at, ds->byteTableCount, 1)) return false;
    }
    return true;
}

bool AliasedByAnother(const ConPaneView& pane, int32_t i) {
    for (int32_t k = 0; k < pane.n; ++k) {
        uint16_t f = ConPaneFlags(pane, k);
        if (k != i && (f & kDCOAliases) && (f & kDCOAliasMask) == i) return true;
    }
    return false;
}

// Two passes, because an alias may point forward: connector 1 aliasing 3 can copy the address only
// once entry 3 has it. The first pass leaves the address null for aliases and for values of type
// code 0.
void WriteProxyParams(VIDataSpace* ds, const ProxyPlan& p, const Space& s) {
    ParamTable* t = StartParamTable(ds, p.params);
    FieldWalk v(p.valuesTD, p.values);
    for (int32_t i = 0; i < p.n; ++i, v.Next()) {
        int64_t at = v.Place();
        bool aliases = ConPaneFlags(s.pane, i) & kDCOAliases;
        t->entries[i].size = 0;
        t->entries[i].address = !aliases && TDCode(v.f) != 0 ? At(ds, at) : nullptr;
    }
    for (int32_t i = 0; i < p.n; ++i) {
        uint16_t f = ConPaneFlags(s.pane, i);
        // The order of the tests decides when several bits are set: an alias takes an address and
        // no flag, 0x100 then leaves the entry as it is, and 0x200 comes before the unaliased
        // mark.
        if (f & kDCOAliases)
            t->entries[i].address = t->entries[f & kDCOAliasMask].address;
        else if (f & kTerm100)
            continue;
        else if (f & kTerm200)
            t->entries[i].size |= kParamFlagged200;
        else if (!AliasedByAnother(s.pane, i))
            t->entries[i].size |= kParamUnaliasedIn;
    }
}

}  // namespace

extern "C" {

// ReadSpace and CheckCodeSpace fill the plan without changing the data space, MakeLocks makes the
// locks, and only then do the write steps store pointers and offsets. A second call on a set-up
// data space does nothing. A lock that cannot be made gives its error back with setUp still 0.
MgErr SetupCodeDataSpace(VIDataSpace* ds) {
    if (!ds) return mgArgErr;
    if (ds->setUp) return noErr;
    Space s;
    Plan p;
    if (!ReadSpace(ds, &s) || !CheckCodeSpace(s, p)) return Refuse(s);
    if (MgErr err = MakeLocks(ds, p); err != noErr) return err;

    ds->procHeaderOffset = DSProcHeaderOffset(ds);
    DSProcHeader* hdr = reinterpret_cast<DSProcHeader*>(At(ds, ds->procHeaderOffset));
    if (!ds->linkedDS) ds->callOptions = 1;
    WriteTables(ds, p, hdr);
    ds->subroutine = (s.vi->flags & kVISubroutine) ? 1 : 0;
    ds->entryAddress = DSCodeAt(ds, p.h.entryOffset);
    hdr->dcoTable = static_cast<int32_t>(p.dcoTable);
    // Must precede WriteParams, which looks up the dcos of the connectors and takes their copy0.
    WriteDCOs(ds, p, s);
    WriteParams(ds, p, hdr);
    WriteLists(ds, p, hdr);
    ds->notice = 0;
    ds->setUp = 1;
    DSUpdateDebugFlags(ds);
    SetEmbeddedQEs(ds);
    WriteClumps(ds, p, hdr);
    // Needs the slots and copies in place, so it runs at the very end. If it fails, the locks are
    // released and setUp is cleared, so that the data space does not count as set up.
    if (MgErr err = FollowCopy1(ds, s); err != noErr) {
        FreeLocks(ds);
        ds->setUp = 0;
        return err;
    }
    return noErr;
}

MgErr SetupDefaultDataSpace(VIDataSpace* ds) {
    if (!ds) return mgArgErr;
    if (ds->setUp) return noErr;
    Space s;
    ProxyPlan p;
    if (!ReadSpace(ds, &s) || !CheckProxySpace(s, p)) return Refuse(s);
    ds->setUp = 1;
    // There is no procedure header: with offset 0 DSProcHeaderOf answers null although setUp is 1,
    // and DSList then finds no list.
    ds->procHeaderOffset = 0;
    // With no dcos there are no locks to make, and a later FreeLocks would find nothing to
    // release.
    ds->dcoCount = 0;
    ds->dcoOffset = 0;
    WriteProxyParams(ds, p, s);
    if (ds->byteTableCount > 0) memset(ds->byteTable, 1, static_cast<size_t>(ds->byteTableCount));
    ds->list1Used = ds->list3Used = ds->notice = 0;
    DSUpdateDebugFlags(ds);
    ds->clumpCount = 0;
    ds->clumps = nullptr;
    SetEmbeddedQEs(ds);
    return noErr;
}

// Only the locks need releasing, as the tables, records and value copies are part of the data
// space's own handle. A repeated call, or one on a data space that was never set up, returns at
// once, so no lock is released twice.
MgErr TeardownCodeDataSpace(VIDataSpace* ds) {
    if (!ds || !ds->setUp) return noErr;
    ds->setUp = 0;
    FreeLocks(ds);
    return noErr;
}

}  // extern "C"
