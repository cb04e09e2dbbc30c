// Short, C and long strings: the string forms every subsystem
// passes around (PStr, CStr, LStr, CPStr), copying and conversion between
// them, comparison with and without case, case mapping, appending to
// long-string handles, line-end conversion, wildcard matching, the PJW hash,
// and the small C-support routines that libraries use in place of the C
// library. Comparisons return negative, zero or positive; where a value is
// fixed (StrCmp('ab','abc') = -99), that is the value.
#pragma once
#include "mgsource/mgtypes.h"

// The comparison routine of StrMatchPattern: (a, b, n) as StrNCaseCmp.
typedef int32_t (*StrNCmpProc)(ConstCStr a, ConstCStr b, int32_t n);

extern "C" {

// ---- C-support routines ----
int32_t Abs(int32_t x);  // the most negative value comes back unchanged
int32_t Min(int32_t a, int32_t b);
int32_t Max(int32_t a, int32_t b);
// The character tests look at the low 8 bits of their argument.
Bool32 IsDigit(int32_t c);
Bool32 IsAlpha(int32_t c);
Bool32 IsPunct(int32_t c);  // 33-47, 58-64, 91-96, 123-126
Bool32 IsLower(int32_t c);
Bool32 IsUpper(int32_t c);
// ASCII only: every value other than 'A'-'Z' (resp. 'a'-'z') is returned as is.
int32_t ToLower(int32_t c);
int32_t ToUpper(int32_t c);

int32_t StrLen(ConstCStr s);
int32_t StrCat(CStr dst, ConstCStr src);  // the new length, not a pointer
CStr StrCpy(CStr dst, ConstCStr src);
CStr StrNCpy(CStr dst, ConstCStr src, int32_t n);  // NUL-fills up to n; no NUL when src has n or more bytes
// The difference of the first differing bytes (unsigned); a ends first:
// minus b's byte there; b ends first: 1. The N forms stop after n bytes;
// n of 0 or less gives 0.
int32_t StrCmp(ConstCStr a, ConstCStr b);
int32_t StrNCmp(ConstCStr a, ConstCStr b, int32_t n);
Bool32 StrNEqual(ConstCStr a, ConstCStr b, int32_t n);
// The same rules, a differing pair compared and subtracted after ToLower.
int32_t CStrCaseCmp(ConstCStr a, ConstCStr b);
int32_t CStrNCaseCmp(ConstCStr a, ConstCStr b, int32_t n);
int32_t StrNCaseCmp(ConstCStr a, ConstCStr b, int32_t n);
Bool32 StrNCaseEqual(ConstCStr a, ConstCStr b, int32_t n);
int32_t BlockCmp(const void* a, const void* b, int32_t n);
MgErr LinkDdeCallback(void);  // 53: not supported on this platform

// ---- Short strings ----
PStr PStrCpy(PStr dst, ConstPStr src);
int32_t PStrCat(PStr dst, ConstPStr src);  // cut at 255; the new length
PStr PStrNCpy(PStr dst, ConstPStr src, int32_t n);  // n: destination size with its length byte
int32_t PStrCmp(ConstPStr a, ConstPStr b);
int32_t PStrCaseCmp(ConstPStr a, ConstPStr b);
Bool32 PStrEqual(ConstPStr a, ConstPStr b);
Bool32 PStrCaseEqual(ConstPStr a, ConstPStr b);
// Comparison routines for QSort over arrays of PStr pointers.
int32_t PPStrCmp(const ConstPStr* a, const ConstPStr* b);
int32_t PPStrCaseCmp(const ConstPStr* a, const ConstPStr* b);
int32_t PToCStr(ConstPStr src, CStr dst);
int32_t CToPStr(ConstCStr src, PStr dst);  // cut at 255
PStr PStrDup(ConstPStr src);               // a DSNewPtr block; null on failure
uint32_t PStrHash(ConstPStr s, Bool32 ignoreCase);

// ---- Long strings ----
// A null pointer (handle) stands for the empty string in these.
int32_t LStrCmp(const LStr* a, const LStr* b);
int32_t LStrCaseCmp(const LStr* a, const LStr* b);
int32_t HLStrCmp(LStrHandle a, LStrHandle b);
int32_t HLStrCaseCmp(LStrHandle a, LStrHandle b);
int32_t BufLenCmp(const void* a, int32_t na, const void* b, int32_t nb);
int32_t BufLenCaseCmp(const void* a, int32_t na, const void* b, int32_t nb);
int32_t LToPStr(const LStr* src, PStr dst);  // cut at 255
int32_t PToLStr(ConstPStr src, LStr* dst);
int32_t LStrToCStr(const LStr* src, CStr dst);
int32_t CStrToLStr(ConstCStr src, LStr* dst);
// Resize failures come back as the memory manager's error (2 when out of
// memory) with the string unchanged.
MgErr LStrHSet(LStrHandle* ph, int32_t len, const void* bytes);
MgErr LStrHAppend(LStrHandle h, const LStr* s);
MgErr LStrHAppendTrim(LStrHandle h, const LStr* s);
MgErr LStrHAppendCStr(LStrHandle* ph, ConstCStr s, Bool32 inAZ);
MgErr LStrHAppendNul(LStrHandle h, Bool32 inDS);
void UpperLStr(LStrHandle h);
void LowerLStr(LStrHandle h);
void UpperBuf(void* p, int32_t len);
void LowerBuf(void* p, int32_t len);

// ---- Concatenated short-string lists (AZ-zone handles) ----
int32_t CPStrSize(const CPStr* p);
int32_t CPStrCmp(const CPStr* a, const CPStr* b);
Bool32 CPStrEqual(const CPStr* a, const CPStr* b);
MgErr CPStrInsert(CPStrHandle h, ConstPStr s, int32_t index);
MgErr CPStrInsertEx(CPStrHandle h, ConstPStr s, int32_t index, Bool32 alwaysResize);
MgErr CPStrRemove(CPStrHandle h, int32_t index);
MgErr CPStrClear(CPStrHandle h);
PStr CPStrIndex(CPStrHandle h, int32_t index);
MgErr CPStrReplace(CPStrHandle h, ConstPStr s, int32_t index);

// ---- Matching and line ends ----
// '*' any run, '?' one character, esc (0: '`') takes the next one
// literally; with a stop character a single '*' or '?' does not cross it.
// The work is at most the product of the two lengths. A text over 4 KB
// takes a block of one bit a byte; without one the answer is 0.
Bool32 StrMatchPattern(ConstCStr pattern, ConstCStr text, int32_t plen, int32_t tlen, StrNCmpProc cmp, uint8_t esc,
                       uint8_t stop);
int32_t PatNextWildcard(ConstCStr pattern, int32_t* index, int32_t plen, uint8_t esc);
// The text runs from offset to the end of the handle's block.
MgErr HLineEndsToCRLF(UHandle h, int32_t offset, Bool32 inAZ, Bool32 wide);
MgErr HLineEndsToLF(UHandle h, int32_t offset, Bool32 inAZ, Bool32 wide);

}  // extern "C"

// A copy of source bytes that lie inside the block of h (blockSize bytes),
// which is about to be resized: after the resize they may have moved or been
// cut. Bytes elsewhere are read where they are. Failed() when the copy's
// block could not be had (Bytes() is then null).
class SafeSource {
  public:
    SafeSource(UHandle h, int32_t blockSize, const void* src, int32_t n);
    ~SafeSource();
    SafeSource(const SafeSource&) = delete;
    SafeSource& operator=(const SafeSource&) = delete;
    bool Failed() const { return failed_; }
    const uint8_t* Bytes() const { return src_; }

  private:
    const uint8_t* src_;
    UPtr copy_ = nullptr;
    bool failed_ = false;
};
