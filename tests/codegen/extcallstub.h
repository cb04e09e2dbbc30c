// The external call as generated code makes it: a stub routine that slot
// 693 calls as routine(base), which pushes the call's values from the data
// space by kind, keeps ESP in ESI across the call (the callee may pop its
// arguments or not), calls the function whose address the data space holds,
// and stores the result back into the data space.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/codegen/x86emit.h"

namespace codegen {

// How a value lies in the data space and is passed.
enum class XKind : uint8_t {
    void_,  // results only
    i8, u8, i16, u16, i32, u32, i64, u64, boolean,
    sgl, dbl, ext,  // ext: 10 bytes in data, 12 on the stack
    address,        // the address of the data-space bytes (written back by the callee)
    handleData,     // a string or array handle's contents after its count (null for a null handle)
    pointer         // results only: a 32-bit address
};

struct XValue {
    XKind kind;
    int32_t dsOffset;  // where the value (or the handle) lies in the data space
};

struct ExternalCall {
    int32_t functionSlot;  // the data-space slot of the function's address (two words)
    std::vector<XValue> args;
    XValue result{XKind::void_, 0};
};

// Emits the stub at the current position and binds `entry` to it. The stub
// is a cdecl routine(base) keeping EBX, ESI, EDI and EBP.
void ExternalCallStub(Emitter& e, Label entry, const ExternalCall& call);
// The words an argument of the kind takes on the stack.
int32_t XKindWords(XKind k);

}  // namespace codegen
