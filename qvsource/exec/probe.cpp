// Probes (see probe.h).
//
// Locks: a probe list is changed and walked under its data space's counted
// mutex (+64). A probed data space's mutex is taken before a probe's own
// (DSStartRun notifies holding the first, and a probe's run start takes
// the second). QEs are released after the mutex is given up.
//
// A data space's signal table is input from a file: every entry is checked
// against the data space and its type list before it is used.
#include "qvsource/exec/probe.h"

#include <cstdio>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/threads.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/coerce.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/datatype.h"
#include "qvsource/data/tdcompare.h"
#include "qvsource/data/tdvalidate.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/probehooks.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/qvinit.h"

namespace {

constexpr char kSrc[] = "probe";
// The low four bits of execState are the run state. Idle is compared as the whole value 1, while
// running is a bit test: state 2, 8 or 10 counts as running.
constexpr uint32_t kEStateMask = 0xF;
constexpr uint32_t kEStateIdle = 1;
constexpr uint32_t kEStateRunning = 0x2 | 0x8;
// RunNodeProbes puts this into the QE's state before it starts a custom probe; ReleaseProbeWaiter
// queues the QE again.
constexpr uint8_t kQEWaitsForProbes = 1;
constexpr int32_t kMaxCustomAtNode = 64;  // more are reported and skipped

// The text goes through "%s", so a percent sign in it is printed and not read as a format. The
// call returns, and each caller decides how to go on.
void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

// Indexes into probeWord. A zero kWordDS means that the probe is not hooked; HookProbe and
// UnhookProbe both test for that.
enum : int32_t { kWordDS = 0, kWordNode = 1, kWordSignal = 2, kWordNext = 3 };

uint32_t& Word(VIHandle vi, int32_t w) { return (*vi)->probeWord[w]; }
// Handles are kept in 32-bit words, so the casts give back the same handle only where a pointer
// fits into 32 bits. NextProbe and HookProbe rest on the same rule.
DSHandle HookedDS(VIHandle vi) { return reinterpret_cast<DSHandle>(static_cast<uintptr_t>(Word(vi, kWordDS))); }
VIHandle NextProbe(VIHandle vi) { return reinterpret_cast<VIHandle>(static_cast<uintptr_t>(Word(vi, kWordNext))); }
// Gives the list head as a slot that can be assigned and pointed at, which lets UnlinkProbe treat
// the head and a probe's next word alike.
VIHandle& ListHead(VIDataSpace* ds) { return reinterpret_cast<VIHandle&>(ds->probeList); }
// The probe VI's own data space, not the one it is hooked on (that is HookedDS). Null when the VI,
// its record or its data space is missing.
VIDataSpace* OwnDS(VIHandle vi) {
    DSHandle d = vi && *vi ? (*vi)->dataSpace : nullptr;
    return d ? *d : nullptr;
}
uint32_t EState(VIHandle vi) { return (*vi)->execState & kEStateMask; }

// A data space of some loaded VI, with its tag.
bool LiveInLoadedVI(DSHandle dsh) {
    if (!dsh || !*dsh || (*dsh)->tag != kDataSpaceTag) return false;
    // The handle must be found by identity, either as a loaded VI's first data space or further
    // along its chain. A matching tag alone is not enough for HookProbe.
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded)
        for (DSHandle d = (*vi)->dataSpace; d && *d; d = (*d)->chain)
            if (d == dsh) return true;
    return false;
}

// ---- a signal's data ----

struct Signal {
    // Both pointers are borrowed: data points into the probed data space and td into its type
    // list. LookupSignal sets them together, and only when it returns true.
    void* data = nullptr;
    const TD* td = nullptr;
};

