// Binding a VI's compiled code block (see codeblock.h).
//
// Layout: a 32-byte header (CodeEntry), the code, a 20-byte trailer
// (CodeEnd) and the relocation table, records {first, kind} ended by a
// first word of 0. A callback record (kind 0..704) names a 32-bit field at
// offset first; a base record (kind -1, first = the address last patched
// at, 1 when never) is followed by a 16-bit area: a page count P, then per
// 64 KB page a count n and n offsets of words that hold block-relative
// values, padded to a multiple of 8 bytes.
//
// Every word read or written lies inside the block: fields need offset + 4
// within the size, a base record's area and each word it names lie inside,
// the walk of the table stops at the block's end, the header needs its 32
// bytes and the trailer its 20. A violation is reported as a relocation
// error; the record is not applied.
#include "qvsource/exec/codeblock.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/printf.h"
#include "mgsource/support.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/gencodecallbacks.h"

namespace {

constexpr char kOutOfRange[] = "qvrt patch out of range: ofst=0x%lx";
constexpr char kBadIndex[] = "qvrt index out of range: idx=%ld";
constexpr uint32_t kMovImm32Mask = 0xF8;
constexpr uint32_t kMovImm32 = 0xB8;  // B8+r: mov r32,imm32

uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
void Store32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The block's checks in 64 bits: [offset, offset + n) within the block.
bool Inside(uint64_t offset, uint64_t n, uint64_t size) { return offset + n <= size; }

void OutOfRange(uint64_t offset) { CompilerErrorAlert(kOutOfRange, static_cast<int32_t>(static_cast<uint32_t>(offset))); }

void ApplyCallback(uint8_t* block, uint32_t field, uint32_t slot) {
    uint32_t target = Addr(gGenCodeCallbacks[slot]);
    uint8_t* at = block + field;
    if ((at[-1] & kMovImm32Mask) == kMovImm32)
        Store32(at, target);
    else
        Store32(at, target - (Addr(at) + 4));
}

// A base record at pos: checks it whole, then (when sound) adds the block's
// move to every word it names and records the new address. The offset of
// the next record, or 0 when its area cannot be read to its end (the walk
// stops there).
uint64_t ApplyBaseRecord(uint8_t* block, uint64_t size, uint64_t pos, int32_t* errors) {
    uint64_t area = pos + 8;
    if (!Inside(area, 2, size)) {
        OutOfRange(area);
        ++*errors;
        return 0;
    }
    uint32_t pages = Load16(block + area);
    uint64_t blockPages = (size + kCodePageSize - 1) / kCodePageSize;
    uint64_t at = area + 2;
    // Pages past the block's own can only name words outside it.
    bool sound = pages <= blockPages;
    if (!sound) OutOfRange(blockPages * kCodePageSize);
    for (uint32_t p = 0; p < pages; ++p) {
        if (!Inside(at, 2, size)) {
            OutOfRange(at);
            ++*errors;
            return 0;
        }
        uint32_t n = Load16(block + at);
        at += 2;
        if (!Inside(at, 2ull * n, size)) {
            OutOfRange(at);
            ++*errors;
            return 0;
        }
        for (uint32_t i = 0; i < n && sound; ++i) {
            uint64_t word = static_cast<uint64_t>(p) * kCodePageSize + Load16(block + at + 2 * i);
            if (!Inside(word, 4, size)) {
                OutOfRange(word);
                sound = false;
            }
        }
        at += 2ull * n;
    }
    uint64_t next = area + ((at - area + 7) & ~7ull);
    if (!sound) {
        ++*errors;
        return next;
    }
    uint32_t old = Load32(block + pos);
    uint32_t move = old == 1 ? Addr(block) : Addr(block) - old;
    // A word the record names may lie in the record itself, so each count
    // and offset is checked again as it is read for the patching.
    at = area + 2;
    for (uint32_t p = 0; p < pages; ++p) {
        if (!Inside(at, 2, size) || !Inside(at + 2, 2ull * Load16(block + at), size)) {
            OutOfRange(at);
            ++*errors;
            return 0;
        }
        uint32_t n = Load16(block + at);
        at += 2;
        for (uint32_t i = 0; i < n; ++i, at += 2) {
            uint64_t word = static_cast<uint64_t>(p) * kCodePageSize + Load16(block + at);
            if (!Inside(word, 4, size)) {
                OutOfRange(word);
                ++*errors;
                return 0;
            }
            Store32(block + word, Load32(block + word) + move);
        }
    }
    Store32(block + pos, Addr(block));
    return next;
}

int32_t SizeOf(UHandle code) { return DSHIsFakeHandle(code) ? DSHGetHandleSize(code) : AZGetHandleSize(code); }

void MarkRelocationError(VIHandle vi) {
    if (vi && *vi) (*vi)->flags |= kVIRelocationError;
}

}  // namespace

