// The procedure table of a data space: the compiled code's defaults that
// FillServerCProcs (slot 435) completes a table with, the two prebuilt
// tables (DefaultCProcs for proxy callers, RemotePanelCProcs for remote
// panels), the panel transfer of one dco (writeDCO, readDCO, syncDCO,
// syncAllDCOs, InitPanelCopies), the node-error procedure and the lookups
// of the records set-up laid out (the procedure header, dcos, transfer
// records and value copies). Set-up itself is dssetup, the copy kinds
// dcocopy, the step procedure dsstep.
//
// Every procedure takes the data space first, is cdecl and keeps EBX, ESI,
// EDI and EBP, so that compiled code can call it through the table. They
// run on the thread that runs the data space, or on the main thread for a
// request, and take no lock of their own.
#pragma once
#include <cstring>

#include "qvsource/data/datatype.h"
#include "qvsource/exec/execlayout.h"

// Slot types of the table.
typedef uint32_t (*CProcStep)(VIDataSpace* ds, QElement* qe);
typedef QElement* (*CProcEntryQE)(VIDataSpace* ds);
typedef int32_t (*CProcStartRun)(VIDataSpace* ds, QElement* qe);
typedef MgErr (*CProcOfDS)(VIDataSpace* ds);
typedef MgErr (*CProcNodeError)(VIDataSpace* ds, int32_t node, MgErr err, VIHandle vi);
typedef MgErr (*CProcTwoWords)(VIDataSpace* ds, int32_t a, int32_t b);
typedef MgErr (*CProcOneWord)(VIDataSpace* ds, int32_t a);
typedef MgErr (*CProcCopyDCO)(VIDataSpace* ds, DCO* dco, void* src, void* dst);
typedef MgErr (*CProcDCOValue)(VIDataSpace* ds, int32_t index, void* value);
typedef void (*CProcVoid)(VIDataSpace* ds);

// The VI kinds the procedure tables tell apart.
constexpr int16_t kVIKindPlain = 2;
constexpr int16_t kVIKindProxyCaller = 8;
constexpr int16_t kVIKindProxyCallee = 9;
// Bits of the VI record's second flag word.
constexpr uint32_t kVI2ConnectorsNotCounted = 0x80000;
constexpr uint32_t kVI2RemotePanel = 0x40000000;

extern "C" {

// The proxy callers' table (constant) and the remote panels' (completed by
// FillServerCProcs when the remote-panel server starts).
extern const CProcs DefaultCProcs;
extern CProcs RemotePanelCProcs;

// Callback slot 435: completes the table *tableRef points to (for compiled
// code the data space itself, whose first word is its table): step,
// entryQE, altEntryQE, nodeError, syncDCO, syncAllDCOs, copyDCO, writeDCO,
// readDCO and prepareTopQE always; the other procedure slots only where
// they are 0. codeStart and initEntry are left.
void FillServerCProcs(CProcs** tableRef);

// The compiled code's defaults.
QElement* CompiledEntryQE(VIDataSpace* ds);
QElement* CompiledAltEntryQE(VIDataSpace* ds);
int32_t CompiledStartRun(VIDataSpace* ds, QElement* qe);
void PrepareTopQE(VIDataSpace* ds);
// Callback slot 443 (afterLoad): every dco's copy 1 to the panel, then the
// panel copy read into copy 0; 0.
MgErr InitPanelCopies(VIDataSpace* ds);
// nodeError: to the caller's nodeError while another VI called the data
// space, else request 8.
MgErr ReportNodeError(VIDataSpace* ds, int32_t node, MgErr err, VIHandle vi);
// Panel transfer of one dco; 0 outside the dco table.
MgErr WriteDCO(VIDataSpace* ds, int32_t index, void* value);
MgErr ReadDCO(VIDataSpace* ds, int32_t index, void* value);
MgErr SyncDCO(VIDataSpace* ds, int32_t index, int32_t flag);
// syncDCO of every dco through its dispatcher: every dco visited, the
// first error returned.
MgErr SyncAllDCOs(VIDataSpace* ds, int32_t flag);

}  // extern "C"

