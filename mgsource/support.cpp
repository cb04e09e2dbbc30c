// The support library: set-up and shutdown, the engine-wide constants, byte
// order, geometry, the random generator and the version text.
#include "mgsource/pathmgr.h"
#include "mgsource/support.h"

#include <clocale>
#include <cmath>
#include <cstring>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/fpu.h"
#include "mgsource/inifile.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "mgsource/support_seam.h"

namespace {

const char kSource[] = "support";

// ---- random generator state ----
// Seeded at start-up; these values (the seeds of a zero tick) serve a caller
// that comes before it.
int32_t gSeed1 = 1234;
int32_t gSeed2 = 15150;
int32_t gSeed3 = 1234;
ThMutex* gRandomMutex = nullptr;

// An AZ long string of exactly the bytes.
LStrHandle NewConstLStr(const char* bytes, int32_t n) {
    UHandle h = AZNewHandle(4 + n);
    if (!h) return nullptr;
    memcpy(*h, &n, 4);
    memcpy(*h + 4, bytes, static_cast<size_t>(n));
    return reinterpret_cast<LStrHandle>(h);
}

void DisposeConst(LStrHandle* h) {
    if (*h) AZDisposeHandle(reinterpret_cast<UHandle>(*h));
    *h = nullptr;
}

int16_t Pin16(int64_t x) {
    if (x < -32768) return -32768;
    if (x > 32767) return 32767;
    return static_cast<int16_t>(x);
}

// Wrapping store of an edge computed in int, as 16-bit edge arithmetic does.
int16_t Wrap16(int32_t x) { return static_cast<int16_t>(x); }

// One coordinate of DMapPt. A source of zero extent has no scale: every
// coordinate goes to the target's start edge.
int16_t MapCoord(int32_t c, int32_t fromStart, int32_t fromExtent, int32_t toStart, int32_t toExtent) {
    int64_t offset = 0;
    if (fromExtent != 0) offset = int64_t{c - fromStart} * toExtent / fromExtent;
    int64_t mapped = toStart + offset;
    if (mapped < -15000) return -15000;
    if (mapped > 15000) return 15000;
    return static_cast<int16_t>(mapped);
}

bool RectIsEmpty(const Rect& r) { return r.right <= r.left || r.bottom <= r.top; }

// s3 / 30323 + s2 / 30307 + s1 / 30269 in double arithmetic, as the
// generator is defined. The x87 unit rounds each step to the 53 bits of a
// double while its precision control says double; under the engine's
// extended setting the quotients and their sum would keep 64 bits and only
// the result be rounded, a unit or more away from the double sum in most
// values. Nothing here comes near the ends of the double range, where the
// unit's wider exponent could make a difference.
double WichmannHillSum(int32_t s1, int32_t s2, int32_t s3) {
    static const int32_t kModuli[3] = {30269, 30307, 30323};
    uint16_t saved, asDouble;
    double r;
    __asm__ volatile(
        "fnstcw %[saved]\n\t"
        "movzwl %[saved], %%eax\n\t"
        "andl $0xFCFF, %%eax\n\t"
        "orl $0x0200, %%eax\n\t"  // precision control 10: double
        "movw %%ax, %[dbl]\n\t"
        "fldcw %[dbl]\n\t"
        "fildl %[s3]\n\t"
        "fidivl %[m3]\n\t"
        "fildl %[s2]\n\t"
        "fidivl %[m2]\n\t"
        "faddp\n\t"
        "fildl %[s1]\n\t"
        "fidivl %[m1]\n\t"
        "faddp\n\t"
        "fstpl %[r]\n\t"
        "fldcw %[saved]"
        : [r] "=m"(r), [saved] "=m"(saved), [dbl] "=m"(asDouble)
        : [s1] "m"(s1), [s2] "m"(s2), [s3] "m"(s3), [m1] "m"(kModuli[0]), [m2] "m"(kModuli[1]),
          [m3] "m"(kModuli[2])
        : "eax", "st", "st(1)");
    return r;
}

}  // namespace

