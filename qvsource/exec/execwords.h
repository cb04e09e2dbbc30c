// The words of the execution systems' tables that one thread writes while
// others read them: acquire loads and release stores.
#pragma once

template <typename T>
inline T ExecLoad(const T& w) {
    return __atomic_load_n(&w, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void ExecStore(T& w, T v) {
    __atomic_store_n(&w, v, __ATOMIC_RELEASE);
}
