// What the two halves of format and scan (strgsupp.cpp, strgscan.cpp)
// share beyond strgsupp.h: the classes of arguments and outputs by type
// code, reading values out of packed data, and the one reading of a
// number specifier's value.
#pragma once
#include <cstring>

#include "mgsource/numkind.h"
#include "qvsource/exec/strgsupp.h"

namespace strgsupp {

constexpr char kSrc[] = "strgsupp";

// What data of a type code holds, for formatting and scanning. A code of
// none is never read or written.
enum class ArgClass : uint8_t { none, number, enumeration, unitNumber, boolean, string, slice, path };
// Strings, slices, channels and paths: the checker's string kinds.
bool IsStringKindForCheck(ArgClass c);
// Whether c is one of the letters, without regard to case.
bool IsLetterConversion(uint8_t c, const char* letters);

// Data is packed: every word is read and written byte by byte.
template <class T>
T LoadWord(const void* at) {
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}
template <class T>
void StoreWord(void* at, const T& v) {
    memcpy(at, &v, sizeof v);
}

// An argument or output: its TD (named wrappers skipped), type code and data.
struct ArgRef {
    const TD* td = nullptr;
    uint32_t code = 0;
    const void* data = nullptr;
    ArgClass cls = ArgClass::none;
};
// Inline: the walks read an argument at every specifier.
inline ArgClass ClassOfCode(uint32_t code) {
    if (code >= tc::I8 && code <= tc::CXT) return ArgClass::number;
    if (TDIsEnumCode(code)) return ArgClass::enumeration;
    if (TDIsUnitCode(code)) return ArgClass::unitNumber;
    switch (code) {
        case tc::Boolean: return ArgClass::boolean;
        case tc::String:
        case tc::DAQChannel: return ArgClass::string;
        case tc::StrSlice: return ArgClass::slice;
        case tc::Path: return ArgClass::path;
        default: return ArgClass::none;
    }
}
inline ArgRef ReadArg(const TD* td, const void* data) {
    ArgRef a;
    a.td = td && TDCode(td) == tc::Named ? TDSkipNamed(td).Get() : td;
    a.code = a.td ? TDCode(a.td) : 0;
    a.data = data;
    a.cls = data ? ClassOfCode(a.code) : ArgClass::none;
    return a;
}
inline ArgRef PairArg(const FormatArgPair* pairs, int32_t i) {
    FormatArgPair p;
    memcpy(&p, pairs + i, sizeof p);
    return ReadArg(p.td, p.data);
}

struct TextView {
    const uint8_t* bytes;
    int32_t len;
};
inline TextView HandleText(LStrHandle h) {
    if (!h || !*h || (*h)->cnt <= 0) return TextView{nullptr, 0};
    return TextView{(*h)->str, (*h)->cnt};
}
// The bytes of a string, channel or slice argument.
TextView StringText(const ArgRef& a);
int32_t EnumCount(const ArgRef& a);
uint32_t EnumIndex(const ArgRef& a);

// The values a format takes: one value, of which only the first specifier
// takes it, or n pairs.
struct FmtValues {
    const TD* td = nullptr;
    const void* data = nullptr;
    const FormatArgPair* pairs = nullptr;
    int32_t n = 0;
    bool single = false;
    static FmtValues Single(const TD* td, const void* data) {
        FmtValues v;
        v.td = td;
        v.data = data;
        v.single = true;
        return v;
    }
    static FmtValues Pairs(const FormatArgPair* pairs, int32_t n) {
        FmtValues v;
        v.pairs = pairs;
        v.n = pairs ? n : 0;
        return v;
    }
    bool ValueLeft(int32_t taken) const { return single ? taken == 0 : taken < n; }
    ArgRef Arg(int32_t i) const { return single ? ReadArg(td, data) : PairArg(pairs, i); }
};

// A number specifier's value: the argument's own, a Boolean as U32 1 or 0,
// or a unit number converted to the unit of an accepted label; tail is the
// label written after it (with '?' before a label that was refused).
struct NumArg {
    NumKind kind;
    const void* value;
    bool units = false;     // a number with units
    bool accepted = false;  // its label matched its unit
    int32_t prefix = 100;   // the accepted label's prefix exponent (100: none)
    uint8_t scratch[16];
    uint8_t tail[256];
    int32_t tailLen = 0;
};
void PrepareNumber(const FmtSpec& sp, const ArgRef& a, NumArg* n);
// The number-text code of a number specifier; *real is false for the
// integer codes, after which no unit is written.
int32_t NumberCode(const FmtSpec& sp, NumKind kind, const void* value, bool* real);

// The default format of the arguments of a call with an empty format.
class DefaultFormat {
  public:
    DefaultFormat() = default;
    ~DefaultFormat();
    DefaultFormat(const DefaultFormat&) = delete;
    DefaultFormat& operator=(const DefaultFormat&) = delete;
    bool Make(const FormatArgPair* pairs, int32_t n);  // false: out of memory
    const uint8_t* bytes = nullptr;
    int32_t len = 0;

  private:
    uint8_t local_[192];
    UPtr heap_ = nullptr;
};

// Opens the file of slots 403 and 404: by path (a new file refnum, handed
// back at refnumOut when given, else in *opened for the slot to close
// again) or through a live file refnum; 1 for a refnum that is not one.
MgErr OpenSlotFile(uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut, int32_t operation, int32_t access,
                   FileRefnum* fd, uint32_t* opened);

}  // namespace strgsupp
