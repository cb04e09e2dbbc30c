// The execution engine's records that compiled VI code, the host's compiler
// and the loader read at fixed offsets: the queue element, the prioritised
// lists and run queues, the rights record of a non-reentrant VI's data
// space, the per-thread execution context, the procedure table, the
// 312-byte data-space header, the code block's header and trailer and the
// VI record. Every offset that code or a file relies on is pinned here.
#pragma once
#include "mgsource/mgtypes.h"

struct ThMutex;
struct ThEvent;
struct ThThreadRec;
struct QElement;
struct ExecContext;
struct VIDataSpace;
struct Instrument;

typedef Instrument** VIHandle;
typedef VIDataSpace** DSHandle;

// ---- tags, in reading order ----
constexpr uint32_t kExeQTag = MemTag("EXEQ");
constexpr uint32_t kPrEQTag = MemTag("PREQ");
constexpr uint32_t kDSRightsTag = MemTag("VENT");
constexpr uint32_t kExecContextTag = MemTag("ECTX");
constexpr uint32_t kDataSpaceTag = MemTag("DATA");
constexpr uint32_t kCodeEntryTag = MemTag("code");
constexpr uint32_t kCodeEndTag = MemTag("CODE");
constexpr uint32_t kCodePlatform = MemTag("i386");

// ---- QElement: the unit of scheduling ----

// QE indices within a data space.
constexpr uint32_t kTopLevelQEIndex = 1;
constexpr uint32_t kCalleeQEIndex = 2;
constexpr uint32_t kFirstClumpQEIndex = 3;

// Bits of a node record's flag word that the engine reads.
constexpr uint32_t kNodeWaitsForRights = 1u << 23;
constexpr uint32_t kNodeSkipIfBusy = 1u << 26;

struct QElement {
    QElement* next;            // next QE of the same ExeQ level; null when last or not queued
    void* nodeRecord;          // the node this QE runs or calls from
    VIDataSpace* dataSpace;
    void* resume;              // where the chunk continues; 0 = finished
    VIDataSpace* calleeDS;     // the data space a busy-waiting call aims at
    void* savedResume;         // resume address kept while busy-waiting, or a pause record
    ExecContext* boundContext; // runs or last ran the QE; null: scheduled by its data space
    ExecContext* homeContext;  // where a QE that waited on rights returns
    int32_t inputCount;        // inputs still awaited
    uint8_t level;             // ExeQ level while queued; 0 also for background: never a "queued" flag
    uint8_t state;
    uint8_t armed;
    uint8_t step;              // the data-space step procedure's step byte
    uint32_t index;            // 1 top-level, 2 callee, 3 and up clumps
    int32_t probeWaitCount;    // changed atomically
};
static_assert(sizeof(QElement) == 48);
static_assert(offsetof(QElement, next) == 0 && offsetof(QElement, nodeRecord) == 4 &&
              offsetof(QElement, dataSpace) == 8 && offsetof(QElement, resume) == 12 &&
              offsetof(QElement, calleeDS) == 16 && offsetof(QElement, savedResume) == 20 &&
              offsetof(QElement, boundContext) == 24 && offsetof(QElement, homeContext) == 28 &&
              offsetof(QElement, inputCount) == 32 && offsetof(QElement, level) == 36 &&
              offsetof(QElement, state) == 37 && offsetof(QElement, armed) == 38 && offsetof(QElement, step) == 39 &&
              offsetof(QElement, index) == 40 && offsetof(QElement, probeWaitCount) == 44);

// ---- ExeQ: FIFO lists by level, highest served first ----

constexpr int32_t kExeQMaxLevels = 5;

struct ExeQLevel {
    QElement* head;
    QElement* tail;
};

// Allocated as one block of kExeQHeaderSize + 8 bytes per level: only the
// first `levels` entries exist.
struct ExeQ {
    uint32_t tag;  // "EXEQ"
    uint32_t levels;
    int32_t count;  // QEs at all levels
    ExeQLevel level[kExeQMaxLevels];
};
constexpr int32_t kExeQHeaderSize = 12;
static_assert(sizeof(ExeQ) == 52);
static_assert(offsetof(ExeQ, tag) == 0 && offsetof(ExeQ, levels) == 4 && offsetof(ExeQ, count) == 8 &&
              offsetof(ExeQ, level) == kExeQHeaderSize);

// ---- PrEQ: a run queue ----

// Owner word of a foreign-thread context's queue: this in the upper half,
// the row in the lower.
constexpr uint32_t kForeignQueueMark = 0x1248;

typedef void (*PrEQWakeProc)(void);

struct PrEQ {
    uint32_t tag;  // "PREQ"
    uint32_t owner;  // the execution-system row served
    ExeQ* mainList;  // five levels
    PrEQWakeProc wake;  // called after an enqueue that finds idle threads
    ThEvent* available;  // "%s:qeAvail", or the main loop's wake event for queue 0
    ThMutex* rights;  // "%s:qRights": both lists, the idle count and the flags
    int32_t idle;  // threads blocked in PrEQDequeue
    ExeQ* deferred;  // one level
    int32_t deferredPending;
    int32_t mergeToggle;
    int32_t threadCount;
    ExecContext** firstContext;
    // Not read by compiled code: whether PrEQInit made the event (queue 0's
    // belongs to the main loop and must outlive the queue).
    int32_t eventMade;
};
static_assert(offsetof(PrEQ, owner) == 4 && offsetof(PrEQ, mainList) == 8 && offsetof(PrEQ, wake) == 12 &&
              offsetof(PrEQ, available) == 16 && offsetof(PrEQ, rights) == 20 && offsetof(PrEQ, idle) == 24 &&
              offsetof(PrEQ, deferred) == 28 && offsetof(PrEQ, deferredPending) == 32 &&
              offsetof(PrEQ, mergeToggle) == 36 && offsetof(PrEQ, threadCount) == 40 &&
              offsetof(PrEQ, firstContext) == 44 && offsetof(PrEQ, eventMade) == 48);