// Signal n's two words; false (reported) outside the table or the data
// space.
bool EntryOf(VIDataSpace* ds, int32_t signal, uint32_t* loc, uint32_t* tdOffset) {
    int64_t dsBytes = DSHandleBytes(ds);
    uint8_t* base = reinterpret_cast<uint8_t*>(ds);
    uint8_t* table = static_cast<uint8_t*>(ds->signalTable);
    // Entry 0 is refused as well, so a probe word of 0 can't name a signal.
    if (signal < 1 || signal >= ds->signalCount || !table) {
        Report(__LINE__, "probe: signal outside the signal table");
        return false;
    }
    // An entry has 8 bytes, the location word and then the type offset. With the table at offset
    // 400, signal 3 lies at 424 and the data space must have at least 432 bytes. The sum is made
    // in 64 bits so that a large signal number can't wrap.
    int64_t at = table - base + int64_t{8} * signal;
    if (table < base || at + 8 > dsBytes) {
        Report(__LINE__, "probe: signal table outside the data space");
        return false;
    }
    // Copied bytewise, so the entry needs no alignment.
    memcpy(loc, base + at, 4);
    memcpy(tdOffset, base + at + 4, 4);
    return true;
}

// The type at a TD offset of the type list; null (reported) when it does
// not lie whole inside it or, validating, does not hold together.
const TD* TypeAt(VIDataSpace* ds, uint32_t tdOffset, bool validate) {
    int64_t tdBytes = AnyHandleBytes(ds->typeDesc);
    // Four bytes must be there before the header may be read: the two-byte size and what follows
    // it up to the code byte.
    if (!ds->typeDesc || int64_t{tdOffset} + 4 > tdBytes) {
        Report(__LINE__, "probe: signal type outside the type list");
        return nullptr;
    }
    const TD* td = *ds->typeDesc + tdOffset;
    uint16_t tdSize;
    memcpy(&tdSize, td, 2);
    // The size comes from the file too, so it is held against the list's end before TDValidate
    // walks that many bytes. In a list of 100 bytes, a type at offset 90 may have a size of 10 but
    // not 12.
    if (tdSize < 4 || int64_t{tdOffset} + tdSize > tdBytes ||
        (validate && TDValidate(td, tdSize, kTDNativeOrder, kEngineVersion, 1) != noErr)) {
        Report(__LINE__, "probe: signal type malformed");
        return nullptr;
    }
    return td;
}

// For example 0x00000010 is data at offset 16 and 0x40000010 a pointer stored at offset 16, while
// 0, 0x80000010 and 0xC0000010 carry nothing.
bool NoData(uint32_t loc) {
    uint32_t flags = loc & kSignalFlagMask;
    return loc == 0 || (flags != 0 && flags != kSignalPointer);
}

// Whether a probe may be hooked on the signal: its entry and type hold
// together (a signal without data is hooked; it sends nothing).
bool SignalHookable(VIDataSpace* ds, int32_t signal) {
    uint32_t loc, tdOffset;
    if (!EntryOf(ds, signal, &loc, &tdOffset)) return false;
    return NoData(loc) || TypeAt(ds, tdOffset, true) != nullptr;
}

// The signal's data and type; false when it has none or its entry does
// not fit the data space (then reported). The type was checked whole when
// the probe was hooked; here its bounds are.
bool LookupSignal(VIDataSpace* ds, int32_t signal, Signal* out) {
    uint32_t loc, tdOffset;
    if (!EntryOf(ds, signal, &loc, &tdOffset) || NoData(loc)) return false;
    const TD* td = TypeAt(ds, tdOffset, false);
    if (!td) return false;
    int64_t dsBytes = DSHandleBytes(ds);
    uint8_t* base = reinterpret_cast<uint8_t*>(ds);
    int64_t size = DataSize(td);
    int64_t offset = loc & kSignalOffsetMask;
    uint8_t* data = base + offset;
    // The location holds a 4-byte pointer, which must itself lie inside the data space. After it
    // is read, offset is worked out again from the pointer, so the one range check below serves
    // both forms.
    if ((loc & kSignalFlagMask) == kSignalPointer) {
        if (offset + 4 > dsBytes) {
            Report(__LINE__, "probe: signal pointer outside the data space");
            return false;
        }
        memcpy(&data, base + offset, 4);
        offset = data - base;
    }
    // The whole value must fit. An 8-byte value at offset 100 passes in a data space of 108 bytes
    // and fails in one of 107. A stored pointer may also lie below the base, hence the first two
    // tests.
    if (data < base || offset < 0 || offset + size > dsBytes) {
        Report(__LINE__, "probe: signal data outside the data space");
        return false;
    }
    out->data = data;
    out->td = td;
    return true;
}

