// Field tables and builders of the fixture records.
#include "tests/codegen/fixtures.h"

#include <cstring>

#include "tests/codegen/codeblock_writer.h"

namespace codegen {

namespace {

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

const FieldSpec kQElement[] = {
    {"next", qe::kNext, 4},       {"node", qe::kNode, 4},         {"dataSpace", qe::kDataSpace, 4},
    {"resume", qe::kResume, 4},   {"calleeDS", qe::kCalleeDS, 4}, {"savedResume", qe::kSavedResume, 4},
    {"context", qe::kContext, 4}, {"home", qe::kHome, 4},         {"inputCount", qe::kInputCount, 4},
    {"level", qe::kLevel, 1},     {"state", qe::kState, 1},       {"armed", qe::kArmed, 1},
    {"step", qe::kStep, 1},       {"index", qe::kIndex, 4},       {"probeWait", qe::kProbeWait, 4},
};

const FieldSpec kRights[] = {
    {"mutex", rights::kMutex, 4}, {"secondLock", rights::kSecondLock, 4},     {"waiters", rights::kWaiters, 4},
    {"owner", rights::kOwner, 4}, {"calleeQE", rights::kCalleeQE, qe::kSize}, {"calleeQueue", rights::kCalleeQueue, 4},
    {"tag", rights::kTag, 4},
};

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

void InitQE(uint8_t* base, uint32_t at, uint32_t index, uint32_t inputCount) {
    uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
    Put32(base, at + qe::kDataSpace, self);
    Put32(base, at + qe::kIndex, index);
    Put32(base, at + qe::kInputCount, inputCount);
}

}  // namespace

std::span<const FieldSpec> DataSpaceFields() { return kDataSpace; }
std::span<const FieldSpec> QElementFields() { return kQElement; }
std::span<const FieldSpec> RightsFields() { return kRights; }
std::span<const FieldSpec> ExecContextFields() { return kExecContext; }
std::span<const FieldSpec> CProcsFields() { return kCProcs; }
std::span<const FieldSpec> InstrumentFields() { return kInstrument; }
std::span<const FieldSpec> CodeEntryFields() { return kCodeEntry; }
std::span<const FieldSpec> CodeEndFields() { return kCodeEnd; }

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

void BuildDataSpace(uint8_t* base, uint32_t size, const DataSpaceSpec& s) {
    if (size < ds::kFixtureSize)
        throw CodegenError("a fixture data space needs " + std::to_string(ds::kFixtureSize) + " bytes");
    if (s.clumps > ds::kMaxClumps) throw CodegenError("too many clumps for the fixture");
    memset(base, 0, size);
    uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
    Put32(base, ds::kCProcs, s.cprocs);
    Put32(base, ds::kTypeDesc, s.typeDesc);
    Put32(base, ds::kOwnHandle, s.ownHandle);
    Put32(base, ds::kVI, s.vi);
    Put32(base, ds::kTag, Tag("DATA"));
    Put32(base, ds::kRights + rights::kTag, Tag("VENT"));
    InitQE(base, ds::kCalleeQE, 2, 1);
    InitQE(base, ds::kTopQE, 1, 0);
    Put32(base, ds::kClumpCount, s.clumps);
    Put32(base, ds::kClumps, s.clumps ? self + ds::kClumpArray : 0);
    for (uint32_t i = 0; i < s.clumps; ++i) InitQE(base, ds::kClumpArray + qe::kSize * i, i + 3, 1);
    Put32(base, ds::kEntry, s.entry);
    Put32(base, ds::kCodeBase, s.codeBase);
}

void BuildExecContext(uint8_t* base, int32_t timeSlice, uint32_t currentQE) {
    memset(base, 0, ctx::kSize);
    Put32(base, ctx::kTag, Tag("ECTX"));
    Put32(base, ctx::kTimeSlice, static_cast<uint32_t>(timeSlice));
    Put32(base, ctx::kCurrentQE, currentQE);
}

void BuildInstrument(uint8_t* base, const InstrumentSpec& s) {
    memset(base, 0, vi::kSize);
    Put32(base, vi::kFlags, s.flags);
    Put16(base, vi::kKind, static_cast<uint16_t>(s.kind));
    Put16(base, vi::kPriority, static_cast<uint16_t>(s.priority));
    Put32(base, vi::kExecSystem, static_cast<uint32_t>(s.execSystem));
    Put32(base, vi::kCode, s.code);
    Put32(base, vi::kDataSpace, s.dataSpace);
}

}  // namespace codegen
