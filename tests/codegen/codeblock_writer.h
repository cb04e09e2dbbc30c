// The block writer: lays an emitter's code out as a compiled code block, the
// form in which a VI's machine code reaches the engine:
//
//   header (32 bytes) | code | canary word | trailer (20 bytes) | relocation table
//
// All words are 32-bit little-endian; tags are ASCII in reading order. The
// relocation table holds one callback record per callback field, one base
// record listing, page by page, every field that holds a block address, and
// a terminator. Each Malform value makes one bad block; the engine must
// refuse or survive it as the protocol page (README.md) says.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "tests/codegen/x86emit.h"

namespace codegen {

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kTrailerSize = 20;
constexpr uint32_t kPageSize = 65536;
constexpr uint32_t kBaseRecordKind = 0xFFFFFFFFu;
// Written in the word between the code and the trailer; the records of the
// bad forms that name a kind the engine must not apply point at it.
constexpr uint32_t kCanaryValue = 0xC0DECAFEu;
// The slot of the extra callback record of the FieldAt... forms.
constexpr uint32_t kFaultSlot = 544;

// Header words (block offsets).
namespace entry {
constexpr uint32_t kInitEntry = 0;   // offset of the init entry
constexpr uint32_t kPlatform = 4;    // "i386"
constexpr uint32_t kRelocation = 8;  // offset of the relocation table, 0 = none
constexpr uint32_t kSelf = 12;       // the block's address once bound
constexpr uint32_t kSpare = 16;      // 0
constexpr uint32_t kTag = 20;        // "code"
constexpr uint32_t kVI = 24;         // the VI once bound
constexpr uint32_t kTrailer = 28;    // offset of the trailer
}  // namespace entry

// Trailer words (offsets from the trailer).
namespace codeend {
constexpr uint32_t kTag = 0;          // "CODE"
constexpr uint32_t kVI = 4;           // the VI once bound
constexpr uint32_t kTable = 8;        // the callback table's address once bound
constexpr uint32_t kTypeList = 12;    // the data space's type list once bound
constexpr uint32_t kBackOffset = 16;  // trailer address minus this = block address
}  // namespace codeend

enum class Malform : uint8_t {
    none,
    // Only printed by the engine; the block binds and runs.
    wrongCodeTag,     // header tag "edoc"
    wrongTrailerTag,  // trailer tag "EDOC"
    wrongBackOffset,  // back offset 4 more than the trailer offset
    // Refused by the loader before binding (its platform check).
    wrongPlatform,  // "i486" at +4
    // Relocation errors.
    kind705,                // an extra record of kind 705 (aimed at the canary)
    kindMinus2,             // an extra record of kind 0xFFFFFFFE (aimed at the canary)
    fieldAtSize,            // an extra callback record whose field starts at the size
    fieldAtSizeMinus1,      // ... at size - 1 (three bytes past the end)
    fieldAtSizeMinus3,      // ... at size - 3 (one byte past the end)
    basePageCountTooLarge,  // one page more than the block has, holding offset 0
    baseOffsetPastEnd,      // an extra offset in the last page whose word runs 1 byte past the end
    tablePastBlock,         // relocation offset = size
    noTerminator,           // the table runs to the block's end without its zero word
    trailerPastEnd,         // trailer offset = size - 16 (its 20 bytes do not fit)
    truncated20,            // only the first 20 bytes of the block
    // Patches nothing.
    relocationOffsetZero,  // header +8 = 0 (the table is still there)
};

std::span<const Malform> AllMalforms();
const char* MalformName(Malform m);

struct BlockOptions {
    Malform malform = Malform::none;
    // Variants that are not errors:
    bool baseRecordFirst = false;    // the base record before the callback records
    uint32_t baseOld = 1;            // the base record's last address (1: never patched)
    bool emptyBaseRecord = false;    // page count 0: patches nothing, takes 16 bytes
    bool alwaysBaseRecord = false;   // a base record even when no field needs one
    bool firstCallAsMovEbx = false;  // BB in place of the first E8 before a callback field
};

struct Block {
    std::vector<uint8_t> bytes;
    uint32_t size = 0;
    uint32_t initEntry = 0;  // block offset (header +0)
    uint32_t trailer = 0;
    uint32_t table = 0;
    uint32_t canary = 0;
    uint32_t baseRecord = 0;  // block offset of the base record, 0 when none
    uint32_t pages = 0;       // page count written in the base record
    // The good records, as written.
    std::vector<CallbackSite> callbacks;
    std::vector<AbsSite> absFields;
    std::vector<uint32_t> labels;
    // For a bad form: the block offset of the bad item (the extra record,
    // the tag, the back offset, the base-record field, the header word of a
    // table or trailer offset past the end, or the end of a table without
    // terminator), and the value an engine would naturally report (the kind
    // of an index error, else the offset at fault).
    uint32_t faultOffset = 0;
    uint32_t faultValue = 0;

    uint32_t LabelOffset(Label l) const { return labels.at(l.id); }
    uint32_t Word(uint32_t offset) const;
};

// `initEntry` may be an invalid label: the header's first word is then 0.
Block BuildBlock(const Emitter& e, Label initEntry, const BlockOptions& options = {});

// The reading-order value of a four-character tag ("code", "CODE", "i386").
uint32_t Tag(const char (&text)[5]);

}  // namespace codegen
