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
// debug bytes, the "fixed" byte and a clone's caller word) take bytes that
// no offset names. The entry address, where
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
    DSHandle caller;               // +276 a clone: the caller's data space whose slot holds it
    uint8_t reserved280[8];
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
              offsetof(VIDataSpace, fixed) == 266 && offsetof(VIDataSpace, caller) == 276);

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
    uint16_t reserved110;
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
    uint8_t reserved208[62];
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
              offsetof(Instrument, observers) == 204);