// The code byte follows the two-byte size at the start of a type; UpdateProbe writes the same byte
// when it turns a slice type into an array type.
uint8_t CodeOf(const TD* td) { return td[2]; }

// The first dco of the probe's data space with the connector, or null.
DCO* DcoOfConnector(VIDataSpace* ds, int32_t connector, int32_t* index) {
    // *index is written only on a match, so a caller must set it beforehand to tell that no dco
    // was found.
    for (int32_t i = 0; i < ds->dcoCount; ++i) {
        DCO* d = DSGetDCO(ds, i);
        if (d && d->conNum == connector) {
            if (index) *index = i;
            return d;
        }
    }
    return nullptr;
}

// Equal bytes are the common case; else the engine's comparison.
bool SameType(const TD* a, const TD* b) {
    uint16_t na, nb;
    memcpy(&na, a, 2);
    memcpy(&nb, b, 2);
    // The size word leads each type, so equal sizes mean that both have na bytes to compare.
    if (na == nb && memcmp(a, b, na) == 0) return true;
    return TDCompareNoNamesLoose(a, b) == 0;
}

// Sends a value of this type as dco 0's, when the dco's type takes it.
void Send(VIDataSpace* probeDS, const TD* td, void* value) {
    // The value stays the caller's, which disposes what it made once this returns. When dco 0 or
    // its type is missing, nothing is sent.
    DCO* dco = DSGetDCO(probeDS, 0);
    const TD* want = dco ? DCOValueTD(probeDS, dco) : nullptr;
    if (!want || !SameType(want, td)) return;  // another type would read it wrongly
    // A probe never stops the engine: its errors are only reported.
    MgErr err = CallCProc56(probeDS, 0, value);
    // Running out of memory has its own report; other errors are printed with their number.
    // Neither is passed back.
    if (err == mFullErr) {
        MemReportFull(3, 7);
    } else if (err != noErr) {
        DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "UpdateProbe: writeDCO error %ld", static_cast<long>(err));
    }
}

// A queue or notifier refnum as the text a probe shows.
MgErr RefnumText(int32_t kind, uint32_t refnum, LStrHandle* out) {
    LStrHandle name = nullptr;
    char text[300];
    // A dead refnum is not an error here but a text of its own. The result tells only whether the
    // text could be stored in *out.
    if (ProbeRefnumName(kind, refnum, &name) != noErr) {
        snprintf(text, sizeof text, "Not a Refnum");
    } else if (!name || (*name)->cnt == 0) {
        snprintf(text, sizeof text, "Unnamed - 0x%x", refnum);
    } else {
        // The cut keeps the whole text inside the buffer: 255 characters, 5 for " - 0x", 8 hex
        // digits and the closing zero make 269 of 300 bytes. The precision is needed because the
        // string carries a count, not an end mark.
        int32_t n = (*name)->cnt < 255 ? (*name)->cnt : 255;
        snprintf(text, sizeof text, "%.*s - 0x%x", static_cast<int>(n), reinterpret_cast<char*>((*name)->str), refnum);
    }
    if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
    return LStrHSet(out, static_cast<int32_t>(strlen(text)), text);
}

}  // namespace

Bool32 IsGenericProbe(VIHandle vi) { return vi && *vi && (*vi)->kind == kGenericProbeKind; }
// A locked VI of kind 2 is neither generic nor custom. RunNodeProbes hands it values through
// UpdateProbe and StartProbeRuns passes it over.
Bool32 IsCustomProbe(VIHandle vi) {
    return vi && *vi && (*vi)->kind == kCustomProbeKind && !((*vi)->flags2 & kVILocked);
}

// ---- hooking ----

