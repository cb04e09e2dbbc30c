// Counted-string objects for external code (tblstr.h).
#include "qvsource/data/tblstr.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstring.h"

namespace {

// Gives outside code two tables of stdcall functions for reading and resizing a counted string.
// The table's string slots and the member setters work on the same handle, TBLStr::str, which the
// object owns. A sink passes its string slots on through the owned string's own table, so those
// slots need a live str. Once SinkDestroy has cleared str, the string slots can no longer be
// called, while a further Destroy still works.
constexpr char kSrc[] = "TBLStr";

UHandle* HandleAt(TBLStr* s) { return reinterpret_cast<UHandle*>(&s->str); }

// ---- TBLStr slots ----
int32_t QV_STDCALL StrQueryInterface(TBLStr*, const void*, void**) { return comFailure; }
int32_t QV_STDCALL StrAddRef(TBLStr*) { return 0; }
int32_t QV_STDCALL StrRelease(TBLStr*) { return 0; }
uint8_t* QV_STDCALL StrBytes(TBLStr* s) { return s->str ? (*s->str)->str : nullptr; }
int32_t QV_STDCALL StrLength(TBLStr* s) { return s->Length(); }
int32_t QV_STDCALL StrSetLength(TBLStr* s, int32_t n, int32_t) {
    // The block needs n + 4 bytes, and this bound keeps that sum from overflowing.
    if (n < 0 || n > INT32_MAX - 4) return comFailure;
    if (!s->str) {
        // Even n = 0 makes a handle here, whereas SetBytes with a length of 0 leaves null.
        UHandle h = DSNewHandle(n + 4);
        if (!h) return comFailure;
        s->str = reinterpret_cast<LStrHandle>(h);
    } else if (DSSetHandleSize(*HandleAt(s), n + 4) != noErr) {
        return comFailure;
    }
    (*s->str)->cnt = n;
    return 0;
}
// Without the flag the object stays alive and empty, so that one on the
// stack can still run its own destructor.
int32_t QV_STDCALL StrDestroy(TBLStr* s, int32_t flags) {
    // Leaves str null, so the destructor below does not dispose the handle a second time.
    s->SetBytes(nullptr, 0);
    if (flags & kTBLStrFreeFlag) {
        // The block came from DSNewPClr and not from plain new, so the destructor is run by hand
        // before the memory goes back.
        s->~TBLStr();
        DSDisposePtr(s);
    }
    return 0;
}

// ---- FlexStringSink slots: the string operations go to the owned one ----
int32_t QV_STDCALL SinkQueryInterface(FlexStringSink*, const void*, void**) { return comFailure; }
int32_t QV_STDCALL SinkAddRef(FlexStringSink*) { return 0; }
int32_t QV_STDCALL SinkRelease(FlexStringSink*) { return 0; }
uint8_t* QV_STDCALL SinkBytes(FlexStringSink* k) { return k->str->iface->Bytes(k->str); }
int32_t QV_STDCALL SinkLength(FlexStringSink* k) { return k->str->iface->Length(k->str); }
uint8_t* QV_STDCALL SinkMutableBytes(FlexStringSink* k) { return k->str->iface->MutableBytes(k->str); }
int32_t QV_STDCALL SinkSetLength(FlexStringSink* k, int32_t n, int32_t x) {
    return k->str->iface->SetLength(k->str, n, x);
}
int32_t QV_STDCALL SinkDestroy(FlexStringSink* k, int32_t flags) {
    // The owned string is a block of its own and is freed even when the sink itself stays;
    // clearing str lets a second call pass over it.
    if (k->str) k->str->iface->Destroy(k->str, kTBLStrFreeFlag);
    k->str = nullptr;
    if (flags & kTBLStrFreeFlag) DSDisposePtr(k);
    return 0;
}

}  // namespace

// StrBytes fills both the reading and the writing slot, so writes land directly in the handle. A
// resize may move the block, so fetch the pointer again after SetLength.
const TBLStrIface kTBLStrIface = {
    StrQueryInterface, StrAddRef, StrRelease, StrBytes, StrLength, StrBytes, StrSetLength, StrDestroy,
};

const FlexStringSinkIface kFlexStringSinkIface = {
    SinkQueryInterface, SinkAddRef,       SinkRelease,   SinkBytes,
    SinkLength,         SinkMutableBytes, SinkSetLength, SinkDestroy,
};

TBLStr::TBLStr() : iface(&kTBLStrIface), str(nullptr) {}
TBLStr::TBLStr(LStrHandle h) : TBLStr() { SetHandle(h); }
TBLStr::TBLStr(const char* s) : TBLStr() { SetCString(s); }
TBLStr::TBLStr(const void* bytes, int32_t n) : TBLStr() { SetBytes(bytes, n); }

TBLStr::~TBLStr() {
    if (str) DSDisposeHandle(*HandleAt(this));
}

MgErr TBLStr::SetHandle(LStrHandle h) {
    if (h == str) return noErr;
    if (!h) return SetBytes(nullptr, 0);
    return DSCopyHandle(HandleAt(this), reinterpret_cast<UHandle>(h));
}

MgErr TBLStr::SetCString(const char* s) {
    return SetBytes(s, s ? static_cast<int32_t>(strnlen(s, INT32_MAX - 4)) : 0);
}

MgErr TBLStr::SetBytes(const void* bytes, int32_t n) { return LStrHSet(&str, n, bytes); }

void TBLStr::CopyToCString(int32_t capacity, char* buffer) const {
    if (capacity < 1 || !buffer) {
        DBAssert(kSrc, __LINE__, "CopyToCString: no room for the string", kEmptyCtx);
        return;
    }
    // One byte is kept for the zero: a count of 10 with a capacity of 4 copies 3 characters.
    int32_t n = std::min(Length(), capacity - 1);
    if (n > 0) memcpy(buffer, Bytes(), static_cast<size_t>(n));
    buffer[n] = 0;
}

TBLStr* NewTBLStr() {
    void* block = DSNewPClr(sizeof(TBLStr));
    return block ? new (block) TBLStr() : nullptr;
}

FlexStringSink* NewFlexStringSink(LStrHandle s) {
    TBLStr* str = NewTBLStr();
    if (!str) return nullptr;
    void* block = DSNewPClr(sizeof(FlexStringSink));
    // A null str after a copy is a failure only if s was given; for a null s it is the expected
    // empty string.
    if (!block || str->SetHandle(s) != noErr || (s && !str->str)) {
        if (block) DSDisposePtr(block);
        str->iface->Destroy(str, kTBLStrFreeFlag);
        return nullptr;
    }
    return new (block) FlexStringSink{&kFlexStringSinkIface, str};
}
