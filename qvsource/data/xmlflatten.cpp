// FlattenToXMLString: the XML size, one allocation, one write pass.
#include "qvsource/data/xmlflatten.h"

#include <cstring>

#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "qvsource/data/xmlwriter.h"

namespace {
// The most text a long string holds with its count in one block.
constexpr uint64_t kLStrTextLimit = 0x7FFFFFFF - 4;
}  // namespace

MgErr FlattenToXMLString(LStrHandle* s, const TD* const* tdBlock, int32_t tdOffset, const void* data,
                         int32_t flags) {
    (void)flags;
    if (!s) return noErr;
    const TD* td = *tdBlock + tdOffset;
    uint64_t size = XMLSize(td, data);
    if (size > kLStrTextLimit) return mFullErr;
    int32_t n = static_cast<int32_t>(size);
    MgErr err = DSSetHSzOrNew(reinterpret_cast<UHandle*>(s), n + 4);
    if (err) return err;
    if (!data) {
        memset((**s)->str, 0, static_cast<size_t>(n));
        (**s)->cnt = 0;
        return noErr;
    }
    XMLDataWriter w((**s)->str, static_cast<uint32_t>(n));
    (**s)->cnt = static_cast<int32_t>(w.WriteValue(td, data));
    // The exact size leaves no room for a refusal; one that happens all the
    // same is reported, not passed off as success.
    return w.Error();
}
