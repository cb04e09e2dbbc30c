// The support library: its set-up and shutdown inside manager start-up, the
// global constants it makes for the whole engine, byte-order helpers for the
// big-endian wire and file formats, Point and Rect geometry, the random
// generator, the text of packed version numbers and the empty platform hooks.
#pragma once
#include "mgsource/mgtypes.h"

// A point travels by value as one 32-bit word: v in the low half, h in the
// high half, which is this layout on the little-endian stack.
struct Point {
    int16_t v;
    int16_t h;
};
static_assert(sizeof(Point) == 4);
static_assert(offsetof(Point, v) == 0 && offsetof(Point, h) == 2);

// Empty when right <= left or bottom <= top; holds the points with
// left <= h < right and top <= v < bottom.
struct Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};
static_assert(sizeof(Rect) == 8);
static_assert(offsetof(Rect, top) == 0 && offsetof(Rect, left) == 2 && offsetof(Rect, bottom) == 4 &&
              offsetof(Rect, right) == 6);

extern "C" {

// ---- set-up and shutdown ----
MgErr SupportInit(void);
void SupportExit(void);

// ---- global constants, made by SupportInit ----
// Long strings in the AZ zone: CR, LF, CR LF, Tab and the empty string.
extern LStrHandle gCRLStr;
extern LStrHandle gLFLStr;
extern LStrHandle gCRLFLStr;
extern LStrHandle gTabLStr;
extern LStrHandle gEmptyLStr;
// Path handles: the empty absolute path and the not-a-path value.
extern UHandle gEmptyPath;
extern UHandle gNotAPath;
extern float gPlusInfSgl;
extern float gMinusInfSgl;
extern double gPlusInfDbl;
extern double gMinusInfDbl;
extern double gNaNDbl;  // all 64 bits set
extern uint32_t gProcessId;

// ---- byte order, in place on the value at the address ----
void SwapWL(void* p);  // exchanges the 16-bit halves of a 32-bit word
void SwapBW(void* p);  // exchanges the bytes of a 16-bit word
void RevBL(void* p);   // reverses the 4 bytes of a 32-bit word
void RevBQ(void* p);   // reverses the 8 bytes of a 64-bit value

// ---- others ----
int32_t HexChar(int32_t n);  // "0123456789ABCDEF"[n AND 15], as a full word
void RandomGen(double* out);  // the next pseudo-random number in [0, 1)
void VersionToPStr(uint32_t version, PStr out);
void PlatformInitHook(void);
void PlatformExitHook(void);
void PreEventHook(void);
void PostEventHook(void);
int32_t VINotExecHook(void);
void CodePatchedHook(void* address, int32_t length);

// ---- geometry ----
void DAddPt(Point d, Point* p);
void DSubPt(Point d, Point* p);
void DSetRect(Rect* r, int32_t left, int32_t top, int32_t right, int32_t bottom);
void DSetRectCtr(Rect* r, int32_t h, int32_t v, int32_t width, int32_t height);
int32_t RectHeight(const Rect* r);
int32_t RectWidth(const Rect* r);
void DMapPt(Point* p, const Rect* from, const Rect* to);
void DMapRect(Rect* r, const Rect* from, const Rect* to);
void DInsetRect(Rect* r, int32_t dh, int32_t dv);
void DOffsetRect(Rect* r, int32_t dh, int32_t dv);
Bool32 DSectRect(const Rect* a, const Rect* b, Rect* out);
Bool32 DEqualRect(const Rect* a, const Rect* b);
Bool32 DEmptyRect(const Rect* r);
void RectCentroid(const Rect* r, Point* out);
void ScaleRect(const Rect* from, const Rect* to, Rect* r);
Bool32 DPtInRect(Point p, const Rect* r);
Bool32 DRectInRect(const Rect* a, const Rect* b);
void DPinRect(Point p, const Rect* r, Point* out);
void DPt2Rect(Point a, Point b, Rect* r);
void DPtAndRect(Point p, Rect* r);
void DUnionRect(const Rect* a, Rect* b);
void PinRectInRect(const Rect* bounds, Rect* r);
void CenterRect(Rect* r);

}  // extern "C"

// RandomSeed applies the start-up rule to a millisecond count (s1 = ms AND
// 0x3FFF, 1234 for 0; s2 and s3 follow).
void RandomSeed(uint32_t ms);

// ---- what set-up asks of the path manager and of number text ----
UHandle SupportNewEmptyPath();        // a new empty path, null when out of memory
UHandle SupportNewNotAPath();         // a new not-a-path, null when out of memory
void SupportDisposePath(UHandle p);   // frees a path
void SupportSetDecimalPoint();        // sets gDecimalPoint from the preferences

// The engine's decimal-point character (number text), set at set-up.
extern "C" uint8_t gDecimalPoint;
