// Field tables and builders of the fixture records.
#include "tests/codegen/fixtures.h"

#include <cstring>

#include "tests/codegen/codeblock_writer.h"

namespace codegen {

namespace {

// Rows run in ascending offset order and take their offsets from the same constants the builders
// below write through, so moving a constant moves both. Widths are typed by hand and have to
// follow a changed field type. Bytes with no known field get no row, such as 16 to 19 between vi
// and chain. The rows rights (64 to 135) and topQE (136 to 183) each cover a whole embedded
// record, whose inner fields have their own tables.
const FieldSpec kDataSpace[] = {
    {"cprocs", ds::kCProcs, 4},
    {"typeDesc", ds::kTypeDesc, 4},
    {"ownHandle", ds::kOwnHandle, 4},
    {"vi", ds::kVI, 4},
    {"chain", ds::kChain, 4},
    {"tag", ds::kTag, 4},
    {"panelFlags", ds::kPanelFlags, 1},
    {"entryRun", ds::kEntryRun, 1},
    {"callOptions", ds::kCallOptions, 1},
    {"running", ds::kRunning, 1},
    {"setUp", ds::kSetUp, 1},
    {"panelLive", ds::kPanelLive, 1},
    {"hostWatch", ds::kHostWatch, 1},
    {"notice", ds::kNotice, 1},
    {"startedWithoutQE", ds::kStartedWithoutQE, 1},
    {"entryCleared", ds::kEntryCleared, 1},
    {"panelClose", ds::kPanelClose, 1},
    {"list1", ds::kList1, 1},
    {"list3", ds::kList3, 1},
    {"subroutine", ds::kSubroutine, 1},
    {"panelOpened", ds::kPanelOpened, 1},
    {"rights", ds::kRights, rights::kSize},
    {"topQE", ds::kTopQE, qe::kSize},
    {"paramTable", ds::kParamTable, 4},
    {"profStats", ds::kProfStats, 4},
    {"timedAccess", ds::kTimedAccess, 4},
    {"firstClumpRecord", ds::kFirstClumpRecord, 4},
    {"waitingCall", ds::kWaitingCall, 4},
    {"linkedDS", ds::kLinkedDS, 4},
    {"probes", ds::kProbes, 4},
    {"signalCount", ds::kSignalCount, 4},
    {"signals", ds::kSignals, 4},
    {"nodeCount", ds::kNodeCount, 4},
    {"nodes", ds::kNodes, 4},
    {"clumpCount", ds::kClumpCount, 4},
    {"clumps", ds::kClumps, 4},
    {"byteCount", ds::kByteCount, 4},
    {"bytes", ds::kBytes, 4},
    {"dcoCount", ds::kDcoCount, 4},
    {"dcoOffset", ds::kDcoOffset, 4},
    {"entry", ds::kEntry, 4},
    {"codeBase", ds::kCodeBase, 4},
    {"probeWaiter", ds::kProbeWaiter, 4},
};

// The rows cover the 48 bytes without a gap. The four one-byte fields at 36 to 39 share one 32-bit
// word, so a word write to any of them would overwrite its neighbours.
const FieldSpec kQElement[] = {
    {"next", qe::kNext, 4},       {"node", qe::kNode, 4},         {"dataSpace", qe::kDataSpace, 4},
    {"resume", qe::kResume, 4},   {"calleeDS", qe::kCalleeDS, 4}, {"savedResume", qe::kSavedResume, 4},
    {"context", qe::kContext, 4}, {"home", qe::kHome, 4},         {"inputCount", qe::kInputCount, 4},
    {"level", qe::kLevel, 1},     {"state", qe::kState, 1},       {"armed", qe::kArmed, 1},
    {"step", qe::kStep, 1},       {"index", qe::kIndex, 4},       {"probeWait", qe::kProbeWait, 4},
};

// The calleeQE row spans an entire queue element, bytes 16 to 63 of the record. Seen from the data
// space that is 64 + 16 = 80, the value of ds::kCalleeQE, so the two constants have to move
// together.
const FieldSpec kRights[] = {
    {"mutex", rights::kMutex, 4}, {"secondLock", rights::kSecondLock, 4},     {"waiters", rights::kWaiters, 4},
    {"owner", rights::kOwner, 4}, {"calleeQE", rights::kCalleeQE, qe::kSize}, {"calleeQueue", rights::kCalleeQueue, 4},
    {"tag", rights::kTag, 4},
};

// The words at 40, 44 and 80 have no row, so a walk over this table does not see them, although
// BuildExecContext clears them with the rest of the 96 bytes.
const FieldSpec kExecContext[] = {
    {"tag", ctx::kTag, 4},
    {"queue", ctx::kQueue, 4},
    {"row", ctx::kRow, 4},
    {"system", ctx::kSystem, 4},
    {"currentQE", ctx::kCurrentQE, 4},
    {"subroutineCaller", ctx::kSubroutineCaller, 4},
    {"timeSlice", ctx::kTimeSlice, 4},
    {"thread", ctx::kThread, 4},
    {"inKernel", ctx::kInKernel, 4},
    {"keepRunning", ctx::kKeepRunning, 4},
    {"profiling", ctx::kProfiling, 4},
    {"priority", ctx::kPriority, 4},
    {"threadGroup", ctx::kThreadGroup, 4},
    {"info", ctx::kInfo, 4},
    {"index", ctx::kIndex, 4},
    {"nextFree", ctx::kNextFree, 4},
    {"syncTopQE", ctx::kSyncTopQE, 4},
    {"errorWord", ctx::kErrorWord, 4},
    {"inlineRequestQE", ctx::kInlineRequestQE, 4},
    {"externalCall", ctx::kExternalCall, 4},
    {"started", ctx::kStarted, 4},
};

// Twenty rows of one word each fill the 80 bytes exactly. The two spare slots carry their byte
// offset in the name and are kept so that the table stays complete.
const FieldSpec kCProcs[] = {
    {"step", cprocs::kStep, 4},
    {"entryQE", cprocs::kEntryQE, 4},
    {"altEntryQE", cprocs::kAltEntryQE, 4},
    {"startRun", cprocs::kStartRun, 4},
    {"teardown", cprocs::kTeardown, 4},
    {"setup", cprocs::kSetup, 4},
    {"afterLoad", cprocs::kAfterLoad, 4},
    {"spare28", cprocs::kSpare28, 4},
    {"nodeError", cprocs::kNodeError, 4},
    {"afterClone", cprocs::kAfterClone, 4},
    {"spare40", cprocs::kSpare40, 4},
    {"syncDCO", cprocs::kSyncDCO, 4},
    {"syncAllDCOs", cprocs::kSyncAllDCOs, 4},
    {"copyDCO", cprocs::kCopyDCO, 4},
    {"writeDCO", cprocs::kWriteDCO, 4},
    {"readDCO", cprocs::kReadDCO, 4},
    {"codeStart", cprocs::kCodeStart, 4},
    {"initEntry", cprocs::kInitEntry, 4},
    {"activate", cprocs::kActivate, 4},
    {"prepareTopQE", cprocs::kPrepareTopQE, 4},
};

// The rows are contiguous from 0 to 79, while the record goes on to byte 269. Four fields are 16
// bits wide: headerWord18 and panelWordA share the word at 20, priority and kind the word at 32.
const FieldSpec kInstrument[] = {
    {"version", vi::kVersion, 4},
    {"linkName", vi::kLinkName, 4},
    {"path", vi::kPath, 4},
    {"flags", vi::kFlags, 4},
    {"flags2", vi::kFlags2, 4},
    {"headerWord18", vi::kHeaderWord18, 2},
    {"panelWordA", vi::kPanelWordA, 2},
    {"instrState", vi::kInstrState, 4},
    {"execState", vi::kExecState, 4},
    {"priority", vi::kPriority, 2},
    {"kind", vi::kKind, 2},
    {"execSystem", vi::kExecSystem, 4},
    {"identity", vi::kIdentity, 12},
    {"headerBytes52", vi::kHeaderBytes52, 16},
    {"panelWindow", vi::kPanelWindow, 4},
    {"code", vi::kCode, 4},
    {"dataSpace", vi::kDataSpace, 4},
};

// The names tag and vi also occur in kCodeEnd. Offsets count from the start of each record, so
// rows of the two tables are not interchangeable.
const FieldSpec kCodeEntry[] = {
    {"initEntry", entry::kInitEntry, 4},
    {"platform", entry::kPlatform, 4},
    {"relocation", entry::kRelocation, 4},
    {"self", entry::kSelf, 4},
    {"spare", entry::kSpare, 4},
    {"tag", entry::kTag, 4},
    {"vi", entry::kVI, 4},
    {"trailer", entry::kTrailer, 4},
};

const FieldSpec kCodeEnd[] = {
    {"tag", codeend::kTag, 4},
    {"vi", codeend::kVI, 4},
    {"table", codeend::kTable, 4},
    {"typeList", codeend::kTypeList, 4},
    {"backOffset", codeend::kBackOffset, 4},
};

// The list rows go through ListCount and ListData because the lists are not evenly spaced: list 1
// is at 0x54 and 0x58, then comes listsTD at 0x5c, and list 4 has its refresh count at 0x74
// between 0x70 and 0x78. The words at 0x48 and 0x94 have no row.
const FieldSpec kProcHeader[] = {
    {"nodeCount", ph::kNodeCount, 4},
    {"nodeData", ph::kNodeData, 4},
    {"nodeTD", ph::kNodeTD, 4},
    {"signalCount", ph::kSignalCount, 4},
    {"signalData", ph::kSignalData, 4},
    {"signalTD", ph::kSignalTD, 4},
    {"dcoCount", ph::kDcoCount, 4},
    {"dcoData", ph::kDcoData, 4},
    {"dcoTD", ph::kDcoTD, 4},
    {"clumpCount", ph::kClumpCount, 4},
    {"clumpData", ph::kClumpData, 4},
    {"clumpTD", ph::kClumpTD, 4},
    {"connectorCount", ph::kConnectorCount, 4},
    {"paramData", ph::kParamData, 4},
    {"paramTD", ph::kParamTD, 4},
    {"entry", ph::kEntry, 4},
    {"altEntry", ph::kAltEntry, 4},
    {"mainEntry", ph::kMainEntry, 4},
    {"tableDData", ph::kTableDData, 4},
    {"tableDTD", ph::kTableDTD, 4},
    {"list1Count", ph::ListCount(1), 4},
    {"list1Data", ph::ListData(1), 4},
    {"listsTD", ph::kListsTD, 4},
    {"list2Count", ph::ListCount(2), 4},
    {"list2Data", ph::ListData(2), 4},
    {"list3Count", ph::ListCount(3), 4},
    {"list3Data", ph::ListData(3), 4},
    {"list4Count", ph::ListCount(4), 4},
    {"list4Refresh", ph::kList4Refresh, 4},
    {"list4Data", ph::ListData(4), 4},
    {"list5Count", ph::ListCount(5), 4},
    {"list5Data", ph::ListData(5), 4},
    {"list6Count", ph::ListCount(6), 4},
    {"list6Data", ph::ListData(6), 4},
    {"list7Count", ph::ListCount(7), 4},
    {"list7Data", ph::ListData(7), 4},
    {"tableEData", ph::kTableEData, 4},
    {"tableETD", ph::kTableETD, 4},
    {"byteCount", ph::kByteCount, 4},
    {"byteData", ph::kByteData, 4},
    {"byteTD", ph::kByteTD, 4},
};

// Many flags here are single bytes packed side by side. Reading lockFlag at +4 as a word would
// also take in keepFifth, noShrinkOff and conNum, so the width of 1 matters as much as the offset.
const FieldSpec kDco[] = {
    {"controlId", dco::kControlId, 2},   {"terminal", dco::kTerminal, 2},     {"lockFlag", dco::kLockFlag, 1},
    {"keepFifth", dco::kKeepFifth, 1},   {"noShrinkOff", dco::kNoShrinkOff, 1}, {"conNum", dco::kConNum, 1},
    {"transfer", dco::kTransfer, 4},     {"transferTD", dco::kTransferTD, 4}, {"valueSize", dco::kValueSize, 4},
    {"altRefresh", dco::kAltRefresh, 1}, {"copy0", dco::kCopy0, 4},           {"mtCopy", dco::kMtCopy, 4},
    {"slot", dco::kSlot, 4},             {"elemSize", dco::kElemSize, 4},     {"keepPointer", dco::kKeepPointer, 1},
    {"mode3", dco::kMode3, 1},           {"arrayHeader", dco::kArrayHeader, 1}, {"dims", dco::kDims, 1},
    {"kind", dco::kKind, 1},             {"flags", dco::kFlags, 1},           {"ownCopy", dco::kOwnCopy, 4},
    {"beforePanel", dco::kBeforePanel, 4}, {"afterPanel", dco::kAfterPanel, 4},
};

// Covers the fixed header alone, since the value copies behind it depend on the value's type.
// Bytes 2, 3 and 10 have no row.
const FieldSpec kTransfer[] = {
    {"new", xfer::kNew, 1},   {"pending", xfer::kPending, 1}, {"lock", xfer::kLock, 4},
    {"read", xfer::kRead, 1}, {"remote", xfer::kRemote, 1},   {"lockFlag", xfer::kLockFlag, 1},
};

// Seven words make up the 28-byte header. The pairs from ptab::Address(i) and ptab::SizeWord(i)
// start right behind it and have no rows, as their number varies.
const FieldSpec kParamTable[] = {
    {"profTimes", ptab::kProfTimes, 4}, {"vi", ptab::kVI, 4},     {"firstCall", ptab::kFirstCall, 4},
    {"runWord", ptab::kRunWord, 4},     {"zero16", ptab::kZero16, 4}, {"tag", ptab::kTag, 4},
    {"zero24", ptab::kZero24, 4},
};

// The first four rows lie at the same offsets as profTimes, vi, firstCall and runWord in
// kParamTable, so a change to one of these layouts has to be weighed against the other.
const FieldSpec kNodeRecord[] = {
    {"profTimes", node::kProfTimes, 4}, {"callee", node::kCallee, 4}, {"next", node::kNext, 4},
    {"flags", node::kFlags, 4},         {"refKey", node::kRefKey, 4}, {"index", node::kIndex, 4},
    {"byReference", node::kByReference, 4},
};

// Rows start at +4; the first word has none. pause::kError and pause::kErrorNode are second names
// for the words of altResume and kind, so they get no rows of their own.
const FieldSpec kPauseRecord[] = {
    {"resume", pause::kResume, 4},         {"altResume", pause::kAltResume, 4},
    {"kind", pause::kKind, 4},             {"firstSignal", pause::kFirstSignal, 4},
    {"signalCount", pause::kSignalCount, 4}, {"node", pause::kNode, 4},
    {"arg", pause::kArg, 4},               {"entryWord3", pause::kEntryWord3, 4},
    {"entryWord2", pause::kEntryWord2, 4}, {"flagNode", pause::kFlagNode, 4},
    {"clumpRecord", pause::kClumpRecord, 4},
};

// Fills in the queue element at offset `at` of the data space that starts at `base`. Just three
// words are written, so the caller must have cleared the memory first for the links, state and
// context to read as zero.
void InitQE(uint8_t* base, uint32_t at, uint32_t index, uint32_t inputCount) {
    // The record holds 32-bit addresses, so the data space has to lie in the low 4 GB; a wider
    // pointer would lose its upper half here. The address is that of the data space, not of the
    // element.
    uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
    Put32(base, at + qe::kDataSpace, self);
    Put32(base, at + qe::kIndex, index);
    Put32(base, at + qe::kInputCount, inputCount);
}

}  // namespace

// Each accessor returns a view of a static table, so the span stays valid for the whole run and
// takes its length from the array; adding a row needs no change here.
std::span<const FieldSpec> DataSpaceFields() { return kDataSpace; }
std::span<const FieldSpec> QElementFields() { return kQElement; }
std::span<const FieldSpec> RightsFields() { return kRights; }
std::span<const FieldSpec> ExecContextFields() { return kExecContext; }
std::span<const FieldSpec> CProcsFields() { return kCProcs; }
std::span<const FieldSpec> InstrumentFields() { return kInstrument; }
std::span<const FieldSpec> CodeEntryFields() { return kCodeEntry; }
std::span<const FieldSpec> CodeEndFields() { return kCodeEnd; }
std::span<const FieldSpec> ProcHeaderFields() { return kProcHeader; }
std::span<const FieldSpec> DcoFields() { return kDco; }
std::span<const FieldSpec> TransferFields() { return kTransfer; }
std::span<const FieldSpec> ParamTableFields() { return kParamTable; }
std::span<const FieldSpec> NodeRecordFields() { return kNodeRecord; }
std::span<const FieldSpec> PauseRecordFields() { return kPauseRecord; }

// Copying through memcpy allows any alignment of base + offset. The bytes are taken in the host's
// order, which is little-endian on x86. There is no bounds check: the caller must own offset to
// offset + 3.
uint32_t Get32(const uint8_t* base, uint32_t offset) {
    uint32_t v;
    memcpy(&v, base + offset, 4);
    return v;
}

void Put32(uint8_t* base, uint32_t offset, uint32_t value) { memcpy(base + offset, &value, 4); }

uint16_t Get16(const uint8_t* base, uint32_t offset) {
    uint16_t v;
    memcpy(&v, base + offset, 2);
    return v;
}

void Put16(uint8_t* base, uint32_t offset, uint16_t value) { memcpy(base + offset, &value, 2); }

// Both limits are checked before the first write, so a throw leaves the buffer as it was. Whatever
// the spec does not supply, such as the procedure header and the node, signal and dco tables,
// stays zero for the caller to fill in. The buffer must not be moved afterwards, because the queue
// elements and the clump pointer hold its absolute address.
void BuildDataSpace(uint8_t* base, uint32_t size, const DataSpaceSpec& s) {
    // The minimum is 0x290 + 48 * 8 + 0x100 = 1296 bytes, which reserves room for eight clumps
    // even when fewer are asked for.
    if (size < ds::kFixtureSize)
        throw CodegenError("a fixture data space needs " + std::to_string(ds::kFixtureSize) + " bytes");
    // Clump elements occupy 0x290 to 0x40f; a ninth would start at 0x410, in the free area.
    if (s.clumps > ds::kMaxClumps) throw CodegenError("too many clumps for the fixture");
    // Clears the full size given, not just the fixture's minimum, and has to come before the
    // InitQE calls, which rely on zeroed memory.
    memset(base, 0, size);
    uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
    Put32(base, ds::kCProcs, s.cprocs);
    Put32(base, ds::kTypeDesc, s.typeDesc);
    Put32(base, ds::kOwnHandle, s.ownHandle);
    Put32(base, ds::kVI, s.vi);
    Put32(base, ds::kTag, Tag("DATA"));
    Put32(base, ds::kRights + rights::kTag, Tag("VENT"));
    // This element lies inside the rights record, at bytes 80 to 127, so it ends before the
    // record's tag at 64 + 68 = 132.
    InitQE(base, ds::kCalleeQE, 2, 1);
    InitQE(base, ds::kTopQE, 1, 0);
    Put32(base, ds::kClumpCount, s.clumps);
    // The pointer is an absolute address, or null when there are no clumps, whereas InitQE below
    // takes the plain offset.
    Put32(base, ds::kClumps, s.clumps ? self + ds::kClumpArray : 0);
    // Indexes 1 and 2 belong to the top-level and callee elements, so clumps count from 3: clump 2
    // lies at 656 + 96 = 752 and gets index 5.
    for (uint32_t i = 0; i < s.clumps; ++i) InitQE(base, ds::kClumpArray + qe::kSize * i, i + 3, 1);
    // Stored as given; the code base is not added here, so the caller passes the finished address.
    Put32(base, ds::kEntry, s.entry);
    Put32(base, ds::kCodeBase, s.codeBase);
}

// The buffer must hold 96 bytes. The queue, system and thread words stay zero until the test sets
// them.
void BuildExecContext(uint8_t* base, int32_t timeSlice, uint32_t currentQE) {
    memset(base, 0, ctx::kSize);
    Put32(base, ctx::kTag, Tag("ECTX"));
    // The cast keeps the bit pattern, so a negative slice reads back as the same signed number: -1
    // is stored as 0xffffffff.
    Put32(base, ctx::kTimeSlice, static_cast<uint32_t>(timeSlice));
    Put32(base, ctx::kCurrentQE, currentQE);
}

// The buffer must hold 270 bytes, far more than the fields set here, because the whole record is
// cleared.
void BuildInstrument(uint8_t* base, const InstrumentSpec& s) {
    memset(base, 0, vi::kSize);
    Put32(base, vi::kFlags, s.flags);
    // Kind and priority need 16-bit writes: a 32-bit write of kind at 34 would run into execSystem
    // at 36, and one of priority at 32 would wipe out kind.
    Put16(base, vi::kKind, static_cast<uint16_t>(s.kind));
    Put16(base, vi::kPriority, static_cast<uint16_t>(s.priority));
    Put32(base, vi::kExecSystem, static_cast<uint32_t>(s.execSystem));
    Put32(base, vi::kCode, s.code);
    Put32(base, vi::kDataSpace, s.dataSpace);
}

}  // namespace codegen