Bool32 ProbeAtNode(int32_t node, DSHandle dsh) {
    if (!dsh || !*dsh) return 0;
    for (VIHandle p = ListHead(*dsh); p && *p; p = NextProbe(p))
        if (static_cast<int32_t>(Word(p, kWordNode)) == node) return 1;
    return 0;
}

void UnlinkProbe(VIHandle probe) {
    DSHandle dsh = HookedDS(probe);
    if (!dsh || !*dsh) return;
    VIDataSpace* ds = *dsh;
    // link is the slot that points at the current probe, first the list head and then each next
    // word. One store through it removes the probe wherever it stands.
    VIHandle* link = &ListHead(ds);
    // The guard ends the walk after 1,048,576 steps should the chain run in a circle.
    for (int32_t guard = 0; *link && guard < 1 << 20; ++guard) {
        if (*link == probe) {
            *link = NextProbe(probe);
            break;
        }
        link = reinterpret_cast<VIHandle*>(&Word(*link, kWordNext));
    }
    // Saved first, because the words are cleared before the node's mark is looked at.
    int32_t node = static_cast<int32_t>(Word(probe, kWordNode));
    Word(probe, kWordDS) = Word(probe, kWordNode) = Word(probe, kWordSignal) = Word(probe, kWordNext) = 0;
    if (IsCustomProbe(probe)) ProbeSetPurgeable(probe, 1);
    // The node keeps its mark while another probe sits on it. The test works only now that this
    // probe is out of the list.
    if (!ProbeAtNode(node, dsh))
        if (uint8_t* e = DSNode(ds, node)) e[kNodeProbeByte] = 0;
}

int32_t HookProbe(VIHandle probe, DSHandle dsh, int32_t node, int32_t signal) {
    if (!probe || !*probe || !LiveInLoadedVI(dsh)) return 1;
    VIDataSpace* ds = *dsh;
    if (node < 0 || node >= ds->nodeCount || signal < 1 || signal >= ds->signalCount) return 1;
    if (!SignalHookable(ds, signal)) return 1;
    // Must come before the words are overwritten: a new next word in a probe still listed
    // elsewhere would cut off the rest of that list.
    if (Word(probe, kWordDS)) UnhookProbe(probe);
    ThMutexLock(ds->rights.rights);
    Word(probe, kWordDS) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dsh));
    Word(probe, kWordNode) = static_cast<uint32_t>(node);
    Word(probe, kWordSignal) = static_cast<uint32_t>(signal);
    // The old head goes into the next word before the head is replaced, or the probes already
    // hooked would be lost.
    Word(probe, kWordNext) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ListHead(ds)));
    ListHead(ds) = probe;
    VIHandle hooked = ds->vi;
    // Node 0 gets no mark, nor does a node of a VI whose instrState forbids probe marks. The probe
    // is listed all the same.
    bool marks = node != 0 && !(hooked && *hooked && ((*hooked)->instrState & kInstrNoProbeMarks));
    if (marks)
        if (uint8_t* e = DSNode(ds, node)) e[kNodeProbeByte] = 1;
    ThMutexUnlock(ds->rights.rights);
    if (IsCustomProbe(probe)) ProbeSetPurgeable(probe, 0);
    return 0;
}

void UnhookProbe(VIHandle probe) {
    if (!probe || !*probe) return;
    bool custom = IsCustomProbe(probe);
    // A generic probe may come here unhooked and leaves quietly further down. A custom probe must
    // be hooked, and a locked one of kind 2 is passed over without a report.
    if (!IsGenericProbe(probe) && !(custom && Word(probe, kWordDS))) {
        if ((*probe)->kind == kCustomProbeKind && ((*probe)->flags2 & kVILocked)) return;
        Report(__LINE__, "unexpected VI type in UnHookProbe");
        return;
    }
    DSHandle dsh = HookedDS(probe);
    if (!dsh) return;
    if (!*dsh || (*dsh)->tag != kDataSpaceTag) {
        Report(__LINE__, "bad DS handle in UnhookProbe");
        return;
    }
    VIDataSpace* ds = *dsh;
    ThMutexLock(ds->rights.rights);
    UnlinkProbe(probe);
    ThMutexUnlock(ds->rights.rights);
    // Done after the mutex is given up. Resetting comes first, then the parameter entries return
    // to copy 0 from the copy 4 that StartCustomProbe set, and last the VI is unreserved.
    if (custom) {
        ProbeResetVI(probe);
        if (VIDataSpace* own = OwnDS(probe)) PointProbeParamsAt(own, 0);
        ProbeUnreserveVI(probe);
    }
}

