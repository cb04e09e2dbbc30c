// The record that stand-ins keep: a component not built yet answers its
// callers with a fixed result through a stand-in in its subsystem's folder,
// and every stand-in notes its call (name and up to seven argument words)
// here, so that a caller's order can be followed. The record keeps the
// newest calls only (a fixed ring, no allocation) and a count of all.
#pragma once
#include <cstdint>

void StandInCall(const char* name, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0,
                 uint32_t a5 = 0, uint32_t a6 = 0, uint32_t a7 = 0);

// An argument word of a pointer or handle.
template <typename T>
inline uint32_t StandInWord(T* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
