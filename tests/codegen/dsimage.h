// Data-space images for the set-up tests: a data-space handle's bytes laid
// out past the 312-byte header as the loader hands them to the set-up (the
// procedure header at 312, the node, signal, dco, clump, parameter, list and
// byte tables, tables D and E, pointer slots and transfer records), with the
// data space's type descriptor, the VI's connector pane and a code block,
// and beside them what the set-up must compute from them. The expectations
// are written here from the layout's own description, apart from the
// engine's set-up, so that a test lays one beside the other.
//
// A test copies `bytes` into a handle of exactly that size, stores the
// table pointer, `typeDesc` (as a handle), the own handle and the VI handle
// at +0, +4, +8, +12 and the code base at +292, gives the VI `kind`,
// `flags`, `flags2`, `conPane` and `code` (every image but kind 8's has
// one, the remote panel's too: its dco offsets +48, +52, +56 point into
// it), runs the set-up with `ConvertTD` as its TD-offset conversion, and
// asks `Check` what differs.
//
// TD offsets: in `TDMode::identity` every TD offset equals the data offset
// of what it names, and the TD of each transfer record lies in `typeDesc`
// at that same offset (the data space's own cluster TD, at offset 0, holds
// only the header and the procedure header). In `TDMode::cluster` the data
// space's type is one real cluster whose elements are the regions in data
// order, and a TD offset is where an element's TD starts in it.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"

namespace codegen {

// Value types of dcos, connector-pane terminals and kind-8 fields.
enum class Value : uint8_t {
    none,          // Void: no data
    u8,            // 1 byte
    i16,           // 2
    i32,           // 4
    dbl,           // 8
    cdb,           // 16, complex double
    ext,           // 10, 2-aligned
    i32x3,         // a cluster of three I32 (12)
    bytes33,       // a 33-byte block
    string,        // a string handle
    path,          // a path handle
    i32Array,      // one-dimensional
    dblArray,      // one-dimensional
    waveform,      // waveform kind 1 (49 bytes packed)
    packedRecord,  // a cluster of U8, I32 and a string (the string at byte 5 packed)
    stringArray,   // one-dimensional array of strings
    i32String,     // a cluster of I32 and a string
    huge,          // a 0x10000000-byte block: connector-pane terminals only
};

// The value's TD, its data size and its alignment under a data alignment
// (1 or less: packed).
std::vector<uint8_t> ValueTD(Value v);
uint32_t ValueSize(Value v, int32_t alignment);
uint32_t ValueAlign(Value v, int32_t alignment);
// Whether the value's data holds a handle (copies of it are deep).
bool ValueHasHandles(Value v);

struct DcoSpec {
    uint8_t kind = 3;  // copy kind (+44)
    Value value = Value::i32;
    int8_t conNum = -1;         // +7
    uint16_t terminal = 0;      // +2 (dco::kAliasBit | connector)
    uint8_t lockFlag = 0;       // +4
    uint8_t keepFifth = 0;      // +5
    uint8_t noShrinkOff = 0;    // +6: nonzero exempts the dco from the tdNoShrinkMask fix
    uint8_t altRefresh = 0;     // +22
    int16_t controlId = 0;      // +0
    bool slot = false;          // a pointer slot of its own (+32)
    uint32_t slotHolds = 0;     // the slot's word before set-up
    bool beforePanel = false;   // +52: the fixture code's hook (stores its value argument at U6)
    bool afterPanel = false;    // +56: the fixture code's hook (stores it at U7)
    // +48 of a kind-15 dco is always the fixture code's copy procedure.
};

struct TerminalSpec {
    uint16_t flags = 0;  // 0x400 | n: aliases terminal n; 0x100, 0x200: terminal classes
    Value value = Value::i32;
};

enum class TDMode : uint8_t { identity, cluster };

// One bad input each; the set-up must refuse it with 74, write nothing,
// leave +35 clear and mark the VI not executable.
enum class SetupMalform : uint8_t {
    none,
    // A table, record or slot running one byte past the handle: by its
    // offset (the region moved up by one byte, last in the handle) or by
    // its count (one element more than the handle holds).
    nodesOffsetPast,
    nodesCountPast,
    signalsOffsetPast,
    signalsCountPast,
    dcosOffsetPast,
    dcosCountPast,
    clumpsOffsetPast,
    clumpsCountPast,
    paramsOffsetPast,
    listsOffsetPast,
    listsCountPast,
    bytesOffsetPast,
    bytesCountPast,
    transferPast,  // the last dco's fifth copy
    slotPast,      // the last dco's pointer slot
    tableAt311,    // the node table at data offset 311, inside the header
    tdDoesNotConvert,     // the node table's TD offset names no element
    kind16,               // a dco of copy kind 16
    listIndexAtDcoCount,  // a list-1 entry equal to the dco count
    list6AtConnectorCount,
    ownCopyPastCode,      // a kind-15 dco's +48 at the code size
    beforePanelPastCode,  // +52 at the code size
    afterPanelPastCode,   // +56 at the code size
    oneElementCluster,    // a transfer record's type with one element
    dcoTableAtZero,       // dcos with the dco table's TD offset 0 (the table would be the header)
    // Kind 8 (the default set-up).
    kind8NotThreeElements,  // the data space's type has two elements
    kind8AliasPastPane,     // a 0x400 terminal aliasing the pane's terminal count
    kind8PastHandle,        // the connector values end one byte past the handle
};
std::span<const SetupMalform> AllSetupMalforms();
const char* SetupMalformName(SetupMalform m);

struct SetupSpec {
    int16_t kind = 2;
    uint32_t flags = 0;   // vi::kSubroutinePriority makes +51 1
    uint32_t flags2 = 0;  // kConnectorsNotCounted, kRemotePanel
    uint32_t nodes = 0;
    uint32_t signals = 0;
    uint32_t clumps = 0;  // at ds::kClumpArray, at most ds::kMaxClumps
    uint32_t bytes = 0;
    std::vector<DcoSpec> dcos;
    bool paramTable = false;  // header +0x34 nonzero
    uint32_t connectors = 0;  // header +0x30
    std::vector<TerminalSpec> pane;  // the VI's connector pane (none when empty and not kind 8)
    std::vector<Value> fields;       // kind 8: the third element's fields, one per terminal
    std::array<std::vector<uint32_t>, ph::kLists + 1> lists;  // lists[1] .. lists[7]
    uint32_t list4Refresh = 0;
    uint32_t tableD = 0;  // bytes of table D (0: none)
    uint32_t tableE = 0;
    uint32_t linkedDS = 0;  // +204 before set-up
    TDMode mode = TDMode::identity;
    int32_t alignment = 1;  // the data alignment the engine runs with
    SetupMalform malform = SetupMalform::none;
};
constexpr uint32_t kConnectorsNotCounted = 0x80000;  // flags2
constexpr uint32_t kRemotePanel = 0x40000000;        // flags2

// What the set-up must have written: a word or byte, a nonzero word, or
// bytes.
struct Expect {
    enum class Is : uint8_t { equal, nonzero, bytes };
    uint32_t offset;
    uint32_t width;  // 1, 2 or 4; the byte count for Is::bytes
    Is is;
    uint32_t value;
    std::vector<uint8_t> bytes;
    std::string what;
};

// Addresses and the engine state that the expectations depend on.
struct SetupBases {
    uint32_t ds = 0;    // the data space's address (the handle's block)
    uint32_t vi = 0;    // the VI handle
    uint32_t code = 0;  // the code base the test stored at +292
    bool multithreaded = false;
};

// Where the builder placed things (data offsets; 0 when absent).
struct SetupLayout {
    uint32_t nodes = 0, signals = 0, dcos = 0, clumps = 0, params = 0, lists = 0, bytes = 0;
    uint32_t tableD = 0, tableE = 0;
    uint32_t values = 0;  // kind 8: the third element, the connector values
    std::vector<uint32_t> transfer;  // per dco
    std::vector<uint32_t> copy0;     // per dco
    std::vector<uint32_t> slot;      // per dco
    std::vector<uint32_t> valueSize; // per dco
    std::vector<uint32_t> fieldOffset;  // kind 8: per terminal, within the values
};

struct SetupImage {
    SetupSpec spec;
    std::vector<uint8_t> bytes;     // the handle's contents
    std::vector<uint8_t> typeDesc;  // the type-descriptor handle's contents
    std::vector<uint8_t> conPane;   // the VI's connector-pane TD (empty: none)
    Block code;                     // empty for kind 8
    std::map<uint32_t, uint32_t> td;  // TD offset -> data offset of every element named
    SetupLayout at;
    bool refused = false;
    std::string fault;                // what is wrong, for a refused image
    std::vector<std::string> prints;  // the debug prints the set-up makes, in order
    // Code offsets of the fixture code.
    uint32_t entry = 0, altEntry = 0, mainEntry = 0, codeStart = 0, copyProc = 0, beforePanel = 0, afterPanel = 0;