// ---- DSRights: one caller at a time for a non-reentrant VI ----

struct DSRights {
    ThMutex* rights;  // "dsRights"; null while the engine is single-threaded
    void* secondLock;  // always null
    // A subroutine VI's 16-bit busy word (bit 0 set while a caller runs it),
    // held in a zeroed 32-bit block; any other VI's waiters list.
    union {
        ExeQ* waiters;
        uint16_t* busyWord;
    };
    QElement* owner;  // set only by compare-and-swap
    QElement calleeQE;  // index 2
    PrEQ* calleeQueue;
    uint32_t tag;  // "VENT"
};
static_assert(sizeof(DSRights) == 72);
static_assert(offsetof(DSRights, rights) == 0 && offsetof(DSRights, secondLock) == 4 &&
              offsetof(DSRights, waiters) == 8 && offsetof(DSRights, owner) == 12 &&
              offsetof(DSRights, calleeQE) == 16 && offsetof(DSRights, calleeQueue) == 64 &&
              offsetof(DSRights, tag) == 68);

// ---- ExecContext: one per exec thread, the main thread and foreign threads ----

struct ExecContext {
    uint32_t tag;  // "ECTX"
    PrEQ* runQueue;
    uint32_t row;  // 0..25, or kForeignQueueMark << 16 | 26..89
    uint32_t system;  // 0..5, or 128000 for a foreign context
    QElement* currentQE;
    QElement* subroutineCaller;  // begins the current chain of subroutine VI calls
    int32_t timeSlice;  // set to 1 before each chunk; code yields when it reads 0
    ThThreadRec* thread;
    int32_t inKernel;
    int32_t keepRunning;
    uint32_t unused40[2];
    int32_t profiling;
    int32_t priority;  // 0..4
    int32_t threadGroup;  // occurrence group serviced by this thread
    uint32_t* infoPtr;  // GetSetQVInfo's word
    int32_t index;
    int32_t nextFree;  // foreign pool chain
    QElement* syncTopQE;
    int32_t errorWord;  // written by compiled code
    uint32_t unused80;
    QElement* inlineRequestQE;
    int32_t externalCall;  // 1 inside a protected call into external code
    int32_t started;
};
static_assert(sizeof(ExecContext) == 96);
static_assert(offsetof(ExecContext, runQueue) == 4 && offsetof(ExecContext, row) == 8 &&
              offsetof(ExecContext, system) == 12 && offsetof(ExecContext, currentQE) == 16 &&
              offsetof(ExecContext, subroutineCaller) == 20 && offsetof(ExecContext, timeSlice) == 24 &&
              offsetof(ExecContext, thread) == 28 && offsetof(ExecContext, inKernel) == 32 &&
              offsetof(ExecContext, keepRunning) == 36 && offsetof(ExecContext, profiling) == 48 &&
              offsetof(ExecContext, priority) == 52 && offsetof(ExecContext, threadGroup) == 56 &&
              offsetof(ExecContext, infoPtr) == 60 && offsetof(ExecContext, index) == 64 &&
              offsetof(ExecContext, nextFree) == 68 && offsetof(ExecContext, syncTopQE) == 72 &&
              offsetof(ExecContext, errorWord) == 76 && offsetof(ExecContext, inlineRequestQE) == 84 &&
              offsetof(ExecContext, externalCall) == 88 && offsetof(ExecContext, started) == 92);

// ---- CProcs: a data space's procedure table, addressed by byte offset ----

struct CProcs {
    void* step;
    void* entryQE;
    void* altEntryQE;
    void* startRun;
    void* teardown;
    void* setup;
    void* afterLoad;
    void* spare28;
    void* nodeError;
    void* afterClone;
    void* spare40;
    void* syncDCO;
    void* syncAllDCOs;
    void* copyDCO;
    void* writeDCO;
    void* readDCO;
    void* codeStart;  // data, not a procedure
    void* initEntry;
    void* activate;
    void* prepareTopQE;
};
static_assert(sizeof(CProcs) == 80);
static_assert(offsetof(CProcs, step) == 0 && offsetof(CProcs, entryQE) == 4 && offsetof(CProcs, altEntryQE) == 8 &&
              offsetof(CProcs, startRun) == 12 && offsetof(CProcs, teardown) == 16 && offsetof(CProcs, setup) == 20 &&
              offsetof(CProcs, afterLoad) == 24 && offsetof(CProcs, spare28) == 28 &&
              offsetof(CProcs, nodeError) == 32 && offsetof(CProcs, afterClone) == 36 &&
              offsetof(CProcs, spare40) == 40 && offsetof(CProcs, syncDCO) == 44 &&
              offsetof(CProcs, syncAllDCOs) == 48 && offsetof(CProcs, copyDCO) == 52 &&
              offsetof(CProcs, writeDCO) == 56 && offsetof(CProcs, readDCO) == 60 &&
              offsetof(CProcs, codeStart) == 64 && offsetof(CProcs, initEntry) == 68 &&
              offsetof(CProcs, activate) == 72 && offsetof(CProcs, prepareTopQE) == 76);