// ---- the records set-up laid out ----
// Each lookup trusts what set-up checked, and answers null where a data
// space was never set up or the index lies outside its table.

// The data offset of the procedure header: the data size of the first
// element of the data space's type (312 without a type).
int32_t DSProcHeaderOffset(const VIDataSpace* ds);
inline DSProcHeader* DSProcHeaderOf(VIDataSpace* ds) {
    if (!ds || !ds->setUp || ds->procHeaderOffset < kDataSpaceHeaderSize) return nullptr;
    return reinterpret_cast<DSProcHeader*>(reinterpret_cast<uint8_t*>(ds) + ds->procHeaderOffset);
}
inline uint8_t* DSBytes(VIDataSpace* ds) { return reinterpret_cast<uint8_t*>(ds); }
inline DCO* DSGetDCO(VIDataSpace* ds, int32_t index) {
    if (!ds || index < 0 || index >= ds->dcoCount || ds->dcoOffset <= 0) return nullptr;
    return reinterpret_cast<DCO*>(reinterpret_cast<uint8_t*>(ds) + ds->dcoOffset) + index;
}
inline DCOTransferRecord* DCORecord(VIDataSpace* ds, const DCO* dco) {
    return reinterpret_cast<DCOTransferRecord*>(DSBytes(ds) + dco->record);
}
inline void* DCOCopyAt(VIDataSpace* ds, const DCO* dco, int32_t k) {
    return DSBytes(ds) + dco->copy0 + k * dco->valueSize;
}
// The address the dco's pointer slot holds; null without a slot.
void* DCOSlotValue(VIDataSpace* ds, const DCO* dco);
// Points the dco's slot at its copy 4 (nothing without a slot).
void DCOPointSlotAtCopy4(VIDataSpace* ds, const DCO* dco);
// List n (1 to 7) of the procedure header: its entries and count (0 and
// null when empty or not set up).
inline const uint32_t* DSList(VIDataSpace* ds, int32_t n, int32_t* count) {
    *count = 0;
    const DSProcHeader* h = DSProcHeaderOf(ds);
    if (!h || n < 1 || n > 7) return nullptr;
    // Lists 1 to 7: count and data offset, list 4's refresh count between.
    static constexpr int32_t kAt[8] = {0, 0x54, 0x60, 0x68, 0x70, 0x7c, 0x84, 0x8c};
    const uint8_t* at = reinterpret_cast<const uint8_t*>(h) + kAt[n];
    int32_t c, off;
    memcpy(&c, at, 4);
    memcpy(&off, at + (n == 4 ? 8 : 4), 4);
    if (c <= 0 || off <= 0) return nullptr;
    *count = c;
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<uint8_t*>(ds) + off);
}
// Entry i of a list (lists may lie at any address).
inline uint32_t ListEntry(const uint32_t* list, int32_t i) {
    uint32_t v;
    memcpy(&v, list + i, sizeof v);
    return v;
}
// The dco a list entry names (bit 31 dropped); null outside the table.
inline DCO* DSListDCO(VIDataSpace* ds, uint32_t entry) {
    return DSGetDCO(ds, static_cast<int32_t>(entry & ~kListEntryFlag));
}
// The parameter table and its entry count (the header's connector count,
// or the connector pane's for a proxy caller); null when there is none.
ParamTable* DSParamTable(VIDataSpace* ds, int32_t* count);
// Entry n of the node table; null when outside it.
uint8_t* DSNode(VIDataSpace* ds, int32_t n);
// The VI's code at a code offset.
inline void* DSCodeAt(VIDataSpace* ds, int32_t offset) { return ds->codeBase + offset; }
// The data space's own handle's size; 0 when it is not a data-space handle
// of this data space.
int64_t DSHandleBytes(const VIDataSpace* ds);
// The bytes a handle of either zone, or a FakeHandle, holds; -1 for
// anything else.
int64_t AnyHandleBytes(UHandle h);
// The size of the VI's code block when its code handle holds the block at
// +292; 0 otherwise.
int64_t DSCodeBytes(const VIDataSpace* ds);
// The dco's value type: the second element of its transfer record's type.
const TD* DCOValueTD(VIDataSpace* ds, const DCO* dco);
