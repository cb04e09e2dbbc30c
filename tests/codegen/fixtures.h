// Fixture records for generated code: data spaces, queue elements,
// execution contexts, procedure tables and VI records, written at the byte
// offsets that compiled code and the loader use. This encoding is the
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