// ---- VIDataSpace: the 312-byte header of a data space ----
// Fields with a given offset sit there; fields known only by name (busy,
// priorities, system, row, finish state and pending, the paused table and
// queue, the run counter, the first clump record, the activation count, the
// debug bytes, where the procedure header lies, the "fixed" byte and a
// clone's caller word) take bytes that no offset names. The entry address, where
// a callee QE starts when a caller is handed the data space, is +288.

constexpr int32_t kDataSpaceHeaderSize = 312;

struct VIDataSpace {
    CProcs* cprocs;                // +0
    UHandle typeDesc;              // +4 the data space's type descriptor (its type list)
    DSHandle ownHandle;            // +8
    VIHandle vi;                   // +12
    int32_t runQueueRow;           // +16
    DSHandle chain;                // +20 the VI's next data space
    uint32_t tag;                  // +24 "DATA"
    uint8_t busy;                  // +28 1 while a caller owns the data space
    uint8_t panelFlags;            // +29
    uint8_t entryRun;              // +30
    uint8_t callOptions;           // +31
    uint8_t priority;              // +32
    uint8_t effectivePriority;     // +33
    uint8_t running;               // +34
    uint8_t setUp;                 // +35
    uint8_t panelLive;             // +36
    uint8_t execSystem;            // +37 0..5, 255 = same as caller
    uint8_t finishState;           // +38
    uint8_t finishPending;         // +39
    uint8_t runActive;             // +40
    uint8_t finishing;             // +41
    uint8_t hostWatch;             // +42 bit 4
    uint8_t notice;                // +43
    uint8_t startedWithoutQE;      // +44
    uint8_t entryCleared;          // +45
    uint8_t subVIPanelShown;       // +46
    uint8_t tracksRunState;        // +47
    uint8_t runningAsSubVI;        // +48
    uint8_t list1Used;             // +49
    uint8_t list3Used;             // +50
    uint8_t subroutine;            // +51
    uint8_t summaryDebug;          // +52
    uint8_t summaryFlags;          // +53
    uint8_t debugStep;             // +54
    uint8_t panelOpened;           // +55
    uint32_t debugAttachment;      // +56
    uint32_t runCounter;           // +60
    DSRights rights;               // +64..+135
    QElement topQE;                // +136..+183
    void* paramTable;              // +184 "PTAB"
    void* profStats;               // +188
    void* timedAccesses;           // +192
    void* firstClumpRecord;        // +196 the top-level QE's node record
    void* waitingCallRecord;       // +200
    DSHandle linkedDS;             // +204
    uint32_t* pausedTable;         // +208
    ExeQ* pausedQueue;             // +212
    int32_t activationCount;       // +216
    void* probeList;               // +220
    int32_t signalCount;           // +224
    void* signalTable;             // +228
    int32_t nodeCount;             // +232
    void* nodeTable;               // +236
    int32_t clumpCount;            // +240
    QElement* clumps;              // +244
    int32_t byteTableCount;        // +248
    uint8_t* byteTable;            // +252
    uint8_t displayOptions;        // +256
    uint8_t debugByte;             // +257
    uint8_t displayByte;           // +258
    uint8_t panelOptions;          // +259
    uint8_t viOption;              // +260
    uint8_t deallocate;            // +261
    uint8_t nodeOptions;           // +262
    uint8_t extraDebug;            // +263
    uint8_t highlight;             // +264
    uint8_t dataFreed;             // +265
    uint8_t fixed;                 // +266 set by the loader when it repaired the data space: no link writes into it
    uint8_t reserved267;
    int32_t dcoCount;              // +268
    int32_t dcoOffset;             // +272
    int32_t procHeaderOffset;      // +276 where set-up found the procedure header; 0 without one
    DSHandle caller;               // +280 a clone: the caller's data space whose slot holds it
    uint8_t reserved284[4];
    void* entryAddress;            // +288 code base + procedure header +0x3c
    uint8_t* codeBase;             // +292
    uint8_t reserved296[8];
    QElement* probeWaiter;         // +304
    uint32_t reserved308;
};
static_assert(sizeof(VIDataSpace) == kDataSpaceHeaderSize);
static_assert(offsetof(VIDataSpace, typeDesc) == 4 && offsetof(VIDataSpace, ownHandle) == 8 &&
              offsetof(VIDataSpace, vi) == 12 && offsetof(VIDataSpace, chain) == 20 &&
              offsetof(VIDataSpace, tag) == 24 && offsetof(VIDataSpace, panelFlags) == 29 &&
              offsetof(VIDataSpace, entryRun) == 30 && offsetof(VIDataSpace, callOptions) == 31 &&
              offsetof(VIDataSpace, running) == 34 && offsetof(VIDataSpace, setUp) == 35 &&
              offsetof(VIDataSpace, panelLive) == 36 && offsetof(VIDataSpace, hostWatch) == 42 &&
              offsetof(VIDataSpace, notice) == 43 && offsetof(VIDataSpace, startedWithoutQE) == 44 &&
              offsetof(VIDataSpace, entryCleared) == 45 && offsetof(VIDataSpace, subVIPanelShown) == 46 &&
              offsetof(VIDataSpace, list1Used) == 49 && offsetof(VIDataSpace, list3Used) == 50 &&
              offsetof(VIDataSpace, subroutine) == 51 && offsetof(VIDataSpace, panelOpened) == 55);