extern "C" void CompilerErrorAlert(const char* format, int32_t value) {
    uint8_t detail[256], text[256];
    PPrintf(detail, format, static_cast<long>(value));
    PPrintf(text, "Compiler error.  Report this problem to Tobrin Tech Support.\n\n%p", detail);
    if (DBAlertSwitch()) WAlert(text, 0);
}

extern "C" int32_t PatchCodeBlock(const void* table, uint8_t* block, int32_t size) {
    int32_t errors = 0;
    uint64_t end = size > 0 ? static_cast<uint64_t>(size) : 0;
    const uint8_t* t = static_cast<const uint8_t*>(table);
    uint64_t pos = t >= block ? static_cast<uint64_t>(t - block) : ~0ull;
    for (;;) {
        // The table's own words, its terminator included, lie inside.
        if (!Inside(pos, 4, end)) {
            OutOfRange(pos);
            ++errors;
            break;
        }
        uint32_t first = Load32(block + pos);
        if (first == 0) break;
        if (!Inside(pos, 8, end)) {
            OutOfRange(pos);
            ++errors;
            break;
        }
        uint32_t kind = Load32(block + pos + 4);
        if (kind < kCallbackSlots) {
            if (Inside(first, 4, end)) {
                ApplyCallback(block, first, kind);
            } else {
                OutOfRange(first);
                ++errors;
            }
            pos += 8;
        } else if (kind == kBaseRecordKind) {
            pos = ApplyBaseRecord(block, end, pos, &errors);
            if (pos == 0) break;
        } else {
            CompilerErrorAlert(kBadIndex, static_cast<int32_t>(kind));
            ++errors;
            pos += 8;
        }
    }
    CodePatchedHook(block, size);
    return errors ? 1 : 0;
}

extern "C" void BindCodeBlock(UHandle code, VIDataSpace* ds) {
    if (!code || !*code) return;
    uint8_t* b = *code;
    uint64_t size = static_cast<uint64_t>(SizeOf(code) > 0 ? SizeOf(code) : 0);
    VIHandle vi = ds ? ds->vi : nullptr;
    if (!Inside(0, sizeof(CodeEntry), size)) {
        OutOfRange(size);  // where the header runs out
        MarkRelocationError(vi);
        return;
    }
    bool error = false;
    if (Load32(b + offsetof(CodeEntry, tag)) == kCodeEntryTag) {
        Store32(b + offsetof(CodeEntry, vi), Addr(vi));
        uint32_t t = Load32(b + offsetof(CodeEntry, trailerOffset));
        if (!Inside(t, sizeof(CodeEnd), size)) {
            OutOfRange(t);
            error = true;
        } else if (Load32(b + t) == kCodeEndTag) {
            uint8_t* trailer = b + t;
            Store32(trailer + offsetof(CodeEnd, vi), Addr(vi));
            Store32(trailer + offsetof(CodeEnd, callbackTable), Addr(gGenCodeCallbacks));
            Store32(trailer + offsetof(CodeEnd, typeList), Addr(ds ? ds->typeDesc : nullptr));
            if (Addr(trailer) - Load32(trailer + offsetof(CodeEnd, backOffset)) != Addr(b))
                DBPrintf("CodeEnd does not look right!");
        } else {
            DBPrintf("CodeEnd has wrong verifier");
        }
    } else {
        DBPrintf("CodeEntry has wrong verifirer");
    }
    Store32(b + offsetof(CodeEntry, self), Addr(b));
    uint32_t reloc = Load32(b + offsetof(CodeEntry, relocOffset));
    bool executable = vi && *vi && !((*vi)->flags & kVINotExecutable);
    if (executable && reloc != 0) {
        if (!Inside(reloc, 4, size)) {
            OutOfRange(reloc);
            error = true;
        } else if (PatchCodeBlock(b + reloc, b, static_cast<int32_t>(size))) {
            error = true;
        }
    }
    if (error) MarkRelocationError(vi);
}

extern "C" void UnbindCodeBlock(UHandle code) {
    if (!code || !*code || !Inside(0, sizeof(CodeEntry), static_cast<uint64_t>(SizeOf(code) > 0 ? SizeOf(code) : 0)))
        return;
    Store32(*code + offsetof(CodeEntry, self), 0);
}
