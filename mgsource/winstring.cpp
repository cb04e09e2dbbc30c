// The Win32 and C-runtime string entries over the string library.
#include "mgsource/winstring.h"

#include "mgsource/cbslots.h"
#include "mgsource/mgstring.h"

extern "C" {

// Win32 and C-runtime string names are served here by thin forwards to StrCat, StrCpy and
// CStrCaseCmp, and by a character-class table built at compile time. Callers receive pointers into
// static storage for the class table and the character width. The export list at the end ties
// names, some also in decorated spellings, to these functions.
LPSTR WINAPI lstrcatA(LPSTR destination, LPCSTR source) {
    StrCat(destination, source);
    return destination;
}

LPSTR WINAPI lstrcpyA(LPSTR destination, LPCSTR source) { return StrCpy(destination, source); }

int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) { return CStrCaseCmp(a, b); }

int32_t* __p___mb_cur_max(void) {
    static int32_t one = 1;
    return &one;
}

}  // extern "C"

namespace {

// The Win32 layout of the character classes, not the C library's own.
enum : uint16_t {
    kUpper = 0x1,
    kLower = 0x2,
    kDigit = 0x4,
    kSpace = 0x8,
    kPunct = 0x10,
    kControl = 0x20,
    kBlank = 0x40,
    kHex = 0x80,
    kAlpha = 0x100,
};

struct CTypeTable {
    uint16_t entry[257];  // [0] is EOF, then the characters 0..255
};

// The punctuation test comes last because it reads the digit and letter bits already set in v. For
// example, 'A' collects kUpper, kAlpha and kHex, giving 0x181.
constexpr uint16_t ClassOf(int c) {
    uint16_t v = 0;
    if (c < 0x20 || c == 0x7F) v |= kControl;
    if ((c >= 9 && c <= 13) || c == ' ') v |= kSpace;
    if (c == '\t' || c == ' ') v |= kBlank;
    if (c >= '0' && c <= '9') v |= kDigit | kHex;
    if (c >= 'A' && c <= 'Z') v |= kUpper | kAlpha;
    if (c >= 'a' && c <= 'z') v |= kLower | kAlpha;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) v |= kHex;
    if (c > ' ' && c < 0x7F && !(v & (kDigit | kAlpha))) v |= kPunct;
    return v;
}

// Only 0..127 are classified; the EOF entry and 128..255 keep the zero of the initializer, so they
// belong to no class.
constexpr CTypeTable MakeCTypeTable() {
    CTypeTable t{};
    for (int c = 0; c < 128; ++c) t.entry[c + 1] = ClassOf(c);
    return t;
}

constexpr CTypeTable kCType = MakeCTypeTable();
static_assert(kCType.entry['A' + 1] == 0x181 && kCType.entry[' ' + 1] == 0x48 && kCType.entry['\t' + 1] == 0x68);

}  // namespace

// Points one entry past the start, so index -1 reads the EOF entry and index c reads entry[c + 1].
extern "C" const uint16_t* __p__pctype(void) { return kCType.entry + 1; }

LPSTR WINAPI CharNextA(LPCSTR text) {
    if (!text) return nullptr;
    return const_cast<LPSTR>(*text ? text + 1 : text);
}

namespace {

#define E(name) {#name, RoutineOf(name)}

const ExportEntry kEntries[] = {
    E(lstrcatA),
    {"lstrcatA@8", RoutineOf(lstrcatA)},
    {"_lstrcatA@8", RoutineOf(lstrcatA)},
    E(lstrcpyA),
    {"lstrcpyA@8", RoutineOf(lstrcpyA)},
    {"_lstrcpyA@8", RoutineOf(lstrcpyA)},
    E(lstrcmpA),
    {"lstrcmpA@8", RoutineOf(lstrcmpA)},
    {"_lstrcmpA@8", RoutineOf(lstrcmpA)},
    E(__p___mb_cur_max),
    {"___p___mb_cur_max", RoutineOf(__p___mb_cur_max)},
    E(__p__pctype),
};
#undef E

}  // namespace

const ExportSection kWinStringExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