static_assert(offsetof(VIDataSpace, rights) == 64 && offsetof(VIDataSpace, rights.rights) == 64 &&
              offsetof(VIDataSpace, rights.waiters) == 72 && offsetof(VIDataSpace, rights.owner) == 76 &&
              offsetof(VIDataSpace, rights.calleeQE) == 80 && offsetof(VIDataSpace, rights.calleeQE.resume) == 92 &&
              offsetof(VIDataSpace, rights.calleeQE.state) == 117 &&
              offsetof(VIDataSpace, rights.calleeQE.armed) == 118 &&
              offsetof(VIDataSpace, rights.calleeQE.step) == 119 && offsetof(VIDataSpace, rights.calleeQueue) == 128 &&
              offsetof(VIDataSpace, rights.tag) == 132);
static_assert(offsetof(VIDataSpace, topQE) == 136 && offsetof(VIDataSpace, topQE.nodeRecord) == 140 &&
              offsetof(VIDataSpace, topQE.resume) == 148 && offsetof(VIDataSpace, topQE.boundContext) == 160 &&
              offsetof(VIDataSpace, topQE.homeContext) == 164 && offsetof(VIDataSpace, topQE.state) == 173 &&
              offsetof(VIDataSpace, topQE.armed) == 174 && offsetof(VIDataSpace, topQE.step) == 175);
static_assert(offsetof(VIDataSpace, paramTable) == 184 && offsetof(VIDataSpace, profStats) == 188 &&
              offsetof(VIDataSpace, timedAccesses) == 192 && offsetof(VIDataSpace, waitingCallRecord) == 200 &&
              offsetof(VIDataSpace, linkedDS) == 204 && offsetof(VIDataSpace, probeList) == 220 &&
              offsetof(VIDataSpace, signalCount) == 224 && offsetof(VIDataSpace, signalTable) == 228 &&
              offsetof(VIDataSpace, nodeCount) == 232 && offsetof(VIDataSpace, nodeTable) == 236 &&
              offsetof(VIDataSpace, clumpCount) == 240 && offsetof(VIDataSpace, clumps) == 244 &&
              offsetof(VIDataSpace, byteTableCount) == 248 && offsetof(VIDataSpace, byteTable) == 252 &&
              offsetof(VIDataSpace, dcoCount) == 268 && offsetof(VIDataSpace, dcoOffset) == 272 &&
              offsetof(VIDataSpace, entryAddress) == 288 && offsetof(VIDataSpace, codeBase) == 292 &&
              offsetof(VIDataSpace, probeWaiter) == 304);
// The fields placed only by name, each in bytes no offset claims.
static_assert(offsetof(VIDataSpace, runQueueRow) == 16 && offsetof(VIDataSpace, busy) == 28 &&
              offsetof(VIDataSpace, priority) == 32 && offsetof(VIDataSpace, effectivePriority) == 33 &&
              offsetof(VIDataSpace, execSystem) == 37 && offsetof(VIDataSpace, finishState) == 38 &&
              offsetof(VIDataSpace, finishPending) == 39 && offsetof(VIDataSpace, runActive) == 40 &&
              offsetof(VIDataSpace, finishing) == 41 && offsetof(VIDataSpace, tracksRunState) == 47 &&
              offsetof(VIDataSpace, runningAsSubVI) == 48 && offsetof(VIDataSpace, summaryDebug) == 52 &&
              offsetof(VIDataSpace, summaryFlags) == 53 && offsetof(VIDataSpace, debugStep) == 54 &&
              offsetof(VIDataSpace, debugAttachment) == 56 && offsetof(VIDataSpace, runCounter) == 60 &&
              offsetof(VIDataSpace, firstClumpRecord) == 196 && offsetof(VIDataSpace, pausedTable) == 208 &&
              offsetof(VIDataSpace, pausedQueue) == 212 && offsetof(VIDataSpace, activationCount) == 216 &&
              offsetof(VIDataSpace, displayOptions) == 256 && offsetof(VIDataSpace, dataFreed) == 265 &&
              offsetof(VIDataSpace, procHeaderOffset) == 276 && offsetof(VIDataSpace, fixed) == 266 &&
              offsetof(VIDataSpace, caller) == 280);

// ---- The records compiled code lays out inside a data space ----
// A data space holds, past its 312-byte header, the procedure header the
// compiler places there, the tables it describes, the dcos with their
// transfer records, the parameter table and the pause records of its
// nodes. Offsets in the procedure header are data offsets from the data
// space's base, or TD offsets into its type descriptor that set-up turns
// into data offsets.

constexpr uint32_t kParamTableTag = MemTag("PTAB");

