// Event-entry lookup for compiled code (see qvevents.h).
#include "qvsource/exec/qvevents.h"

#include "mgsource/diag.h"

namespace {
constexpr char kSrc[] = "qvevents";
constexpr int32_t kNoArgumentLine = 294;
constexpr int32_t kNoListLine = 306;
// Counted in 32-bit words, not bytes: entry i starts at block[1 + 6 * i], so the kind of entry 1
// is block[10].
constexpr int32_t kEntryWords = 6;
constexpr uint32_t kWantedKind = 0x40000001;
}  // namespace

// A failed argument check returns the same -1 as a search without a match; only the DBAssert
// report tells them apart.
extern "C" int32_t FindEventEntry(uint32_t a, EventListRecord* record, uint32_t b, uint32_t c) {
    (void)a;
    (void)b;
    if (c == 0) {
        DBAssert(kSrc, kNoArgumentLine, "FindEventEntry: no argument", kEmptyCtx);
        return -1;
    }
    // Outer pointer first: each test guards the dereference in the next.
    if (!record || !record->list || !*record->list) {
        DBAssert(kSrc, kNoListLine, "FindEventEntry: no list", kEmptyCtx);
        return -1;
    }
    const uint32_t* block = *record->list;
    int32_t count = static_cast<int32_t>(block[0]);
    const uint32_t* entry = block + 1;
    // The count is signed, so zero or a negative value skips the loop.
    for (int32_t i = 0; i < count; ++i, entry += kEntryWords)
        if (entry[3] == kWantedKind) return static_cast<int32_t>(entry[0]);
    return -1;
}