Bool32 ProbeIsHooked(VIHandle probe) {
    if (!probe || !*probe) return 0;
    for (VIHandle vi = LoadedVIListHead(); vi && *vi; vi = (*vi)->nextLoaded) {
        DSHandle dsh = (*vi)->dataSpace;
        if (!dsh || !*dsh) continue;
        for (VIHandle p = ListHead(*dsh); p && *p; p = NextProbe(p))
            if (p == probe) {
                // The report does not change the answer: a probe of another kind still counts as
                // hooked.
                if (!IsGenericProbe(p)) Report(__LINE__, "ProbeIsHooked: a hooked probe that is not generic");
                return 1;
            }
    }
    return 0;
}

void CloseDSProbes(DSHandle dsh) {
    if (!dsh || !*dsh || (*dsh)->tag != kDataSpaceTag) return;
    VIDataSpace* ds = *dsh;
    // Takes the head anew each round, since closing a probe changes the list. The mutex is not
    // held across ProbeCloseVI, which leads to UnhookProbe and so to the same mutex.
    for (;;) {
        ThMutexLock(ds->rights.rights);
        VIHandle p = ListHead(ds);
        ThMutexUnlock(ds->rights.rights);
        if (!p) return;
        ProbeCloseVI(p);
        // A close that left the probe in the list must not loop forever.
        ThMutexLock(ds->rights.rights);
        if (ListHead(ds) == p) {
            Report(__LINE__, "CloseDSProbes: a closed probe stayed hooked");
            UnlinkProbe(p);
        }
        ThMutexUnlock(ds->rights.rights);
    }
}

namespace {
DCOTransferRecord* OnlyRecord(VIHandle probe) {
    VIDataSpace* ds = OwnDS(probe);
    // Only a report: with a data space present, the record of dco 0 is still looked up and
    // returned.
    if (!IsGenericProbe(probe) || !ds || ds->dcoCount != 1) Report(__LINE__, "probe transfer: not a generic probe");
    DCO* dco = ds ? DSGetDCO(ds, 0) : nullptr;
    return dco ? DCORecord(ds, dco) : nullptr;
}
}  // namespace

void MarkProbeTransfer(VIHandle probe) {
    if (DCOTransferRecord* r = OnlyRecord(probe)) r->remotePanel = 1;
}

void* ResetProbeTransfer(VIHandle probe) {
    DCOTransferRecord* r = OnlyRecord(probe);
    if (!r) return nullptr;
    r->remotePanel = 1;
    r->newForDiagram = 0;
    r->newForPanel = 0;
    return r;
}

void ExitProbes() {}

// ---- at run time ----

int32_t PointProbeParamsAt(VIDataSpace* probeDS, int32_t k) {
    if (!probeDS) return -1;
    int32_t n = 0;
    ParamTable* p = DSParamTable(probeDS, &n);
    int32_t first = -1;
    // Entries 0 and 1 may share one address. That has to be noted before the loop gives them
    // separate ones, so that the sharing can be put back afterwards.
    bool shared = p && n > 1 && p->entries[0].address == p->entries[1].address;
    for (int32_t c = 0; c <= 2; ++c) {
        int32_t index = -1;
        DCO* d = DcoOfConnector(probeDS, c, &index);
        if (!d) continue;
        if (c == 0) first = index;
        // A connector beyond the table has no entry to set: with n = 2, connector 2 is skipped.
        // Connector 0's index is taken before this test and so is returned even without a table.
        if (!p || c >= n) continue;
        p->entries[c].address = DCOCopyAt(probeDS, d, k);
        p->entries[c].size = 0;
    }
    if (shared && p) p->entries[1] = p->entries[0];
    return first;
}