// The procedure header, at the data offset of the data space type's second
// element (the first is the 312-byte header). "written": set-up stores the
// converted data offset there.
struct DSProcHeader {
    int32_t nodeCount;          // 0x00
    int32_t nodeTable;          // 0x04 written
    int32_t nodeTableTD;        // 0x08 4 bytes a node, cleared at set-up
    int32_t signalCount;        // 0x0c table C: two words a signal
    int32_t signalTable;        // 0x10 non-zero: present; written
    int32_t signalTableTD;      // 0x14
    int32_t dcoCount;           // 0x18
    int32_t dcoTable;           // 0x1c written
    int32_t dcoTableTD;         // 0x20
    int32_t clumpCount;         // 0x24
    int32_t clumpArray;         // 0x28 written
    int32_t clumpArrayTD;       // 0x2c
    int32_t connectorCount;     // 0x30
    int32_t paramTable;         // 0x34 non-zero: wanted; written, 0 when none
    int32_t paramTableTD;       // 0x38
    int32_t entryOffset;        // 0x3c code offset of the entry address (+288)
    int32_t altEntry;           // 0x40 code offset of the second entry
    int32_t mainEntry;          // 0x44 code offset of the main entry
    int32_t reserved48;         // 0x48
    int32_t tableD;             // 0x4c non-zero: present; written
    int32_t tableDTD;           // 0x50
    int32_t list1Count;         // 0x54 dcos written to the panel in step 8
    int32_t list1;              // 0x58
    int32_t listsTD;            // 0x5c the block of lists 1 to 7
    int32_t list2Count;         // 0x60 dcos written or unmarked in step 8
    int32_t list2;              // 0x64
    int32_t list3Count;         // 0x68 indicators copied out at a run's end (bit 31 a flag)
    int32_t list3;              // 0x6c
    int32_t list4Count;         // 0x70 controls reset at a run start, values back to a caller
    int32_t list4Refreshed;     // 0x74 leading list-4 entries read back at a run's end
    int32_t list4;              // 0x78
    int32_t list5Count;         // 0x7c dcos whose pointer is reset at a run start
    int32_t list5;              // 0x80
    int32_t list6Count;         // 0x84 connectors a linked data space takes over
    int32_t list6;              // 0x88
    int32_t list7Count;         // 0x8c dcos whose pending value makes step 7 wait
    int32_t list7;              // 0x90
    int32_t reserved94;         // 0x94
    int32_t tableE;             // 0x98 written when tableETD is positive
    int32_t tableETD;           // 0x9c
    int32_t byteCount;          // 0xa0
    int32_t byteTable;          // 0xa4 written; every byte set to 1
    int32_t byteTableTD;        // 0xa8
};
static_assert(sizeof(DSProcHeader) == 0xAC);
static_assert(offsetof(DSProcHeader, nodeTable) == 0x04 && offsetof(DSProcHeader, nodeTableTD) == 0x08 &&
              offsetof(DSProcHeader, signalCount) == 0x0c && offsetof(DSProcHeader, signalTable) == 0x10 &&
              offsetof(DSProcHeader, signalTableTD) == 0x14 && offsetof(DSProcHeader, dcoCount) == 0x18 &&
              offsetof(DSProcHeader, dcoTable) == 0x1c && offsetof(DSProcHeader, dcoTableTD) == 0x20 &&
              offsetof(DSProcHeader, clumpCount) == 0x24 && offsetof(DSProcHeader, clumpArray) == 0x28 &&
              offsetof(DSProcHeader, clumpArrayTD) == 0x2c && offsetof(DSProcHeader, connectorCount) == 0x30 &&
              offsetof(DSProcHeader, paramTable) == 0x34 && offsetof(DSProcHeader, paramTableTD) == 0x38 &&
              offsetof(DSProcHeader, entryOffset) == 0x3c && offsetof(DSProcHeader, altEntry) == 0x40 &&
              offsetof(DSProcHeader, mainEntry) == 0x44 && offsetof(DSProcHeader, tableD) == 0x4c &&
              offsetof(DSProcHeader, tableDTD) == 0x50 && offsetof(DSProcHeader, list1Count) == 0x54 &&
              offsetof(DSProcHeader, list1) == 0x58 && offsetof(DSProcHeader, listsTD) == 0x5c &&
              offsetof(DSProcHeader, list2Count) == 0x60 && offsetof(DSProcHeader, list2) == 0x64 &&
              offsetof(DSProcHeader, list3Count) == 0x68 && offsetof(DSProcHeader, list3) == 0x6c &&
              offsetof(DSProcHeader, list4Count) == 0x70 && offsetof(DSProcHeader, list4Refreshed) == 0x74 &&
              offsetof(DSProcHeader, list4) == 0x78 && offsetof(DSProcHeader, list5Count) == 0x7c &&
              offsetof(DSProcHeader, list5) == 0x80 && offsetof(DSProcHeader, list6Count) == 0x84 &&
              offsetof(DSProcHeader, list6) == 0x88 && offsetof(DSProcHeader, list7Count) == 0x8c &&
              offsetof(DSProcHeader, list7) == 0x90 && offsetof(DSProcHeader, tableE) == 0x98 &&
              offsetof(DSProcHeader, tableETD) == 0x9c && offsetof(DSProcHeader, byteCount) == 0xa0 &&
              offsetof(DSProcHeader, byteTable) == 0xa4 && offsetof(DSProcHeader, byteTableTD) == 0xa8);

// Bit 31 of a list-3 or list-4 entry is a flag; the low 31 bits the dco.
constexpr uint32_t kListEntryFlag = 0x80000000u;