extern "C" {

LStrHandle gCRLStr = nullptr;
LStrHandle gLFLStr = nullptr;
LStrHandle gCRLFLStr = nullptr;
LStrHandle gTabLStr = nullptr;
LStrHandle gEmptyLStr = nullptr;
UHandle gEmptyPath = nullptr;
UHandle gNotAPath = nullptr;
// Constant from the start, so that code running before SupportInit already
// classifies correctly; SupportInit sets them again in its order.
float gPlusInfSgl = HUGE_VALF;
float gMinusInfSgl = -HUGE_VALF;
double gPlusInfDbl = HUGE_VAL;
double gMinusInfDbl = -HUGE_VAL;
double gNaNDbl = __builtin_bit_cast(double, ~uint64_t{0});
uint32_t gProcessId = 0;

// ---- set-up and shutdown ----

MgErr SupportInit(void) {
    // Only the time locale follows the environment: the numeric locale would
    // change printf and strtod for every component of the process, and the
    // engine keeps its own decimal point (step below) instead.
    setlocale(LC_TIME, "");
    gProcessId = GetCurrentProcessId();
    FPUInit();
    BuildPow10Table();
    InitIntlTimeSettings();

    gCRLStr = NewConstLStr("\r", 1);
    gLFLStr = NewConstLStr("\n", 1);
    gCRLFLStr = NewConstLStr("\r\n", 2);
    gTabLStr = NewConstLStr("\t", 1);
    gEmptyLStr = NewConstLStr("", 0);
    if (!gCRLStr || !gLFLStr || !gCRLFLStr || !gTabLStr || !gEmptyLStr) return mFullErr;

    gEmptyPath = SupportNewEmptyPath();
    gNotAPath = SupportNewNotAPath();
    if (!gEmptyPath || !gNotAPath) return mFullErr;

    gPlusInfSgl = HUGE_VALF;
    gMinusInfSgl = -HUGE_VALF;
    gPlusInfDbl = HUGE_VAL;
    gMinusInfDbl = -HUGE_VAL;
    gNaNDbl = __builtin_bit_cast(double, ~uint64_t{0});

    SupportSetDecimalPoint();

    RandomSeed(MilliSecs());
    return ThMutexCreate(&gRandomMutex, nullptr);
}

// Takes down whatever SupportInit made, also after it stopped half-way.
void SupportExit(void) {
    if (gRandomMutex) ThMutexDestroy(gRandomMutex);
    gRandomMutex = nullptr;
    if (gEmptyPath) SupportDisposePath(gEmptyPath);
    gEmptyPath = nullptr;
    if (gNotAPath) SupportDisposePath(gNotAPath);
    gNotAPath = nullptr;
    DisposeConst(&gCRLStr);
    DisposeConst(&gLFLStr);
    DisposeConst(&gCRLFLStr);
    DisposeConst(&gTabLStr);
    DisposeConst(&gEmptyLStr);
}

// ---- byte order ----
// Wire and file data is packed, so the value may lie at any address.

void SwapWL(void* p) {
    uint32_t x;
    memcpy(&x, p, 4);
    x = x << 16 | x >> 16;
    memcpy(p, &x, 4);
}

void SwapBW(void* p) {
    uint16_t x;
    memcpy(&x, p, 2);
    x = static_cast<uint16_t>(x << 8 | x >> 8);
    memcpy(p, &x, 2);
}

void RevBL(void* p) {
    uint32_t x;
    memcpy(&x, p, 4);
    x = __builtin_bswap32(x);
    memcpy(p, &x, 4);
}

void RevBQ(void* p) {
    uint64_t x;
    memcpy(&x, p, 8);
    x = __builtin_bswap64(x);
    memcpy(p, &x, 8);
}

// ---- others ----

int32_t HexChar(int32_t n) { return static_cast<uint8_t>("0123456789ABCDEF"[n & 15]); }

// Wichmann-Hill (AS 183). The seeds advance under the lock; the value is
// made from the copies taken there, so that two threads never read a seed
// set that the other is half-way through changing.
void RandomGen(double* out) {
    int32_t s1, s2, s3;
    {
        ThMutexGuard guard(gRandomMutex);
        gSeed1 = static_cast<int32_t>(171 * int64_t{gSeed1} % 30269);
        gSeed2 = static_cast<int32_t>(172 * int64_t{gSeed2} % 30307);
        gSeed3 = static_cast<int32_t>(170 * int64_t{gSeed3} % 30323);
        s1 = gSeed1;
        s2 = gSeed2;
        s3 = gSeed3;
    }
    double r = WichmannHillSum(s1, s2, s3);
    r -= std::floor(r);  // exact: r and its floor are doubles a few units apart
    if (r < 0) DBAssert(kSource, __LINE__, "RandomGen result below 0", kEmptyCtx);
    if (out) *out = r;
}

void VersionToPStr(uint32_t version, PStr out) {
    if (!out) return;
    uint8_t* p = out + 1;
    uint32_t tens = version >> 28;
    uint32_t stage = version >> 8 & 0xFF;
    uint32_t build = version & 0xFF;
    if (tens) *p++ = static_cast<uint8_t>(HexChar(static_cast<int32_t>(tens)));
    *p++ = static_cast<uint8_t>(HexChar(static_cast<int32_t>(version >> 24)));
    *p++ = '.';
    *p++ = static_cast<uint8_t>(HexChar(static_cast<int32_t>(version >> 20)));
    if (version >> 16 & 15) {
        *p++ = '.';
        *p++ = static_cast<uint8_t>(HexChar(static_cast<int32_t>(version >> 16)));
    }
    uint8_t letter = stage == 0x20 ? 'd' : stage == 0x40 ? 'a' : stage == 0x60 ? 'b' : 0;
    if (letter) {
        *p++ = letter;
        if (build) {
            if (build >> 4) *p++ = static_cast<uint8_t>(HexChar(static_cast<int32_t>(build >> 4)));
            *p++ = static_cast<uint8_t>(HexChar(static_cast<int32_t>(build)));
        }
    }
    out[0] = static_cast<uint8_t>(p - out - 1);
}

// Nothing to do on this board; the manager layer, the main loop and the
// execution engine call them at fixed points.
void PlatformInitHook(void) {}
void PlatformExitHook(void) {}
void PreEventHook(void) {}
void PostEventHook(void) {}
int32_t VINotExecHook(void) { return 0; }
void CodePatchedHook(void* address, int32_t length) {
    (void)address;
    (void)length;
}

// ---- geometry ----
// A null rectangle or point argument makes a routine do nothing (and the
// predicates answer 0).

void DAddPt(Point d, Point* p) {
    if (!p) return;
    p->h = Wrap16(p->h + d.h);
    p->v = Wrap16(p->v + d.v);
}

void DSubPt(Point d, Point* p) {
    if (!p) return;
    p->h = Wrap16(p->h - d.h);
    p->v = Wrap16(p->v - d.v);
}

void DSetRect(Rect* r, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    if (!r) return;
    r->top = Wrap16(top);
    r->left = Wrap16(left);
    r->bottom = Wrap16(bottom);
    r->right = Wrap16(right);
}

void DSetRectCtr(Rect* r, int32_t h, int32_t v, int32_t width, int32_t height) {
    if (!r) return;
    int32_t left = h - (width >> 1);  // halves toward minus infinity
    int32_t top = v - (height >> 1);
    r->left = Wrap16(left);
    r->top = Wrap16(top);
    r->right = Wrap16(left + width);
    r->bottom = Wrap16(top + height);
}

int32_t RectHeight(const Rect* r) { return r ? r->bottom - r->top : 0; }

int32_t RectWidth(const Rect* r) { return r ? r->right - r->left : 0; }

void DMapPt(Point* p, const Rect* from, const Rect* to) {
    if (!p || !from || !to) return;
    p->v = MapCoord(p->v, from->top, from->bottom - from->top, to->top, to->bottom - to->top);
    p->h = MapCoord(p->h, from->left, from->right - from->left, to->left, to->right - to->left);
}

void DMapRect(Rect* r, const Rect* from, const Rect* to) {
    if (!r || !from || !to) return;
    bool vEmpty = r->bottom <= r->top;
    bool hEmpty = r->right <= r->left;
    Point topLeft{r->top, r->left};
    Point bottomRight{r->bottom, r->right};
    DMapPt(&topLeft, from, to);
    DMapPt(&bottomRight, from, to);
    r->top = topLeft.v;
    r->left = topLeft.h;
    r->bottom = bottomRight.v;
    r->right = bottomRight.h;
    if (vEmpty)
        r->bottom = r->top;
    else if (r->bottom == r->top)
        r->bottom = static_cast<int16_t>(r->top + 1);  // mapped values lie within +-15000
    if (hEmpty)
        r->right = r->left;
    else if (r->right == r->left)
        r->right = static_cast<int16_t>(r->left + 1);
}

void DInsetRect(Rect* r, int32_t dh, int32_t dv) {
    if (!r) return;
    r->top = Wrap16(r->top + dv);
    r->bottom = Wrap16(r->bottom - dv);
    r->left = Wrap16(r->left + dh);
    r->right = Wrap16(r->right - dh);
}

void DOffsetRect(Rect* r, int32_t dh, int32_t dv) {
    if (!r) return;
    r->top = Pin16(int64_t{r->top} + dv);
    r->bottom = Pin16(int64_t{r->bottom} + dv);
    r->left = Pin16(int64_t{r->left} + dh);
    r->right = Pin16(int64_t{r->right} + dh);
}

Bool32 DSectRect(const Rect* a, const Rect* b, Rect* out) {
    if (!a || !b) return 0;
    Rect s;
    s.top = a->top > b->top ? a->top : b->top;
    s.left = a->left > b->left ? a->left : b->left;
    s.bottom = a->bottom < b->bottom ? a->bottom : b->bottom;
    s.right = a->right < b->right ? a->right : b->right;
    Bool32 nonEmpty = !RectIsEmpty(s);
    if (s.right < s.left) s.right = s.left;
    if (s.bottom < s.top) s.bottom = s.top;
    if (out) *out = s;  // out may be a or b: both were read above
    return nonEmpty;
}

Bool32 DEqualRect(const Rect* a, const Rect* b) {
    if (!a || !b) return 0;
    return a->top == b->top && a->left == b->left && a->bottom == b->bottom && a->right == b->right;
}

Bool32 DEmptyRect(const Rect* r) { return r ? RectIsEmpty(*r) : 1; }

void RectCentroid(const Rect* r, Point* out) {
    if (!r || !out) return;
    out->h = static_cast<int16_t>((r->left + r->right) >> 1);
    out->v = static_cast<int16_t>((r->top + r->bottom) >> 1);
}

void ScaleRect(const Rect* from, const Rect* to, Rect* r) {
    if (!from || !to || !r) return;
    r->top = Pin16(int64_t{r->top} + (to->top - from->top));
    r->left = Pin16(int64_t{r->left} + (to->left - from->left));
    r->bottom = Pin16(int64_t{r->bottom} + (to->bottom - from->bottom));
    r->right = Pin16(int64_t{r->right} + (to->right - from->right));
}

Bool32 DPtInRect(Point p, const Rect* r) {
    if (!r) return 0;
    return r->left <= p.h && p.h < r->right && r->top <= p.v && p.v < r->bottom;
}

Bool32 DRectInRect(const Rect* a, const Rect* b) {
    if (!a || !b) return 0;
    return a->top >= b->top && a->left >= b->left && a->bottom <= b->bottom && a->right <= b->right;
}

void DPinRect(Point p, const Rect* r, Point* out) {
    if (!r || !out) return;
    if (p.h < r->left)
        p.h = r->left;
    else if (p.h >= r->right)
        p.h = Wrap16(r->right - 1);
    if (p.v < r->top)
        p.v = r->top;
    else if (p.v >= r->bottom)
        p.v = Wrap16(r->bottom - 1);
    *out = p;
}

void DPt2Rect(Point a, Point b, Rect* r) {
    if (!r) return;
    r->top = a.v < b.v ? a.v : b.v;
    r->bottom = a.v < b.v ? b.v : a.v;
    r->left = a.h < b.h ? a.h : b.h;
    r->right = a.h < b.h ? b.h : a.h;
}

void DPtAndRect(Point p, Rect* r) {
    if (!r) return;
    if (p.h < r->left) r->left = p.h;
    if (p.h > r->right) r->right = p.h;
    if (p.v < r->top) r->top = p.v;
    if (p.v > r->bottom) r->bottom = p.v;
}

void DUnionRect(const Rect* a, Rect* b) {
    if (!a || !b) return;
    if (RectIsEmpty(*b)) {
        *b = *a;
        return;
    }
    if (RectIsEmpty(*a)) return;
    if (a->top < b->top) b->top = a->top;
    if (a->left < b->left) b->left = a->left;
    if (a->bottom > b->bottom) b->bottom = a->bottom;
    if (a->right > b->right) b->right = a->right;
}

// The right and bottom edges are pulled in first, so that for a rectangle
// larger than the bounds the left and top edges win.
void PinRectInRect(const Rect* bounds, Rect* r) {
    if (!bounds || !r) return;
    int32_t dh = 0;
    int32_t dv = 0;
    if (r->right > bounds->right) dh = bounds->right - r->right;
    if (r->left + dh < bounds->left) dh = bounds->left - r->left;
    if (r->bottom > bounds->bottom) dv = bounds->bottom - r->bottom;
    if (r->top + dv < bounds->top) dv = bounds->top - r->top;
    DOffsetRect(r, dh, dv);
}

void CenterRect(Rect* r) {
    if (!r) return;
    int32_t v = r->top + (r->bottom - r->top) / 2;
    int32_t h = r->left + (r->right - r->left) / 2;
    DOffsetRect(r, -h, -v);
}

}  // extern "C"

