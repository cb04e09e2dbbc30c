// Layout of a code block and its relocation table, with one switch per bad
// form. The size depends on the base record (one 16-bit count per 64 KB
// page), and the page count on the size, so the layout is computed until
// both agree.
#include "tests/codegen/codeblock_writer.h"

#include <algorithm>
#include <cstring>

namespace codegen {

namespace {

// BuildBlock turns an emitter's code into the bytes of one block. It fixes the places of canary,
// trailer and table from the code's length, assembles the code, settles size and page count, then
// fills a zeroed vector from header to relocation table. The returned Block keeps the true offsets
// and the good records beside the bytes, even where the header was written with a wrong offset, so
// a test can compare what the engine patched with what was laid down. A single Malform value
// steers the departures at each step, and faultOffset and faultValue say where the departure lies.
struct Record {
    uint32_t first;
    uint32_t kind;
};

// 45 becomes 48 and 48 stays 48.
uint32_t Align4(uint32_t v) { return (v + 3) & ~3u; }
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// Writes over bytes that are already there, in host order, so the vector must have its final size
// first.
void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void Put16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) { memcpy(&b[at], &v, 2); }

// The good block, none, is left out. The binder test compares its number of cases with this list,
// so a new form goes into both.
const Malform kAll[] = {
    Malform::wrongCodeTag,          Malform::wrongTrailerTag,   Malform::wrongBackOffset,
    Malform::wrongPlatform,         Malform::kind705,           Malform::kindMinus2,
    Malform::fieldAtSize,           Malform::fieldAtSizeMinus1, Malform::fieldAtSizeMinus3,
    Malform::basePageCountTooLarge, Malform::baseOffsetPastEnd, Malform::tablePastBlock,
    Malform::noTerminator,          Malform::trailerPastEnd,    Malform::truncated20,
    Malform::relocationOffsetZero,
};

}  // namespace

std::span<const Malform> AllMalforms() { return kAll; }

const char* MalformName(Malform m) {
    switch (m) {
        case Malform::none: return "none";
        case Malform::wrongCodeTag: return "wrongCodeTag";
        case Malform::wrongTrailerTag: return "wrongTrailerTag";
        case Malform::wrongBackOffset: return "wrongBackOffset";
        case Malform::wrongPlatform: return "wrongPlatform";
        case Malform::kind705: return "kind705";
        case Malform::kindMinus2: return "kindMinus2";
        case Malform::fieldAtSize: return "fieldAtSize";
        case Malform::fieldAtSizeMinus1: return "fieldAtSizeMinus1";
        case Malform::fieldAtSizeMinus3: return "fieldAtSizeMinus3";
        case Malform::basePageCountTooLarge: return "basePageCountTooLarge";
        case Malform::baseOffsetPastEnd: return "baseOffsetPastEnd";
        case Malform::tablePastBlock: return "tablePastBlock";
        case Malform::noTerminator: return "noTerminator";
        case Malform::trailerPastEnd: return "trailerPastEnd";
        case Malform::truncated20: return "truncated20";
        case Malform::relocationOffsetZero: return "relocationOffsetZero";
    }
    return "?";
}

// The first character ends up in the lowest byte: "code" is 0x65646F63 on a little-endian machine.
// The array type admits only literals of four characters.
uint32_t Tag(const char (&text)[5]) {
    uint32_t t;
    memcpy(&t, text, 4);
    return t;
}

uint32_t Block::Word(uint32_t offset) const {
    uint32_t v;
    // Comparing by subtraction keeps a huge offset from wrapping: 0xFFFFFFFE + 4 would be 2 and
    // pass. In a 20-byte block, 16 is the last offset accepted.
    if (offset > bytes.size() || bytes.size() - offset < 4) throw CodegenError("Block::Word past the block");
    memcpy(&v, &bytes[offset], 4);
    return v;
}