// One connector of the parameter table.
struct ParamEntry {
    void* address;  // connector i's data in this data space, or 0
    uint32_t size;  // low 28 bits the size, or 0x10000000 when it does not fit; flags above
};
static_assert(sizeof(ParamEntry) == 8 && offsetof(ParamEntry, size) == 4);
constexpr uint32_t kParamSizeTooLarge = 0x10000000u;
constexpr uint32_t kParamSizeMask = 0x0FFFFFFFu;
constexpr uint32_t kParamFlagged200 = 0x80000000u;   // the terminal is flagged 0x200
constexpr uint32_t kParamUnaliasedIn = 0x40000000u;  // an input no other terminal aliases

// The parameter table, tagged "PTAB": its first words are those of a node
// record, so it heads the data space's clump records (the top-level QE's
// node record) and its call-record chain; its tag stands where a node
// record holds its node index.
struct ParamTable {
    void* profTimes;        // +0 while profiling, else 0
    VIHandle vi;            // +4
    void* firstCall;        // +8 first call record; filled by the code
    uint32_t runWord;       // +12 cleared at each run start (the flag word of a clump record)
    uint32_t refKey;        // +16 0
    uint32_t tag;           // +20 "PTAB"
    uint32_t byReference;   // +24 0
    ParamEntry entries[1];  // +28, one per connector
};
constexpr int32_t kParamTableHeader = 28;
static_assert(offsetof(ParamTable, vi) == 4 && offsetof(ParamTable, firstCall) == 8 &&
              offsetof(ParamTable, runWord) == 12 && offsetof(ParamTable, tag) == 20 &&
              offsetof(ParamTable, entries) == kParamTableHeader);

// A dco: one front-panel control or indicator whose value the code moves,
// 60 bytes in the table at data-space offset +272. Data spaces are laid out
// packed, so a dco, a transfer record or a pause record may lie at any
// address: they are read through byte-aligned records.
#pragma pack(push, 1)
struct DCO {
    int16_t index;          // +0 its position in the table
    uint16_t terminal;      // +2 0x400: stands for the aliased connector (terminal & 31)
    uint8_t markRecord;     // +4 non-zero: transfer byte +11 is set
    uint8_t keepsCopy4;     // +5 with data-space byte +51: copy 4 follows copy 1
    uint8_t compareKind;    // +6 non-zero: writes compare first; zero: the no-shrink fix applies
    int8_t conNum;          // +7 the connector; negative: not on the connector pane
    int32_t record;         // +8 data offset of the transfer record (written)
    int32_t recordTD;       // +12 TD offset of the record's type: {header, value, ...}
    int32_t valueSize;      // +16 aligned data size of one value
    uint8_t reserved20[2];  // +20
    uint8_t refreshAtAlt;   // +22 refreshed from the panel at a second-entry run; keeps its pointer
    uint8_t atomic;         // +23 an 8-byte value copied atomically
    int32_t copy0;          // +24 data offset of value copy 0; copy k at copy0 + k * valueSize
    int32_t transferCopy;   // +28 copy 2 when multithreaded, else copy 0
    int32_t slot;           // +32 data offset of the VI data's pointer slot, or 0
    int32_t elemSize;       // +36 array copy kinds
    uint8_t keepsPointer;   // +40 readDCO keeps the data pointer
    uint8_t writeMode3;     // +41 writeDCO without a value uses mode 3
    uint8_t arrayHeader;    // +42 array copy kinds
    uint8_t dims;           // +43 array copy kinds
    uint8_t copyKind;       // +44 0..15, into DCOCopyProcs
    uint8_t reserved45[2];  // +45
    uint8_t flags;          // +47 bits 0 and 7: published at run start
    int32_t ownCopyProc;    // +48 code offset of copy kind 15
    int32_t beforePanel;    // +52 code offset called before a value goes to the panel, or 0
    int32_t afterPanel;     // +56 code offset called after a value came from the panel, or 0
};
#pragma pack(pop)
static_assert(sizeof(DCO) == 60);
static_assert(offsetof(DCO, terminal) == 2 && offsetof(DCO, markRecord) == 4 && offsetof(DCO, keepsCopy4) == 5 &&
              offsetof(DCO, compareKind) == 6 && offsetof(DCO, conNum) == 7 && offsetof(DCO, record) == 8 &&
              offsetof(DCO, recordTD) == 12 && offsetof(DCO, valueSize) == 16 &&
              offsetof(DCO, refreshAtAlt) == 22 && offsetof(DCO, atomic) == 23 && offsetof(DCO, copy0) == 24 &&
              offsetof(DCO, transferCopy) == 28 && offsetof(DCO, slot) == 32 && offsetof(DCO, elemSize) == 36 &&
              offsetof(DCO, keepsPointer) == 40 && offsetof(DCO, writeMode3) == 41 &&
              offsetof(DCO, arrayHeader) == 42 && offsetof(DCO, dims) == 43 && offsetof(DCO, copyKind) == 44 &&
              offsetof(DCO, flags) == 47 && offsetof(DCO, ownCopyProc) == 48 && offsetof(DCO, beforePanel) == 52 &&
              offsetof(DCO, afterPanel) == 56);