void ReleaseProbeWaiter(QElement* qe) {
    if (!qe) return;
    // Only the release that brings the count to 0 queues the QE. With three probes the first two
    // leave 2 and 1, and the third schedules it.
    if (__atomic_sub_fetch(&qe->probeWaitCount, 1, __ATOMIC_ACQ_REL) == 0) ScheduleQE(qe);
}

void UpdateProbe(int32_t signal, VIHandle probe, VIDataSpace* ds) {
    if (!probe || !*probe || EState(probe) != kEStateIdle) return;
    if (HookedDS(probe) != ds->ownHandle) {
        Report(__LINE__, "UpdateProbe: probe hooked elsewhere");
        return;
    }
    VIDataSpace* probeDS = OwnDS(probe);
    Signal s;
    if (!probeDS || !LookupSignal(ds, signal, &s)) return;
    // Slices and queue or notifier refnums are converted first, because Send drops a value whose
    // type does not match the probe's. Other types go out straight from the wire's data.
    switch (CodeOf(s.td)) {
        case tc::StrSlice: {
            LStrHandle text = nullptr;
            if (CopyStrSliceToLStr(static_cast<StrSlice*>(s.data), &text) == noErr)
                Send(probeDS, BuiltinTDs[15], &text);
            if (text) DSDisposeHandle(reinterpret_cast<UHandle>(text));
            return;
        }
        case tc::ArraySlice: {
            // The same type with the array code, filled from the slice.
            uint16_t size;
            memcpy(&size, s.td, 2);
            TD* arrayTD = static_cast<TD*>(DSNewPtr(size));
            if (!arrayTD) return;
            // A private copy of the type is changed, since s.td points into the type list of the
            // probed data space.
            memcpy(arrayTD, s.td, size);
            arrayTD[2] = tc::Array;
            UHandle array = nullptr;
            // The array must be initialized before CoerceData fills it. It is disposed on success
            // and failure alike, and always before the type that describes it.
            if (InitData(arrayTD, &array) == noErr && CoerceData(s.td, arrayTD, s.data, &array) == noErr)
                Send(probeDS, arrayTD, &array);
            DisposeData(arrayTD, &array, nullptr);
            DSDisposePtr(arrayTD);
            return;
        }
        case tc::Refnum: {
            uint16_t kind;
            memcpy(&kind, s.td + 4, 2);
            // Other refnum kinds leave the switch and are sent as they are.
            if (kind != kQueueRefnumKind && kind != kNotifierRefnumKind) break;
            uint32_t refnum;
            memcpy(&refnum, s.data, 4);
            LStrHandle text = nullptr;
            if (RefnumText(kind, refnum, &text) == noErr) Send(probeDS, BuiltinTDs[15], &text);
            if (text) DSDisposeHandle(reinterpret_cast<UHandle>(text));
            return;
        }
        default: break;
    }
    Send(probeDS, s.td, s.data);
}

int32_t StartCustomProbe(int32_t signal, VIHandle probe, VIDataSpace* ds, QElement* qe) {
    VIDataSpace* probeDS = OwnDS(probe);
    if (!probeDS) return 1;
    // A probe still running for another QE would lose that QE's wait.
    if (__atomic_load_n(&probeDS->probeWaiter, __ATOMIC_ACQUIRE) || (EState(probe) & kEStateRunning)) return 1;
    Signal s;
    if (!LookupSignal(ds, signal, &s)) return 1;
    // Copy 4 is what the run will read, so the entries are pointed there and the value copied in
    // before the run starts.
    int32_t index = PointProbeParamsAt(probeDS, 4);
    DCO* dco = index >= 0 ? DSGetDCO(probeDS, index) : nullptr;
    const TD* want = dco ? DCOValueTD(probeDS, dco) : nullptr;
    if (!want || !SameType(want, s.td)) return 1;
    if (DCOCopyValue(probeDS, dco, s.data, DCOCopyAt(probeDS, dco, 4)) != noErr) return 1;
    // Set before the start: ProbeRunStarted takes the waiter out, and may do so as soon as the
    // probe is queued. After a failed start it is removed again, and RunNodeProbes releases the
    // QE's count itself.
    __atomic_store_n(&probeDS->probeWaiter, qe, __ATOMIC_RELEASE);
    if (ProbeRunTopLevel(probe) != noErr) {
        __atomic_store_n(&probeDS->probeWaiter, static_cast<QElement*>(nullptr), __ATOMIC_RELEASE);
        return 1;
    }
    return 0;
}

