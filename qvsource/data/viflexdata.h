// VI flex data: the self-describing tagged form in native byte order
// through which a variant's interface exchanges values with external
// code. Every item starts with a 16-bit tag (class in bits 15-13, kind in
// 12-0); a type description is followed by its value where data is
// written; entries (class 0x4000) carry a length that counts itself. A
// flex block is a 32-bit length counting the whole block, then one item
// with data. This file owns the writer, the two-pass reader that builds a
// TD and its data from a block, waveform detection, the tag of a type
// code, and the variant operations and the export built on them.
//
// The reader takes its blocks from outside: every position is a 64-bit
// offset inside the block's declared length, every length lies inside its
// parent, array sizes are bounded by the bytes that remain, the TD built
// stays below 0xFFFE bytes and passes TDValidate before it is installed,
// and arrays, clusters, variants and attribute entries nest at most 128
// levels deep.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"

struct QvVariant;
struct QvStringObject;

// Writer flags.
constexpr int32_t kFlexTypes = 0x8000;    // write type descriptions
constexpr int32_t kFlexData = 0x4000;     // write values
constexpr int32_t kFlexPad = 0x2000;      // pad 1-byte scalars to even
constexpr int32_t kFlexElement = 0x0100;  // the type is an array's or cluster's element type
constexpr int32_t kFlexItem = kFlexTypes | kFlexData | kFlexPad;
// Reader flag: skip the pad byte after a 1-byte scalar.
constexpr int32_t kFlexSkipPad = 0x2000;

// Levels of arrays, clusters, variants and attribute entries together.
constexpr int32_t kFlexMaxDepth = 128;
// The largest TD the reader builds.
constexpr int32_t kFlexMaxTDSize = 0xFFFE;

// Tags that are not type tags of a value.
constexpr uint16_t kFlexAttributeEntry = 0x4002;
constexpr uint16_t kFlexAttributeName = 0x4003;
constexpr uint16_t kFlexEmptyVariant = 0x0305;
constexpr uint16_t kFlexVariantTag = 0x0902;

// The tag the writer writes for a type code, 0 for a code it cannot write.
uint16_t FlexTagOfCode(uint32_t code);
// The interface's answer for a type code: the writer's tag, except that
// 0x20 answers 0x0102 and the enums, 0x33 and 0x37 answer 0.
int32_t GetFlexType(uint32_t code);

// Writes the value at *data (when kFlexData) described by the TD at *td
// to *out, or only counts when out or *out is null. The count, or -1 when
// the type cannot be written (paths, refnums, 64-bit integers, unions,
// void ...) or the value nests too deep. *td moves to the next TD, *data
// past the value, *out past what was written. context is the variant
// whose value is written, for the failed checks' sake; it may be null.
int32_t FlattenToVIFlexData(const QvVariant* context, const TD** td, const uint8_t** data, uint8_t** out,
                            int32_t flags, int32_t depth);

// The block at block into the target (cleared first): 0; 1 the block
// describes no data; 2 out of memory for the TD or data block; 42 the
// block is malformed or its value could not be read (the target is then
// empty). Attribute entries at the top of the item go to the target.
MgErr SetFromFlexBlock(QvVariant* target, const uint8_t* block);

// The variant operations of the interface (slots 29, 30).
// The block at the address the source's slot 3 answers, read into a new
// variant that v then holds; the reader's result, or 2 when the new
// variant cannot be made (v unchanged).
int32_t QvVariantSetFromFlexData(QvVariant* v, QvStringObject* source);
// The variant's value as a flex block into the sink: 0, 42 when it cannot
// be written (the sink untouched), or the sink's error.
int32_t QvVariantFlattenToSink(QvVariant* v, QvStringObject* sink);

extern "C" {
// For external code: the variant at *v as a flex block into *str, which is
// left as it was when the variant cannot be written.
void FlattenToVIFlexDataDLL(QvVariant** v, LStrHandle* str);
}
