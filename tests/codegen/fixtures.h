// Fixture records for generated code: data spaces, queue elements,
// execution contexts, procedure tables and VI records, written at the byte
// offsets that compiled code and the loader use, and the layouts of the
// records inside a data space (procedure header, dco, transfer record,
// parameter table, node and pause records) that dsimage.h lays out. This encoding is the
// tests' own, kept apart from the engine's headers, so that a test can lay
// the engine's layout beside it field by field (the tables of FieldSpec).
#pragma once
#include <cstdint>
#include <span>

namespace codegen {

// A field of a record: its name, byte offset and width in bytes.
struct FieldSpec {
    const char* name;
    uint32_t offset;
    uint32_t width;
};

// ---- data space ----
namespace ds {
constexpr uint32_t kHeaderSize = 312;
constexpr uint32_t kProcHeader = kHeaderSize;  // where the fixtures place DSProcHeader
constexpr uint32_t kCProcs = 0;    // procedure table
constexpr uint32_t kTypeDesc = 4;  // handle of the data space's type descriptor
constexpr uint32_t kOwnHandle = 8;
constexpr uint32_t kVI = 12;                // handle of the VI record
constexpr uint32_t kChain = 20;             // next data space of the same VI
constexpr uint32_t kTag = 24;               // "DATA"
constexpr uint32_t kPanelFlags = 29;        // 8-bit
constexpr uint32_t kEntryRun = 30;          // 8-bit
constexpr uint32_t kCallOptions = 31;       // 8-bit
constexpr uint32_t kRunning = 34;           // 8-bit
constexpr uint32_t kSetUp = 35;             // 8-bit
constexpr uint32_t kPanelLive = 36;         // 8-bit
constexpr uint32_t kHostWatch = 42;         // 8-bit, bit 4
constexpr uint32_t kNotice = 43;            // 8-bit
constexpr uint32_t kStartedWithoutQE = 44;  // 8-bit
constexpr uint32_t kEntryCleared = 45;      // 8-bit
constexpr uint32_t kPanelClose = 46;        // 8-bit
constexpr uint32_t kList1 = 49;             // 8-bit
constexpr uint32_t kList3 = 50;             // 8-bit
constexpr uint32_t kSubroutine = 51;        // 8-bit
constexpr uint32_t kPanelOpened = 55;       // 8-bit
constexpr uint32_t kRights = 64;            // the embedded rights record (72 bytes)
constexpr uint32_t kCalleeQE = 80;          // inside the rights record
constexpr uint32_t kTopQE = 136;            // 48 bytes
constexpr uint32_t kParamTable = 184;       // "PTAB" record address
constexpr uint32_t kProfStats = 188;
constexpr uint32_t kTimedAccess = 192;  // head of the timed control accesses
constexpr uint32_t kFirstClumpRecord = 196;  // the top-level QE's node record
constexpr uint32_t kWaitingCall = 200;  // waiting call record
constexpr uint32_t kLinkedDS = 204;
constexpr uint32_t kProbes = 220;  // head of the probe list
constexpr uint32_t kSignalCount = 224;
constexpr uint32_t kSignals = 228;
constexpr uint32_t kNodeCount = 232;
constexpr uint32_t kNodes = 236;
constexpr uint32_t kClumpCount = 240;
constexpr uint32_t kClumps = 244;
constexpr uint32_t kByteCount = 248;
constexpr uint32_t kBytes = 252;
constexpr uint32_t kDcoCount = 268;
constexpr uint32_t kDcoOffset = 272;
constexpr uint32_t kEntry = 288;  // where the callee QE starts the code
constexpr uint32_t kCodeBase = 292;
constexpr uint32_t kProbeWaiter = 304;

// The user area of the fixture, past the procedure header (312 + 0xAC).
constexpr uint32_t kUser = 0x200;     // U0 .. U7, 32-bit each
constexpr uint32_t kLink = 0x220;     // a subVI's data-space handle
constexpr uint32_t kExtFunc = 0x228;  // two words: an external routine
constexpr uint32_t kNode = 0x230;     // one node record (32 bytes)
constexpr uint32_t kPause = 0x250;    // a pause record (48 bytes)
constexpr uint32_t kOccurrence = 0x280;
constexpr uint32_t kHandler = 0x284;
constexpr uint32_t kClumpArray = 0x290;  // clump QEs, 48 bytes each
constexpr uint32_t kMaxClumps = 8;
constexpr uint32_t kFixtureSize = kClumpArray + 48 * kMaxClumps + 0x100;  // + a free area
constexpr uint32_t kFree = kClumpArray + 48 * kMaxClumps;
constexpr uint32_t U(uint32_t i) { return kUser + 4 * i; }
}  // namespace ds

// ---- queue element (48 bytes) ----
namespace qe {
constexpr uint32_t kSize = 48;
constexpr uint32_t kNext = 0;
constexpr uint32_t kNode = 4;
constexpr uint32_t kDataSpace = 8;
constexpr uint32_t kResume = 12;
constexpr uint32_t kCalleeDS = 16;
constexpr uint32_t kSavedResume = 20;
constexpr uint32_t kContext = 24;  // bound context
constexpr uint32_t kHome = 28;     // home context
constexpr uint32_t kInputCount = 32;
constexpr uint32_t kLevel = 36;  // 8-bit
constexpr uint32_t kState = 37;  // 8-bit
constexpr uint32_t kArmed = 38;  // 8-bit
constexpr uint32_t kStep = 39;   // 8-bit
constexpr uint32_t kIndex = 40;
constexpr uint32_t kProbeWait = 44;
}  // namespace qe

// ---- rights record (72 bytes, at data space +64) ----
namespace rights {
constexpr uint32_t kSize = 72;
constexpr uint32_t kMutex = 0;
constexpr uint32_t kSecondLock = 4;
constexpr uint32_t kWaiters = 8;
constexpr uint32_t kOwner = 12;
constexpr uint32_t kCalleeQE = 16;  // 48 bytes
constexpr uint32_t kCalleeQueue = 64;
constexpr uint32_t kTag = 68;  // "VENT"
}  // namespace rights

// ---- execution context (96 bytes) ----
namespace ctx {
constexpr uint32_t kSize = 96;
constexpr uint32_t kTag = 0;  // "ECTX"
constexpr uint32_t kQueue = 4;
constexpr uint32_t kRow = 8;
constexpr uint32_t kSystem = 12;
constexpr uint32_t kCurrentQE = 16;
constexpr uint32_t kSubroutineCaller = 20;
constexpr uint32_t kTimeSlice = 24;
constexpr uint32_t kThread = 28;
constexpr uint32_t kInKernel = 32;
constexpr uint32_t kKeepRunning = 36;
constexpr uint32_t kProfiling = 48;
constexpr uint32_t kPriority = 52;
constexpr uint32_t kThreadGroup = 56;
constexpr uint32_t kInfo = 60;
constexpr uint32_t kIndex = 64;
constexpr uint32_t kNextFree = 68;
constexpr uint32_t kSyncTopQE = 72;
constexpr uint32_t kErrorWord = 76;
constexpr uint32_t kInlineRequestQE = 84;
constexpr uint32_t kExternalCall = 88;
constexpr uint32_t kStarted = 92;
}  // namespace ctx

// ---- procedure table (20 slots) ----
namespace cprocs {
constexpr uint32_t kSize = 80;
constexpr uint32_t kStep = 0;
constexpr uint32_t kEntryQE = 4;
constexpr uint32_t kAltEntryQE = 8;
constexpr uint32_t kStartRun = 12;
constexpr uint32_t kTeardown = 16;
constexpr uint32_t kSetup = 20;
constexpr uint32_t kAfterLoad = 24;
constexpr uint32_t kSpare28 = 28;
constexpr uint32_t kNodeError = 32;
constexpr uint32_t kAfterClone = 36;
constexpr uint32_t kSpare40 = 40;
constexpr uint32_t kSyncDCO = 44;
constexpr uint32_t kSyncAllDCOs = 48;
constexpr uint32_t kCopyDCO = 52;
constexpr uint32_t kWriteDCO = 56;
constexpr uint32_t kReadDCO = 60;
constexpr uint32_t kCodeStart = 64;
constexpr uint32_t kInitEntry = 68;
constexpr uint32_t kActivate = 72;
constexpr uint32_t kPrepareTopQE = 76;
}  // namespace cprocs

// ---- VI record (270 bytes; 2-byte packing, 32-bit fields 4-aligned) ----
namespace vi {
constexpr uint32_t kSize = 270;
constexpr uint32_t kVersion = 0;
constexpr uint32_t kLinkName = 4;
constexpr uint32_t kPath = 8;
constexpr uint32_t kFlags = 12;
constexpr uint32_t kFlags2 = 16;
constexpr uint32_t kHeaderWord18 = 20;  // 16-bit
constexpr uint32_t kPanelWordA = 22;    // 16-bit
constexpr uint32_t kInstrState = 24;
constexpr uint32_t kExecState = 28;
constexpr uint32_t kPriority = 32;  // 16-bit
constexpr uint32_t kKind = 34;      // 16-bit
constexpr uint32_t kExecSystem = 36;
constexpr uint32_t kIdentity = 40;       // 3 words
constexpr uint32_t kHeaderBytes52 = 52;  // 16 bytes
constexpr uint32_t kPanelWindow = 68;
constexpr uint32_t kCode = 72;
constexpr uint32_t kDataSpace = 76;
// Flag bits of `flags`.
constexpr uint32_t kReentrant = 0x20;
constexpr uint32_t kNotExecutable = 0x10000;
constexpr uint32_t kSubroutinePriority = 0x20000;
constexpr uint32_t kRelocationError = 0x90000;
}  // namespace vi

// ---- procedure header (DSProcHeader, 0xAC bytes, at the data-space offset
// equal to the data size of the first element of the data space's type) ----
// "TD" words are offsets into the data space's type descriptor that the
// set-up converts; "data" words are data offsets it writes back.
namespace ph {
constexpr uint32_t kSize = 0xAC;
constexpr uint32_t kNodeCount = 0x00;
constexpr uint32_t kNodeData = 0x04;
constexpr uint32_t kNodeTD = 0x08;
constexpr uint32_t kSignalCount = 0x0c;  // table C, two words per signal
constexpr uint32_t kSignalData = 0x10;   // nonzero: present; replaced by its data offset
constexpr uint32_t kSignalTD = 0x14;
constexpr uint32_t kDcoCount = 0x18;
constexpr uint32_t kDcoData = 0x1c;
constexpr uint32_t kDcoTD = 0x20;
constexpr uint32_t kClumpCount = 0x24;
constexpr uint32_t kClumpData = 0x28;
constexpr uint32_t kClumpTD = 0x2c;
constexpr uint32_t kConnectorCount = 0x30;
constexpr uint32_t kParamData = 0x34;  // nonzero: build one; replaced by its data offset, or 0
constexpr uint32_t kParamTD = 0x38;
constexpr uint32_t kEntry = 0x3c;      // code offset stored (plus the code base) at data space +288
constexpr uint32_t kAltEntry = 0x40;   // code offset of the second entry
constexpr uint32_t kMainEntry = 0x44;  // code offset of the main entry
constexpr uint32_t kTableDData = 0x4c;
constexpr uint32_t kTableDTD = 0x50;
constexpr uint32_t kListsTD = 0x5c;  // the block of lists 1 to 7
constexpr uint32_t kList4Refresh = 0x74;
constexpr uint32_t kTableEData = 0x98;
constexpr uint32_t kTableETD = 0x9c;
constexpr uint32_t kByteCount = 0xa0;
constexpr uint32_t kByteData = 0xa4;
constexpr uint32_t kByteTD = 0xa8;
constexpr uint32_t kLists = 7;
// Count and data offset of list n (1 to 7); list 4 keeps its refresh count
// between the two.
constexpr uint32_t ListCount(uint32_t n) {
    constexpr uint32_t counts[] = {0, 0x54, 0x60, 0x68, 0x70, 0x7c, 0x84, 0x8c};
    return counts[n];
}
constexpr uint32_t ListData(uint32_t n) {
    constexpr uint32_t data[] = {0, 0x58, 0x64, 0x6c, 0x78, 0x80, 0x88, 0x90};
    return data[n];
}
// Bit 31 of a list-3 or list-4 entry is a flag; the low 31 bits the dco index.
constexpr uint32_t kListFlag = 0x80000000u;
}  // namespace ph

// ---- dco: a data copy object, 60 bytes, in the table at data space +272 ----
namespace dco {
constexpr uint32_t kSize = 60;
constexpr uint32_t kControlId = 0;   // s16
constexpr uint32_t kTerminal = 2;    // 16-bit: 0x400 = stands for connector (word & 31)
constexpr uint32_t kLockFlag = 4;    // 8-bit: the transfer record's +11 is set
constexpr uint32_t kKeepFifth = 5;   // 8-bit
constexpr uint32_t kNoShrinkOff = 6; // 8-bit: 0 = the tdNoShrinkMask fix applies
constexpr uint32_t kConNum = 7;      // s8: connector number, negative = none
constexpr uint32_t kTransfer = 8;    // data offset of the transfer record (written)
constexpr uint32_t kTransferTD = 12; // TD offset of the transfer record's cluster
constexpr uint32_t kValueSize = 16;  // aligned data size of the value (written)
constexpr uint32_t kAltRefresh = 22; // 8-bit: refreshed at an alternative-entry run; keeps a set slot
constexpr uint32_t kCopy0 = 24;      // data offset of value copy 0 (written)
constexpr uint32_t kMtCopy = 28;     // copy 0 plus two sizes when multithreaded, else copy 0 (written)
constexpr uint32_t kSlot = 32;       // data offset of the VI data's pointer slot, or 0
constexpr uint32_t kElemSize = 36;
constexpr uint32_t kKeepPointer = 40;  // 8-bit
constexpr uint32_t kMode3 = 41;        // 8-bit
constexpr uint32_t kArrayHeader = 42;  // 8-bit
constexpr uint32_t kDims = 43;         // 8-bit
constexpr uint32_t kKind = 44;         // 8-bit copy kind 0..15
constexpr uint32_t kFlags = 47;        // 8-bit
constexpr uint32_t kOwnCopy = 48;      // code offset of the kind-15 copy procedure
constexpr uint32_t kBeforePanel = 52;  // code offset called before a value goes to the panel, or 0
constexpr uint32_t kAfterPanel = 56;   // code offset called after a value came from the panel, or 0
constexpr uint32_t kAliasBit = 0x400;
constexpr uint32_t kCopies = 5;  // value copies 0 to 4, +16 bytes apart from +24
}  // namespace dco

// ---- transfer record (DCOTransferRecord): a 12-byte header, then the
// value copies, aligned for the value type ----
namespace xfer {
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kNew = 0;       // 8-bit: the panel copy holds a new value
constexpr uint32_t kPending = 1;   // 8-bit: a new value is pending
constexpr uint32_t kLock = 4;      // the counter mutex (FPDCOLockInit)
constexpr uint32_t kRead = 8;      // 8-bit: read in this run
constexpr uint32_t kRemote = 9;    // 8-bit: 1 for remote-panel VIs
constexpr uint32_t kLockFlag = 11; // 8-bit: the dco's +4 is nonzero
}  // namespace xfer

// ---- parameter table ("PTAB", 28 + 8n bytes); its words are also a node
// record's (profile times, VI, first call record, flags) ----
namespace ptab {
constexpr uint32_t kHeaderSize = 28;
constexpr uint32_t kProfTimes = 0;
constexpr uint32_t kVI = 4;
constexpr uint32_t kFirstCall = 8;
constexpr uint32_t kRunWord = 12;  // cleared at each run start
constexpr uint32_t kZero16 = 16;
constexpr uint32_t kTag = 20;  // "PTAB"
constexpr uint32_t kZero24 = 24;
constexpr uint32_t Address(uint32_t i) { return 28 + 8 * i; }
constexpr uint32_t SizeWord(uint32_t i) { return 32 + 8 * i; }
constexpr uint32_t Size(uint32_t n) { return 28 + 8 * n; }
constexpr uint32_t kFlaggedTerminal = 0x80000000u;  // the terminal has flag 0x200
constexpr uint32_t kUnaliasedInput = 0x40000000u;   // no other terminal aliases it
constexpr uint32_t kSizeTooLarge = 0x10000000u;     // the size does not fit in 28 bits
}  // namespace ptab

// ---- node record = call record = clump record (28 bytes) ----
namespace node {
constexpr uint32_t kSize = 28;
constexpr uint32_t kProfTimes = 0;
constexpr uint32_t kCallee = 4;
constexpr uint32_t kNext = 8;
constexpr uint32_t kFlags = 12;  // bit 21 debug mark (0x200000: a breakpoint at its node), 23 parked, 26 skip if busy
constexpr uint32_t kRefKey = 16;
constexpr uint32_t kIndex = 20;
constexpr uint32_t kByReference = 24;
constexpr uint32_t kBreakpointMark = 0x200000u;
}  // namespace node

// ---- pause record (48 bytes), laid out by the code; QE +20 holds its
// address while the QE stops at a node ----
namespace pause {
constexpr uint32_t kSize = 48;
constexpr uint32_t kResume = 4;       // code offset to resume at
constexpr uint32_t kAltResume = 8;    // code offset when the QE is armed; step 19: the error
constexpr uint32_t kKind = 12;        // pause kind (2 = no panel mark); step 19: the node number
constexpr uint32_t kFirstSignal = 16;
constexpr uint32_t kSignalCount = 20;
constexpr uint32_t kNode = 24;        // node index into the node table
constexpr uint32_t kArg = 28;
constexpr uint32_t kEntryWord3 = 32;  // into the third word of the QE's paused-QE entry
constexpr uint32_t kEntryWord2 = 36;  // into the second word
constexpr uint32_t kFlagNode = 40;    // node index whose flags are tested
constexpr uint32_t kClumpRecord = 44; // data-space offset of the clump record that gets 0x200000
constexpr uint32_t kError = kAltResume;
constexpr uint32_t kErrorNode = kKind;
}  // namespace pause

std::span<const FieldSpec> DataSpaceFields();
std::span<const FieldSpec> QElementFields();
std::span<const FieldSpec> RightsFields();
std::span<const FieldSpec> ExecContextFields();
std::span<const FieldSpec> CProcsFields();
// The VI record's fields from its start to `dataSpace`; the engine reads
// flags, kind, priority, execSystem, code and dataSpace of them so far.
std::span<const FieldSpec> InstrumentFields();
std::span<const FieldSpec> CodeEntryFields();
std::span<const FieldSpec> CodeEndFields();
std::span<const FieldSpec> ProcHeaderFields();
std::span<const FieldSpec> DcoFields();
std::span<const FieldSpec> TransferFields();  // the 12-byte header
std::span<const FieldSpec> ParamTableFields();  // the 28-byte header
std::span<const FieldSpec> NodeRecordFields();
std::span<const FieldSpec> PauseRecordFields();

// ---- builders ----

// A data space at its final address `base` (kFixtureSize bytes or more):
// zero-filled, then the table pointer, handles, "DATA", "VENT", the top-level
// QE (index 1) and the callee QE (index 2, input count 1) pointing back at
// it, the code base, the entry address and `clumps` clump QEs (index 3 up)
// in the user area.
struct DataSpaceSpec {
    uint32_t cprocs = 0;
    uint32_t typeDesc = 0;
    uint32_t ownHandle = 0;
    uint32_t vi = 0;
    uint32_t codeBase = 0;
    uint32_t entry = 0;
    uint32_t clumps = 0;
};
void BuildDataSpace(uint8_t* base, uint32_t size, const DataSpaceSpec& spec);

// A context record: "ECTX", the time slice, the given current QE.
void BuildExecContext(uint8_t* base, int32_t timeSlice, uint32_t currentQE = 0);

// A VI record of kVISize bytes, zero-filled but for these fields.
struct InstrumentSpec {
    uint32_t flags = 0;
    int16_t kind = 2;
    int16_t priority = 1;
    int32_t execSystem = 1;
    uint32_t code = 0;
    uint32_t dataSpace = 0;
};
void BuildInstrument(uint8_t* base, const InstrumentSpec& spec);

// Little-endian words of a fixture.
uint32_t Get32(const uint8_t* base, uint32_t offset);
void Put32(uint8_t* base, uint32_t offset, uint32_t value);
uint16_t Get16(const uint8_t* base, uint32_t offset);
void Put16(uint8_t* base, uint32_t offset, uint16_t value);

}  // namespace codegen