int32_t RunNodeProbes(int32_t first, int32_t count, DSHandle dsh, QElement* qe) {
    if (first < 1 || count < 1 || !dsh || !*dsh || !qe) {
        Report(__LINE__, "RunProbesAtNode: bad signals");
        return 0;
    }
    VIDataSpace* ds = *dsh;
    // Custom probes are gathered first and started after the walk, because their number must be in
    // the wait count before one of them can finish.
    VIHandle custom[kMaxCustomAtNode];
    int32_t n = 0;
    int32_t failed = 0;
    ThMutexLock(ds->rights.rights);
    for (VIHandle p = ListHead(ds); p && *p; p = NextProbe(p)) {
        int32_t signal = static_cast<int32_t>(Word(p, kWordSignal));
        // The sum is made in 64 bits so that it can't overflow. With first 5 and count 2, signals
        // 5 and 6 match.
        if (signal < first || int64_t{signal} >= int64_t{first} + count) continue;
        if (HookedDS(p) != dsh) {
            Report(__LINE__, "RunProbesAtNode: probe hooked elsewhere");
            continue;
        }
        if (!IsCustomProbe(p)) {
            UpdateProbe(signal, p, ds);
        } else if (n < kMaxCustomAtNode) {
            custom[n++] = p;
        } else {
            Report(__LINE__, "RunProbesAtNode: too many custom probes at a node");
        }
    }
    if (n > 0) {
        // The timer, count and state are settled while no probe runs yet. With 3 probes of which 1
        // fails to start, the count begins at 3, two runs take it to 1 and the loop at the end
        // takes it to 0.
        ProfStopQETimerIfProfiling(qe);
        __atomic_store_n(&qe->probeWaitCount, n, __ATOMIC_RELEASE);
        qe->state = kQEWaitsForProbes;
        for (int32_t i = 0; i < n; ++i)
            if (StartCustomProbe(static_cast<int32_t>(Word(custom[i], kWordSignal)), custom[i], ds, qe)) ++failed;
    }
    ThMutexUnlock(ds->rights.rights);
    // Failed starts give back their share only after the mutex is released, as the last one may
    // schedule the QE.
    for (int32_t i = 0; i < failed; ++i) ReleaseProbeWaiter(qe);
    // Still 1 when every start failed: the releases above have already queued the QE, so the
    // caller must not carry on with it.
    return n > 0 ? 1 : 0;
}

void StartProbeRuns(DSHandle dsh) {
    if (!dsh || !*dsh) return;
    for (VIHandle p = ListHead(*dsh); p && *p; p = NextProbe(p)) {
        if (!IsCustomProbe(p)) continue;
        VIDataSpace* own = OwnDS(p);
        // Each probe's start-run procedure gets the probe's own data space and top-level QE, not
        // those of the probed VI.
        if (own && own->cprocs && own->cprocs->startRun)
            reinterpret_cast<int32_t (*)(VIDataSpace*, QElement*)>(own->cprocs->startRun)(own, &own->topQE);
    }
}

void ProbeRunStarted(VIDataSpace* ds) {
    if (!ds) return;
    // The exchange hands the waiter to one caller only, so a second start of the same probe can't
    // release the QE twice. The entries go back to copy 0 before the QE is let go.
    if (QElement* waiter = __atomic_exchange_n(&ds->probeWaiter, static_cast<QElement*>(nullptr), __ATOMIC_ACQ_REL)) {
        PointProbeParamsAt(ds, 0);
        ReleaseProbeWaiter(waiter);
    }
    StartProbeRuns(ds->ownHandle);
}
