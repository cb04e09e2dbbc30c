// Counted strings that external code can read, resize and fill without
// knowing the memory managers: a TBLStr wraps a DS-zone long string behind
// a table of eight stdcall operations; a FlexStringSink carries the same
// table and forwards it to a TBLStr it owns. The variant's string slots
// take either as their string object (QvStringObject).
//
// Neither counts references: AddRef and Release answer 0 and whoever made
// the object destroys it (slot 7, or the destructor of one on the stack).
#pragma once
#include <cstddef>

#include "mgsource/mgtypes.h"
#include "qvsource/data/qvvariantiface.h"

struct TBLStr;
struct FlexStringSink;

// Slot 7 disposes the string; with this flag it also ends the object and
// returns its memory (one made by NewTBLStr or NewFlexStringSink). Without
// it the object stays, empty, for its own destructor.
constexpr int32_t kTBLStrFreeFlag = 0x01;

struct TBLStrIface {
    int32_t(QV_STDCALL* QueryInterface)(TBLStr*, const void* iid, void** out);
    int32_t(QV_STDCALL* AddRef)(TBLStr*);
    int32_t(QV_STDCALL* Release)(TBLStr*);
    uint8_t*(QV_STDCALL* Bytes)(TBLStr*);
    int32_t(QV_STDCALL* Length)(TBLStr*);
    uint8_t*(QV_STDCALL* MutableBytes)(TBLStr*);
    // (n, ignored): count n in a handle of n + 4 bytes; new characters
    // are not cleared.
    int32_t(QV_STDCALL* SetLength)(TBLStr*, int32_t n, int32_t ignored);
    int32_t(QV_STDCALL* Destroy)(TBLStr*, int32_t flags);
};
static_assert(sizeof(TBLStrIface) == 8 * 4);
static_assert(offsetof(TBLStrIface, Bytes) == kQvStrSlotBytes * 4 &&
              offsetof(TBLStrIface, Length) == kQvStrSlotLength * 4 &&
              offsetof(TBLStrIface, MutableBytes) == kQvStrSlotWritable * 4 &&
              offsetof(TBLStrIface, SetLength) == kQvStrSlotSetLength * 4 && offsetof(TBLStrIface, Destroy) == 7 * 4);

struct TBLStr {
    const TBLStrIface* iface;
    LStrHandle str;  // owned; null is the empty string

    TBLStr();
    // The setters' failures are the memory manager's: the held handle may
    // then be null.
    explicit TBLStr(LStrHandle h);
    explicit TBLStr(const char* s);
    TBLStr(const void* bytes, int32_t n);
    TBLStr(const TBLStr&) = delete;
    TBLStr& operator=(const TBLStr&) = delete;
    ~TBLStr();

    // A copy of h's count and bytes; a null h leaves null.
    MgErr SetHandle(LStrHandle h);
    // The characters up to the terminating zero; null is empty.
    MgErr SetCString(const char* s);
    // A length or bytes of 0 dispose the handle and leave null.
    MgErr SetBytes(const void* bytes, int32_t n);
    // min(count, capacity - 1) characters and a zero byte. A capacity
    // below 1 or a null buffer is a failed check that writes nothing.
    void CopyToCString(int32_t capacity, char* buffer) const;

    const uint8_t* Bytes() const { return str ? (*str)->str : nullptr; }
    int32_t Length() const { return str ? (*str)->cnt : 0; }
    QvStringObject* AsStringObject() { return reinterpret_cast<QvStringObject*>(this); }
};
static_assert(sizeof(TBLStr) == 8);
static_assert(offsetof(TBLStr, iface) == 0 && offsetof(TBLStr, str) == 4);

extern const TBLStrIface kTBLStrIface;

// A new empty TBLStr in a DS block, or null when it cannot be had. Slot 7
// with kTBLStrFreeFlag destroys it.
TBLStr* NewTBLStr();

struct FlexStringSinkIface {
    int32_t(QV_STDCALL* QueryInterface)(FlexStringSink*, const void* iid, void** out);
    int32_t(QV_STDCALL* AddRef)(FlexStringSink*);
    int32_t(QV_STDCALL* Release)(FlexStringSink*);
    uint8_t*(QV_STDCALL* Bytes)(FlexStringSink*);
    int32_t(QV_STDCALL* Length)(FlexStringSink*);
    uint8_t*(QV_STDCALL* MutableBytes)(FlexStringSink*);
    int32_t(QV_STDCALL* SetLength)(FlexStringSink*, int32_t n, int32_t ignored);
    // Destroys the owned TBLStr and, with kTBLStrFreeFlag, the sink.
    int32_t(QV_STDCALL* Destroy)(FlexStringSink*, int32_t flags);
};
static_assert(sizeof(FlexStringSinkIface) == sizeof(TBLStrIface));

struct FlexStringSink {
    const FlexStringSinkIface* iface;
    TBLStr* str;  // owned, made by NewTBLStr

    LStrHandle Handle() const { return str->str; }
    QvStringObject* AsStringObject() { return reinterpret_cast<QvStringObject*>(this); }
};
static_assert(sizeof(FlexStringSink) == 8);
static_assert(offsetof(FlexStringSink, iface) == 0 && offsetof(FlexStringSink, str) == 4);

extern const FlexStringSinkIface kFlexStringSinkIface;

// A new sink over a copy of s (null: empty) in DS blocks, or null when
// any of them cannot be had. Slot 7 with kTBLStrFreeFlag destroys it.
FlexStringSink* NewFlexStringSink(LStrHandle s);
