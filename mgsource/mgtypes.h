// Basic types shared by the managers and by code that calls them: handles,
// pointers and strings as compiled code and libraries see them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mgsource/mgerrors.h"

typedef uint8_t* UPtr;
typedef uint8_t** UHandle;  // address of a master pointer
typedef UHandle Handle;
typedef uint8_t* PStr;  // length byte, then up to 255 bytes
typedef const uint8_t* ConstPStr;
typedef char* CStr;  // NUL-ended bytes
typedef const char* ConstCStr;
typedef int32_t Bool32;
typedef UHandle Path;      // a path record (mgsource/pathmgr.h)
typedef void* FileRefnum;  // an open file: the kernel's file handle itself, 0 none

// Long string: a signed count and that many bytes, no
// terminator. An LStrHandle's block holds at least cnt + 4 bytes.
struct LStr {
    int32_t cnt;
    uint8_t str[1];
};
static_assert(offsetof(LStr, cnt) == 0 && offsetof(LStr, str) == 4);
typedef LStr* LStrPtr;
typedef LStr** LStrHandle;

// Concatenated short-string list: a signed count, then that
// many PStr packed back to back; kept in an AZ-zone handle.
struct CPStr {
    int32_t cnt;
    uint8_t str[1];
};
static_assert(offsetof(CPStr, cnt) == 0 && offsetof(CPStr, str) == 4);
typedef CPStr* CPStrPtr;
typedef CPStr** CPStrHandle;

#define MG_EXPORT extern "C"

// A four-character code as it lies in memory ("Mutx" is 'M','u','t','x' in
// that byte order): tags are compared as the bytes they are.
constexpr uint32_t MemTag(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