Block BuildBlock(const Emitter& e, Label initEntry, const BlockOptions& opt) {
    const Malform m = opt.malform;
    Block b;
    // Code that ends at 45 gives the canary at 48, the trailer at 52 and the table at 72.
    b.canary = Align4(e.Here());
    b.trailer = b.canary + 4;
    b.table = b.trailer + kTrailerSize;
    // Assembling before the size is known works because the trailer offset depends on the code
    // alone, not on the table.
    Assembled a = e.Assemble(b.trailer);
    b.labels = a.labels;
    b.callbacks = a.callbacks;
    b.absFields = a.absFields;
    b.initEntry = initEntry.Valid() ? a.labels.at(initEntry.id) : 0;

    if (opt.firstCallAsMovEbx) {
        // Site offsets count from the block's start, but a.code begins at kCodeOrigin, hence the
        // subtraction.
        auto it = std::find_if(b.callbacks.begin(), b.callbacks.end(), [&](const CallbackSite& s) {
            return !s.absolute && a.code[s.offset - 1 - kCodeOrigin] == 0xE8;
        });
        if (it == b.callbacks.end()) throw CodegenError("firstCallAsMovEbx: no E8 before a callback field");
        // E8 and BB both take a 4-byte operand, so nothing after them shifts. The site becomes
        // absolute because the field must now receive the slot's address, not a displacement.
        a.code[it->offset - 1 - kCodeOrigin] = 0xBB;
        it->absolute = true;
    }

    // Extra callback records of the bad forms; their first words are known
    // only once the size is.
    uint32_t extraKind = 0;
    bool extraRecord = true;
    switch (m) {
        case Malform::kind705: extraKind = 705; break;
        case Malform::kindMinus2: extraKind = 0xFFFFFFFEu; break;
        case Malform::fieldAtSize:
        case Malform::fieldAtSizeMinus1:
        case Malform::fieldAtSizeMinus3: extraKind = kFaultSlot; break;
        default: extraRecord = false;
    }

    const bool tooManyPages = m == Malform::basePageCountTooLarge;
    const bool offsetPastEnd = m == Malform::baseOffsetPastEnd;
    // The variants and bad forms that concern the base record need one even when the code holds no
    // block address.
    const bool hasBase =
        !b.absFields.empty() || opt.alwaysBaseRecord || opt.emptyBaseRecord || tooManyPages || offsetPastEnd;
    const uint32_t nCallback = static_cast<uint32_t>(b.callbacks.size()) + (extraRecord ? 1 : 0);
    const uint32_t nAbs = opt.emptyBaseRecord ? 0 : static_cast<uint32_t>(b.absFields.size());

    // Size and page count, until they agree.
    uint32_t pages = 1, size = 0, area = 0;
    // A further page costs 2 bytes, which can itself push the size over a page boundary, so the
    // sum is repeated. With one page and three fields the area is 2 + 2 + 6 = 10, rounded to 16,
    // and the record takes 24 bytes.
    for (int round = 0;; ++round) {
        uint32_t written = opt.emptyBaseRecord ? 0 : pages + (tooManyPages ? 1 : 0);
        uint32_t entries = nAbs + (tooManyPages || offsetPastEnd ? 1 : 0);
        area = hasBase ? Align8(2 + 2 * written + 2 * entries) : 0;
        size = b.table + 8 * nCallback + (hasBase ? 8 + area : 0) + (m == Malform::noTerminator ? 0 : 8);
        uint32_t need = (size + kPageSize - 1) / kPageSize;
        if (need == pages) break;
        if (round > 4) throw CodegenError("block layout does not settle");
        pages = need;
    }
    b.size = size;
    // This is the count as written, which basePageCountTooLarge makes one more than the true
    // number in `pages`; putBase needs both.
    b.pages = hasBase ? (opt.emptyBaseRecord ? 0 : pages + (tooManyPages ? 1 : 0)) : 0;

    std::vector<uint8_t>& out = b.bytes;
    // The words that binding fills in, the padding and the terminator all get their zeros here.
    out.assign(size, 0);

    // Header.
    Put32(out, entry::kInitEntry, b.initEntry);
    Put32(out, entry::kPlatform, m == Malform::wrongPlatform ? Tag("i486") : Tag("i386"));
    // Only the header word is bent. The table is still written at b.table.
    Put32(out, entry::kRelocation,
          m == Malform::relocationOffsetZero ? 0
          : m == Malform::tablePastBlock     ? size
                                             : b.table);
    Put32(out, entry::kTag, m == Malform::wrongCodeTag ? Tag("edoc") : Tag("code"));
    Put32(out, entry::kTrailer, m == Malform::trailerPastEnd ? size - 16 : b.trailer);

    // Code, canary, trailer.
    std::copy(a.code.begin(), a.code.end(), out.begin() + kCodeOrigin);
    Put32(out, b.canary, kCanaryValue);
    Put32(out, b.trailer + codeend::kTag, m == Malform::wrongTrailerTag ? Tag("EDOC") : Tag("CODE"));
    Put32(out, b.trailer + codeend::kBackOffset, m == Malform::wrongBackOffset ? b.trailer + 4 : b.trailer);

    // Relocation table.
    uint32_t at = b.table;
    // Both lambdas advance the same `at`, so the order of calls is the order of records in the
    // table.
    auto putRecord = [&](uint32_t first, uint32_t kind) {
        Put32(out, at, first);
        Put32(out, at + 4, kind);
        at += 8;
    };
    auto putBase = [&]() {
        b.baseRecord = at;
        putRecord(opt.baseOld, kBaseRecordKind);
        uint32_t p = at;
        Put16(out, p, static_cast<uint16_t>(b.pages));
        p += 2;
        // Offsets are relative to their page to fit 16 bits: a field at 65552 is listed on page 1
        // as 16.
        for (uint32_t page = 0; page < b.pages; ++page) {
            std::vector<uint16_t> offs;
            for (const AbsSite& s : b.absFields)
                if (s.offset / kPageSize == page) offs.push_back(static_cast<uint16_t>(s.offset % kPageSize));
            if (offsetPastEnd && page == pages - 1) {
                // In a block of 200 bytes this is 197, a word over bytes 197 to 200, of which the
                // last is outside.
                uint32_t o = size - page * kPageSize - 3;
                offs.push_back(static_cast<uint16_t>(o));
                b.faultOffset = b.faultValue = page * kPageSize + o;
            }
            if (tooManyPages && page == pages) {
                offs.push_back(0);
                b.faultOffset = b.faultValue = page * kPageSize;
            }
            Put16(out, p, static_cast<uint16_t>(offs.size()));
            p += 2;
            for (uint16_t o : offs) {
                Put16(out, p, o);
                p += 2;
            }
        }
        // Steps over the padding as well, so the next record starts a multiple of 8 bytes into the
        // table.
        at += area;
    };
    if (hasBase && opt.baseRecordFirst) putBase();
    for (const CallbackSite& s : b.callbacks) putRecord(s.offset, s.slot);
    if (extraRecord) {
        uint32_t first = b.canary;
        if (m == Malform::fieldAtSize) first = size;
        if (m == Malform::fieldAtSizeMinus1) first = size - 1;
        if (m == Malform::fieldAtSizeMinus3) first = size - 3;
        // Taken before putRecord moves `at` past the record.
        b.faultOffset = at;
        b.faultValue = (m == Malform::kind705 || m == Malform::kindMinus2) ? extraKind : first;
        putRecord(first, extraKind);
    }
    if (hasBase && !opt.baseRecordFirst) putBase();
    // The terminator's 8 zero bytes are already there (or left out).

    switch (m) {
        case Malform::wrongCodeTag: b.faultOffset = entry::kTag; break;
        case Malform::wrongPlatform: b.faultOffset = entry::kPlatform; break;
        case Malform::wrongTrailerTag: b.faultOffset = b.trailer; break;
        case Malform::wrongBackOffset:
            b.faultOffset = b.trailer + codeend::kBackOffset;
            b.faultValue = b.trailer + 4;
            break;
        case Malform::tablePastBlock:
            b.faultOffset = entry::kRelocation;
            b.faultValue = size;
            break;
        case Malform::noTerminator: b.faultOffset = b.faultValue = size; break;
        case Malform::trailerPastEnd:
            b.faultOffset = entry::kTrailer;
            b.faultValue = size - 16;
            break;
        case Malform::truncated20:
            // The cut comes last, so the other offsets in Block still describe the whole block and
            // may lie beyond its 20 bytes.
            out.resize(20);
            b.size = 20;
            b.faultOffset = b.faultValue = 20;
            break;
        case Malform::relocationOffsetZero: b.faultOffset = entry::kRelocation; break;
        default: break;
    }
    return b;
}

}  // namespace codegen