    uint32_t Size() const { return static_cast<uint32_t>(bytes.size()); }
    // The TD-offset conversion for the image: the data offset, or 0 when
    // the offset names no element (as the loader's conversion fails).
    uint32_t ConvertTD(uint32_t tdOffset) const;
    // The fields the set-up writes, with their values (none when refused).
    std::vector<Expect> Expected(const SetupBases& b) const;
    // Differences between what the set-up did and what it must do. `before`
    // is the handle as the test gave it to the set-up, `after` as it came
    // back, both Size() bytes. A valid image: every expectation holds, and
    // past the header nothing else changed. A refused one: past the header
    // nothing changed, the header fields the set-up writes kept their
    // values and +35 is clear.
    std::vector<std::string> Check(const uint8_t* before, const uint8_t* after, const SetupBases& b) const;
};

// Throws CodegenError for a SetupSpec it cannot lay out.
SetupImage BuildSetupImage(const SetupSpec& spec);

// ---- the fixtures of the set-up tests ----
namespace setupfix {
SetupSpec Empty();
SetupSpec EveryCopyKind();       // kinds 0-15, each with its slot
SetupSpec Aliases();             // an alias with its dco, one without (a print), a too-large terminal
SetupSpec ConnectorsDiffer();    // counted: no parameter table
SetupSpec ConnectorsNotCounted();  // flags2 0x80000: built from the header's count
SetupSpec OtherKind();           // kind 1: connectors not counted, slots left alone
SetupSpec RemotePanel();         // kind 15 becomes 0, slots cleared, +9
SetupSpec AltRefreshAndSubroutine();  // +22 keeps a set slot; +51 copies copy 1 into copy 4
SetupSpec LinkedDataSpace();     // +204 set: +31 left clear
SetupSpec ProxyCaller();         // kind 8 with 0x100, 0x200, 0x400 and a Void field
SetupSpec RealClusterTD();       // TDMode::cluster
SetupSpec Full();                // every table and list: the base of the malformed ones
// Full() (kind-8 ones: ProxyCaller()) with one bad input.
SetupSpec Malformed(SetupMalform m);

struct Named {
    const char* name;
    SetupSpec (*make)();
};
std::span<const Named> ValidFixtures();
}  // namespace setupfix

}  // namespace codegen
