// UnFlattenFromXMLString (see xmlunflatten.h).
#include "qvsource/data/xmlunflatten.h"

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/xmlreader.h"

namespace {

constexpr int32_t kStackBlock = 128;

MgErr ReadXML(LStrHandle s, const TD* td, void* data, uint32_t options) {
    int32_t n = (*s)->cnt > 0 ? (*s)->cnt : 0;
    // A negative count reads as an empty text, since the cast to unsigned would otherwise turn it
    // into a huge length.
    XMLDataReader reader((*s)->str, static_cast<uint32_t>(n), kXMLReadVersion, options, 0);
    if (reader.GetError()) return reader.GetError();
    return reader.ReadValue(td, data);
}

}  // namespace

extern "C" MgErr UnFlattenFromXMLString(LStrHandle s, const TD* const* tdBlock, int32_t tdOffset, void* data,
                                        int32_t flags) {
    if (!s || !*s) return xmlNullText;
    const TD* td = *tdBlock + tdOffset;
    uint32_t options = (static_cast<uint32_t>(flags) >> 22) & 1;
    if (data) {
        MgErr err = ReadXML(s, td, data, options);
        // A failed read may leave some parts of the value already filled in, so the whole range of
        // DataSize bytes is emptied before the error goes back.
        if (err) EmptyData(td, data, static_cast<uint8_t*>(data) + DataSize(td));
        return err;
    }
    // A value of exactly 128 bytes still fits the stack block; one of 129 goes to the heap. Both
    // blocks start zeroed.
    int32_t size = DataSize(td);
    alignas(8) uint8_t onStack[kStackBlock] = {};
    uint8_t* block = onStack;
    if (size > kStackBlock) {
        block = static_cast<uint8_t*>(DSNewPClr(size));
        if (!block) return mFullErr;
    }
    MgErr err = ReadXML(s, td, block, options);
    // Runs after success and failure alike, and before the block is freed, because the value's
    // handles lie inside it.
    DisposeData(td, block, block + size);
    if (block != onStack) DSDisposePtr(block);
    return err;
}