constexpr uint16_t kDCOAliases = 0x400;
constexpr uint16_t kDCOAliasMask = 31;
constexpr int32_t kDCOCopies = 5;  // copies 0 to 4 of every value
constexpr int32_t kDCOCopyKinds = 16;

// The header of a dco's transfer record; the value copies follow from
// byte 12, aligned for the value's type.
#pragma pack(push, 1)
struct DCOTransferRecord {
    uint8_t newForDiagram;  // +0 the panel copy holds a new value
    uint8_t newForPanel;    // +1 a new value is pending
    uint8_t updateOwed;     // +2
    uint8_t hostFlags;      // +3
    ThMutex* lock;          // +4 the control's lock; null single-threaded
    uint8_t readThisRun;    // +8 the engine read the value in this run
    uint8_t remotePanel;    // +9 1 for remote-panel VIs
    uint8_t reserved10;
    uint8_t marked;         // +11 the dco's +4 is set
};
#pragma pack(pop)
static_assert(sizeof(DCOTransferRecord) == 12);
static_assert(offsetof(DCOTransferRecord, newForPanel) == 1 && offsetof(DCOTransferRecord, hostFlags) == 3 &&
              offsetof(DCOTransferRecord, lock) == 4 && offsetof(DCOTransferRecord, readThisRun) == 8 &&
              offsetof(DCOTransferRecord, remotePanel) == 9 && offsetof(DCOTransferRecord, marked) == 11);

// A node's pause record, addressed by the saved-resume field of a QE that
// stops at the node.
#pragma pack(push, 1)
struct PauseRecord {
    uint32_t word0;         // +0
    int32_t resume;         // +4 code offset to resume at
    int32_t alternative;    // +8 resume offset when armed; step 19: the error
    int32_t kind;           // +12 pause kind (2: no panel mark); step 19: the node number
    int32_t firstSignal;    // +16
    int32_t signalCount;    // +20
    int32_t node;           // +24 node index into the node table
    int32_t argument;       // +28
    uint32_t pauseWord3;    // +32 the third word of the QE's paused-QE entry
    uint32_t pauseWord2;    // +36 its second word
    int32_t flagNode;       // +40 node index whose flags are tested
    int32_t clumpRecord;    // +44 data-space offset of a clump record
};
#pragma pack(pop)
static_assert(sizeof(PauseRecord) == 48);
static_assert(offsetof(PauseRecord, resume) == 4 && offsetof(PauseRecord, alternative) == 8 &&
              offsetof(PauseRecord, kind) == 12 && offsetof(PauseRecord, firstSignal) == 16 &&
              offsetof(PauseRecord, signalCount) == 20 && offsetof(PauseRecord, node) == 24 &&
              offsetof(PauseRecord, argument) == 28 && offsetof(PauseRecord, pauseWord3) == 32 &&
              offsetof(PauseRecord, pauseWord2) == 36 && offsetof(PauseRecord, flagNode) == 40 &&
              offsetof(PauseRecord, clumpRecord) == 44);

// A node table entry: 4 bytes; byte 0 is 2 once a QE paused there resumes,
// byte 2 marks probes, byte 3 holds the debug flags.
constexpr int32_t kNodeEntrySize = 4;
constexpr int32_t kNodeResumeByte = 0;
constexpr int32_t kNodeProbeByte = 2;
constexpr int32_t kNodeFlagByte = 3;

// ---- The code block: header, code, trailer and relocation table ----
// A file format: offsets from the block start, little-endian words.

struct CodeEntry {
    uint32_t initEntry;  // offset of the routine that fills the procedure table
    uint32_t platform;  // "i386"
    uint32_t relocOffset;  // 0 = no relocation table
    uint32_t self;  // the block's address while bound
    uint32_t zero16;
    uint32_t tag;  // "code"
    uint32_t vi;  // set when bound
    uint32_t trailerOffset;
};
static_assert(sizeof(CodeEntry) == 32);
static_assert(offsetof(CodeEntry, platform) == 4 && offsetof(CodeEntry, relocOffset) == 8 &&
              offsetof(CodeEntry, self) == 12 && offsetof(CodeEntry, tag) == 20 && offsetof(CodeEntry, vi) == 24 &&
              offsetof(CodeEntry, trailerOffset) == 28);

struct CodeEnd {
    uint32_t tag;  // "CODE"
    uint32_t vi;
    uint32_t callbackTable;
    uint32_t typeList;
    uint32_t backOffset;  // trailer address minus this is the block's
};
static_assert(sizeof(CodeEnd) == 20);
static_assert(offsetof(CodeEnd, vi) == 4 && offsetof(CodeEnd, callbackTable) == 8 && offsetof(CodeEnd, typeList) == 12 &&
              offsetof(CodeEnd, backOffset) == 16);

// Relocation records: {first, kind}; a first word of 0 ends the table.
constexpr uint32_t kCallbackSlots = 705;  // kinds 0..704 patch a callback field
constexpr uint32_t kBaseRecordKind = 0xFFFFFFFFu;
constexpr uint32_t kCodePageSize = 65536;  // pages of a base record

// ---- Instrument: the VI record ----
// 270 bytes, as a downloaded VI record must be: 2-byte packing with every
// 32-bit field on a 4-byte boundary; bytes no Part names are reserved.

constexpr uint32_t kVIReentrant = 0x20;
constexpr uint32_t kVINotExecutable = 0x10000;
constexpr uint32_t kVISubroutine = 0x20000;
constexpr uint32_t kVIRelocationError = 0x90000;  // not executable, and bit 19
constexpr int32_t kInstrumentSize = 270;

