// What the external-call tests share: the recording library of tests/libs
// (xcall.c), values of every argument and result kind as bytes, and libffi
// as the independent caller the engine's calls are held against.
#pragma once
#include <dlfcn.h>
#include <ffi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/extcall.h"
#include "tests/codegen/extcallstub.h"

namespace xcallffi {

// The library instance the helpers below use: the build's file, unless a
// test points them at another instance of it.
inline void*& LibHandle() {
    // Opened once, on first use, and shared by all the files that include this header. The
    // reference lets a test assign another handle, which later Fn calls then use.
    static void* lib = dlopen(RTCORE_TEST_LIBS "/xcall.dll", RTLD_NOW | RTLD_LOCAL);
    return lib;
}
inline void* Lib() { return LibHandle(); }
// A library that didn't open or a name it lacks is recorded as a test failure and comes back as
// null.
inline void* Fn(const std::string& name) {
    void* f = Lib() ? dlsym(Lib(), name.c_str()) : nullptr;
    EXPECT_TRUE(f) << name;
    return f;
}

// The bytes are copied out by count, so zeros inside the record are kept and a later reset can't
// change the returned string.
inline std::string Record() {
    auto rec = reinterpret_cast<const unsigned char* (*)(int*)>(Fn("XcallRecord"));
    int n = 0;
    const unsigned char* p = rec(&n);
    return std::string(reinterpret_cast<const char*>(p), n);
}
inline void ResetRecord() { reinterpret_cast<void (*)()>(Fn("XcallReset"))(); }

// Reads the x87 control word without changing it, so values from before and after a call can be
// compared.
inline uint16_t ControlWord() {
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
// In 32-bit protected mode fnstenv stores 28 bytes, with the tag word at offset 8. It also masks
// the floating-point exceptions, so fldenv puts the environment back at once. Each register has
// two tag bits, 11 meaning empty, so an empty stack reads 0xFFFF.
inline uint16_t TagWord() {
    uint8_t env[28];
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(env));
    uint16_t tag;
    memcpy(&tag, env + 8, 2);
    return tag;
}

enum class K { Void, I8, U8, I16, U16, I32, U32, I64, U64, Bool, SGL, DBL, EXT, Ptr };

// One argument or result: its kind and its bytes.
struct Val {
    K kind;
    // Twelve bytes hold the widest kind, EXT. The bytes past a shorter value stay zero, so
    // PushWords can copy all twelve for any kind.
    uint8_t bytes[12] = {};
};
// The number of bytes stored follows T, not the kind, and the two are not checked against each
// other, so the caller must pass a value of the matching type, as in V(K::I8, int8_t{-100}).
template <class T>
inline Val V(K k, T v) {
    Val x{k};
    static_assert(sizeof(T) <= 12);
    memcpy(x.bytes, &v, sizeof v);
    return x;
}
inline Val Ptr(void* p) { return V(K::Ptr, p); }

// The switch has no default, so a compiler can warn when a kind is added without its libffi type.
inline ffi_type* FfiType(K k) {
    switch (k) {
        case K::Void: return &ffi_type_void;
        case K::I8: return &ffi_type_sint8;
        case K::U8: case K::Bool: return &ffi_type_uint8;
        case K::I16: return &ffi_type_sint16;
        case K::U16: return &ffi_type_uint16;
        case K::I32: return &ffi_type_sint32;
        case K::U32: return &ffi_type_uint32;
        case K::I64: return &ffi_type_sint64;
        case K::U64: return &ffi_type_uint64;
        case K::SGL: return &ffi_type_float;
        case K::DBL: return &ffi_type_double;
        case K::EXT: return &ffi_type_longdouble;
        case K::Ptr: return &ffi_type_pointer;
    }
    return nullptr;
}

// The words of an argument as the engine pushes them: small ones extended,
// 64 bits low word first, EXT in 12 bytes.
inline void PushWords(const Val& v, std::vector<uint32_t>* w) {
    int8_t i8;
    int16_t i16;
    uint16_t u16;
    uint32_t words[3];
    memcpy(words, v.bytes, 12);
    switch (v.kind) {
        // The signed step carries the sign into the upper bits: -100 is the byte 0x9C and becomes
        // 0xFFFFFF9C, while the U8 value 0xFE becomes 0x000000FE.
        case K::I8: memcpy(&i8, v.bytes, 1); w->push_back(static_cast<uint32_t>(int32_t{i8})); break;
        case K::U8: case K::Bool: w->push_back(v.bytes[0]); break;
        case K::I16: memcpy(&i16, v.bytes, 2); w->push_back(static_cast<uint32_t>(int32_t{i16})); break;
        case K::U16: memcpy(&u16, v.bytes, 2); w->push_back(u16); break;
        // The little-endian copy already has the low word first: -0x7000000012345678 gives
        // 0xEDCBA988, then 0x8FFFFFFF.
        case K::I64: case K::U64: case K::DBL: w->insert(w->end(), words, words + 2); break;
        case K::EXT: w->insert(w->end(), words, words + 3); break;
        // I32, U32, SGL and Ptr fill one word as they are; an SGL is not widened to double.
        default: w->push_back(words[0]); break;
    }
}

// The result's bytes as its type holds them, from what ExtCall left.
inline Val ResultOf(K k, const ExtCallResult& r) {
    Val x{k};
    switch (k) {
        case K::Void: break;
        // Only the low byte of eax belongs to a result this small, so the upper bits are dropped
        // and can't upset a comparison.
        case K::I8: case K::U8: case K::Bool: x.bytes[0] = static_cast<uint8_t>(r.eax); break;
        case K::I16: case K::U16: memcpy(x.bytes, &r.eax, 2); break;
        case K::I64: case K::U64:
            memcpy(x.bytes, &r.eax, 4);
            memcpy(x.bytes + 4, &r.edx, 4);
            break;
        // All three float kinds come back in st0 in the 80-bit format, so SGL and DBL must be
        // narrowed by conversion; copying their first bytes would give part of the mantissa.
        case K::SGL: case K::DBL: case K::EXT: {
            long double ld = 0;
            memcpy(&ld, r.st0, 10);
            if (k == K::SGL) {
                float f = static_cast<float>(ld);
                memcpy(x.bytes, &f, 4);
            } else if (k == K::DBL) {
                double d = static_cast<double>(ld);
                memcpy(x.bytes, &d, 8);
            } else {
                // Ten bytes are the whole value. The last two of x stay zero, which matches what
                // ByFfi builds through ResultBytes.
                memcpy(x.bytes, r.st0, 10);
            }
            break;
        }
        default: memcpy(x.bytes, &r.eax, 4); break;
    }
    return x;
}

inline bool IsFloat(K k) { return k == K::SGL || k == K::DBL || k == K::EXT; }

inline int ResultBytes(K k) {
    switch (k) {
        case K::Void: return 0;
        case K::I8: case K::U8: case K::Bool: return 1;
        case K::I16: case K::U16: return 2;
        case K::I64: case K::U64: case K::DBL: return 8;
        // Ten, not the twelve that a long double occupies: the two padding bytes are no part of
        // the value.
        case K::EXT: return 10;
        default: return 4;
    }
}

// What a call is judged by: the record the library made of it, and the bytes of its result.
struct Outcome {
    std::string record;
    Val result;
};


// Makes the call through libffi and returns what the library recorded with the result. The record
// is reset just before the call, so it holds this call alone. `args` is the function's own copy,
// and `values` points into it, so the loop must take its elements by reference.
inline Outcome ByFfi(void* fn, K ret, std::vector<Val> args, ffi_abi abi) {
    std::vector<ffi_type*> types;
    std::vector<void*> values;
    for (Val& a : args) {
        types.push_back(FfiType(a.kind));
        values.push_back(a.bytes);
    }
    ffi_cif cif;
    EXPECT_EQ(ffi_prep_cif(&cif, abi, static_cast<unsigned>(args.size()), FfiType(ret), types.data()), FFI_OK);
    // Sixteen aligned bytes are room for a long double and for the whole register libffi writes
    // for small integers.
    alignas(16) uint8_t rv[16] = {};
    ResetRecord();
    ffi_call(&cif, FFI_FN(fn), rv, values.data());
    Val x{ret};
    // libffi widens small integer results to a whole register.
    int n = ResultBytes(ret);
    // For an I8 result n is 1: the full ffi_arg is read and only its low byte kept, as ResultOf
    // does with eax.
    if (n > 0 && n < 4 && !IsFloat(ret)) {
        ffi_arg wide;
        memcpy(&wide, rv, sizeof wide);
        memcpy(x.bytes, &wide, n);
    } else {
        memcpy(x.bytes, rv, n);
    }
    return {Record(), x};
}

// The generated call's kind for a value of the kind.
inline codegen::XKind XKindOf(K k) {
    using codegen::XKind;
    // Bool keeps a kind of its own here, whereas FfiType treats it as an unsigned byte.
    switch (k) {
        case K::Void: return XKind::void_;
        case K::I8: return XKind::i8;
        case K::U8: return XKind::u8;
        case K::Bool: return XKind::boolean;
        case K::I16: return XKind::i16;
        case K::U16: return XKind::u16;
        case K::I32: return XKind::i32;
        case K::U32: return XKind::u32;
        case K::I64: return XKind::i64;
        case K::U64: return XKind::u64;
        case K::SGL: return XKind::sgl;
        case K::DBL: return XKind::dbl;
        case K::EXT: return XKind::ext;
        case K::Ptr: return XKind::pointer;
    }
    return XKind::void_;
}

// One third has no finite binary form, so its long double differs from its double, and a path that
// narrows EXT on the way shows up.
inline long double Third() { return 1.0L / 3.0L; }

// One function of the library for each kind: its name, result and one
// argument.
struct OneArgCase {
    // The name gives the result kind first, then the argument kind: x_i8_u8 takes a U8 and returns
    // an I8.
    const char* name;
    K ret;
    Val arg;
};
// Most integer arguments have their top bit set, so a wrong extension changes the pushed word:
// 0xFFF0 as U16 must not become 0xFFFFFFF0. The DBL 1e300 lies beyond the range of SGL. Ptr has no
// case here, and Bool appears only as an argument.
inline std::vector<OneArgCase> OneArgCases() {
    return {
        {"x_void_i8", K::Void, V(K::I8, int8_t{-100})},
        {"x_i8_u8", K::I8, V(K::U8, uint8_t{0xFE})},
        {"x_u8_i16", K::U8, V(K::I16, int16_t{-30000})},
        {"x_i16_u16", K::I16, V(K::U16, uint16_t{0xFFF0})},
        {"x_u16_i32", K::U16, V(K::I32, int32_t{-123456789})},
        {"x_i32_u32", K::I32, V(K::U32, uint32_t{0xF0000001u})},
        {"x_u32_i64", K::U32, V(K::I64, int64_t{-0x7000000012345678LL})},
        {"x_i64_u64", K::I64, V(K::U64, uint64_t{0x8000000000000001ULL})},
        {"x_u64_bool", K::U64, V(K::Bool, uint8_t{1})},
        {"x_sgl_sgl", K::SGL, V(K::SGL, -2.25f)},
        {"x_dbl_dbl", K::DBL, V(K::DBL, 1e300)},
        {"x_ext_ext", K::EXT, V(K::EXT, Third())},
    };
}

}  // namespace xcallffi