void RandomSeed(uint32_t ms) {
    int32_t s1 = static_cast<int32_t>(ms & 0x3FFF);
    if (s1 == 0) s1 = 1234;
    int32_t s2 = s1 * 8191 & 0x3FFF;
    int32_t s3 = s2 * 8191 & 0x3FFF;
    ThMutexGuard guard(gRandomMutex);
    gSeed1 = s1;
    gSeed2 = s2;
    gSeed3 = s3;
}

void RandomSetSeeds(const int32_t seeds[3]) {
    ThMutexGuard guard(gRandomMutex);
    gSeed1 = seeds[0];
    gSeed2 = seeds[1];
    gSeed3 = seeds[2];
}

void RandomGetSeeds(int32_t seeds[3]) {
    ThMutexGuard guard(gRandomMutex);
    seeds[0] = gSeed1;
    seeds[1] = gSeed2;
    seeds[2] = gSeed3;
}

// ---- The path manager's empty path and not-a-path ----
UHandle SupportNewEmptyPath() { return FEmptyPath(nullptr); }
UHandle SupportNewNotAPath() { return FNotAPath(nullptr); }
void SupportDisposePath(UHandle p) {
    if (p) FDisposePath(p);
}

// ---- The decimal point ----
// The locale's decimal point comes from the "intl" profile string "sDecimal";
// the board's profile answers its default, so on the board it stays '.'.
extern "C" {
uint8_t gDecimalPoint = '.';
}
void SupportSetDecimalPoint() {
    static const uint8_t kKey[] = "\x12useLocaleDecimalPt";
    static_assert(sizeof kKey == 1 + 18 + 1);
    Bool32 useLocale = 0;
    if (CfgGetDefault(kCfgBool, kKey, &useLocale) != noErr) useLocale = 0;
    char sDecimal[3] = "";
    GetProfileStringA("intl", "sDecimal", "", sDecimal, sizeof sDecimal);
    gDecimalPoint = useLocale && sDecimal[0] ? static_cast<uint8_t>(sDecimal[0]) : '.';
}