#pragma pack(push, 2)
struct Instrument {
    uint32_t version;         // 0
    void* linkName;           // 4
    Path path;                // 8
    uint32_t flags;           // 12
    uint32_t flags2;          // 16
    uint16_t headerWord18;    // 20
    uint16_t panelWordA;      // 22
    uint32_t instrState;      // 24
    uint32_t execState;       // 28 low 4 bits: eState
    int16_t priority;         // 32
    int16_t kind;             // 34
    int32_t execSystem;       // 36 -1 = the caller's
    uint32_t identity[3];     // 40
    uint8_t headerBytes52[16];  // 52
    UHandle panelWindow;      // 68
    UHandle code;             // 72
    DSHandle dataSpace;       // 76
    UHandle conPaneTypes;     // 80
    UHandle dsTypeMap;        // 84
    UHandle description;      // 88
    int32_t rsrcId;           // 92
    UHandle icon;             // 96
    uint32_t rsrcFile;        // 100
    uint32_t fileDate;        // 104
    int16_t reservations;     // 108
    uint16_t counter110;      // the second 16-bit counter
    UHandle callers;          // 112
    UHandle subVIs;           // 116
    UHandle qvprCallers;      // 120
    UHandle typeRecord;       // 124
    VIHandle nextLoaded;      // 128
    uint32_t probeWord[4];    // 132 hooked data space, node index, signal, next probe VI
    Path helpPath;            // 148
    UHandle helpTag;          // 152
    UHandle viRefList;        // 156
    UHandle title;            // 160
    UHandle cpctTypes;        // 164
    uint32_t thisVIRef;       // 168
    int32_t purgeCount;       // 172 changed only atomically
    void* fpBindings;         // 176
    uint32_t menuOptions;     // 180
    Path runTimeMenuPath;     // 184
    void* runTimeMenu;        // 188
    UHandle objRefList;       // 192
    void* tags;               // 196
    uint16_t panelWordB;      // 200
    uint16_t reserved202;
    UHandle observers;        // 204
    void* memberTags;         // 208 the member records' tag lists
    Path hostPath;            // 212
    int32_t linkError;        // 216
    int32_t callCount;        // 220
    void* panelRecord;        // 224
    uint32_t panelRef;        // 228
    uint8_t reserved232[38];
};
#pragma pack(pop)
static_assert(sizeof(Instrument) == kInstrumentSize);
static_assert(offsetof(Instrument, linkName) == 4 && offsetof(Instrument, path) == 8 &&
              offsetof(Instrument, flags) == 12 && offsetof(Instrument, flags2) == 16 &&
              offsetof(Instrument, headerWord18) == 20 && offsetof(Instrument, panelWordA) == 22 &&
              offsetof(Instrument, instrState) == 24 && offsetof(Instrument, execState) == 28 &&
              offsetof(Instrument, priority) == 32 && offsetof(Instrument, kind) == 34 &&
              offsetof(Instrument, execSystem) == 36 && offsetof(Instrument, identity) == 40 &&
              offsetof(Instrument, headerBytes52) == 52 && offsetof(Instrument, panelWindow) == 68 &&
              offsetof(Instrument, code) == 72 && offsetof(Instrument, dataSpace) == 76 &&
              offsetof(Instrument, conPaneTypes) == 80 && offsetof(Instrument, dsTypeMap) == 84 &&
              offsetof(Instrument, description) == 88 && offsetof(Instrument, rsrcId) == 92 &&
              offsetof(Instrument, icon) == 96 && offsetof(Instrument, rsrcFile) == 100 &&
              offsetof(Instrument, fileDate) == 104 && offsetof(Instrument, reservations) == 108 &&
              offsetof(Instrument, callers) == 112 && offsetof(Instrument, subVIs) == 116 &&
              offsetof(Instrument, qvprCallers) == 120 && offsetof(Instrument, typeRecord) == 124 &&
              offsetof(Instrument, nextLoaded) == 128 && offsetof(Instrument, probeWord) == 132 &&
              offsetof(Instrument, helpPath) == 148 && offsetof(Instrument, helpTag) == 152 &&
              offsetof(Instrument, viRefList) == 156 && offsetof(Instrument, title) == 160 &&
              offsetof(Instrument, cpctTypes) == 164 && offsetof(Instrument, thisVIRef) == 168 &&
              offsetof(Instrument, purgeCount) == 172 && offsetof(Instrument, fpBindings) == 176 &&
              offsetof(Instrument, menuOptions) == 180 && offsetof(Instrument, runTimeMenuPath) == 184 &&
              offsetof(Instrument, runTimeMenu) == 188 && offsetof(Instrument, objRefList) == 192 &&
              offsetof(Instrument, tags) == 196 && offsetof(Instrument, panelWordB) == 200 &&
              offsetof(Instrument, observers) == 204 && offsetof(Instrument, counter110) == 110 &&
              offsetof(Instrument, memberTags) == 208 && offsetof(Instrument, hostPath) == 212 &&
              offsetof(Instrument, linkError) == 216 && offsetof(Instrument, callCount) == 220 &&
              offsetof(Instrument, panelRecord) == 224 && offsetof(Instrument, panelRef) == 228);
