// Routines that a component places in the compiled-code callback table, by
// slot number; the execution engine lays the table out and copies them in.
#pragma once
#include <cstdint>

struct CallbackSlot {
    int32_t slot;
    const void* routine;
};

// A routine's address as the callback and export tables hold it.
template <class F>
const void* RoutineOf(F* f) {
    return reinterpret_cast<const void*>(f);
}
